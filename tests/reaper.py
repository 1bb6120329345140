"""Adopting and reaping orphans.

mitmproxy outlives the script that starts it, and a browser leaves helper
processes behind.  When the process that started them ends, such orphans go
to init, and the init of a container may never reap them.  With the fixture
`reap_orphans` the test process adopts them (Linux "child subreaper") and
reaps them after the test.
"""

from __future__ import annotations

import ctypes
import os
import time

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
