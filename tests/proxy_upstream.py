"""A small threaded HTTP proxy standing for the upstream (residential) proxy.

It requires Basic proxy credentials, tunnels CONNECT requests and forwards
plain requests in absolute form, and records what it saw, so tests can tell
that traffic really went through it with the right credentials.
"""

from __future__ import annotations

import base64
import select
import socket
import socketserver
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_Server"

    def log_message(self, format, *args):  # noqa: A002 - quiet
        pass

    def _allowed(self, host: str) -> bool:
        # Test traffic stays on this machine; a browser's own background
        # requests to the internet are refused here.
        if host.strip("[]") in ("127.0.0.1", "localhost", "::1"):
            return True
        self.send_error(403, "only loopback targets")
        self.close_connection = True
        return False

    def _authorised(self) -> bool:
        want = "Basic " + base64.b64encode(
            f"{self.server.user}:{self.server.password}".encode()
        ).decode()
        got = self.headers.get("Proxy-Authorization", "")
        ok = got == want
        with self.server.lock:
            self.server.seen.append((self.command, self.path, ok))
        if not ok:
            body = b"proxy authentication required\n"
            self.send_response(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="upstream"')
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        return ok

    def do_CONNECT(self):
        if not self._authorised():
            return
        host, _, port = self.path.rpartition(":")
        if not self._allowed(host):
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self._pipe(self.connection, upstream)
        self.close_connection = True

    @staticmethod
    def _pipe(a: socket.socket, b: socket.socket) -> None:
        socks = [a, b]
        try:
            while True:
                ready, _, _ = select.select(socks, [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        except OSError:
            return
        finally:
            b.close()

    def _forward(self):
        if not self._authorised():
            return
        url = urlsplit(self.path)
        if url.scheme != "http" or not url.hostname:
            self.send_error(400)
            return
        if not self._allowed(url.hostname):
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        target = url.path or "/"
        if url.query:
            target += "?" + url.query
        headers = [
            (k, v)
            for k, v in self.headers.items()
            if k.lower() not in ("proxy-authorization", "proxy-connection", "connection")
        ]
        with socket.create_connection((url.hostname, url.port or 80), timeout=10) as up:
            lines = [f"{self.command} {target} HTTP/1.1"] + [f"{k}: {v}" for k, v in headers]
            lines.append("Connection: close")
            up.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
            reply = b""
            while chunk := up.recv(65536):
                reply += chunk
        head, _, payload = reply.partition(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        _, code, *reason = status_line.split(" ", 2)
        self.send_response(int(code), reason[0] if reason else None)
        for line in header_lines:
            k, _, v = line.partition(":")
            if k.lower() not in ("connection", "content-length", "transfer-encoding", "server", "date"):
                self.send_header(k, v.strip())
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Via", "1.1 test-upstream")
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_HEAD = _forward


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-request is no news here


class UpstreamProxy:
    """`with UpstreamProxy("user", "secret") as up: up.url` -> http://user:secret@127.0.0.1:port"""

    def __init__(self, user: str, password: str):
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.user = user
        self._server.password = password
        self._server.seen = []
        self._server.lock = threading.Lock()
        self.user, self.password = user, password
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def url(self, user: str | None = None, password: str | None = None) -> str:
        from urllib.parse import quote

        u = quote(self.user if user is None else user, safe="")
        p = quote(self.password if password is None else password, safe="")
        return f"http://{u}:{p}@127.0.0.1:{self.port}"

    @property
    def seen(self) -> list[tuple[str, str, bool]]:
        with self._server.lock:
            return list(self._server.seen)

    def __enter__(self) -> "UpstreamProxy":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
