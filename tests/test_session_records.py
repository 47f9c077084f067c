"""What the host records in a session besides requests: host messages and
interventions, tool output, the conversation's messages, navigation and
adjudication exchanges, the navigation time charged, and how each refuses."""
import json
import os
import subprocess
import sys

import dag_cbor
import pytest
from multiformats import CID
from support import Index, dag_cid, raw_cid

ABORTED = "frame storage: session aborted after a failed journal append; restore a verified checkpoint"
INCOMPLETE = ("frame integrity: tool batch is incomplete; record delivery or interrupt_tool_batch before "
              "continuation")
NOT_EVIDENCE = "frame access denied: harness or generated material is not relevance evidence"
U64_MAX = 2**64 - 1


@pytest.fixture()
def Session(native):
    return native.harness.Session


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def read_node(directory, cid):
    name = cid if isinstance(cid, str) else cid.encode("base32")
    with open(os.path.join(directory, name + ".cbor"), "rb") as f:
        return f.read()


def chain(directory, head):
    """The journal's nodes from the head back to the genesis, decoded."""
    nodes = []
    cid = CID.decode(head)
    while True:
        node = dag_cbor.decode(read_node(directory, cid))
        nodes.append((cid, node))
        if not node["parents"]:
            return nodes
        (cid,) = node["parents"]


def with_messages(Session, directory, messages):
    s = Session("{}", directory)
    s.record_messages(json.dumps(messages))
    return s


def test_host_message_bytes(Session, tmp_path):
    directory = str(tmp_path / "run")
    s = with_messages(Session, directory, [{"role": "user", "content": "start"}])
    parent = s.last_message()
    before = s.head()
    event = s.record_host_message("hi", parent)

    # What the event node must be. The user message started the turn (journal
    # position 1) under a root of its own; the intervention sits at the
    # position before its own record.
    nodes = chain(directory, s.head())
    prompt_root = dag_cid(dag_cbor.encode(
        {"kind": "operator_prompt", "content": raw_cid(b'{"content":"start","role":"user"}'), "seq": 1}))
    material = b'{"content":"hi","role":"user"}'
    assert len(material) == 30
    expected = dag_cbor.encode({
        "payload": {"root": prompt_root, "origin": "harness", "kind": "intervention",
                    "payload": raw_cid(material), "seq": len(nodes) - 1, "sources": [], "depth": 1},
        "parents": [CID.decode(parent)],
    })
    assert read_node(directory, event) == expected
    assert str(dag_cid(expected)) == event
    with open(os.path.join(directory, raw_cid(material).encode("base32")), "rb") as f:
        assert f.read() == material
    # The journal node naming it follows the previous head.
    assert read_node(directory, s.head()) == dag_cbor.encode(
        {"payload": {"intervention": {"event": CID.decode(event)}}, "parents": [CID.decode(before)]})
    assert s.last_message() == event

    # An envelope of the same message, written any way, is the same material.
    again = with_messages(Session, str(tmp_path / "again"), [{"role": "user", "content": "start"}])
    enveloped = again.record_host_envelope('{ "role" : "user",\n "content": "hi" }', again.last_message())
    assert dag_cbor.decode(read_node(str(tmp_path / "again"), enveloped))["payload"]["payload"] == raw_cid(material)


def test_intervention_keeps_its_bytes_and_the_transcript(Session, tmp_path):
    directory = str(tmp_path / "run")
    s = with_messages(Session, directory, [{"role": "user", "content": "start"}])
    parent = s.last_message()
    event = s.record_intervention("not json \u00e9", parent)
    node = dag_cbor.decode(read_node(directory, event))
    assert node["payload"]["payload"] == raw_cid("not json \u00e9".encode())
    assert node["parents"] == [CID.decode(parent)]
    assert s.last_message() == parent


@pytest.mark.parametrize(
    "message, accepted",
    [
        ({"role": "user", "content": "u"}, True),
        ({"role": "tool", "content": "t", "tool_call_id": "c"}, True),
        ({"type": "function_call_output", "call_id": "c", "output": "o"}, True),
        ({"content": "no role, no type"}, True),
        ({"role": "assistant", "content": "a"}, False),
        ({"role": "system", "content": "s"}, False),
        ({"type": "reasoning", "summary": []}, False),
    ],
)
def test_envelope_roles(Session, message, accepted):
    s = Session()
    s.record_messages('[{"role":"user","content":"start"}]')
    head = s.head()
    if accepted:
        assert s.record_host_envelope(json.dumps(message), s.last_message()).startswith("b")
        assert s.head() != head
    else:
        with pytest.raises(ValueError, match="^frame integrity: host envelope must be a user or tool message$"):
            s.record_host_envelope(json.dumps(message), s.last_message())
        assert s.head() == head
        s.ensure_writer()


@pytest.mark.parametrize(
    "call, error, text",
    [
        # Argument conversion and parsing, in parameter order, before the session.
        (lambda s: s.record_host_envelope("{", "x"), ValueError, "EOF while parsing an object at line 1 column 1"),
        (lambda s: s.record_host_envelope("{}", "x"), ValueError, "invalid CID: "),
        (lambda s: s.record_host_message(b"hi", "x"), TypeError, "argument 'text': "),
        (lambda s: s.record_intervention("t", "bafkqaaa"), ValueError, "CID is not the content-addressable profile"),
        (lambda s: s.record_messages("{}"), ValueError, "invalid type: map, expected a sequence at line 1 column 0"),
        (lambda s: s.retain_tool_output("ls", bytearray(b"x")), TypeError, "argument 'bytes': "),
        (lambda s: s.retain_tool_output("ls", "x"), TypeError, "argument 'bytes': "),
        (lambda s: s.record_verdict("not a cid", "Answer"), ValueError,
         "unknown variant `Answer`, expected one of `answer`, `narration`, `question`"),
        (lambda s: s.record_verdict("not a cid", ""), ValueError,
         "unknown variant ``, expected one of `answer`, `narration`, `question`"),
        (lambda s: s.record_verdict("not a cid", "answer"), ValueError, "invalid CID: "),
        (lambda s: s.record_reply("x", bytearray(b"r")), TypeError, "argument 'bytes': "),
        (lambda s: s.record_reply("x", "r"), TypeError, "argument 'bytes': "),
        (lambda s: s.record_outcome(s.run_id(), "Deliver", ""), ValueError,
         "frame integrity: unknown variant `Deliver`, expected one of `continue`, `tool_dispatch`, "
         "`await_operator`, `deliver`, `incomplete`, `cancelled`, `failed`"),
        (lambda s: s.record_outcome(s.run_id(), "tool_dispatch", ""), ValueError,
         "frame integrity: tool dispatch requires normalized call records"),
        (lambda s: s.record_outcome(s.run_id(), "continue", ""), ValueError,
         "frame integrity: outcome observation is absent"),
        (lambda s: s.record_outcome(s.last_message(), "continue", ""), ValueError,
         "frame integrity: outcome must name a model observation"),
        (lambda s: s.record_verdict(s.last_message(), "answer"), ValueError,
         "frame integrity: verdict requires an unadjudicated observation"),
        (lambda s: s.record_failure(s.last_message(), "e"), ValueError,
         "frame integrity: failure requires an unadjudicated observation"),
        (lambda s: s.record_model_message(s.last_message(), "m"), ValueError,
         "frame integrity: model text requires an unadjudicated reply"),
        (lambda s: s.record_reply(s.run_id(), b"r"), ValueError, "frame access denied: reply has no admitted request"),
        (lambda s: s.retain_tool_output("", b"x"), ValueError, "frame integrity: tool output requires a name"),
        (lambda s: s.record_adjudication_request(s.last_message(), "p"), ValueError,
         "frame integrity: adjudication requires an unadjudicated reply"),
        (lambda s: s.record_navigation_reply(s.last_message(), "r"), ValueError,
         "frame integrity: navigation reply has no recorded request"),
        (lambda s: s.record_adjudication_failure(s.last_message(), "e"), ValueError,
         "frame integrity: navigation reply has no recorded request"),
        (lambda s: s.record_navigation_request('{"candidates": 1}', "p"), ValueError,
         "frame integrity: catalog has no candidate array"),
        (lambda s: s.record_navigation_request('{"candidates": [{"cid": 1}]}', "p"), ValueError,
         "frame integrity: catalog card has no CID"),
        (lambda s: s.record_navigation_request('{"candidates": [{"cid": "b"}]}', "p"), ValueError,
         "frame integrity: invalid CID: "),
        (lambda s: s.record_navigation_request('{"candidates": []} x', "p"), ValueError,
         "trailing characters at line 1 column 20"),
        (lambda s: s.account_navigation_elapsed(-1), OverflowError, None),
        (lambda s: s.account_navigation_elapsed(2**64), OverflowError, None),
        (lambda s: s.account_navigation_elapsed(1.0), TypeError, None),
    ],
)
def test_refusals_leave_the_session_usable(Session, call, error, text):
    s = Session()
    s.record_messages('[{"role":"user","content":"start"}]')
    head = s.head()
    with pytest.raises(error) as raised:
        call(s)
    if text is not None:
        assert str(raised.value).startswith(text), str(raised.value)
    assert s.head() == head
    s.ensure_writer()


def test_a_bytes_subclass_is_bytes(Session):
    class Blob(bytes):
        pass

    s = Session()
    s.record_messages('[{"role":"user","content":"start"}]')
    with pytest.raises(ValueError, match="^frame access denied: reply has no admitted request$"):
        s.record_reply(s.run_id(), Blob(b"r"))


def test_tool_output_before_any_reply_aborts(Session):
    s = Session()
    s.record_messages('[{"role":"user","content":"start"}]')
    with pytest.raises(ValueError, match="^frame integrity: tool output lacks its name, origin, or invocation parent$"):
        s.retain_tool_output("ls", b"out")
    for call in (lambda: s.record_intervention("x", s.last_message()),
                 lambda: s.record_host_message("x", s.last_message()),
                 lambda: s.record_messages("[]"),
                 s.ensure_writer):
        with pytest.raises(ValueError, match="^" + ABORTED + "$"):
            call()
    # A caller mistake still gets its own error first.
    with pytest.raises(ValueError, match="^frame integrity: tool output requires a name$"):
        s.retain_tool_output("", b"x")


def test_navigation_exchange(Session, tmp_path):
    directory = str(tmp_path / "run")
    s = with_messages(Session, directory, [{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}])
    messages = s.last_message()
    catalog = json.dumps({"candidates": [{"cid": messages, "bytes": 1}, {"cid": messages}], "max_bytes": 9})
    request = s.record_navigation_request(catalog, "pick")
    node = dag_cbor.decode(read_node(directory, request))
    assert node["payload"]["sources"] == [CID.decode(messages)]
    assert node["parents"] == [CID.decode(messages)]
    assert node["payload"]["payload"] == raw_cid(b"pick")

    # A side request is harness material: it argues for nothing.
    with pytest.raises(ValueError, match="^" + NOT_EVIDENCE + "$"):
        s.record_navigation_request(json.dumps({"candidates": [{"cid": request}]}), "again")

    assert s.record_navigation_reply(request, '{"select":[]}') is None
    reply = dag_cbor.decode(read_node(directory, s.head()))["payload"]["intervention"]["event"]
    reply_node = dag_cbor.decode(read_node(directory, reply))
    assert reply_node["payload"]["sources"] == [CID.decode(messages)]
    assert sorted(reply_node["parents"], key=bytes) == sorted([CID.decode(messages), CID.decode(request)], key=bytes)

    # Both failure methods store {"failure": error}, exactly as a reply with
    # that text would be stored.
    failures = []
    for method in (s.record_navigation_failure, s.record_adjudication_failure, s.record_adjudication_reply):
        assert method(request, "ab" if method != s.record_adjudication_reply else '{"failure":"ab"}') is None
        event = dag_cbor.decode(read_node(directory, s.head()))["payload"]["intervention"]["event"]
        failures.append(dag_cbor.decode(read_node(directory, event))["payload"]["payload"])
    assert failures == [raw_cid(b'{"failure":"ab"}')] * 3

    empty = s.record_navigation_request('{"candidates": []}', "nothing")
    node = dag_cbor.decode(read_node(directory, empty))
    assert node["parents"] == [] and node["payload"]["sources"] == []


def test_account_navigation_elapsed(Session):
    s = Session('{"max_elapsed_ms": 1}')
    # Every u64, by position, keyword or __index__; repeated charges at the
    # top saturate rather than wrap (the budget they feed is checked by the
    # navigation operations).
    for ms in (0, 1500, Index(999), U64_MAX, U64_MAX):
        assert s.account_navigation_elapsed(ms) is None
    assert s.account_navigation_elapsed(milliseconds=U64_MAX) is None
    s.start_turn()
    s.ensure_writer()


RESTORE = r"""
import json, sys
from sorv_agent._sorv_agent import harness
s = harness.Session.restore(sys.argv[1], sys.argv[2], "local-session")
print(json.dumps({"pending": s.pending_replies(), "messages": s.restored_messages(), "last": s.last_message(),
                  "run": s.run_id(), "config": s.config()}))
s.record_host_message("after", s.last_message() or s.run_id())
"""


def test_every_record_kind_survives_a_restore(Session, tmp_path):
    directory = str(tmp_path / "run")
    s = with_messages(Session, directory, [{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}])
    last = s.last_message()
    s.record_host_message("hi", last)
    s.record_host_envelope('{"type":"function_call_output","call_id":"c","output":"o"}', last)
    s.record_intervention("raw", last)
    request = s.record_navigation_request(json.dumps({"candidates": [{"cid": last}]}), "pick")
    s.record_navigation_reply(request, "r")
    s.record_adjudication_failure(request, "e")
    s.record_messages(json.dumps([{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"},
                                  {"role": "user", "content": "hi"}]))
    s.account_navigation_elapsed(5)
    state = {"pending": s.pending_replies(), "messages": s.restored_messages(), "last": s.last_message(),
             "run": s.run_id(), "config": s.config()}
    head = s.head()
    del s
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", RESTORE, directory, head], env=env, capture_output=True, text=True,
                         check=True)
    assert json.loads(out.stdout) == state
