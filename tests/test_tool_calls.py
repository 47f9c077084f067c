"""A tool batch through the Session methods: the calls of one reply committed
before they run, each call's start, return and delivery, a host-authored
substitute, the interruption of what is left open, the JSON view of a call,
the order in which arguments are refused, and a restore that closes a batch
its writer left open."""
import json

import pytest
from support import compact

INTEGRITY = "frame integrity: "
ABORTED = "frame storage: session aborted after a failed journal append; restore a verified checkpoint"
KIND = "tool return kind must be observed, failed, retrieval, or host"
SOURCES_ONLY = "retained sources apply only to observed or failed returns"
SIDE_EFFECTS = ("The harness did not observe this call return. It may have had side effects; verify state before "
                "deciding whether to issue a new call.")


def call(i, name="read"):
    return {"function": {"arguments": compact({"path": f"f{i}"}), "name": name}, "id": f"c{i}"}


def batch(Session, n=2, directory=None):
    """A session whose reply asks for `n` calls under openai, and the batch."""
    s = Session("{}", directory)
    user = {"role": "user", "content": "go"}
    receipt = json.loads(s.record_request(json.dumps({"model": "m", "messages": [user]}), "openai"))
    reply = s.record_reply(receipt["id"], b"calls")
    calls = [call(i) for i in range(n)]
    # The envelope as the provider wrote it: type beside id, spaced arguments.
    provider_calls = [{"id": c["id"], "type": "function",
                       "function": {"name": c["function"]["name"],
                                    "arguments": json.dumps(json.loads(c["function"]["arguments"]))}}
                      for c in calls]
    messages = [user, {"role": "assistant", "content": "", "tool_calls": provider_calls}]
    invocations = s.begin_tool_batch(reply, json.dumps(calls), json.dumps(messages))
    return s, reply, invocations


def envelope(i, content):
    return json.dumps({"role": "tool", "tool_call_id": f"c{i}", "content": content})


def view(s, invocation):
    return json.loads(s.tool_call(invocation))


def test_a_call_from_start_to_delivery(Session):
    s, reply, (first, second) = batch(Session)
    fresh = s.tool_call(first)
    assert fresh == ('{"id":"%s","reply":"%s","ordinal":0,"call":%s,"state":"queued","execution":null,'
                     '"returned":null,"retained_sources":[],"delivery":null}' % (first, reply, compact(call(0))))
    assert list(json.loads(fresh)) == ["id", "reply", "ordinal", "call", "state", "execution", "returned",
                                       "retained_sources", "delivery"]

    assert s.start_tool_call(first) is None
    # Text that reads like an error is still an observed return.
    returned = s.record_tool_return(first, b"error: no such file")
    assert view(s, first)["state"] == "returned"
    assert view(s, first)["returned"] == returned
    assert s.record_tool_sources(first, "[]") is None
    assert s.record_tool_delivery(first, envelope(0, "error: no such file")) is None
    assert view(s, first)["delivery"] == s.last_message()

    s.start_tool_call(second)
    s.record_tool_return(second, b"boom", "failed")
    assert view(s, second)["state"] == "failed"
    s.record_tool_delivery(second, envelope(1, "boom"))
    messages = json.loads(s.interrupt_tool_batch("nothing left"))
    assert messages[-2:] == [json.loads(envelope(0, "error: no such file")), json.loads(envelope(1, "boom"))]


def test_a_substitute_and_an_interruption(Session):
    s, _, (first, second) = batch(Session)
    s.resolve_tool_call(first, envelope(0, "skipped by the host"))
    assert view(s, first)["state"] == "host_resolved"
    head = s.head()
    messages = json.loads(s.interrupt_tool_batch("operator stopped"))
    assert s.head() != head
    assert view(s, second)["state"] == "not_started"
    assert messages[-1] == {"role": "tool", "tool_call_id": "c1",
                            "content": f"Harness notice for invocation {second}: The harness did not start this "
                                       "call. Reason: operator stopped"}
    # Nothing is open any more: the same call appends nothing.
    head = s.head()
    assert json.loads(s.interrupt_tool_batch("again")) == messages
    assert s.head() == head


# Refusals that leave the session as it was: (name, call, exception, text).
REFUSALS = [
    ("start twice", lambda s, i: (s.start_tool_call(i[0]), s.start_tool_call(i[0])), ValueError,
     INTEGRITY + "only a queued tool call can start"),
    ("return before start", lambda s, i: s.record_tool_return(i[0], b"x"), ValueError,
     INTEGRITY + "tool return requires a started invocation"),
    ("second call delivered first",
     lambda s, i: (s.start_tool_call(i[1]), s.record_tool_return(i[1], b"x"), s.record_tool_delivery(i[1], envelope(1, "x"))),
     ValueError, INTEGRITY + "tool delivery would reorder unresolved invocation slots"),
    ("resolving a started call", lambda s, i: (s.start_tool_call(i[0]), s.resolve_tool_call(i[0], envelope(0, "x"))),
     ValueError, INTEGRITY + "host resolution requires a queued invocation"),
    ("delivery under another id",
     lambda s, i: (s.start_tool_call(i[0]), s.record_tool_return(i[0], b"x"), s.record_tool_delivery(i[0], envelope(1, "x"))),
     ValueError, INTEGRITY + "tool delivery does not match its original provider slot"),
    ("unknown invocation", lambda s, i: s.tool_call(s.head()), ValueError, INTEGRITY + "tool invocation is not admitted"),
    ("kind in another case", lambda s, i: s.record_tool_return(i[0], b"x", "Observed"), ValueError, KIND),
    ("kind with a trailing blank", lambda s, i: s.record_tool_return(i[0], b"x", "host "), ValueError, KIND),
    ("empty kind", lambda s, i: s.record_tool_return(i[0], b"x", ""), ValueError, KIND),
    ("None as kind", lambda s, i: s.record_tool_return(i[0], b"x", None), TypeError, None),
    ("bytearray as bytes", lambda s, i: s.record_tool_return(i[0], bytearray(b"x")), TypeError, None),
    ("host return with sources", lambda s, i: s.record_tool_return(i[0], b"x", "host", json.dumps([i[1]])),
     ValueError, SOURCES_ONLY),
    ("host return not UTF-8", lambda s, i: s.record_tool_return(i[0], b"\xff", "host"), ValueError,
     "invalid utf-8 sequence of 1 bytes from index 0"),
    ("retrieval return not UTF-8", lambda s, i: s.record_tool_return(i[0], b"ok\xe2\x82", kind="retrieval"),
     ValueError, "incomplete utf-8 byte sequence from index 2"),
    ("sources parsed before the kind", lambda s, i: s.record_tool_return(i[0], b"x", "nope", "[1]"), ValueError,
     "invalid type: integer `1`, expected a string at line 1 column 2"),
    ("kind matched before the invocation", lambda s, i: s.record_tool_return("nope", b"x", "nope"), ValueError, KIND),
    ("message that is not one JSON value", lambda s, i: s.resolve_tool_call(i[0], '{"a":1} x'), ValueError,
     "trailing characters at line 1 column 9"),
]


@pytest.mark.parametrize("name, act, exc, text", REFUSALS, ids=[row[0] for row in REFUSALS])
def test_refusals_leave_the_session_usable(Session, name, act, exc, text):
    s, _, invocations = batch(Session)
    with pytest.raises(exc) as raised:
        act(s, invocations)
    if text is not None:
        assert str(raised.value) == text
    s.ensure_writer()
    head = s.head()
    views = [s.tool_call(i) for i in invocations]
    with pytest.raises(exc):
        act(s, invocations)
    assert s.head() == head
    assert [s.tool_call(i) for i in invocations] == views


def test_bad_bytes_are_an_observed_return(Session):
    s, _, (first, _) = batch(Session)
    s.start_tool_call(first)
    event = s.record_tool_return(first, b"\xff")
    assert view(s, first)["returned"] == event
    assert view(s, first)["state"] == "returned"


def test_calls_json_must_be_an_array(Session):
    s = Session()
    with pytest.raises(ValueError, match="^invalid type: map, expected a sequence at line 1 column 0$"):
        s.begin_tool_batch(s.run_id(), "{}", "[]")
    # The reply is parsed before the JSON is read.
    with pytest.raises(ValueError, match="^(?!invalid type)"):
        s.begin_tool_batch("nope", "{}", "[]")


def test_open_batch_holds_the_conversation_back(Session):
    s, reply, _ = batch(Session)
    with pytest.raises(ValueError, match="^" + INTEGRITY + "tool batch is incomplete"):
        s.record_messages('[{"role":"user","content":"more"}]')
    with pytest.raises(ValueError, match="^" + INTEGRITY + "tool batch is incomplete"):
        s.begin_tool_batch(reply, json.dumps([call(0)]), "[]")
    s.interrupt_tool_batch("done")
    with pytest.raises(ValueError, match="^" + INTEGRITY + "tool batch requires the current unadjudicated reply$"):
        s.begin_tool_batch(reply, json.dumps([call(0)]), "[]")


def test_a_writer_that_lost_the_run_aborts(Session, tmp_path):
    s, _, (first, _) = batch(Session, directory=str(tmp_path / "run"))
    # Someone else moved the head on disk.
    with open(s.checkpoint_path(), "w") as f:
        f.write(s.run_id() + "\n")
    with pytest.raises(ValueError, match="expected head"):
        s.start_tool_call(first)
    for act in (lambda: s.start_tool_call(first), lambda: s.tool_call(first), lambda: s.interrupt_tool_batch("x")):
        with pytest.raises(ValueError, match="^" + ABORTED + "$"):
            act()


def test_restore_closes_the_batch_its_writer_left_open(Session, tmp_path):
    directory = str(tmp_path / "run")
    s, _, (first, second) = batch(Session, directory=directory)
    s.start_tool_call(first)
    s.record_tool_return(first, b"out")
    s.record_tool_delivery(first, envelope(0, "out"))
    s.start_tool_call(second)
    head = s.head()
    del s

    restored = Session.restore(directory, head, "local-session")
    assert view(restored, first)["state"] == "returned"
    second_view = view(restored, second)
    assert second_view["state"] == "uncertain"
    assert second_view["returned"] is None
    last = json.loads(restored.restored_messages())[-1]
    assert last == {"role": "tool", "tool_call_id": "c1",
                    "content": f"Harness notice for invocation {second}: {SIDE_EFFECTS} "
                               "Reason: resumed after the previous writer stopped"}
    # The conversation may go on.
    restored.record_messages(json.dumps(json.loads(restored.restored_messages())))
