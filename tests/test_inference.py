"""The inference submodule against fake Ollama and OpenAI-compatible servers on 127.0.0.1."""

import asyncio
import errno
import gc
import gzip
import json
import os
import socket
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from fake_model_server import (CLOSE, END, FakeServer, KeepAliveServer, chunk, compressed, encoded, head, ndjson_reply,
                               ollama_plain, plain, sse_reply, streamed)
from support import STARVING

ROOT = Path(__file__).resolve().parent.parent

@pytest.fixture(scope="module")
def inf(native):
    return native.inference


@pytest.fixture(autouse=True)
def fast_retries(monkeypatch):
    # Backends read the retry settings when they are built.
    monkeypatch.setenv("SORV_HTTP_BACKOFF_BASE_MS", "1")
    monkeypatch.setenv("SORV_HTTP_BACKOFF_MAX_MS", "2")
    monkeypatch.delenv("SORV_HTTP_MAX_RETRIES", raising=False)
    monkeypatch.delenv("OLLAMA_HOST", raising=False)


def hello(inf):
    return inf.ChatRequest().system("be brief").user("hi")


async def completes_as(inf, backend, outcome):
    """`outcome` is "Hello", the content a completion gives, or the start of its error text."""
    if outcome == "Hello":
        assert (await backend.complete(hello(inf))).content == "Hello"
        return
    with pytest.raises(RuntimeError) as err:
        await backend.complete(hello(inf))
    assert str(err.value).startswith("complete: " + outcome), str(err.value)


async def eventually(condition, seconds):
    """Whether `condition()` holds within `seconds`."""
    deadline = asyncio.get_running_loop().time() + seconds
    while not condition():
        if asyncio.get_running_loop().time() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


# ---------------------------------------------------------------------------
# The Python surface


def test_module_surface(native, inf):
    assert inf.__all__ == [
        "Message", "ChatRequest", "ChatReply", "ModelInfo", "LocalOllamaBackend", "LocalVllmBackend",
        "BackendRegistry", "duration_millis", "SorvError",
    ]
    assert inf.SorvError is native.core.SorvError
    order = native.__all__
    assert order.index("core") < order.index("tools") < order.index("inference")
    for name in inf.__all__[:7]:
        cls = getattr(inf, name)
        assert cls.__module__ == "sorv_agent._sorv_agent.inference"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert inf.LocalOllamaBackend.__text_signature__ == "(endpoint, model)"
    assert inf.LocalVllmBackend.__text_signature__ == "(endpoint, model, api_key=None)"
    assert inf.LocalOllamaBackend.discover.__text_signature__ == "($cls, model)"
    assert inf.ChatReply.audit_string.__doc__ == '"backend=<name> model_id=<id>" \u2014 audit-trail line.'
    with pytest.raises(TypeError):
        inf.ModelInfo()


def test_records(inf):
    m = inf.Message.user("it's\nok \u00e9")
    assert (m.role, m.content) == ("user", "it's\nok \u00e9")
    assert repr(m) == "Message(role='user', content='it\\'s\\nok \\u{e9}')"
    assert repr(inf.Message("o'k", "x")) == "Message(role='o'k', content='x')"
    with pytest.raises(AttributeError):
        m.role = "system"
    reply = inf.ChatReply("c\t", "m'")
    assert repr(reply) == "ChatReply(model_id='m'', content='c\\t')"
    assert reply.audit_string("vllm-local") == "backend=vllm-local model_id=m'"
    assert reply.audit_string(backend_name="") == "backend= model_id=m'"

    r = inf.ChatRequest()
    assert r.max_tokens is None and r.messages == []
    assert r.user("a").assistant("b").user("c") is r
    assert [(x.role, x.content) for x in r.messages] == [("user", "a"), ("assistant", "b"), ("user", "c")]
    r.messages.append(inf.Message.system("z"))
    assert len(r.messages) == 3
    assert r.with_max_tokens(0).max_tokens == 0
    assert r.with_max_tokens(5).max_tokens == 5
    for bad, text in [(-1, "number too small to fit in target type"), (2**32, "number too large to fit in target type")]:
        with pytest.raises(OverflowError, match=text):
            r.with_max_tokens(bad)
    assert r.max_tokens == 5
    with pytest.raises(TypeError):
        inf.ChatRequest(1)
    assert inf.duration_millis(1500) == 1500
    with pytest.raises(OverflowError):
        inf.duration_millis(-1)


def test_backend_surface(native, inf):
    o = inf.LocalOllamaBackend("http://h:1///", "llama")
    v = inf.LocalVllmBackend("http://h:2", "qwen", api_key="sk-secret")
    assert (o.name(), o.model_id(), o.endpoint()) == ("ollama-local", "llama", "http://h:1///")
    assert (v.name(), v.model_id(), v.endpoint()) == ("vllm-local", "qwen", "http://h:2")
    assert callable(o.name)
    assert "sk-secret" not in repr(v)
    for tier in (native.core.Tier.Fast, native.core.Tier.Review):
        assert o.supports_tier(tier) and v.supports_tier(tier)
    with pytest.raises(TypeError, match="argument 'tier'"):
        o.supports_tier("FAST")
    endpoints = inf.LocalOllamaBackend.default_endpoints()
    assert len(endpoints) == 5 and endpoints[-1] == "http://127.0.0.1:11434"
    # Argument errors come before the event loop is looked up.
    with pytest.raises(TypeError, match="argument 'request'"):
        o.complete(inf.Message.user("x"))
    with pytest.raises(RuntimeError, match="no running event loop"):
        o.complete(hello(inf))
    reg = inf.BackendRegistry()
    with pytest.raises(TypeError, match="argument 'backend'"):
        reg.register_ollama(v)
    with pytest.raises(TypeError, match="argument 'backend'"):
        reg.register_vllm(o)
    with pytest.raises(TypeError):
        len(reg)


# ---------------------------------------------------------------------------
# Chats


@pytest.mark.asyncio
@pytest.mark.parametrize("split", [1, 7, None])
async def test_ollama_stream_split_anywhere(inf, split):
    async with FakeServer([streamed(ndjson_reply(["Hel", "lo", "<think>x</think>"]), split)]) as s:
        backend = inf.LocalOllamaBackend(s.url + "//", "llama")
        reply = await backend.complete(hello(inf).with_max_tokens(64))
        assert (reply.content, reply.model_id) == ("Hello", "llama")
        text, body = s.requests[0]
        assert text.startswith("POST /api/chat HTTP/1.1")
        assert "authorization" not in text.lower()
        assert body == (
            b'{"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],'
            b'"model":"llama","options":{"num_predict":64},"stream":true}'
        )


@pytest.mark.asyncio
@pytest.mark.parametrize("split", [1, 11, None])
async def test_vllm_stream_split_anywhere(inf, split):
    async with FakeServer([streamed(sse_reply(["Hi", " there"]), split)]) as s:
        backend = inf.LocalVllmBackend(s.url, "qwen", "sk-secret")
        reply = await backend.complete(request=hello(inf))
        assert (reply.content, reply.model_id) == ("Hi there", "served")
        text, body = s.requests[0]
        assert text.startswith("POST /v1/chat/completions HTTP/1.1")
        assert "Authorization: Bearer sk-secret" in text
        assert body.startswith(b'{"messages":') and body.endswith(b'"stream_options":{"include_usage":true}}')


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "retries, scripts, connections, outcome",
    [
        (None, [plain("503 Service Unavailable", b"busy"), streamed(ndjson_reply(["ok"]))], 2, "ok"),
        ("1", [plain("503 Service Unavailable", b"busy")] * 2 + [streamed(ndjson_reply(["ok"]))], 2,
         "complete: Ollama returned 503 Service Unavailable: busy"),
        ("0", [plain("429 Too Many Requests", b"slow")], 1, "complete: Ollama returned 429 Too Many Requests: slow"),
        (None, [plain("404 Not Found", b"no \xff")], 1, "complete: Ollama returned 404 Not Found: no \ufffd"),
        (None, [[head(), CLOSE]], 5, "complete: Ollama request failed reading response: "),
        # A close before the head and one inside it are the same failure, tried again.
        (None, [[CLOSE]], 5, "complete: Ollama request failed: Empty reply from server"),
        (None, [[b"HTTP/1.1 200 OK\r\nContent-Ty", CLOSE]], 5,
         "complete: Ollama request failed: connection closed before the response head was complete"),
        (None, [streamed(b'{"done":false}\n{oops\n')], 1, "complete: invalid Ollama stream record 2: "),
        (None, [streamed(b'{"error":"prompt is too long: 9000"}\n')], 1,
         "complete: Ollama response error: prompt is too long: 9000"),
    ],
)
async def test_retries_follow_the_classification(inf, monkeypatch, retries, scripts, connections, outcome):
    if retries is not None:
        monkeypatch.setenv("SORV_HTTP_MAX_RETRIES", retries)
    async with FakeServer(scripts) as s:
        backend = inf.LocalOllamaBackend(s.url, "m")
        if outcome == "ok":
            assert (await backend.complete(hello(inf))).content == "ok"
        else:
            with pytest.raises(RuntimeError) as err:
                await backend.complete(hello(inf))
            assert str(err.value).startswith(outcome)
        assert s.connections == connections


@pytest.mark.asyncio
async def test_cancellation_closes_the_connection(inf):
    async with FakeServer([[head(), chunk(b'{"done":false}\n'), 30.0]]) as s:
        fut = inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))
        assert isinstance(fut, asyncio.Future)
        while not s.requests:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)
        cancelled_at = asyncio.get_running_loop().time()
        fut.cancel()
        await asyncio.wait_for(s.eof.wait(), 1.0)
        assert s.eof_at - cancelled_at < 1.0
        assert fut.cancelled()


@pytest.mark.asyncio
async def test_wait_for_timeout_cancels_the_work(inf):
    async with FakeServer([[head(), 30.0]]) as s:
        backend = inf.LocalOllamaBackend(s.url, "m")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(backend.complete(hello(inf)), 0.3)
        await asyncio.wait_for(s.eof.wait(), 1.0)


@pytest.mark.asyncio
async def test_unawaited_call_still_runs(inf):
    async with FakeServer([streamed(ndjson_reply(["x"]))]) as s:
        fut = inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))
        for _ in range(200):
            if fut.done():
                break
            await asyncio.sleep(0.01)
        assert fut.result().content == "x"


@pytest.mark.asyncio
async def test_endless_body_is_bounded_and_not_retried(inf):
    line = b'{"message":{"content":"' + b"a" * 65000 + b'"},"done":false}\n'

    async def forever(writer):
        while True:
            writer.write(chunk(line * 16))
            await writer.drain()

    async with FakeServer([[head(), forever]]) as s:
        with pytest.raises(RuntimeError) as err:
            await inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))
        assert str(err.value) == "complete: Ollama request failed reading response: response body exceeds 67108864 bytes"
        assert s.connections == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("coding, transfer", [("gzip", False), ("gzip", True), ("gzip, gzip", False),
                                              ("deflate, gzip", True)])
async def test_a_compressed_bomb_stops_at_the_cap_and_is_not_retried(inf, coding, transfer):
    wire = b"\0" * (80 << 20)
    for c in coding.split(", "):
        wire = gzip.compress(wire) if c == "gzip" else deflated(wire, "zlib")
    async with FakeServer([encoded(coding, [wire[i : i + 4096] for i in range(0, len(wire), 4096)],
                                   transfer=transfer)]) as s:
        with pytest.raises(RuntimeError) as err:
            await inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))
        assert str(err.value) == "complete: Ollama request failed reading response: response body exceeds 67108864 bytes"
        assert len(s.requests) == 1


@pytest.mark.asyncio
async def test_two_hundred_concurrent_calls(inf):
    async with FakeServer([streamed(ndjson_reply(["Hel", "lo"]), 5)]) as s:
        backend = inf.LocalOllamaBackend(s.url, "m")
        replies = await asyncio.gather(*(backend.complete(hello(inf)) for _ in range(200)))
        assert {r.content for r in replies} == {"Hello"}
        assert len(s.requests) == 200


# ---------------------------------------------------------------------------
# Hostile servers and bursts


@pytest.mark.asyncio
async def test_endless_trailers_are_bounded_and_not_retried(inf):
    lines = b"".join(b"X-Trailer-%d: " % i + b"a" * 1000 + b"\r\n" for i in range(64))

    async def trailers(writer):
        # Far past any sane bound (16 MiB), though finite, then the end of the message.
        for _ in range(256):
            writer.write(lines)
            await writer.drain()
        writer.write(b"\r\n")

    async with FakeServer([[head(), chunk(ndjson_reply(["ok"])), b"0\r\n", trailers]]) as s:
        with pytest.raises(RuntimeError) as err:
            await inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))
        assert str(err.value) == "complete: Ollama request failed reading response: response trailers exceed 307200 bytes"
        assert s.connections == 1


def with_extension(data, extension):
    """A chunk of `data` whose size line carries `extension` (a 0-byte one is the last chunk)."""
    return f"{len(data):x}".encode() + extension + b"\r\n" + (data + b"\r\n" if data else b"")


@pytest.mark.asyncio
@pytest.mark.parametrize("coding, reason", [(None, "response body exceeds 67108864 bytes"),
                                            ("gzip", "response body exceeds 67108864 bytes before decoding")])
async def test_an_endless_chunk_extension_stops_at_the_bound_and_is_not_retried(inf, coding, reason):
    async def extension(writer):
        # The size line never ends: past the bound, though finite, then the server hangs up.
        writer.write(b"5;")
        for _ in range(96):
            writer.write(b"a" * (1 << 20))
            await writer.drain()

    headers = [f"Content-Encoding: {coding}"] if coding else []
    async with FakeServer([[head(headers=headers), extension]]) as s:
        with pytest.raises(RuntimeError) as err:
            await inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))
        assert str(err.value) == "complete: Ollama request failed reading response: " + reason
        assert len(s.requests) == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("coding", [None, "gzip", "deflate"])
async def test_chunk_extensions_of_ordinary_length_are_read_past(inf, coding):
    body = ndjson_reply(["Hel", "lo"])
    pieces = compressed(body, coding) if coding else [r + b"\n" for r in body.split(b"\n") if r]
    extension = b';name="' + b"x" * 300 + b'";flag;n=1'
    headers = [f"Content-Encoding: {coding}"] if coding else []
    reply = [head(headers=headers)] + [with_extension(p, extension) for p in pieces if p]
    async with FakeServer([reply + [with_extension(b"", extension) + b"\r\n"]]) as s:
        assert (await inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))).content == "Hello"
        assert len(s.requests) == 1


MOVED = "307 Temporary Redirect"
TO_CHAT = ["Location: /api/chat"]


def past_the_bound(piece, pause, frame):
    """Writes `frame(bytes)` of `piece` bytes each, `pause` seconds apart, past the bound
    (96 MiB of them), though finite, then hangs up."""
    async def write(writer):
        for _ in range((96 << 20) // piece):
            writer.write(frame(b"a" * piece))
            await writer.drain()
            if pause:
                await asyncio.sleep(pause)

    return write


def trailer_lines(name):
    """Frames bytes as trailer lines of about 1 KiB, each named `name`."""
    return lambda data: b"".join(name + data[i : i + 1000] + b"\r\n" for i in range(0, len(data), 1000))


@pytest.mark.asyncio
@pytest.mark.parametrize("call", ["complete", "list_models"])
@pytest.mark.parametrize(
    "redirect",
    [
        [head(MOVED, TO_CHAT), past_the_bound(1 << 20, 0, chunk)],
        [head(MOVED, TO_CHAT), past_the_bound(256 << 10, 0.002, chunk)],
        # The size line of its first chunk never ends.
        [head(MOVED, TO_CHAT) + b"5;", past_the_bound(1 << 20, 0, bytes)],
        [head(MOVED, TO_CHAT, chunked=False, length=1 << 40), past_the_bound(1 << 20, 0, bytes)],
        [head(MOVED, TO_CHAT + ["Content-Encoding: gzip"]), past_the_bound(1 << 20, 0, chunk)],
        # Trailers reach the head's callback, though the body never does; one
        # that looks like a status line starts no count anew.
        [head(MOVED, TO_CHAT) + chunk(b"moved") + b"0\r\n", past_the_bound(1 << 20, 0, trailer_lines(b"X-T: "))],
        [head(MOVED, TO_CHAT) + chunk(b"moved") + b"0\r\n", past_the_bound(1 << 20, 0, trailer_lines(b"HTTP/1.1: "))],
    ],
    ids=["chunked", "chunked-throttled", "endless-chunk-extension", "stated-length", "gzip", "endless-trailers",
         "trailers-like-status-lines"],
)
async def test_a_redirect_body_past_the_bound_fails_once(inf, call, redirect):
    # libcurl reads a redirect's body to drop it, so that the connection
    # carries the next request; it counts toward the bound as a reply's does.
    async with FakeServer([redirect]) as s:
        backend = inf.LocalOllamaBackend(s.url, "m") if call == "complete" else inf.LocalVllmBackend(s.url, "m")
        with pytest.raises(RuntimeError) as err:
            await (backend.complete(hello(inf)) if call == "complete" else backend.list_models())
        said = "Ollama request failed reading response: " if call == "complete" else ""
        assert str(err.value) == f"{call}: {said}response body exceeds 67108864 bytes"
        assert len(s.requests) == 1


def moved_then(redirect_body, chunked, reply):
    """Answers the first request on a connection with a redirect to /api/chat
    whose body is `redirect_body`, and the next one with `reply`."""
    async def respond(writer, number, on_connection):
        if on_connection > 1:
            writer.write(reply)
        elif chunked:
            writer.write(head(MOVED, TO_CHAT) + chunk(redirect_body) + END)
        else:
            writer.write(head(MOVED, TO_CHAT, chunked=False, length=len(redirect_body)) + redirect_body)

    return respond


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "redirect_body, chunked, pieces",
    [
        (b"moved", False, ["Hel", "lo"]),
        (b"moved", True, ["Hel", "lo"]),
        (b"", False, ["Hel", "lo"]),
        # Each under the bound, together past it: the bound is the reply's own.
        (b"m" * (40 << 20), True, ["x" * (1 << 20)] * 40),
        (b"m" * (40 << 20), False, ["x" * (1 << 20)] * 40),
    ],
    ids=["stated-length", "chunked", "empty", "40MiB-chunked-then-40MiB", "40MiB-stated-then-40MiB"],
)
async def test_a_redirect_is_followed_on_its_connection(inf, redirect_body, chunked, pieces):
    reply = head() + chunk(ndjson_reply(pieces)) + END
    async with KeepAliveServer(moved_then(redirect_body, chunked, reply)) as s:
        assert (await inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))).content == "".join(pieces)
        assert [r[0].split("\r\n")[0] for r in s.requests] == ["POST /api/chat HTTP/1.1"] * 2
        assert s.connections == 1


@pytest.mark.asyncio
async def test_a_redirect_loop_with_bodies_fails_at_the_redirects_not_the_bound(inf, monkeypatch):
    # Eleven bodies of 8 MiB on one connection: 88 MiB, each far under the bound.
    monkeypatch.setenv("SORV_HTTP_MAX_RETRIES", "0")

    async def moved(writer, number, on_connection):
        writer.write(head("302 Found", TO_CHAT) + chunk(b"m" * (8 << 20)) + END)

    async with KeepAliveServer(moved) as s:
        with pytest.raises(RuntimeError) as err:
            await inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))
        assert str(err.value) == ("complete: Ollama request failed: too many redirects (10 followed, and the server "
                                  "asked for another)")
        assert len(s.requests) == 11
        assert s.connections == 1


E_ACUTE = "\u00e9".encode()


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "call, status, body, chunked, shown, left_out",
    [
        ("complete", "500 Internal Server Error", b"e" * (16 << 20), False, "e" * 65536,
         "(16711680 more bytes not shown)"),
        # Without a length the total stays unknown: the rest is never read.
        ("complete", "500 Internal Server Error", b"e" * (16 << 20), True, "e" * 65536, "(more bytes not shown)"),
        # The cut never splits a character.
        ("complete", "503 Service Unavailable", b"x" + E_ACUTE * (8 << 20), False, "x" + "\u00e9" * 32767,
         f"({1 + 2 * (8 << 20) - 65535} more bytes not shown)"),
        ("list_models", "401 Unauthorized", b"w" * (16 << 20), False, "w" * 65536, "(16711680 more bytes not shown)"),
    ],
)
async def test_error_body_is_quoted_up_to_a_bound(inf, monkeypatch, call, status, body, chunked, shown, left_out):
    monkeypatch.setenv("SORV_HTTP_MAX_RETRIES", "1")
    reply = [head(status), chunk(body), END] if chunked else plain(status, body)
    async with FakeServer([reply]) as s:
        backend = inf.LocalVllmBackend(s.url, "m") if call == "list_models" else inf.LocalOllamaBackend(s.url, "m")
        with pytest.raises(RuntimeError) as err:
            await getattr(backend, call)() if call == "list_models" else await backend.complete(hello(inf))
        label = "vLLM list_models" if call == "list_models" else "Ollama"
        assert str(err.value) == f"{call}: {label} returned {status}: {shown} \u2026 {left_out}"
        # A 5xx is still worth another attempt: each reads no more than the bound.
        assert s.connections == (1 if call == "list_models" else 2)
        # The client hung up instead of reading the rest.
        assert await eventually(lambda: s.hangups == s.connections, 5)


# Each shape: its backend, its reply (Hello) and what separates its events.
SHAPES = {
    "ollama": (lambda inf, url: inf.LocalOllamaBackend(url, "m"), "Ollama", ndjson_reply(["Hel", "lo"]), b"\n"),
    "vllm": (lambda inf, url: inf.LocalVllmBackend(url, "m"), "vLLM", sse_reply(["Hel", "lo"]), b"\n\n"),
}
UNDECODABLE = "request failed reading response: response body is in an encoding the client cannot decode: "


@pytest.mark.asyncio
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(
    "reply, connections, outcome",
    [
        (lambda body, sep: encoded("gzip", compressed(body, "gzip", sep)), 1, "Hello"),
        (lambda body, sep: encoded("gzip", compressed(body, "gzip", sep), chunked=False), 1, "Hello"),
        (lambda body, sep: encoded("deflate", compressed(body, "deflate", sep)), 1, "Hello"),
        (lambda body, sep: encoded("X-GZIP", compressed(body, "gzip", sep)), 1, "Hello"),
        (lambda body, sep: encoded("identity", [body]), 1, "Hello"),
        # An error body is decoded to be quoted; the status decides on a retry.
        (lambda body, sep: encoded("gzip", compressed(b"no such model", "gzip"), "404 Not Found"), 1,
         "{label} returned 404 Not Found: no such model"),
        (lambda body, sep: encoded("deflate", compressed(b"busy", "deflate"), "503 Service Unavailable", False), 5,
         "{label} returned 503 Service Unavailable: busy"),
        # Another reply would be no more decodable: none is asked for.
        (lambda body, sep: encoded("br", [b"\x0b\x02\x80Hello\x03"]), 1, "{label} " + UNDECODABLE + "br"),
        (lambda body, sep: encoded("zstd", [b"(\xb5/\xfd\x00Xi\x00\x00Hello"], chunked=False), 1,
         "{label} " + UNDECODABLE + "zstd"),
        (lambda body, sep: encoded("x-made-up", [body]), 1, "{label} " + UNDECODABLE + "x-made-up"),
        (lambda body, sep: encoded("gzip, br", compressed(body, "gzip", sep)), 1, "{label} " + UNDECODABLE + "br"),
        (lambda body, sep: encoded("gzip", [b"\x1f\x8b\x08\x00" + b"not gzip" * 8]), 1,
         "{label} request failed reading response: response body does not decode as gzip: "),
        (lambda body, sep: encoded("br", [b"\x0b\x02\x80Hello\x03"], transfer=True), 1,
         "{label} request failed reading response: response body is in a transfer coding the client cannot decode: br"),
        (lambda body, sep: encoded(", ".join(["gzip"] * 6), [body]), 1,
         "{label} request failed reading response: response body is in more codings than the client decodes (5 at "
         "most)"),
        (lambda body, sep: encoded(", ".join(["gzip"] * 6), [body], transfer=True), 1,
         "{label} request failed reading response: response body is in more codings than the client decodes (5 at "
         "most)"),
    ],
    ids=["gzip", "gzip-length", "deflate", "x-gzip", "identity", "404-gzip", "503-deflate", "br", "zstd", "made-up",
         "gzip-then-br", "corrupt-gzip", "transfer-br", "six-codings", "six-transfer-codings"],
)
async def test_a_compressed_reply_is_decoded_in_the_codings_offered(inf, shape, reply, connections, outcome):
    backend_of, label, body, separator = SHAPES[shape]
    async with FakeServer([reply(body, separator)]) as s:
        await completes_as(inf, backend_of(inf, s.url), outcome.format(label=label))
        assert s.connections == connections
        assert "\r\nAccept-Encoding: gzip, deflate\r\n" in s.requests[0][0]


NOT_GZIP = "bytes after the last member that are neither white space nor another member"
NOT_DEFLATE = "bytes after the end of the stream that are not white space"


def deflated(data, coding, level=6, strategy=zlib.Z_DEFAULT_STRATEGY, flush_every=0, zdict=None):
    """`data` in gzip, zlib or a bare deflate stream, flushed every `flush_every` bytes."""
    wbits = {"gzip": 31, "zlib": 15, "bare": -15}[coding]
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 9, strategy, **({"zdict": zdict} if zdict else {}))
    step = flush_every or max(len(data), 1)
    out = b"".join(c.compress(data[i : i + step]) + (c.flush(zlib.Z_SYNC_FLUSH) if flush_every else b"")
                   for i in range(0, len(data), step))
    return out + c.flush()


def gzip_header(flags, extra=b"", name=b"", comment=b"", method=8):
    header = bytes([0x1F, 0x8B, method, flags]) + b"\0\0\0\0\0\xff"
    if flags & 4:
        header += struct.pack("<H", len(extra)) + extra
    header += (name + b"\0" if flags & 8 else b"") + (comment + b"\0" if flags & 16 else b"")
    return header + (struct.pack("<H", zlib.crc32(header) & 0xFFFF) if flags & 2 else b"")


def gzip_with(header, data):
    return header + deflated(data, "bare") + struct.pack("<II", zlib.crc32(data), len(data))


TEXT = b"".join(b"event %d: the quick brown fox\n" % i for i in range(400))


@settings(max_examples=300, deadline=None)
@given(
    bodies=st.lists(st.one_of(st.binary(max_size=3000), st.sampled_from([TEXT, TEXT[:777], b"\0" * 70000])),
                    min_size=1, max_size=3),
    coding=st.sampled_from(["gzip", "zlib", "bare"]),
    level=st.sampled_from([0, 1, 6, 9]),
    strategy=st.sampled_from([zlib.Z_DEFAULT_STRATEGY, zlib.Z_FIXED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE]),
    flush_every=st.sampled_from([0, 1, 100, 5000]),
    white=st.sampled_from([b"", b"\n", b"\r\n \t"]),
    piece=st.integers(1, 5000),
    room=st.integers(1, 70000),
)
def test_the_reply_decoder_agrees_with_zlib(testext, bodies, coding, level, strategy, flush_every, white, piece,
                                           room):
    # Several gzip members make one body; deflate has one stream. White space may follow.
    if coding != "gzip":
        bodies = bodies[:1]
    wire = b"".join(deflated(b, coding, level, strategy, flush_every) for b in bodies) + white
    assert testext.inflate(wire, "deflate" if coding != "gzip" else "gzip", piece, room) == b"".join(bodies)


@pytest.mark.parametrize(
    "coding, wire, outcome",
    [
        ("gzip", b"", b""),
        ("deflate", b"", b""),
        ("gzip", gzip_with(gzip_header(0x1E, b"xx\x02\0ab", b"name", b"comment"), TEXT), TEXT),
        ("gzip", gzip.compress(b"one") + b"\r\n" + gzip.compress(b"two") + b"\n", b"onetwo"),
        ("gzip", gzip.compress(TEXT)[:-8] + b"\0\0\0\0" + gzip.compress(TEXT)[-4:], "incorrect data check"),
        ("gzip", gzip.compress(TEXT)[:-4] + b"\0\0\0\0", "incorrect length check"),
        ("deflate", deflated(TEXT, "zlib")[:-4] + b"\0\0\0\0", "incorrect data check"),
        ("gzip", gzip.compress(b"one") + b"\x1f\x8c", NOT_GZIP),
        ("gzip", b"\x1f\x8c" + gzip.compress(b"one"), "incorrect header check"),
        ("gzip", b"hello", "incorrect header check"),
        ("gzip", gzip_header(2)[:-2] + b"\0\0" + deflated(b"", "bare") + b"\0" * 8, "header crc mismatch"),
        ("gzip", gzip_header(0x20), "unknown header flags set"),
        ("gzip", gzip_header(0, method=7), "unknown compression method"),
        # A header is read as it comes, not held: its length is bounded only by the reply's.
        ("gzip", gzip_with(gzip_header(8, name=b"n" * (1 << 20)), TEXT), TEXT),
        ("deflate", deflated(TEXT, "zlib") + b"x", NOT_DEFLATE),
        ("deflate", b"\x07\x00", "invalid block type"),
        ("deflate", b"\x01\x05\x00\x00\x00", "invalid stored block lengths"),
        ("deflate", deflated(TEXT, "bare", zdict=TEXT), "invalid distance too far back"),
        ("deflate", deflated(TEXT, "zlib", zdict=TEXT), "a preset dictionary is needed"),
        # A bomb comes out in bounded pieces (the extension checks each).
        ("gzip", gzip.compress(b"\0" * (16 << 20)), b"\0" * (16 << 20)),
    ],
    ids=["empty-gzip", "empty-deflate", "every-header-field", "white-space-between-members", "crc", "length",
         "adler", "a-member-start-that-is-not", "not-gzip-at-once", "text", "header-crc", "reserved-flag", "method",
         "long-name", "deflate-then-text", "block-type", "stored-lengths", "distance-too-far", "preset-dictionary",
         "bomb"],
)
def test_the_reply_decoder_on_bodies_that_are_not_plain(testext, coding, wire, outcome):
    for piece in (1, 7, len(wire) or 1):
        if piece == 1 and len(wire) > 100_000:
            continue
        if isinstance(outcome, bytes):
            assert testext.inflate(wire, coding, piece, 1 << 16) == outcome
        else:
            with pytest.raises(ValueError) as err:
                testext.inflate(wire, coding, piece, 1 << 16)
            assert str(err.value) == outcome


@pytest.mark.parametrize("coding, first, second", [("gzip", gzip.compress(TEXT), gzip.compress(b"x")),
                                                   ("deflate", deflated(TEXT, "zlib"), b""),
                                                   ("deflate", deflated(TEXT, "bare"), b"")])
def test_the_reply_decoder_finds_every_body_cut_short(testext, coding, first, second):
    wire = first + second
    for end in (end for end in range(1, len(wire)) if end != len(first)):
        with pytest.raises(ValueError) as err:
            testext.inflate(wire[:end], coding, 5, 1 << 16)
        assert str(err.value) == "the body ends inside the stream", end


def cut_short(pieces):
    return pieces[:-1] + [pieces[-1][:-3]]


# A body of several gzip members, or with bytes before or after its stream:
# (coding, the pieces on the wire from the reply and its separator, what the
# call gives).
AFTER_THE_STREAM = {
    "members": ("gzip", lambda body, sep: compressed(body, "gzip", sep, members=True), "Hello"),
    "members-then-newline": ("gzip", lambda body, sep: compressed(body, "gzip", sep, members=True) + [b"\n"], "Hello"),
    "gzip-then-newline": ("gzip", lambda body, sep: compressed(body, "gzip", sep) + [b"\n"], "Hello"),
    "deflate-then-newline": ("deflate", lambda body, sep: compressed(body, "deflate", sep) + [b"\r\n"], "Hello"),
    "gzip-then-text": ("gzip", lambda body, sep: compressed(body, "gzip", sep) + [b"\nnot gzip\n"], NOT_GZIP),
    "members-then-nul": ("gzip", lambda body, sep: compressed(body, "gzip", sep, members=True) + [b"\0"], NOT_GZIP),
    "deflate-then-text": ("deflate", lambda body, sep: compressed(body, "deflate", sep) + [b" x"], NOT_DEFLATE),
    "last-member-cut-short": ("gzip", lambda body, sep: cut_short(compressed(body, "gzip", sep, members=True)),
                              "the body ends inside the stream"),
    "second-member-corrupt": ("gzip", lambda body, sep: compressed(body, "gzip", sep, members=True)[:1]
                              + [b"\x1f\x8b\x08\x00" + b"not gzip" * 8], ""),
    # As Python's gzip module, nothing is skipped before the first member.
    "newline-then-gzip": ("gzip", lambda body, sep: [b"\n"] + compressed(body, "gzip", sep), "incorrect header check"),
    "white-space-only": ("gzip", lambda body, sep: [b" \r\n"], "incorrect header check"),
    "deflate-white-space-only": ("deflate", lambda body, sep: [b"\r\n"], "the body ends inside the stream"),
}
# Where the coding is named and how the body is framed: (in Transfer-Encoding, chunked).
FRAMINGS = {"content-chunked": (False, True), "content-length": (False, False),
            "transfer-chunked": (True, True), "transfer-close": (True, False)}


@pytest.mark.asyncio
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("framing", FRAMINGS)
@pytest.mark.parametrize("case", AFTER_THE_STREAM)
async def test_several_members_and_bytes_after_the_stream(inf, shape, framing, case):
    # The default retry policy: a reply that does not decode is final all the same.
    backend_of, label, body, separator = SHAPES[shape]
    coding, pieces, outcome = AFTER_THE_STREAM[case]
    transfer, chunked = FRAMINGS[framing]
    async with FakeServer([encoded(coding, pieces(body, separator), chunked=chunked, transfer=transfer)]) as s:
        named = coding + (" (Transfer-Encoding)" if transfer else "")
        failed = f"{label} request failed reading response: response body does not decode as {named}: {outcome}"
        await completes_as(inf, backend_of(inf, s.url), outcome if outcome == "Hello" else failed)
        assert len(s.requests) == 1


class Bits:
    """A deflate stream as it is written: values first bit lowest, Huffman
    codes first bit highest."""

    def __init__(self):
        self.value = self.count = 0

    def put(self, value, n):
        self.value |= value << self.count
        self.count += n

    def code(self, code, n):
        self.put(int(f"{code:0{n}b}"[::-1], 2), n)

    def raw(self, bits):
        for b in bits:
            self.put(int(b), 1)

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def canonical(lengths):
    """symbol -> (code, length): the canonical Huffman code of {symbol: length}."""
    codes, code, last = {}, 0, 0
    for length, symbol in sorted((n, s) for s, n in lengths.items() if n):
        code <<= length - last
        codes[symbol] = (code, length)
        code, last = code + 1, length
    return codes


def complete(symbols):
    """Lengths of a complete prefix code over two or more symbols."""
    k = (len(symbols) - 1).bit_length()
    short = 2**k - len(symbols)
    return {s: k - 1 if i < short else k for i, s in enumerate(sorted(symbols))}


def dynamic_block(bits, last, literals, distances, items):
    """A block with codes of its own: `literals` {symbol: length}, `distances`
    the lengths of distance codes 0, 1, ...; `items` literal bytes, or
    ("copy3", bits): a match of length 3 whose distance is the raw `bits`."""
    count = max(literals) + 1
    bits.put(last, 1)
    bits.put(2, 2)
    bits.put(count - 257, 5)
    bits.put(len(distances) - 1, 5)
    bits.put(19 - 4, 4)
    # The code-length code: the lengths 0 to 15, four bits each, no repeats.
    for symbol in (16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15):
        bits.put(4 if symbol < 16 else 0, 3)
    lengths_code = canonical({n: 4 for n in range(16)})
    for n in [literals.get(s, 0) for s in range(count)] + distances:
        bits.code(*lengths_code[n])
    code = canonical(literals)
    for item in items:
        if isinstance(item, bytes):
            for byte in item:
                bits.code(*code[byte])
        else:
            bits.code(*code[257])
            bits.raw(item[1])
    bits.code(*code[256])


def distance_of_no_code(output):
    """A bare deflate stream of two blocks that decodes to `output`, with the
    length/distance pair in its second block decoded by the first block's
    distance code, though the second block has none: the first holds
    `output` up to its first "ww", the second a match of three bytes at
    distance 1 and the rest."""
    cut = output.index(b"ww") + 1
    head, rest = output[:cut], output[cut + 3 :]
    bits = Bits()
    dynamic_block(bits, 0, complete(set(head) | {256, 257}), [1, 1], [head])
    dynamic_block(bits, 1, complete(set(rest) | {256, 257}), [0], [("copy3", "0"), rest])
    return bits.bytes()


def lone_long_distance_code(output):
    """A bare deflate stream of `output` in literals, whose block has one
    distance code, of two bits."""
    bits = Bits()
    dynamic_block(bits, 1, complete(set(output) | {256}), [2], [output])
    return bits.bytes()


def as_gzip(stream, output):
    return gzip_header(0) + stream + struct.pack("<II", zlib.crc32(output), len(output))


def as_zlib(stream, output):
    return b"\x78\x9c" + stream + struct.pack(">I", zlib.adler32(output))


# What the malformed streams would decode to, were the fault let through.
WRONG = ndjson_reply(["Hello wwwwrld"])


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "coding, wire, reason",
    [
        ("gzip", as_gzip(distance_of_no_code(WRONG), WRONG), "invalid distance code"),
        ("deflate", as_zlib(distance_of_no_code(WRONG), WRONG), "invalid distance code"),
        ("deflate", distance_of_no_code(WRONG), "invalid distance code"),
        ("gzip", as_gzip(lone_long_distance_code(WRONG), WRONG), "invalid distances set"),
        ("deflate", lone_long_distance_code(WRONG), "invalid distances set"),
    ],
    ids=["gzip-distance-of-no-code", "zlib-distance-of-no-code", "bare-distance-of-no-code",
         "gzip-lone-two-bit-distance-code", "bare-lone-two-bit-distance-code"],
)
async def test_a_malformed_stream_fails_the_call_naming_the_coding(inf, coding, wire, reason):
    async with FakeServer([encoded(coding, [wire])]) as s:
        await completes_as(inf, inf.LocalOllamaBackend(s.url, "m"),
                           f"Ollama request failed reading response: response body does not decode as {coding}: "
                           f"{reason}")
        assert len(s.requests) == 1


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "coding, transfer, start, unit",
    [
        ("gzip", False, b"", gzip.compress(b"")),
        ("deflate", False, b"\x78\x01", b"\x00\x00\x00\xff\xff"),
        ("deflate", True, b"", b"\x00\x00\x00\xff\xff"),
    ],
    ids=["empty-gzip-members", "empty-stored-blocks", "bare-empty-stored-blocks-in-transfer"],
)
async def test_bytes_that_decode_to_nothing_stop_at_the_bound(inf, coding, transfer, start, unit):
    run = unit * ((1 << 20) // len(unit))

    async def nothing(writer):
        # Past the bound, though finite.
        if start:
            writer.write(chunk(start))
        for _ in range(96):
            writer.write(chunk(run))
            await writer.drain()
        writer.write(END)

    headers = [f"Transfer-Encoding: {coding}, chunked"] if transfer else [f"Content-Encoding: {coding}"]
    async with FakeServer([[head(headers=headers, chunked=not transfer), nothing]]) as s:
        with pytest.raises(RuntimeError) as err:
            await inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))
        assert str(err.value) == ("complete: Ollama request failed reading response: response body exceeds 67108864 "
                                  "bytes before decoding")
        assert len(s.requests) == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("framing", FRAMINGS)
@pytest.mark.parametrize(
    "pieces, outcome",
    [
        (lambda body: [gzip.compress(body[:9]), gzip.compress(body[9:])], ["a", "b"]),
        (lambda body: [gzip.compress(body), b"\r\n"], ["a", "b"]),
        (lambda body: [gzip.compress(body), b"\x1f"], "the body ends inside the stream"),
        (lambda body: [gzip.compress(body), b"]"], NOT_GZIP),
    ],
    ids=["members", "then-newline", "then-a-member-start", "then-text"],
)
async def test_a_model_list_in_several_members_or_with_bytes_after_it(inf, framing, pieces, outcome):
    transfer, chunked = FRAMINGS[framing]
    wire = pieces(b'{"data":[{"id":"a"},{"id":"b"}]}')
    async with FakeServer([encoded("gzip", wire, chunked=chunked, transfer=transfer)]) as s:
        backend = inf.LocalVllmBackend(s.url, "m")
        if isinstance(outcome, list):
            assert [m.id for m in await backend.list_models()] == outcome
        else:
            with pytest.raises(RuntimeError) as err:
                await backend.list_models()
            named = "gzip" + (" (Transfer-Encoding)" if transfer else "")
            assert str(err.value) == f"list_models: response body does not decode as {named}: {outcome}"
        assert len(s.requests) == 1


@pytest.mark.asyncio
async def test_a_compressed_error_body_is_cut_without_a_count_of_the_rest(inf, monkeypatch):
    # The head counts the bytes on the wire, not those the body decodes to.
    monkeypatch.setenv("SORV_HTTP_MAX_RETRIES", "0")
    body = os.urandom(1 << 19).hex().encode()
    wire = compressed(body, "gzip")
    assert sum(map(len, wire)) > 2 * 65536
    async with FakeServer([encoded("gzip", wire, "500 Internal Server Error", chunked=False)]) as s:
        with pytest.raises(RuntimeError) as err:
            await inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))
        assert str(err.value) == (f"complete: Ollama returned 500 Internal Server Error: {body[:65536].decode()} "
                                  "\u2026 (more bytes not shown)")


REDIRECT_LOOP = plain("302 Found", headers=["Location: /api/chat", "Connection: close"])


def two_lengths(first, second):
    body = ndjson_reply(["ok"])
    return [[b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Length: %d\r\n\r\n" % (len(body) + first, len(body) + second)
             + body, 0.5]]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "endpoint, scripts, connections, outcome",
    [
        # No scheme is guessed: such an endpoint never reaches a server.
        ("127.0.0.1:{port}", [streamed(ndjson_reply(["ok"]))], 0,
         "Ollama request failed: URL has no http:// or https:// scheme"),
        ("localhost:{port}", [streamed(ndjson_reply(["ok"]))], 0,
         "Ollama request failed: URL has no http:// or https:// scheme"),
        ("http://127.0.0.1:{port}", two_lengths(0, 5), 5,
         "Ollama request failed: response has conflicting Content-Length headers"),
        ("http://127.0.0.1:{port}", two_lengths(5, 0), 5,
         "Ollama request failed: response has conflicting Content-Length headers"),
        ("http://127.0.0.1:{port}", [[b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 120_000 + b"\r\n\r\n", 0.5]], 5,
         "Ollama request failed: response header line too long (100 KiB or more)"),
        # A switch nobody asked for: what follows is not HTTP, and not waited for.
        ("http://127.0.0.1:{port}",
         [[b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02hi", 30.0]], 5,
         "Ollama request failed: the server switched protocols (101 Switching Protocols), though the request asked "
         "for no upgrade"),
        # Each attempt follows ten redirects, then stops at the eleventh.
        ("http://127.0.0.1:{port}", [REDIRECT_LOOP], 55,
         "Ollama request failed: too many redirects (10 followed, and the server asked for another)"),
    ],
)
async def test_protocol_violations_fail_the_request(inf, endpoint, scripts, connections, outcome):
    async with FakeServer(scripts) as s:
        with pytest.raises(RuntimeError) as err:
            await inf.LocalOllamaBackend(endpoint.format(port=s.port), "m").complete(hello(inf))
        assert str(err.value) == "complete: " + outcome
        assert s.connections == connections


@pytest.mark.asyncio
async def test_idle_connections_are_closed_without_another_call(inf):
    # Forty calls at once leave forty connections, each held open by the server.
    async with FakeServer([[0.3] + streamed(ndjson_reply(["ok"])) + [30.0]]) as s:
        backend = inf.LocalOllamaBackend(s.url, "m")
        replies = await asyncio.gather(*(backend.complete(hello(inf)) for _ in range(40)))
        assert {r.content for r in replies} == {"ok"} and s.connections == 40
        # The backend lives on and makes no further call.
        assert await eventually(lambda: s.hangups == 40, 15)
        assert (await backend.complete(hello(inf))).content == "ok"


BURST_UNDER_A_DESCRIPTOR_LIMIT = """
import asyncio, json, os, resource, socket, sys, time
from sorv_agent import _sorv_agent as native

inf = native.inference


spare = None


def descriptors():
    # One descriptor is held in reserve for the count itself: the burst, and
    # the idle connections it leaves, may take every other one.
    global spare
    if spare is not None:
        os.close(spare)
    count = len(os.listdir("/proc/self/fd"))
    spare = os.open(os.devnull, os.O_RDONLY)
    return count


async def main():
    backend = inf.LocalOllamaBackend(sys.argv[1], "m")
    await backend.complete(inf.ChatRequest().user("hi"))  # the runtime and the poll thread exist now
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # UBSan checks a type it meets for the first time by writing to a pipe;
        # with no descriptor left it reports a fault that is not there. The
        # retry path is taken once beforehand (the optimised run covers it cold).
        refused = socket.create_server(("127.0.0.1", 0))
        port = refused.getsockname()[1]
        refused.close()
        try:
            await inf.LocalOllamaBackend(f"http://127.0.0.1:{port}", "m").complete(inf.ChatRequest().user("hi"))
        except RuntimeError:
            pass
    # Fewer descriptors are left than the backend's hundred connections need.
    highest = max(int(fd) for fd in os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 1 + 48, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    baseline = descriptors()
    outcomes = await asyncio.gather(*(backend.complete(inf.ChatRequest().user("hi")) for _ in range(600)),
                                    return_exceptions=True)
    deadline = time.monotonic() + 10
    while descriptors() > baseline + 40 and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    open(os.devnull).close()
    texts = ["ok" if isinstance(o, inf.ChatReply) else f"{type(o).__name__}: {o}" for o in outcomes]
    print(json.dumps({"baseline": baseline, "after": descriptors(), "outcomes": texts}))


asyncio.run(main())
"""


def test_burst_past_the_descriptor_limit():
    # With 48 descriptors left, 600 calls held by the server: those that get no
    # descriptor fail as ordinary request failures that say so, retries
    # included, and the pool gives its descriptors back when the burst ends.
    # The server closes each connection after its reply and says so: one that
    # closed unannounced could be picked for the next request in the instant
    # before its close arrives, and that request would fail as a reset (the
    # client never sends a request twice by itself), not for want of a descriptor.
    closing = [0.3, head(headers=("Connection: close",)), chunk(ndjson_reply(["ok"])), END]

    async def main():
        async with FakeServer([closing]) as s:
            proc = await asyncio.create_subprocess_exec(
                sys.executable, "-c", BURST_UNDER_A_DESCRIPTOR_LIMIT, s.url,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
            out, err = await asyncio.wait_for(proc.communicate(), 120)
            assert proc.returncode == 0, err.decode()
            return json.loads(out)

    report = asyncio.run(main())
    outcomes = report["outcomes"]
    failures = [o for o in outcomes if o != "ok"]
    assert failures and len(failures) < len(outcomes)
    expected = "RuntimeError: complete: Ollama request failed: no file descriptor left for a connection"
    assert all(f.startswith(expected) for f in failures), set(failures)
    assert report["after"] <= report["baseline"] + 40, report


# ---------------------------------------------------------------------------
# Reused connections and the bound on them


REQUEST_TIMEOUT_AND_CLOSE = b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"


async def unsolicited_after_the_first(writer, number, on_connection):
    writer.write(ollama_plain(f"reply-{number}"))
    if number == 1:
        await writer.drain()
        await asyncio.sleep(0.1)
        writer.write(ollama_plain("unsolicited"))


async def framed_twice(writer, number, on_connection):
    # The first reply on a connection is chunked and also counts a second
    # reply into its Content-Length, which it hands out as the answer to the
    # next request on that connection.
    smuggled = ollama_plain("smuggled")
    if on_connection == 1:
        framed = chunk(ndjson_reply([f"reply-{number}"])) + END
        writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: %d\r\n\r\n"
                     % (len(framed) + len(smuggled)) + framed)
    else:
        writer.write(smuggled + ollama_plain(f"reply-{number}"))


def empty_line_after_each(delay):
    # An empty line before a status line is allowed, and so after a reply.
    async def respond(writer, number, on_connection):
        if not delay:
            writer.write(ollama_plain(f"reply-{number}") + b"\r\n")
            return
        writer.write(ollama_plain(f"reply-{number}"))
        await writer.drain()
        await asyncio.sleep(delay)
        writer.write(b"\r\n")

    return respond


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "respond, idle, gap, connections",
    [
        (None, None, 0.05, 1),
        (unsolicited_after_the_first, None, 0.3, 2),
        (framed_twice, None, 0.05, 4),
        (None, (0.3, REQUEST_TIMEOUT_AND_CLOSE), 0.6, 4),
        (empty_line_after_each(0.01), None, 0.05, 1),
    ],
    ids=["quiet", "unsolicited reply", "framed twice", "408 and close when idle", "empty line written after the reply"],
)
async def test_a_reused_connection_carries_only_the_reply_to_its_request(inf, monkeypatch, respond, idle, gap,
                                                                        connections):
    # What a server sends on a connection between requests (a reply nobody
    # asked for, the rest of a reply framed two ways, a 408 before it closes)
    # answers no call: each call gets the reply to its own request, with no
    # retry to hide a failure. A quiet connection is still reused, and so is
    # one that only sends empty lines between replies.
    monkeypatch.setenv("SORV_HTTP_MAX_RETRIES", "0")
    async with KeepAliveServer(respond, idle) as s:
        backend = inf.LocalOllamaBackend(s.url, "m")
        contents = []
        for _ in range(4):
            contents.append((await backend.complete(hello(inf))).content)
            await asyncio.sleep(gap)
        assert contents == ["reply-1", "reply-2", "reply-3", "reply-4"]
        assert s.connections == connections


def with_nagle(writer):
    # As a server on Python's socket module leaves it: a small write waits
    # while an earlier one is not yet acknowledged.
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)


def unsolicited_once(after):
    async def respond(writer, number, on_connection):
        if number == 1:
            with_nagle(writer)
        writer.write(ollama_plain(f"reply-{number}"))
        if number == 1:
            if after is None:
                writer.write(ollama_plain("unsolicited"))
            else:
                asyncio.get_running_loop().call_later(after, writer.write, ollama_plain("unsolicited"))

    return respond


@pytest.mark.asyncio
@pytest.mark.parametrize("after", [None, 0.0, 0.001, 0.002], ids=["in the reply's write", "at once", "1 ms", "2 ms"])
async def test_an_unsolicited_reply_spoils_at_most_the_call_it_lands_on(inf, monkeypatch, after):
    # The server holds the unsolicited reply back until the client
    # acknowledges the first one; if that waited for the next request, every
    # later call would get the reply to the call before it.
    monkeypatch.setenv("SORV_HTTP_MAX_RETRIES", "0")
    async with KeepAliveServer(unsolicited_once(after)) as s:
        backend = inf.LocalOllamaBackend(s.url, "m")
        contents = []
        for _ in range(300):
            contents.append((await backend.complete(hello(inf))).content)
            await asyncio.sleep(0.001)
        wrong = [(i, c) for i, c in enumerate(contents, 1) if c != f"reply-{i}"]
        assert len(wrong) <= 1 and all(c == "unsolicited" for _, c in wrong), wrong[:5]
        assert s.connections <= 2


def drop_after_reading_on_reuse(reset):
    # The request was read: a client that sends it again sends it twice.
    async def respond(writer, number, on_connection):
        if on_connection == 1:
            writer.write(ollama_plain(f"reply-{number}"))
        elif reset:
            writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
        else:
            writer.close()

    return respond


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "reset, retries, requests, error",
    [
        (True, "0", 30, "Recv failure: Connection reset by peer"),
        (False, "0", 30, "Empty reply from server"),
        (True, "1", 59, None),
    ],
    ids=["reset, no retries", "closed, no retries", "reset, one retry"],
)
async def test_a_request_the_server_read_goes_out_again_only_as_a_retry(inf, monkeypatch, reset, retries, requests,
                                                                       error):
    # Every other call lands on a reused connection that dies under it.
    monkeypatch.setenv("SORV_HTTP_MAX_RETRIES", retries)
    async with KeepAliveServer(drop_after_reading_on_reuse(reset)) as s:
        backend = inf.LocalOllamaBackend(s.url, "m")
        errors = []
        for _ in range(30):
            try:
                assert (await backend.complete(hello(inf))).content.startswith("reply-")
            except RuntimeError as e:
                errors.append(str(e))
        assert len(s.requests) == requests
        assert errors == ([f"complete: Ollama request failed: {error}"] * 15 if error else [])


def answer_after(seconds):
    async def respond(writer, number, on_connection):
        await asyncio.sleep(seconds)
        writer.write(ollama_plain("ok"))

    return respond


@pytest.mark.asyncio
async def test_connections_per_backend_are_bounded_and_reused(inf):
    async with KeepAliveServer(answer_after(0.2)) as s:
        backend = inf.LocalOllamaBackend(s.url, "m")
        replies = await asyncio.gather(*(backend.complete(hello(inf)) for _ in range(300)))
        assert {r.content for r in replies} == {"ok"}
        assert s.most_open == 100 and s.connections == 100

    # Waves smaller than the bound keep using the connections the first wave opened.
    async with KeepAliveServer(answer_after(0.05)) as s:
        backend = inf.LocalOllamaBackend(s.url, "m")
        for _ in range(5):
            replies = await asyncio.gather(*(backend.complete(hello(inf)) for _ in range(64)))
            assert {r.content for r in replies} == {"ok"}
        assert s.connections == 64


@pytest.mark.asyncio
async def test_a_call_waiting_for_a_connection_can_be_cancelled(inf):
    async with KeepAliveServer(answer_after(1.0)) as s:
        backend = inf.LocalOllamaBackend(s.url, "m")
        held = [backend.complete(hello(inf)) for _ in range(100)]
        assert await eventually(lambda: s.connections == 100, 5)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(backend.complete(hello(inf)), 0.3)
        assert {r.content for r in await asyncio.gather(*held)} == {"ok"}
        # The cancelled call never reached the server, and took no place with it.
        assert len(s.requests) == 100
        assert (await backend.complete(hello(inf))).content == "ok"
        assert s.connections == 100


FORK_WHILE_CALLS_RUN = """
import asyncio, json, os, sys, threading, time
from sorv_agent import _sorv_agent as native

inf = native.inference
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
backend = inf.LocalOllamaBackend(sys.argv[1], "m")  # used by the parent's thread and by every child
registry = inf.BackendRegistry()  # likewise: its lock is often held at the fork
stop = threading.Event()
started = threading.Event()
parent_failures = []


def keep_fifty_in_flight():
    async def one():
        while not stop.is_set():
            try:
                reply = await backend.complete(inf.ChatRequest().user("hi"))
                if reply.content != "ok":
                    parent_failures.append(reply.content)
            except RuntimeError as error:
                parent_failures.append(str(error))
            started.set()

    async def registered():
        await registry.register_ollama(backend)
        while not stop.is_set():
            await registry.names()

    async def main():
        await asyncio.gather(registered(), *(one() for _ in range(50)))

    asyncio.run(main())


# A call takes milliseconds, and seconds on two CPUs of a machine busy with
# hundreds of other processes; a child stuck on a lock held at the fork never
# ends. The bounds leave load ample room, and forking stops at the first
# child that hangs or fails, so that a fault costs one bound, not 200.
async def child_call():
    reply = await asyncio.wait_for(backend.complete(inf.ChatRequest().user("hi")), 60)
    names = await asyncio.wait_for(registry.names(), 60)
    return reply.content if names == ["ollama-local"] else names


busy = threading.Thread(target=keep_fifty_in_flight)
busy.start()
started.wait()
hung = []
failed = []
for i in range(200):
    if hung or failed:
        break
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if asyncio.run(child_call()) == "ok" else 1)
        except BaseException as error:
            print(f"child {i}: {error!r}", file=sys.stderr, flush=True)
            os._exit(1)
    deadline = time.monotonic() + 180
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
                failed.append(i)
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung.append(i)
            break
        time.sleep(0.002)
stop.set()
busy.join()
print(json.dumps({"hung": hung, "failed": failed, "parent_failures": parent_failures[:5]}))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not fork-safe: a child's malloc can wait forever on a lock "
                    "that a thread of the parent held at the fork")
def test_a_forked_child_makes_calls_on_a_runtime_of_its_own():
    # Forks land while the parent's threads are mid-call, holding whatever
    # they hold; each child calls through the backend the parent was using,
    # on two CPUs as a busy machine would, and none may hang or fail, nor
    # disturb the parent's calls on the connections it shares with them.
    async def main():
        async with KeepAliveServer(answer_after(0.005)) as s:
            proc = await asyncio.create_subprocess_exec(
                sys.executable, "-c", FORK_WHILE_CALLS_RUN, s.url,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
            out, err = await asyncio.wait_for(proc.communicate(), 600)
            assert proc.returncode == 0, err.decode()
            return json.loads(out), err.decode()

    report, err = asyncio.run(main())
    assert report == {"hung": [], "failed": [], "parent_failures": []}, err


# ---------------------------------------------------------------------------
# Model list, redirects and the API key


@pytest.mark.asyncio
async def test_list_models(inf):
    body = b'{"data":[{"id":"a"},{},{"id":7},{"id":"b"}]}'
    async with FakeServer([plain("200 OK", body), plain("200 OK", b'{"data":{}}'),
                           plain("401 Unauthorized", b"who?"), plain("200 OK", b"nope")]) as s:
        backend = inf.LocalVllmBackend(s.url, "m", "sk-secret")
        models = await backend.list_models()
        assert [m.id for m in models] == ["a", "b"]
        assert repr(models[0]) == "ModelInfo(id='a')"
        for expected in ["list_models: vLLM list_models response missing 'data' array",
                         "list_models: vLLM list_models returned 401 Unauthorized: who?"]:
            with pytest.raises(RuntimeError) as err:
                await backend.list_models()
            assert str(err.value) == expected
        with pytest.raises(RuntimeError, match="^list_models: ") as err:
            await backend.list_models()
        assert "sk-secret" not in str(err.value)
        assert s.connections == 4
        assert s.requests[0][0].startswith("GET /v1/models HTTP/1.1")


@pytest.mark.asyncio
async def test_bearer_token_stays_with_its_host(inf):
    async with FakeServer([plain("200 OK", b'{"data":[{"id":"z"}]}')]) as target:
        moved = plain("307 Temporary Redirect", headers=[f"Location: http://localhost:{target.port}/v1/models"])
        async with FakeServer([moved]) as origin:
            models = await inf.LocalVllmBackend(origin.url, "m", "sk-secret").list_models()
            assert [m.id for m in models] == ["z"]
            assert "Bearer sk-secret" in origin.requests[0][0]
            assert "authorization" not in target.requests[0][0].lower()


# ---------------------------------------------------------------------------
# Discovery and the registry


@pytest.mark.asyncio
async def test_discovery_with_ollama_host(inf, monkeypatch):
    async with FakeServer([plain("200 OK", b"{}")]) as s:
        monkeypatch.setenv("OLLAMA_HOST", s.url)
        found = await inf.LocalOllamaBackend.discover("llama")
        assert (found.endpoint(), found.model_id(), found.name()) == (s.url, "llama", "ollama-local")
        assert s.connections == 0  # taken as it is, not probed
        strict = await inf.LocalOllamaBackend.discover_strict(model="llama")
        assert strict.endpoint() == s.url
        assert s.requests[0][0].startswith("GET /api/tags HTTP/1.1")
    monkeypatch.setenv("OLLAMA_HOST", "host:1234")
    assert (await inf.LocalOllamaBackend.discover("m")).endpoint() == "host:1234"


@pytest.mark.asyncio
async def test_registry(inf):
    reg = inf.BackendRegistry()
    assert await reg.len() == 0 and await reg.names() == []
    o = inf.LocalOllamaBackend("x", "m")
    await reg.register_ollama(o)
    await reg.register_vllm(backend=inf.LocalVllmBackend("y", "m"))
    await reg.register_ollama(o)
    del o
    gc.collect()
    assert await reg.names() == ["ollama-local", "vllm-local", "ollama-local"]
    v = inf.LocalVllmBackend("y", "m")
    await asyncio.gather(*(reg.register_vllm(v) for _ in range(50)))
    assert await reg.len() == 53


# ---------------------------------------------------------------------------
# The bridge's edges


def test_closed_loop_prints_one_error(inf, capfd):
    import threading

    # The server runs on a loop of its own, in a thread, so that it outlives
    # the caller's loop.
    ready = threading.Event()
    stop = threading.Event()
    box = {}

    def serve():
        async def main():
            async with FakeServer([[0.3] + streamed(ndjson_reply(["late"]))]) as s:
                box["url"] = s.url
                ready.set()
                while not stop.is_set():
                    await asyncio.sleep(0.02)

        asyncio.run(main())

    thread = threading.Thread(target=serve)
    thread.start()
    ready.wait()
    try:
        async def start():
            return inf.LocalOllamaBackend(box["url"], "m").complete(inf.ChatRequest().user("x"))

        loop = asyncio.new_event_loop()
        fut = loop.run_until_complete(start())
        loop.close()
        time.sleep(1.0)
    finally:
        stop.set()
        thread.join()
    err = capfd.readouterr().err
    assert err.count("Traceback") == 1, err
    assert "Event loop is closed" in err
    assert not fut.done()


def test_loops_in_two_threads(inf):
    import threading

    results = {}

    def run(name):
        async def main():
            async with FakeServer([streamed(ndjson_reply([name]))]) as s:
                results[name] = (await inf.LocalOllamaBackend(s.url, "m").complete(hello(inf))).content

        asyncio.run(main())

    threads = [threading.Thread(target=run, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {"a": "a", "b": "b"}


def test_forked_child_that_does_not_use_the_runtime(inf):
    async def touch():
        await inf.BackendRegistry().len()

    asyncio.run(touch())  # the runtime now exists
    pid = os.fork()
    if pid == 0:
        ok = repr(inf.ChatRequest().user("x").messages[0]) == "Message(role='user', content='x')"
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


EXIT_WITH_WORK_IN_FLIGHT = """
import atexit, os, sys, time

PF_EXITING = 0x4


def still_running():
    names, ending = [], []
    for tid in os.listdir("/proc/self/task"):
        if int(tid) != os.getpid():
            try:
                with open(f"/proc/self/task/{tid}/stat") as stat:
                    flags = int(stat.read().rsplit(")", 1)[1].split()[6])
                with open(f"/proc/self/task/{tid}/comm") as comm:
                    (ending if flags & PF_EXITING else names).append(comm.read().strip())
            except OSError:
                ending.append("(ending)")
    return names, ending


def threads_left():
    # Registered before the module's own exit callback, so run after it: what
    # runs now still runs when a leak checker stops the process's threads.
    # The kernel wakes a thread's joiner before it takes the thread off this
    # list; one in its exit (PF_EXITING) never runs code of its own again, and
    # is given time to be gone, while one that is not is reported at once.
    deadline = time.monotonic() + 10
    names, ending = still_running()
    while not names and ending and time.monotonic() < deadline:
        time.sleep(0.001)
        names, ending = still_running()
    if names or ending:
        print("threads still running at exit:", names + ending, file=sys.stderr)


atexit.register(threads_left)

import asyncio, socket
from sorv_agent import _sorv_agent as native

inf = native.inference


async def main():
    registry = inf.BackendRegistry()
    for _ in range(50):
        await registry.len()  # each delivery races the next step, and the last one the exit
    silent = socket.create_server(("127.0.0.1", 0))
    backend = inf.LocalOllamaBackend(f"http://127.0.0.1:{silent.getsockname()[1]}", "m")
    asyncio.ensure_future(backend.complete(inf.ChatRequest().user("hi")))  # cancelled by asyncio.run
    global left
    left = backend.complete(inf.ChatRequest().user("hi"))  # never awaited, still pending at exit
    await asyncio.sleep(0.05)


asyncio.run(main())
print("exiting", flush=True)
"""


@pytest.mark.parametrize("workers", [None, "1"])
def test_exit_with_the_runtime_busy_is_clean(workers):
    # The runtime's threads are stopped before the interpreter finalises: none
    # may reach it half torn down, and none (the poll thread a worker may be
    # starting for the first exchange included) is left for a leak checker
    # (the sanitizer run inherits its settings here) to trip over at process exit.
    env = dict(os.environ)
    if workers:
        env["SORV_RUNTIME_WORKERS"] = workers
    for _ in range(5):
        proc = subprocess.run([sys.executable, "-c", EXIT_WITH_WORK_IN_FLIGHT], capture_output=True, timeout=60,
                              env=env)
        assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (0, b"exiting\n", "")


def test_example_streams_from_the_fake_server(tmp_path):
    async def main():
        body = plain("200 OK", b'{"data":[{"id":"llama"}]}')
        async with FakeServer([body, streamed(ndjson_reply(["Hi", "!"]), 3)]) as s:
            env = dict(os.environ, OLLAMA_HOST=s.url)
            proc = await asyncio.create_subprocess_exec(
                sys.executable, str(ROOT / "examples" / "local_inference.py"), "llama",
                env=env, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
            out, err = await asyncio.wait_for(proc.communicate(), 30)
            assert proc.returncode == 0, err.decode()
            return out.decode()

    out = asyncio.run(main())
    assert "server: http://127.0.0.1:" in out
    assert "models: llama" in out
    assert "reply: Hi!" in out


def run_example(args, env, scripts=None):
    """examples/local_inference.py with `args` ("{url}" is the fake server's
    address, when `scripts` give one): its exit code, output and errors."""
    async def main():
        async def run(url):
            proc = await asyncio.create_subprocess_exec(
                sys.executable, str(ROOT / "examples" / "local_inference.py"), *[a.format(url=url) for a in args],
                env=dict(os.environ, **{k: v.format(url=url) for k, v in env.items()}),
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
            out, err = await asyncio.wait_for(proc.communicate(), 30)
            return proc.returncode, out.decode(), err.decode()

        if scripts is None:
            return await run(None)
        async with FakeServer(scripts) as s:
            return await run(s.url)

    return asyncio.run(main())


def test_example_streams_from_a_vllm_server_it_is_given():
    models = plain("200 OK", b'{"data":[{"id":"served"}]}')
    code, out, err = run_example(["--vllm", "{url}", "served"], {}, [models, streamed(sse_reply(["Hi", "!"]), 7)])
    assert code == 0, err
    assert "server: http://127.0.0.1:" in out
    assert "models: served" in out
    assert "reply: Hi!" in out


def test_example_without_a_server_says_what_it_needs():
    # A port nothing listens on: every request is refused at once.
    closed = socket.create_server(("127.0.0.1", 0))
    url = f"http://127.0.0.1:{closed.getsockname()[1]}"
    closed.close()
    for args, env in [(["llama"], {"OLLAMA_HOST": url}), (["--vllm", url, "llama"], {})]:
        code, out, err = run_example(args, env)
        lines = err.splitlines()
        assert code == 1, err
        assert lines[0].startswith("local_inference: list_models: ") and "Couldn't connect to server" in lines[0]
        assert "This example needs a local model server that serves the model:" in lines[1]
        assert "OLLAMA_HOST=" in err and "--vllm http://" in err and "Traceback" not in err


# A process that may start no thread (support.STARVING) makes a call to a port
# nothing listens on, twice, and then, given room, once more. With
# "runtime", its first call is its first; with "client", the runtime's
# workers ran one call before the room went, and the poll thread that the
# exchanges need never started. Prints what each call raised, and whether
# a starved call left a thread or a descriptor.
STARVED_CALL = STARVING + """
import asyncio, json, sys
from sorv_agent import _sorv_agent as native
os.environ.pop("LD_PRELOAD", None)
inf = native.inference
kind, url, started = sys.argv[1:]
backend = (inf.LocalVllmBackend if kind == "vllm" else inf.LocalOllamaBackend)(url, "m")


async def call():
    try:
        # Bounded: a call that no worker runs would wait for ever.
        await asyncio.wait_for(backend.complete(inf.ChatRequest().user("hi")), 30)
        return ["completed"]
    except BaseException as e:
        return [type(e).__name__, str(e)]


def held():
    return sorted(os.listdir("/proc/self/task")), sorted(os.listdir("/proc/self/fd"))


async def main():
    if started == "client":
        await inf.BackendRegistry().len()
    if not starve():
        return "unbound"
    first = await call()
    after_first = held()
    second = await call()
    left = [] if held() == after_first else ["left", after_first, held()]
    room()
    return [first, second, left, await call()]


print(json.dumps(asyncio.run(main())))
"""


# The system's refusal of a thread fails the call it was for with the
# ordinary RuntimeError that names the thread, never the panic class, which
# an agent's `except Exception` lets through; a call is not retried on the
# runtime's refusal, which leaves nothing to run it. With room again, the
# next call goes as any: nothing stayed half-started.
@pytest.mark.parametrize("kind, label", [("vllm", "vLLM"), ("ollama", "Ollama")])
@pytest.mark.parametrize("started, refused", [
    ("runtime", "could not start a thread to run the inference runtime: {}"),
    ("client", "complete: {label} request failed: could not start a thread to run the inference client: {}"),
], ids=["runtime", "client"])
def test_an_inference_call_out_of_threads_names_the_thread_and_leaves_nothing(native, kind, label, started, refused):
    closed = socket.create_server(("127.0.0.1", 0))
    url = f"http://127.0.0.1:{closed.getsockname()[1]}"
    closed.close()
    done = subprocess.run([sys.executable, "-c", STARVED_CALL, kind, url, started], capture_output=True, text=True,
                          timeout=120, cwd="/", env={**os.environ, "SORV_RUNTIME_WORKERS": "2",
                                                     # Found from /, where a relative path would lead nowhere.
                                                     "PYTHONPATH": str(Path(native.__file__).resolve().parent.parent)})
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    if out == "unbound":
        pytest.skip("the limit on processes does not bind this user (it has CAP_SYS_RESOURCE or CAP_SYS_ADMIN)")
    first, second, left, with_room = out
    expected = ["RuntimeError", refused.format(os.strerror(errno.EAGAIN), label=label)]
    assert (first, second, left) == (expected, expected, [])
    assert with_room[0] == "RuntimeError"
    assert with_room[1].startswith(f"complete: {label} request failed: ") and "connect" in with_room[1], with_room


# A process of a user of its own, which the system lets have `limit`
# processes and threads in all, wants 4 workers; prints what a call to a
# closed port raised under each limit given. The ids are free of any other
# process: 0x40000000 plus the process's own id.
LIMITED_CALL = """
import asyncio, ctypes, json, os, resource, sys
from sorv_agent import _sorv_agent as native
os.environ.pop("LD_PRELOAD", None)
inf = native.inference
url, limits = sys.argv[1], json.loads(sys.argv[2])
backend = inf.LocalVllmBackend(url, "m")
own = 0x40000000 + os.getpid()
os.setgroups([])
os.setresgid(own, own, own)
os.setresuid(own, own, own)
ctypes.CDLL(None).prctl(4, 1)  # PR_SET_DUMPABLE
hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]


async def main():
    out = []
    for limit in limits:
        resource.setrlimit(resource.RLIMIT_NPROC, (limit, hard))
        try:
            await asyncio.wait_for(backend.complete(inf.ChatRequest().user("hi")), 30)
            out.append("completed")
        except BaseException as e:
            out.append(f"{type(e).__name__}: {e}")
    return out


print(json.dumps(asyncio.run(main())))
"""


def maps_its_own_ids():
    """Whether this system maps the ids a process's user of its own takes (0x40000000 and up)."""
    for name in ("uid_map", "gid_map"):
        with open(f"/proc/self/{name}") as f:
            if not any(int(inside) <= 0x40000000 and 0x40000000 + 2**22 <= int(inside) + int(count)
                       for inside, _, count in (line.split() for line in f)):
                return False
    return True


# Room for the process and two threads: the runtime goes on with two
# workers of the four it wants, and the client's poll thread is refused;
# once there is room for one more thread, it is the poll thread's, which the
# runtime does not take first, and the call goes as any.
def test_a_runtime_short_of_workers_leaves_room_for_the_client(native):
    if os.geteuid() != 0:
        pytest.skip("a user of the test's own, whose processes alone the limit counts, needs root")
    if not maps_its_own_ids():
        pytest.skip("this system maps no ids for a user of the test's own")
    closed = socket.create_server(("127.0.0.1", 0))
    url = f"http://127.0.0.1:{closed.getsockname()[1]}"
    closed.close()
    done = subprocess.run([sys.executable, "-c", LIMITED_CALL, url, "[3, 4]"], capture_output=True, text=True,
                          timeout=120, cwd="/", env={**os.environ, "SORV_RUNTIME_WORKERS": "4",
                                                     # Found from /, where a relative path would lead nowhere.
                                                     "PYTHONPATH": str(Path(native.__file__).resolve().parent.parent)})
    assert done.returncode == 0, done.stderr
    refused, with_room = json.loads(done.stdout)
    assert refused == ("RuntimeError: complete: vLLM request failed: could not start a thread to run the inference "
                       f"client: {os.strerror(errno.EAGAIN)}")
    assert with_room.startswith("RuntimeError: complete: vLLM request failed: ") and "connect" in with_room, with_room
