"""Hot paths with direct system calls: a patch of anything they stand for,
made before or after the import, is honoured with the library route's
arguments; both routes give the same results, exceptions, log records and
audit events on the table of disk states below."""

from __future__ import annotations

import json
import logging
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest
from reaper import run_in_group

import velmora
from velmora import mitm
from velmora.updater import buildbook, freshen

CHILD = Path(__file__).with_name("fastpath_child.py")

# How Path.iterdir lists a directory.
LISTING = "os.listdir" if sys.version_info < (3, 13) else "os.scandir"

# scene -> the functions its fast path stands for (module-level names of the
# package itself exist only after the import)
GUARDED = {
    "mitm": ["os.path.isfile", "os.stat", "stat.S_ISREG", "builtins.open", "velmora.mitm.int",
             "os.kill"],
    "fonts": ["pathlib.Path.exists", "pathlib.Path.iterdir", "os.stat", LISTING],
    "geolite2": ["pathlib.Path.mkdir", "pathlib.Path.exists", "pathlib.Path.stat", "os.mkdir", "os.stat"],
    "manifest": ["pathlib.Path.exists", "builtins.open", "json.load", "json.loads", "os.stat"],
    "needs_update": ["pathlib.Path.exists", "builtins.open", "json.load", "json.loads", "os.stat",
                     "velmora.updater.buildbook.VersionManager._read_manifest_cache"],
    "chromium": ["pathlib.Path.exists", "os.stat", "velmora.paths.get_home",
                 "velmora.updater.freshen.AutoUpdater.check_and_update",
                 "velmora.updater.freshen.AutoUpdater.get_chromium_path",
                 "velmora.updater.buildbook.VersionManager.detect_os",
                 "velmora.updater.buildbook.VersionManager.__init__"],
}
# scene -> the package's own functions its hot path calls through the
# module's names with no guard of their own (a guard that only skipped the
# call measured no gain): a patch of them is called all the same.
LOOKED_UP = {
    "fonts": ["velmora.updater.freshen._fonts_are_cached", "velmora.updater.freshen.download_fonts"],
    "geolite2": ["velmora.updater.freshen.download_geolite2_db"],
}
# One module-level name per scene is also replaced by a write straight into
# its module's namespace dictionary (no setattr): the package's own
# namespace, the built-ins and other modules' namespaces.
THROUGH_DICT = {"velmora.mitm.int", "velmora.updater.freshen._fonts_are_cached", "os.mkdir",
                "builtins.open", "json.loads", "velmora.paths.get_home"}
CASES = [(scene, target, when) for scene in GUARDED for target in GUARDED[scene] + LOOKED_UP.get(scene, [])
         for when in ("before", "after", "dict")
         if not (when == "before" and target.startswith("velmora.") and target != "velmora.paths.get_home")
         and (when != "dict" or target in THROUGH_DICT)]


def child(tmp_path, scene, target="none", when="none", *flags):
    d = tmp_path / f"{when}-{'-'.join(flags) or 'plain'}"
    d.mkdir()
    out = run_in_group([sys.executable, str(CHILD), scene, target, when, str(d), *flags],
                         capture_output=True, text=True, timeout=60, env=dict(os.environ, VELMORA_TEST_SRC=SRC))
    assert out.returncode == 0, out.stderr
    res = json.loads(out.stdout.strip().splitlines()[-1])
    # Paths below the scene's own directory compare equal across children.
    return json.loads(json.dumps(res).replace(str(d), "<dir>"))


LIBRARY_RUNS: dict = {}


@pytest.mark.parametrize("scene, target, when", CASES,
                         ids=[f"{s}-{t}-{w}" for s, t, w in CASES])
def test_patch_is_called_as_on_the_library_route(tmp_path, tmp_path_factory, scene, target, when):
    patched = child(tmp_path, scene, target, when)
    if (scene, target) not in LIBRARY_RUNS:  # shared by the "before" and "after" cases
        LIBRARY_RUNS[scene, target] = child(tmp_path_factory.mktemp("library"), scene, target,
                                            "after", "library")
    library = LIBRARY_RUNS[scene, target]
    assert patched["calls"], f"{target} was not called"
    assert patched == library


@pytest.mark.parametrize("scene", list(GUARDED))
def test_audit_events_and_results_match_the_library_route(tmp_path, scene):
    fast = child(tmp_path, scene)
    audited = child(tmp_path, scene, "none", "none", "audit")
    library = child(tmp_path, scene, "none", "none", "audit", "library")
    assert audited == library
    assert {k: v for k, v in fast.items() if k != "events"} == \
        {k: v for k, v in library.items() if k != "events"}
    if scene in ("mitm", "fonts", "manifest", "needs_update"):
        assert library["events"], "the scene raises audit events"


# ---- both routes on a table of disk states, in this process ---------------

def same_on_both_routes(tmp_path, caplog, scene):
    """Runs scene(dir) on the fast route and on the library route (os.stat,
    which every fast path stands for, replaced by a bare pass-through), each
    in a directory of its own; their results or exceptions and log records
    must be the same."""
    caplog.set_level(logging.DEBUG, logger="velmora")
    seen = {}
    for route in ("fast", "library"):
        d = tmp_path / route
        d.mkdir()
        caplog.clear()
        with pytest.MonkeyPatch.context() as m:
            if route == "library":
                real = os.stat
                m.setattr(os, "stat", lambda *a, **k: real(*a, **k))
            try:
                result = ("ok", scene(d))
            except Exception as e:  # the exception itself is the outcome
                result = ("raises", type(e), str(e))
        logs = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
        # curl says how long it tried ("Failed to connect ... after 3 ms")
        seen[route] = re.sub(r"after \d+ ms", "after <n> ms", repr((result, logs)).replace(str(d), "<dir>"))
    assert seen["fast"] == seen["library"]
    return seen["fast"]


def dead_pid() -> int:
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


PID_CASES = {
    "missing": None,
    "live": lambda: f"{os.getpid()}\n",
    "live-padded": lambda: f" \t{os.getpid()} \n\x1f",
    "garbage": lambda: "abc\n",
    "empty": lambda: "",
    "foreign": lambda: "1\n",
    "dead": lambda: f"{DEAD}\n",
    "nine-digits": lambda: "999999999\n",
    "huge": lambda: "9" * 30 + "\n",
    "int-max+1": lambda: "2147483648\n",
    "negative": lambda: "-5\n",
    "underscores": lambda: "1_0\n",
    "non-ascii": lambda: "\u0661\u0662\n",
    "long-file": lambda: f"{os.getpid()}" + " " * 100,
    "directory": "dir",
}
DEAD = dead_pid()


@pytest.mark.arch
@pytest.mark.parametrize("case", list(PID_CASES))
def test_pid_file_table(tmp_path, caplog, monkeypatch, case):
    def scene(d):
        path = d / "mitm.pid"
        content = PID_CASES[case]
        if content == "dir":
            path.mkdir()
        elif content is not None:
            path.write_text(content())
        monkeypatch.setattr(mitm, "MITM_PID_FILE", str(path))
        return mitm.is_mitmproxy_running()
    same_on_both_routes(tmp_path, caplog, scene)


def make_pack(base: Path, state: str) -> None:
    for o in ("windows", "macos", "linux"):
        d = base / o
        d.parent.mkdir(parents=True, exist_ok=True)
        if state == "incomplete" and o == "macos":
            continue
        if state == "file" and o == "linux":
            d.write_bytes(b"x")
            continue
        if state == "loop" and o == "windows":
            d.symlink_to(d)
            continue
        d.mkdir()
        if not (state == "empty" and o == "linux"):
            (d / "a.ttf").write_bytes(b"font")


@pytest.mark.arch
@pytest.mark.parametrize("state", ["complete", "incomplete", "empty", "file", "loop",
                                   "missing", "parent-is-file", "name-too-long"])
def test_font_cache_table(tmp_path, caplog, state):
    def scene(d):
        base = d / "fonts"
        if state == "parent-is-file":
            (d / "f").write_bytes(b"x")
            base = d / "f" / "fonts"
        elif state == "name-too-long":
            base = d / ("n" * 300) / "fonts"
        elif state != "missing":
            make_pack(base, state)
        return freshen._fonts_are_cached(base)
    same_on_both_routes(tmp_path, caplog, scene)


@pytest.mark.arch
@pytest.mark.parametrize("state", ["complete", "incomplete"])
def test_ensure_fonts_table(tmp_path, caplog, fonts_sandbox, monkeypatch, state):
    monkeypatch.setattr(freshen, "CDN_BASE_URL", "http://127.0.0.1:9")  # refused at once

    def scene(d):
        monkeypatch.setenv("VELMORA_HOME", str(d))
        monkeypatch.setattr(freshen, "_fonts_downloaded_this_process", False)
        make_pack(d / "fonts", state)
        return [freshen.ensure_fonts(), freshen.ensure_fonts()]
    same_on_both_routes(tmp_path, caplog, scene)


FRESH = time.time() + 3600
CACHE_CASES = {
    "fresh": lambda: json.dumps(dict(chromium={"version": "1"}, _fetched_at=FRESH)),
    "stale": lambda: json.dumps(dict(chromium={"version": "1"}, _fetched_at=1.0)),
    "corrupt": lambda: '{"chromium": ',
    "list": lambda: "[1, 2]",
    "bom": lambda: "\ufeff{}",
    "crlf": lambda: '{"a":\r\n 1, "_fetched_at": 1e12}',
    "non-ascii": lambda: json.dumps({"v": "\u00e9", "_fetched_at": 1e12}, ensure_ascii=False),
    "empty": lambda: "",
    "missing": None,
    "directory": "dir",
}


@pytest.mark.arch
@pytest.mark.parametrize("case", list(CACHE_CASES))
def test_manifest_cache_table(tmp_path, caplog, monkeypatch, case):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", "http://127.0.0.1:9/manifest.json")
    monkeypatch.delenv("MURKPANE_BUILD_VERSION", raising=False)

    def scene(d):
        vm = buildbook.VersionManager(d)
        content = CACHE_CASES[case]
        for f in (vm._manifest_cache_file, vm.version_file):
            if content == "dir":
                f.mkdir()
            elif content is not None:
                f.write_text(content(), encoding="utf-8", newline="")
        (d / "chromium").mkdir()
        (d / "chromium" / "chrome").write_bytes(b"")
        out = []
        for call in (vm.fetch_manifest, vm.get_installed_version, lambda: vm.needs_update("linux")):
            try:
                out.append(call())
            except Exception as e:
                out.append((type(e), str(e)))
        return out
    same_on_both_routes(tmp_path, caplog, scene)


@pytest.mark.arch
@pytest.mark.parametrize("state", ["fresh", "stale", "missing", "data-is-file", "no-data-dir"])
def test_geolite2_table(tmp_path, caplog, monkeypatch, state):
    monkeypatch.setattr(freshen, "GEOLITE2_URL", "http://127.0.0.1:9/db.mmdb")

    def scene(d):
        data = d / "data"
        db = data / "GeoLite2-City.mmdb"
        if state in ("fresh", "stale"):
            data.mkdir()
            db.write_bytes(b"db")
            if state == "stale":
                os.utime(db, (1, 1))
        elif state == "missing":
            data.mkdir()
        elif state == "data-is-file":
            data.write_bytes(b"x")
        return freshen.ensure_geolite2_db(d)
    same_on_both_routes(tmp_path, caplog, scene)


def library_calls(tmp_path, monkeypatch) -> list:
    """Runs three hot paths under a profiler (which changes nothing) and
    returns the library calls it saw: pathlib's methods, open(), os.kill."""
    pid = tmp_path / "pid"
    pid.write_text(f"{os.getpid()}\n")
    monkeypatch.setattr(mitm, "MITM_PID_FILE", str(pid))
    if not (tmp_path / "fonts").exists():
        make_pack(tmp_path / "fonts", "complete")
        (tmp_path / "data").mkdir()
        (tmp_path / "data" / "GeoLite2-City.mmdb").write_bytes(b"db")
    seen = []

    def profile(frame, event, arg):
        # (pathlib is a package from 3.13 on; genericpath is frozen)
        if event == "call" and any(m in frame.f_code.co_filename for m in ("pathlib", "genericpath")):
            seen.append(frame.f_code.co_name)
        elif event == "c_call" and arg in (open, os.kill, os.stat, os.listdir):
            seen.append(arg.__name__)

    sys.setprofile(profile)
    try:
        assert mitm.is_mitmproxy_running() is True
        assert freshen._fonts_are_cached(tmp_path / "fonts") is True
        freshen.ensure_geolite2_db(tmp_path)
    finally:
        sys.setprofile(None)
    return [n for n in seen if n in ("exists", "stat", "iterdir", "mkdir", "isfile", "open", "kill", "listdir")]


@pytest.mark.arch
def test_fast_route_makes_no_library_calls(tmp_path, monkeypatch):
    """Without patches the hot paths do not go through pathlib, open() or
    os.kill at all."""
    assert library_calls(tmp_path, monkeypatch) == []


def passing(f):
    return lambda *a, **k: f(*a, **k)


# What a patch changes (each time with a pass-through, or a new name) and how
# it is undone: setattr on a class of the MRO, a new attribute on a base
# class, a write straight into a module's namespace dictionary (another
# module's, the built-ins', the package's own).
PosixPath = type(Path())
UNDONE = {
    "class attribute": lambda m: m.setattr(PosixPath, "exists", passing(PosixPath.exists)),
    "base class, new attribute": lambda m: m.setattr(PosixPath.__mro__[-2], "velmora_probe", 1, raising=False),
    "namespace dict": lambda m: m.setitem(vars(os), "stat", passing(os.stat)),
    "built-ins dict": lambda m: m.setitem(vars(__import__("builtins")), "open", passing(open)),
    "own namespace, shadowing a built-in": lambda m: m.setitem(vars(mitm), "int", int),
}


@pytest.mark.arch
@pytest.mark.parametrize("how", list(UNDONE))
def test_an_undone_patch_gives_the_fast_route_back(tmp_path, monkeypatch, how):
    assert library_calls(tmp_path, monkeypatch) == []
    for _ in range(3):
        with pytest.MonkeyPatch.context() as m:
            UNDONE[how](m)
            assert library_calls(tmp_path, monkeypatch) != []
        assert library_calls(tmp_path, monkeypatch) == []


class CountingPath(type(Path())):
    """A Path subclass: the fast paths must leave it to its own methods."""

    calls: list = []

    def exists(self, **kw):
        CountingPath.calls.append(("exists", self.name))
        return super().exists(**kw)


@pytest.mark.arch
def test_path_subclass_takes_the_library_route(tmp_path):
    make_pack(tmp_path / "fonts", "complete")
    CountingPath.calls = []
    assert freshen._fonts_are_cached(CountingPath(tmp_path / "fonts")) is True
    assert CountingPath.calls == [("exists", "windows"), ("exists", "macos"), ("exists", "linux")]


# ---- the watchers ----------------------------------------------------------

# Takes watcher ids the way another extension would (PyDict_AddWatcher,
# PyType_AddWatcher) and says how many were free.
WATCHER_IDS = """
import ctypes, sys
sys.path.insert(0, {src!r})
DICT_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
TYPE_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
KEEP = [DICT_CB(lambda *a: 0), TYPE_CB(lambda *a: 0)]

def take(add, callback, keep):
    add.argtypes, add.restype = [type(callback)], ctypes.c_int
    ids = []
    while True:
        try:
            ids.append(add(callback))
        except (RuntimeError, ValueError):  # (3.12: RuntimeError)
            break
    if not keep:
        for i in ids:
            (ctypes.pythonapi.PyDict_ClearWatcher if type(callback) is DICT_CB else ctypes.pythonapi.PyType_ClearWatcher)(i)
    return len(ids)

def free(keep=False):
    return [take(ctypes.pythonapi.PyDict_AddWatcher, KEEP[0], keep),
            take(ctypes.pythonapi.PyType_AddWatcher, KEEP[1], keep)]
"""
# (where this process imported the package from: the sources, or an installed wheel)
SRC = str(Path(velmora.__file__).resolve().parents[1])


def run_code(code: str) -> list:
    out = run_in_group([sys.executable, "-c", WATCHER_IDS.format(src=SRC) + code],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.arch
def test_each_library_takes_one_dict_and_one_type_watcher():
    before, after = run_code(
        "import json\n"
        "before = free()\n"
        "import velmora.mitm, velmora.updater.freshen\n"
        "velmora.mitm.is_mitmproxy_running()\n"
        "print(json.dumps([before, free()]))\n")
    assert [b - a for a, b in zip(after, before)] == [3, 3]


@pytest.mark.arch
def test_with_no_watcher_free_every_call_takes_the_library_route(tmp_path):
    """Other extensions took every id: the modules still import and work; the
    guards never trust their captures, and every name is looked up afresh."""
    pid = tmp_path / "pid"
    calls, taken, running, rebound = run_code(
        "import json, os, pathlib\n"
        "taken = free(keep=True)\n"
        "from velmora import mitm\n"
        "from velmora.updater import freshen\n"
        f"mitm.MITM_PID_FILE = {str(pid)!r}\n"
        f"pathlib.Path({str(pid)!r}).write_text(str(os.getpid()))\n"
        "seen = []\n"
        "sys.setprofile(lambda f, e, a: seen.append(f.f_code.co_name) if e == 'call' and 'genericpath' in f.f_code.co_filename else None)\n"
        "running = [mitm.is_mitmproxy_running() for _ in range(3)]\n"
        "sys.setprofile(None)\n"
        "vars(mitm)['int'] = lambda s: 0\n"
        "rebound = mitm.is_mitmproxy_running()\n"
        "print(json.dumps([seen, taken, running, rebound]))\n")
    assert taken[0] > 0 and taken[1] > 0
    assert running == [True] * 3 and rebound is False
    assert calls == ["isfile"] * 3  # os.path.isfile: the library route


@pytest.mark.arch
def test_a_lazy_import_resolved_by_its_first_use_keeps_the_fast_route(tmp_path):
    """A standard module's lazy imports (CPython 3.15: pathlib's shutil and
    globber) are replaced by their objects at their first use, after the
    guards captured the namespace: that is no rebinding, and the hot paths
    stay on the fast route.  (Before 3.15 no module has such names.)"""
    make_pack(tmp_path / "fonts", "complete")
    calls, lazy = run_code(
        "import json, pathlib\n"
        "from velmora.updater import freshen\n"
        "lazy = [k for k, v in list(vars(pathlib).items()) if type(v).__name__ == 'lazy_import']\n"
        "for name in ['shutil', '_StringGlobber']:\n"
        "    getattr(pathlib, name, None)  # as a copy or a glob would first use them\n"
        f"list(pathlib.Path({str(tmp_path)!r}).glob('*'))\n"
        f"fonts = pathlib.Path({str(tmp_path / 'fonts')!r})\n"
        "seen = []\n"
        "sys.setprofile(lambda f, e, a: seen.append(f.f_code.co_name) if e == 'call' and 'pathlib' in f.f_code.co_filename else None)\n"
        "cached = freshen._fonts_are_cached(fonts)\n"
        "sys.setprofile(None)\n"
        "assert cached is True\n"
        "print(json.dumps([seen, lazy]))\n")
    assert calls == []
    if sys.version_info >= (3, 15):
        assert lazy == []  # resolved when freshen was imported
