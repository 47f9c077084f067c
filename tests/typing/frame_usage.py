"""Content addressing without a session, written as a caller would."""
import json

from sorv_agent._sorv_agent import frame


def seal(source: bytes, start: int, end: int) -> tuple[str, bytes]:
    root = frame.root("operator_prompt", b"fix the parser", seq=0)
    unit = frame.elide(source, start, end, frame.root_id(root))
    return frame.unit_id(unit), frame.verify_unit(unit, source)


def round_trip(unit: str) -> bool:
    wire: bytes = frame.unit_canonical(unit)
    return frame.unit_from_canonical(wire) == unit and frame.canonical_id(frame.unit_identity_canonical(unit)) != ""


def event_chain() -> list[frame.Event]:
    root = frame.root("user_action", b"", 1)
    # The root's content is the raw identifier of its material: a payload.
    body = {"root": frame.root_id(root), "origin": "operator", "kind": "observation",
            "payload": json.loads(root)["content"], "seq": 0, "sources": [], "depth": 0}
    first = frame.Event(json.dumps(body))
    again = frame.Event.from_canonical(first.canonical(), parent_events=None)
    copy = frame.Event.from_json(again.to_json(), [first])
    depth: int = copy.depth()
    parents: list[str] = copy.parents()
    assert depth == 0 and parents == [] and copy.id() == first.id() and json.loads(copy.body())["seq"] == 0
    return [first, again, copy]


def main() -> None:
    cid, selected = seal(b"hello world", 0, 5)
    assert cid and selected == b"hello"
    unit = frame.elide(b"abc", 1, 2, frame.root_id(frame.root("harness_event", b"x", 2)))
    assert round_trip(unit)
    assert len(event_chain()) == 3


if __name__ == "__main__":
    main()
