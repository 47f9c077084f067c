"""A scripted fake of Ollama and OpenAI-compatible servers on 127.0.0.1.

Each accepted connection takes the next script (the last one repeats). A
script is a list of steps: bytes to write (each write drained on its own, so
a body split byte by byte reaches the client in that many pieces), a float
to sleep, or CLOSE. The server records every request it read and notices a
client that hangs up while a script is paused, and counts the connections whose client hung up so.
KeepAliveServer instead answers every request of a connection in turn, as a
server that keeps its connections does.
"""

import asyncio
import gzip
import json
import zlib

CLOSE = object()


def ndjson_reply(pieces, usage=(3, 2)):
    lines = [f'{{"message":{{"content":"{p}"}},"done":false}}\n' for p in pieces]
    lines.append(f'{{"done":true,"prompt_eval_count":{usage[0]},"eval_count":{usage[1]}}}\n')
    return "".join(lines).encode()


def sse_reply(pieces, model="served"):
    frames = []
    for i, p in enumerate(pieces):
        delta = {"content": p} if i else {"role": "assistant", "content": p}
        frames.append({"id": "c1", "model": model, "choices": [{"index": 0, "delta": delta}]})
    frames.append({"id": "c1", "model": model, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    frames.append({"id": "c1", "model": model, "choices": [], "usage": {"prompt_tokens": 4, "completion_tokens": 1}})
    out = "".join(f"data: {json.dumps(f)}\n\n" for f in frames) + "data: [DONE]\n\n"
    return out.encode()


def head(status="200 OK", headers=(), chunked=True, length=None):
    lines = [f"HTTP/1.1 {status}"]
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    elif length is not None:
        lines.append(f"Content-Length: {length}")
    lines.extend(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


END = b"0\r\n\r\n"


def plain(status, body=b"", headers=()):
    return [head(status, headers, chunked=False, length=len(body)) + body]


def streamed(body, split=None):
    """A 200 chunked reply whose body goes out in pieces of `split` bytes."""
    steps = [head()]
    if split is None:
        steps.append(chunk(body))
    else:
        steps.extend(chunk(body[i : i + split]) for i in range(0, len(body), split))
    steps.append(END)
    return steps


def compressed(body, coding, separator=b"\n", members=False):
    """`body` in `coding` (gzip or deflate), flushed after each record as a
    streaming server flushes each event, so that every piece decodes alone.
    With `members`, each record is a gzip member of its own instead, as a
    server that compresses each event alone sends it."""
    records = [r + separator for r in body.split(separator) if r]
    if members:
        return [gzip.compress(r) for r in records]
    compressor = zlib.compressobj(wbits=31 if coding == "gzip" else 15)
    pieces = [compressor.compress(r) + compressor.flush(zlib.Z_SYNC_FLUSH) for r in records]
    return pieces + [compressor.flush()]


def encoded(coding, pieces, status="200 OK", chunked=True, transfer=False):
    """A reply whose body, given as pieces on the wire, has `Content-Encoding: coding`,
    or with `transfer` that coding in its Transfer-Encoding (a reply without
    chunks then ends where the connection closes)."""
    wire = b"".join(pieces)
    if transfer:
        headers = [f"Transfer-Encoding: {coding}, chunked" if chunked else f"Transfer-Encoding: {coding}"]
        if not chunked:
            return [head(status, headers, chunked=False) + wire]
        return [head(status, headers, chunked=False)] + [chunk(p) for p in pieces if p] + [END]
    headers = [f"Content-Encoding: {coding}"]
    if not chunked:
        return [head(status, headers, chunked=False, length=len(wire)) + wire]
    return [head(status, headers)] + [chunk(p) for p in pieces if p] + [END]


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    text = head.decode("latin-1")
    length = 0
    for line in text.split("\r\n"):
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    body = await reader.readexactly(length) if length else b""
    return text, body


class Listener:
    async def __aenter__(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self._server.close()
        await self._server.wait_closed()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"


class FakeServer(Listener):
    def __init__(self, scripts):
        self.scripts = list(scripts)
        self.requests = []
        self.connections = 0
        self.eof_at = None
        self.eof = asyncio.Event()
        self.hangups = 0

    def _hung_up(self):
        self.hangups += 1
        self.eof_at = asyncio.get_running_loop().time()
        self.eof.set()

    async def _serve(self, reader, writer):
        index = min(self.connections, len(self.scripts) - 1)
        self.connections += 1
        try:
            text, body = await read_request(reader)
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()
            return
        self.requests.append((text, body))
        try:
            for step in self.scripts[index]:
                if step is CLOSE:
                    break
                if isinstance(step, (int, float)):
                    # Pause, but notice a client that hangs up meanwhile.
                    try:
                        data = await asyncio.wait_for(reader.read(1), step)
                        if data == b"":
                            self._hung_up()
                            return
                    except asyncio.TimeoutError:
                        pass
                    continue
                if callable(step):
                    await step(writer)
                    continue
                writer.write(step)
                await writer.drain()
        except ConnectionError:
            self._hung_up()
        finally:
            writer.close()


def ollama_plain(content):
    """A whole Ollama reply with a Content-Length, which leaves the connection open."""
    return plain("200 OK", ndjson_reply([content]))[0]


class KeepAliveServer(Listener):
    """Answers the requests of each connection in turn and keeps it open.

    `respond(writer, number, on_connection)` (a coroutine function) writes the
    answer to the server's `number`-th request (from 1), the `on_connection`-th
    on its connection; by default the reply "reply-{number}". With `idle` =
    (seconds, bytes), a connection that waits that long for its next request
    gets those bytes and is closed. `open_now` and `most_open` count the
    connections open at once.
    """

    def __init__(self, respond=None, idle=None):
        self.respond = respond or self.reply
        self.idle = idle
        self.requests = []
        self.connections = 0
        self.open_now = 0
        self.most_open = 0

    @staticmethod
    async def reply(writer, number, on_connection):
        writer.write(ollama_plain(f"reply-{number}"))

    async def _serve(self, reader, writer):
        self.connections += 1
        self.open_now += 1
        self.most_open = max(self.most_open, self.open_now)
        on_connection = 0
        try:
            while True:
                try:
                    if self.idle:
                        text, body = await asyncio.wait_for(read_request(reader), self.idle[0])
                    else:
                        text, body = await read_request(reader)
                except asyncio.TimeoutError:
                    writer.write(self.idle[1])
                    await writer.drain()
                    return
                self.requests.append((text, body))
                on_connection += 1
                await self.respond(writer, len(self.requests), on_connection)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.open_now -= 1
            writer.close()
