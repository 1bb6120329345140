"""Plain words for the command line's failures.

A failed download reaches the command line as texts: the exception the
library raised and the lines it logged (curl's own message when curl ran,
the HTTP library's otherwise).  `explain` reads those texts and says, in one
line, why the item failed and what to do about it; `check_writable` finds a
directory that cannot be created or written before anything is downloaded.
The command line masks the CDN key in whatever it shows, these lines
included, by the library's rule (`freshen._mask_secrets`).
"""

from __future__ import annotations

import errno
import os
import re
from pathlib import Path
from typing import Iterable, Optional, Tuple
from urllib.parse import urlsplit

def host_of(url: str) -> str:
    """host[:port] of a URL, or the URL itself when it has none."""
    try:
        parts = urlsplit(url)
        return parts.netloc.rpartition("@")[2] or url
    except ValueError:
        return url


# curl exit codes, and the same failures as the HTTP library words them.
_CURL_CODE = re.compile(r"curl: \((\d+)\)|\bexit code (\d+)\b")
_HTTP_STATUS = re.compile(r"returned error: (\d{3})\b|\b(\d{3}) (?:Client|Server) Error\b")
_PATTERNS = [
    # (kind, regular expression over the joined texts); the first match wins.
    ("disk-full", r"No space left on device|\[Errno 28\]|Disk quota exceeded"),
    ("read-only", r"Read-only file system|\[Errno 30\]"),
    ("permission", r"Permission denied|\[Errno 13\]"),
    ("proxy-dns", r"Could not resolve proxy|curl: \(5\)"),
    ("proxy", r"ProxyError|Unable to connect to proxy|Proxy CONNECT aborted"),
    ("dns", r"Could not resolve host|NameResolutionError|Failed to resolve|Name or service not known"
            r"|Temporary failure in name resolution|No address associated with hostname"),
    ("timeout", r"timed out|Timeout|Operation too slow"),
    ("refused", r"Connection refused|\[Errno 111\]|Couldn't connect to server|Failed to connect to"),
    ("tls", r"SSLError|SSL certificate problem|certificate verify failed|SSL: |\bTLS\b"),
    ("cut", r"IncompleteRead|Connection broken|ChunkedEncodingError|transfer closed with"
            r"|Connection reset|Recv failure|Empty reply from server|ContentDecodingError"),
    ("damaged", r"not a valid zip|Invalid zip file|BadZipFile|SHA-256 mismatch|not a MaxMind DB"
                r"|holds no |Downloaded file is empty|no data received|No font files found"),
    ("busy", r"is in progress|Waiting for another installation"),
]
_CURL_KINDS = {
    5: "proxy-dns", 6: "dns", 7: "refused", 18: "cut", 23: "write", 28: "timeout",
    35: "tls", 52: "cut", 55: "cut", 56: "cut", 60: "tls", 92: "cut", 95: "tls", 97: "proxy",
}


def classify(texts: Iterable[str]) -> Tuple[str, Optional[int], Optional[int]]:
    """(kind, HTTP status, curl exit code) read from the failure's texts."""
    joined = "\n".join(t for t in texts if t)
    status = curl = None
    for m in _HTTP_STATUS.finditer(joined):
        status = int(m.group(1) or m.group(2))
    for m in _CURL_CODE.finditer(joined):
        curl = int(m.group(1) or m.group(2))
    local = ("disk-full", "read-only", "permission")
    for kind, pattern in _PATTERNS:
        if kind in local and re.search(pattern, joined):
            return kind, status, curl
    if curl in _CURL_KINDS:
        return _CURL_KINDS[curl], status, curl
    if status is not None or curl == 22:
        return "http", status, curl
    for kind, pattern in _PATTERNS:
        if re.search(pattern, joined):
            return kind, status, curl
    return "other", status, curl


def explain(texts: Iterable[str], *, url: str, setting: str, key_used: bool = False,
            where: Optional[Path] = None, elsewhere: str = "--install-dir",
            release: bool = False) -> Optional[str]:
    """Why the download of `url` failed and the fix, as "why: fix", or None
    when the texts say nothing this table knows.  `setting` names what
    sets the URL; `key_used` tells that the URL carries the CDN key; `where`
    is the directory written to, and `elsewhere` the setting that moves it;
    `release` tells that the URL comes from the release manifest."""
    texts = list(texts)
    kind, status, curl = classify(texts)
    if kind == "http" and status is None and url:
        status = status_of(url)  # curl -f without its message says only "exit code 22"
    host = host_of(url) or "the server"
    place = f" in {where}" if where is not None else ""
    again = "then run setup again"
    check = f"check {setting}" + (" and the release" if release else "")
    if kind == "write" and where is not None and _nearly_full(where):
        kind = "disk-full"  # curl says only that it could not write
    if kind == "disk-full":
        return f"no space left on the disk{place}: free some space or choose another {elsewhere}, {again}"
    if kind == "read-only":
        return f"the file system{place} is read-only: choose another {elsewhere}"
    if kind == "permission":
        return f"permission denied{place}: fix its permissions or choose another {elsewhere}"
    if kind == "write":
        return (f"could not write the download{place} (disk full or not writable): "
                f"free some space or choose another {elsewhere}, {again}")
    if kind == "proxy-dns":
        return "cannot resolve the proxy's host: check HTTPS_PROXY"
    if kind == "proxy":
        return "the proxy failed or refused the connection: check HTTPS_PROXY and NO_PROXY"
    if kind == "dns":
        return f"cannot resolve {host.rsplit(':', 1)[0]}: check {setting}"
    if kind == "refused":
        return f"connection to {host} refused: check {setting} and that the server is up"
    if kind == "tls":
        return f"the secure connection to {host} failed (certificate or TLS): check {setting}"
    if kind == "timeout":
        return f"{host} did not answer in time: check the network and HTTPS_PROXY, {again}"
    if kind == "cut":
        return f"the transfer from {host} was cut off: run setup again" + (
            " (it continues where it stopped)" if release else "")
    if kind == "damaged":
        return f"the file from {host} is not what was expected: {check}, {again}"
    if kind == "busy":
        return "another velmora setup is working on it: wait for it to finish, then run setup again"
    if kind == "http":
        if status in (401, 403):
            if key_used:
                return f"the CDN refused the key (HTTP {status}): check VELMORA_API_KEY"
            return f"{host} refused access (HTTP {status}): check {setting}"
        if status == 404:
            return f"no such file on {host} (HTTP 404): {check}"
        if status is not None and status >= 500:
            return f"{host} failed (HTTP {status}): try again later"
        if status is not None:
            return f"{host} answered HTTP {status}: check {setting}"
        return f"{host} answered with an HTTP error: check {setting} (and VELMORA_API_KEY)"
    if curl is not None:
        return f"curl failed with exit code {curl}: check {setting}, {again}"
    return None


def _nearly_full(path: Path) -> bool:
    """Less than 1 MB left for this process on the file system of `path`."""
    for probe in (path, *path.parents):
        try:
            st = os.statvfs(probe)
        except OSError:
            continue
        return st.f_bavail * st.f_frsize < 1048576
    return False


def status_of(url: str) -> Optional[int]:
    """The HTTP status the server answers for `url` now (one HEAD request,
    redirects followed), or None when it cannot be had."""
    try:
        import requests

        return int(requests.head(url, allow_redirects=True, timeout=10).status_code)
    except Exception:  # only to word a failure that already happened
        return None


# ---------------------------------------------------------------------------
# writable directories
# ---------------------------------------------------------------------------

def check_writable(path: Path) -> Optional[str]:
    """None when `path` is a directory, or can be made one, that this
    process can write; else the reason in plain words.  Creates nothing."""
    path = Path(os.path.abspath(path))
    probe = path
    while True:
        try:
            st = probe.stat()
            break
        except FileNotFoundError:
            if probe.parent == probe:
                return "no part of it exists"
            probe = probe.parent
        except NotADirectoryError:
            probe = probe.parent
        except OSError as exc:
            return f"{probe}: {exc.strerror or exc}"
    import stat as stat_mod

    if not stat_mod.S_ISDIR(st.st_mode):
        return f"{probe} is a file, not a directory"
    try:
        if os.statvfs(probe).f_flag & os.ST_RDONLY:
            return f"{probe} is on a read-only file system"
    except OSError:
        pass
    if not os.access(probe, os.W_OK | os.X_OK):
        err = errno.EACCES
        return f"{probe} is not writable ({os.strerror(err).lower()})"
    return None
