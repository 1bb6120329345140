"""VersionManager: install directory, platform probes, expected executable
and the installed-version record (.version)."""

from __future__ import annotations

import datetime as dt
import json
import locale
import logging
import os
import platform
import types
from pathlib import Path

import pytest

import velmora.paths
import velmora.updater.buildbook as buildbook

pytestmark = pytest.mark.arch

VM = buildbook.VersionManager
NAME = "velmora.updater.buildbook"


@pytest.fixture
def vm(tmp_path):
    return VM(tmp_path / "install")


def fixed_now(value: dt.datetime):
    return types.SimpleNamespace(now=lambda: value)


# ---- construction ----------------------------------------------------------


def test_default_install_dir_is_the_package_home(home):
    vm = VM()
    assert vm.install_dir == home == velmora.paths.get_home()
    assert list(vars(vm)) == ["install_dir", "version_file", "chromium_dir", "_manifest_cache_file"]
    assert vm.version_file == home / ".version"
    assert vm.chromium_dir == home / "chromium"
    assert vm._manifest_cache_file == home / ".manifest_cache.json"
    assert all(type(v) is type(Path()) for v in vars(vm).values())
    assert not home.exists()  # nothing is created


def test_home_is_asked_once_per_construction_and_converted(monkeypatch, tmp_path):
    calls = []
    monkeypatch.setattr(buildbook, "paths", types.SimpleNamespace(
        get_home=lambda: calls.append(1) or str(tmp_path / "h")))
    vm = VM(None)
    assert calls == [1]
    assert vm.install_dir == tmp_path / "h" and isinstance(vm.install_dir, Path)
    VM(tmp_path)  # an explicit directory does not ask
    assert calls == [1]


class PathLike:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


@pytest.mark.parametrize("make", [str, Path, PathLike], ids=["str", "Path", "PathLike"])
def test_install_dir_argument_forms(make, tmp_path):
    vm = VM(make(str(tmp_path)))
    assert vm.install_dir == tmp_path
    assert vm.version_file == tmp_path / ".version"
    vm2 = VM(install_dir=make(str(tmp_path)))
    assert vars(vm2) == vars(vm)


def test_install_dir_that_path_rejects(tmp_path):
    with pytest.raises(TypeError):
        VM(5)


# ---- platform probes -----------------------------------------------------------

@pytest.mark.parametrize("plat,expected", [
    ("linux", "linux"), ("linux2", "linux"), ("linux-musl", "linux"),
    ("darwin", "macos"), ("win32", "windows"),
])
def test_detect_os(plat, expected, vm, monkeypatch):
    monkeypatch.setattr(buildbook, "sys", types.SimpleNamespace(platform=plat))
    assert vm.detect_os() == expected


@pytest.mark.parametrize("plat", ["cygwin", "freebsd14", "Linux", "darwin2", "", "win64"])
def test_detect_os_unsupported(plat, vm, monkeypatch):
    monkeypatch.setattr(buildbook, "sys", types.SimpleNamespace(platform=plat))
    with pytest.raises(RuntimeError) as info:
        vm.detect_os()
    assert str(info.value) == "Unsupported platform: " + plat


@pytest.mark.parametrize("machine,expected", [
    ("x86_64", "amd64"), ("AMD64", "amd64"), ("amd64", "amd64"), ("X86_64", "amd64"),
    ("aarch64", "arm64"), ("ARM64", "arm64"), ("arm64", "arm64"),
    ("i686", "i686"), ("armv7l", "armv7l"), ("RISCV64", "riscv64"), ("", ""),
])
def test_detect_arch(machine, expected, vm, monkeypatch):
    monkeypatch.setattr(buildbook, "platform", types.SimpleNamespace(machine=lambda: machine))
    assert vm.detect_arch() == expected


def test_probes_on_this_host(vm):
    assert vm.detect_os() == "linux"
    machine = platform.machine().lower()
    assert vm.detect_arch() == {"x86_64": "amd64", "aarch64": "arm64"}.get(machine, machine)


@pytest.mark.parametrize("os_type,parts", [
    ("windows", ["chrome.exe"]),
    ("macos", ["Chromium.app", "Contents", "MacOS", "Chromium"]),
    ("linux", ["chrome"]),
    ("plan9", ["chrome"]),
    ("", ["chrome"]),
    ("Windows", ["chrome"]),
    ("win32", ["chrome"]),
    ("macosx", ["chrome"]),
])
def test_expected_chrome_binary(os_type, parts, vm):
    assert vm._get_expected_chrome_binary(os_type) == vm.chromium_dir.joinpath(*parts)
    assert not vm.install_dir.exists()


def test_expected_binary_follows_a_changed_chromium_dir(vm, tmp_path):
    vm.chromium_dir = tmp_path / "elsewhere"
    assert vm._get_expected_chrome_binary("linux") == tmp_path / "elsewhere" / "chrome"


# ---- reading .version ---------------------------------------------------------------


def test_no_record(vm, logs):
    assert vm.get_installed_version() is None
    assert logs() == []


def test_record_round_trip(vm, logs):
    record = {"filename": "murkpane-linux.zip", "version": "2.0.1", "os": "linux", "build": 42}
    vm.save_installed_version(record)
    got = vm.get_installed_version()
    assert got == record and list(got) == list(record)
    assert logs() == [("INFO", "Saved version info: murkpane-linux.zip")]


@pytest.mark.parametrize("content", [b"null", b" null\n"])
def test_json_null_record(content, vm, logs):
    vm.install_dir.mkdir()
    vm.version_file.write_bytes(content)
    assert vm.get_installed_version() is None
    assert logs() == []


@pytest.mark.parametrize("content,got", [(b"[]", "list"), (b'"2.0"', "str"), (b"3", "int"), (b"true", "bool")])
def test_record_of_another_json_type(content, got, vm, logs):
    vm.install_dir.mkdir()
    vm.version_file.write_bytes(content)
    with pytest.raises(TypeError) as info:
        vm.get_installed_version()
    assert str(info.value) == f"Expected dict, got {got}"
    assert logs() == []


@pytest.mark.parametrize("content", [b"{", b"", b"{'version': '1'}", b'{"version": "1"} trailing'])
def test_invalid_json_record(content, vm, logs):
    vm.install_dir.mkdir()
    vm.version_file.write_bytes(content)
    assert vm.get_installed_version() is None
    ((level, message),) = logs()
    assert level == "WARNING"
    try:
        json.loads(content)
    except json.JSONDecodeError as e:
        assert message == f"Failed to read version file: {e}"


def test_unreadable_record_directory(vm, logs):
    vm.version_file.mkdir(parents=True)
    assert vm.get_installed_version() is None
    assert logs() == [("WARNING", f"Failed to read version file: [Errno 21] Is a directory: '{vm.version_file}'")]


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_record_permissions(vm, logs):
    vm.install_dir.mkdir()
    vm.version_file.write_text("{}")
    vm.version_file.chmod(0)
    try:
        assert vm.get_installed_version() is None
    finally:
        vm.version_file.chmod(0o644)
    assert logs() == [("WARNING", f"Failed to read version file: [Errno 13] Permission denied: '{vm.version_file}'")]


def test_dangling_symlink_counts_as_missing(vm, logs):
    vm.install_dir.mkdir()
    vm.version_file.symlink_to(vm.install_dir / "gone")
    assert vm.get_installed_version() is None
    assert logs() == []


@pytest.mark.skipif(locale.getpreferredencoding(False).lower().replace("-", "") != "utf8",
                    reason="needs a UTF-8 default encoding")
def test_undecodable_record_propagates(vm):
    vm.install_dir.mkdir()
    vm.version_file.write_bytes(b'{"version": "\xff"}')
    with pytest.raises(UnicodeDecodeError):
        vm.get_installed_version()


def test_record_is_read_from_disk_every_time(vm):
    vm.install_dir.mkdir()
    vm.version_file.write_text('{"version": "1"}')
    assert vm.get_installed_version() == {"version": "1"}
    vm.version_file.write_text('{"version": "2"}')
    assert vm.get_installed_version() == {"version": "2"}
    vm.version_file.unlink()
    assert vm.get_installed_version() is None


# ---- writing .version ------------------------------------------------------------------

NOW = dt.datetime(2024, 5, 6, 7, 8, 9, 123456)


@pytest.mark.parametrize("record", [
    {"filename": "murkpane-linux.zip", "version": "2.0.1", "os": "linux", "build": 42},
    {"filename": "murkpane-linux.zip", "version": "2.0.1", "os": "linux"},
    {"version": "2.0.1", "installed_at": "old", "extra": [1, {"a": None}]},
    {"filename": "murkpäne-ü.zip", "version": "2.0.1 ✓"},
    {},
], ids=["full", "no build", "earlier installed_at", "non-ascii", "empty"])
def test_record_file_format(record, vm, monkeypatch):
    monkeypatch.setattr(buildbook, "datetime", fixed_now(NOW))
    expected = dict(record)
    expected["installed_at"] = "2024-05-06T07:08:09.123456"
    assert vm.save_installed_version(record) is None
    assert record == expected and list(record) == list(expected)  # the caller's dict gained the key
    assert vm.version_file.read_bytes() == json.dumps(expected, indent=2).encode("ascii")


def test_installed_at_is_local_iso_time(vm, monkeypatch):
    monkeypatch.setattr(buildbook, "datetime", fixed_now(dt.datetime(2024, 1, 2, 3, 4, 5)))
    record = {"version": "1"}
    vm.save_installed_version(record)
    assert record["installed_at"] == "2024-01-02T03:04:05"
    monkeypatch.undo()
    before = dt.datetime.now()
    vm.save_installed_version(record)
    stamp = dt.datetime.fromisoformat(record["installed_at"])
    assert stamp.tzinfo is None and before <= stamp <= dt.datetime.now()


def test_save_rewrites_the_whole_file(vm):
    vm.save_installed_version({"version": "1", "filename": "a-very-long-file-name-indeed.zip"})
    vm.save_installed_version({"version": "2"})
    assert set(json.loads(vm.version_file.read_text())) == {"version", "installed_at"}


@pytest.mark.parametrize("record,label", [
    ({"filename": "f.zip", "version": "2"}, "f.zip"),
    ({"version": "2.0.1"}, "2.0.1"),
    ({"os": "linux"}, "?"),
    ({}, "?"),
    ({"filename": None, "version": "2"}, "None"),
    ({"version": 3}, "3"),
])
def test_save_log_line(record, label, vm, logs):
    vm.save_installed_version(record)
    assert logs() == [("INFO", "Saved version info: " + label)]


def test_save_creates_missing_parents(tmp_path):
    vm = VM(tmp_path / "a" / "b" / "c")
    vm.save_installed_version({"version": "1"})
    assert vm.version_file.is_file()


def test_save_accepts_keyword(vm):
    vm.save_installed_version(version_info={"version": "1"})
    assert vm.get_installed_version()["version"] == "1"


def test_save_none_writes_nothing(vm, logs):
    with pytest.raises(TypeError) as info:
        vm.save_installed_version(None)
    assert str(info.value) == "Argument 'version_info' has incorrect type (expected dict, got NoneType)"
    assert not vm.install_dir.exists()
    assert logs() == []


def test_save_into_unusable_directory_propagates(tmp_path, logs):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    vm = VM(blocker / "install")
    with pytest.raises(OSError):
        vm.save_installed_version({"version": "1"})
    vm = VM(tmp_path / "install")
    vm.version_file.mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        vm.save_installed_version({"version": "1"})
    assert logs() == []


def test_save_unencodable_value_propagates(vm, logs):
    with pytest.raises(TypeError, match="not JSON serializable"):
        vm.save_installed_version({"version": {1, 2}})
    assert logs() == []


# ---- the record is replaced whole ---------------------------------------------------


def test_a_failed_save_keeps_the_old_record(vm):
    vm.save_installed_version({"version": "1", "filename": "old.zip"})
    before = vm.version_file.read_bytes()
    with pytest.raises(TypeError, match="not JSON serializable"):
        vm.save_installed_version({"version": "2", "extra": {1, 2}})
    assert vm.version_file.read_bytes() == before
    assert sorted(p.name for p in vm.install_dir.iterdir()) == [".version"]


def test_record_file_mode_is_that_of_a_plain_open(vm):
    vm.save_installed_version({"version": "1"})
    plain = vm.install_dir / "plain"
    with open(plain, "w"):
        pass
    assert vm.version_file.stat().st_mode == plain.stat().st_mode


WRITER = """\
import sys
from velmora.updater import buildbook
vm = buildbook.VersionManager(sys.argv[1])
print("ready", flush=True)
n = 0
while True:
    n += 1
    vm.save_installed_version({"version": str(n), "filler": "x" * 200000})
"""


@pytest.mark.process
def test_sigkill_while_saving_never_leaves_half_a_record(vm, tmp_path):
    import random
    import subprocess
    import sys
    import time

    from reaper import in_group

    vm.save_installed_version({"version": "0"})
    src = Path(buildbook.__file__).resolve().parents[2]
    env = {**os.environ, "PYTHONPATH": str(src)}
    rng = random.Random(7)
    for _ in range(8):
        with in_group([sys.executable, "-c", WRITER, str(vm.install_dir)], env=env,
                      stdout=subprocess.PIPE, text=True) as child:
            assert child.stdout.readline() == "ready\n"
            time.sleep(rng.uniform(0.0, 0.2))
        record = vm.get_installed_version()
        assert isinstance(record, dict) and record["version"].isdigit()
    # What a kill can leave is an unfinished temporary file beside the record, no more.
    assert {p.name for p in vm.install_dir.iterdir() if p.name != ".version"} <= {
        p.name for p in vm.install_dir.glob(".version.tmp-*")}


# ---- the staged record of a tree being swapped in -----------------------------------


@pytest.fixture
def swapped(vm):
    """An install whose .version names the old build and whose staged record
    names a new tree; returns (old record, staged record, old tree, new tree)."""
    old_tree = vm.install_dir / "old-tree"
    new_tree = vm.install_dir / "new-tree"
    old_tree.mkdir(parents=True)
    new_tree.mkdir()
    vm.save_installed_version({"filename": "old.zip", "version": "1.0.0", "os": "linux", "build": 1})
    old = vm.get_installed_version()
    new = {"filename": "new.zip", "version": "2.0.1", "os": "linux", "build": 7}
    vm._stage_installed_version(new, new_tree)
    return old, new, old_tree, new_tree


def staged_file(vm) -> Path:
    return vm.install_dir / ".version.new"


@pytest.mark.parametrize("in_place, reads", [
    ("new tree", "new"),
    ("old tree", "old"),
    ("nothing", "old"),
    ("a file", "old"),
    ("a symlink to the new tree", "old"),
])
def test_staged_record_is_the_record_while_its_tree_is_in_place(vm, swapped, logs, in_place, reads):
    old, new, old_tree, new_tree = swapped
    if in_place == "new tree":
        os.rename(new_tree, vm.chromium_dir)
    elif in_place == "old tree":
        os.rename(old_tree, vm.chromium_dir)
    elif in_place == "a file":
        vm.chromium_dir.write_text("")
    elif in_place == "a symlink to the new tree":
        vm.chromium_dir.symlink_to(new_tree)
    record = vm.get_installed_version()
    if reads == "new":
        assert {k: v for k, v in record.items() if k != "installed_at"} == new
        assert "installed_at" in record
    else:
        assert record == old
    assert json.loads(vm.version_file.read_text()) == old  # reading writes nothing
    assert staged_file(vm).exists()


@pytest.mark.parametrize("content", [b"", b"{", b"[]", b'{"tree": 1, "record": {}}',
                                     b'{"tree": {"dev": 0, "ino": 0}, "record": []}'])
def test_unusable_staged_record_is_ignored(vm, swapped, content):
    old, _, _, new_tree = swapped
    os.rename(new_tree, vm.chromium_dir)
    staged_file(vm).write_bytes(content)
    assert vm.get_installed_version() == old


def test_settle_promotes_the_staged_record_of_the_tree_in_place(vm, swapped, logs):
    _, new, _, new_tree = swapped
    staged = json.loads(staged_file(vm).read_text())["record"]
    os.rename(new_tree, vm.chromium_dir)
    assert vm._settle_installed_version() is None
    assert json.loads(vm.version_file.read_text()) == staged
    assert vm.version_file.read_text() == json.dumps(staged, indent=2)
    assert not staged_file(vm).exists()
    assert logs()[-2:] == [("INFO", f"Recording the build at {vm.chromium_dir} after an interrupted update"),
                           ("INFO", "Saved version info: new.zip")]


def test_settle_drops_the_staged_record_of_another_tree(vm, swapped, logs):
    old, _, old_tree, _ = swapped
    os.rename(old_tree, vm.chromium_dir)
    vm._settle_installed_version()
    assert vm.get_installed_version() == old
    assert not staged_file(vm).exists()
    assert logs()[-1] == ("INFO", f"Removing {staged_file(vm)} left by an interrupted update")


def test_save_supersedes_the_staged_record(vm, swapped):
    _, new, _, new_tree = swapped
    os.rename(new_tree, vm.chromium_dir)
    vm.save_installed_version(dict(new))
    assert not staged_file(vm).exists()
    assert {k: v for k, v in vm.get_installed_version().items() if k != "installed_at"} == new


def test_settle_without_a_staged_record_does_nothing(vm, logs):
    vm._settle_installed_version()
    assert logs() == [] and not vm.install_dir.exists()
