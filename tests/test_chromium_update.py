"""The update check: once per process, the banner, the executable lookup and
ensure_latest_chromium, driven end to end against the local CDN."""

from __future__ import annotations

import json
import stat
import types

import pytest

import archives
from chromium_env import (  # noqa: F401  (fixtures)
    ARCHIVE_NAME, ARCHIVE_PATH, MANIFEST_PATH, fresh_process, install_dir, install_old_build,
    messages, old_build, release, route, debug_logs,
)
from velmora.updater import buildbook, freshen


def test_whole_update_from_served_manifest(release, route, install_dir, old_build, caplog, capsys):
    release.publish(archives.plain(), version="2.0.1", build=7)

    chrome = freshen.ensure_latest_chromium(install_dir)

    assert chrome == install_dir / "chromium" / "chrome"
    assert chrome.read_bytes() == archives.BROWSER["chrome"]
    assert stat.S_IMODE(chrome.stat().st_mode) == 0o755
    assert not (install_dir / "chromium" / "old-build.txt").exists()
    record = json.loads((install_dir / ".version").read_text())
    assert list(record) == ["filename", "version", "os", "build", "installed_at"]
    assert record["filename"] == ARCHIVE_NAME
    assert (record["version"], record["os"], record["build"]) == ("2.0.1", "linux", 7)
    assert release.downloads() == 1

    via = (["   Downloading (this may take several minutes)..."] if route == "curl"
           else ["   (Using Python requests)", "   100% (0MB / 0MB)"])
    assert capsys.readouterr().out.split("\n") == [
        "",
        "Version Update Detected:",
        "   Target version:    v2.0.1 (build 7)",
        "   Installed version: v1.0.0 (build 1)",
        "   Installing v2.0.1 (build 7) from CDN...",
        "",
        "Connecting to download server...",
        "Downloading Chromium binary (0MB)...",
        *via,
        "Download complete! (0MB)",
        "Chromium installation complete!",
        "   Preparing browser environment...",
        "",
        "",
    ]
    info = messages(caplog, "info")
    assert info[0] == f"Update available: {ARCHIVE_NAME}"
    assert info[-2:] == ["Installation complete!", "Update successful!"]
    assert "Removing old chromium installation..." in info
    assert "Made chrome and supporting binaries executable" in info
    route_line = ("Starting Chromium download with curl..." if route == "curl"
                  else "curl not found, using Python requests...")
    assert route_line in messages(caplog)
    assert "Update failed!" not in caplog.text


def test_update_is_checked_once_per_process_unless_forced(release, install_dir, caplog):
    release.publish(archives.plain())
    updater = freshen.AutoUpdater(install_dir)
    assert updater.check_and_update() is True
    manifest_hits = release.cdn.count(MANIFEST_PATH)
    assert freshen._update_checked is True

    caplog.clear()
    assert freshen.AutoUpdater(install_dir).check_and_update() is False
    assert messages(caplog) == ["Update already checked in this process, skipping"]
    assert messages(caplog, logger="velmora.updater.buildbook") == []
    assert release.cdn.count(MANIFEST_PATH) == manifest_hits

    caplog.clear()
    assert freshen.AutoUpdater(install_dir).check_and_update(force=True) is False
    assert messages(caplog) == ["Checking for Chromium updates (OS: linux)...", "Already on latest version"]
    assert any(m.startswith("Already on target version: v2.0.1 build 7")
               for m in messages(caplog, logger="velmora.updater.buildbook"))
    assert release.downloads() == 1


def test_a_check_that_raises_still_counts(release, install_dir, monkeypatch):
    monkeypatch.setattr(buildbook, "sys", types.SimpleNamespace(platform="freebsd14"))
    with pytest.raises(RuntimeError, match="^Unsupported platform: freebsd14$"):
        freshen.AutoUpdater(install_dir).check_and_update()
    assert freshen._update_checked is True
    assert freshen.AutoUpdater(install_dir).check_and_update() is False


def test_update_wanted_without_file_info(fresh_process, install_dir, caplog, capsys):
    updater = freshen.AutoUpdater(install_dir)
    updater.buildbook.needs_update = lambda os_type: (True, None)
    assert updater.check_and_update() is False
    assert messages(caplog, "error") == ["Could not determine latest version"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("answer, error, text", [
    ((True,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ((True, None, 1), ValueError, "too many values to unpack (expected 2)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
])
def test_needs_update_answer_must_be_a_pair(fresh_process, install_dir, answer, error, text):
    updater = freshen.AutoUpdater(install_dir)
    updater.buildbook.needs_update = lambda os_type: answer
    with pytest.raises(error) as exc:
        updater.check_and_update()
    assert str(exc.value) == text


@pytest.mark.parametrize("installed, build, target_label, installed_label", [
    (None, 7, "v2.0.1 (build 7)", "vnone"),
    ({"version": "1.0"}, 7, "v2.0.1 (build 7)", "v1.0"),
    ({"version": "1.0", "build": "none"}, 7, "v2.0.1 (build 7)", "v1.0"),
    ({"version": "1.0", "build": 3}, None, "v2.0.1", "v1.0 (build 3)"),
    ({"build": 0}, 7, "v2.0.1 (build 7)", "vnone (build 0)"),
])
def test_version_banner(release, install_dir, capsys, installed, build, target_label, installed_label):
    release.publish(archives.plain(), version="2.0.1", build=build)
    if installed is not None:
        buildbook.VersionManager(install_dir).save_installed_version(dict(installed))

    assert freshen.AutoUpdater(install_dir).check_and_update() is True

    assert capsys.readouterr().out.split("\n")[:6] == [
        "",
        "Version Update Detected:",
        f"   Target version:    {target_label}",
        f"   Installed version: {installed_label}",
        f"   Installing {target_label} from CDN...",
        "",
    ]


@pytest.mark.parametrize("os_type, entries, expected", [
    ("linux", ["chrome"], "chrome"),
    ("linux", ["chrome-linux64/chrome"], "chrome-linux64/chrome"),
    ("linux", ["chromium-linux/chrome", "chrome-linux/chrome"], "chrome-linux/chrome"),
    ("linux", ["deep/down/chrome"], "deep/down/chrome"),
    ("linux", ["deep/chrome/"], None),  # a directory named chrome is not the browser
    ("linux", [], None),
    ("macos", ["Chromium.app/Contents/MacOS/Chromium"], "Chromium.app/Contents/MacOS/Chromium"),
    ("macos", ["Other.app/bin/Chromium"], "Other.app/bin/Chromium"),
    ("macos", ["bin/chromium"], None),
    ("windows", ["chrome.exe"], "chrome.exe"),
    ("windows", ["win/chrome.exe", "chrome"], "win/chrome.exe"),
    ("windows", ["chrome"], None),
])
def test_executable_lookup_per_os(install_dir, os_type, entries, expected):
    updater = freshen.AutoUpdater(install_dir)
    updater.buildbook.detect_os = lambda: os_type
    for entry in entries:
        path = updater.chromium_dir / entry
        if entry.endswith("/"):
            path.mkdir(parents=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"binary")

    primary = {"linux": "chrome", "macos": "Chromium.app/Contents/MacOS/Chromium",
               "windows": "chrome.exe"}[os_type]
    found = updater._get_chrome_binary_path()
    assert found == updater.chromium_dir / (expected or primary)
    if expected:
        assert updater.get_chromium_path() == found
    else:
        with pytest.raises(RuntimeError, match="^Chromium binary not found"):
            updater.get_chromium_path()


def test_unknown_os_has_no_executable(install_dir):
    updater = freshen.AutoUpdater(install_dir)
    (updater.chromium_dir).mkdir(parents=True)
    (updater.chromium_dir / "chrome").write_bytes(b"binary")
    updater.buildbook.detect_os = lambda: "plan9"
    assert updater._get_chrome_binary_path() is None
    with pytest.raises(RuntimeError) as exc:
        updater.get_chromium_path()
    assert str(exc.value) == "Chromium binary not found. Run 'python -m velmora setup' to install it."


def test_failed_check_still_returns_the_installed_browser(release, install_dir, caplog):
    install_old_build(install_dir)
    release.cdn.json(MANIFEST_PATH, {"chromium": {"version": "2.0.1", "build": "seven"}})

    chrome = freshen.ensure_latest_chromium(install_dir)

    assert chrome == install_dir / "chromium" / "chrome"
    assert messages(caplog, "warning") == ["Auto-update check failed: Expected int, got str"]


def test_record_that_is_no_object_fails_the_check_but_not_the_call(release, install_dir, caplog):
    install_old_build(install_dir)
    (install_dir / ".version").write_text("[1, 2]")
    release.publish(archives.plain())

    assert freshen.ensure_latest_chromium(install_dir) == install_dir / "chromium" / "chrome"

    assert messages(caplog, "warning") == ["Auto-update check failed: Expected dict, got list"]
    assert (install_dir / ".version").read_text() == "[1, 2]"


def test_nothing_installed_and_no_release(release, install_dir, caplog):
    with pytest.raises(RuntimeError) as exc:
        freshen.ensure_latest_chromium(install_dir)
    assert str(exc.value) == "Chromium binary not found. Run 'python -m velmora setup' to install it."
    assert "Could not determine target version" in messages(caplog, "warning", "velmora.updater.buildbook")


def test_ensure_latest_chromium_forces_a_second_check(release, install_dir, caplog):
    release.publish(archives.plain())
    first = freshen.ensure_latest_chromium(install_dir)
    caplog.clear()
    assert freshen.ensure_latest_chromium(install_dir) == first
    assert "Checking for Chromium updates (OS: linux)..." not in messages(caplog)
    assert freshen.ensure_latest_chromium(install_dir, force=1) == first
    assert "Checking for Chromium updates (OS: linux)..." in messages(caplog)
    assert release.downloads() == 1


def test_default_install_dir_is_the_package_home(home):
    updater = freshen.AutoUpdater()
    assert updater.install_dir == home
    assert updater.chromium_dir == home / "chromium"
    assert isinstance(updater.buildbook, buildbook.VersionManager)


def test_callables_as_seen_from_python(install_dir):
    assert freshen.AutoUpdater.__doc__ == "Handles automatic updates of the Chromium binary."
    assert freshen.AutoUpdater.check_and_update.__doc__.startswith(
        "AutoUpdater.check_and_update(self, bool force: bool = False) -> bool\n\n"
        "Check for updates and install if available.")
    assert freshen.AutoUpdater.download_and_extract.__doc__.startswith(
        "AutoUpdater.download_and_extract(self, dict file_info: dict) -> bool\n\n"
        "Download and extract the Chromium binary.")
    assert freshen.ensure_latest_chromium.__doc__.startswith(
        "ensure_latest_chromium(install_dir: Optional[Path] = None, bool force: bool = False) -> Path\n\n"
        "Ensure the latest Chromium binary is installed.")
    updater = freshen.AutoUpdater(install_dir)
    with pytest.raises(TypeError) as exc:
        updater.download_and_extract(None)
    assert str(exc.value) == "Argument 'file_info' has incorrect type (expected dict, got NoneType)"
    with pytest.raises(KeyError):
        updater.download_and_extract({"downloadUrl": "http://127.0.0.1:9/x.zip"})
