"""Chat calls through the inference bridge against one fake Ollama server,
beside httpx.AsyncClient and aiohttp making the same requests and decoding
the same NDJSON replies (when they are installed).

Two figures per client: the per-call time of sequential calls answered at
once (what the bridge, the HTTP client and the decoding add to a call), and
the rate of 1,000 concurrent streaming completions of 20 pieces each. The
server runs in a child process with keep-alive, so its own work is not
charged to the calling loop.

Usage: `bash scripts/bench inference [--calls N] [--concurrent N]`, or, with a
build's python/ directory at hand,

    PYTHONPATH=build/bench/python .venv/bin/python bench/inference_bench.py
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import sys
import time

try:
    from sorv_agent._sorv_agent import inference
except ImportError as err:  # pragma: no cover - a usage error, not a result
    sys.exit(f"cannot import sorv_agent._sorv_agent ({err}); set PYTHONPATH to a build's python/ directory")

IMMEDIATE = b'{"message":{"content":"ok"},"done":true,"prompt_eval_count":1,"eval_count":1}\n'
STREAM = b"".join(b'{"message":{"content":"piece %d "},"done":false}\n' % i for i in range(20)) + IMMEDIATE


def serve(port_out, ready):
    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                body = await reader.readexactly(length)
                reply = STREAM if b'"stream-many"' in body else IMMEDIATE
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nContent-Length: %d\r\n\r\n"
                             % len(reply) + reply)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=2048)
        port_out.value = server.sockets[0].getsockname()[1]
        ready.set()
        await server.serve_forever()

    asyncio.run(main())


def decode(body: bytes) -> str:
    return "".join((json.loads(line).get("message") or {}).get("content") or "" for line in body.splitlines() if line)


def payload(model: str) -> bytes:
    return json.dumps({"messages": [{"content": "hi", "role": "user"}], "model": model, "options": None,
                       "stream": True}, separators=(",", ":")).encode()


async def ours(url, model):
    backend = inference.LocalOllamaBackend(url, model)
    request = inference.ChatRequest().user("hi")

    async def call():
        return (await backend.complete(request)).content

    return call, None


async def with_httpx(url, model):
    import httpx

    # httpx's default 5 s pool timeout would fail calls queued behind 1,000
    # others rather than time them.
    client = httpx.AsyncClient(limits=httpx.Limits(max_connections=1000), timeout=httpx.Timeout(120.0))

    async def call():
        r = await client.post(url + "/api/chat", content=payload(model), headers={"content-type": "application/json"})
        return decode(r.content)

    return call, client.aclose


async def with_aiohttp(url, model):
    import aiohttp

    session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=1000))

    async def call():
        async with session.post(url + "/api/chat", data=payload(model),
                                headers={"content-type": "application/json"}) as r:
            return decode(await r.read())

    return call, session.close


async def measure(make, url, calls, concurrent):
    call, close = await make(url, "immediate")
    for _ in range(20):
        await call()
    start = time.perf_counter()
    for _ in range(calls):
        await call()
    per_call = (time.perf_counter() - start) / calls
    if close:
        await close()
    call, close = await make(url, "stream-many")
    best = 0.0
    for _ in range(3):
        start = time.perf_counter()
        replies = await asyncio.gather(*(call() for _ in range(concurrent)))
        best = max(best, concurrent / (time.perf_counter() - start))
        assert all(r.startswith("piece 0 ") for r in replies)
    if close:
        await close()
    return per_call, best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--concurrent", type=int, default=1000)
    args = parser.parse_args()
    port, ready = multiprocessing.Value("i", 0), multiprocessing.Event()
    server = multiprocessing.Process(target=serve, args=(port, ready), daemon=True)
    server.start()
    ready.wait()
    url = f"http://127.0.0.1:{port.value}"
    print(f"{'client':<10} {'per call (µs)':>14} {'concurrent calls/s':>19}")
    for name, make in [("ours", ours), ("httpx", with_httpx), ("aiohttp", with_aiohttp)]:
        try:
            per_call, rate = asyncio.run(measure(make, url, args.calls, args.concurrent))
        except ImportError:
            print(f"{name:<10} {'(not installed)':>14}")
            continue
        print(f"{name:<10} {per_call * 1e6:>14.1f} {rate:>19.0f}")
    server.terminate()


if __name__ == "__main__":
    main()
