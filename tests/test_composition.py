"""A run whose journal holds an accepted composition (a catalog of two
prompts, a page, a queued model proposal parking the first, and the decision
with its elision), restored in this process: requests must carry the
accepted view.

The run, data/accepted_composition.run, was made by the C++ composition
tests; the restore fuzzer has the same bytes as a seed, and this copy lets it
reshape its corpus without changing what this file checks. It is in the
fuzzer's store encoding: a flags byte, then entries of a tag byte, a u16
little-endian length and that many bytes (0 a block, 1 a source, 2 a named
file "<name>\\n<content>", 3 the head)."""
import json
import pathlib
import struct

import pytest

from support import dag_cid, raw_cid

SEED = pathlib.Path(__file__).parent / "data" / "accepted_composition.run"
FIRST = {"content": "first question", "role": "user"}
SECOND = {"content": "second question", "role": "user"}


def write_run(directory):
    """Writes the seed's store into `directory`; gives the head to restore."""
    data = SEED.read_bytes()
    pos, head = 1, None
    while pos < len(data):
        tag, length = data[pos], struct.unpack_from("<H", data, pos + 1)[0]
        body = data[pos + 3:pos + 3 + length]
        pos += 3 + length
        if tag == 0:
            (directory / f"{dag_cid(body).encode('base32')}.cbor").write_bytes(body)
        elif tag == 1:
            (directory / raw_cid(body).encode("base32")).write_bytes(body)
        elif tag == 2:
            name, content = body.split(b"\n", 1)
            path = directory / name.decode()
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        else:
            head = body.decode()
    return head


@pytest.fixture()
def restored(native, tmp_path):
    head = write_run(tmp_path)
    return native.harness.Session.restore(str(tmp_path), head, "local-session")


def test_a_request_must_carry_the_accepted_view(restored):
    # The decision replaced the transcript with its view.
    assert json.loads(restored.restored_messages()) == [SECOND]
    with pytest.raises(ValueError) as raised:
        restored.record_request(json.dumps({"messages": [FIRST, SECOND]}), "openai")
    assert str(raised.value) == "invalid proposal: request differs from accepted composition"

    receipt = json.loads(restored.record_request(json.dumps({"messages": [SECOND]}), "openai"))
    assert json.loads(receipt["bytes"]) == {"messages": [SECOND]}
