"""Events per second from Python: our `frame.Event` against a `libipld` peer.

Building: ours is `Event(body_json, parent_events)`, which reads the body
JSON, computes the parents' identities, admits the node and holds it; the
"+ id" row also asks for the event's CID. The peer builds the same event node
from the same body JSON: `json.loads`, CID texts to binary, the node through
`libipld.encode_dag_cbor`, BLAKE3 from PyPI `blake3`, and the CID text with
`libipld.encode_cid`. The peer admits nothing and checks nothing.

Decoding: ours is `Event.from_canonical(bytes, parent_events)`: a one-pass
read that accepts only the canonical writer's bytes for the node (so it proves
canonical form and the typed round trip without re-encoding), admission, and
the BLAKE3 identity of the input. The peer is `libipld.decode_dag_cbor` plus
the BLAKE3 digest of the bytes (plus the CID text in the "+ id" row).

Before timing, the peer's bytes and CID must equal ours, so both sides handle
one and the same record. Each figure is the best of --repeat runs, taken in
turn, so a burst of load on the machine spoils one run rather than one side.

Usage: `bash scripts/bench frame [--repeat N] [--seconds S]`, which builds the
module into build/bench first; or, with a build's python/ directory at hand,

    PYTHONPATH=build/bench/python .venv/bin/python bench/frame_bench.py [--repeat N] [--seconds S]
"""

from __future__ import annotations

import argparse
import json
import sys
from importlib.metadata import version

import blake3
import libipld
from _timing import best_rate, repeated

try:
    from sorv_agent._sorv_agent import frame
except ImportError as err:  # pragma: no cover - a usage error, not a result
    sys.exit(f"cannot import sorv_agent._sorv_agent ({err}); set PYTHONPATH to a build's python/ directory")

DAG_CBOR_PREFIX = bytes([0x01, 0x71, 0x1E, 0x20])  # CIDv1, dag-cbor, BLAKE3, 32 bytes
UNROLL = 10


# ---------------------------------------------------------------------------
# The peer


def cid_binary(text: str) -> bytes:
    return libipld.decode_multibase(text)[1]


def peer_node(body_json: str, parent_texts: list[str]) -> dict:
    body = json.loads(body_json)
    body["root"] = cid_binary(body["root"])
    body["payload"] = cid_binary(body["payload"])
    # All our identifiers share one profile, so binary order is the set order.
    body["sources"] = sorted(cid_binary(s) for s in body["sources"])
    if isinstance(body["kind"], dict) and "elision" in body["kind"]:
        body["kind"] = {"elision": {"unit": cid_binary(body["kind"]["elision"]["unit"])}}
    return {"payload": body, "parents": sorted(cid_binary(p) for p in parent_texts)}


def peer_build(body_json: str, parent_texts: list[str]) -> str:
    data = libipld.encode_dag_cbor(peer_node(body_json, parent_texts))
    return libipld.encode_cid(DAG_CBOR_PREFIX + blake3.blake3(data).digest())


def peer_decode(data: bytes):
    return libipld.decode_dag_cbor(data), blake3.blake3(data).digest()


def peer_decode_id(data: bytes):
    node = libipld.decode_dag_cbor(data)
    return node, libipld.encode_cid(DAG_CBOR_PREFIX + blake3.blake3(data).digest())


# ---------------------------------------------------------------------------
# The records


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"))


def cases():
    """(name, body JSON, parent events) of the records timed."""
    root = frame.root_id(frame.root("operator_prompt", b"Refactor the parser.", 0))
    content = json.loads(frame.root("operator_prompt", b"model reply text", 0))["content"]

    def body(kind, origin, sources=(), depth=0, seq=1):
        return compact({"root": root, "origin": origin, "kind": kind, "payload": content, "seq": seq,
                        "sources": list(sources), "depth": depth})

    reply = frame.Event(body("observation", "model"))
    verdict = body({"verdict": {"verdict": "answer"}}, "harness", [reply.id()], depth=1, seq=2)
    return [
        ("observation, no parents", body("observation", "operator"), []),
        ("verdict, one parent", verdict, [reply]),
    ]


def check_same_record(body_json: str, parents) -> bytes:
    ours = frame.Event(body_json, parents)
    texts = [p.id() for p in parents]
    data = libipld.encode_dag_cbor(peer_node(body_json, texts))
    if data != ours.canonical() or peer_build(body_json, texts) != ours.id():
        sys.exit(f"the peer does not build the same record for {body_json}")
    if libipld.encode_dag_cbor(peer_decode(data)[0]) != data:
        sys.exit("the peer does not decode the record back")
    return data


# ---------------------------------------------------------------------------
# Timing


def rate(fn, seconds: float) -> float:
    """Calls per second, best of 10 short trials."""
    return best_rate(repeated(fn, UNROLL), seconds, trials=10)


def rows_for(name: str, body_json: str, parents) -> list[tuple[str, str, object, object]]:
    data = check_same_record(body_json, parents)
    texts = [p.id() for p in parents]
    Event = frame.Event
    return [
        ("build", name, lambda: Event(body_json, parents), lambda: peer_build(body_json, texts)),
        ("build + id", name, lambda: Event(body_json, parents).id(), lambda: peer_build(body_json, texts)),
        ("decode", name, lambda: Event.from_canonical(data, parents), lambda: peer_decode(data)),
        ("decode + id", name, lambda: Event.from_canonical(data, parents).id(), lambda: peer_decode_id(data)),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per side (best is kept)")
    parser.add_argument("--seconds", type=float, default=0.5, help="seconds per row, side and run")
    args = parser.parse_args()

    rows = [row for case in cases() for row in rows_for(*case)]
    ours = [0.0] * len(rows)
    peer = [0.0] * len(rows)
    for _ in range(args.repeat):
        for i, (_, _, mine, theirs) in enumerate(rows):
            ours[i] = max(ours[i], rate(mine, args.seconds))
            peer[i] = max(peer[i], rate(theirs, args.seconds))

    print(f"Python {sys.version.split()[0]}; libipld {version('libipld')}; blake3 {version('blake3')}; "
          f"calls per second, best of {args.repeat}")
    table = [["operation", "record", "ours/s", "libipld/s", "ratio"]]
    for (op, name, _, _), mine, theirs in zip(rows, ours, peer):
        table.append([op, name, f"{mine:,.0f}", f"{theirs:,.0f}", f"{mine / theirs:.2f}x"])
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    for r in table:
        print("  ".join(cell.ljust(w) if i < 2 else cell.rjust(w) for i, (cell, w) in enumerate(zip(r, widths))))


if __name__ == "__main__":
    main()
