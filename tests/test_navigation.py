"""Projection, selection, re-reading and the catalog as Python sees them."""

import json
import os
import subprocess
import sys

import pytest
from support import compact

U64_MAX = 2**64 - 1
ELAPSED = "harness budget exhausted: navigation elapsed time"
CALLS = "harness budget exhausted: navigation time or calls"
RETRY = "harness budget exhausted: navigation retry or no-progress bound"
POINTER = ("Earlier material is retained in frame {}. Call re_read with that CID to retrieve bounded slices; "
           "a slice reports whether more remains.")


def occurrences(session, messages):
    """The occurrence CIDs of `messages`, as a catalog names them."""
    catalog = json.loads(session.catalog(compact(messages), 1 << 20))
    return {card["excerpt"]: card["cid"] for card in catalog["candidates"]}


TWO = [{"a": 1}, {"b": 2}, {"content": "now", "role": "user"}]


def elide_two(session):
    """Keeps only the last of TWO; gives the frame CID the pointer names."""
    cids = json.loads(session.catalog(compact(TWO), 1 << 20))["candidates"]
    projected = json.loads(session.project_selection(compact(TWO), [cids[2]["cid"]], 1000))
    assert projected[1] == TWO[2]
    text = projected[0]["content"]
    frame = text.split("frame ")[1].split(".")[0]
    assert projected[0] == {"content": POINTER.format(frame), "role": "user"}
    return frame


def test_packet_pages(Session):
    s = Session("{}")
    frame = elide_two(s)
    first = s.re_read(frame, 0, 8)
    page = json.loads(first)
    assert list(page) == ["bytes", "cid", "complete", "end", "next_offset", "offset", "retrieval", "text",
                          "total_bytes"]
    assert first == compact(page)
    assert page["bytes"] == list(b'[{"a":1}')
    assert (page["cid"], page["text"], page["offset"], page["end"]) == (frame, '[{"a":1}', 0, 8)
    assert (page["complete"], page["next_offset"], page["total_bytes"]) == (False, 8, 17)
    page = json.loads(s.re_read(cid=frame, offset=8, max_bytes=9))
    assert (page["text"], page["complete"], page["next_offset"]) == (',{"b":2}]', True, None)
    with pytest.raises(ValueError, match="^invalid proposal: retrieval offset exceeds packet$"):
        s.re_read(frame, 18, 1)


@pytest.mark.parametrize(
    "cid, offset, max_bytes, error, text",
    [
        ("nonsense", 0, 4, ValueError, "^frame integrity: "),
        ("bafyr4igougb3widnfo3z66okzogn3g6lpj262lbgctpxc24wwfaniidhte", 0, 4, ValueError,
         "^frame access denied: CID absent from authorized session closure$"),
        (None, 0, 0, ValueError, "^harness budget exhausted: retrieval bounds$"),
        (None, 0, 16385, ValueError, "^harness budget exhausted: retrieval bounds$"),
        (None, -1, 4, OverflowError, None),
        (None, 0, 2**64, OverflowError, None),
        (None, "0", 4, TypeError, None),
    ],
)
def test_re_read_refusals(Session, cid, offset, max_bytes, error, text):
    s = Session("{}")
    s.record_messages(compact([{"content": "q", "role": "user"}]))
    own = s.last_message()
    with pytest.raises(error, match=text):
        s.re_read(cid or own, offset, max_bytes)
    # The session goes on: the slice limit itself is accepted.
    assert json.loads(s.re_read(own, 0, 16384))["complete"] is True


def test_project_fits_or_cuts(Session):
    s = Session("{}")
    messages = [{"content": "s", "role": "system"}, {"content": "x" * 800, "role": "user"},
                {"content": "q", "role": "user"}]
    whole = len(compact(messages))
    assert s.project(compact(messages), whole) == compact(messages)
    cut = json.loads(s.project(messages_json=compact(messages), max_bytes=whole - 1))
    assert [m.get("content") for m in cut[:1] + cut[2:]] == ["s", "q"]
    frame = cut[1]["content"].split("frame ")[1].split(".")[0]
    page = json.loads(s.re_read(frame, 0, 16384))
    assert page["text"] == compact([messages[1]])
    assert s.project("[]", 2) == "[]"
    with pytest.raises(ValueError, match="^harness budget exhausted: projection bytes$"):
        s.project("[]", 1)


def test_ninth_navigation_call(Session):
    s = Session("{}")
    messages = compact([{"content": "q", "role": "user"}])
    for _ in range(4):
        s.project(messages, 100)
        s.catalog(messages, 100)
    for call in (s.project, s.catalog):
        with pytest.raises(ValueError, match=f"^{CALLS}$"):
            call(messages, 100)
    s.start_turn()
    s.catalog(messages, 100)


def test_selection_retries(Session):
    s = Session("{}")
    cids = [card["cid"] for card in json.loads(s.catalog(compact(TWO), 1 << 20))["candidates"]]
    last = cids[2]
    with pytest.raises(ValueError, match="^invalid proposal: duplicate or unauthorized selection$"):
        s.project_selection(compact(TWO), [last, last], 1000)
    # Tried once, refused again although it failed.
    with pytest.raises(ValueError, match=f"^{RETRY}$"):
        s.project_selection(compact(TWO), [last, last], 1000)
    # A tuple is a sequence; keeping everything drops nothing.
    assert s.project_selection(compact(TWO), tuple(cids), 1000) == compact(TWO)
    # The same CIDs in another order: the third distinct list, still allowed.
    assert s.project_selection(compact(TWO), cids[::-1], 1000) == compact(TWO)
    with pytest.raises(ValueError, match=f"^{RETRY}$"):
        s.project_selection(compact(TWO), [cids[1], cids[0], last], 1000)
    with pytest.raises(TypeError):
        s.project_selection(compact(TWO), last, 1000)
    with pytest.raises(TypeError):
        s.project_selection(compact(TWO), [1], 1000)


def test_catalog(Session):
    s = Session("{}")
    assert s.catalog("[]", 100) == '{"candidates":[],"host_pinned":[],"max_bytes":98}'
    assert s.catalog("[]", 1) == '{"candidates":[],"host_pinned":[],"max_bytes":0}'
    messages = [{"content": "sys", "role": "system"}] + [{"content": f"m{i}", "role": "user"} for i in range(100)]
    catalog = json.loads(s.catalog(compact(messages), 1 << 20))
    cards = catalog["candidates"]
    assert len(cards) == 64
    assert [card["excerpt"] for card in cards] == [f"m{i}" for i in range(36, 100)]
    assert [card["required"] for card in cards] == [False] * 63 + [True]
    assert len(catalog["host_pinned"]) == 1
    with pytest.raises(ValueError):
        s.catalog('{"not":"an array"}', 10)


def test_elapsed_budget_refuses_every_navigation(Session):
    s = Session('{"max_elapsed_ms": 1000}')
    # Work on top of an earlier charge that stays within the budget passes.
    s.account_navigation_elapsed(900)
    s.catalog("[]", 10)
    s.account_navigation_elapsed(101)
    for call in (lambda: s.catalog("[]", 10), lambda: s.project("[]", 10),
                 lambda: s.project_selection("[]", [], 10), lambda: s.re_read("x", 0, 1)):
        with pytest.raises(ValueError, match=f"^{ELAPSED}$"):
            call()
    s.start_turn()
    assert s.project("[]", 10) == "[]"


RESTORE = """
import json, sys
from sorv_agent._sorv_agent import harness
s = harness.Session.restore(sys.argv[1], sys.argv[2], "local-session")
print(s.re_read(sys.argv[3], 0, 100))
"""


def test_frames_survive_a_restore(Session, tmp_path):
    directory = str(tmp_path / "run")
    s = Session("{}", directory)
    frame = elide_two(s)
    page = json.loads(s.re_read(frame, 0, 100))
    head = s.head()
    del s
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", RESTORE, directory, head, frame], env=env, capture_output=True,
                         text=True, check=True)
    again = json.loads(out.stdout)
    # The same material; the receipt is a new record at another position.
    assert {k: v for k, v in again.items() if k != "retrieval"} == {k: v for k, v in page.items() if k != "retrieval"}
