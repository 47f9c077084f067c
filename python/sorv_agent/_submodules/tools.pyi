import os
from typing import final

__all__ = [
    "Hit",
    "read",
    "edit",
    "search",
    "apply_patch",
    "apply_whole_files",
    "ToolsError",
]

_StrPath = str | os.PathLike[str]

@final
class Hit:
    @property
    def path(self) -> str: ...
    @property
    def line_number(self) -> int: ...
    @property
    def line(self) -> str: ...

def read(path: _StrPath) -> str: ...
def edit(path: _StrPath, patch: str) -> None: ...
def search(pattern: str, root: _StrPath) -> list[Hit]: ...
def apply_patch(diff: str, root: _StrPath) -> None: ...
def apply_whole_files(workspace: _StrPath, files: dict[str, str]) -> list[str]: ...

class ToolsError(Exception): ...
