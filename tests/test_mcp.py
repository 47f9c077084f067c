"""The mcp submodule: the handler registry, re-entrant and concurrent
dispatch, and the built-in tool definitions."""
import json
import threading

import pytest

TOOLS = ('[\n'
         '        {"name":"code_read","description":"Read a file\'s contents"},\n'
         '        {"name":"code_edit","description":"Apply a unified diff patch to a file"},\n'
         '        {"name":"code_search","description":"Search files for a regex pattern"},\n'
         '        {"name":"goal_run","description":"Run a tier-routed inference turn"}\n'
         '    ]')


@pytest.fixture(scope="module")
def mcp(native):
    return native.mcp


def test_names_docs_and_registration_order(native, mcp):
    assert mcp.__all__ == ["McpServer", "default_tool_definitions"]
    assert native.__all__[-1] == "mcp"
    assert mcp.McpServer.__module__ == "sorv_agent._sorv_agent.mcp"
    assert mcp.McpServer.__text_signature__ == "()"
    assert mcp.McpServer.__doc__.startswith(
        "Python-friendly handler registry: maps JSON-RPC method names to\nsync Python callables.")
    assert mcp.McpServer.register.__text_signature__ == "($self, method, callback)"
    assert mcp.McpServer.handle.__text_signature__ == "($self, method, params_json)"
    assert mcp.McpServer.handle.__doc__.endswith("Returns `None` if no handler is registered.")
    assert mcp.McpServer.registered_methods.__doc__ == "Names of registered methods."
    assert mcp.default_tool_definitions.__text_signature__ == "()"


def test_default_tool_definitions(mcp):
    text = mcp.default_tool_definitions()
    assert text == TOOLS and len(text) == 317
    assert [t["name"] for t in json.loads(text)] == ["code_read", "code_edit", "code_search", "goal_run"]


@pytest.mark.parametrize("call", [
    lambda m: m.McpServer(1),
    lambda m: m.McpServer(x=1),
    lambda m: m.McpServer().register(1, print),
    lambda m: m.McpServer().handle("a", b"{}"),
    lambda m: m.McpServer().handle("a"),
])
def test_argument_errors(mcp, call):
    with pytest.raises(TypeError):
        call(mcp)


def test_dispatch(mcp):
    server = mcp.McpServer()
    assert repr(server) == "McpServer(methods=0)"
    seen = []
    assert server.handle("missing", "{}") is None
    server.register("none", lambda p: seen.append(p))
    server.register("dict", lambda p: {"a": 1, "params": json.loads(p)})
    server.register("text", lambda p: "é")
    assert server.handle("none", '{"x": [1]}') == "null" and seen == ['{"x": [1]}']
    assert server.handle("dict", '{"k":2}') == '{"a": 1, "params": {"k": 2}}'
    assert server.handle("text", "") == '"\\u00e9"'
    assert sorted(server.registered_methods()) == ["dict", "none", "text"]
    server.register("dict", lambda p: 2)
    assert server.handle("dict", "") == "2" and repr(server) == "McpServer(methods=3)"
    assert server.handle("DICT", "") is None


def test_failures_leave_the_registry_usable(mcp):
    server = mcp.McpServer()
    server.register("bad_value", lambda p: object())
    server.register("raises", lambda p: 1 / 0)
    server.register("not_callable", 5)
    server.register("ok", lambda p: p)
    with pytest.raises(TypeError, match="not JSON serializable"):
        server.handle("bad_value", "")
    with pytest.raises(ZeroDivisionError):
        server.handle("raises", "")
    with pytest.raises(TypeError, match="not callable"):
        server.handle("not_callable", "")
    assert server.handle("ok", "x") == '"x"'
    assert sorted(server.registered_methods()) == ["bad_value", "not_callable", "ok", "raises"]


def test_reentrant_handlers(mcp):
    server = mcp.McpServer()

    def installs(params):
        server.register("added", lambda p: "added " + p)
        return json.loads(server.handle("added", params))

    def replaces_itself(params):
        server.register("self", lambda p: "second")
        return ["first", server.registered_methods().count("self"), repr(server)]

    server.register("installs", installs)
    server.register("self", replaces_itself)
    assert server.handle("installs", "p") == '"added p"'
    assert "added" in server.registered_methods()
    assert server.handle("self", "") == '["first", 1, "McpServer(methods=3)"]'
    assert server.handle("self", "") == '"second"'


def test_replaced_handler_is_released_outside_the_lock(mcp):
    server = mcp.McpServer()

    class Handler:
        def __call__(self, params):
            return params

        def __del__(self):
            # Runs when the registry lets go of it, and may use the registry.
            server.register("from_del", lambda p: p)

    server.register("h", Handler())
    server.register("h", lambda p: p)
    assert "from_del" in server.registered_methods()


def test_handlers_called_from_several_threads(mcp):
    server = mcp.McpServer()
    server.register("echo", lambda p: json.loads(p))
    errors = []

    def work(n):
        try:
            for i in range(200):
                server.register(f"t{n}-{i % 5}", lambda p, n=n: n)
                assert server.handle("echo", json.dumps([n, i])) == json.dumps([n, i])
                assert server.handle(f"t{n}-{i % 5}", "") == str(n)
                server.registered_methods()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(server.registered_methods()) == 1 + 8 * 5


def test_a_registry_referenced_by_its_handlers_is_collected(mcp):
    import gc

    freed = []

    class Handler:
        def __init__(self, server):
            self.server = server  # a cycle through the registry's table

        def __call__(self, params):
            return params

        def __del__(self):
            freed.append(True)

    server = mcp.McpServer()
    server.register("h", Handler(server))
    del server
    gc.collect()
    assert freed == [True]


def test_handlers_are_released_with_their_registry(mcp):
    freed = []

    class Handler:
        def __call__(self, params):
            return params

        def __del__(self):
            freed.append(True)

    server = mcp.McpServer()
    server.register("h", Handler())
    del server
    assert freed == [True]
