"""Child process of tests/test_exit.py: daemon threads call one function of
the package over and over; once each has finished a call (or, for a
download, received its first bytes), the interpreter ends with them still at
it.  Its exit status is the one under test.

    python exit_child.py SRC WORK DIR [FILE_INFO]

SRC is where the package is imported from, WORK what the threads do (a hot
path, "download": one download that the CDN trickles, "extract": download
and native extraction of an archive, again and again), DIR a scratch
directory, FILE_INFO (JSON) the archive's file info for the last two.

WORK "pthread_exit" does what CPython 3.12 and 3.13 do at exit by itself,
on any release: the atexit callbacks run, then a thread inside a call of
the package is ended with pthread_exit, the interpreter's lock released.
"""

from __future__ import annotations

import json
import os
import sys
import threading
import time
from pathlib import Path

SRC, WORK, DIR = sys.argv[1:4]
FILE_INFO = json.loads(sys.argv[4]) if len(sys.argv) > 4 else None
sys.path.insert(0, SRC)
DIR = Path(DIR)
HOME = DIR / "home"
os.environ["VELMORA_HOME"] = str(HOME)
os.environ.pop("MURKPANE_BUILD_VERSION", None)
os.environ["VELMORA_MANIFEST_URL"] = "http://127.0.0.1:9/manifest.json"  # refused at once

THREADS = 2
VERSION = "131.0.1"
CACHE = {"chromium": {"version": VERSION, "build": 7, "files": {}}, "_fetched_at": 4e9}  # fresh for decades


def set_up() -> None:
    """A disk on which every hot path stays on its fast route."""
    for o in ("windows", "macos", "linux"):
        (HOME / "fonts" / o).mkdir(parents=True)
        (HOME / "fonts" / o / "a.ttf").write_bytes(b"font")
    (HOME / "data").mkdir()
    (HOME / "data" / "GeoLite2-City.mmdb").write_bytes(b"db")
    (HOME / ".manifest_cache.json").write_text(json.dumps(CACHE, indent=2))
    (HOME / ".version").write_text(json.dumps({"version": VERSION, "build": 7}, indent=2))
    (HOME / "chromium").mkdir()
    (HOME / "chromium" / "chrome").write_text("#!/bin/sh\n")
    (DIR / "mitm.pid").write_text(f"{os.getpid()}\n")


def calls(n: int):
    """What thread n calls, again and again, and the first result expected."""
    from velmora import mitm
    from velmora.updater import buildbook, freshen

    mitm.MITM_PID_FILE = str(DIR / "mitm.pid")
    vm = buildbook.VersionManager()
    if WORK in ("download", "extract"):
        updater = freshen.AutoUpdater(DIR / f"install{n}")
        return lambda: updater.download_and_extract(FILE_INFO), True
    return {
        "ensure_fonts": (freshen.ensure_fonts, HOME / "fonts"),
        "is_mitmproxy_running": (mitm.is_mitmproxy_running, True),
        "fetch_manifest": (vm.fetch_manifest, CACHE),
        "ensure_geolite2_db": (freshen.ensure_geolite2_db, HOME / "data" / "GeoLite2-City.mmdb"),
        "ensure_latest_chromium": (freshen.ensure_latest_chromium, HOME / "chromium" / "chrome"),
        "needs_update": (lambda: vm.needs_update("linux"), (False, None)),
    }[WORK]


def end_a_thread() -> int:
    """is_mitmproxy_running() in a thread that its library route's os.kill
    (patched) ends with pthread_exit, through ctypes, which releases the
    interpreter's lock first, as the interpreter's end does in take_gil."""
    import atexit
    import ctypes

    from velmora import mitm

    mitm.MITM_PID_FILE = str(DIR / "mitm.pid")
    libc = ctypes.CDLL(None)
    libc.pthread_exit.argtypes = [ctypes.c_void_p]
    real_kill = os.kill

    def kill(pid, sig):
        if threading.current_thread().name == "ended":
            libc.pthread_exit(None)
        return real_kill(pid, sig)

    os.kill = kill
    atexit._run_exitfuncs()  # as at exit: the threads are ended after these
    thread = threading.Thread(target=mitm.is_mitmproxy_running, name="ended", daemon=True)
    thread.start()
    task = Path(f"/proc/self/task/{thread.native_id}")
    deadline = time.monotonic() + 60
    while task.exists():  # the thread is gone once its unwind is through
        if time.monotonic() > deadline:
            print("the thread was not ended within 60 s", file=sys.stderr)
            return 3
        time.sleep(0.01)
    return 0


def main() -> int:
    set_up()
    if WORK == "pthread_exit":
        return end_a_thread()
    from velmora.updater import freshen

    started = [threading.Event() for _ in range(THREADS)]
    failures: list[str] = []
    if WORK == "download":
        # Inside the transfer: the thread is ended where it waits for the
        # interpreter between two chunks.
        def hook(what, done, total):
            if done > 0:
                started[threading.current_thread().index].set()
        freshen.progress_hook = hook

    def loop(n: int) -> None:
        call, expected = calls(n)
        try:
            first = call()
            if first != expected:
                failures.append(f"{WORK}: {first!r}, expected {expected!r}")
        except BaseException as e:
            failures.append(f"{WORK}: {e!r}")
        started[n].set()
        while not failures:
            call()

    for n in range(THREADS):
        t = threading.Thread(target=loop, args=(n,), daemon=True)
        t.index = n
        t.start()
    for e in started:
        if not e.wait(60):
            failures.append(f"{WORK}: no call finished within 60 s")
            break
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
