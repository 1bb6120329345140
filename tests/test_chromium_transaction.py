"""The browser install as one transaction: a real child process killed with
SIGKILL at every step of an update (during the download, during the
extraction, at each rename, removal, fsync and unlink of the swap and the
record writes), on both download routes, for a plain update and a forced
reinstall; then a new release is published and a plain run must leave a
tree and a record that agree, a browser that runs, and nothing behind.
Also: the first check of a process clears leftovers whatever the update
decision, with one directory read, and leaves a live installation's files
alone."""

from __future__ import annotations

import fcntl
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import archives
from chromium_env import (  # noqa: F401  (fixtures)
    ARCHIVE_NAME, MANIFEST_PATH, child_env, debug_logs, fresh_process, install_dir, leave_partial,
    messages, partial_path, release, route, tree,
)
from fontpack import wait_until
from reaper import in_group, reap_orphans, run_in_group  # noqa: F401  (fixture)
from velmora.updater import buildbook, freshen

pytestmark = pytest.mark.process

def release_files(version: str, files: int = 200) -> dict:
    """A stand-in browser that says its version, and enough files that the
    extraction and the removal of a tree take a moment."""
    found = {"chrome": f"#!/bin/sh\necho murkpane {version}\n".encode(), "libEGL.so": b"\x7fELF egl"}
    found.update({f"locales/l{i:04}.pak": f"{version} {i}".encode() * 50 for i in range(files)})
    return found


A, B = release_files("2.0.1"), release_files("2.0.2")

CHILD = textwrap.dedent("""\
    import os, shutil, signal, sys
    from pathlib import Path
    from velmora.updater import buildbook, freshen
    install_dir, buildbook.MANIFEST_URL, buildbook.SPACES_BASE_URL, mode, kill_at = sys.argv[1:6]
    calls, inside = [0], [0]

    def counted(fn):
        def call(*args, **kwargs):
            if inside[0]:  # a removal inside a tree's removal is part of that step
                return fn(*args, **kwargs)
            calls[0] += 1
            if calls[0] == int(kill_at):
                os.kill(os.getpid(), signal.SIGKILL)  # dies here, nothing is cleaned up
            inside[0] += 1
            try:
                return fn(*args, **kwargs)
            finally:
                inside[0] -= 1
        return call

    if kill_at != "outside":
        for module, name in [(os, "replace"), (os, "fsync"), (os, "unlink"), (os, "rmdir"),
                             (shutil, "rmtree")]:
            setattr(module, name, counted(getattr(module, name)))
    if mode == "force":  # what `velmora setup --force` does first
        vm = buildbook.VersionManager(install_dir)
        info = vm.get_download_info(vm.detect_os(), vm.get_target_version())
        ok = freshen.AutoUpdater(Path(install_dir)).download_and_extract(info)
    else:
        ok = freshen.ensure_latest_chromium(Path(install_dir)).exists()
    print("steps", calls[0], flush=True)
    sys.exit(0 if ok else 1)
    """)


def extras(install_dir: Path) -> list[str]:
    """What lies in the install directory besides the tree, its records and the manifest cache."""
    return sorted(p.name for p in install_dir.iterdir()
                  if p.name not in ("chromium", ".version", ".version-files.json", ".manifest_cache.json"))


def version_of_tree(chromium: Path) -> str:
    """The version the tree's browser says it is (it is run)."""
    done = run_in_group([str(chromium / "chrome"), "--version"], capture_output=True, text=True, timeout=30)
    return done.stdout.split()[-1]


def assert_record_describes_the_tree(install_dir: Path) -> None:
    """Right after a kill: what the record reads as is the tree at chromium/ (or,
    between the two renames of the swap, the tree set aside)."""
    record = buildbook.VersionManager(install_dir).get_installed_version()
    chromium = install_dir / "chromium"
    if chromium.is_dir():
        assert tree(chromium) in (tree_of("1.0.0"), A, B)
        assert record["version"] == version_of_tree(chromium)
    else:
        [aside] = install_dir.glob(".chromium-old-*")
        assert record["version"] == version_of_tree(aside)


def tree_of(version: str) -> dict:
    return {"chrome": f"#!/bin/sh\necho murkpane {version}\n".encode()}


def install_old(install_dir: Path) -> None:
    chromium = install_dir / "chromium"
    chromium.mkdir(parents=True)
    (chromium / "chrome").write_bytes(tree_of("1.0.0")["chrome"])
    (chromium / "chrome").chmod(0o755)
    buildbook.VersionManager(install_dir).save_installed_version(
        {"filename": "murkpane-old.zip", "version": "1.0.0", "os": "linux", "build": 1})


class Run:
    """One killed child and the plain run after it."""

    def __init__(self, release, tmp_path: Path, route: str, mode: str) -> None:
        self.release, self.tmp_path, self.route, self.mode = release, tmp_path, route, mode
        self.script = tmp_path / "child.py"
        self.script.write_text(CHILD)
        self.env = child_env(tmp_path, route)
        self.n = 0

    def prepare(self) -> Path:
        """A fresh install directory in the state the child starts from."""
        self.n += 1
        install_dir = self.tmp_path / f"install-{self.n}"
        self.release.publish(archives.plain(A), chunk_size=64 << 10, chunk_delay=0.01)
        if self.mode == "force":  # release A installed; the reinstall is killed
            freshen._update_checked = False
            assert freshen.ensure_latest_chromium(install_dir).exists()
            (install_dir / ".manifest_cache.json").unlink()
        else:
            install_old(install_dir)
        return install_dir

    def argv(self, install_dir: Path, kill_at) -> list[str]:
        return [sys.executable, str(self.script), str(install_dir), self.release.cdn.url(MANIFEST_PATH),
                self.release.cdn.url("/spaces"), self.mode, str(kill_at)]

    def count_steps(self) -> int:
        install_dir = self.prepare()
        done = run_in_group(self.argv(install_dir, 0), env=self.env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return int(done.stdout.split()[-1])

    def killed_at_step(self, n: int) -> Path:
        install_dir = self.prepare()
        done = run_in_group(self.argv(install_dir, n), env=self.env, capture_output=True, timeout=120)
        assert done.returncode == -signal.SIGKILL
        return install_dir

    def killed_when(self, condition) -> Path:
        install_dir = self.prepare()
        with in_group(self.argv(install_dir, "outside"), env=self.env, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL) as child:
            wait_until(lambda: condition(install_dir) or child.poll() is not None, "the kill instant",
                       interval=0.002)
        return install_dir

    def recover(self, install_dir: Path) -> None:
        """A new release, then a plain run: all of it must be B."""
        assert_record_describes_the_tree(install_dir)
        self.release.publish(archives.plain(B), version="2.0.2", build=8)
        (install_dir / ".manifest_cache.json").unlink(missing_ok=True)  # a later run asks the CDN
        freshen._update_checked = False
        chrome = freshen.ensure_latest_chromium(install_dir)

        assert chrome == install_dir / "chromium" / "chrome"
        assert tree(install_dir / "chromium") == B
        assert version_of_tree(install_dir / "chromium") == "2.0.2"
        record = json.loads((install_dir / ".version").read_text())
        assert (record["version"], record["build"]) == ("2.0.2", 8)
        assert buildbook.VersionManager(install_dir).get_installed_version() == record
        assert extras(install_dir) == []  # no .chromium-*, no .version.new, no partial


def staged(install_dir: Path) -> bool:
    return any(p.name.startswith(".chromium-new-") for p in install_dir.iterdir())


def half_downloaded(install_dir: Path) -> bool:
    try:
        return partial_path(install_dir).stat().st_size > len(archives.plain(A)) // 2
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("mode", ["plain", "force"])
def test_sigkill_at_every_step_then_a_new_release(release, route, tmp_path, reap_orphans, mode):
    run = Run(release, tmp_path, route, mode)
    run.recover(run.killed_when(half_downloaded))
    run.recover(run.killed_when(staged))
    steps = run.count_steps()
    print(f"{route} {mode}: {steps} steps")
    assert steps >= 6  # the record writes, the swap's renames and removals, the clean-up
    for n in range(1, steps + 1):
        run.recover(run.killed_at_step(n))


# ---- the first check of a process ------------------------------------------------------------

def install_current(install_dir: Path, release) -> dict:
    release.publish(archives.plain(A))
    assert freshen.ensure_latest_chromium(install_dir).exists()
    freshen._update_checked = False
    return json.loads((install_dir / ".version").read_text())


def leave_leftovers(install_dir: Path, release) -> None:
    """What killed runs leave beside a current install: a staged and a set-aside
    tree, half a record write, a partial of another release, the complete
    archive of the installed one, a config file of a killed curl."""
    (install_dir / ".chromium-new-0a0a0a0a0a0a" / "extracted").mkdir(parents=True)
    (install_dir / ".chromium-old-0b0b0b0b0b0b").mkdir()
    (install_dir / ".chromium-old-0b0b0b0b0b0b" / "chrome").write_bytes(b"older")
    (install_dir / ".version.tmp-0c0c0c0c0c0c").write_text('{"version": "2.')
    other = {"name": "murkpane-linux-v2.0.2.zip", "version": "2.0.2", "build": 8}
    leave_partial(install_dir, other, b"a partial of 2.0.2", size=12345)
    installed = {"name": ARCHIVE_NAME, "version": "2.0.1", "build": 7}
    leave_partial(install_dir, installed, archives.plain(A), size=len(archives.plain(A)))
    (partial_path(install_dir).parent / ".curl-0d0d.conf").write_text('url = "x"\n')


def test_a_current_install_is_cleared_of_leftovers(release, install_dir, caplog):
    record = install_current(install_dir, release)
    leave_leftovers(install_dir, release)
    gets = release.downloads()

    assert freshen.AutoUpdater(install_dir).check_and_update() is False

    assert extras(install_dir) == []
    assert json.loads((install_dir / ".version").read_text()) == record
    assert tree(install_dir / "chromium") == A
    assert release.downloads() == gets


def test_a_forced_check_clears_them_too(release, install_dir):
    install_current(install_dir, release)
    leave_leftovers(install_dir, release)
    freshen._update_checked = True  # the once-per-process check already ran

    assert freshen.AutoUpdater(install_dir).check_and_update(force=True) is False

    assert extras(install_dir) == []


def test_partials_stay_while_the_target_is_unknown(release, install_dir):
    install_current(install_dir, release)
    leave_leftovers(install_dir, release)
    release.cdn.reset()  # no manifest any more: the partial may be of the target
    (install_dir / ".manifest_cache.json").unlink()

    assert freshen.AutoUpdater(install_dir).check_and_update() is False

    assert extras(install_dir) == [".chromium-download"]
    assert sorted(p.name for p in partial_path(install_dir).parent.iterdir()) == [
        "murkpane-linux-v2.0.2.zip", "murkpane-linux-v2.0.2.zip.part.json"]


def test_a_live_installation_keeps_its_files(release, install_dir, caplog):
    install_current(install_dir, release)
    leave_leftovers(install_dir, release)
    before = extras(install_dir)
    fd = os.open(install_dir, os.O_RDONLY)  # another open file: flock conflicts as across processes
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        started = time.monotonic()
        assert freshen.AutoUpdater(install_dir).check_and_update() is False
        assert time.monotonic() - started < 30  # nothing waited for the lock
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)

    assert extras(install_dir) == before
    assert f"An installation in {install_dir} is in progress; its files stay" in messages(caplog, "debug")
    assert not any(m.startswith("Waiting for another installation") for m in messages(caplog))


COUNT_READS = textwrap.dedent("""\
    import json, sys
    from pathlib import Path
    from velmora.updater import buildbook, freshen
    install_dir, buildbook.MANIFEST_URL, buildbook.SPACES_BASE_URL = sys.argv[1:4]
    reads, taking = [], [False]

    def hook(event, args):
        if taking[0] and event in ("os.listdir", "os.scandir"):
            reads.append(str(args[0]))

    sys.addaudithook(hook)
    taking[0] = True
    freshen.AutoUpdater(Path(install_dir)).check_and_update()
    taking[0] = False
    print(json.dumps(reads))
    """)


@pytest.mark.parametrize("leftover", [False, True])
def test_the_first_check_reads_the_install_directory_once(release, install_dir, tmp_path, leftover):
    install_current(install_dir, release)
    if leftover:
        (install_dir / ".version.tmp-0c0c0c0c0c0c").write_text("")
    script = tmp_path / "reads.py"
    script.write_text(COUNT_READS)
    done = run_in_group([sys.executable, str(script), str(install_dir), release.cdn.url(MANIFEST_PATH),
                         release.cdn.url("/spaces")], env=child_env(tmp_path, "curl"), capture_output=True,
                        text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    reads = [r for r in json.loads(done.stdout) if Path(r) == install_dir]
    # One read finds out whether anything was left; only the repair, when something was, reads again.
    assert reads[0] == str(install_dir)
    assert len(reads) == 1 if not leftover else len(reads) > 1
    assert extras(install_dir) == []
