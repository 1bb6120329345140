"""A real HTTP server on 127.0.0.1 that stands for the package CDN.

Tests register routes (status, body, headers, delays) and read back how
often each was hit.  Bodies may be bytes, a file on disk (streamed) or a
callable that yields chunks, so large downloads never sit in memory.
Range requests ("bytes=N-", "bytes=N-M", "bytes=-N") are answered with 206,
as curl's resume needs (unless a route says it serves no ranges), by the
demo CDN's own core (scripts/http_ranges.py), and the body bytes sent per
path are counted, so a test can tell how much a resumed download fetched.

A route can also misbehave the way networks do: cut the connection after
some body bytes (the first `cuts` answers, or every one), or stall (send
nothing more, holding the connection open) after some body bytes, for good
or for some seconds.  It can
send validators (ETag, Last-Modified); a Range request whose If-Range does
not match them gets the whole body with 200, as HTTP says.
"""

from __future__ import annotations

import collections
import os
import select
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable, Iterable, Optional, Union
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from http_ranges import Part, last_byte, part_asked, send_head, send_whole  # noqa: E402  (the demo CDN's core too)

Body = Union[bytes, Path, Callable[[], Iterable[bytes]]]


@dataclass
class Route:
    body: Body = b""
    status: int = 200
    headers: dict = field(default_factory=dict)
    content_length: Optional[Union[int, str]] = None  # None: the real length; "" : leave it out
    head_status: Optional[int] = None  # HEAD answers with this status when set
    head_content_length: Optional[Union[int, str]] = None  # HEAD announces this length when set
    delay: float = 0.0  # seconds before the answer starts
    chunk_delay: float = 0.0  # seconds between streamed chunks
    chunk_size: int = 1 << 20
    abort_after: Optional[int] = None  # drop the connection once this many body bytes went out
    cuts: Optional[int] = None  # with abort_after: only the first this many GET answers are cut
    stall_after: Optional[int] = None  # send nothing more once this many body bytes went out
    stalls: Optional[int] = None  # with stall_after: only the first this many GET answers stall
    stall_for: Optional[float] = None  # with stall_after: send the rest after this many seconds,
    #                                    unless the client is gone (None: nothing more)
    ranges: bool = True  # False: a Range header is ignored and the whole body sent with 200
    accept_ranges: bool = False  # say so: "Accept-Ranges: bytes" on every answer
    etag: Optional[str] = None  # sent as ETag (give the quotes), and compared with If-Range
    last_modified: Optional[str] = None  # sent as Last-Modified, and compared with If-Range
    fail_at: tuple = ()  # the GET answers (counted from 1) answered with fail_status instead
    fail_status: int = 503
    get_count: int = 0  # GET answers so far
    cut_count: int = 0  # GET answers cut so far
    stall_count: int = 0  # GET answers stalled so far


class CDN:
    def __init__(self) -> None:
        self.routes: dict[str, Route] = {}
        self.hits: collections.Counter = collections.Counter()
        self.sent_bytes: collections.Counter = collections.Counter()
        self.sent_per_request: list[int] = []  # body bytes of each entry of `requests`
        self.requests: list[tuple[str, str, dict]] = []
        self._lock = threading.Lock()
        self._released = threading.Event()  # ends stalled answers (set by reset and stop)
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    # -- test-facing API ----------------------------------------------------
    def route(self, path: str, body: Body = b"", **kw) -> str:
        """Serve `body` at `path`; returns the full URL."""
        self.routes[path] = Route(body=body, **kw)
        return self.url(path)

    def json(self, path: str, obj, **kw) -> str:
        import json

        return self.route(path, json.dumps(obj).encode(), headers={"Content-Type": "application/json"}, **kw)

    def url(self, path: str) -> str:
        return self.base + path

    def count(self, path: str, method: str = "GET") -> int:
        with self._lock:
            return self.hits[(method, path)]

    def sent(self, path: str, since: int = 0) -> int:
        """Body bytes sent for `path` so far, by the requests from number `since` on
        (len(cdn.requests) before a run gives that run's bytes, whatever
        earlier connections still send)."""
        with self._lock:
            if since == 0:
                return self.sent_bytes[path]
            return sum(n for (_, p, _), n in zip(self.requests[since:], self.sent_per_request[since:])
                       if urlsplit(p).path == path)

    def reset(self) -> None:
        self._released.set()
        self._released = threading.Event()
        with self._lock:
            self.routes.clear()
            self.hits.clear()
            self.sent_bytes.clear()
            self.sent_per_request.clear()
            self.requests.clear()

    def start(self) -> "CDN":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._released.set()
        self.server.shutdown()
        self.server.server_close()

    # -- server side ----------------------------------------------------------
    def _handler(self):
        cdn = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def do_HEAD(self):
                self._answer(head=True)

            def do_GET(self):
                self._answer(head=False)

            def _answer(self, head: bool) -> None:
                path = urlsplit(self.path).path
                method = "HEAD" if head else "GET"
                with cdn._lock:
                    cdn.hits[(method, path)] += 1
                    cdn.requests.append((method, self.path, dict(self.headers)))
                    cdn.sent_per_request.append(0)
                    self._index = len(cdn.requests) - 1
                route = cdn.routes.get(path)
                if route is None:
                    send_whole(self, 404, b"not found", head)
                    return
                if route.delay:
                    time.sleep(route.delay)
                if not head:
                    with cdn._lock:
                        route.get_count += 1
                        failing = route.get_count in route.fail_at
                    if failing:
                        send_whole(self, route.fail_status, b"failing for a moment", head)
                        return
                status = route.head_status if head and route.head_status else route.status
                body = route.body
                size = None
                if isinstance(body, (bytes, bytearray)):
                    size = len(body)
                elif isinstance(body, Path):
                    size = body.stat().st_size
                part = Part(status, 0)
                if route.ranges and status == 200:
                    part = part_asked(self.headers, size, route.etag, route.last_modified)
                start = part.start
                headers = list(route.headers.items())
                if route.etag is not None:
                    headers.append(("ETag", route.etag))
                if route.last_modified is not None:
                    headers.append(("Last-Modified", route.last_modified))
                if route.accept_ranges:
                    headers.append(("Accept-Ranges", "bytes"))
                end = last_byte(part, size) if part.status == 206 else None
                length = route.content_length
                if length is None and size is not None:
                    length = (size - 1 if end is None else end) - start + 1
                if head and route.head_content_length is not None:
                    length = route.head_content_length
                if length == "" or length is None:
                    headers.append(("Connection", "close"))
                    self.close_connection = True
                else:
                    headers.append(("Content-Length", str(length)))
                if not send_head(self, part, size, headers) or head:
                    return
                with cdn._lock:
                    cut = route.abort_after is not None and (route.cuts is None or route.cut_count < route.cuts)
                    route.cut_count += cut
                    stall = route.stall_after is not None and (route.stalls is None
                                                               or route.stall_count < route.stalls)
                    route.stall_count += stall
                    released = cdn._released
                try:
                    sent = 0
                    left = None if end is None else end - start + 1
                    for chunk in self._chunks(route, start):
                        if left is not None:
                            chunk = chunk[:left - sent]
                            if not chunk:
                                break
                        if stall and sent + len(chunk) >= route.stall_after:
                            self.wfile.write(chunk[:route.stall_after - sent])
                            self.wfile.flush()
                            self._count(path, route.stall_after - sent)
                            stall = False
                            if released.wait(route.stall_for or 120) or not route.stall_for \
                                    or self._client_gone():
                                self.close_connection = True  # the client gave up first
                                return
                            chunk = chunk[route.stall_after - sent:]
                            sent = route.stall_after
                            if not chunk:
                                continue
                        if cut and sent + len(chunk) >= route.abort_after:
                            self.wfile.write(chunk[:route.abort_after - sent])
                            self.wfile.flush()
                            self._count(path, route.abort_after - sent)
                            self.close_connection = True
                            self.connection.shutdown(socket.SHUT_RDWR)
                            return
                        self.wfile.write(chunk)
                        sent += len(chunk)
                        self._count(path, len(chunk))
                        if route.chunk_delay:
                            self.wfile.flush()
                            time.sleep(route.chunk_delay)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def _client_gone(self) -> bool:
                """The client closed its end (a stalled answer it gave up on)."""
                readable, _, _ = select.select([self.connection], [], [], 0)
                try:
                    return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
                except OSError:
                    return True

            def _count(self, path: str, n: int) -> None:
                with cdn._lock:
                    cdn.sent_bytes[path] += n
                    if self._index < len(cdn.sent_per_request):  # not reset meanwhile
                        cdn.sent_per_request[self._index] += n

            def _chunks(self, route: Route, start: int):
                body = route.body
                if isinstance(body, (bytes, bytearray)):
                    for i in range(start, len(body), route.chunk_size):
                        yield bytes(body[i:i + route.chunk_size])
                elif isinstance(body, Path):
                    with open(body, "rb") as f:
                        f.seek(start)
                        while chunk := f.read(route.chunk_size):
                            yield chunk
                else:
                    yield from body()


        return Handler


def zeros(total: int, chunk: int = 1 << 20) -> Callable[[], Iterable[bytes]]:
    """A body of `total` zero bytes, produced in chunks."""

    def gen():
        block = bytes(chunk)
        left = total
        while left > 0:
            n = min(chunk, left)
            yield block[:n]
            left -= n

    return gen


if __name__ == "__main__":  # manual poking: python tests/cdn.py
    c = CDN().start()
    c.route("/hello", b"hello\n")
    print(c.url("/hello"))
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        c.stop()
    os._exit(0)
