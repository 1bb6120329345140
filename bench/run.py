"""The benchmark suite: what users pay per call and per install, each figure
measured against its limit in the same run.

    python bench/run.py [--quick] [--only 1,2,...]

Every timed figure interleaves the project's runs with the limit's runs and
takes the median of the paired ratios (and the minimum of each side for the
times shown), so a busy machine slows both sides alike and leaves the ratio
where it is.  A figure whose code is not built yet prints "n/a (not built
yet)" instead of a number.

Figures:
  1  per-call frame cost: VersionManager.get_download_url on a small dict
     against a plain Python method with the same body;
  2  hot paths (ensure_fonts with the pack on disk, is_mitmproxy_running,
     fetch_manifest on a fresh cache, ensure_geolite2_db on a fresh file,
     ensure_latest_chromium after the once-per-process check) against the
     same library calls written as plain Python here, with the distance to
     the bare system calls beside them;
  3  import of the three modules in a fresh process (requests already
     imported) against importing the standard modules their namespaces bind,
     in CPU time of the child (byte-code caches in place, as installed);
  4  a full update of a 200 MB / 5,000-file archive from the local HTTP server
     (curl route) against curl -o, unzip -q and a find/chmod pass;
  5  peak memory of the requests route downloading 500 MB, against 64 MB above
     the interpreter's baseline.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import logging
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from datetime import datetime, timedelta
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "python" / "src"
CACHE = ROOT / "build" / "bench-cache"
sys.path.insert(0, str(SRC))
sys.path.insert(0, str(ROOT / "tests"))

NA = "n/a (not built yet)"
MiB = 1 << 20

# The modules only emit records; keep warnings of set-up steps off the
# terminal without touching the levels the timed calls see.
logging.getLogger("velmora").addHandler(logging.NullHandler())


class NotBuilt(Exception):
    """The function under test is still a stub."""


@contextlib.contextmanager
def probing(what: str):
    """A first call that fails means the function is not built yet."""
    try:
        yield
    except NotBuilt:
        raise
    except Exception as e:
        raise NotBuilt(f"{what}: {type(e).__name__}") from e


# ---- timing -----------------------------------------------------------------

UNROLL = 10
# In-process loops are timed in the thread's CPU time: time spent waiting
# for a core on a busy machine is not the code's.
CLOCK = time.thread_time_ns


def _loop(fn, args=()):
    """A timing loop calling fn(*args) UNROLL times per iteration."""
    call = "f(*a)" if args else "f()"
    src = (
        "def loop(n, f, a, clock):\n"
        "    t = clock()\n"
        "    for _ in range(n):\n"
        + "".join(f"        {call}\n" for _ in range(UNROLL))
        + "    return clock() - t\n"
    )
    ns: dict = {}
    exec(compile(src, "<bench-loop>", "exec"), ns)
    loop = ns["loop"]
    return lambda n: loop(n, fn, args, CLOCK)


def calibrate(run, budget_ns: float) -> int:
    n = 1
    while True:
        t = run(n)
        if t >= budget_ns / 4 or n >= 1 << 24:
            return max(1, int(n * budget_ns / max(t, 1)))
        n *= 4


def paired(runs: dict, repeat: int, budget_ns: float = 20e6) -> dict:
    """Interleaved timing of several loops (name -> run(n) -> ns).

    Each round runs every loop once, in an order that rotates from round to
    round.  Returns name -> list of per-call times (ns), one per round."""
    names = list(runs)
    n = min(calibrate(runs[k], budget_ns) for k in names)
    for k in names:  # warm-up: specialisation, caches
        runs[k](max(1, n // 4))
    out = {k: [] for k in names}
    for r in range(repeat):
        order = names[r % len(names):] + names[:r % len(names)]
        for k in order:
            out[k].append(runs[k](n) / (n * UNROLL))
    return out


def ratio_of(times: dict, a: str, b: str) -> float:
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def paired_once(fns: dict, repeat: int) -> dict:
    """Interleaved wall-clock timing of one-shot jobs (name -> fn() -> ns)."""
    names = list(fns)
    out = {k: [] for k in names}
    for r in range(repeat):
        order = names[r % len(names):] + names[:r % len(names)]
        for k in order:
            out[k].append(fns[k]())
    return out


# ---- the table --------------------------------------------------------------

ROWS: list[tuple] = []


def fmt_ns(ns: float) -> str:
    if ns < 1_000:
        return f"{ns:.1f} ns"
    if ns < 1_000_000:
        return f"{ns / 1000:.2f} us"
    if ns < 10_000_000_000:
        return f"{ns / 1e6:.1f} ms"
    return f"{ns / 1e9:.2f} s"


def row(figure, project="", limit="", ratio=None, target=None, floor=""):
    status = ""
    if ratio is not None and target is not None:
        status = "ok" if ratio <= target else "MISS"
    ROWS.append((figure, project, limit,
                 "" if ratio is None else f"{ratio:.2f}",
                 "" if target is None else f"<= {target:g}", status, floor))
    print(f"  {figure}: {project} vs {limit}"
          + ("" if ratio is None else f" -> {ratio:.3f}") + (f"  [{floor}]" if floor else ""),
          file=sys.stderr, flush=True)


def na_row(figure, why="", target=None):
    ROWS.append((figure, NA, "", "", "" if target is None else f"<= {target:g}", "",
                 f"({why})" if why else ""))
    print(f"  {figure}: {NA} {why}", file=sys.stderr, flush=True)


def print_table() -> None:
    head = ("figure", "project", "limit", "ratio", "target", "", "vs floor")
    widths = [max(len(str(r[i])) for r in ROWS + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    print(line(head))
    print("  ".join("-" * w for w in widths))
    for r in ROWS:
        print(line(r))


@contextlib.contextmanager
def captured(logger_name: str):
    """Collects the messages of one logger at every level (for the probes)."""
    logger = logging.getLogger(logger_name)
    records: list[str] = []

    class H(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    h = H(logging.DEBUG)
    old = logger.level
    logger.addHandler(h)
    logger.setLevel(logging.DEBUG)
    try:
        yield records
    finally:
        logger.removeHandler(h)
        logger.setLevel(old)


def expect_log(records, prefix: str) -> None:
    if not any(m.startswith(prefix) for m in records):
        raise NotBuilt(prefix)


# ---- figure 1: frame overhead -------------------------------------------------

def figure_1(quick: bool) -> None:
    from velmora.updater.buildbook import VersionManager

    class Plain:
        def get_download_url(self, file_info):
            return file_info.get("downloadUrl", "")

    vm = VersionManager(Path(tempfile.gettempdir()) / "velmora-bench-unused")
    plain = Plain()
    info = {"name": "murkpane-linux.zip", "version": "1.0.0",
            "downloadUrl": "https://cdn.example/files/builds/murkpane-linux.zip"}

    def method_loop(obj):
        src = (
            "def loop(n, o, d, clock):\n"
            "    t = clock()\n"
            "    for _ in range(n):\n"
            + "".join("        o.get_download_url(d)\n" for _ in range(UNROLL))
            + "    return clock() - t\n"
        )
        ns: dict = {}
        exec(compile(src, "<bench-loop>", "exec"), ns)
        loop = ns["loop"]
        return lambda n: loop(n, obj, info, CLOCK)

    assert vm.get_download_url(info) == plain.get_download_url(info)
    t = paired({"project": method_loop(vm), "limit": method_loop(plain)},
               repeat=61 if quick else 201, budget_ns=2e6)
    row("1 frame: get_download_url(small dict)",
        fmt_ns(min(t["project"])), fmt_ns(min(t["limit"])),
        ratio_of(t, "project", "limit"), 0.8)


# ---- figure 2: hot paths --------------------------------------------------------

def floor_stat(*paths):
    def f():
        for p in paths:
            os.stat(p)
    return f


def floor_scandir(*paths):
    def f():
        for p in paths:
            os.stat(p)
            with os.scandir(p) as it:
                next(it, None)
    return f


# Targets of the hot paths (ratio to the same calls in plain Python), and
# of each of them with a pass-through patch on one function it stands for
# (which sends it down the library route: the guard must cost nothing).
HOT_TARGETS = {"ensure_fonts": 0.3, "is_mitmproxy_running": 0.3, "fetch_manifest": 0.5,
               "ensure_geolite2_db": 0.5, "ensure_latest_chromium": 0.5, "needs_update": 0.8}
PATCHED_TARGET = 1.05


def hot_target(label: str) -> float:
    """The target of a row labelled "2 <function>(), <case>"."""
    return HOT_TARGETS[label.split()[1].split("(")[0]]


@contextlib.contextmanager
def passthrough(owner, name):
    """owner.name replaced by a plain wrapper that calls the original."""
    original = getattr(owner, name)

    def wrapper(*a, **k):
        return original(*a, **k)
    setattr(owner, name, wrapper)
    try:
        yield
    finally:
        setattr(owner, name, original)


def hot(label, project, limit, floor, floor_label, quick, patch=None):
    """One hot-path row; with patch=(owner, name) a second row with that
    function replaced by a pass-through on both sides."""
    target = hot_target(label)
    t = paired({"project": _loop(project), "limit": _loop(limit), "floor": _loop(floor)},
               repeat=11 if quick else 31, budget_ns=15e6)
    row(label, fmt_ns(min(t["project"])), fmt_ns(min(t["limit"])),
        ratio_of(t, "project", "limit"), target,
        f"{ratio_of(t, 'project', 'floor'):.1f}x {floor_label} ({fmt_ns(min(t['floor']))})")
    if patch is None:
        return
    owner, name = patch
    with passthrough(owner, name):
        t = paired({"project": _loop(project), "limit": _loop(limit)},
                   repeat=11 if quick else 31, budget_ns=15e6)
    shown = f"{getattr(owner, '__name__', owner)}.{name}"
    row(f"{label.split(',')[0]}, {shown} patched", fmt_ns(min(t["project"])),
        fmt_ns(min(t["limit"])), ratio_of(t, "project", "limit"), PATCHED_TARGET)


def fig2_fonts(quick, work: Path) -> None:
    label = "2 ensure_fonts(), pack on disk"
    from velmora import paths
    from velmora.updater import freshen

    home = work / "fonts-home"
    os.environ["VELMORA_HOME"] = str(home)
    fonts = paths.get_fonts_dir()
    for os_type in ("windows", "macos", "linux"):
        (fonts / os_type).mkdir(parents=True, exist_ok=True)
        (fonts / os_type / "Arial.ttf").write_bytes(b"\0" * 64)
    with probing("first call"), captured("velmora.updater.freshen") as logs:
        first = freshen.ensure_fonts()
        second = freshen.ensure_fonts()
    if first != fonts or second != fonts:
        raise NotBuilt("result")
    expect_log(logs, "Font files already")

    logger = logging.getLogger("velmora.updater.freshen")
    flag = [True]  # the process flag, set by the first call above

    def py_ensure_fonts(force=False):
        fonts_dir = paths.get_fonts_dir()
        if not force:
            for os_type in ("windows", "macos", "linux"):
                d = fonts_dir / os_type
                if not d.exists():
                    break
                try:
                    if next(iter(d.iterdir()), None) is None:
                        break
                except OSError:
                    break
            else:
                logger.debug("Font files already verified this process" if flag[0]
                             else "Font files already exist on disk")
                return fonts_dir
        raise AssertionError("the benchmark keeps the pack complete")

    dirs = [str(fonts / o) for o in ("windows", "macos", "linux")]
    hot(label, freshen.ensure_fonts, py_ensure_fonts, floor_scandir(*dirs),
        "3 stat+scandir", quick, patch=(Path, "exists"))


def fig2_mitm(quick, work: Path) -> None:
    label = "2 is_mitmproxy_running(), live PID"
    from velmora import mitm

    if not hasattr(mitm, "is_mitmproxy_running"):
        raise NotBuilt("is_mitmproxy_running")
    pid_file = work / "mitmproxy.pid"
    pid_file.write_text(f"{os.getpid()}\n")
    saved = mitm.MITM_PID_FILE
    mitm.MITM_PID_FILE = str(pid_file)
    try:
        with probing("first call"):
            if mitm.is_mitmproxy_running() is not True:
                raise NotBuilt("live PID not seen")
            mitm.MITM_PID_FILE = str(work / "no-such.pid")
            if mitm.is_mitmproxy_running() is not False:
                raise NotBuilt("missing PID file not seen")
        mitm.MITM_PID_FILE = str(pid_file)

        g = {"MITM_PID_FILE": str(pid_file)}

        def py_is_running():
            pid_path = g["MITM_PID_FILE"]
            if not os.path.isfile(pid_path):
                return False
            try:
                with open(pid_path) as f:
                    pid = int(f.read().strip())
                # As the module: 0 and negative numbers are never a proxy.
                if pid <= 0:
                    return False
                os.kill(pid, 0)
                return True
            except (ValueError, ProcessLookupError, PermissionError, OverflowError):
                return False

        pid = os.getpid()
        path = str(pid_file)

        def floor():
            os.stat(path)
            fd = os.open(path, os.O_RDONLY)
            os.read(fd, 64)
            os.close(fd)
            os.kill(pid, 0)

        hot(label, mitm.is_mitmproxy_running, py_is_running, floor,
            "stat+open/read/close+kill", quick, patch=(os, "kill"))
    finally:
        mitm.MITM_PID_FILE = saved


MANIFEST = {
    "chromium": {
        "version": "131.0.6778.85",
        "build": 42,
        "files": {
            f"{o}-{a}": f"murkpane/131.0.6778.85/murkpane-{o}-{a}.zip"
            for o in ("linux", "macos", "windows") for a in ("amd64", "arm64")
        },
    },
    "fonts": {"version": "3", "url": "files/fonts.zip"},
}


def home_with_fresh_manifest(home: Path):
    """A VersionManager on `home` whose manifest cache stays fresh for the run;
    returns it and the cached manifest."""
    from velmora.updater import buildbook

    vm = buildbook.VersionManager(home)
    vm.install_dir.mkdir(parents=True, exist_ok=True)
    cached = dict(MANIFEST, _fetched_at=time.time() + 3600)
    with open(vm._manifest_cache_file, "w") as f:
        json.dump(cached, f, indent=2)
    return vm, cached


def fig2_manifest(quick, work: Path) -> None:
    label = "2 fetch_manifest(), fresh cache"
    from velmora.updater import buildbook

    vm, cached = home_with_fresh_manifest(work / "manifest-home")
    with probing("first call"):
        if vm.fetch_manifest() != cached:
            raise NotBuilt("fetch_manifest")

    def py_fetch_manifest():
        cache_file = vm._manifest_cache_file
        cached = None
        if cache_file.exists():
            try:
                with open(cache_file, "r") as f:
                    cached = json.load(f)
            except Exception:
                cached = None
        if cached:
            if time.time() - cached.get("_fetched_at", 0) < buildbook.MANIFEST_CACHE_TTL:
                return cached
        raise AssertionError("the benchmark keeps the cache fresh")

    path = str(vm._manifest_cache_file)

    def floor():
        os.stat(path)
        fd = os.open(path, os.O_RDONLY)
        os.read(fd, 65536)
        os.close(fd)

    hot(label, vm.fetch_manifest, py_fetch_manifest, floor, "stat+open/read/close", quick,
        patch=(json, "loads"))


def fig2_geolite(quick, work: Path) -> None:
    label = "2 ensure_geolite2_db(), fresh file"
    from velmora import paths
    from velmora.updater import freshen

    home = work / "geo-home"
    os.environ["VELMORA_HOME"] = str(home)
    db = home / "data" / "GeoLite2-City.mmdb"
    db.parent.mkdir(parents=True, exist_ok=True)
    db.write_bytes(b"\0" * 1024)
    with probing("first call"), captured("velmora.updater.freshen") as logs:
        got = freshen.ensure_geolite2_db()
    if got != db:
        raise NotBuilt("result")
    expect_log(logs, "GeoLite2 database is fresh (")

    logger = logging.getLogger("velmora.updater.freshen")

    def py_ensure_geolite2_db(install_dir=None, force=False):
        base = paths.get_home() if install_dir is None else Path(install_dir)
        data_dir = base / "data"
        data_dir.mkdir(parents=True, exist_ok=True)
        db_path = data_dir / "GeoLite2-City.mmdb"
        needs_download = force or not db_path.exists()
        if not force and db_path.exists():
            file_age = datetime.now() - datetime.fromtimestamp(db_path.stat().st_mtime)
            if file_age > timedelta(days=freshen.GEOLITE2_FRESHNESS_DAYS):
                needs_download = True
            else:
                logger.debug("GeoLite2 database is fresh (" + str(file_age.days) + " days old)")
        if not needs_download:
            return db_path
        raise AssertionError("the benchmark keeps the database fresh")

    data, path = str(db.parent), str(db)

    def floor():
        try:
            os.mkdir(data)
        except FileExistsError:
            pass
        os.stat(path)
        os.stat(path)
        os.stat(path)

    hot(label, freshen.ensure_geolite2_db, py_ensure_geolite2_db, floor,
        "mkdir+3 stat", quick, patch=(os, "stat"))


def fig2_chromium(quick, work: Path) -> None:
    label = "2 ensure_latest_chromium(), checked"
    from velmora.updater import buildbook, freshen

    home = work / "chromium-home"
    os.environ["VELMORA_HOME"] = str(home)
    chrome = home / "chromium" / "chrome"
    chrome.parent.mkdir(parents=True, exist_ok=True)
    chrome.write_text("#!/bin/sh\nexit 0\n")
    chrome.chmod(0o755)
    saved_url = buildbook.MANIFEST_URL
    buildbook.MANIFEST_URL = "http://127.0.0.1:9/manifest.json"  # refused at once
    try:
        with probing("first call"), captured("velmora.updater.freshen") as logs:
            first = freshen.ensure_latest_chromium()   # the once-per-process check
            second = freshen.ensure_latest_chromium()  # the path measured below
    finally:
        buildbook.MANIFEST_URL = saved_url
    if first != chrome or second != chrome:
        raise NotBuilt("result")
    expect_log(logs, "Update already checked in this process, skipping")

    logger = logging.getLogger("velmora.updater.freshen")
    from velmora import paths

    def py_ensure_latest_chromium(install_dir=None, force=False):
        base = paths.get_home() if install_dir is None else Path(install_dir)
        base / ".version"
        chromium_dir = base / "chromium"
        base / ".manifest_cache.json"
        logger.debug("Update already checked in this process, skipping")
        if sys.platform.startswith("linux"):
            binary = chromium_dir / "chrome"
            if binary.exists() and binary.exists():
                return binary
        raise AssertionError("the benchmark keeps the executable in place")

    path = str(chrome)
    hot(label, freshen.ensure_latest_chromium, py_ensure_latest_chromium,
        floor_stat(path, path), "2 stat", quick, patch=(Path, "exists"))


def fig2_needs_update(quick, work: Path) -> None:
    label = "2 needs_update(), current install"
    from velmora.updater import buildbook

    vm, _ = home_with_fresh_manifest(work / "current-home")
    version, build = MANIFEST["chromium"]["version"], MANIFEST["chromium"]["build"]
    with open(vm.version_file, "w") as f:
        json.dump({"filename": "murkpane.zip", "version": version, "build": build, "os": "linux",
                   "installed_at": "2026-01-01T00:00:00"}, f, indent=2)
    (vm.chromium_dir / "chrome").parent.mkdir(parents=True, exist_ok=True)
    (vm.chromium_dir / "chrome").write_text("#!/bin/sh\n")
    saved = os.environ.pop("MURKPANE_BUILD_VERSION", None)
    try:
        with probing("first call"):
            if vm.needs_update("linux") != (False, None):
                raise NotBuilt("needs_update")
        logger = logging.getLogger("velmora.updater.buildbook")

        class PlainVersionManager:
            """The methods needs_update() goes through, as plain Python."""

            def __init__(self, install_dir):
                self.install_dir = Path(install_dir)
                self.version_file = self.install_dir / ".version"
                self.chromium_dir = self.install_dir / "chromium"
                self._manifest_cache_file = self.install_dir / ".manifest_cache.json"

            def _get_expected_chrome_binary(self, os_type):
                return self.chromium_dir / "chrome"

            def get_installed_version(self):
                # A record staged for a tree being swapped in: none here.
                if self.version_file.with_name(self.version_file.name + ".new").exists():
                    raise AssertionError("the benchmark stages no record")
                if not self.version_file.exists():
                    return None
                try:
                    with open(self.version_file, "r") as f:
                        record = json.load(f)
                except (OSError, json.JSONDecodeError):
                    return None
                return record if record is None or isinstance(record, dict) else None

            def _read_manifest_cache(self):
                if not self._manifest_cache_file.exists():
                    return None
                try:
                    with open(self._manifest_cache_file, "r") as f:
                        data = json.load(f)
                    return data if isinstance(data, dict) else None
                except Exception:
                    return None

            def fetch_manifest(self):
                cached = self._read_manifest_cache()
                if cached:
                    if time.time() - cached.get("_fetched_at", 0) < buildbook.MANIFEST_CACHE_TTL:
                        return cached
                raise AssertionError("the benchmark keeps the cache fresh")

            def get_target_version(self):
                try:
                    import os
                    env = os.environ.get("MURKPANE_BUILD_VERSION", "").strip()
                    if env:
                        return env
                    manifest = self.fetch_manifest()
                    if manifest:
                        version = manifest.get("chromium", {}).get("version")
                        if version:
                            logger.debug(f"Target version from CDN manifest: {version}")
                            return str(version)
                    return None
                except Exception:
                    return None

            def get_target_build(self):
                manifest = self.fetch_manifest()
                if not manifest:
                    return None
                chromium = manifest.get("chromium", {})
                # A pinned version another build's manifest does not describe.
                pin = os.environ.get("MURKPANE_BUILD_VERSION", "").strip()
                listed = chromium.get("version")
                if pin and listed is not None and str(listed) != pin:
                    return None
                return chromium.get("build")

            def needs_update(self, os_type):
                target_version = self.get_target_version()
                target_build = self.get_target_build()
                installed = self.get_installed_version()
                installed_version = installed.get("version", "")
                installed_build = installed.get("build")
                if installed_version != target_version or (
                        target_build is not None and installed_build != target_build):
                    raise AssertionError("the benchmark keeps the install current")
                if not self.chromium_dir.exists():
                    raise AssertionError("the benchmark keeps the browser directory")
                if not self._get_expected_chrome_binary(os_type).exists():
                    raise AssertionError("the benchmark keeps the executable in place")
                logger.debug(f"Already on target version: v{installed_version} build {installed_build}")
                return False, None

        plain = PlainVersionManager(vm.install_dir)
        assert plain.needs_update("linux") == vm.needs_update("linux")

        def py_needs_update():
            return plain.needs_update("linux")

        paths_ = [str(vm._manifest_cache_file)] * 2 + [str(vm.version_file)]
        staged = str(vm.version_file) + ".new"
        dirs = [str(vm.chromium_dir), str(vm.chromium_dir / "chrome")]

        def floor():
            for p in paths_:
                if p == paths_[-1]:
                    try:
                        os.stat(staged)
                    except FileNotFoundError:
                        pass
                os.stat(p)
                fd = os.open(p, os.O_RDONLY)
                os.read(fd, 65536)
                os.close(fd)
            for p in dirs:
                os.stat(p)

        hot(label, lambda: vm.needs_update("linux"), py_needs_update, floor,
            "3 stat+open/read/close+3 stat", quick, patch=(Path, "exists"))
    finally:
        if saved is not None:
            os.environ["MURKPANE_BUILD_VERSION"] = saved


def figure_2(quick: bool) -> None:
    saved_home = os.environ.get("VELMORA_HOME")
    with tempfile.TemporaryDirectory(prefix="velmora-bench-") as tmp:
        work = Path(tmp)
        for label, fig in (("2 ensure_fonts(), pack on disk", fig2_fonts),
                           ("2 is_mitmproxy_running(), live PID", fig2_mitm),
                           ("2 fetch_manifest(), fresh cache", fig2_manifest),
                           ("2 ensure_geolite2_db(), fresh file", fig2_geolite),
                           ("2 ensure_latest_chromium(), checked", fig2_chromium),
                           ("2 needs_update(), current install", fig2_needs_update)):
            try:
                fig(quick, work)
            except NotBuilt as e:
                na_row(label, str(e), target=hot_target(label))
    if saved_home is None:
        os.environ.pop("VELMORA_HOME", None)
    else:
        os.environ["VELMORA_HOME"] = saved_home


# ---- figure 3: import ------------------------------------------------------------

# The standard modules the three namespaces bind (requests is already there).
STD_MODULES = ("json", "logging", "platform", "sys", "time", "pathlib", "typing", "datetime",
               "os", "fcntl", "shutil", "tempfile", "threading", "zipfile", "subprocess")
PROJECT_MODULES = ("velmora.updater.buildbook", "velmora.updater.freshen", "velmora.mitm")

CHILD_IMPORT = """
import sys, time
sys.path.insert(0, {src!r})
import requests
names = {names!r}
t = time.process_time_ns()
for n in names:
    __import__(n)
print(time.process_time_ns() - t)
"""


def figure_3(quick: bool) -> None:
    def child(names):
        code = CHILD_IMPORT.format(src=str(SRC), names=names)

        # As installed: byte-code caches written by the first run and used
        # afterwards, whatever the calling shell says.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}

        def run():
            out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                 cwd=tempfile.gettempdir(), env=env)
            if out.returncode != 0:
                raise RuntimeError(out.stderr)
            return int(out.stdout)
        return run

    project, limit = child(PROJECT_MODULES), child(STD_MODULES)
    project(), limit()  # byte-code caches
    t = paired_once({"project": project, "limit": limit}, repeat=9 if quick else 25)
    r = statistics.median(a / b for a, b in zip(t["project"], t["limit"]))
    row("3 import, requests loaded", fmt_ns(statistics.median(t["project"])),
        fmt_ns(statistics.median(t["limit"])), r, 1.2)


# ---- figure 4: full update -------------------------------------------------------

ARCHIVE_FILES = 5000
ARCHIVE_BYTES = 200 * MiB
FULL_UPDATE_TARGET = 0.35  # of curl + unzip + chmod


def build_archive() -> Path:
    """200 MB of barely compressible files in 5,000 entries, stored; built once."""
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"chromium-{ARCHIVE_BYTES // MiB}m-{ARCHIVE_FILES}.zip"
    if path.exists():
        return path
    print(f"  building {path.relative_to(ROOT)} (once)...", file=sys.stderr, flush=True)
    rng = random.Random(7)
    part = path.with_suffix(".part")
    each = ARCHIVE_BYTES // ARCHIVE_FILES
    with zipfile.ZipFile(part, "w", zipfile.ZIP_STORED) as z:
        z.writestr("chromium/chrome", "#!/bin/sh\nexit 0\n" + "#" * (each - 18))
        for i in range(1, ARCHIVE_FILES):
            kind = i % 5
            if kind == 0:
                name = f"chromium/lib/lib{i}.so"
            elif kind == 1:
                name = f"chromium/bin/tool_{i}"
            elif kind == 2:
                name = f"chromium/locales/l{i}.pak"
            elif kind == 3:
                name = f"chromium/resources/r{i // 100}/res{i}.bin"
            else:
                name = f"chromium/resources/r{i // 100}/data{i}.json"
            z.writestr(name, rng.randbytes(each))
    part.rename(path)
    return path


LIMIT_SCRIPT = r"""
set -e
curl -f -s -S --http1.1 -o "$1/chromium.zip" "$3"
unzip -q "$1/chromium.zip" -d "$2"
find "$2/chromium" -type f \( -name '*.so' -o ! -name '?*.?*' \) -exec chmod 755 {} +
"""


def figure_4(quick: bool) -> None:
    label = "4 full update, 200 MB / 5,000 files"
    from cdn import CDN
    from velmora.updater import buildbook, freshen

    if not hasattr(freshen.AutoUpdater, "download_and_extract"):
        return na_row(label, "no download_and_extract", target=FULL_UPDATE_TARGET)
    archive = build_archive()
    cdn = CDN().start()
    saved = (buildbook.MANIFEST_URL, buildbook.SPACES_BASE_URL)
    work = Path(tempfile.mkdtemp(prefix="velmora-bench-update-"))
    try:
        probe = buildbook.VersionManager(work)
        key = f"{probe.detect_os()}-{probe.detect_arch()}"
        manifest = {"chromium": {"version": "131.0.1", "build": 1,
                                 "files": {key: "builds/chromium.zip"}}}
        cdn.json("/manifest.json", manifest)
        url = cdn.route("/builds/chromium.zip", archive)
        buildbook.MANIFEST_URL = cdn.url("/manifest.json")
        buildbook.SPACES_BASE_URL = cdn.base
        runs = [0]

        def project():
            runs[0] += 1
            home = work / f"p{runs[0]}"
            t = time.perf_counter_ns()
            with contextlib.redirect_stdout(io.StringIO()):
                path = freshen.ensure_latest_chromium(home, force=True)
            t = time.perf_counter_ns() - t
            ok = path == home / "chromium" / "chrome" and os.access(path, os.X_OK) \
                and (home / ".version").exists()
            n = sum(len(f) for _, _, f in os.walk(home / "chromium"))
            shutil.rmtree(home)
            if not ok or n != ARCHIVE_FILES:
                raise NotBuilt(f"update did not install ({n} files)")
            return t

        def limit():
            runs[0] += 1
            home = work / f"l{runs[0]}"
            tmp = Path(tempfile.mkdtemp(prefix="murkpane_"))
            t = time.perf_counter_ns()
            subprocess.run(["sh", "-c", LIMIT_SCRIPT, "sh", str(tmp), str(home), url], check=True)
            t = time.perf_counter_ns() - t
            shutil.rmtree(tmp)
            shutil.rmtree(home)
            return t

        with captured("velmora.updater.freshen") as logs:
            project()  # warm: page cache, first-call imports
        expect_log(logs, "Starting Chromium download with curl")
        t = paired_once({"project": project, "limit": limit}, repeat=3 if quick else 5)
        r = statistics.median(a / b for a, b in zip(t["project"], t["limit"]))
        row(label, fmt_ns(min(t["project"])), fmt_ns(min(t["limit"])), r, FULL_UPDATE_TARGET)
    except NotBuilt as e:
        na_row(label, str(e), target=FULL_UPDATE_TARGET)
    finally:
        buildbook.MANIFEST_URL, buildbook.SPACES_BASE_URL = saved
        cdn.stop()
        shutil.rmtree(work, ignore_errors=True)


# ---- figure 5: memory of the requests route ------------------------------------------

DOWNLOAD_BYTES = 500 * MiB

CHILD_MEMORY = """
import contextlib, io, json, logging, resource, shutil, sys, tempfile
sys.path.insert(0, {src!r})
from velmora.updater import freshen
import requests

logging.getLogger("velmora").addHandler(logging.NullHandler())

def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024

messages = []
class H(logging.Handler):
    def emit(self, record):
        messages.append(record.getMessage())
log = logging.getLogger("velmora.updater.freshen")
log.addHandler(H())
log.setLevel(logging.INFO)

home = tempfile.mkdtemp(prefix="velmora-bench-mem-")
updater = freshen.AutoUpdater(home)
small = {{"name": "warm.zip", "version": "1", "downloadUrl": {warm!r}}}
big = {{"name": "big.zip", "version": "1", "downloadUrl": {url!r}}}
with contextlib.redirect_stdout(io.StringIO()):
    updater.download_and_extract(small)   # first-use imports and pools
    before = rss_kib()
    updater.download_and_extract(big)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
shutil.rmtree(home, ignore_errors=True)
print(json.dumps({{"before": before, "peak": peak, "messages": messages}}))
"""


def figure_5(quick: bool) -> None:
    label = "5 peak memory, requests route, 500 MB"
    from cdn import CDN, zeros
    from velmora.updater import freshen

    if not hasattr(freshen.AutoUpdater, "download_and_extract"):
        return na_row(label, "no download_and_extract", target=1.0)
    cdn = CDN().start()
    empty_path = Path(tempfile.mkdtemp(prefix="velmora-bench-path-"))  # no curl on it
    try:
        url = cdn.route("/big.zip", zeros(DOWNLOAD_BYTES), content_length=DOWNLOAD_BYTES)
        warm = cdn.route("/warm.zip", b"PK\x05\x06" + b"\0" * 18)
        code = CHILD_MEMORY.format(src=str(SRC), url=url, warm=warm)
        env = dict(os.environ, PATH=str(empty_path))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=env, cwd=tempfile.gettempdir())
        if out.returncode != 0:
            raise RuntimeError(out.stderr)
        res = json.loads(out.stdout.strip().splitlines()[-1])
        if not any(m.startswith("curl not found, using Python requests") for m in res["messages"]) \
                or not any(m.startswith(f"Download complete! Total size: {DOWNLOAD_BYTES // MiB}MB")
                           for m in res["messages"]):
            return na_row(label, "no requests-route log lines", target=1.0)
        delta_mib = (res["peak"] - res["before"]) / 1024
        row(label, f"{delta_mib:.1f} MB", "64 MB", delta_mib / 64, 1.0)
    finally:
        cdn.stop()
        shutil.rmtree(empty_path, ignore_errors=True)


# ---- main -------------------------------------------------------------------------

FIGURES = {1: figure_1, 2: figure_2, 3: figure_3, 4: figure_4, 5: figure_5}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer repeats")
    ap.add_argument("--only", default="", help="comma-separated figure numbers")
    args = ap.parse_args()
    sys.stdout.flush()
    chosen = [int(x) for x in args.only.split(",") if x] or list(FIGURES)
    for n in chosen:
        print(f"figure {n}...", file=sys.stderr, flush=True)
        FIGURES[n](args.quick)
    print()
    print_table()
    return 0


if __name__ == "__main__":
    sys.exit(main())
