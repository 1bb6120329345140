"""Adopting and reaping orphans.

mitmproxy outlives the script that starts it, and a browser leaves helper
processes behind.  When the process that started them ends, such orphans go
to init, and the init of a container may never reap them.  With the fixture
`reap_orphans` the test process adopts them (Linux "child subreaper") and
reaps them after the test.  `curl_processes` finds the curl processes a
test started, orphaned or not.  Children of tests run in a process group
of their own, killed as a whole: `run_in_group` runs a build or a long child
and kills the group when the wait ends early (a time-out on a loaded
machine); `in_group` starts a child the test talks to while it runs and
kills its group when the test is done with it.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Iterator

import pytest

PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture
def reap_orphans():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        adopted = libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        adopted = False
    yield
    if not adopted:
        return
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.1)


def parent_of(proc: Path) -> int | None:
    """The parent pid of the process /proc/<pid> describes, or None once it is gone."""
    try:
        return int((proc / "stat").read_text().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def curl_processes(naming: str | os.PathLike | None = None, parent: int | None = None) -> list[tuple[int, list[bytes]]]:
    """(pid, argument list) of the running curl processes; with `naming`, only
    those with an argument that contains that text; with `parent`, only the
    children of that process."""
    found = []
    needle = os.fsencode(str(naming)) if naming is not None else None
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if not argv[0].endswith(b"curl"):
            continue
        if needle is not None and not any(needle in arg for arg in argv):
            continue
        if parent is not None and parent_of(entry) != parent:
            continue
        found.append((int(entry.name), argv))
    return found


def kill_group(proc: subprocess.Popen | int) -> None:
    """SIGKILL to the process group a child leads (started by run_in_group or
    in_group; or the process id of a group leader)."""
    try:
        os.killpg(proc if isinstance(proc, int) else proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _popen_in_group(args, **kwargs) -> subprocess.Popen:
    """subprocess.Popen in a process group of its own; with
    start_new_session=True (a child with a terminal of its own) a session of
    its own, which is a group of its own too."""
    if not kwargs.get("start_new_session"):
        kwargs["process_group"] = 0
    return subprocess.Popen(args, **kwargs)


@contextlib.contextmanager
def in_group(args, **kwargs) -> Iterator[subprocess.Popen]:
    """subprocess.Popen(args, **kwargs) for a child the test talks to while
    it runs, in a process group of its own: when the block ends, however it
    ends, the whole group is killed (the child, and what it started and
    left behind) and the child reaped."""
    proc = _popen_in_group(args, **kwargs)
    try:
        yield proc
    finally:
        kill_group(proc)
        proc.wait()


def run_in_group(args, *, timeout: float, input=None, check: bool = False, capture_output: bool = False,
                 **kwargs) -> subprocess.CompletedProcess:
    """subprocess.run for a build or a long child: it runs in a process group
    of its own, and when the wait ends early (the time-out, an interrupt, a
    failing test) the whole group is killed -- the compilers of a build, the
    curl of a command -- not only the process that was started."""
    if capture_output:
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    with _popen_in_group(args, **kwargs) as proc:
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except BaseException:
            kill_group(proc)
            proc.communicate()
            raise
    if check and proc.returncode:
        raise subprocess.CalledProcessError(proc.returncode, args, out, err)
    return subprocess.CompletedProcess(args, proc.returncode, out, err)
