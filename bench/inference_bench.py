"""Chat calls through the inference bridge against an HTTP server on
127.0.0.1, beside httpx.AsyncClient and aiohttp making the same requests and
decoding the same NDJSON replies (where they are installed), all in one run.

The server is bench/reply_server.cpp, a one-thread epoll server in C++ with
keep-alive and Content-Length replies, in a child process: it answers far
faster than any of the clients asks, so it is not what a figure measures. It
counts the connections it accepts. Each client gets a server of its own for
each scenario, so the counts, and the sockets left on its port, are that
client's alone.

Scenarios (--scenario, default `calls`):

  calls        the time per call of --calls sequential calls answered at once
               (what the bridge, the HTTP client and the decoding add to a
               call), and the best rate of three rounds of --concurrent (1,000)
               concurrent streaming completions of 21 records each, with the
               connections the server accepted over the three rounds
  burst        --burst (2,000) concurrent calls: wall time, the most
               descriptors the calling process held, connections accepted
  slow-accept  the same burst against a server that takes one connection per
               --accept-delay-ms (5 ms) from a listen queue of --backlog (100)
  waves        waves of --wave (64) concurrent calls, one after another, for
               --wave-seconds (10 s): calls made, connections accepted, and the
               sockets in TIME_WAIT on the server's port when the last ends
  stray        --stray-calls (1,000) sequential calls 1 ms apart against a
               server that sends one unsolicited reply 0-2 ms after the first
               reply on each connection, with Nagle's algorithm on: the calls
               that got another call's reply, and the connections accepted
  blank-line   --stray-calls sequential calls against a server that ends each
               reply with an empty line: the connections accepted
  gzip         one streamed reply of --gzip-mib (48) MiB of NDJSON records in
               gzip, as one member and as a stream flushed after every record
               (as a server that compresses a stream flushes each event): the
               seconds per call and the decoded MiB/s of this build's module
               and, beside it, of the module in --baseline DIR (a build's
               python/ directory, for example one of commit 94b9f15, whose
               libcurl decoded gzip with zlib), each side in child processes
               of its own (both modules have the same name), alternating,
               --gzip-rounds (3) rounds of --gzip-calls (5) calls each
  all          calls, burst, slow-accept and waves in turn

Every call of the burst, slow-accept and waves scenarios, and of the rounds of
`calls`, asks for the streaming reply (21 NDJSON records). Each client makes
one call before a burst or the waves start, so that what it sets up once is
not timed. Every reply is checked against the content expected of it before a
figure is printed; a client whose calls failed or came back wrong gets the
count of those and the first of them instead of its figures.

Settings: each client with a bound of 100 connections, the peers' default:
httpx with httpx.Limits(max_connections=100), which keeps every connection
once its call ends (its default limits keep only 20 of the 100, which in
waves of 64 calls would reopen connections for a setting rather than for
httpx's own work), aiohttp with TCPConnector(limit=100), its default, which
keeps every connection too; ours with the module's defaults. Every client's
deadline is 120 s, ours' default, so that calls queued behind a bound wait
rather than fail at httpx's default 5 s pool timeout.

In `gzip`, each side's first call (in a child of its own, before anything is
timed) must give the content of the records, the same on both sides; so must
every timed call. Without --baseline only this build's figures are printed.

Usage: `bash scripts/bench inference [--scenario NAME] [options]`, or, with a
build's python/ directory and reply_server at hand,

    PYTHONPATH=build/bench/python SORV_REPLY_SERVER=build/bench/bench/reply_server \\
        .venv/bin/python bench/inference_bench.py
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import hashlib
import json
import os
import random
import socket
import subprocess
import statistics
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path
from typing import Awaitable, Callable

from _binaries import bench_binary
from _reply_server import ReplyServer
from _timing import add_baseline_options, machine_state

try:
    from sorv_agent._sorv_agent import inference
except ImportError as err:  # pragma: no cover - a usage error, not a result
    sys.exit(f"cannot import sorv_agent._sorv_agent ({err}); set PYTHONPATH to a build's python/ directory")

IMMEDIATE = b'{"message":{"content":"ok"},"done":true,"prompt_eval_count":1,"eval_count":1}\n'
STREAM = b"".join(b'{"message":{"content":"piece %d "},"done":false}\n' % i for i in range(20)) + IMMEDIATE
# The model name picks the reply: the server looks for it in the request body.
STREAM_MODEL = "stream-many"
IMMEDIATE_MODEL = "immediate"
DEADLINE_SECONDS = 120.0


def decode(body: bytes) -> str:
    return "".join((json.loads(line).get("message") or {}).get("content") or "" for line in body.splitlines() if line)


EXPECTED = {IMMEDIATE_MODEL: decode(IMMEDIATE), STREAM_MODEL: decode(STREAM)}


def start_server(**options) -> ReplyServer:
    return ReplyServer([(f'"{STREAM_MODEL}"'.encode(), STREAM), (b"", IMMEDIATE)], "application/x-ndjson", **options)


def payload(model: str, text: str = "hi") -> bytes:
    return json.dumps({"messages": [{"content": text, "role": "user"}], "model": model, "options": None,
                       "stream": True}, separators=(",", ":")).encode()


# A call sends "hi", or the text it is given.
Call = Callable[..., Awaitable[str]]
Close = Callable[[], Awaitable[None]] | None


async def ours(url: str, model: str) -> tuple[Call, Close]:
    backend = inference.LocalOllamaBackend(url, model)
    request = inference.ChatRequest().user("hi")

    async def call(text: str | None = None) -> str:
        return (await backend.complete(request if text is None else inference.ChatRequest().user(text))).content

    return call, None


async def with_httpx(url: str, model: str) -> tuple[Call, Close]:
    import httpx

    client = httpx.AsyncClient(limits=httpx.Limits(max_connections=100), timeout=httpx.Timeout(DEADLINE_SECONDS))
    body = payload(model)

    async def call(text: str | None = None) -> str:
        content = body if text is None else payload(model, text)
        r = await client.post(url + "/api/chat", content=content, headers={"content-type": "application/json"})
        r.raise_for_status()
        return decode(r.content)

    return call, client.aclose


async def with_aiohttp(url: str, model: str) -> tuple[Call, Close]:
    import aiohttp

    session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=100),
                                    timeout=aiohttp.ClientTimeout(total=DEADLINE_SECONDS))
    body = payload(model)

    async def call(text: str | None = None) -> str:
        content = body if text is None else payload(model, text)
        async with session.post(url + "/api/chat", data=content, headers={"content-type": "application/json"}) as r:
            r.raise_for_status()
            return decode(await r.read())

    return call, session.close


CLIENTS = {"ours": ours, "httpx": with_httpx, "aiohttp": with_aiohttp}


class Failed(Exception):
    """Calls that failed or returned other content than expected."""

    def __init__(self, failures: int, calls: int, first: str) -> None:
        super().__init__(f"{failures} of {calls} calls failed, the first: {first}")


async def checked(calls: list[Awaitable[str]], model: str) -> None:
    """Awaits `calls` together; raises Failed unless each returned the content expected."""
    results = await asyncio.gather(*calls, return_exceptions=True)
    wrong = [r for r in results if r != EXPECTED[model]]
    if wrong:
        first = wrong[0]
        text = f"{type(first).__name__}: {first}" if isinstance(first, BaseException) else f"content {first[:60]!r}"
        raise Failed(len(wrong), len(results), text)


class DescriptorPeak:
    """The most descriptors this process held while the block ran, sampled
    every millisecond on a thread. Where the kernel gives the count of
    /proc/self/fd as its size, a sample is one stat; else the directory is
    listed (which holds one descriptor of its own while it does)."""

    def __init__(self) -> None:
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self.before = self.peak = self._count()

    @staticmethod
    def _count() -> int:
        size = os.stat("/proc/self/fd").st_size
        return size if size > 0 else len(os.listdir("/proc/self/fd"))

    def _sample(self) -> None:
        while not self._stop.wait(0.001):
            self.peak = max(self.peak, self._count())

    def __enter__(self) -> DescriptorPeak:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self._count())


async def calls_figures(make, server: ReplyServer, calls: int, concurrent: int) -> dict[str, float]:
    call, close = await make(server.url, IMMEDIATE_MODEL)
    try:
        for _ in range(20):
            await checked([call()], IMMEDIATE_MODEL)
        wrong = 0
        start = time.perf_counter()
        for _ in range(calls):
            wrong += await call() != EXPECTED[IMMEDIATE_MODEL]
        took = time.perf_counter() - start
        if wrong:
            raise Failed(wrong, calls, "content other than expected")
    finally:
        if close:
            await close()
    call, close = await make(server.url, STREAM_MODEL)
    try:
        before = server.accepted()
        best = 0.0
        for _ in range(3):
            pending = [call() for _ in range(concurrent)]
            start = time.perf_counter()
            await checked(pending, STREAM_MODEL)
            best = max(best, concurrent / (time.perf_counter() - start))
        accepted = server.accepted() - before
    finally:
        if close:
            await close()
    return {"per_call_us": took / calls * 1e6, "rate": best, "accepted": accepted}


async def burst_figures(make, server: ReplyServer, burst: int) -> dict[str, float]:
    call, close = await make(server.url, STREAM_MODEL)
    try:
        await checked([call()], STREAM_MODEL)
        before = server.accepted()
        pending = [call() for _ in range(burst)]
        with DescriptorPeak() as descriptors:
            start = time.perf_counter()
            await checked(pending, STREAM_MODEL)
            seconds = time.perf_counter() - start
        accepted = server.accepted() - before
    finally:
        if close:
            await close()
    return {"seconds": seconds, "fds_before": descriptors.before, "fds_peak": descriptors.peak, "accepted": accepted}


async def wave_figures(make, server: ReplyServer, width: int, seconds: float) -> dict[str, float]:
    call, close = await make(server.url, STREAM_MODEL)
    try:
        await checked([call()], STREAM_MODEL)
        before = server.accepted()
        waves = 0
        start = time.perf_counter()
        while time.perf_counter() - start < seconds:
            await checked([call() for _ in range(width)], STREAM_MODEL)
            waves += 1
        took = time.perf_counter() - start
        # Read before the client closes what it keeps: what the waves left.
        accepted = server.accepted() - before
        time_wait = server.time_wait()
    finally:
        if close:
            await close()
    return {"calls": waves * width, "rate": waves * width / took, "accepted": accepted, "time_wait": time_wait}


class MisbehavingServer:
    """A keep-alive server on Python's socket module, a thread per connection,
    with Nagle's algorithm left on, as such servers leave it, in a child
    process of its own (so that its threads never wait for the calling
    process's interpreter lock). Each request is answered with its own last
    message as the reply's content. With `stray`, one unsolicited reply
    follows the first reply of each connection 0-2 ms later; with
    `blank_line`, each reply ends with an empty line, in the same write."""

    STRAY = "unsolicited"

    def __init__(self, stray: bool = False, blank_line: bool = False) -> None:
        mode = "stray" if stray else "blank-line" if blank_line else "plain"
        # The server ends when its stdin does, so it never outlives this process.
        self._process = subprocess.Popen([sys.executable, __file__, "--serve", mode], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self._process.stdout.readline())}"

    def accepted(self) -> int:
        self._process.stdin.write("count\n")
        self._process.stdin.flush()
        return int(self._process.stdout.readline())

    def close(self) -> None:
        self._process.stdin.close()
        self._process.wait(timeout=10)

    def __enter__(self) -> MisbehavingServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def reply_with(content: str) -> bytes:
    body = json.dumps({"message": {"content": content}, "done": True}).encode() + b"\n"
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def serve_misbehaving(mode: str) -> None:
    """The child of MisbehavingServer: prints its port, then the connections
    accepted so far for each line of stdin, until stdin ends."""
    listener = socket.create_server(("127.0.0.1", 0))
    accepted = 0

    def serve(connection: socket.socket) -> None:
        lock = threading.Lock()

        def send(data: bytes) -> None:
            with lock:
                try:
                    connection.sendall(data)
                except OSError:
                    pass

        pending = b""
        first = True
        with connection, contextlib.suppress(OSError):  # a client that resets its connection ends it
            while True:
                while b"\r\n\r\n" not in pending:
                    data = connection.recv(65536)
                    if not data:
                        return
                    pending += data
                head, pending = pending.split(b"\r\n\r\n", 1)
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                while len(pending) < length:
                    data = connection.recv(65536)
                    if not data:
                        return
                    pending += data
                body, pending = pending[:length], pending[length:]
                content = json.loads(body)["messages"][-1]["content"]
                send(reply_with(content) + (b"\r\n" if mode == "blank-line" else b""))
                if first and mode == "stray":
                    threading.Timer(random.uniform(0, 0.002), send, (reply_with(MisbehavingServer.STRAY),)).start()
                first = False

    def accept() -> None:
        nonlocal accepted
        while True:
            connection, _ = listener.accept()
            accepted += 1
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    for _ in sys.stdin:
        print(accepted, flush=True)


async def own_reply_figures(make, server: MisbehavingServer, calls: int) -> dict[str, float]:
    """Sequential calls 1 ms apart, each with a text of its own: how many got
    the unsolicited reply, how many another call's, and how many failed."""
    call, close = await make(server.url, IMMEDIATE_MODEL)
    stray = other = failed = 0
    try:
        for i in range(calls):
            try:
                content = await call(f"call-{i}")
                stray += content == server.STRAY
                other += content not in (server.STRAY, f"call-{i}")
            except Exception:  # a failed call is counted, not a figure's end
                failed += 1
            await asyncio.sleep(0.001)
    finally:
        if close:
            await close()
    return {"stray": stray, "other": other, "failed": failed, "accepted": server.accepted()}


def run_scenario(clients: list[str], figures, server_options: dict, head: list[str], row,
                 server_class=None) -> None:
    print(" ".join(head))
    for client in clients:
        with (server_class or start_server)(**server_options) as server:
            try:
                result = asyncio.run(figures(CLIENTS[client], server))
            except ImportError:
                print(f"{client:<8} not installed")
                continue
            except Failed as failed:
                print(f"{client:<8} {failed}")
                continue
        print(row(client, result))
        sys.stdout.flush()


# ---------------------------------------------------------------------------
# gzip: one large compressed reply, this build beside another


GZIP_WORDS = ("the model streams each token as it comes and the client gathers them into one reply while "
              "a tool call waits for its turn in the queue with numbers like 42 and 3.14 and names such as "
              "vLLM Ollama sorv_agent json gzip deflate zlib").split()


def gzip_reply(mib: int, flush_every_record: bool) -> tuple[bytes, int, str]:
    """A streamed Ollama reply of about `mib` MiB of NDJSON records, in one
    gzip member, flushed after every record or only at its end; the size of
    the records; and the content they hold."""
    rng = random.Random(61)
    compressor = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    wire, texts, size = [], [], 0
    while size < mib << 20:
        words = rng.choices(GZIP_WORDS, k=4096)
        at = 0
        while at < len(words) - 40 and size < mib << 20:
            n = rng.randint(4, 40)
            text = " ".join(words[at : at + n]) + " "
            at += n
            record = b'{"message":{"content":"%s"},"done":false}\n' % text.encode()
            texts.append(text)
            size += len(record)
            wire.append(compressor.compress(record))
            if flush_every_record:
                wire.append(compressor.flush(zlib.Z_SYNC_FLUSH))
    wire.append(compressor.compress(IMMEDIATE))
    texts.append(decode(IMMEDIATE))
    wire.append(compressor.flush())
    return b"".join(wire), size + len(IMMEDIATE), "".join(texts)


def digest(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def gzip_side(url: str, calls: int) -> None:
    """The child of one side: its module's path, the digest of each call's
    content (a first call untimed, then `calls` timed ones), the seconds of
    each timed call and the child's peak resident memory, as one JSON line."""
    from sorv_agent import _sorv_agent

    backend = inference.LocalOllamaBackend(url, "gzip")
    request = inference.ChatRequest().user("hi")

    async def run() -> dict:
        digests = [digest((await backend.complete(request)).content)]
        seconds = []
        for _ in range(calls):
            start = time.perf_counter()
            reply = await backend.complete(request)
            seconds.append(time.perf_counter() - start)
            digests.append(digest(reply.content))
        return {"digests": digests, "seconds": seconds}

    try:
        result = asyncio.run(run())
    except Exception as err:  # reported to the parent, which names the side
        result = {"error": f"{type(err).__name__}: {err}"}
    import resource

    result["module"] = _sorv_agent.__file__
    result["max_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(result), flush=True)


def run_side(python_dir: str, url: str, calls: int) -> dict:
    """One child of a side: this script with `python_dir` as the only
    directory on PYTHONPATH, so that it imports that build's module."""
    env = dict(os.environ, PYTHONPATH=python_dir)
    out = subprocess.run([sys.executable, __file__, "--gzip-side", url, str(calls)], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    result = json.loads(out.splitlines()[-1])
    if not str(Path(result["module"]).resolve()).startswith(str(Path(python_dir).resolve())):
        raise SystemExit(f"the child for {python_dir} loaded {result['module']}")
    return result


def gzip_scenario(args) -> None:
    from sorv_agent import _sorv_agent

    sides = [("ours", str(Path(_sorv_agent.__file__).resolve().parent.parent))]
    if args.baseline:
        sides.append((args.baseline_label, args.baseline))
    else:
        print("(no --baseline DIR: this build alone; see bench/README.md for building 94b9f15 beside it)")
    for flushed in (False, True):
        wire, size, content = gzip_reply(args.gzip_mib, flushed)
        want = digest(content)
        mib = size / 2**20
        print(f"\ngzip, {'flushed after every record' if flushed else 'one member, no flushes'}: "
              f"{mib:.1f} MiB of records ({len(content.encode()) / 2**20:.1f} MiB of content), "
              f"{len(wire) / 2**20:.1f} MiB on the wire; {args.gzip_rounds} rounds of {args.gzip_calls} calls "
              "per side")
        with ReplyServer([(b"", wire)], "application/x-ndjson", content_encoding="gzip") as server:
            # Both sides give the content expected before anything is timed.
            for name, python_dir in sides:
                check = run_side(python_dir, server.url, 0)
                if "error" in check or check["digests"] != [want]:
                    print(f"{name:<10} gave {check.get('error') or 'other content'}; nothing timed")
                    return
            seconds = {name: [] for name, _ in sides}
            rss = {name: 0.0 for name, _ in sides}
            print(f"{'round':<6} " + " ".join(f"{name + ' median s':>18}" for name, _ in sides)
                  + (f" {'ratio':>7}" if len(sides) > 1 else ""))
            for round_ in range(args.gzip_rounds):
                # Alternating which side goes first.
                order = sides if round_ % 2 == 0 else sides[::-1]
                medians = {}
                for name, python_dir in order:
                    r = run_side(python_dir, server.url, args.gzip_calls)
                    if "error" in r or set(r["digests"]) != {want}:
                        print(f"{name:<10} gave {r.get('error') or 'other content'} in a timed call")
                        return
                    seconds[name] += r["seconds"]
                    rss[name] = max(rss[name], r["max_rss_mib"])
                    medians[name] = statistics.median(r["seconds"])
                line = f"{round_ + 1:<6} " + " ".join(f"{medians[name]:>18.3f}" for name, _ in sides)
                if len(sides) > 1:
                    line += f" {medians[sides[0][0]] / medians[sides[1][0]]:>7.2f}"
                print(line)
            for name, _ in sides:
                s = seconds[name]
                print(f"{name:<10} per call {min(s):.3f}-{max(s):.3f} s (median {statistics.median(s):.3f}), "
                      f"{mib / max(s):.0f}-{mib / min(s):.0f} MiB/s decoded, peak memory of a child "
                      f"{rss[name]:.0f} MiB")
        decoder_alone(wire)


def decoder_alone(wire: bytes) -> None:
    """This build's reply decoder beside zlib, both in C++ (bench/reply_decoder_bench.cpp)."""
    binary = bench_binary("reply_decoder_bench", "SORV_REPLY_DECODER_BENCH")
    with tempfile.NamedTemporaryFile(prefix="reply-") as body:
        body.write(wire)
        body.flush()
        lines = subprocess.run([str(binary), body.name], check=True, stdout=subprocess.PIPE,
                               text=True).stdout.splitlines()
    rates = dict(line.split("\t") for line in lines[1:])
    print(f"the decoder alone, best of 10 passes ({lines[0]}): ours {rates['ours']} MiB/s, zlib {rates['zlib']} MiB/s "
          f"({float(rates['ours']) / float(rates['zlib']):.2f}x)")


def main() -> None:
    if sys.argv[1:2] == ["--serve"]:
        return serve_misbehaving(sys.argv[2])
    if sys.argv[1:2] == ["--gzip-side"]:
        return gzip_side(sys.argv[2], int(sys.argv[3]))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario",
                        choices=["calls", "burst", "slow-accept", "waves", "stray", "blank-line", "gzip", "all"],
                        default="calls")
    parser.add_argument("--clients", default="ours,httpx,aiohttp", help="comma-separated, of ours, httpx, aiohttp")
    parser.add_argument("--calls", type=int, default=2000, help="sequential calls of `calls`")
    parser.add_argument("--concurrent", type=int, default=1000, help="concurrent calls of each round of `calls`")
    parser.add_argument("--burst", type=int, default=2000, help="concurrent calls of `burst` and `slow-accept`")
    parser.add_argument("--accept-delay-ms", type=int, default=5, help="`slow-accept`: time per accept")
    parser.add_argument("--backlog", type=int, default=100, help="`slow-accept`: the server's listen queue")
    parser.add_argument("--wave", type=int, default=64, help="concurrent calls of each wave")
    parser.add_argument("--wave-seconds", type=float, default=10.0, help="how long the waves go on")
    parser.add_argument("--stray-calls", type=int, default=1000, help="sequential calls of `stray` and `blank-line`")
    parser.add_argument("--gzip-mib", type=int, default=48, help="`gzip`: MiB of NDJSON records in the reply")
    parser.add_argument("--gzip-rounds", type=int, default=3, help="`gzip`: rounds, each side once a round")
    parser.add_argument("--gzip-calls", type=int, default=5, help="`gzip`: timed calls of each side in a round")
    add_baseline_options(parser, "gzip")
    args = parser.parse_args()
    clients = args.clients.split(",")
    for client in clients:
        if client not in CLIENTS:
            parser.error(f"no client {client}")
    scenarios = ["calls", "burst", "slow-accept", "waves"] if args.scenario == "all" else [args.scenario]
    versions = []
    for module in ("httpx", "aiohttp"):
        try:
            versions.append(f"{module} {__import__(module).__version__}")
        except ImportError:
            versions.append(f"{module} not installed")
    print(f"{machine_state()}; {', '.join(versions)}")
    for scenario in scenarios:
        print()
        if scenario == "gzip":
            gzip_scenario(args)
        elif scenario == "calls":
            print(f"calls: {args.calls} sequential calls; three rounds of {args.concurrent} concurrent calls "
                  "(connections accepted over the three rounds)")
            run_scenario(clients,
                         lambda make, server: calls_figures(make, server, args.calls, args.concurrent), {},
                         [f"{'client':<8}", f"{'per call µs':>12}", f"{'concurrent calls/s':>19}",
                          f"{'accepted':>9}"],
                         lambda client, r: f"{client:<8} {r['per_call_us']:>12.1f} {r['rate']:>19.0f} "
                                           f"{r['accepted']:>9}")
        elif scenario in ("burst", "slow-accept"):
            options = {}
            title = f"burst: {args.burst} concurrent calls"
            if scenario == "slow-accept":
                options = {"backlog": args.backlog, "accept_delay_ms": args.accept_delay_ms}
                title = (f"slow-accept: {args.burst} concurrent calls, the server taking one connection per "
                         f"{args.accept_delay_ms:g} ms from a listen queue of {args.backlog}")
            print(title)
            run_scenario(clients, lambda make, server: burst_figures(make, server, args.burst), options,
                         [f"{'client':<8}", f"{'seconds':>8}", f"{'descriptors before':>18}",
                          f"{'peak':>6}", f"{'accepted':>9}"],
                         lambda client, r: f"{client:<8} {r['seconds']:>8.2f} {r['fds_before']:>18} "
                                           f"{r['fds_peak']:>6} {r['accepted']:>9}")
        elif scenario in ("stray", "blank-line"):
            if scenario == "stray":
                print(f"stray: {args.stray_calls} sequential calls 1 ms apart, one unsolicited reply after the first "
                      "reply on each connection")
            else:
                print(f"blank-line: {args.stray_calls} sequential calls 1 ms apart, an empty line after each reply")
            options = {"stray": scenario == "stray", "blank_line": scenario == "blank-line"}
            run_scenario(clients, lambda make, server: own_reply_figures(make, server, args.stray_calls), options,
                         [f"{'client':<8}", f"{'got the unsolicited reply':>26}", f"{'got another call':>17}",
                          f"{'failed':>7}", f"{'accepted':>9}"],
                         lambda client, r: f"{client:<8} {r['stray']:>26} {r['other']:>17} {r['failed']:>7} "
                                           f"{r['accepted']:>9}",
                         server_class=MisbehavingServer)
        else:
            print(f"waves: {args.wave} concurrent calls at a time for {args.wave_seconds:g} s "
                  "(TIME_WAIT: sockets on the server's port when the last wave ends)")
            run_scenario(clients,
                         lambda make, server: wave_figures(make, server, args.wave, args.wave_seconds), {},
                         [f"{'client':<8}", f"{'calls':>7}", f"{'calls/s':>8}", f"{'accepted':>9}",
                          f"{'TIME_WAIT':>10}"],
                         lambda client, r: f"{client:<8} {r['calls']:>7} {r['rate']:>8.0f} {r['accepted']:>9} "
                                           f"{r['time_wait']:>10}")


if __name__ == "__main__":
    main()
