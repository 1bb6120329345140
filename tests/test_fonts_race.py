"""Many callers at once on an empty fonts directory: threads of one process,
separate processes, a caller blocked in the file lock, many processes of
many threads arriving at staggered moments, and two package homes fetching
at the same time.

The CDN holds the archive back until every racer is past the lock-free
check, so the losers really wait behind the winner; the observable result
is one download and everyone else returning through the re-check under the
lock they waited for.
"""

from __future__ import annotations

import fcntl
import json
import logging
import os
import queue
import random
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

import pytest

import fontpack
from fontpack import (API_KEY, FONTS_ROUTE, STANDARD_LAYOUT, Child, blocked_flock_waiters,
                      child_env, expected_files, font_zip, gated_body, pack_problems, wait_until,
                      write_pack)
from velmora.updater import freshen

pytestmark = pytest.mark.process

LOGGER = "velmora.updater.freshen"
THREADS = 6
PROCESSES = 4
JOIN = 120  # seconds: only a hang ever gets near this


class WatchedLock:
    """A real thread lock that counts the callers that reached acquire(),
    which they call as the plain blocking acquire()."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._cond = threading.Condition()
        self.arrivals = 0

    def acquire(self):
        with self._cond:
            self.arrivals += 1
            self._cond.notify_all()
        return self._lock.acquire()

    def release(self) -> None:
        self._lock.release()

    def locked(self) -> bool:
        return self._lock.locked()


@pytest.fixture
def race(fonts_sandbox, home, cdn, tmp_path, monkeypatch):
    tmp = fonts_sandbox
    gate = threading.Event()
    yield home / "fonts", tmp, gate
    gate.set()  # never leave a server thread parked


def run_threads(target, n: int) -> tuple:
    results: list = [None] * n
    errors: list = []
    start = threading.Barrier(n)

    def worker(i: int) -> None:
        try:
            start.wait()
            results[i] = target()
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,), name=f"racer-{i}") for i in range(n)]
    for t in threads:
        t.start()
    return threads, results, errors


def waiting_line(fonts: Path) -> str:
    """What a caller that waits for another one's download says, once."""
    return f"Waiting for another font download in {fonts.parent} to finish..."


def per_thread(caplog) -> dict:
    seen: dict = {}
    for r in caplog.records:
        if r.name == LOGGER:
            seen.setdefault(r.threadName, []).append(r.getMessage())
    return seen


@pytest.mark.parametrize("route", ["curl", "requests"])
def test_threads_race_one_downloads(race, cdn, caplog, monkeypatch, tmp_path, route):
    fonts, tmp, gate = race
    if route == "requests":
        (tmp_path / "no-curl").mkdir()
        monkeypatch.setenv("PATH", str(tmp_path / "no-curl"))
    lock = WatchedLock()
    monkeypatch.setattr(freshen, "_fonts_thread_lock", lock)
    cdn.route(FONTS_ROUTE, gated_body(font_zip(), gate), chunk_delay=0.01)

    threads, results, errors = run_threads(freshen.ensure_fonts, THREADS)
    try:
        # every racer is past the lock-free check while the winner's download
        # is held back; the losers sit in acquire() with the GIL released
        wait_until(lambda: lock.arrivals == THREADS, "all threads at the thread lock")
    finally:
        gate.set()
        for t in threads:
            t.join(JOIN)
    assert not any(t.is_alive() for t in threads)
    assert errors == []

    assert results == [fonts] * THREADS
    assert cdn.count(FONTS_ROUTE) == 1
    logs = per_thread(caplog)
    downloaders = [name for name, msgs in logs.items() if "Downloading font files..." in msgs]
    # each loser said once that it waits, then found the pack in place
    waiters = [name for name, msgs in logs.items()
               if msgs == [waiting_line(fonts), "Fonts appeared while waiting for thread lock"]]
    assert len(downloaders) == 1
    assert len(waiters) == THREADS - 1
    assert "Successfully extracted 6 font files" in logs[downloaders[0]]
    assert freshen._fonts_are_cached(fonts)
    assert not lock.locked()


def test_threads_race_with_the_module_lock(race, cdn, caplog):
    # The shipped lock object, the download merely slowed down: whoever comes
    # late may find the pack on disk before any lock, but never downloads.
    fonts, _, _ = race
    cdn.route(FONTS_ROUTE, font_zip(), delay=0.5, chunk_delay=0.05, chunk_size=64 * 1024)

    threads, results, errors = run_threads(freshen.download_fonts, THREADS)
    for t in threads:
        t.join(JOIN)
    assert not any(t.is_alive() for t in threads)
    assert errors == []

    assert results == [fonts] * THREADS
    assert cdn.count(FONTS_ROUTE) == 1
    logs = per_thread(caplog)
    assert sum("Downloading font files..." in msgs for msgs in logs.values()) == 1
    quiet_returns = {("Fonts appeared while waiting for thread lock",), ("Font files already exist on disk",),
                     (waiting_line(fonts), "Fonts appeared while waiting for thread lock")}
    assert sum(tuple(msgs) in quiet_returns for msgs in logs.values()) == THREADS - 1
    assert not freshen._fonts_thread_lock.locked()


def test_processes_race_one_downloads(race, cdn, home, tmp_path):
    fonts, tmp, gate = race
    cdn.route(FONTS_ROUTE, gated_body(font_zip(), gate), chunk_delay=0.01)
    src = Path(freshen.__file__).resolve().parents[2]
    env = dict(os.environ, VELMORA_HOME=str(home), TMPDIR=str(tmp), PYTHONPATH=str(src),
               VELMORA_CDN_BASE_URL=cdn.base, VELMORA_API_KEY=API_KEY)

    lines: "queue.Queue[tuple[int, str]]" = queue.Queue()
    procs = []
    readers = []
    try:
        for i in range(PROCESSES):
            p = subprocess.Popen([sys.executable, fontpack.__file__], env=env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            procs.append(p)
            r = threading.Thread(target=lambda i=i, p=p: [lines.put((i, ln.rstrip("\n"))) for ln in p.stderr],
                                 daemon=True)
            r.start()
            readers.append(r)

        # each child is past both lock-free checks once it asks for the file
        # lock; only then may the winner's download go through
        logs: dict = {i: [] for i in range(PROCESSES)}

        def everyone_at_the_file_lock() -> bool:
            while True:
                try:
                    i, line = lines.get_nowait()
                except queue.Empty:
                    break
                logs[i].append(line)
            return all("DEBUG Acquiring cross-process font download lock..." in l for l in logs.values())

        wait_until(everyone_at_the_file_lock, "all children at the file lock")
        gate.set()
        for p in procs:
            p.wait(JOIN)
        outs = [p.stdout.read() for p in procs]
        for r in readers:
            r.join(JOIN)
        everyone_at_the_file_lock()  # drain what is left
    finally:
        gate.set()
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for r in readers:
            r.join(JOIN)
        for p in procs:
            p.stdout.close()
            p.stderr.close()

    assert [p.returncode for p in procs] == [0] * PROCESSES, logs
    assert [out.splitlines()[-1] for out in outs] == [str(fonts)] * PROCESSES
    assert cdn.count(FONTS_ROUTE) == 1
    downloaders = [i for i, l in logs.items() if "INFO Downloading font files..." in l]
    waiters = [i for i, l in logs.items() if l == [
        "DEBUG Acquiring cross-process font download lock...",
        f"INFO {waiting_line(fonts)}",
        "DEBUG Cross-process font download lock acquired",
        "DEBUG Fonts appeared while waiting for file lock",
    ]]
    assert len(downloaders) == 1, logs
    assert len(waiters) == PROCESSES - 1, logs
    assert outs[downloaders[0]].startswith("Downloading font files...\n")
    assert all(outs[i] == f"{waiting_line(fonts)}\n{fonts}\n" for i in waiters)
    assert {d.name: sum(1 for p in d.rglob("*") if p.is_file()) for d in fonts.iterdir()} == expected_files()
    assert not (home / ".fonts_download.zip").exists()
    assert list(tmp.iterdir()) == []


@pytest.mark.parametrize("taken", ["before the call", "after the look"])
def test_caller_blocked_in_the_file_lock(race, cdn, home, caplog, monkeypatch, taken):
    # Another process's hold on the lock file, taken through a separate open
    # file description: flock conflicts with it even inside this process.
    # Taken before the call, the caller sees it in /proc/locks; taken after
    # its look there, just before its own flock(), the caller finds itself
    # blocked in it and says so all the same, naming the holder.
    fonts, _, _ = race
    cdn.route(FONTS_ROUTE, font_zip())
    home.mkdir(parents=True)
    lock_path = home / ".fonts_download.lock"
    holder = open(lock_path, "w")
    if taken == "before the call":
        fcntl.flock(holder, fcntl.LOCK_EX)
    else:
        class Fcntl:  # the module's fcntl, with the other hold taken at its first flock()
            LOCK_EX, LOCK_NB, LOCK_UN = fcntl.LOCK_EX, fcntl.LOCK_NB, fcntl.LOCK_UN

            @staticmethod
            def flock(f, op):
                if op == fcntl.LOCK_EX and not blocked_flock_waiters(lock_path):
                    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fcntl.flock(f, op)

        monkeypatch.setattr(freshen, "fcntl", Fcntl)
    result: list = []
    t = threading.Thread(target=lambda: result.append(freshen.download_fonts()), name="blocked")
    try:
        t.start()
        # the caller sits in flock (seen by the kernel) while this thread runs on
        wait_until(lambda: blocked_flock_waiters(lock_path) == 1, "the caller blocked in flock")
        assert freshen._fonts_thread_lock.locked()
        write_pack(fonts)  # the other process finishes its download
    finally:
        fcntl.flock(holder, fcntl.LOCK_UN)
        holder.close()
        t.join(JOIN)
    assert not t.is_alive()

    assert result == [fonts]
    assert cdn.count(FONTS_ROUTE) == 0
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Acquiring cross-process font download lock...",
        waiting_line(fonts),
        "Cross-process font download lock acquired",
        "Fonts appeared while waiting for file lock",
    ]
    [waiting] = [r for r in caplog.records if getattr(r, "event", None) == "waiting"]
    assert (waiting.item, waiting.install_lock, waiting.holder_pid) == ("fonts", str(lock_path), os.getpid())
    assert freshen._fonts_downloaded_this_process is True
    assert not freshen._fonts_thread_lock.locked()


def test_staggered_processes_and_threads_see_only_whole_packs(race, cdn, home, tmp_path):
    # 16 processes of 4 threads each, started at scattered moments while one
    # of them downloads and extracts: every caller, the moment its call
    # returns, finds every file of the pack in place.
    fonts, tmp, _ = race
    processes, threads = 16, 4
    layout = {os_type: [f"{os_type}/{i:02}.ttf" for i in range(16)] for os_type in ("windows", "macos", "linux")}
    cdn.route(FONTS_ROUTE, font_zip(layout, compression=zipfile.ZIP_STORED), chunk_size=256 * 1024,
              chunk_delay=0.03)
    env = child_env(home, tmp, cdn.base)

    children = []
    try:
        for _ in range(processes):
            children.append(Child(env, "race", str(threads), "0.4", json.dumps(layout)))
            time.sleep(random.uniform(0, 0.15))
        codes = [c.wait(JOIN) for c in children]
    finally:
        for c in children:
            if c.proc.poll() is None:
                c.kill()

    assert codes == [0] * processes, [c.log[-5:] for c in children]
    reports = [json.loads(line) for c in children for line in c.out if line.startswith("{")]
    assert len(reports) == processes * threads
    assert [r for r in reports if r.get("result") != str(fonts) or r["problems"]] == []
    assert cdn.count(FONTS_ROUTE) == 1
    assert sum("INFO Downloading font files..." in c.log for c in children) == 1
    assert sorted(p.name for p in home.iterdir()) == [".fonts_download.lock", "fonts"]
    assert list(tmp.iterdir()) == []


def test_two_homes_fetch_at_once(race, cdn, tmp_path):
    # Both downloads are under way before the server sends a byte; neither
    # sees the other's archive.
    _, tmp, gate = race
    cdn.route(FONTS_ROUTE, gated_body(font_zip(), gate, chunk=8 * 1024), chunk_delay=0.005)
    homes = [tmp_path / "home-a", tmp_path / "home-b"]
    children = [Child(child_env(h, tmp, cdn.base)) for h in homes]
    try:
        wait_until(lambda: all("INFO Downloading font files..." in c.log for c in children),
                   "both children downloading")
        wait_until(lambda: cdn.count(FONTS_ROUTE) == 2, "both requests at the server")
    finally:
        gate.set()
        codes = [c.wait(JOIN) for c in children]

    assert codes == [0, 0], [c.log for c in children]
    for h, c in zip(homes, children):
        assert c.out[-1] == str(h / "fonts")
        assert pack_problems(h / "fonts", STANDARD_LAYOUT) == []
        assert sorted(p.name for p in h.iterdir()) == [".fonts_download.lock", "fonts"]
    assert list(tmp.iterdir()) == []
