#!/usr/bin/env python3
"""A local stand-in for the package CDN, for the demo and the packaging tests.

It serves, on 127.0.0.1 only:

    /spaces/murkpane/manifest.json           the release manifest (with each
                                             archive's SHA-256)
    /spaces/murkpane/<version>-b<build>/...  browser build archives
    /cdn/files/fonts.zip?apiKey=...          the font pack (the key is checked)
    /geolite2/GeoLite2-City.mmdb             a redirect to /spaces/geoip/...,
                                             like the public short link
    /spaces/geoip/GeoLite2-City.mmdb         a small MaxMind DB made here

Files are served with ETag and Last-Modified, and ranges as the tests' CDN
serves them (scripts/http_ranges.py): a download continues with
"Range: bytes=N-", and with If-Range only where the file is still the
version it started.

Everything is made from what the machine has: the browser archive from the
installed Chromium (/usr/lib/chromium) when there is one, otherwise a small
stand-in executable; the font pack from the font files under /usr/share/fonts;
the database by the MaxMind DB writer below.

Commands:

    demo_cdn.py prepare --root DIR [--browser auto|stub|PATH]
        build the content and publish the first release (1.0.0, build 1)
    demo_cdn.py publish --root DIR --version V --build N
        publish another release: the manifest names it from then on
    demo_cdn.py serve --root DIR [--port 0] [--env-file FILE] [--log FILE]
        serve until SIGTERM or SIGINT; once listening, FILE receives the
        package's settings as shell `export` lines

Only the standard library is used, so any CPython 3.8+ runs it.
"""

from __future__ import annotations

import argparse
import hashlib
import ipaddress
import json
import os
import platform
import shlex
import shutil
import signal
import stat
import struct
import sys
import tempfile
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Tuple
from urllib.parse import parse_qs, urlsplit

from http_ranges import file_validators, part_asked, send_head, send_whole

DEMO_API_KEY = "velmora-demo-key"
FIRST_RELEASE = ("1.0.0", 1)
SYSTEM_CHROMIUM = Path("/usr/lib/chromium")
SYSTEM_FONTS = Path("/usr/share/fonts")
FONT_SUFFIXES = {".ttf", ".otf", ".ttc", ".pfb", ".woff", ".woff2"}
FONTS_PER_OS_LIMIT = 64 << 20  # bytes of font files taken for each OS type

MANIFEST_PATH = "spaces/murkpane/manifest.json"
FONTS_PATH = "cdn/files/fonts.zip"
GEOLITE2_PATH = "spaces/geoip/GeoLite2-City.mmdb"
GEOLITE2_SHORT_LINK = "/geolite2/GeoLite2-City.mmdb"


# ---------------------------------------------------------------------------
# MaxMind DB writer
# ---------------------------------------------------------------------------

class U16(int):
    """An integer stored as uint16 in the MaxMind DB data section."""


class U32(int):
    """An integer stored as uint32."""


class U64(int):
    """An integer stored as uint64."""


METADATA_MARKER = b"\xab\xcd\xefMaxMind.com"

_T_UTF8, _T_DOUBLE, _T_BYTES, _T_U16, _T_U32, _T_MAP = 2, 3, 4, 5, 6, 7
_T_I32, _T_U64, _T_U128, _T_ARRAY, _T_BOOL = 8, 9, 10, 11, 14


def _control(type_num: int, size: int) -> bytes:
    """The control byte(s) of a data field: type, then size with its extension."""
    if size < 29:
        first, tail = size, b""
    elif size < 29 + 256:
        first, tail = 29, bytes([size - 29])
    elif size < 285 + 65536:
        first, tail = 30, (size - 285).to_bytes(2, "big")
    else:
        first, tail = 31, (size - 65821).to_bytes(3, "big")
    if type_num <= 7:
        return bytes([(type_num << 5) | first]) + tail
    # Extended types: type bits 0, then a byte holding the type minus 7.
    return bytes([first, type_num - 7]) + tail


def _uint(type_num: int, value: int, width: int) -> bytes:
    if not 0 <= value < (1 << (8 * width)):
        raise ValueError(f"{value} does not fit in {8 * width} bits")
    payload = value.to_bytes(width, "big").lstrip(b"\x00")
    return _control(type_num, len(payload)) + payload


def encode_data(value: Any) -> bytes:
    """Encode one value in the MaxMind DB data-section format."""
    if isinstance(value, bool):
        return _control(_T_BOOL, int(value))
    if isinstance(value, U16):
        return _uint(_T_U16, value, 2)
    if isinstance(value, U32):
        return _uint(_T_U32, value, 4)
    if isinstance(value, U64):
        return _uint(_T_U64, value, 8)
    if isinstance(value, int):
        if value < 0:
            if value < -(1 << 31):
                raise ValueError(f"{value} does not fit in int32")
            return _control(_T_I32, 4) + struct.pack(">i", value)
        for type_num, width in ((_T_U16, 2), (_T_U32, 4), (_T_U64, 8), (_T_U128, 16)):
            if value < (1 << (8 * width)):
                return _uint(type_num, value, width)
        raise ValueError(f"{value} does not fit in 128 bits")
    if isinstance(value, float):
        return _control(_T_DOUBLE, 8) + struct.pack(">d", value)
    if isinstance(value, str):
        raw = value.encode("utf-8")
        return _control(_T_UTF8, len(raw)) + raw
    if isinstance(value, (bytes, bytearray)):
        return _control(_T_BYTES, len(value)) + bytes(value)
    if isinstance(value, dict):
        out = [_control(_T_MAP, len(value))]
        for key, item in value.items():
            if not isinstance(key, str):
                raise TypeError("map keys must be strings")
            out.append(encode_data(key))
            out.append(encode_data(item))
        return b"".join(out)
    if isinstance(value, (list, tuple)):
        return _control(_T_ARRAY, len(value)) + b"".join(encode_data(v) for v in value)
    raise TypeError(f"cannot encode {type(value).__name__}")


def write_mmdb(
    path: Path,
    networks: Iterable[Tuple[str, Dict[str, Any]]],
    *,
    database_type: str = "GeoLite2-City",
    description: str = "velmora demo database",
    languages: Tuple[str, ...] = ("en",),
    build_epoch: Optional[int] = None,
) -> Path:
    """Write an IPv6 MaxMind DB (record size 24) holding `networks`.

    `networks` pairs a network in CIDR form with its record.  IPv4 networks
    are stored under ::/96, where readers look IPv4 addresses up.  More
    specific networks win over the less specific ones that contain them.
    """
    entries: List[Tuple[int, int, int]] = []  # (prefix length, bits, data index)
    records: List[bytes] = []
    for cidr, record in networks:
        net = ipaddress.ip_network(cidr, strict=True)
        bits = int(net.network_address)
        plen = net.prefixlen
        if net.version == 4:
            plen += 96
        if plen == 0:
            raise ValueError("a network must have a prefix of at least one bit")
        records.append(encode_data(record))
        entries.append((plen, bits, len(records) - 1))

    # Binary trie over 128-bit keys.  A record is None (no data),
    # ("n", node index) or ("d", data index).
    nodes: List[List[Optional[Tuple[str, int]]]] = [[None, None]]
    for plen, bits, data_index in sorted(entries, key=lambda e: e[0]):
        node = 0
        for depth in range(plen):
            bit = (bits >> (127 - depth)) & 1
            if depth == plen - 1:
                nodes[node][bit] = ("d", data_index)
                break
            rec = nodes[node][bit]
            if rec is None or rec[0] == "d":
                # Split: the new node inherits what the record held.
                nodes.append([rec, rec])
                nodes[node][bit] = ("n", len(nodes) - 1)
                node = len(nodes) - 1
            else:
                node = rec[1]

    node_count = len(nodes)
    offsets = []
    data = bytearray()
    for blob in records:
        offsets.append(len(data))
        data += blob

    def value(rec: Optional[Tuple[str, int]]) -> int:
        if rec is None:
            return node_count
        if rec[0] == "n":
            return rec[1]
        return node_count + 16 + offsets[rec[1]]

    tree = bytearray()
    for left, right in nodes:
        lv, rv = value(left), value(right)
        if max(lv, rv) >= 1 << 24:
            raise ValueError("database too large for 24-bit records")
        tree += lv.to_bytes(3, "big") + rv.to_bytes(3, "big")

    metadata = {
        "binary_format_major_version": U16(2),
        "binary_format_minor_version": U16(0),
        "build_epoch": U64(int(time.time()) if build_epoch is None else build_epoch),
        "database_type": database_type,
        "description": {"en": description},
        "ip_version": U16(6),
        "languages": list(languages),
        "node_count": U32(node_count),
        "record_size": U16(24),
    }
    blob = bytes(tree) + bytes(16) + bytes(data) + METADATA_MARKER + encode_data(metadata)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    _atomic_write(path, blob)
    return path


def _city(geoname_id: int, city: str, country_iso: str, country: str,
          continent_code: str, continent: str, lat: float, lon: float,
          time_zone: str) -> Dict[str, Any]:
    return {
        "city": {"geoname_id": U32(geoname_id), "names": {"en": city}},
        "continent": {"code": continent_code, "names": {"en": continent}},
        "country": {"iso_code": country_iso, "names": {"en": country}},
        "location": {
            "accuracy_radius": U16(20),
            "latitude": lat,
            "longitude": lon,
            "time_zone": time_zone,
        },
    }


#: The demo database: the documentation and loopback ranges only.
DEMO_NETWORKS: List[Tuple[str, Dict[str, Any]]] = [
    ("127.0.0.0/8", _city(1, "Loopback", "ZZ", "This Machine", "ZZ", "Nowhere",
                          0.0, 0.0, "UTC")),
    ("192.0.2.0/24", _city(2950159, "Berlin", "DE", "Germany", "EU", "Europe",
                           52.5244, 13.4105, "Europe/Berlin")),
    ("198.51.100.0/24", _city(1850147, "Tokyo", "JP", "Japan", "AS", "Asia",
                              35.6895, 139.6917, "Asia/Tokyo")),
    ("198.51.100.128/25", _city(1853909, "Osaka", "JP", "Japan", "AS", "Asia",
                                34.6937, 135.5022, "Asia/Tokyo")),
    ("203.0.113.0/24", _city(5128581, "New York", "US", "United States", "NA",
                             "North America", 40.7143, -74.006, "America/New_York")),
    ("2001:db8::/32", _city(3448439, "São Paulo", "BR", "Brazil", "SA",
                            "South America", -23.5475, -46.6361, "America/Sao_Paulo")),
]


# ---------------------------------------------------------------------------
# Browser archive and font pack
# ---------------------------------------------------------------------------

def host_platform_key() -> str:
    """The manifest's key for this host: OS type, a hyphen, the architecture."""
    if sys.platform.startswith("linux"):
        os_type = "linux"
    elif sys.platform == "darwin":
        os_type = "macos"
    elif sys.platform == "win32":
        os_type = "windows"
    else:
        raise RuntimeError(f"unsupported platform: {sys.platform}")
    machine = platform.machine().lower()
    arch = {"x86_64": "amd64", "amd64": "amd64", "aarch64": "arm64", "arm64": "arm64"}.get(machine, machine)
    return f"{os_type}-{arch}"


def find_system_chromium(root: Path = SYSTEM_CHROMIUM) -> Optional[Path]:
    """The directory of the machine's Chromium build, if it has one."""
    for name in ("chromium", "chrome"):
        exe = root / name
        if exe.is_file() and os.access(exe, os.X_OK):
            return exe
    return None


STUB_BROWSER = """#!/bin/sh
# Stand-in for the murkpane browser: the machine that made this demo
# CDN had no Chromium installed.
here="$(dirname "$0")"
case "${1:-}" in
    --version)
        printf 'murkpane stand-in '
        cat "$here/murkpane-release.json" 2>/dev/null || echo
        ;;
    *)
        echo "murkpane stand-in: this is not a real browser" >&2
        exit 1
        ;;
esac
"""


def _zip_add_file(zf: zipfile.ZipFile, src: Path, arcname: str) -> None:
    info = zipfile.ZipInfo.from_file(src, arcname)
    info.compress_type = zipfile.ZIP_DEFLATED
    with open(src, "rb") as f, zf.open(info, "w") as out:
        shutil.copyfileobj(f, out, 1 << 20)


def build_browser_archive(out: Path, browser: str = "auto") -> str:
    """Write the base browser archive (entries under chromium/) and describe it.

    `browser` is "auto" (the machine's Chromium, else the stand-in), "stub"
    (always the stand-in) or the path of a Chromium directory.
    """
    exe: Optional[Path] = None
    if browser == "auto":
        exe = find_system_chromium()
    elif browser != "stub":
        exe = find_system_chromium(Path(browser))
        if exe is None:
            raise RuntimeError(f"no chromium or chrome executable in {browser}")
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".part")
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        if exe is None:
            info = zipfile.ZipInfo("chromium/chrome", date_time=time.localtime()[:6])
            info.external_attr = (stat.S_IFREG | 0o755) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, STUB_BROWSER)
            description = "stand-in executable"
        else:
            src = exe.parent
            for dirpath, dirnames, filenames in os.walk(src):
                dirnames.sort()
                for name in sorted(filenames):
                    path = Path(dirpath, name)
                    if not path.is_file():  # dangling link, socket, ...
                        continue
                    rel = path.relative_to(src).as_posix()
                    # The package expects the executable to be called chrome.
                    if path == exe:
                        rel = "chrome"
                    _zip_add_file(zf, path, "chromium/" + rel)
            description = f"Chromium from {src}"
    os.replace(tmp, out)
    return description


def _font_files(font_root: Path) -> List[Path]:
    seen = set()
    found = []
    for dirpath, dirnames, filenames in os.walk(font_root):
        dirnames.sort()
        for name in sorted(filenames):
            path = Path(dirpath, name)
            if path.suffix.lower() not in FONT_SUFFIXES or not path.is_file():
                continue
            real = path.resolve()
            if real in seen:
                continue
            seen.add(real)
            found.append(path)
    return found


def build_font_pack(out: Path, font_root: Path = SYSTEM_FONTS, dir_name: str = "fonts") -> Dict[str, int]:
    """Write the font pack: <dir_name>/{windows,macos,linux}/... from real font files.

    Returns the number of files per OS type.  Raises RuntimeError when the
    machine has no font files.
    """
    files = _font_files(font_root)
    if not files:
        raise RuntimeError(f"no font files under {font_root} (install fonts-dejavu-core)")
    counts = {}
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".part")
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        for os_type in ("windows", "macos", "linux"):
            total = 0
            counts[os_type] = 0
            for path in files:
                size = path.stat().st_size
                if counts[os_type] and total + size > FONTS_PER_OS_LIMIT:
                    break
                total += size
                # linux keeps the system's layout; the others get a flat folder.
                rel = path.relative_to(font_root).as_posix() if os_type == "linux" else path.name
                _zip_add_file(zf, path, f"{dir_name}/{os_type}/{rel}")
                counts[os_type] += 1
    os.replace(tmp, out)
    return counts


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def _atomic_write(path: Path, data: bytes) -> None:
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix="." + path.name + ".")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------------------
# The CDN: content on disk and the HTTP server
# ---------------------------------------------------------------------------

class DemoCDN:
    """Content under `root` (www/ is served, cache/ keeps the base archive)."""

    def __init__(self, root: Path) -> None:
        self.root = Path(root).resolve()
        self.www = self.root / "www"
        self.cache = self.root / "cache"
        self.server: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None
        self.log_file: Optional[Path] = None
        self._log_lock = threading.Lock()

    # -- content -------------------------------------------------------------
    def prepare(self, browser: str = "auto", font_root: Path = SYSTEM_FONTS) -> Dict[str, Any]:
        """Build everything and publish the first release; reuses a base
        browser archive made earlier from the same source."""
        base = self.cache / "browser-base.zip"
        stamp = self.cache / "browser-base.json"
        source = self._browser_source(browser)
        made = _read_json(stamp) if base.is_file() else None
        if not (isinstance(made, dict) and made.get("source") == source):
            base.unlink(missing_ok=True)
            stamp.unlink(missing_ok=True)
            made = {"source": source, "description": build_browser_archive(base, browser)}
            stamp.parent.mkdir(parents=True, exist_ok=True)
            stamp.write_text(json.dumps(made))
        if self.www.exists():
            shutil.rmtree(self.www)
        fonts = build_font_pack(self.www / FONTS_PATH, font_root)
        write_mmdb(self.www / GEOLITE2_PATH, DEMO_NETWORKS)
        version, build = FIRST_RELEASE
        archive = self.publish(version, build)
        return {"browser": made["description"], "fonts": fonts, "archive": archive}

    def _browser_source(self, browser: str) -> Dict[str, Any]:
        exe = None
        if browser == "auto":
            exe = find_system_chromium()
        elif browser != "stub":
            exe = find_system_chromium(Path(browser))
        if exe is None:
            return {"kind": "stub", "script": len(STUB_BROWSER)}
        st = exe.stat()
        return {"kind": "chromium", "exe": str(exe), "size": st.st_size, "mtime": st.st_mtime}

    def publish(self, version: str, build: int) -> Path:
        """Publish a release: its archive (the base plus a release note) and
        a manifest that names it.  The manifest is replaced atomically."""
        base = self.cache / "browser-base.zip"
        if not base.is_file():
            raise RuntimeError(f"{base} is missing: run prepare first")
        key = host_platform_key()
        rel = f"murkpane/{version}-b{build}/murkpane-{key}.zip"
        archive = self.www / "spaces" / rel
        archive.parent.mkdir(parents=True, exist_ok=True)
        tmp = archive.with_name(archive.name + ".part")
        shutil.copyfile(base, tmp)
        note = {"name": "murkpane", "version": version, "build": build}
        with zipfile.ZipFile(tmp, "a") as zf:
            zf.writestr("chromium/murkpane-release.json", json.dumps(note) + "\n")
        os.replace(tmp, archive)
        manifest = {"chromium": {
            "version": version,
            "build": build,
            "files": {key: rel},
            "sha256": {key: _sha256(archive)},
        }}
        path = self.www / MANIFEST_PATH
        path.parent.mkdir(parents=True, exist_ok=True)
        _atomic_write(path, json.dumps(manifest, indent=2).encode())
        return archive

    # -- server --------------------------------------------------------------
    @property
    def base_url(self) -> str:
        if self.server is None:
            raise RuntimeError("the demo CDN is not running")
        host, port = self.server.server_address[:2]
        return f"http://{host}:{port}"

    def env(self) -> Dict[str, str]:
        """The package's settings that point it at this CDN."""
        base = self.base_url
        return {
            "VELMORA_CDN_BASE_URL": base + "/cdn",
            "VELMORA_SPACES_BASE_URL": base + "/spaces",
            "VELMORA_MANIFEST_URL": base + "/" + MANIFEST_PATH,
            "VELMORA_API_KEY": DEMO_API_KEY,
            "VELMORA_GEOLITE2_URL": base + GEOLITE2_SHORT_LINK,
        }

    def start(self, port: int = 0) -> "DemoCDN":
        self.server = ThreadingHTTPServer(("127.0.0.1", port), _handler(self))
        self.server.daemon_threads = True
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def __enter__(self) -> "DemoCDN":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def log(self, line: str) -> None:
        if self.log_file is not None:
            with self._log_lock, open(self.log_file, "a") as f:
                f.write(line + "\n")


def _read_json(path: Path) -> Any:
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


def _handler(cdn: DemoCDN):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "velmora-demo-cdn"

        def log_message(self, fmt: str, *args: Any) -> None:
            cdn.log("%s %s" % (self.log_date_time_string(), fmt % args))

        def do_HEAD(self) -> None:
            self._answer(head=True)

        def do_GET(self) -> None:
            self._answer(head=False)

        def _answer(self, head: bool) -> None:
            url = urlsplit(self.path)
            if url.path == GEOLITE2_SHORT_LINK:
                send_whole(self, 302, b"", head, [("Location", "/" + GEOLITE2_PATH)])
                return
            if url.path.startswith("/cdn/"):
                if parse_qs(url.query).get("apiKey") != [DEMO_API_KEY]:
                    send_whole(self, 403, b"forbidden: wrong or missing apiKey\n", head)
                    return
            target = (cdn.www / url.path.lstrip("/")).resolve()
            if cdn.www not in target.parents or not target.is_file():
                send_whole(self, 404, b"not found\n", head)
                return
            self._file(target, head)

        def _file(self, path: Path, head: bool) -> None:
            size = path.stat().st_size
            etag, last_modified = file_validators(path)
            part = part_asked(self.headers, size, etag, last_modified)
            start = part.start
            ctype = "application/json" if path.suffix == ".json" else "application/octet-stream"
            headers = [("Content-Type", ctype), ("Content-Length", str(size - start)),
                       ("ETag", etag), ("Last-Modified", last_modified)]
            if not send_head(self, part, size, headers) or head:
                return
            try:
                with open(path, "rb") as f:
                    f.seek(start)
                    while chunk := f.read(1 << 20):
                        self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------

def _serve(args: argparse.Namespace) -> int:
    cdn = DemoCDN(args.root)
    if not (cdn.www / MANIFEST_PATH).is_file():
        raise RuntimeError(f"nothing to serve under {cdn.www}: run prepare first")
    cdn.log_file = args.log
    cdn.start(args.port)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    if args.env_file:
        lines = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in cdn.env().items())
        _atomic_write(Path(args.env_file).resolve(), lines.encode())
    print(f"demo CDN serving {cdn.www} at {cdn.base_url}", file=sys.stderr, flush=True)
    try:
        stop.wait()
    finally:
        cdn.stop()
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="demo_cdn.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("prepare", help="build the content and publish the first release")
    p.add_argument("--root", type=Path, required=True)
    p.add_argument("--browser", default="auto",
                   help="auto (the machine's Chromium, else a stand-in), stub, or a Chromium directory")
    p.add_argument("--fonts", type=Path, default=SYSTEM_FONTS, help="where the font files come from")
    p = sub.add_parser("publish", help="publish a new release in the manifest")
    p.add_argument("--root", type=Path, required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--build", type=int, required=True)
    p = sub.add_parser("serve", help="serve the content on 127.0.0.1")
    p.add_argument("--root", type=Path, required=True)
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--env-file", type=Path, help="write the package settings here once listening")
    p.add_argument("--log", type=Path, help="append an access log here")
    args = parser.parse_args(argv)
    try:
        if args.command == "prepare":
            made = DemoCDN(args.root).prepare(args.browser, args.fonts)
            fonts = ", ".join(f"{k} {v}" for k, v in made["fonts"].items())
            print(f"browser archive: {made['browser']}")
            print(f"font pack: {fonts} files")
            print(f"release 1.0.0 build 1: {made['archive']}")
        elif args.command == "publish":
            archive = DemoCDN(args.root).publish(args.version, args.build)
            print(f"release {args.version} build {args.build}: {archive}")
        else:
            return _serve(args)
    except (OSError, RuntimeError, ValueError) as exc:
        print(f"demo_cdn.py: error: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
