from sorv_agent._submodules import acp_worker as acp_worker
from sorv_agent._submodules import coder as coder
from sorv_agent._submodules import core as core
from sorv_agent._submodules import data as data
from sorv_agent._submodules import eval as eval
from sorv_agent._submodules import frame as frame
from sorv_agent._submodules import harness as harness
from sorv_agent._submodules import inference as inference
from sorv_agent._submodules import mcp as mcp
from sorv_agent._submodules import tools as tools

__all__ = ["frame", "harness", "core", "data", "tools", "inference", "coder", "eval", "acp_worker", "mcp"]
