"""A browser install that survives kills, full disks and bad archives, and
continues an interrupted download: real child processes killed with SIGKILL
at many instants, crashes at each step of the directory swap, a real small
file system, the bytes the local CDN sends on a second run."""

from __future__ import annotations

import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import zipfile
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import archives
from chromium_env import (  # noqa: F401  (fixtures)
    ARCHIVE_NAME, ARCHIVE_PATH, MANIFEST_PATH, OLD_MARKER, child_env, fresh_process, install_dir,
    install_old_build, leave_partial, messages, needs_curl, old_build, old_build_intact, partial_path, private_tmp,
    release, route, debug_logs, tree,
)
from fontpack import wait_until
from reaper import curl_processes, parent_of, reap_orphans, run_in_group  # noqa: F401  (fixture)
from velmora.updater import buildbook, freshen

pytestmark = pytest.mark.process

OLD_TREE = {"chrome": b"old chrome", OLD_MARKER: b"old"}
# About 3 MiB that do not compress: a download that takes a few chunks.
BIG_FILES = {**archives.BROWSER, "payload.bin": random.Random(13).randbytes(3 << 20)}
BIG = archives.plain(BIG_FILES)


def download(install_dir: Path, file_info: dict) -> bool:
    return freshen.AutoUpdater(install_dir).download_and_extract(file_info)


def leftovers(install_dir: Path) -> list[str]:
    return sorted(p.name for p in install_dir.iterdir() if p.name.startswith(".chromium"))


# ---- resuming ------------------------------------------------------------------------------

def payload(mib: float, seed: int) -> dict:
    """The browser files and a payload of `mib` MiB that does not compress."""
    return {**archives.BROWSER, "payload.bin": random.Random(seed).randbytes(int(mib * (1 << 20)))}


MIB = 1 << 20
GETS = lambda cdn: [h.get("Range") for m, p, h in cdn.requests  # noqa: E731
                    if m == "GET" and urlsplit(p).path == ARCHIVE_PATH]


def test_cut_transfers_are_continued(release, route, install_dir, old_build, caplog):
    # Cuts on MiB boundaries: the requests route loses no chunk, so the
    # bytes served are the archive's on both routes.
    files = payload(4.5, 21)
    archive = archives.plain(files)
    info = release.publish(archive, abort_after=MIB, cuts=3, chunk_size=256 << 10)

    assert download(install_dir, info) is True

    assert release.cdn.sent(ARCHIVE_PATH) == len(archive)
    assert GETS(release.cdn) == [None, f"bytes={MIB}-", f"bytes={2 * MIB}-", f"bytes={3 * MIB}-"]
    assert [m for m in messages(caplog, "info") if m.startswith("Connection lost")] == [
        "Connection lost at 1MB, continuing...", "Connection lost at 2MB, continuing...",
        "Connection lost at 3MB, continuing..."]
    assert tree(install_dir / "chromium") == files
    assert leftovers(install_dir) == []


def test_six_cuts_fail_and_the_next_run_continues(release, route, install_dir, old_build, caplog, capsys):
    files = payload(7.5, 22)
    archive = archives.plain(files)
    info = release.publish(archive, abort_after=MIB, chunk_size=256 << 10)

    assert download(install_dir, info) is False

    errors = messages(caplog, "error")
    if route == "curl":
        assert errors[0].startswith("curl download failed: curl: (18) ")  # curl words the cut its own way
        assert errors[1] == "Installation failed: Download failed: " + errors[0][len("curl download failed: "):]
    else:
        [error] = errors
        assert error.startswith("Download failed: ('Connection broken: IncompleteRead(")
    assert len([m for m in messages(caplog, "info") if m.startswith("Connection lost")]) == 5
    assert partial_path(install_dir).stat().st_size == 6 * MIB
    assert old_build_intact(install_dir, old_build)

    release.publish(archive, chunk_size=256 << 10)
    since = len(release.cdn.requests)
    capsys.readouterr()
    assert download(install_dir, info) is True

    assert release.cdn.sent(ARCHIVE_PATH, since) == len(archive) - 6 * MIB
    assert "   Resuming from 6MB...\n" in capsys.readouterr().out
    assert tree(install_dir / "chromium") == files
    assert leftovers(install_dir) == []


SLOW = {"chunk_size": 128 << 10, "chunk_delay": 0.02}  # a transfer a hook can stop half-way


def stopped_at(limit: int):
    """A progress hook that stops the download once `limit` bytes are in."""

    def hook(what, done, total):
        if done >= limit:
            raise RuntimeError("stopped")

    return hook


def test_complete_partial_is_not_fetched_again(release, route, install_dir, monkeypatch):
    info = release.publish(BIG)
    monkeypatch.setattr(freshen, "progress_hook", stopped_at(len(BIG)))
    assert download(install_dir, info) is False  # the whole archive is in, then the run stops
    assert partial_path(install_dir).read_bytes() == BIG
    monkeypatch.setattr(freshen, "progress_hook", None)
    downloads = partial_path(install_dir).parent
    (downloads / "murkpane-linux-v1.0.zip").write_bytes(b"a partial nothing vouches for")
    (downloads / ".curl-x.conf").write_text('url = "left by a killed run"\n')
    since = len(release.cdn.requests)

    assert download(install_dir, info) is True

    assert release.cdn.sent(ARCHIVE_PATH, since) == 0
    assert tree(install_dir / "chromium") == BIG_FILES
    assert leftovers(install_dir) == []


@pytest.mark.parametrize("case", ["server serves no ranges", "range refused", "complete, size unknown"])
def test_partial_that_cannot_be_continued_starts_afresh_once(release, route, install_dir, caplog, case):
    kw = {"chunk_size": 256 << 10}
    partial = BIG[:123456]
    if case == "server serves no ranges":
        kw["ranges"] = False
    else:
        kw["head_status"] = 405  # size unknown: the partial cannot be judged before asking
        partial = BIG + b"junk" if case == "range refused" else BIG
    info = release.publish(BIG, **kw)
    leave_partial(install_dir, info, partial, size=None if "head_status" in kw else len(BIG))

    assert download(install_dir, info) is True

    if case == "server serves no ranges":
        # curl drops the whole answer it cannot append and asks again; requests takes it as is.
        assert release.downloads() == (2 if route == "curl" else 1)
    else:
        assert release.cdn.sent(ARCHIVE_PATH) == len(BIG)  # a 416 has no body
        assert release.downloads() == 2
    assert tree(install_dir / "chromium") == BIG_FILES
    assert not partial_path(install_dir).exists()


# ---- a partial belongs to one release -------------------------------------------------------

def release_files(version: str, seed: int) -> dict:
    return {**archives.BROWSER, "chrome": f"#!/bin/sh\necho murkpane {version}\n".encode(),
            "payload.bin": random.Random(seed).randbytes(3 << 20)}


def stored(files: dict) -> bytes:
    return archives.zip_bytes({"chromium/" + name: data for name, data in files.items()}, zipfile.ZIP_STORED)


# Two releases whose archives have the same name and the same size.
OLD_FILES, NEW_FILES = release_files("2.0.1", 13), release_files("2.0.2", 14)
OLD, NEW = stored(OLD_FILES), stored(NEW_FILES)


@pytest.mark.parametrize("digest", [False, True], ids=["version and size", "digest"])
def test_partial_of_another_release_is_not_continued(release, route, install_dir, old_build, monkeypatch,
                                                     caplog, digest):
    # The same file name and the same size: only what is kept beside the partial tells them apart.
    assert len(NEW) == len(OLD)
    info = release.publish(OLD, sha256="auto" if digest else None, **SLOW)
    monkeypatch.setattr(freshen, "progress_hook", stopped_at(1 << 20))
    assert freshen.AutoUpdater(install_dir).check_and_update() is False
    assert 0 < partial_path(install_dir).stat().st_size < len(OLD)
    monkeypatch.setattr(freshen, "progress_hook", None)

    release.publish(NEW, version="2.0.2", build=8, sha256="auto" if digest else None)
    (install_dir / ".manifest_cache.json").unlink()  # a later run asks the CDN again
    since = len(release.cdn.requests)
    freshen._update_checked = False
    assert freshen.AutoUpdater(install_dir).check_and_update() is True

    assert GETS(release.cdn)[-1] is None  # asked from byte 0
    assert release.cdn.sent(ARCHIVE_PATH, since) == len(NEW)
    assert tree(install_dir / "chromium") == NEW_FILES
    assert f"Removing the partial download {ARCHIVE_NAME} of another release" in messages(caplog, "info")
    assert leftovers(install_dir) == []
    assert info["name"] == ARCHIVE_NAME


@pytest.mark.parametrize("validator", ["etag", "last_modified"])
def test_a_changed_file_is_not_continued_when_the_server_says_so(release, route, install_dir, monkeypatch,
                                                                 validator):
    # The same release name, size and build, but the server's file changed: its
    # validator no longer matches the partial's, so the range is not granted.
    keep = {"etag": None, "last_modified": "Mon, 01 Jan 2024 00:00:00 GMT"} if validator == "last_modified" else {}
    info = release.publish(OLD, validators=True, **keep, **SLOW)
    monkeypatch.setattr(freshen, "progress_hook", stopped_at(1 << 20))
    assert download(install_dir, info) is False
    kept = partial_path(install_dir).stat().st_size
    monkeypatch.setattr(freshen, "progress_hook", None)

    changed = {"etag": None, "last_modified": "Tue, 02 Jan 2024 00:00:00 GMT"} if validator == "last_modified" else {}
    release.publish(NEW, validators=True, **changed)
    since = len(release.cdn.requests)
    assert download(install_dir, info) is True

    [(_, _, headers)] = [r for r in release.cdn.requests[since:] if r[0] == "GET"][:1]
    assert headers.get("Range") == f"bytes={kept}-"
    assert headers.get("If-Range") == ('"' + hashlib.sha256(OLD).hexdigest()[:16] + '"'
                                       if validator == "etag" else "Mon, 01 Jan 2024 00:00:00 GMT")
    assert tree(install_dir / "chromium") == NEW_FILES
    # curl drops the answer it cannot append and asks again; requests takes the whole body at once.
    gets = [h.get("Range") for m, p, h in release.cdn.requests[since:] if m == "GET"]
    assert gets == ([f"bytes={kept}-", None] if route == "curl" else [f"bytes={kept}-"])


def test_the_same_file_is_continued_with_its_validator(release, route, install_dir, monkeypatch):
    info = release.publish(BIG, validators=True, **SLOW)
    monkeypatch.setattr(freshen, "progress_hook", stopped_at(1 << 20))
    assert download(install_dir, info) is False
    kept = partial_path(install_dir).stat().st_size
    monkeypatch.setattr(freshen, "progress_hook", None)
    since = len(release.cdn.requests)

    assert download(install_dir, info) is True

    get = [h for m, _, h in release.cdn.requests[since:] if m == "GET"]
    assert [(h.get("Range"), h.get("If-Range")) for h in get] == [
        (f"bytes={kept}-", '"' + hashlib.sha256(BIG).hexdigest()[:16] + '"')]
    assert release.cdn.sent(ARCHIVE_PATH, since) == len(BIG) - kept
    assert tree(install_dir / "chromium") == BIG_FILES


@pytest.mark.parametrize("served", ["good", "bad"])
def test_digest_failure_after_a_continued_transfer_downloads_once_afresh(release, route, install_dir,
                                                                         old_build, caplog, served):
    digest = hashlib.sha256(BIG).hexdigest()
    # (bad: other bytes inside a member; the archive's structure stays whole)
    body = BIG if served == "good" else BIG[:200000] + b"0123456789" + BIG[200010:]
    info = release.publish(body, sha256=digest)
    # A partial of this release whose bytes went wrong (the server's file changed without validators).
    leave_partial(install_dir, info, b"\0" * 100000)

    assert download(install_dir, info) is (served == "good")

    assert GETS(release.cdn) == ["bytes=100000-", None]
    assert release.cdn.sent(ARCHIVE_PATH) == len(BIG) - 100000 + len(BIG)
    assert f"{ARCHIVE_NAME} was continued from an earlier transfer; downloading it afresh" in messages(caplog)
    mismatches = [m for m in messages(caplog, "error") if m.startswith("SHA-256 mismatch")]
    assert len(mismatches) == (1 if served == "good" else 2)
    if served == "good":
        assert tree(install_dir / "chromium") == BIG_FILES
    else:
        assert old_build_intact(install_dir, old_build)
    assert not partial_path(install_dir).exists()


# ---- stalls -----------------------------------------------------------------------------------

def test_a_stall_is_continued_not_restarted(release, route, install_dir, monkeypatch, caplog):
    # The server stops for 12 s after 1 MiB: longer than the stall time of
    # 8 s, shorter than 8 s plus curl's own speed window of about 6 s.  The
    # stall is found within the stall time and the transfer continued from
    # the bytes received (curl's own retry would empty the file and ask for
    # it whole): the bytes served are the archive's.
    monkeypatch.setenv("VELMORA_STALL_TIMEOUT", "8")
    info = release.publish(BIG, stall_after=MIB, stalls=1, stall_for=12, chunk_size=256 << 10)

    assert download(install_dir, info) is True

    assert tree(install_dir / "chromium") == BIG_FILES
    assert GETS(release.cdn) == [None, f"bytes={MIB}-"]
    assert release.cdn.sent(ARCHIVE_PATH) == len(BIG)
    host = f"127.0.0.1:{release.cdn.port}"
    assert [m for m in messages(caplog) if "sent nothing" in m] == [
        f"{host} sent nothing for 8 s: continuing from 1 MB"]


@needs_curl
def test_transient_errors_are_retried_without_losing_the_partial(release, install_dir, caplog):
    # curl's --retry is not used (its retry of a stall empties the file): a
    # 503 after a cut is tried again 3 s later, from the bytes kept.
    info = release.publish(BIG, abort_after=MIB, cuts=1, fail_at=(2, 3), chunk_size=256 << 10)

    assert download(install_dir, info) is True

    assert GETS(release.cdn) == [None] + [f"bytes={MIB}-"] * 3
    assert release.cdn.sent(ARCHIVE_PATH) == len(BIG)
    assert [m for m in messages(caplog, "info") if m.startswith("Transient problem")] == [
        "Transient problem (curl: (22) The requested URL returned error: 503), trying again in 3 s: "
        f"{n} retries left" for n in (4, 3)]
    assert tree(install_dir / "chromium") == BIG_FILES


def test_a_server_that_stalls_ends_the_run_naming_the_host(release, route, install_dir, old_build,
                                                           monkeypatch, caplog):
    monkeypatch.setenv("VELMORA_STALL_TIMEOUT", "1")
    info = release.publish(BIG, stall_after=0)
    started = time.monotonic()

    assert download(install_dir, info) is False

    took = time.monotonic() - started
    host = f"127.0.0.1:{release.cdn.port}"
    # Each stall continued, five times, then the run ends.
    assert [m for m in messages(caplog, "info") if "sent nothing" in m] == [
        f"{host} sent nothing for 1 s: continuing from 0 MB"] * 5
    assert [m for m in messages(caplog, "error") if "sent nothing" in m] == [f"{host} sent nothing for 1 s"]
    # Well before the 1800 s of curl's --max-time: the stall time and the continuations.
    assert took < 120, took
    assert old_build_intact(install_dir, old_build)


# ---- the progress hook ---------------------------------------------------------------------

def test_progress_hook_follows_the_download(release, route, install_dir, monkeypatch):
    calls = []
    monkeypatch.setattr(freshen, "progress_hook", lambda *args: calls.append(args))
    info = release.publish(BIG, chunk_size=128 << 10, chunk_delay=0.05)

    assert download(install_dir, info) is True

    assert calls[0] == ("chromium", 0, len(BIG))
    assert calls[-1] == ("chromium", len(BIG), len(BIG))
    done = [c[1] for c in calls]
    assert done == sorted(done)
    assert len(set(done)) > 2  # seen while bytes arrived
    assert {c[0] for c in calls} == {"chromium"} and {c[2] for c in calls} == {len(BIG)}


def curl_writing(path: Path) -> list[int]:
    """Processes that are curl writing to `path`."""
    return [pid for pid, _ in curl_processes(naming=path)]


def test_progress_hook_that_raises_ends_the_download(release, route, install_dir, old_build,
                                                     monkeypatch, caplog):
    def hook(what, done, total):
        if done >= 512 << 10:
            raise RuntimeError("stopped by the user")

    monkeypatch.setattr(freshen, "progress_hook", hook)
    info = release.publish(BIG, chunk_size=128 << 10, chunk_delay=0.05)

    assert download(install_dir, info) is False

    assert messages(caplog, "error") == ["Installation failed: stopped by the user"]
    kept = partial_path(install_dir).stat().st_size
    assert 0 < kept < len(BIG)
    assert curl_writing(partial_path(install_dir)) == []  # curl went with the download
    assert old_build_intact(install_dir, old_build)

    monkeypatch.setattr(freshen, "progress_hook", None)
    since = len(release.cdn.requests)
    assert download(install_dir, info) is True
    assert release.cdn.sent(ARCHIVE_PATH, since) == len(BIG) - kept


def test_curl_runs_through_subprocess_run_unless_a_hook_watches(release, install_dir, monkeypatch):
    seen = []
    real_run = subprocess.run

    def spy(*args, **kwargs):
        seen.append((args, kwargs))
        return real_run(*args, **kwargs)

    monkeypatch.setattr(subprocess, "run", spy)
    info = release.publish(BIG)
    assert download(install_dir, info) is True
    [(args, kwargs)] = seen
    assert args[0][:3] == ["curl", "-L", "-f"] and args[0][-2] == "-K"
    # As documented, plus the install lock's descriptor, which curl keeps while it runs,
    # and what makes curl end with its caller.
    assert kwargs["capture_output"] is True and kwargs["text"] is True and set(kwargs) == {
        "capture_output", "text", "pass_fds", "preexec_fn"}

    seen.clear()
    monkeypatch.setattr(freshen, "progress_hook", lambda *args: None)
    assert download(install_dir, info) is True
    assert seen == []  # with a hook, curl runs through Popen so the hook sees the file grow


def test_an_interrupt_ends_curl_run_through_subprocess_run(release, install_dir, old_build):
    info = release.publish(BIG, **SLOW)
    main = threading.get_ident()

    def receiving() -> bool:
        # Bytes are arriving: the caller waits in subprocess.run for curl to end.
        try:
            return partial_path(install_dir).stat().st_size > 256 << 10
        except FileNotFoundError:
            return False

    def interrupt() -> None:
        deadline = time.monotonic() + 60
        while not receiving() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert curl_writing(partial_path(install_dir))
        signal.pthread_kill(main, signal.SIGINT)

    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            download(install_dir, info)
    finally:
        interrupter.join()
    # subprocess.run killed curl on its way out (the kill lands a moment later).
    wait_until(lambda: curl_writing(partial_path(install_dir)) == [], "curl to end", timeout=30)
    assert 0 < partial_path(install_dir).stat().st_size < len(BIG)
    assert old_build_intact(install_dir, old_build)


# ---- the new tree must hold the browser -----------------------------------------------------

@pytest.mark.parametrize("archive", [
    archives.zip_bytes({}),
    archives.zip_bytes({"chromium": b"a file where the tree belongs"}),
    archives.plain({"resources.pak": b"PAK"}),
    archives.plain({"chrome/readme.txt": b"a directory named chrome"}),
    archives.prefixed_wheel({"resources.pak": b"PAK"}),
], ids=["empty zip", "chromium is a file", "no executable", "directory named chrome", "wheel without it"])
def test_archive_without_the_browser_changes_nothing(release, install_dir, old_build, private_tmp,
                                                      caplog, archive):
    info = release.publish(archive)

    assert freshen.AutoUpdater(install_dir).check_and_update() is False

    assert messages(caplog, "error") == [f"Installation failed: {ARCHIVE_NAME} holds no chrome",
                                         "Update failed!"]
    assert "Update successful!" not in messages(caplog)
    assert old_build_intact(install_dir, old_build)
    assert leftovers(install_dir) == []
    assert list(private_tmp.iterdir()) == []
    assert info["name"] == ARCHIVE_NAME


# ---- repair and crash safety ---------------------------------------------------------------

def test_leftovers_of_an_interrupted_swap_are_repaired(release, install_dir, old_build, caplog):
    older = install_dir / ".chromium-old-0000"
    older.mkdir()
    (older / "chrome").write_bytes(b"an older build")
    os.rename(install_dir / "chromium", install_dir / ".chromium-old-ffff")  # renamed aside last
    half = install_dir / ".chromium-new-1234" / "extracted" / "chromium"
    half.mkdir(parents=True)
    (half / "chrome").write_bytes(b"half")
    info = release.publish(b"gone", status=404)

    assert download(install_dir, info) is False  # the repair comes before anything is fetched

    assert old_build_intact(install_dir, old_build)
    assert leftovers(install_dir) == [".chromium-download"]


CRASH_CHILD = textwrap.dedent("""\
    import os, shutil, sys
    from pathlib import Path
    from velmora.updater import buildbook, freshen
    install_dir, buildbook.MANIFEST_URL, buildbook.SPACES_BASE_URL, n = sys.argv[1:5]
    calls = [0]

    def crashing(fn):
        def call(*args, **kwargs):
            calls[0] += 1
            if calls[0] == int(n):
                os._exit(9)  # the process dies here, nothing is cleaned up
            return fn(*args, **kwargs)
        return staticmethod(call)

    class Os:
        replace = crashing(os.replace)
        def __getattr__(self, name):
            return getattr(os, name)

    class Shutil:
        rmtree = crashing(shutil.rmtree)
        def __getattr__(self, name):
            return getattr(shutil, name)

    freshen.os, freshen.shutil = Os(), Shutil()
    sys.exit(0 if freshen.AutoUpdater(Path(install_dir)).check_and_update() else 1)
    """)


def assert_a_complete_tree(install_dir: Path, new_tree: dict = archives.BROWSER) -> str:
    """chromium/ is the whole old or the whole new tree, or (between the two
    renames of the swap) missing with the old tree aside whole."""
    chromium = install_dir / "chromium"
    if chromium.exists():
        found = tree(chromium)
        assert found in (OLD_TREE, new_tree)
        return "new" if found == new_tree else "old"
    [aside] = install_dir.glob(".chromium-old-*")
    assert tree(aside) in (OLD_TREE, new_tree)
    return "aside"


def test_crash_at_each_step_of_the_swap(release, tmp_path, caplog):
    release.publish(archives.plain())
    script = tmp_path / "crash.py"
    script.write_text(CRASH_CHILD)
    env = child_env(tmp_path, "curl")
    seen = []
    for n in range(1, 20):
        install_dir = tmp_path / f"install-{n}"
        record = install_old_build(install_dir)
        code = run_in_group(
            [sys.executable, str(script), str(install_dir), release.cdn.url(MANIFEST_PATH),
             release.cdn.url("/spaces"), str(n)], env=env, cwd=tmp_path, timeout=120).returncode
        if code == 0:
            break  # the update needed fewer than n renames and removals
        assert code == 9
        seen.append(assert_a_complete_tree(install_dir))
        if seen[-1] == "old":
            assert json.loads((install_dir / ".version").read_text()) == record
        if seen[-1] == "new" and list(install_dir.glob(".chromium-old-*")):
            # Killed while the old tree was being removed: .version itself
            # already names the new tree (the record comes first).
            seen[-1] = "new+aside"
            assert json.loads((install_dir / ".version").read_text())["build"] == 7
        # The record as read describes the tree on disk, before any repair.
        read = buildbook.VersionManager(install_dir).get_installed_version()
        assert read["version"] == ("2.0.1" if seen[-1].startswith("new") else "1.0.0")

        # The next check repairs what the crash left; the update is done, or
        # (when the new tree was in place) only recorded.
        freshen._update_checked = False
        assert freshen.AutoUpdater(install_dir).check_and_update(force=True) is (not seen[-1].startswith("new"))
        assert tree(install_dir / "chromium") == archives.BROWSER
        assert json.loads((install_dir / ".version").read_text())["build"] == 7
        assert leftovers(install_dir) == []
    else:
        pytest.fail("the update never finished")
    print(f"crashes at calls 1..{n - 1}: {seen}")
    # Crashed before the old tree went aside, between the renames, after the new one came in,
    # and while removing the old tree and the staging directory.
    assert n - 1 >= 4 and {"old", "aside", "new", "new+aside"} <= set(seen)
    assert list((tmp_path / "child-tmp").iterdir()) == []


KILL_CHILD = textwrap.dedent("""\
    import sys
    from pathlib import Path
    from velmora.updater import buildbook, freshen
    install_dir, buildbook.MANIFEST_URL, buildbook.SPACES_BASE_URL = sys.argv[1:4]
    print(freshen.ensure_latest_chromium(Path(install_dir)), flush=True)
    """)

# Many files, so extraction, the executable walk and the removal of the old tree take a while.
MANY_FILES = {**archives.BROWSER, **{f"locales/l{i:04}.pak": bytes(2000 + i % 7) for i in range(1500)},
              "payload.bin": random.Random(5).randbytes(1 << 20)}


@pytest.mark.slow
def test_sigkill_at_many_instants_of_an_update(release, route, install_dir, tmp_path, reap_orphans):
    archive = archives.plain(MANY_FILES)
    release.publish(archive, chunk_size=64 << 10, chunk_delay=0.01)
    install_old_build(install_dir)
    script = tmp_path / "update.py"
    script.write_text(KILL_CHILD)
    env = child_env(tmp_path, route)
    argv = [sys.executable, str(script), str(install_dir), release.cdn.url(MANIFEST_PATH),
            release.cdn.url("/spaces")]

    def outdate() -> None:
        # The old build again, so the next run updates once more.
        shutil.rmtree(install_dir / "chromium")
        (install_dir / ".version").unlink()
        install_old_build(install_dir)

    # One whole update, to spread the kill instants over its length.
    started = time.monotonic()
    run_in_group(argv, env=env, cwd=tmp_path, check=True, timeout=300, stdout=subprocess.DEVNULL)
    length = time.monotonic() - started
    outdate()

    instants = [length * i / 16 for i in range(1, 17)]
    states = []
    for delay in instants:
        child = subprocess.Popen(argv, env=env, cwd=tmp_path, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        state = assert_a_complete_tree(install_dir, MANY_FILES)
        left = {"partial": ".chromium-download", "staged": ".chromium-new-", "aside": ".chromium-old-"}
        states.append("+".join([state] + [k for k, v in left.items()
                                          if any(n.startswith(v) for n in leftovers(install_dir))]))
        if json.loads((install_dir / ".version").read_text()).get("build") == 7:
            outdate()

    print(f"update length {length:.2f}s, kills at {[round(d, 2) for d in instants]}: {states}")
    # The next run repairs what was left, continues the download and succeeds.
    done = run_in_group(argv, env=env, cwd=tmp_path, timeout=300, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == str(install_dir / "chromium" / "chrome")
    assert tree(install_dir / "chromium") == MANY_FILES
    assert json.loads((install_dir / ".version").read_text())["build"] == 7
    assert leftovers(install_dir) == []
    assert list((tmp_path / "child-tmp").iterdir()) == []


def curl_children(pid: int) -> list[int]:
    return [child for child, _ in curl_processes(parent=pid)]


def test_curl_ends_with_a_killed_setup_and_the_next_run_continues(release, install_dir, old_build, tmp_path,
                                                                   reap_orphans):
    import fcntl

    release.publish(BIG, chunk_size=128 << 10, chunk_delay=0.05)
    env = child_env(tmp_path, "curl")
    env.update(VELMORA_HOME=str(tmp_path / "home"), VELMORA_MANIFEST_URL=release.cdn.url(MANIFEST_PATH),
               VELMORA_SPACES_BASE_URL=release.cdn.url("/spaces"), VELMORA_CDN_BASE_URL=release.cdn.url("/cdn"))
    setup = subprocess.Popen([sys.executable, "-m", "velmora", "setup", "--install-dir", str(install_dir)],
                             env=env, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             process_group=0)
    try:
        wait_until(lambda: curl_children(setup.pid), "setup to start curl", timeout=60)
        # Bytes arrive: the archive's GET (not the size probe before it) reached the server.
        wait_until(lambda: partial_path(install_dir).exists() and partial_path(install_dir).stat().st_size > 0,
                   "the download to start", timeout=60)
    finally:
        setup.send_signal(signal.SIGKILL)
        setup.wait()

    # curl went with the setup that started it: nothing goes on downloading,
    # nothing holds the install directory.
    wait_until(lambda: curl_writing(partial_path(install_dir)) == [], "curl to end", timeout=5)
    fd = os.open(install_dir, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.close(fd)
    kept = partial_path(install_dir).stat().st_size
    assert 0 < kept < len(BIG)
    assert old_build_intact(install_dir, old_build)

    # The next run continues the partial the killed one left.
    since = len(release.cdn.requests)
    script = tmp_path / "update.py"
    script.write_text(KILL_CHILD)
    done = run_in_group([sys.executable, str(script), str(install_dir), release.cdn.url(MANIFEST_PATH),
                         release.cdn.url("/spaces")], env=child_env(tmp_path, "curl"), cwd=tmp_path, timeout=300,
                        capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert release.cdn.sent(ARCHIVE_PATH, since) == len(BIG) - kept
    assert tree(install_dir / "chromium") == BIG_FILES
    assert leftovers(install_dir) == []


# ---- full disk ---------------------------------------------------------------------------

# Small archives that unpack to more than the small file system holds, and an
# archive that does not fit at all.
FULL_DISK_ARCHIVES = {
    "extraction": archives.plain({**archives.BROWSER, "big.pak": bytes(4 << 20)}),
    "download": BIG,
}


@pytest.fixture
def small_fs(tmp_path, tmpfs):
    """A real 2 MiB tmpfs, mounted for the test (root only)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    return tmpfs(tmp_path / "small-fs", "size=2m")


@pytest.mark.parametrize("where", FULL_DISK_ARCHIVES)
def test_disk_full_keeps_the_working_build(release, route, small_fs, private_tmp, caplog, where):
    install_dir = small_fs / "install"
    record = install_old_build(install_dir)
    info = release.publish(FULL_DISK_ARCHIVES[where])

    assert download(install_dir, info) is False

    errors = messages(caplog, "error")
    assert any("No space left on device" in e or "curl: (23)" in e for e in errors), errors
    assert old_build_intact(install_dir, record)
    assert [p for p in leftovers(install_dir) if p != ".chromium-download"] == []
    assert list(private_tmp.iterdir()) == []


ZEROS = bytes(8 << 20)  # unpacks to 8 MiB, a few KB in the archive
ROOM_ARCHIVES = {
    "directory in the last bytes": {**archives.BROWSER, "zeros.pak": ZEROS},
    "directory before the last bytes": {**archives.BROWSER, "zeros.pak": ZEROS,
                                        **{f"locales/{'x' * 60}{i:05}.pak": b"" for i in range(1500)}},
    "zip64 end record": {**archives.BROWSER, "zeros.pak": ZEROS, **{f"l/{i}": b"" for i in range(1 << 16)}},
}


@pytest.mark.parametrize("case", ROOM_ARCHIVES)
def test_room_to_unpack_is_found_before_the_download(release, route, tmp_path, tmpfs, caplog, case):
    # A file system with room for the archive, not for what it unpacks to.
    files = {**ROOM_ARCHIVES[case], "payload.bin": random.Random(3).randbytes(1 << 20)}
    archive = archives.plain(files)
    install_dir = tmpfs(tmp_path / "fs", f"size={len(archive) + (1 << 20)}") / "install"
    record = install_old_build(install_dir)
    info = release.publish(archive, accept_ranges=True)

    assert download(install_dir, info) is False

    # Only the archive's last bytes (and its central directory) were asked for.
    assert all(r is not None and not r.endswith("-") for r in GETS(release.cdn)), GETS(release.cdn)
    assert release.cdn.sent(ARCHIVE_PATH) < len(archive) // 2
    [error] = messages(caplog, "error")
    assert re.fullmatch(r"Installation failed: \[Errno 28\] No space left on device \((\d+\.\d) MB needed, "
                        r"\d+\.\d MB free\): '.+'", error), error
    need = float(re.search(r"\((\d+\.\d) MB needed", error).group(1))
    assert need == round((len(archive) + sum(map(len, files.values()))) / (1 << 20), 1)
    assert old_build_intact(install_dir, record)
    assert not partial_path(install_dir).exists()


def test_an_archive_that_did_not_fit_unpacked_is_kept_for_the_next_run(release, route, tmp_path, tmpfs):
    # The server says nothing of ranges: the room to unpack is found once the archive is in.
    files = {**archives.BROWSER, "zeros.pak": ZEROS, "payload.bin": random.Random(4).randbytes(1 << 20)}
    archive = archives.plain(files)
    fs = tmpfs(tmp_path / "fs", f"size={len(archive) + (1 << 20)}")
    install_dir = fs / "install"
    record = install_old_build(install_dir)
    info = release.publish(archive)

    assert download(install_dir, info) is False
    assert partial_path(install_dir).read_bytes() == archive
    assert old_build_intact(install_dir, record)

    done = subprocess.run(["mount", "-o", "remount,size=64m", str(fs)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    since = len(release.cdn.requests)
    assert download(install_dir, info) is True
    assert release.cdn.sent(ARCHIVE_PATH, since) == 0
    assert tree(install_dir / "chromium") == files


FSIZE_CHILD = textwrap.dedent("""\
    import resource, signal, sys
    from pathlib import Path
    from velmora.updater import freshen
    install_dir, url, limit = sys.argv[1:4]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), int(limit)))
    info = {"name": Path(url).name, "version": "2.0.1", "build": 7, "downloadUrl": url}
    sys.exit(0 if freshen.AutoUpdater(Path(install_dir)).download_and_extract(info) else 1)
    """)


def test_file_size_limit_during_extraction_keeps_the_working_build(release, install_dir, old_build,
                                                                   tmp_path):
    # Where no file system can be mounted: a file that cannot grow past 2 MiB.
    info = release.publish(FULL_DISK_ARCHIVES["extraction"])
    script = tmp_path / "fsize.py"
    script.write_text(FSIZE_CHILD)
    done = run_in_group([sys.executable, str(script), str(install_dir), info["downloadUrl"], str(2 << 20)],
                          env=child_env(tmp_path, "curl"), cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1
    assert old_build_intact(install_dir, old_build)
    assert [p for p in leftovers(install_dir) if p != ".chromium-download"] == []


# ---- pinned version ------------------------------------------------------------------------

def test_pinned_version_the_manifest_does_not_list(release, route, install_dir, old_build, monkeypatch):
    release.publish(archives.plain(), version="2.0.1", build=7)
    pinned = archives.plain({**archives.BROWSER, "chrome": b"#!/bin/sh\necho 1.5\n"})
    release.cdn.route("/cdn/files/builds/murkpane-linux-v1.5.zip", pinned)
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", "1.5")

    assert freshen.AutoUpdater(install_dir).check_and_update() is True

    assert (install_dir / "chromium" / "chrome").read_bytes() == b"#!/bin/sh\necho 1.5\n"
    record = json.loads((install_dir / ".version").read_text())
    assert (record["filename"], record["version"], "build" in record) == ("murkpane-linux-v1.5.zip", "1.5", False)
    assert release.downloads() == 0  # the manifest's 2.0.1 archive is not the pinned build
    # Installed as pinned: nothing more to do.
    assert buildbook.VersionManager(install_dir).needs_update("linux") == (False, None)
    assert freshen.AutoUpdater(install_dir).check_and_update(force=True) is False


# ---- the key stays off command lines -------------------------------------------------------

def test_api_key_never_on_a_command_line(release, install_dir, monkeypatch):
    key = f"s3cr3t-{os.getpid()}-{random.randrange(10**9)}"
    monkeypatch.setattr(buildbook, "API_KEY", key)
    release.cdn.json(MANIFEST_PATH, {"chromium": {"version": "2.0.1", "files": {}}})
    release.cdn.route("/cdn/files/builds/murkpane-linux-v2.0.1.zip", BIG, chunk_size=128 << 10,
                      chunk_delay=0.03)
    leaks, curls = [], []
    stop = threading.Event()

    def sample() -> None:
        while not stop.is_set():
            for entry in Path("/proc").iterdir():
                try:
                    cmdline = (entry / "cmdline").read_bytes()
                except OSError:
                    continue
                if key.encode() in cmdline:
                    leaks.append(cmdline)
                if cmdline.split(b"\0")[0].endswith(b"curl") and parent_of(entry) == os.getpid():
                    curls.append(cmdline)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        assert freshen.ensure_latest_chromium(install_dir).exists()
    finally:
        stop.set()
        sampler.join()

    assert curls, "curl was never seen running"
    assert all(b"\0-K\0" in c for c in curls)
    assert leaks == []
