"""Helpers for the font pack tests: real font pack archives, a stand-in curl
that records its argument list, a server body held back until a gate opens,
and the child process used by the cross-process race.

Run as a script it is that child: it calls ``download_fonts()`` once, logs
every freshen record to standard error (one line each, flushed) and prints
the returned path.
"""

from __future__ import annotations

import io
import json
import os
import stat
import sys
import threading
import time
import zipfile
from pathlib import Path
from typing import Callable, Iterable, Optional

FONTS_ROUTE = "/files/fonts.zip"
API_KEY = "k3y"
OS_TYPES = ("windows", "macos", "linux")
MIB = 1 << 20


def _font_bytes() -> bytes:
    """Bytes of a real TrueType font when the machine has one, else a stand-in."""
    root = Path("/usr/share/fonts")
    if root.is_dir():
        fonts = sorted(root.rglob("*.ttf"), key=lambda p: p.stat().st_size)
        if fonts:
            return fonts[0].read_bytes()
    return b"\x00\x01\x00\x00" + bytes(range(256)) * 4


FONT = _font_bytes()

# A small pack: several files per OS type, some in nested directories.
STANDARD_LAYOUT = {
    "windows": ["arial.ttf", "segoeui.ttf", "sub/tahoma.ttf"],
    "macos": ["Helvetica.ttc", "Supplemental/Georgia.ttf"],
    "linux": ["DejaVuSans.ttf"],
}


def font_zip(layout: Optional[dict] = None, extra: Iterable[str] = (), root: str = "fonts",
             compression: int = zipfile.ZIP_DEFLATED, outside: Iterable[str] = ()) -> bytes:
    """A font pack archive: entries "<root>/<os_type>/<file>", `extra` paths
    below <root>, and `outside` entries named exactly as given."""
    layout = STANDARD_LAYOUT if layout is None else layout
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        for os_type, files in layout.items():
            for name in files:
                zf.writestr(f"{root}/{os_type}/{name}", FONT)
        for name in extra:
            zf.writestr(f"{root}/{name}", FONT)
        for name in outside:
            zf.writestr(zipfile.ZipInfo(name), b"planted by the archive")
    return buf.getvalue()


def font_zip_of_size(size: int, root: str = "fonts") -> bytes:
    """A valid one-font archive of exactly `size` bytes (stored, padded)."""
    name = f"{root}/linux/pad.ttf"

    def build(n: int) -> bytes:
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as zf:
            zf.writestr(name, bytes(n))
        return buf.getvalue()

    overhead = len(build(0))
    data = build(size - overhead)
    assert len(data) == size
    return data


def random_font_zip(size: int, root: str = "fonts") -> bytes:
    """A stored archive of at least `size` bytes that does not compress."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as zf:
        for os_type in OS_TYPES:
            zf.writestr(f"{root}/{os_type}/big.ttf", os.urandom(size // 3 + 1))
    return buf.getvalue()


def expected_files(layout: Optional[dict] = None) -> dict:
    layout = STANDARD_LAYOUT if layout is None else layout
    return {os_type: len(files) for os_type, files in layout.items()}


def write_pack(fonts_dir: Path, layout: Optional[dict] = None) -> None:
    """Puts a complete pack on disk, as an earlier download would have."""
    layout = STANDARD_LAYOUT if layout is None else layout
    for os_type, files in layout.items():
        for name in files:
            p = fonts_dir / os_type / name
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(FONT)


# ---- stand-in curl -----------------------------------------------------------

FAKE_CURL = """#!{python}
# Stand-in curl: records its arguments, optionally writes the output file,
# prints to standard error and exits with the configured status.
import json, shutil, sys
args = sys.argv[1:]
with open({record!r}, "a") as f:
    f.write(json.dumps(args) + "\\n")
out = args[args.index("-o") + 1]
source = {source!r}
if source is not None:
    shutil.copyfile(source, out)
sys.stderr.write({stderr!r})
sys.exit({status})
"""


class FakeCurl:
    """A `curl` on PATH whose exit status, output file and standard error are fixed."""

    def __init__(self, bin_dir: Path, status: int = 0, source: Optional[Path] = None,
                 stderr: str = "") -> None:
        bin_dir.mkdir(parents=True, exist_ok=True)
        self.record = bin_dir / "curl-calls.jsonl"
        self.path = bin_dir / "curl"
        self.path.write_text(FAKE_CURL.format(python=sys.executable, record=str(self.record),
                                              source=None if source is None else str(source),
                                              stderr=stderr, status=status))
        self.path.chmod(self.path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    @property
    def calls(self) -> list:
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]


# ---- server body held back until the test lets it go -----------------------------

def gated_body(data: bytes, gate: threading.Event, chunk: int = 64 * 1024,
               wait: float = 120.0) -> Callable[[], Iterable[bytes]]:
    """A body that starts only once `gate` is set (or `wait` seconds passed)."""

    def gen():
        gate.wait(wait)
        for i in range(0, len(data), chunk):
            yield data[i:i + chunk]

    return gen


def wait_until(predicate: Callable[[], bool], what: str, timeout: float = 120.0,
               interval: float = 0.01) -> None:
    """Polls until `predicate()` holds; a hang becomes a clear failure."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(interval)


def blocked_flock_waiters(path: Path) -> int:
    """How many flock requests on `path` are blocked right now (from /proc/locks)."""
    ino = os.stat(path).st_ino
    count = 0
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if "->" not in fields or "FLOCK" not in fields:
                continue
            # "<n>: -> FLOCK ADVISORY WRITE <pid> <maj>:<min>:<inode> <start> <end>"
            dev_ino = fields[fields.index("FLOCK") + 4]
            if dev_ino.rsplit(":", 1)[-1] == str(ino):
                count += 1
    return count


# ---- the child process of the cross-process race -------------------------------

def _child_main() -> None:
    import logging

    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    log = logging.getLogger("velmora.updater.freshen")
    log.addHandler(handler)
    log.setLevel(logging.DEBUG)

    from velmora.updater import freshen

    result = freshen.download_fonts()
    print(result, flush=True)


if __name__ == "__main__":
    _child_main()
