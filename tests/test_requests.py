"""Recording model requests: the receipt, the bytes each provider format renders,
the refusals and what they leave of the session, and a run with requests
restored in another process."""
import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

GOLDEN = pathlib.Path(__file__).parent.parent / "src/harness/testdata/render_golden.json"
CASES = json.loads(GOLDEN.read_text())["cases"]
ABORTED = "frame storage: session aborted after a failed journal append; restore a verified checkpoint"
PREFIX = {"Integrity": "frame integrity: ", "Proposal": "invalid proposal: "}

# The provider format whose renderer a golden case names, and the member the
# messages go to. "json-messages-v1" is what record_request renders with,
# whatever its format; the format only picks the member.
RENDERED = {
    ("openai-messages-v1", "messages"): "openai",
    ("anthropic-messages-v1", "messages"): "anthropic",
    ("responses-messages-v1", "input"): "responses",
}


def golden_cases(outcome):
    """The golden cases a recording call can reach, with the call's format.
    The refusals of stored templates and projections are not among them: a
    recording writes its own template."""
    cases = []
    for case in CASES:
        if outcome not in case:
            continue
        key = (case["renderer"], case["field"])
        if key in RENDERED and not case.get("error", {}).get("message", "").startswith("request template"):
            cases.append(pytest.param(case, RENDERED[key], id=case["name"]))
        elif outcome == "expected" and case["renderer"] == "json-messages-v1":
            cases.append(pytest.param(case, None, id=case["name"]))
    return cases


def record_golden(session, case, provider):
    template = json.loads(case["template"])
    if provider is None:
        body = dict(template, **{case["field"]: case["messages"]})
        fmt = "responses" if case["field"] == "input" else "json"
        return session.record_request(json.dumps(body), fmt)
    return session.record_rendered_request(case["template"], provider, json.dumps(case["messages"]))


@pytest.mark.parametrize("case, provider", golden_cases("expected"))
def test_golden_renders_through_a_recording(Session, case, provider):
    s = Session()
    receipt = record_golden(s, case, provider)
    recorded = json.loads(receipt)
    assert list(recorded) == ["bytes", "id", "projection"]
    # Byte for byte what Python's json writes for the case, and the same
    # structure when read back.
    assert recorded["bytes"] == case["expected"]
    assert json.loads(recorded["bytes"]) == json.loads(case["expected"])
    assert s.replay(recorded["id"]) == case["expected"].encode()
    assert receipt == json.dumps(recorded, ensure_ascii=False, separators=(",", ":"))


@pytest.mark.parametrize("case, provider", golden_cases("error"))
def test_golden_refusals_leave_the_session_as_it_was(Session, case, provider):
    s = Session()
    head = s.head()
    with pytest.raises(ValueError) as raised:
        record_golden(s, case, provider)
    error = case["error"]
    assert str(raised.value) == PREFIX[error["kind"]] + error["message"]
    # Refused from the messages in hand, before the transcript was touched.
    assert s.head() == head and s.last_message() is None
    s.record_request('{"messages":[]}', provider or "json")


def test_receipt_members_and_the_reply_they_name(Session):
    s = Session()
    receipt = s.record_request('{"model":"m","input":"hi","messages":[1]}', "responses")
    assert receipt.startswith('{"bytes":"{\\"input\\":[{\\"content\\":\\"hi\\",\\"role\\":\\"user\\"}]')
    recorded = json.loads(receipt)
    assert recorded["bytes"] == '{"input":[{"content":"hi","role":"user"}],"messages":[1],"model":"m"}'
    assert recorded["id"] != recorded["projection"]
    assert s.replay(recorded["id"]) == recorded["bytes"].encode()
    assert s.last_message() is not None


def test_non_ascii_bytes_come_back_as_text(Session):
    s = Session()
    recorded = json.loads(s.record_rendered_request("{}", "openai", '[{"role":"user","content":"caf\\u00e9 \\ud83d\\ude00"}]'))
    assert recorded["bytes"] == '{"messages":[{"content":"café 😀","role":"user"}]}'
    assert s.replay(recorded["id"]) == recorded["bytes"].encode()


def test_the_same_request_twice(Session):
    s = Session()
    body = json.dumps({"model": "m", "messages": [{"role": "system", "content": "s"},
                                                  {"role": "user", "content": "q"}]})
    first = s.record_request(body, "openai")
    last = s.last_message()
    second = s.record_request(body, "openai")
    assert second == first
    # No new transcript event: the last message is the same occurrence.
    assert s.last_message() == last


# Every refusal of the two methods, in the order the call meets it, and
# whether the session is aborted afterwards: none of them is, since each comes
# before anything is appended.
REFUSALS = [
    ("body not an object", lambda s: s.record_request("[]", "openai"),
     "frame integrity: request must be an object"),
    ("no message member", lambda s: s.record_request('{"input":[]}', "openai"),
     "frame integrity: request has no message input"),
    ("messages a number", lambda s: s.record_request('{"messages":3}', "openai"),
     "frame integrity: request has no message input"),
    ("responses reads input", lambda s: s.record_request('{"messages":[]}', "responses"),
     "frame integrity: request has no message input"),
    ("unknown provider", lambda s: s.record_rendered_request("{}", "claude", "[]"),
     "frame integrity: unsupported provider renderer"),
    ("unknown provider before anything else", lambda s: s.record_rendered_request("{}", "json", "[]"),
     "frame integrity: unsupported provider renderer"),
    ("rendered body not an object", lambda s: s.record_rendered_request("[]", "openai", "[]"),
     "frame integrity: request must be an object"),
    ("system message late", lambda s: s.record_rendered_request(
        "{}", "openai", '[{"role":"user","content":"q"},{"role":"system","content":"s"}]'),
     "invalid proposal: invalid OpenAI chat message order: system messages must precede conversation history"),
]


@pytest.mark.parametrize("call, text", [pytest.param(c, t, id=n) for n, c, t in REFUSALS])
def test_refusals_of_a_fresh_session(Session, call, text):
    s = Session()
    head = s.head()
    with pytest.raises(ValueError) as raised:
        call(s)
    assert str(raised.value) == text
    assert s.head() == head
    s.ensure_writer()  # not aborted


def test_provider_format_stays_fixed(Session):
    s = Session()
    s.record_request('{"messages":"a"}', "openai")
    head = s.head()
    for call in (lambda: s.record_request('{"messages":"b"}', "anthropic"),
                 lambda: s.record_rendered_request("{}", "anthropic", "[]"),
                 lambda: s.record_rendered_request("[]", "responses", "[]")):
        with pytest.raises(ValueError, match="^frame access denied: provider format changed within the session$"):
            call()
    assert s.head() == head
    s.ensure_writer()
    # The format text itself is fixed: the same renderer under another name is refused too.
    with pytest.raises(ValueError, match="provider format changed"):
        s.record_request('{"messages":"b"}', "openai-messages-v1")
    s.record_request('{"messages":"c"}', "composition-context-v1")
    s.record_rendered_request("{}", "openai", '[{"role":"user","content":"d"}]')


def test_argument_errors_come_before_the_session(Session):
    s = Session()
    head = s.head()
    with pytest.raises(ValueError, match="^EOF while parsing a value at line 1 column 0$"):
        s.record_request("", "openai")
    with pytest.raises(ValueError, match="at line 1 column"):
        s.record_rendered_request("{", "claude", "[]")  # the body is read before the format is looked up
    with pytest.raises(ValueError, match="at line 1 column"):
        s.record_rendered_request("{}", "openai", "{}")  # not an array
    with pytest.raises(ValueError, match="recursion limit exceeded at line 1 column"):
        s.record_request('{"messages":' + "[" * 200 + "]" * 200 + "}", "openai")
    with pytest.raises(TypeError, match="^argument 'format': "):
        s.record_request("{}", 1)
    with pytest.raises(TypeError):
        s.record_rendered_request("{}", "openai")
    assert s.record_request(format="x", body_json='{"messages":[]}')
    assert s.head() != head


def test_aborted_session_refuses_after_its_own_checks(Session, tmp_path):
    s = Session(directory=str(tmp_path))
    with open(s.checkpoint_path(), "w") as f:
        f.write(Session().head() + "\n")
    with pytest.raises(ValueError, match="run writer conflict"):
        s.ensure_writer()
    with pytest.raises(ValueError, match="^frame integrity: request must be an object$"):
        s.record_request("[]", "openai")
    for call in (lambda: s.record_request('{"messages":[{"role":"user","content":"q"}]}', "openai"),
                 lambda: s.record_request('{"messages":[]}', "openai")):
        with pytest.raises(ValueError, match="^" + ABORTED + "$"):
            call()


RESTORED_STATE = textwrap.dedent("""
    import json, sys
    from sorv_agent import _sorv_agent
    s = _sorv_agent.harness.Session.restore(sys.argv[1], sys.argv[2], "local-session")
    ids = json.loads(sys.argv[3])
    print(json.dumps({"replays": [s.replay(i).decode() for i in ids],
                      "messages": s.restored_messages(), "last": s.last_message(), "head": s.head()}))
""")


def test_a_run_with_requests_restores_in_another_process(Session, tmp_path):
    s = Session(directory=str(tmp_path))
    conversation = [{"role": "system", "content": "be brief"}]
    receipts = []
    for turn in range(3):
        conversation.append({"role": "user", "content": f"q{turn} ✓"})
        receipts.append(json.loads(s.record_rendered_request('{"model":"m"}', "anthropic", json.dumps(conversation))))
        conversation.append({"role": "assistant", "content": f"a{turn}  "})
    expected = {"replays": [r["bytes"] for r in receipts], "messages": s.restored_messages(),
                "last": s.last_message()}
    assert [s.replay(r["id"]).decode() for r in receipts] == expected["replays"]
    head = s.head()
    del s  # releases the run's writer lock

    result = subprocess.run(
        [sys.executable, "-c", RESTORED_STATE, str(tmp_path), head, json.dumps([r["id"] for r in receipts])],
        capture_output=True, text=True, check=True)
    state = json.loads(result.stdout)
    resumed = state.pop("head")
    assert state == expected

    restored = Session.restore(str(tmp_path), resumed, "local-session")
    with pytest.raises(ValueError, match="provider format changed"):
        restored.record_rendered_request("{}", "openai", "[]")
    again = json.loads(restored.record_rendered_request('{"model":"m"}', "anthropic", json.dumps(conversation[:-1])))
    assert again["bytes"] == receipts[-1]["bytes"]
