"""Helpers for the font pack tests: real font pack archives, a stand-in curl
that records its argument list, a server body held back until a gate opens,
and the child process used by the cross-process race.

Run as a script it is that child: it logs every freshen record to standard
error (one line each, flushed) and then

- with no arguments calls ``download_fonts()`` once and prints the returned
  path;
- with ``force`` calls ``download_fonts(force=True)`` once, the same way;
- with ``die-at CALL N [force]`` does the same, after arranging that the
  process SIGKILLs itself just before its N-th call of CALL (``extract`` of
  a zip member, or ``os.rename``, ``os.replace``, ``os.unlink``, ``os.rmdir``);
- with ``race THREADS STAGGER LAYOUT_JSON`` starts THREADS threads, each one
  after its own share of STAGGER seconds, that call ``ensure_fonts()`` and,
  the moment the call returns, compare the fonts directory with the layout;
  one JSON line per thread on standard output tells what it found.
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
             compression: int = zipfile.ZIP_DEFLATED, outside: Iterable[str] = (),
             content: bytes = FONT) -> bytes:
    """A font pack archive: entries "<root>/<os_type>/<file>" holding `content`,
    `extra` paths below <root>, and `outside` entries named exactly as given."""
    layout = STANDARD_LAYOUT if layout is None else layout
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        for os_type, files in layout.items():
            for name in files:
                zf.writestr(f"{root}/{os_type}/{name}", content)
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


def write_pack(fonts_dir: Path, layout: Optional[dict] = None, content: bytes = FONT) -> None:
    """Puts a complete pack on disk, as an earlier download would have."""
    layout = STANDARD_LAYOUT if layout is None else layout
    for os_type, files in layout.items():
        for name in files:
            p = fonts_dir / os_type / name
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(content)


# ---- stand-in curl -----------------------------------------------------------

FAKE_CURL = """#!{python}
# Stand-in curl: records its arguments and the config file it is given (text
# and mode), optionally writes the output file, prints to standard error and
# exits with the configured status.
import json, os, shutil, sys
args = sys.argv[1:]
with open({record!r}, "a") as f:
    f.write(json.dumps(args) + "\\n")
if "-K" in args:
    config = args[args.index("-K") + 1]
    with open({configs!r}, "a") as f:
        f.write(json.dumps([open(config).read(), os.stat(config).st_mode & 0o7777]) + "\\n")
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
        self.config_record = bin_dir / "curl-configs.jsonl"
        self.path = bin_dir / "curl"
        self.path.write_text(FAKE_CURL.format(python=sys.executable, record=str(self.record),
                                              configs=str(self.config_record),
                                              source=None if source is None else str(source),
                                              stderr=stderr, status=status))
        self.path.chmod(self.path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    @property
    def calls(self) -> list:
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    @property
    def configs(self) -> list:
        """(text, mode) of the config file of each call that had one."""
        if not self.config_record.exists():
            return []
        return [tuple(json.loads(line)) for line in self.config_record.read_text().splitlines()]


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


# ---- child processes run from the tests ----------------------------------------

def child_env(home: Path, tmp: Path, cdn_base: str) -> dict:
    """The environment of a child that provisions fonts for `home` from the local CDN."""
    src = Path(__file__).resolve().parents[1] / "python" / "src"
    return dict(os.environ, VELMORA_HOME=str(home), TMPDIR=str(tmp), PYTHONPATH=str(src),
                VELMORA_CDN_BASE_URL=cdn_base, VELMORA_API_KEY=API_KEY)


class Child:
    """This file run as a child process; its output lines are collected as they come."""

    def __init__(self, env: dict, *args: str) -> None:
        import subprocess

        self.proc = subprocess.Popen([sys.executable, __file__, *args], env=env, text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out: list = []
        self.log: list = []
        self._pumps = [threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
                       for stream, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.log))]
        for t in self._pumps:
            t.start()

    @staticmethod
    def _pump(stream, sink: list) -> None:
        with stream:
            for line in stream:
                sink.append(line.rstrip("\n"))

    def wait(self, timeout: float = 120.0) -> int:
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for t in self._pumps:
                t.join(timeout)
        return self.proc.returncode

    def kill(self) -> None:
        """SIGKILL, then reap."""
        self.proc.kill()
        self.wait()


# ---- the child process of the cross-process race -------------------------------

def _child_main() -> None:
    import logging

    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    log = logging.getLogger("velmora.updater.freshen")
    log.addHandler(handler)
    log.setLevel(logging.DEBUG)

    from velmora.updater import freshen

    args = sys.argv[1:]
    if args[:1] == ["race"]:
        _race(freshen, int(args[1]), float(args[2]), json.loads(args[3]))
        return
    if args[:1] == ["die-at"]:
        _die_at(args[1], int(args[2]))
        args = args[3:]
    result = freshen.download_fonts(force=args[:1] == ["force"])
    print(result, flush=True)


def _die_at(call: str, n: int) -> None:
    import signal

    calls = 0
    owner, name = (zipfile.ZipFile, "extract") if call == "extract" else (os, call)
    original = getattr(owner, name)

    def counted(*args, **kwargs):
        nonlocal calls
        calls += 1
        if calls == n:
            os.kill(os.getpid(), signal.SIGKILL)
        return original(*args, **kwargs)

    setattr(owner, name, counted)


def pack_problems(fonts_dir: Path, layout: dict, content: bytes = FONT) -> list:
    """How the pack under `fonts_dir` differs from `layout` (empty: complete and intact)."""
    problems = []
    for os_type, files in layout.items():
        for name in files:
            p = fonts_dir / os_type / name
            try:
                if p.read_bytes() != content:
                    problems.append(f"{os_type}/{name}: wrong content")
            except OSError as e:
                problems.append(f"{os_type}/{name}: {e.strerror}")
    return problems


def _race(freshen, threads: int, stagger: float, layout: dict) -> None:
    import random

    out_lock = threading.Lock()

    def caller(i: int) -> None:
        time.sleep(random.uniform(0, stagger))
        try:
            result = freshen.ensure_fonts()
            report = {"thread": i, "result": str(result), "problems": pack_problems(Path(result), layout)}
        except Exception as e:  # reported to the test
            report = {"thread": i, "error": f"{type(e).__name__}: {e}"}
        with out_lock:
            print(json.dumps(report), flush=True)

    workers = [threading.Thread(target=caller, args=(i,), name=f"caller-{i}") for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()


if __name__ == "__main__":
    _child_main()
