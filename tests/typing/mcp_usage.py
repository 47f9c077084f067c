"""A handler registry, written as a server host would use it."""
import json

from sorv_agent._sorv_agent import mcp


def echo(params_json: str) -> object:
    return {"echo": json.loads(params_json)}


def main() -> None:
    server = mcp.McpServer()
    server.register("tools/echo", echo)
    answer = server.handle("tools/echo", json.dumps({"x": 1}))
    assert answer is not None and json.loads(answer) == {"echo": {"x": 1}}
    assert server.registered_methods() == ["tools/echo"]
    assert isinstance(json.loads(mcp.default_tool_definitions()), (list, dict))


if __name__ == "__main__":
    main()
