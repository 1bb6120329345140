"""A font download killed (SIGKILL) at many instants of a real run, then
`ensure_fonts()` in this process: it always ends with a whole pack, either
the one that was there before or the new one, never a mix or a part.

The child is fontpack.py run as a script.  Kills come two ways: from here,
while the child extracts (the moment chosen by how many files its staged
directory already holds) or downloads, and from the child itself just before
its N-th call of a chosen library function, which pins the instants of the
swap that are too short to hit from outside.
"""

from __future__ import annotations

import os
import signal
from pathlib import Path

import pytest

from fontpack import (FONT, FONTS_ROUTE, STANDARD_LAYOUT, Child, child_env, font_zip,
                      random_font_zip, wait_until, write_pack)
from reaper import curl_processes, reap_orphans  # noqa: F401 - fixture
from velmora.updater import freshen

pytestmark = pytest.mark.process

SMALL = FONT[:2048]
# Many small files, so that extraction lasts long enough to be hit from outside.
NEW_LAYOUT = {os_type: [f"{i // 50}/{i:04}.ttf" for i in range(400)] for os_type in ("windows", "macos", "linux")}
NEW_FILES = sum(len(files) for files in NEW_LAYOUT.values())


def tree(root: Path, layout: dict, content: bytes) -> dict:
    return {f"{os_type}/{name}": content for os_type, files in layout.items() for name in files}


OLD_PACK = tree(Path(), STANDARD_LAYOUT, FONT)
NEW_PACK = tree(Path(), NEW_LAYOUT, SMALL)


def files_under(root: Path) -> dict:
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}


@pytest.fixture
def run(fonts_sandbox, home, cdn, tmp_path):
    """Serves the new pack; `old=True` puts the old pack in place first."""
    import zipfile

    cdn.route(FONTS_ROUTE, font_zip(NEW_LAYOUT, compression=zipfile.ZIP_STORED, content=SMALL))
    env = child_env(home, fonts_sandbox, cdn.base)

    def start(*args: str, old: bool = False) -> Child:
        if old:
            write_pack(home / "fonts")
        return Child(env, *args, *(["force"] if old else []))

    return start


def staged_files(home: Path) -> int:
    count = 0
    for staged in home.glob(".fonts-new-*"):
        for _, _, files in os.walk(staged):
            count += len(files)
    return count


def leftovers(home: Path) -> list:
    return sorted(p.name for p in home.iterdir() if p.name not in ("fonts", ".fonts_download.lock"))


def assert_whole_pack_after_ensure(home: Path, pack: str) -> None:
    """ensure_fonts() gives the `pack` ("old" or "new") whole.  When the killed
    run left no whole pack in place, the call went under the flock and
    repaired every leftover; a whole pack found in place is returned at once,
    and what the killed run left waits for the next download."""
    fonts = home / "fonts"
    in_place = files_under(fonts) if fonts.exists() else None
    assert in_place in (None, OLD_PACK, NEW_PACK)  # never a part or a mix
    assert freshen.ensure_fonts() == fonts
    assert files_under(fonts) == {"old": OLD_PACK, "new": NEW_PACK}[pack]
    if in_place is None:
        assert leftovers(home) == []


@pytest.mark.parametrize("old", [False, True], ids=["first-install", "over-old-pack"])
@pytest.mark.parametrize("at_files", [0, 1, NEW_FILES // 2, NEW_FILES - 200])
def test_killed_from_outside_during_extraction(run, home, old, at_files):
    child = run(old=old)
    try:
        wait_until(lambda: child.proc.poll() is not None or (
            list(home.glob(".fonts-new-*")) and staged_files(home) >= at_files),
            "the child extracting", interval=0.0005)
    finally:
        child.proc.send_signal(signal.SIGKILL)
        child.wait()
    assert child.proc.returncode == -signal.SIGKILL, child.log[-3:]
    if old:
        assert files_under(home / "fonts") == OLD_PACK  # untouched while the new one is built
    else:
        assert not (home / "fonts").exists()
    assert_whole_pack_after_ensure(home, "old" if old else "new")


# (call, N, old pack there, pack ensure_fonts gives): the child kills itself
# just before its N-th call.
SWAP_STEPS = [
    ("extract", 1, False, "new"),
    ("extract", NEW_FILES, False, "new"),      # the last member
    ("extract", NEW_FILES // 3, True, "old"),
    ("replace", 1, False, "new"),              # staged pack complete, not yet renamed in
    ("replace", 1, True, "old"),               # before the old pack goes aside
    ("replace", 2, True, "old"),               # old pack aside, new one not yet in: put back
    ("rmdir", 1, True, "new"),                 # new pack in, old one partly removed
    ("rmdir", 3, True, "new"),
]


@pytest.mark.parametrize("call, n, old, pack", SWAP_STEPS)
def test_killed_at_each_step_of_the_swap(run, home, call, n, old, pack):
    child = run("die-at", call, str(n), old=old)
    child.wait()
    assert child.proc.returncode == -signal.SIGKILL, child.log[-3:]
    assert_whole_pack_after_ensure(home, pack)


def test_killed_twice_the_second_time_while_repairing(run, home):
    # The first run dies between its two renames; the next one dies just
    # before it renames the old pack back.  The third finds it all again.
    first = run("die-at", "replace", "2", old=True)
    first.wait()
    assert not (home / "fonts").exists() and len(list(home.glob(".fonts-old-*"))) == 1
    second = run("die-at", "replace", "1")
    second.wait()
    assert second.proc.returncode == -signal.SIGKILL
    assert not (home / "fonts").exists()
    assert_whole_pack_after_ensure(home, "old")


def curls_for(home: Path) -> list:
    """pids of the curl processes whose argument list names something in `home`."""
    return [pid for pid, _ in curl_processes(naming=home)]


def test_killed_while_curl_downloads(cdn, run, home, monkeypatch, reap_orphans):
    # curl goes with the run that started it; the next caller clears the
    # killed run's config file and continues the partial archive it left.
    archive = random_font_zip(3 << 20)
    cdn.route(FONTS_ROUTE, archive, chunk_size=128 * 1024, chunk_delay=0.03)
    child = run()
    archive_path = home / ".fonts_download.zip"
    try:
        wait_until(lambda: archive_path.exists() and archive_path.stat().st_size > 0, "curl writing")
    finally:
        child.proc.send_signal(signal.SIGKILL)
        child.wait()
    wait_until(lambda: curls_for(home) == [], "curl to end with the killed run", timeout=5)
    assert list(home.glob(".curl-*.conf"))
    kept = archive_path.stat().st_size
    since = len(cdn.requests)

    assert freshen.ensure_fonts() == home / "fonts"

    assert cdn.sent(FONTS_ROUTE, since) == len(archive) - kept
    assert {p.parent.name for p in (home / "fonts").rglob("*.ttf")} == {"windows", "macos", "linux"}
    assert leftovers(home) == []
