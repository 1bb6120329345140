"""Font pack provisioning: cache test, both download routes, extraction and
counts, and the failure handling of the locked path and its fallback.

Downloads go to the local CDN with the real curl (or the requests library
when curl is hidden from PATH); a stand-in curl is used only where curl's
exit status or argument list is the thing under test.
"""

from __future__ import annotations

import fcntl
import io
import logging
import os
import tempfile
import threading
import zipfile
from pathlib import Path
from types import SimpleNamespace

import pytest
import requests

import reaper
from fontpack import (API_KEY, FONTS_ROUTE, MIB, FakeCurl, expected_files, font_zip,
                      font_zip_of_size, random_font_zip, write_pack)
from velmora.updater import freshen

LOGGER = "velmora.updater.freshen"


@pytest.fixture
def env(fonts_sandbox, home, cdn, tmp_path, monkeypatch):
    tmp = fonts_sandbox

    def use_route(route: str) -> None:
        if route == "requests":
            hidden = tmp_path / "no-curl"
            hidden.mkdir(exist_ok=True)
            monkeypatch.setenv("PATH", str(hidden))

    def fake_curl(**kw) -> FakeCurl:
        curl = FakeCurl(tmp_path / "bin", **kw)
        monkeypatch.setenv("PATH", f"{curl.path.parent}{os.pathsep}{os.environ['PATH']}")
        return curl

    return SimpleNamespace(
        home=home, fonts=home / "fonts", tmp=tmp, archive=home / ".fonts_download.zip",
        lock=home / ".fonts_download.lock", cdn=cdn, use_route=use_route, fake_curl=fake_curl,
        serve=lambda body, **kw: cdn.route(FONTS_ROUTE, body, **kw),
        hits=lambda: cdn.count(FONTS_ROUTE),
    )


def records(caplog) -> list:
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def messages(caplog) -> list:
    return [m for _, m in records(caplog)]


def assert_locks_free(env) -> None:
    assert not freshen._fonts_thread_lock.locked()
    if env.lock.is_file():
        with open(env.lock, "w") as f:  # would fail with BlockingIOError if still held
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(f, fcntl.LOCK_UN)


def home_entries(env) -> list:
    """What lies in the package home besides the fonts directory and the lock file."""
    return sorted(p.name for p in env.home.iterdir() if p.name not in ("fonts", ".fonts_download.lock"))


def count_files(fonts: Path) -> dict:
    return {d.name: sum(1 for p in d.rglob("*") if p.is_file()) for d in fonts.iterdir() if d.is_dir()}


# ---- the cache test ----------------------------------------------------------------

def _layout_complete(fonts: Path) -> None:
    write_pack(fonts)


def _layout_empty_subdirs_only(fonts: Path) -> None:
    for os_type in ("windows", "macos", "linux"):
        (fonts / os_type / "empty").mkdir(parents=True)


def _layout_linux_empty(fonts: Path) -> None:
    write_pack(fonts, {"windows": ["a.ttf"], "macos": ["b.ttf"]})
    (fonts / "linux").mkdir()


def _layout_macos_missing(fonts: Path) -> None:
    write_pack(fonts, {"windows": ["a.ttf"], "linux": ["c.ttf"]})


def _layout_windows_is_a_file(fonts: Path) -> None:
    write_pack(fonts, {"macos": ["b.ttf"], "linux": ["c.ttf"]})
    (fonts / "windows").write_bytes(b"not a directory")


def _layout_nothing(fonts: Path) -> None:
    pass


@pytest.mark.parametrize("layout, cached", [
    (_layout_complete, True),
    (_layout_empty_subdirs_only, True),
    (_layout_linux_empty, False),
    (_layout_macos_missing, False),
    (_layout_windows_is_a_file, False),  # listing fails with an OSError
    (_layout_nothing, False),
])
def test_fonts_are_cached(tmp_path, caplog, layout, cached):
    fonts = tmp_path / "fonts"
    fonts.mkdir()
    layout(fonts)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert freshen._fonts_are_cached(fonts) is cached
    assert freshen._fonts_are_cached(fonts_base=fonts) is cached
    assert records(caplog) == []


# ---- downloads that work ---------------------------------------------------------

ROUTE_LINES = {
    "curl": (("DEBUG", "Starting font download with curl..."),
             "   Downloading (this may take several minutes)..."),
    "requests": (("DEBUG", "curl not found, using Python requests for font download..."),
                 "   Downloading with Python requests..."),
}


@pytest.mark.parametrize("route", ["curl", "requests"])
def test_download_extracts_counts_and_reports(env, capsys, caplog, route):
    env.use_route(route)
    archive = font_zip()
    env.serve(archive)
    mb = len(archive) // MIB

    assert freshen.download_fonts() == env.fonts

    assert env.hits() == 1
    assert env.cdn.requests[-1][1] == f"{FONTS_ROUTE}?apiKey={API_KEY}"
    assert count_files(env.fonts) == expected_files()
    assert (env.fonts / "windows" / "sub" / "tahoma.ttf").is_file()
    assert home_entries(env) == []  # the archive is gone
    assert list(env.tmp.iterdir()) == []  # nothing went through the shared temporary directory
    assert env.lock.is_file() and env.lock.stat().st_size == 0
    assert freshen._fonts_downloaded_this_process is True
    route_log, route_print = ROUTE_LINES[route]
    assert records(caplog) == [
        ("DEBUG", "Acquiring cross-process font download lock..."),
        ("DEBUG", "Cross-process font download lock acquired"),
        ("INFO", "Downloading font files..."),
        route_log,
        ("INFO", f"Download complete! Font archive size: {mb}MB"),
        ("INFO", "Found 3 font files for windows"),
        ("INFO", "Found 2 font files for macos"),
        ("INFO", "Found 1 font files for linux"),
        ("INFO", "Successfully extracted 6 font files"),
    ]
    assert capsys.readouterr().out == (
        "Downloading font files...\n"
        f"{route_print}\n"
        f"Font download complete! ({mb}MB)\n"
        "   Extracting fonts...\n"
        "Font files downloaded (6 files)\n"
    )
    assert_locks_free(env)

    caplog.clear()
    assert freshen.ensure_fonts() == env.fonts
    assert messages(caplog) == ["Font files already verified this process"]
    assert env.hits() == 1


def test_pack_on_disk_is_used_without_lock_or_download(env, caplog):
    write_pack(env.fonts)
    assert freshen.download_fonts() == env.fonts
    assert freshen.download_fonts(False) == env.fonts
    assert messages(caplog) == ["Font files already exist on disk",
                                "Font files already verified this process"]
    assert freshen._fonts_downloaded_this_process is True
    assert env.hits() == 0
    assert not env.lock.exists()


def test_flag_never_replaces_the_disk_test(env, caplog):
    write_pack(env.fonts)
    env.serve(font_zip())
    freshen.download_fonts()
    (env.fonts / "linux" / "DejaVuSans.ttf").unlink()  # the pack is no longer complete
    caplog.clear()
    assert freshen.download_fonts() == env.fonts
    assert "Downloading font files..." in messages(caplog)
    assert env.hits() == 1


def test_force_downloads_over_a_complete_pack(env, caplog):
    write_pack(env.fonts, {"windows": ["old.ttf"], "macos": ["old.ttf"], "linux": ["old.ttf"]})
    (env.fonts / "linux" / "old.ttf").write_bytes(b"stale")
    (env.fonts / "linux" / "DejaVuSans.ttf").write_bytes(b"stale")
    env.serve(font_zip())
    assert freshen.ensure_fonts(force=True) == env.fonts
    assert env.hits() == 1
    assert freshen._fonts_downloaded_this_process is True
    assert "Fonts appeared while waiting for thread lock" not in messages(caplog)
    # the new pack replaced the old one whole
    assert count_files(env.fonts) == expected_files()
    assert not (env.fonts / "linux" / "old.ttf").exists()
    assert home_entries(env) == []


def test_incomplete_pack_leads_to_a_download(env):
    write_pack(env.fonts, {"windows": ["a.ttf"], "macos": ["b.ttf"]})
    (env.fonts / "linux").mkdir()
    env.serve(font_zip())
    assert freshen.download_fonts() == env.fonts
    assert env.hits() == 1
    assert freshen._fonts_are_cached(env.fonts)


def test_archive_with_one_os_type_only(env, caplog, capsys):
    env.serve(font_zip({"macos": ["a.ttf", "b/c.ttf"]}))
    assert freshen.download_fonts() == env.fonts
    found = [m for m in messages(caplog) if m.startswith("Found ")]
    assert found == ["Found 2 font files for macos"]
    assert "Successfully extracted 2 font files" in messages(caplog)
    assert "Font files downloaded (2 files)\n" in capsys.readouterr().out
    # macos only is not a complete pack: the next call downloads again
    assert not freshen._fonts_are_cached(env.fonts)


@pytest.mark.parametrize("route", ["curl", "requests"])
@pytest.mark.parametrize("size, mb", [(MIB - 1, 0), (MIB, 1), (3 * MIB + 5, 3)])
def test_sizes_are_whole_mebibytes_rounded_down(env, caplog, capsys, route, size, mb):
    env.use_route(route)
    env.serve(font_zip_of_size(size))
    freshen.download_fonts()
    assert f"Download complete! Font archive size: {mb}MB" in messages(caplog)
    assert f"Font download complete! ({mb}MB)\n" in capsys.readouterr().out


def test_curl_argument_list(env):
    # The URL with its key goes through a config file beside the lock file,
    # readable by the owner only and gone after the run, together with one
    # a killed run left behind.
    source = env.tmp.parent / "pack.zip"
    source.write_bytes(font_zip())
    curl = env.fake_curl(status=0, source=source)
    env.home.mkdir(parents=True)
    (env.home / ".curl-killedrun.conf").write_text('url = "left by a killed run"\n')

    assert freshen.download_fonts() == env.fonts

    [argv] = curl.calls
    config = argv[-1]
    assert argv == [
        "-L", "-f", "--silent", "--show-error", "--http1.1", "-C", "-", "-o", str(env.archive),
        "--connect-timeout", "60", "--max-time", "1800", "--speed-limit", "1", "--speed-time", "293",
        "-D", f"{env.archive}.part.headers", "-K", config,
    ]
    assert Path(config).parent == env.home
    assert curl.configs == [(f'url = "{env.cdn.base}{FONTS_ROUTE}?apiKey={API_KEY}"\n', 0o600)]
    assert not any(API_KEY in a for a in argv)
    assert count_files(env.fonts) == expected_files()
    assert home_entries(env) == []


OUTSIDE = ["chromium/chrome", ".version", "data/GeoLite2-City.mmdb", "fonts/../.version",
           "fonts/windows/../../chromium/chrome", "/etc/velmora-planted", "../escape.ttf",
           "fontsx/a.ttf", "fonts"]


def snapshot(root: Path) -> dict:
    return {str(p.relative_to(root)): p.read_bytes() if p.is_file() else None for p in root.rglob("*")}


def test_members_outside_the_fonts_directory_never_touch_the_home(env, caplog, tmp_path):
    (env.home / "chromium").mkdir(parents=True)
    (env.home / "chromium" / "chrome").write_bytes(b"the installed browser")
    (env.home / ".version").write_text('{"version": "1.0.0"}')
    (env.home / "data").mkdir()
    (env.home / "data" / "GeoLite2-City.mmdb").write_bytes(b"the database")
    before = snapshot(tmp_path)
    env.serve(font_zip(outside=OUTSIDE))

    assert freshen.download_fonts() == env.fonts

    assert count_files(env.fonts) == expected_files()
    after = snapshot(tmp_path)
    changed = {k for k in before.keys() | after.keys() if before.get(k, 0) != after.get(k, 0)}
    assert {k for k in changed if not k.startswith("home/fonts")} == {"home/.fonts_download.lock"}
    assert not Path("/etc/velmora-planted").exists()
    skipped = [m for m in messages(caplog) if m.startswith("Skipping ")]
    assert skipped == [f"Skipping {name}: outside fonts/" for name in OUTSIDE]


# ---- partial archives from an earlier attempt ----------------------------------------

@pytest.mark.parametrize("route", ["curl", "requests"])
@pytest.mark.parametrize("whole", [False, True], ids=["partial", "whole"])
def test_an_archive_left_by_an_earlier_run_is_continued(env, capsys, caplog, route, whole):
    # A whole archive is what a run killed before its extraction leaves: the
    # server refuses to continue it, and the download starts afresh once.
    env.use_route(route)
    archive = random_font_zip(4 * MIB)
    env.serve(archive)
    env.home.mkdir(parents=True)
    left = archive if whole else archive[:3 * MIB]
    env.archive.write_bytes(left)

    assert freshen.download_fonts() == env.fonts

    out = capsys.readouterr().out
    assert out.startswith(f"Downloading font files...\n   Resuming from {len(left) // MIB}MB...\n"
                          f"{ROUTE_LINES[route][1]}\n")
    ranges = [headers.get("Range") for _, _, headers in env.cdn.requests]
    assert ranges == ([f"bytes={len(archive)}-", None] if whole else [f"bytes={3 * MIB}-"])
    assert count_files(env.fonts) == {"windows": 1, "macos": 1, "linux": 1}
    assert f"Download complete! Font archive size: {len(archive) // MIB}MB" in messages(caplog)
    assert home_entries(env) == []


# ---- curl exit statuses ----------------------------------------------------------------

def test_curl_status_22_from_an_http_error(env, caplog):
    # the real curl, told to fail on HTTP errors, silent but for the error
    env.serve(b"gone", status=404)
    error = "Font download failed: curl: (22) The requested URL returned error: 404"
    with pytest.raises(RuntimeError) as info:
        freshen.download_fonts()
    assert str(info.value) == error
    assert records(caplog)[-2:] == [
        ("ERROR", error),
        ("ERROR", f"Unexpected error downloading fonts: {error}"),
    ]
    assert_locks_free(env)


@pytest.mark.process
@pytest.mark.parametrize("status, output, stderr, error", [
    (28, "zip", "", None),  # time limit hit, archive whole: extraction decides
    (28, None, "", "Font download failed: no data received"),
    (28, "empty", "", "Font download failed: no data received"),
    (22, None, "", "Font download failed: exit code 22"),
    (6, None, "  curl: (6) Could not resolve host: cdn.invalid\n", "Font download failed: curl: (6) Could not resolve host: cdn.invalid"),
    (7, "partial", "", "Font download failed: exit code 7"),
])
def test_curl_exit_statuses(env, caplog, status, output, stderr, error):
    source = {"zip": font_zip(), "empty": b"", "partial": font_zip()[:100], None: None}[output]
    source_path = None
    if source is not None:
        source_path = env.tmp.parent / "curl-output"
        source_path.write_bytes(source)
    env.fake_curl(status=status, source=source_path, stderr=stderr)

    if error is None:
        assert freshen.download_fonts() == env.fonts
        assert count_files(env.fonts) == expected_files()
        return

    with pytest.raises(RuntimeError) as info:
        freshen.download_fonts()
    assert str(info.value) == error
    logged = records(caplog)
    worker_logged = error != "Font download failed: no data received"
    assert (("ERROR", error) in logged) is worker_logged
    assert logged[-1] == ("ERROR", f"Unexpected error downloading fonts: {error}")
    # the locked path drops whatever curl left behind
    assert not env.archive.exists()
    assert freshen._fonts_downloaded_this_process is False
    assert_locks_free(env)


# ---- worker failures in the locked path --------------------------------------------------

@pytest.mark.parametrize("fonts_on_disk", [False, True])
def test_request_error_falls_back_to_fonts_on_disk(env, caplog, fonts_on_disk):
    env.use_route("requests")
    env.serve(b"gone", status=404)
    env.home.mkdir(parents=True)
    env.archive.write_bytes(b"partial from an earlier attempt")
    if fonts_on_disk:
        write_pack(env.fonts, {"linux": ["a.ttf"]})  # incomplete, but something
    # the error quotes the URL: its key is masked wherever the text goes
    http_error = f"404 Client Error: Not Found for url: {env.cdn.base}{FONTS_ROUTE}?apiKey=***"

    if fonts_on_disk:
        assert freshen.download_fonts() == env.fonts
        assert records(caplog)[-2:] == [
            ("ERROR", f"Failed to download fonts: {http_error}"),
            ("WARNING", "Using existing fonts despite download failure"),
        ]
        assert freshen._fonts_downloaded_this_process is False
    else:
        with pytest.raises(RuntimeError) as info:
            freshen.download_fonts()
        assert str(info.value) == f"Failed to download fonts and no local copy exists: {http_error}"
        assert isinstance(info.value.__context__, requests.HTTPError)
        caplog.clear()
        with pytest.raises(RuntimeError) as info:
            freshen.ensure_fonts()
        message = f"Failed to download fonts and no local copy exists: {http_error}"
        assert str(info.value) == f"Fonts not available: {message}"
        assert ("WARNING", f"Font download check failed: {message}") in records(caplog)

    assert not any(API_KEY in m for m in messages(caplog))
    assert env.archive.read_bytes() == b"partial from an earlier attempt"
    assert_locks_free(env)


@pytest.mark.parametrize("route", ["curl", "requests"])
@pytest.mark.parametrize("fonts_on_disk", [False, True])
def test_bad_archive_is_deleted_and_ensure_falls_back(env, caplog, route, fonts_on_disk):
    env.use_route(route)
    env.serve(b"this is not a zip archive" * 100)
    if fonts_on_disk:
        (env.fonts / "notes.txt").parent.mkdir(parents=True)
        (env.fonts / "notes.txt").write_text("anything counts")

    with pytest.raises(zipfile.BadZipFile):
        freshen.download_fonts()
    assert records(caplog)[-1] == ("ERROR", "Unexpected error downloading fonts: File is not a zip file")
    assert not env.archive.exists()
    assert_locks_free(env)

    caplog.clear()
    if fonts_on_disk:
        assert freshen.ensure_fonts() == env.fonts
        assert records(caplog)[-2:] == [
            ("WARNING", "Font download check failed: File is not a zip file"),
            ("WARNING", "Using existing fonts despite download failure"),
        ]
    else:
        with pytest.raises(RuntimeError, match="^Fonts not available: File is not a zip file$") as info:
            freshen.ensure_fonts()
        assert isinstance(info.value.__context__, zipfile.BadZipFile)
    assert freshen._fonts_downloaded_this_process is False


@pytest.mark.parametrize("pack_on_disk", [False, True])
def test_archive_without_font_files(env, caplog, tmp_path, pack_on_disk):
    if pack_on_disk:
        write_pack(env.fonts, {"linux": ["old.ttf"]})  # incomplete: a download follows
    before = snapshot(tmp_path)
    env.serve(font_zip({}, extra=["README.txt", "other/x.ttf"]))

    with pytest.raises(RuntimeError, match="^No font files found after extraction$"):
        freshen.download_fonts()

    assert records(caplog)[-2:] == [
        ("WARNING", "Fonts extraction completed but no font files found"),
        ("ERROR", "Unexpected error downloading fonts: No font files found after extraction"),
    ]
    # nothing of the archive stays; what was there stays as it was
    after = snapshot(tmp_path)
    assert {k: v for k, v in after.items() if k not in ("home", "home/.fonts_download.lock")} == \
        {k: v for k, v in before.items() if k != "home"}


def test_file_system_error_gets_one_unlocked_retry(env, caplog, tmp_path):
    # "windows" arrives as a file, then a font is to go below it
    write_pack(env.fonts, {"linux": ["old.ttf"]})
    before = snapshot(tmp_path)
    env.serve(font_zip({"linux": ["a.ttf"]}, extra=["windows", "windows/b.ttf"]))

    with pytest.raises(NotADirectoryError):
        freshen.download_fonts()

    assert env.hits() == 2  # the locked attempt, then the unlocked one
    logged = records(caplog)
    [first] = [i for i, (_, m) in enumerate(logged) if m.startswith("Unexpected error downloading fonts: ")]
    err = logged[first][1].removeprefix("Unexpected error downloading fonts: ")
    assert err.startswith("[Errno 20] Not a directory: ")
    assert logged[first + 1] == (
        "WARNING", f"Could not acquire font lock file ({err}); falling back to unlocked download")
    assert logged[first + 2] == ("INFO", "Downloading font files...")
    # the locked path removed its archive, the unlocked attempt its own
    # directory; both removed what they had extracted
    after = snapshot(tmp_path)
    assert {k: v for k, v in after.items() if k != "home/.fonts_download.lock"} == before
    assert_locks_free(env)

    # ensure_fonts settles for what is on disk
    caplog.clear()
    assert freshen.ensure_fonts() == env.fonts
    assert records(caplog)[-2][1].startswith("Font download check failed: ")
    assert records(caplog)[-1] == ("WARNING", "Using existing fonts despite download failure")


# ---- no usable lock file -------------------------------------------------------------------

def test_unopenable_lock_file_falls_back_to_unlocked_download(env, caplog):
    env.serve(font_zip())
    env.lock.mkdir(parents=True)  # a directory cannot be opened for writing

    assert freshen.download_fonts() == env.fonts

    err = f"[Errno 21] Is a directory: '{env.lock}'"
    logged = records(caplog)
    assert logged[0] == ("WARNING", f"Could not acquire font lock file ({err}); falling back to unlocked download")
    assert "Acquiring cross-process font download lock..." not in messages(caplog)
    assert env.hits() == 1
    assert count_files(env.fonts) == expected_files()
    assert freshen._fonts_downloaded_this_process is True
    assert not freshen._fonts_thread_lock.locked()
    assert home_entries(env) == []  # the private archive went with the call


def test_worker_errors_in_the_fallback_are_not_handled(env, caplog):
    env.serve(b"gone", status=404)
    env.lock.mkdir(parents=True)
    env.archive.write_bytes(b"partial")
    with pytest.raises(RuntimeError, match="^Font download failed: curl: .22. The requested URL returned error: 404$"):
        freshen.download_fonts()
    assert not any(m.startswith("Unexpected error") for m in messages(caplog))
    # the archive of the flock holder is not touched without the flock; the
    # fallback's own archive is gone
    assert env.archive.read_bytes() == b"partial"
    assert home_entries(env) == [".fonts_download.zip"]
    assert not freshen._fonts_thread_lock.locked()


def test_lock_directory_that_cannot_be_created(env, caplog):
    env.home.parent.mkdir(parents=True, exist_ok=True)
    env.home.write_text("a file where the package home belongs")
    env.serve(font_zip())

    with pytest.raises(OSError) as info:
        freshen.download_fonts()
    assert not any(m.startswith("Could not acquire font lock file") for m in messages(caplog))
    assert env.hits() == 0
    assert not freshen._fonts_thread_lock.locked()

    with pytest.raises(RuntimeError) as ensured:
        freshen.ensure_fonts()
    assert str(ensured.value) == f"Fonts not available: {info.value}"


def test_arguments_are_checked():
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(0 given\)"):
        freshen._fonts_are_cached()
    with pytest.raises(TypeError, match="unexpected keyword argument 'forced'"):
        freshen.ensure_fonts(forced=True)
    assert freshen.ensure_fonts.__doc__.startswith("ensure_fonts(bool force: bool = False) -> Path")
    assert freshen.ensure_fonts.__defaults__ == (False,)


# ---- progress and the key -------------------------------------------------------------------

class Stop(BaseException):
    """Raised by a progress hook to end the download (not an Exception, like Ctrl-C)."""


def stopping_at(limit: int):
    """A progress hook that ends the download once `limit` bytes are in."""

    def hook(what, done, total):
        if done >= limit:
            raise Stop

    return hook


@pytest.mark.process
@pytest.mark.parametrize("route", ["curl", "requests"])
def test_progress_hook_follows_the_font_download(env, monkeypatch, capsys, route):
    env.use_route(route)
    archive = random_font_zip(3 * MIB)
    env.serve(archive, chunk_size=256 * 1024, chunk_delay=0.05)
    calls = []
    monkeypatch.setattr(freshen, "progress_hook", lambda *args: calls.append(args))

    assert freshen.download_fonts() == env.fonts

    total = None if route == "curl" else len(archive)
    assert calls[0] == ("fonts", 0, total)
    assert calls[-1] == ("fonts", len(archive), total)
    done = [c[1] for c in calls]
    assert done == sorted(done) and {c[0] for c in calls} == {"fonts"}
    assert count_files(env.fonts) == {"windows": 1, "macos": 1, "linux": 1}


def curl_processes(home: Path) -> list:
    """Argument lists of the curl processes working for `home`."""
    return [argv for _, argv in reaper.curl_processes(naming=home)]


@pytest.mark.process
def test_hook_that_raises_ends_curl_and_keeps_the_partial_archive(env, monkeypatch):
    archive = random_font_zip(3 * MIB)
    env.serve(archive, chunk_size=128 * 1024, chunk_delay=0.05)
    monkeypatch.setattr(freshen, "progress_hook", stopping_at(MIB))
    with pytest.raises(Stop):
        freshen.download_fonts()
    assert curl_processes(env.home) == []
    kept = env.archive.stat().st_size
    assert MIB <= kept < len(archive)
    assert_locks_free(env)

    monkeypatch.setattr(freshen, "progress_hook", None)
    assert freshen.download_fonts() == env.fonts
    assert env.cdn.requests[-1][2].get("Range") == f"bytes={kept}-"
    assert home_entries(env) == []


@pytest.mark.process
def test_the_key_is_on_no_command_line(env, caplog):
    # While curl runs, every process's argument list is read again and again.
    env.serve(random_font_zip(2 * MIB), chunk_size=64 * 1024, chunk_delay=0.02)
    seen, stop = [], threading.Event()

    def sample():
        while not stop.is_set():
            seen.extend(curl_processes(env.home))

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        assert freshen.download_fonts() == env.fonts
    finally:
        stop.set()
        sampler.join()
    assert seen, "curl was never seen running"
    assert not any(API_KEY.encode() in arg for argv in seen for arg in argv)


# ---- cut transfers and a changed pack ------------------------------------------------------

@pytest.mark.process
@pytest.mark.parametrize("route", ["curl", "requests"])
def test_cut_transfers_of_the_pack_are_continued(env, caplog, route):
    # Cuts on MiB boundaries, where the requests route loses no chunk.
    env.use_route(route)
    archive = random_font_zip(4 * MIB + MIB // 2)
    env.serve(archive, abort_after=MIB, cuts=3, chunk_size=256 * 1024)

    assert freshen.download_fonts() == env.fonts

    assert env.cdn.sent(FONTS_ROUTE) == len(archive)
    assert [h.get("Range") for _, _, h in env.cdn.requests] == [None] + [f"bytes={n * MIB}-" for n in (1, 2, 3)]
    assert [m for m in messages(caplog) if m.startswith("Connection lost")] == [
        f"Connection lost at {n}MB, continuing..." for n in (1, 2, 3)]
    assert count_files(env.fonts) == {"windows": 1, "macos": 1, "linux": 1}
    assert home_entries(env) == []


@pytest.mark.process
@pytest.mark.parametrize("route", ["curl", "requests"])
def test_a_partial_of_a_pack_that_changed_is_not_continued(env, monkeypatch, route):
    # The pack has no version of its own: the server's validator tells.
    env.use_route(route)
    old, new = random_font_zip(3 * MIB), random_font_zip(3 * MIB)
    env.serve(old, etag='"pack-1"', chunk_size=128 * 1024, chunk_delay=0.05)
    monkeypatch.setattr(freshen, "progress_hook", stopping_at(MIB))
    with pytest.raises(Stop):
        freshen.download_fonts()
    kept = env.archive.stat().st_size
    monkeypatch.setattr(freshen, "progress_hook", None)

    env.serve(new, etag='"pack-2"')
    since = len(env.cdn.requests)
    assert freshen.download_fonts() == env.fonts

    first = env.cdn.requests[since][2]
    assert (first.get("Range"), first.get("If-Range")) == (f"bytes={kept}-", '"pack-1"')
    with zipfile.ZipFile(io.BytesIO(new)) as zf:
        assert all((env.fonts / info.filename.split("/", 1)[1]).read_bytes() == zf.read(info)
                   for info in zf.infolist() if not info.is_dir())
    assert home_entries(env) == []
