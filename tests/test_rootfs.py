"""How the test command enters a root file system (scripts/lib.sh,
in_rootfs): everything it mounts lives in private mount and PID
namespaces, so a run killed outright leaves no mount and no process
behind, and the machine's own /tmp is never the run's.

A small root file system of the machine's own programs stands in for the
Debian one (the runner only mounts and changes root); the main version's
run has what the runner's helpers need (its environment)."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from reaper import in_group, kill_group

ROOT = Path(__file__).resolve().parents[1]

pytestmark = [pytest.mark.main_only, pytest.mark.skipif(
    os.geteuid() != 0 or sys.version_info[:2] != (3, 12) or not Path(sys.prefix, "bin", "python").exists(),
    reason="needs root and the main version's environment")]


def sleepers(tag: str) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and tag.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def wait_for(predicate, what: str, limit: float = 120.0) -> None:
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def small_root(base: Path) -> Path:
    """bash, env, sleep, ls and touch with the libraries they load."""
    root = base / "root"
    for d in ("usr/bin", "usr/lib", "proc", "dev", "tmp", "etc"):
        (root / d).mkdir(parents=True, exist_ok=True)
    for link, target in (("bin", "usr/bin"), ("lib", "usr/lib"), ("lib64", "usr/lib")):
        (root / link).symlink_to(target)
    for name in ("bash", "env", "sleep", "ls", "touch"):
        exe = Path(shutil.which(name)).resolve()
        shutil.copy2(exe, root / "usr/bin" / name)
        libs = subprocess.run(["ldd", str(exe)], capture_output=True, text=True, check=True).stdout
        for lib in re.findall(r"(/\S+) \(0x", libs):
            dest = root / Path(lib).relative_to("/")
            dest.parent.mkdir(parents=True, exist_ok=True)
            if not dest.exists():
                shutil.copy2(Path(lib).resolve(), dest)
    return root


def test_a_killed_run_leaves_no_mount_and_no_process(tmp_path):
    marker = ROOT / "build" / f"rootfs-test-{os.getpid()}"
    tag = f"velmora-rootfs-test-{os.getpid()}"
    inside = (f"ls /tmp > {marker}.tmp; touch {marker}; "
              f"exec -a {tag} sleep 600")
    script = f'source "{ROOT}/scripts/lib.sh"; ROOTFS={small_root(tmp_path)}; in_rootfs bash -c "{inside}"'
    env = dict(os.environ, VELMORA_VENV=sys.prefix)
    try:
        with in_group(["bash", "-c", script], env=env) as proc:
            wait_for(lambda: marker.exists(), "the run did not start")
            assert sleepers(tag), "the command runs"
            # The run's own /tmp: empty but for its HOME (and the place of a
            # checkout that lies below /tmp, mounted there).
            expected = {"home"}
            if ROOT.is_relative_to("/tmp"):
                expected.add(ROOT.relative_to("/tmp").parts[0])
            assert set(marker.with_suffix(".tmp").read_text().split()) == expected
            kill_group(proc)
            proc.wait()
            wait_for(lambda: not sleepers(tag), "a process of the run outlived it")
            points = [line.split()[4] for line in Path("/proc/self/mountinfo").read_text().splitlines()]
            assert not [p for p in points if p == str(ROOT) or p.startswith(str(ROOT / "build"))]
    finally:
        for leftover in (marker, marker.with_suffix(".tmp")):
            leftover.unlink(missing_ok=True)
