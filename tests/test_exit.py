"""The interpreter ends normally while daemon threads are inside the package.

On CPython 3.12 and 3.13 a daemon thread that wants the interpreter's lock
back during finalisation is ended with pthread_exit, a forced unwind through
whatever frames it is in, the modules' C++ frames included (3.14 on, and
3.13's later releases, leave such threads waiting instead).  Each case starts a child whose daemon threads run
one hot path (on its fast route), a download the local CDN trickles, or
downloads and native extractions of an archive, and lets the child end
while they run: it must exit with status 0 and no fatal error.
"""

from __future__ import annotations

import json
import os
import sys
import zipfile
from pathlib import Path

import pytest

import archives
import velmora
from cdn import zeros
from reaper import run_in_group

pytestmark = pytest.mark.arch

# Where this process imported the package from (the sources, or an installed
# wheel): the child imports it from there too.
SRC = str(Path(velmora.__file__).resolve().parents[1])
CHILD = str(Path(__file__).with_name("exit_child.py"))

WORKS = ["ensure_fonts", "is_mitmproxy_running", "fetch_manifest", "ensure_geolite2_db",
         "ensure_latest_chromium", "needs_update", "download", "extract"]

# A child takes a fraction of a second here, some 20 s emulated on a loaded
# machine (two minutes while the byte code is first compiled).
TIMEOUT = 600
# Where a thread is when the interpreter ends it is a race, so each case runs
# a few times where threads are ended (3.14 on leaves them waiting).
REPEATS = 3 if sys.version_info < (3, 14) else 1


def file_info(cdn, work: str) -> dict:
    if work == "download":
        # 16 KiB every 2 ms: still arriving when the child ends.
        size = 256 << 20
        cdn.route("/slow.zip", zeros(size, 16 << 10), content_length=size, chunk_delay=0.002)
        path = "/slow.zip"
    else:
        members = {f"chromium/lib/f{i}.bin": bytes([i % 251]) * (64 << 10) for i in range(64)}
        members["chromium/chrome"] = b"#!/bin/sh\n"
        cdn.route("/archive.zip", archives.zip_bytes(members, zipfile.ZIP_DEFLATED))
        path = "/archive.zip"
    return {"name": path[1:], "version": "1", "downloadUrl": cdn.url(path)}


def run_child(tmp_path, work: str, *extra: str) -> None:
    # No curl on PATH: the downloads take the requests route, whose reads
    # retake the interpreter's lock chunk by chunk (curl is waited for).
    (tmp_path / "bin").mkdir()
    out = run_in_group([sys.executable, CHILD, SRC, work, str(tmp_path), *extra], timeout=TIMEOUT,
                       capture_output=True, text=True, env=dict(os.environ, PATH=str(tmp_path / "bin")))
    assert out.returncode == 0, out.stderr
    # The interpreter's, libstdc++'s and libc++abi's, glibc's last words.
    for fatal in ("Fatal Python error", "terminate called", "libc++abi: terminating", "FATAL:"):
        assert fatal not in out.stderr, out.stderr


@pytest.mark.parametrize("repeat", range(REPEATS))
@pytest.mark.parametrize("work", WORKS)
def test_exit_with_daemon_threads_inside(cdn, tmp_path, work, repeat):
    extra = [json.dumps(file_info(cdn, work))] if work in ("download", "extract") else []
    run_child(tmp_path, work, *extra)


def test_thread_ended_inside_a_call(tmp_path):
    """The same end, brought about by the child itself, so that it happens on
    every release (3.14 on, and 3.13's later releases such as 3.13.18, leave
    such threads waiting instead) and processor: a forced unwind through the
    modules' frames, their cleanups run after the atexit callbacks and
    without the interpreter's lock."""
    run_child(tmp_path, "pthread_exit")
