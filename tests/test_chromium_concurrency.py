"""One update of an install directory at a time, across threads and
processes: whoever waited for another update looks at the disk again and
downloads nothing when that update already installed the same build."""

from __future__ import annotations

import errno
import fcntl
import logging
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import archives
from chromium_env import (  # noqa: F401  (fixtures)
    ARCHIVE_NAME, MANIFEST_PATH, fresh_process, install_dir, messages, old_build, release, route,
)
from velmora.updater import buildbook, freshen
from waiting import NoLocks, Waiters, gated

WAITING = "Waiting for another installation in "
MEANWHILE = "Chromium v2.0.1 (build 7) was installed by another process meanwhile, nothing to download"
SRC = Path(freshen.__file__).resolve().parents[2]


@pytest.fixture(autouse=True)
def _info_logs(caplog):
    caplog.set_level(logging.DEBUG, logger="velmora")


@pytest.fixture
def waiters():
    logger = logging.getLogger("velmora.updater.freshen")
    added = []

    def make(needed: int) -> threading.Event:
        event = threading.Event()
        handler = Waiters(WAITING, needed, event)
        logger.addHandler(handler)
        added.append(handler)
        return event

    yield make
    for handler in added:
        logger.removeHandler(handler)


def test_threads_share_one_download(release, route, install_dir, old_build, waiters, caplog):
    n = 4
    archive = archives.plain()
    gate = waiters(n - 1)
    info = release.publish(archive, body=gated(archive, gate), content_length=len(archive))

    results: list = [None] * n

    def run(i: int) -> None:
        results[i] = freshen.AutoUpdater(install_dir).download_and_extract(dict(info))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)

    assert results == [True] * n
    assert release.downloads() == 1
    assert messages(caplog, "info").count(MEANWHILE) == n - 1
    assert (install_dir / "chromium" / "chrome").read_bytes() == archives.BROWSER["chrome"]


CHILD = textwrap.dedent("""\
    import logging, sys
    from pathlib import Path
    logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(message)s")
    from velmora.updater import buildbook, freshen
    install_dir, buildbook.MANIFEST_URL, buildbook.SPACES_BASE_URL = sys.argv[1:4]
    print(freshen.ensure_latest_chromium(Path(install_dir)), flush=True)
    """)


@pytest.mark.process
def test_processes_update_one_outdated_install(release, route, install_dir, old_build, tmp_path):
    n = 4
    archive = archives.plain()
    gate = threading.Event()
    release.publish(archive, body=gated(archive, gate), content_length=len(archive))

    env = {k: v for k, v in os.environ.items() if k != "MURKPANE_BUILD_VERSION"}
    env["PYTHONPATH"] = str(SRC)
    if route == "requests":
        (tmp_path / "no-curl").mkdir()
        env["PATH"] = str(tmp_path / "no-curl")
    script = tmp_path / "child.py"
    script.write_text(CHILD)

    lock = threading.Lock()
    waiting = [0]
    stderr_lines: list[list[str]] = [[] for _ in range(n)]

    def read(i: int, stream) -> None:
        for line in stream:
            stderr_lines[i].append(line.rstrip("\n"))
            if line.startswith("INFO " + WAITING):
                with lock:
                    waiting[0] += 1
                    if waiting[0] >= n - 1:
                        gate.set()

    procs, readers, outs = [], [], []
    try:
        for i in range(n):
            out = open(tmp_path / f"child{i}.out", "w+")
            outs.append(out)
            p = subprocess.Popen(
                [sys.executable, str(script), str(install_dir), release.cdn.url(MANIFEST_PATH),
                 release.cdn.url("/spaces")],
                stdout=out, stderr=subprocess.PIPE, text=True, env=env, cwd=tmp_path)
            procs.append(p)
            r = threading.Thread(target=read, args=(i, p.stderr))
            r.start()
            readers.append(r)
        codes = [p.wait(timeout=180) for p in procs]
        for r in readers:
            r.join(30)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for out in outs:
            out.close()

    chrome = str(install_dir / "chromium" / "chrome")
    for i in range(n):
        assert codes[i] == 0, stderr_lines[i]
        assert (tmp_path / f"child{i}.out").read_text().splitlines()[-1] == chrome
        assert "ERROR Update failed!" not in stderr_lines[i]
    assert release.downloads() == 1
    all_lines = [line for lines in stderr_lines for line in lines]
    assert all_lines.count("INFO " + MEANWHILE) == n - 1
    assert all_lines.count("INFO Update successful!") == n


@pytest.mark.process
@pytest.mark.parametrize("left_behind, downloads", [
    ("the same build", 0),
    ("another build", 1),
    ("the record without the browser", 1),
    ("nothing", 1),
])
def test_waiting_for_an_update_held_by_another_process(release, install_dir, old_build, waiters,
                                                       caplog, capsys, left_behind, downloads):
    info = release.publish(archives.plain())
    waiting = waiters(1)
    fd = os.open(install_dir, os.O_RDONLY)  # another open file: flock conflicts as across processes
    fcntl.flock(fd, fcntl.LOCK_EX)
    result: list = []
    worker = threading.Thread(
        target=lambda: result.append(freshen.AutoUpdater(install_dir).download_and_extract(dict(info))))
    try:
        worker.start()
        assert waiting.wait(60)  # the worker waits without holding the interpreter
        manager = buildbook.VersionManager(install_dir)
        if left_behind in ("the same build", "another build", "the record without the browser"):
            build = 7 if left_behind != "another build" else 8
            manager.save_installed_version({"filename": ARCHIVE_NAME, "version": "2.0.1", "os": "linux",
                                            "build": build})
        if left_behind == "the record without the browser":
            (install_dir / "chromium" / "chrome").unlink()
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
        worker.join(60)

    assert result == [True]
    assert release.downloads() == downloads
    assert (MEANWHILE in messages(caplog, "info")) is (downloads == 0)
    assert [m for m in messages(caplog, "info") if m.startswith(WAITING)] == [f"{WAITING}{install_dir} to finish..."]
    # Said where a person sees it without any logging set up.
    assert capsys.readouterr().out.startswith(f"{WAITING}{install_dir} to finish...\n")
    [record] = [r for r in caplog.records if r.getMessage().startswith(WAITING)]
    assert record.install_lock == str(install_dir)


def test_no_waiting_no_second_look(release, install_dir, caplog):
    # A caller that gets the locks at once installs as asked, even over the same build.
    info = release.publish(archives.plain())
    updater = freshen.AutoUpdater(install_dir)
    assert updater.download_and_extract(dict(info)) is True
    assert updater.download_and_extract(dict(info)) is True
    assert release.downloads() == 2
    assert not any(m.startswith(WAITING) for m in messages(caplog))


def test_install_goes_on_without_the_file_lock(release, install_dir, monkeypatch, caplog):
    monkeypatch.setattr(freshen, "fcntl", NoLocks())
    info = release.publish(archives.plain())

    assert freshen.AutoUpdater(install_dir).download_and_extract(info) is True

    assert messages(caplog, "warning") == [
        f"Could not lock {install_dir} for the update ([Errno {errno.ENOLCK}] No locks available), "
        "going on without the lock"]
    assert (install_dir / "chromium" / "chrome").exists()


def test_install_directory_that_cannot_be_made(release, tmp_path, caplog):
    (tmp_path / "a-file").write_text("")
    install_dir = tmp_path / "a-file" / "install"
    info = release.publish(archives.plain())

    assert freshen.AutoUpdater(install_dir).download_and_extract(info) is False

    [warning] = messages(caplog, "warning")
    assert warning.startswith(f"Could not lock {install_dir} for the update (")
    [error] = messages(caplog, "error")
    assert error.startswith("Installation failed: ")
