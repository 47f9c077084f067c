from . import acp_worker as acp_worker
from . import coder as coder
from . import core as core
from . import data as data
from . import eval as eval
from . import frame as frame
from . import harness as harness
from . import inference as inference
from . import mcp as mcp
from . import tools as tools

__all__ = ["frame", "harness", "core", "data", "tools", "inference", "coder", "eval", "acp_worker", "mcp"]
