"""One run of a session on disk, written as a host would drive it."""
import json
import tempfile

from sorv_agent._sorv_agent import harness

USER = {"role": "user", "content": "list the files"}


def ask(session: harness.Session) -> tuple[str, str]:
    receipt = json.loads(session.record_request(json.dumps({"model": "m", "messages": [USER]}), format="openai"))
    request: str = receipt["id"]
    return request, session.record_reply(request, b"calls")


def run_tools(session: harness.Session, reply: str) -> list[str]:
    calls = [{"function": {"arguments": "{}", "name": "ls"}, "id": "c0"}]
    provider = [{"id": "c0", "type": "function", "function": {"name": "ls", "arguments": "{}"}}]
    messages = [USER, {"role": "assistant", "content": "", "tool_calls": provider}]
    invocations = session.begin_tool_batch(reply, json.dumps(calls), json.dumps(messages))
    for invocation in invocations:
        session.start_tool_call(invocation)
        session.record_tool_return(invocation, b"a.txt\n", kind="observed")
    return invocations


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        session = harness.Session("{}", directory)
        request, reply = ask(session)
        assert session.pending_replies() == [reply]
        invocations = run_tools(session, reply)
        assert json.loads(session.tool_call(invocations[0]))
        session.ensure_writer()
        run_id, head, authority = session.run_id(), session.head(), json.loads(session.config())["authority"]
        last: str | None = session.last_message()
        checkpoint: str | None = session.checkpoint_path()
        assert last is not None and checkpoint is not None
        del session
        restored = harness.Session.restore(directory, head, authority)
        assert restored.run_id() == run_id
        sent: bytes = restored.replay(request)
        assert json.loads(sent)["messages"] == [USER]
    memory = harness.Session()
    memory.start_turn()
    memory.account_navigation_elapsed(5)
    assert memory.project_selection("[]", (), max_bytes=1024) == "[]"


if __name__ == "__main__":
    main()
