"""Chat-completions stream decoding in MB/s: ours against openai-python.

Two comparisons over the same recorded streams of small content deltas, one
per size (64 KiB, 1 MiB, 16 MiB, 64 MiB: the rates at the larger sizes show
whether decoding stays linear), each written once by `stream_bench --write`:

The decoder alone, which is NOT like for like. Ours is the C++ benchmark
`stream_bench` timing `decode_response` over the whole body (line cutting,
JSON parsing and validation of every chunk, assembly of the completion) in a
C++ loop; the decoder has no Python entry point of its own. The peer is
timed through Python calls: `openai._streaming.SSEDecoder` (what the client's
`_make_sse_decoder` hands its `Stream`) over the same bytes, and `json.loads`
of each event's data, which is what its `Stream` does per event before
building its typed chunk; it validates, types and assembles nothing.

The whole streaming chat call from Python, which is like for like: each side
sends the same chat request to bench/reply_server.cpp on 127.0.0.1, which
answers with the recorded stream, and returns the completion's content to
the calling loop; calls are awaited one after another and timed the same way.
Ours is `LocalVllmBackend.complete`, which reads the body and decodes it with
`decode_response`; the peers are httpx.AsyncClient reading the body and the
same `SSEDecoder` + `json.loads` assembling the content, and openai's own
`AsyncOpenAI` client with `stream=True`, which builds a typed chunk per event.
The 64 MiB stream is past ours' 64 MiB cap on a reply body and is left out
there.

Before anything is timed, every side's content (and ours' token counts
against the peer's) is checked against ours' `stream_bench --decode`; a side
that differs stops the run.

Without `openai` (not a dependency of the project: `scripts/bench stream`
runs this under .venv-bench, which has it) only our figures are printed;
without the module on PYTHONPATH, no whole-call figures.

The programs are taken from $SORV_STREAM_BENCH and $SORV_REPLY_SERVER, else
from build/bench, configured and built (Release) when missing.

Usage:  .venv/bin/python bench/stream_bench.py [--seconds S]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import subprocess
import sys
import tempfile
from pathlib import Path

from _binaries import bench_binary
from _reply_server import ReplyServer
from _timing import best_rate, best_rate_async

SIZES = [64 << 10, 1 << 20, 16 << 20, 64 << 20]
# Ours refuses a reply body above this.
BODY_CAP = 64 << 20
MODEL = "qwen2.5-coder"


def sse_content(body: bytes) -> tuple[str, dict | None]:
    """The peer's decoding: content assembled from each event's delta, and the usage counts."""
    from openai._streaming import SSEDecoder

    parts = []
    usage = None
    for event in SSEDecoder().iter_bytes(iter([body])):
        if event.data == "[DONE]":
            continue
        chunk = json.loads(event.data)
        for choice in chunk.get("choices") or []:
            parts.append((choice.get("delta") or {}).get("content") or "")
        usage = chunk.get("usage") or usage
    return "".join(parts), usage


def decoder_peer_rate(body: bytes, seconds: float) -> float:
    from openai._streaming import SSEDecoder

    def batch() -> int:
        for event in SSEDecoder().iter_bytes(iter([body])):
            if event.data != "[DONE]":
                json.loads(event.data)
        return 1

    return best_rate(batch, seconds, trials=3) * len(body) / 1e6


async def ours_client(url: str):
    from sorv_agent._sorv_agent import inference

    backend = inference.LocalVllmBackend(url, MODEL)
    request = inference.ChatRequest().user("hi")

    async def call() -> str:
        return (await backend.complete(request)).content

    return call, None


async def httpx_client(url: str):
    import httpx

    client = httpx.AsyncClient(timeout=httpx.Timeout(120.0))
    body = json.dumps({"messages": [{"content": "hi", "role": "user"}], "model": MODEL, "stream": True,
                       "stream_options": {"include_usage": True}}, separators=(",", ":")).encode()

    async def call() -> str:
        r = await client.post(url + "/v1/chat/completions", content=body, headers={"content-type": "application/json"})
        r.raise_for_status()
        return sse_content(r.content)[0]

    return call, client.aclose


async def openai_client(url: str):
    from openai import AsyncOpenAI

    client = AsyncOpenAI(base_url=url + "/v1", api_key="unused", timeout=120.0)

    async def call() -> str:
        stream = await client.chat.completions.create(model=MODEL, messages=[{"role": "user", "content": "hi"}],
                                                      stream=True, stream_options={"include_usage": True})
        parts = []
        async for chunk in stream:
            for choice in chunk.choices:
                parts.append(choice.delta.content or "")
        return "".join(parts)

    return call, client.close


CALLERS = [("ours", ours_client), ("httpx + SSEDecoder", httpx_client), ("openai AsyncOpenAI", openai_client)]


async def call_rates(url: str, expected: str, size: int, seconds: float) -> dict[str, float | None]:
    """MB/s of each whole call, after one call of each has returned `expected`."""
    rates: dict[str, float | None] = {}
    for name, make in CALLERS:
        try:
            call, close = await make(url)
        except ImportError:
            rates[name] = None
            continue
        try:
            if await call() != expected:
                sys.exit(f"{name}: the content of a call differs from ours' decoding of the same stream")

            async def checked() -> None:
                if await call() != expected:
                    sys.exit(f"{name}: the content of a call differs from ours' decoding of the same stream")

            rates[name] = await best_rate_async(checked, seconds, trials=3) * size / 1e6
        finally:
            if close:
                await close()
    return rates


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="seconds per side and size")
    args = parser.parse_args()
    binary = bench_binary("stream_bench", "SORV_STREAM_BENCH")
    try:
        import openai
        have_openai = True
        print(f"openai {openai.__version__}")
    except ImportError:
        have_openai = False
        print("openai not installed: only our figures")
    try:
        from sorv_agent._sorv_agent import inference  # noqa: F401
        have_module = True
    except ImportError:
        have_module = False
        print("sorv_agent._sorv_agent not importable: no whole-call figures")

    decoder_rows = []
    call_rows = []
    with tempfile.TemporaryDirectory(prefix="stream-bench-") as work:
        for nominal in SIZES:
            path = Path(work) / f"stream-{nominal}"
            subprocess.run([str(binary), "--write", str(path), str(nominal)], check=True)
            body = path.read_bytes()
            completion = json.loads(subprocess.run([str(binary), "--decode", str(path)], check=True,
                                                   capture_output=True, text=True).stdout)
            expected = completion["choices"][0]["message"]["content"]
            if have_openai:
                content, usage = sse_content(body)
                if content != expected or usage != completion.get("usage"):
                    sys.exit(f"{len(body)} bytes: the peer's content or usage differs from ours")
            line = subprocess.run([str(binary), "--seconds", str(args.seconds), str(path)], check=True,
                                  capture_output=True, text=True).stdout.split()
            ours = float(line[1])
            peer = decoder_peer_rate(body, args.seconds) if have_openai else None
            decoder_rows.append((len(body), ours, peer))
            if have_module and len(body) <= BODY_CAP:
                with ReplyServer([(b"", body)], "text/event-stream") as server:
                    rates = asyncio.run(call_rates(server.url, expected, len(body), args.seconds))
                call_rows.append((len(body), rates))

    print()
    print("decoder alone: ours timed in a C++ loop, the peer through Python calls (not like for like)")
    print(f"{'bytes':>10} {'ours MB/s':>10} {'openai SSEDecoder + json.loads MB/s':>36} {'ratio':>7}")
    for size, ours, peer in decoder_rows:
        peer_text = "-" if peer is None else f"{peer:.1f}"
        ratio = "-" if peer is None else f"{ours / peer:.1f}x"
        print(f"{size:>10} {ours:>10.1f} {peer_text:>36} {ratio:>7}")
    if call_rows:
        print()
        print("whole streaming call from Python over HTTP on 127.0.0.1, calls one after another (like for like), "
              "MB/s of stream")
        head = f"{'bytes':>10}"
        for name, _ in CALLERS:
            head += f" {name:>20}" + ("" if name == "ours" else f" {'ours/it':>8}")
        print(head)
        for size, rates in call_rows:
            row = f"{size:>10}"
            ours = rates["ours"]
            for name, _ in CALLERS:
                rate = rates[name]
                row += f" {'-' if rate is None else f'{rate:.1f}':>20}"
                if name != "ours":
                    row += f" {'-' if rate is None or ours is None else f'{ours / rate:.1f}x':>8}"
            print(row)


if __name__ == "__main__":
    main()
