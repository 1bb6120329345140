"""How the local file servers answer, above all a request for part of a
file as the package's downloads ask for it: the one core of the demo CDN
(scripts/demo_cdn.py) and the tests' CDN (tests/cdn.py).

A GET or HEAD with "Range: bytes=N-" gets the body from byte N with 206 and
Content-Range, "bytes=N-M" bytes N to M, "bytes=-N" the last N bytes (as a
client reads an archive's central directory before the archive); a first
byte at or past the end gets 416 with "Content-Range: bytes */<size>".  With If-Range, the range is served only when it names the
version the server gives (its ETag, or its Last-Modified); otherwise the
whole body comes with 200, as HTTP says, so a client never appends bytes of
another version to what it has.  The validators of a file on disk are made
from its size and modification time.

Only the standard library is used, so any CPython 3.8+ runs it.
"""

from __future__ import annotations

import os
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler
from typing import Iterable, List, Mapping, NamedTuple, Optional, Tuple


class Part(NamedTuple):
    status: int  # 200: the whole body; 206: `start` to `end`; 416: `start` lies past the end
    start: int
    end: Optional[int] = None  # the last byte sent (None: the body's last)


def part_asked(headers: Mapping[str, str], size: Optional[int], etag: Optional[str] = None,
               last_modified: Optional[str] = None) -> Part:
    """What to send for a body of `size` bytes (None: unknown, always whole)
    given the request's Range and If-Range headers and the body's validators."""
    asked = headers.get("Range") or ""
    if size is None or not asked.startswith("bytes="):
        return Part(200, 0)
    if_range = headers.get("If-Range")
    if if_range is not None and if_range not in (etag, last_modified):
        return Part(200, 0)  # the client holds another version of it: all of it
    first, _, last = (p.strip() for p in asked[len("bytes="):].split(",")[0].partition("-"))
    if not first and last.isdigit():  # the last N bytes
        return Part(206, max(0, size - int(last)))
    start = int(first) if first.isdigit() else 0
    if start >= size:
        return Part(416, start)
    return Part(206, start, min(int(last), size - 1) if last.isdigit() else None)


def part_headers(part: Part, size: int) -> List[Tuple[str, str]]:
    """The headers that go with `part` besides the caller's own: Content-Range
    (206, 416) and, for 416, its empty body's length."""
    if part.status == 206:
        return [("Content-Range", f"bytes {part.start}-{last_byte(part, size)}/{size}")]
    if part.status == 416:
        return [("Content-Range", f"bytes */{size}"), ("Content-Length", "0")]
    return []


def last_byte(part: Part, size: int) -> int:
    """The last byte of the body that `part` sends."""
    return size - 1 if part.end is None else part.end


def send_head(handler: BaseHTTPRequestHandler, part: Part, size: Optional[int],
              headers: Iterable[Tuple[str, str]]) -> bool:
    """Sends the status line and headers of the answer `part` is: with
    `headers` and its own, or for 416 its own only.  False when no body
    follows (416)."""
    handler.send_response(part.status)
    own = part_headers(part, size) if size is not None else []
    for name, value in (own if part.status == 416 else [*headers, *own]):
        handler.send_header(name, value)
    handler.end_headers()
    return part.status != 416


def send_whole(handler: BaseHTTPRequestHandler, status: int, body: bytes, head: bool,
               headers: Iterable[Tuple[str, str]] = ()) -> None:
    """A small answer sent whole (an error page, a redirect)."""
    send_head(handler, Part(status, 0), None, [*headers, ("Content-Length", str(len(body)))])
    if not head:
        handler.wfile.write(body)


def file_validators(path: os.PathLike) -> Tuple[str, str]:
    """(ETag, Last-Modified) of a file on disk: a new version of it (another
    size or modification time) gets others."""
    st = os.stat(path)
    return f'"{st.st_size:x}-{st.st_mtime_ns:x}"', formatdate(st.st_mtime, usegmt=True)
