from collections.abc import Callable
from typing import final

__all__ = [
    "McpServer",
    "default_tool_definitions",
]

@final
class McpServer:
    def __new__(cls) -> McpServer: ...
    # The handler gets the request's params as JSON text; its result goes through json.dumps.
    def register(self, method: str, callback: Callable[[str], object]) -> None: ...
    def handle(self, method: str, params_json: str) -> str | None: ...
    def registered_methods(self) -> list[str]: ...

def default_tool_definitions() -> str: ...
