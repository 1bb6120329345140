"""Shared fixtures: the local CDN, small real file systems, a private package home,
fresh module state."""

from __future__ import annotations

import logging
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from cdn import CDN  # noqa: E402

# The package home of the whole run, set before any test module imports the
# package: velmora.mitm keeps its web UI token in the home from its first
# import on, and nothing a test does may land in the user's ~/.velmora.
# Tests that need a home of their own set theirs (the `home` fixture).
SESSION_HOME = tempfile.mkdtemp(prefix="velmora-test-home-")
os.environ["VELMORA_HOME"] = SESSION_HOME


# A run started in the background of a script inherits SIGINT ignored, and
# so would every interpreter the tests start (Python installs its handler
# only where SIGINT is at its default): the tests of what an interrupt does
# need it delivered, as on a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_unconfigure(config):
    shutil.rmtree(SESSION_HOME, ignore_errors=True)


@pytest.fixture(scope="session")
def cdn_server():
    server = CDN().start()
    yield server
    server.stop()


@pytest.fixture
def cdn(cdn_server):
    """The local CDN with no routes and zeroed hit counts."""
    cdn_server.reset()
    yield cdn_server
    cdn_server.reset()


@pytest.fixture
def tmpfs():
    """tmpfs(path, options) mounts a real tmpfs at path for this test (the
    test is skipped where mounting is not allowed); unmounted afterwards."""
    points: list[Path] = []

    def mount(path: Path, options: str) -> Path:
        path.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
        points.append(path)
        return path

    yield mount
    for point in reversed(points):
        subprocess.run(["umount", "-l", str(point)], capture_output=True)


@pytest.fixture
def machine_pid_file():
    """The machine's one mitmproxy PID file (/tmp/mitmproxy.pid) for this test
    alone: the test command's runs go side by side, and a test that starts
    the real mitmproxy waits here for one of another run to end."""
    import fcntl

    with open(os.path.join(tempfile.gettempdir(), "velmora-tests-mitmproxy.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private package home: paths.get_home() and get_fonts_dir() point below tmp_path."""
    h = tmp_path / "home"
    monkeypatch.setenv("VELMORA_HOME", str(h))
    return h


@pytest.fixture
def logs(request, caplog):
    """(level, message) pairs logged by the logger the test module names in NAME."""
    name = request.module.NAME
    caplog.set_level(logging.DEBUG, logger=name)

    def read():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]

    return read


@pytest.fixture
def fonts_sandbox(home, cdn, tmp_path, monkeypatch, caplog):
    """freshen's font download pointed at the local CDN, with a fresh process
    flag and a private temporary directory; returns that directory."""
    from fontpack import API_KEY
    from velmora.updater import freshen

    monkeypatch.setattr(freshen, "CDN_BASE_URL", cdn.base)
    monkeypatch.setattr(freshen, "API_KEY", API_KEY)
    monkeypatch.setattr(freshen, "_fonts_downloaded_this_process", False)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    caplog.set_level(logging.DEBUG, logger="velmora.updater.freshen")
    return tmp
