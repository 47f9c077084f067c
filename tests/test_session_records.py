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
from support import Index, compact, dag_cid, raw_cid

ABORTED = "frame storage: session aborted after a failed journal append; restore a verified checkpoint"
INCOMPLETE = ("frame integrity: tool batch is incomplete; record delivery or interrupt_tool_batch before "
              "continuation")
NOT_EVIDENCE = "frame access denied: harness or generated material is not relevance evidence"
U64_MAX = 2**64 - 1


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


# ---------------------------------------------------------------------------
# Replies to recorded requests


def turn(Session, directory=None):
    """A session with one recorded request and the model's reply to it."""
    s = Session("{}", directory)
    receipt = json.loads(s.record_request('{"model":"m","messages":[{"role":"user","content":"q"}]}', "json"))
    reply = s.record_reply(receipt["id"], b"model says")
    return s, receipt, reply


UNKNOWN_OUTCOME = ("frame integrity: unknown variant `{}`, expected one of `continue`, `tool_dispatch`, "
                   "`await_operator`, `deliver`, `incomplete`, `cancelled`, `failed`")


# One row per way a reply's life can go wrong: what is done first (admitted),
# the call that is refused, its exact text, and whether the session is then
# aborted (a refusal by admission, after the event was stored) or still
# usable (a refusal before anything was appended).
LIFE_CYCLE = [
    ("reply to an unknown request", [], lambda s, r, q: s.record_reply(r, b"x"),
     "frame access denied: reply has no admitted request", False),
    ("second verdict", [lambda s, r, q: s.record_verdict(r, "answer")], lambda s, r, q: s.record_verdict(r, "answer"),
     "frame integrity: verdict requires an unadjudicated observation", False),
    ("failure after a verdict", [lambda s, r, q: s.record_verdict(r, "narration")],
     lambda s, r, q: s.record_failure(r, "late"),
     "frame integrity: failure requires an unadjudicated observation", False),
    ("verdict after a failure", [lambda s, r, q: s.record_failure(r, "broken")],
     lambda s, r, q: s.record_verdict(r, "answer"),
     "frame integrity: verdict requires an unadjudicated observation", False),
    ("second model message", [lambda s, r, q: s.record_model_message(r, "one")],
     lambda s, r, q: s.record_model_message(r, "two"),
     "frame integrity: model text requires an unadjudicated reply", False),
    ("adjudication after a verdict", [lambda s, r, q: s.record_verdict(r, "answer")],
     lambda s, r, q: s.record_adjudication_request(r, "judge"),
     "frame integrity: adjudication requires an unadjudicated reply", False),
    ("verdict spelled in another case", [], lambda s, r, q: s.record_verdict(r, "Answer"),
     "unknown variant `Answer`, expected one of `answer`, `narration`, `question`", False),
    ("outcome spelled in another case", [], lambda s, r, q: s.record_outcome(r, "Deliver", "d"),
     UNKNOWN_OUTCOME.format("Deliver"), False),
    ("tool dispatch as an outcome", [], lambda s, r, q: s.record_outcome(r, "tool_dispatch", ""),
     "frame integrity: tool dispatch requires normalized call records", False),
    ("outcome naming the request", [], lambda s, r, q: s.record_outcome(q, "continue", ""),
     "frame integrity: outcome observation is absent", False),
    ("outcome naming a verdict event", [lambda s, r, q: s.record_verdict(r, "answer")],
     lambda s, r, q: s.record_outcome(s.last_message(), "continue", ""),
     "frame integrity: outcome must name a model observation", False),
    ("delivery without a verdict", [], lambda s, r, q: s.record_outcome(r, "deliver", "done"),
     "frame integrity: delivery requires an admitted answer verdict", True),
    ("delivery after a narration verdict", [lambda s, r, q: s.record_verdict(r, "narration")],
     lambda s, r, q: s.record_outcome(r, "deliver", "done"),
     "frame integrity: delivery requires an admitted answer verdict", True),
    ("delivery after a failure", [lambda s, r, q: s.record_failure(r, "broken")],
     lambda s, r, q: s.record_outcome(r, "deliver", "done"),
     "frame integrity: delivery requires an admitted answer verdict", True),
    ("awaiting the operator without a question", [lambda s, r, q: s.record_verdict(r, "answer")],
     lambda s, r, q: s.record_outcome(r, "await_operator", "?"),
     "frame integrity: awaiting operator requires a question verdict", True),
    ("an outcome after a terminal one",
     [lambda s, r, q: s.record_outcome(r, "continue", ""), lambda s, r, q: s.record_outcome(r, "cancelled", "")],
     lambda s, r, q: s.record_outcome(r, "failed", ""),
     "frame integrity: reply already has a terminal control outcome", True),
    ("delivering twice",
     [lambda s, r, q: s.record_verdict(r, "answer"), lambda s, r, q: s.record_outcome(r, "deliver", "d")],
     lambda s, r, q: s.record_outcome(r, "deliver", "d"),
     "frame integrity: reply already has a terminal control outcome", True),
]


@pytest.mark.parametrize("name, before, call, text, aborted", LIFE_CYCLE, ids=[row[0] for row in LIFE_CYCLE])
def test_reply_life_cycle(Session, name, before, call, text, aborted):
    s, receipt, reply = turn(Session)
    for step in before:
        step(s, reply, receipt["id"])
    head = s.head()
    with pytest.raises(ValueError) as raised:
        call(s, reply, receipt["id"])
    assert str(raised.value) == text
    if aborted:
        with pytest.raises(ValueError, match="^" + ABORTED + "$"):
            s.ensure_writer()
    else:
        assert s.head() == head
        s.ensure_writer()


def test_pending_replies(Session, tmp_path):
    s, receipt, reply = turn(Session)
    assert s.pending_replies() == [reply]
    model_text = s.record_model_message(reply, "hello")
    assert s.last_message() == model_text
    assert s.pending_replies() == [reply]
    assert s.record_verdict(reply, "question") is None
    assert s.pending_replies() == []
    assert s.record_outcome(reply, "await_operator", "which one?") is None

    # Several pending replies are listed in CID order.
    replies = [s.record_reply(receipt["id"], bytes([i])) for i in range(5)]
    assert s.pending_replies() == [str(c) for c in sorted(map(CID.decode, replies), key=lambda c: bytes(c))]
    s.record_failure(replies[0], "no")
    assert replies[0] not in s.pending_replies()
    # An outcome settles a pending reply too, and a failed one may end its turn.
    s.record_outcome(replies[1], "incomplete", "")
    s.record_outcome(replies[0], "failed", "")
    assert sorted(s.pending_replies()) == sorted(replies[2:])


def test_reply_verdict_and_outcome_payloads(Session, tmp_path):
    directory = str(tmp_path / "run")
    s, receipt, reply = turn(Session, directory)
    node = dag_cbor.decode(read_node(directory, reply))
    assert node["payload"]["payload"] == raw_cid(b"model says")
    assert node["payload"]["origin"] == "model"
    s.record_verdict(reply, "question")
    s.record_outcome(reply, "await_operator", "done")

    records = [n["payload"] for _, n in chain(directory, s.head())[:2]]
    outcome, verdict = records[0]["outcome"], records[1]["verdict"]
    assert outcome["control"] == "await_operator" and outcome["reply"] == CID.decode(reply)
    assert verdict["verdict"] == "question"
    verdict_node = dag_cbor.decode(read_node(directory, verdict["event"]))
    assert verdict_node["payload"]["kind"] == {"verdict": {"verdict": "question"}}
    assert verdict_node["payload"]["payload"] == raw_cid(b'"question"')
    assert verdict_node["payload"]["sources"] == [CID.decode(reply)]
    outcome_node = dag_cbor.decode(read_node(directory, outcome["event"]))
    delivered = b'{"content":"done","role":"assistant"}'
    assert len(delivered) == 37
    assert outcome_node["payload"]["payload"] == raw_cid(delivered)
    assert outcome_node["payload"]["kind"] == "intervention"


RESTORE_REPLIES = r"""
import json, sys
from sorv_agent._sorv_agent import harness
s = harness.Session.restore(sys.argv[1], sys.argv[2], "local-session")
print(json.dumps({"pending": s.pending_replies(), "messages": s.restored_messages(), "last": s.last_message()}))
# The restored session goes on where the first left off.
reply = sys.argv[3]
s.record_verdict(reply, "answer")
s.record_outcome(reply, "deliver", "done")
print(json.dumps(s.pending_replies()))
"""


def test_replies_survive_a_restore(Session, tmp_path):
    directory = str(tmp_path / "run")
    s, receipt, reply = turn(Session, directory)
    s.record_model_message(reply, "a")
    adjudication = s.record_adjudication_request(reply, "judge?")
    s.record_adjudication_reply(adjudication, "fine")
    s.record_adjudication_failure(adjudication, "then timed out")
    s.retain_tool_output("ls", b"x y")
    s.record_verdict(reply, "answer")
    s.record_outcome(reply, "deliver", "a")
    failed = s.record_reply(receipt["id"], b"b")
    s.record_failure(failed, "unparsable")
    s.record_outcome(failed, "continue", "")
    s.record_outcome(failed, "failed", "")
    pending = s.record_reply(receipt["id"], b"c")
    still = s.record_reply(receipt["id"], b"d")
    host = s.record_host_message("more", pending)
    s.record_host_envelope('{"role":"tool","content":"t"}', host)
    s.record_intervention("raw", host)
    s.record_messages('[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]')
    state = {"pending": s.pending_replies(), "messages": s.restored_messages(), "last": s.last_message()}
    assert sorted(state["pending"]) == sorted([pending, still])
    head = s.head()
    del s
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", RESTORE_REPLIES, directory, head, pending], env=env,
                         capture_output=True, text=True, check=True)
    restored, after = out.stdout.splitlines()
    assert json.loads(restored) == state
    assert json.loads(after) == [still]
