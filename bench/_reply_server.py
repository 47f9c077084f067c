"""The HTTP server the client benchmarks call: bench/reply_server.cpp, run as
a child process on 127.0.0.1, with the counts it keeps and the TCP states the
kernel shows for its port.

The program is the one $SORV_REPLY_SERVER names, else build/bench's
`reply_server`, built when missing.
"""

from __future__ import annotations

import os
import subprocess
import tempfile
from pathlib import Path

from _binaries import bench_binary


class ReplyServer:
    """One server; `replies` are (needle, body) pairs: a request is answered
    with the body of the first needle found in its own body (b"" matches
    every request). With `content_encoding`, every reply names that coding,
    in which its body already is."""

    def __init__(self, replies: list[tuple[bytes, bytes]], content_type: str, backlog: int | None = None,
                 accept_delay_ms: int | None = None, content_encoding: str | None = None) -> None:
        self._files = tempfile.TemporaryDirectory(prefix="reply-server-")
        argv = [str(bench_binary("reply_server", "SORV_REPLY_SERVER")), "--content-type", content_type]
        if backlog is not None:
            argv += ["--backlog", str(backlog)]
        if accept_delay_ms is not None:
            argv += ["--accept-delay-ms", str(accept_delay_ms)]
        if content_encoding is not None:
            argv += ["--content-encoding", content_encoding]
        for i, (needle, body) in enumerate(replies):
            path = Path(self._files.name) / f"reply-{i}"
            path.write_bytes(body)
            argv += ["--reply", needle.decode(), str(path)]
        # The server ends when its stdin does, so it never outlives this process.
        self._process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._process.stdout.readline()
        if not line.startswith("port "):
            self.close()
            raise RuntimeError(f"reply_server did not start: {line!r}")
        self.port = int(line.split()[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def counts(self) -> dict[str, int]:
        """The connections accepted so far, those open now and the most open at once."""
        self._process.stdin.write("count\n")
        self._process.stdin.flush()
        words = self._process.stdout.readline().split()
        return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}

    def accepted(self) -> int:
        return self.counts()["accepted"]

    def time_wait(self) -> int:
        """Sockets in TIME_WAIT with this server's port at either end."""
        return time_wait(self.port)

    def close(self) -> None:
        if self._process.stdin and not self._process.stdin.closed:
            self._process.stdin.close()
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._files.cleanup()

    def __enter__(self) -> ReplyServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def time_wait(port: int) -> int:
    """Sockets in TIME_WAIT (state 06 of /proc/net/tcp) with `port` at either
    end: the side that closes first keeps that state, so a client's closes
    leave them on its own ephemeral ports, facing `port`."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote, state = fields[1], fields[2], fields[3]
                if state == "06" and port in (int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16)):
                    count += 1
    return count
