"""The command line: `python -m velmora` / `velmora`.

The setup road runs the real command in child processes (one per run, as a
user would) against the demo CDN of scripts/demo_cdn.py; status, mitm and
the error paths run in-process through `main()` where module attributes
are rebound, or as child processes where the exit path itself is tested.
"""

from __future__ import annotations

import base64
import hashlib
import http.client
import io
import json
import os
import re
import shlex
import subprocess
import sys
import time
import zipfile
from datetime import datetime
from pathlib import Path

import pytest

from velmora import mitm
from velmora.__main__ import main
from velmora.updater import buildbook, freshen

from cli_release import (KEY, SRC, UNREACHABLE, CliRelease, cli_env, command, demo_cdn,  # noqa: E402
                         error_lines, run_cli, said_lines)
from velmora._cli.items import size  # noqa: E402
from reaper import in_group, reap_orphans  # noqa: E402,F401  (fixture)


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """The demo CDN with the stand-in browser, serving release 1.0.0 build 1."""
    cdn = demo_cdn.DemoCDN(tmp_path_factory.mktemp("demo-cdn"))
    cdn.prepare(browser="stub")
    cdn.start()
    yield cdn
    cdn.stop()


@pytest.fixture
def demo_env(demo, tmp_path):
    demo.publish(*demo_cdn.FIRST_RELEASE)
    env = dict(demo.env())
    env["VELMORA_HOME"] = str(tmp_path / "home")
    env["HOME"] = str(tmp_path / "user")
    return env


# ---------------------------------------------------------------------------
# help and argument errors
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("argv, expected", [
    (["--help"], ["setup", "status", "doctor", "install-deps", "clean", "mitm", "VELMORA_HOME", "VELMORA_GEOLITE2_URL", "-v", "-q",
                  "HTTPS_PROXY", "143", "--log-format"]),
    (["setup", "--help"], ["--force", "--install-dir", "--geolite2-url", "font pack", "GeoLite2",
                           "--dry-run", "--json", "--no-progress", "--quiet", "--log-format",
                           "a line every 10 % otherwise", "--with-deps"]),
    (["doctor", "--help"], ["--json", "--offline", "--install-dir", "headless", "ELF"]),
    (["install-deps", "--help"], ["--install-dir", "apt-get install -y --no-install-recommends", "sudo"]),
    (["status", "--help"], ["--json", "--install-dir", "target version", "--refresh", "Reads only"]),
    (["clean", "--help"], ["--yes", "--install-dir", "font pack"]),
    (["mitm", "--help"], ["start", "stop", "status", "args"]),
    (["mitm", "start", "--help"], ["UPSTREAM", "--port", "--web-port"]),
    (["mitm", "args", "--help"], ["SPKI"]),
])
def test_help_explains_each_command(argv, expected, capsys):
    with pytest.raises(SystemExit) as exit_info:
        main(argv)
    assert exit_info.value.code == 0
    out = " ".join(capsys.readouterr().out.split())
    for word in expected:
        assert word in out
    assert "%%" not in out


@pytest.mark.parametrize("argv, imported", [
    (["--help"], []),
    (["status", "--help"], ["status"]),
    (["-v", "--log-format", "json", "setup", "--help"], ["setup"]),
    (["--log-format=json", "mitm", "status", "--help"], ["mitm"]),
    (["doctor", "--help"], ["doctor"]),
    (["install-deps", "--help"], ["install_deps"]),
])
def test_only_the_command_that_runs_is_imported(argv, imported):
    code = ("import sys\n"
            "from velmora.__main__ import main\n"
            "try:\n"
            f"    main({argv!r})\n"
            "except SystemExit:\n"
            "    pass\n"
            "import json\n"
            "print(json.dumps(sorted(m.rpartition('.')[2] for m in sys.modules if m.startswith('velmora._cli.'))))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=str(SRC)))
    assert result.returncode == 0, result.stderr
    commands = {"setup", "status", "clean", "mitm", "doctor", "install_deps"}
    assert [m for m in json.loads(result.stdout.splitlines()[-1]) if m in commands] == imported

@pytest.mark.parametrize("argv, message", [
    ([], "required"),
    (["frobnicate"], "invalid choice"),
    (["mitm"], "required"),
    (["mitm", "start"], "UPSTREAM"),
    (["mitm", "start", "http://u:1", "--port", "70000"], "port out of range"),
    (["mitm", "start", "http://u:1", "--web-port", "x"], "not a port number"),
    (["status", "--dry-run"], "unrecognized arguments"),
    (["clean", "--force"], "unrecognized arguments"),
    (["--log-format", "xml", "status"], "invalid choice"),
])
def test_usage_errors_exit_2(argv, message, capsys):
    with pytest.raises(SystemExit) as exit_info:
        main(argv)
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err


def test_verbose_option_before_or_after_the_command(home, monkeypatch, capsys):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", UNREACHABLE + "/m.json")
    for argv in (["-v", "status", "--json"], ["status", "--json", "-v"]):
        assert main(argv) == 0
        err = capsys.readouterr().err
        # buildbook's debug line stays hidden at -v; its warning shows.
        assert "WARNING velmora.updater.buildbook: Could not determine target version" in err
        assert "Failed to fetch CDN manifest" not in err
    assert main(["-vv", "status", "--refresh", "--json"]) == 1  # it could not refresh: it says why
    err = capsys.readouterr().err
    assert "DEBUG velmora.updater.buildbook: Failed to fetch CDN manifest" in err
    assert err.endswith("velmora: error: could not refresh the release manifest: cannot connect to 127.0.0.1:9: "
                        "check VELMORA_SPACES_BASE_URL and that the server is up\n")


# ---------------------------------------------------------------------------
# status
# ---------------------------------------------------------------------------

def _populate(install_dir: Path, *, db_age_days: float) -> Path:
    """An installed browser, a font pack and an aged database, made by hand."""
    vm = buildbook.VersionManager(install_dir)
    vm.save_installed_version({"filename": "murkpane-linux-amd64.zip", "version": "1.0.0",
                               "os": "linux", "build": 1})
    exe = install_dir / "chromium" / "chrome"
    exe.parent.mkdir(parents=True)
    exe.write_text("#!/bin/sh\n")
    exe.chmod(0o755)
    for os_type, n in (("windows", 2), ("macos", 1), ("linux", 3)):
        d = install_dir / "fonts" / os_type / "sub"
        d.mkdir(parents=True)
        for i in range(n):
            (d / f"f{i}.ttf").write_bytes(b"font")
    db = install_dir / "data" / "GeoLite2-City.mmdb"
    db.parent.mkdir(parents=True)
    db.write_bytes(b"db")
    then = time.time() - db_age_days * 86400
    os.utime(db, (then, then))
    return exe


def test_status_offline_reports_everything_on_disk(home, monkeypatch, capsys):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", UNREACHABLE + "/m.json")
    exe = _populate(home, db_age_days=20.5)
    assert main(["status"]) == 0
    out = capsys.readouterr().out
    assert f"Install directory: {home}\n" in out
    assert re.search(r"\nInstalled:         v1\.0\.0 build 1 — for linux, from murkpane-linux-amd64\.zip, "
                     r"installed \d{4}-\d\d-\d\d \d\d:\d\d\n", out)  # local time, as people read it
    assert "Target:            unknown (release manifest unavailable; 'velmora status --refresh' asks the CDN)\n" in out
    assert "Update needed:     unknown\n" in out
    assert f"Browser:           {exe}\n" in out
    assert f"Fonts:             {home / 'fonts'} (windows 2, macos 1, linux 3 files)\n" in out
    assert f"GeoLite2:          {home / 'data' / 'GeoLite2-City.mmdb'} (20 days old, stale)\n" in out


def test_status_of_an_empty_home(home, monkeypatch, capsys):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", UNREACHABLE + "/m.json")
    assert main(["status", "--json"]) == 0
    data = json.loads(capsys.readouterr().out)
    browser, fonts, geolite2 = (data["items"][k] for k in ("browser", "fonts", "geolite2"))
    assert (browser["ok"], browser["state"], browser["path"], browser["version"]) == (False, "missing", None, None)
    assert browser["target"] == {"version": None, "build": None}
    assert (fonts["ok"], fonts["state"], fonts["path"]) == (False, "incomplete", str(home / "fonts"))
    assert fonts["files"] == {"windows": 0, "macos": 0, "linux": 0}
    assert (geolite2["ok"], geolite2["state"], geolite2["age_days"]) == (False, "missing", None)
    assert data["ok"] is True and data["errors"] == []
    assert not home.exists() or not any(home.rglob("*")), "status must not create files"


def test_status_reads_only_and_refresh_asks_the_cdn(cdn, tmp_path, monkeypatch, capsys):
    """Plain status answers from the local manifest copy without asking; --refresh
    asks for the manifest (nothing else) and keeps it in an existing install directory."""
    install_dir = tmp_path / "elsewhere"
    monkeypatch.setenv("VELMORA_HOME", str(tmp_path / "home"))
    _populate(install_dir, db_age_days=1)
    manifest = {"chromium": {"version": "1.1.0", "build": 2,
                             "files": {demo_cdn.host_platform_key(): "murkpane/1.1.0/x.zip"}}}
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.json("/manifest.json", manifest))
    monkeypatch.setattr(buildbook, "SPACES_BASE_URL", cdn.url("/spaces"))
    assert main(["status", "--json", "--install-dir", str(install_dir)]) == 0
    browser = json.loads(capsys.readouterr().out)["items"]["browser"]
    assert browser["target"] == {"version": None, "build": None} and browser["state"] == "unknown"
    assert cdn.requests == []

    assert main(["status", "--json", "--refresh", "--install-dir", str(install_dir)]) == 0
    data = json.loads(capsys.readouterr().out)
    assert data["install_dir"] == str(install_dir)
    browser, geolite2 = data["items"]["browser"], data["items"]["geolite2"]
    assert browser["target"] == {"version": "1.1.0", "build": 2}
    assert browser["state"] == "update_due" and browser["download"] == {
        "url": cdn.url("/spaces/murkpane/1.1.0/x.zip"), "size": None}
    assert (browser["version"], browser["build"]) == ("1.0.0", 1)
    assert geolite2["state"] == "current" and geolite2["age_days"] == 1
    assert [(method, path) for method, path, _ in cdn.requests] == [("GET", "/manifest.json")]

    assert main(["status", "--install-dir", str(install_dir)]) == 0
    out = capsys.readouterr().out
    assert "Update needed:     yes (x.zip)\n" in out
    assert "Target:            v1.1.0 build 2 (release manifest fetched " in out
    assert cdn.count("/manifest.json") == 1  # the local copy answers


@pytest.mark.process
@pytest.mark.parametrize("refresh", [[], ["--refresh"]])
def test_status_of_a_missing_directory_leaves_nothing_behind(cdn, tmp_path, monkeypatch, refresh):
    manifest = {"chromium": {"version": "1.1.0", "build": 2, "files": {}}}
    env = {"VELMORA_HOME": str(tmp_path / "home"), "VELMORA_MANIFEST_URL": cdn.json("/m.json", manifest)}
    before = sorted(tmp_path.rglob("*"))
    for args in (["status"], ["status", "--json"], ["status", "--install-dir", str(tmp_path / "typo")]):
        result = run_cli(*args, *refresh, env=env, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
    assert sorted(tmp_path.rglob("*")) == before
    assert cdn.count("/m.json") == (3 if refresh else 0)


# ---------------------------------------------------------------------------
# setup
# ---------------------------------------------------------------------------

@pytest.mark.process
def test_setup_road_install_current_update(demo, demo_env, tmp_path):
    home = Path(demo_env["VELMORA_HOME"])
    exe = home / "chromium" / "chrome"
    fonts = home / "fonts"
    db = home / "data" / "GeoLite2-City.mmdb"

    first = run_cli("setup", env=demo_env, cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    assert "Browser: installing v1.0.0 build 1 (nothing installed)\n" in first.stderr
    assert "vnone" not in first.stdout + first.stderr
    assert first.stdout.startswith("velmora setup in ")  # the summary alone
    assert len(first.stdout.splitlines()) == 4, first.stdout
    assert f"Browser:  {exe}  (installed v1.0.0 build 1)\n" in first.stdout
    assert f"Fonts:    {fonts}  (downloaded: windows " in first.stdout
    assert f"GeoLite2: {db}  (downloaded)\n" in first.stdout
    assert error_lines(first.stderr) == []
    assert subprocess.run([str(exe), "--version"], capture_output=True, text=True).stdout.startswith("murkpane")

    second = run_cli("setup", env=demo_env, cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    assert "installing" not in second.stderr and "downloading" not in second.stderr
    assert f"Browser:  {exe}  (already current: v1.0.0 build 1)\n" in second.stdout
    assert f"Fonts:    {fonts}  (already present: windows " in second.stdout
    assert f"GeoLite2: {db}  (current, 0 days old)\n" in second.stdout

    # The manifest changes within the cache lifetime: setup still sees it.
    demo.publish("1.1.0", 2)
    third = run_cli("setup", env=demo_env, cwd=tmp_path)
    assert third.returncode == 0, third.stderr
    assert "Browser: installing v1.1.0 build 2 (installed: v1.0.0 build 1)\n" in third.stderr
    assert f"Browser:  {exe}  (updated v1.0.0 build 1 -> v1.1.0 build 2)\n" in third.stdout
    assert json.loads((exe.parent / "murkpane-release.json").read_text())["build"] == 2

    status = run_cli("status", "--json", env=demo_env, cwd=tmp_path)
    assert status.returncode == 0, status.stderr
    items = json.loads(status.stdout)["items"]
    assert (items["browser"]["version"], items["browser"]["build"]) == ("1.1.0", 2)
    assert items["browser"]["state"] == "current" and items["browser"]["path"] == str(exe)
    assert items["fonts"]["state"] == "current" and items["geolite2"]["state"] == "current"


@pytest.mark.process
def test_setup_force_reinstalls(demo, demo_env, tmp_path):
    assert run_cli("setup", env=demo_env, cwd=tmp_path).returncode == 0
    again = run_cli("setup", "--force", env=demo_env, cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert "(reinstalled v1.0.0 build 1)" in again.stdout
    assert "(downloaded: windows" in again.stdout
    assert "GeoLite2-City.mmdb  (updated)" in again.stdout


@pytest.mark.process
def test_setup_reports_each_failure_on_one_line_and_does_the_rest(demo, demo_env, tmp_path):
    env = dict(demo_env, VELMORA_API_KEY="wrong-key")  # the font pack answers 403
    result = run_cli("setup", "--install-dir", str(tmp_path / "inst"), env=env, cwd=tmp_path)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr and "wrong-key" not in result.stderr + result.stdout
    assert error_lines(result.stderr) == [
        "velmora: error: fonts: could not download the font pack: the CDN refused the key (HTTP 403): "
        "check VELMORA_API_KEY"]
    assert f"Browser:  {tmp_path / 'inst' / 'chromium' / 'chrome'}  (installed v1.0.0 build 1)" in result.stdout
    assert f"GeoLite2: {tmp_path / 'inst' / 'data' / 'GeoLite2-City.mmdb'}  (downloaded)" in result.stdout


@pytest.fixture
def release(cdn, tmp_path):
    return CliRelease(cdn, tmp_path)


# ---------------------------------------------------------------------------
# what the run says: its own lines, the library's records
# ---------------------------------------------------------------------------

STEP_RECORDS = ["Downloading font files...", "Verifying zip file integrity...", "Zip file verified successfully",
                "Installation complete!", "Successfully extracted "]


@pytest.mark.process
def test_verbose_setup_says_each_step_once(release, tmp_path):
    """At -v the library's records are the steps: its prints (the same steps
    again) and the run's own step lines stay away."""
    no_curl = dict(release.env(tmp_path / "home"), PATH=str(tmp_path / "no-curl"))  # progress records too
    result = run_cli("-v", "setup", "--no-progress", env=no_curl, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    said = result.stdout + result.stderr
    for text in STEP_RECORDS:
        assert said.count(text) == 1, (text, said)
    assert "INFO velmora.updater.freshen: Downloading font files...\n" in result.stderr
    assert "Browser: installing" not in said and "Download progress" not in said
    assert result.stdout.startswith("velmora setup in ")  # the summary only
    # At default verbosity: the run's own lines, none of the library's.
    quiet = run_cli("setup", "--force", "--no-progress", env=no_curl, cwd=tmp_path)
    assert quiet.returncode == 0, quiet.stderr
    assert quiet.stderr == ("Browser: reinstalling v1.0.0 build 1 (--force)\n"
                            f"   downloading {release.archive_path.rsplit('/', 1)[1]} (3.0 MB)\n"
                            "Fonts: downloading the font pack\n"
                            "GeoLite2: downloading the database\n\n"), quiet.stderr
    assert quiet.stdout.startswith("velmora setup in ") and len(quiet.stdout.splitlines()) == 4
    assert not any(text in quiet.stdout + quiet.stderr
                   for text in STEP_RECORDS + ["Version Update Detected", "vnone"])


@pytest.mark.process
@pytest.mark.parametrize("route", ["curl", "requests"])
def test_setup_says_a_stall_and_continues_the_download(release, tmp_path, route):
    # The server stops for 12 s after 1 MiB of the archive: a stall for a stall time of 8 s.
    release.cdn.route(release.archive_path, release.archive, stall_after=1 << 20, stalls=1, stall_for=12)
    env = dict(release.env(tmp_path / "home"), VELMORA_STALL_TIMEOUT="8")
    if route == "requests":
        env["PATH"] = str(tmp_path / "no-curl")
    result = run_cli("setup", "--no-progress", env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"   127.0.0.1:{release.cdn.port} sent nothing for 8 s: continuing from 1.0 MB\n" in result.stderr
    assert release.cdn.sent(release.archive_path) == len(release.archive)  # continued, not started again


@pytest.mark.process
@pytest.mark.parametrize("route", ["curl", "requests"])
def test_json_log_records_carry_the_fields(release, tmp_path, route):
    """--log-format json: one JSON object per line on standard error, the
    library's records with their item, event and fields, the command's own
    error line as a record with its code; the key masked throughout."""
    release.cdn.route(release.FONTS, b"forbidden", status=403)
    env = release.env(tmp_path / "home")
    if route == "requests":
        env["PATH"] = str(tmp_path / "no-curl")
    result = run_cli("-v", "--log-format", "json", "setup", env=env, cwd=tmp_path)
    assert result.returncode == 1
    assert KEY not in result.stdout + result.stderr
    records = [json.loads(line) for line in result.stderr.splitlines()]  # nothing but JSON
    for record in records:
        assert set(record) >= {"time", "level", "logger", "item", "event", "message", "fields"}
        assert datetime.fromisoformat(record["time"]).tzinfo is not None
    failed = [r for r in records if r["logger"] == "velmora.updater.freshen" and r["event"] == "failed"]
    assert failed[0]["item"] == "fonts" and failed[0]["level"] == "error"
    assert failed[0]["fields"]["kind"] == "key_refused" and failed[0]["fields"]["http_status"] == 403
    assert failed[0]["fields"]["host"] == f"127.0.0.1:{release.cdn.port}"
    if route == "curl":
        assert failed[0]["fields"]["curl_exit"] == 22
    else:  # the HTTP library's words quote the URL, its key masked
        assert f"{release.FONTS}?apiKey=***" in failed[0]["message"]
    [mine] = [r for r in records if r["logger"] == "velmora.cli"]
    assert (mine["level"], mine["item"], mine["event"]) == ("error", "fonts", "failed")
    # The command's record carries what the library found, and its words.
    assert mine["fields"]["code"] == "key_refused" and mine["fields"]["http_status"] == 403
    assert mine["fields"]["library_message"] == failed[0]["message"]
    assert mine["message"] == ("fonts: could not download the font pack: the CDN refused the key (HTTP 403): "
                               "check VELMORA_API_KEY")
    installed = [r for r in records if r["item"] == "browser" and r["event"] == "installed"]
    assert installed[0]["fields"] == {"version": "1.0.0", "build": 1}
    assert any(r["item"] == "browser" and r["event"] == "downloaded"
               and r["fields"]["size"] == len(release.archive) for r in records)
    # At default verbosity one failure is one record: the command's.
    again = run_cli("--log-format", "json", "setup", env=env, cwd=tmp_path)
    assert again.returncode == 1
    assert [json.loads(line)["fields"] for line in again.stderr.splitlines()] == [mine["fields"]]


@pytest.mark.process
def test_an_unreachable_cdn_is_not_reported_as_fine(release, tmp_path):
    env = release.env(tmp_path / "home")
    assert run_cli("setup", env=env, cwd=tmp_path).returncode == 0
    offline = dict(env, VELMORA_MANIFEST_URL=UNREACHABLE + "/m.json")
    result = run_cli("setup", env=offline, cwd=tmp_path)
    assert result.returncode == 0
    assert "(already current: v1.0.0 build 1)" in result.stdout
    [warning] = said_lines(result.stderr)
    assert warning.startswith(
        "velmora: warning: browser: could not reach the CDN for the release manifest (cannot connect to "
        "127.0.0.1:9: check VELMORA_MANIFEST_URL and that the server is up); using the copy cached ")
    assert warning.endswith(" s ago")

    # A forced refresh that fails exits 1 and says the old copy stays, with its age.
    release.cdn.route(release.GEOLITE2, b"gone", status=404)
    result = run_cli("setup", "--force", env=env, cwd=tmp_path)
    assert result.returncode == 1
    db = tmp_path / "home" / "data" / "GeoLite2-City.mmdb"
    assert error_lines(result.stderr) == [
        f"velmora: error: geolite2: could not refresh {db} (0 days old; the old copy stays): no such file on "
        f"127.0.0.1:{release.cdn.port} (HTTP 404): check VELMORA_GEOLITE2_URL"]


@pytest.mark.process
def test_a_record_that_is_no_object_is_named_and_replaced_by_setup(release, tmp_path):
    """The library refuses a .version of other JSON (every update check fails
    on it); status names it, setup removes it, says so and installs."""
    env = release.env(tmp_path / "home")
    assert run_cli("setup", env=env, cwd=tmp_path).returncode == 0
    record = tmp_path / "home" / ".version"
    record.write_text("[1, 2]")

    status = run_cli("status", env=env, cwd=tmp_path)
    assert status.returncode == 1
    assert error_lines(status.stderr) == [
        f"velmora: error: browser: {record} holds no installed record (Expected dict, got list): "
        "'velmora setup' replaces it"]
    plan = run_cli("setup", "--dry-run", env=env, cwd=tmp_path)
    assert plan.returncode == 0 and "(installed: a damaged record)" in plan.stdout
    assert record.read_text() == "[1, 2]"

    result = run_cli("setup", env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert said_lines(result.stderr) == [
        f"velmora: warning: browser: {record} holds no installed record (Expected dict, got list); "
        "it was removed and is replaced by this run"]
    assert json.loads(record.read_text())["version"] == "1.0.0"
    assert run_cli("status", env=env, cwd=tmp_path).returncode == 0


@pytest.mark.process
def test_dry_run_says_what_would_be_downloaded_and_downloads_nothing(release, tmp_path):
    home = tmp_path / "home"
    result = run_cli("setup", "--dry-run", env=release.env(home), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    fonts_size = size(len(release.cdn.routes[release.FONTS].body))
    assert result.stdout.splitlines() == [
        f"velmora setup --dry-run in {home} (nothing is downloaded):",
        f"Browser:  would download {release.cdn.url(release.archive_path)} (3.0 MB); "
        "v1.0.0 build 1 (installed: nothing)",
        f"Fonts:    would download {release.cdn.url(release.FONTS)}?apiKey=*** ({fonts_size}); "
        f"into {home / 'fonts'}",
        f"GeoLite2: would download {release.cdn.url(release.GEOLITE2)} "
        f"({size(len(release.mmdb))}); {home / 'data' / 'GeoLite2-City.mmdb'} (missing)",
    ]
    assert KEY not in result.stdout + result.stderr
    assert not home.exists()
    assert {method for method, path, _ in release.cdn.requests if path != release.MANIFEST} == {"HEAD"}

    assert run_cli("setup", env=release.env(home), cwd=tmp_path).returncode == 0
    first = run_cli("setup", "--dry-run", "--json", env=release.env(tmp_path / "other"), cwd=tmp_path)
    plan = json.loads(first.stdout)
    assert plan["dry_run"] is True and plan["ok"] is True
    assert {name: (item["state"], item["download"]) for name, item in plan["items"].items()} == {
        "browser": ("would_download", {"url": release.cdn.url(release.archive_path), "size": len(release.archive)}),
        "fonts": ("would_download", {"url": release.cdn.url(release.FONTS) + "?apiKey=***",
                                     "size": len(release.cdn.routes[release.FONTS].body)}),
        "geolite2": ("would_download", {"url": release.cdn.url(release.GEOLITE2), "size": len(release.mmdb)}),
    }
    assert plan["items"]["browser"]["target"] == {"version": "1.0.0", "build": 1}

    assert run_cli("setup", env=release.env(home), cwd=tmp_path).returncode == 0
    again = run_cli("setup", "--dry-run", "--json", env=release.env(home), cwd=tmp_path)
    plan = json.loads(again.stdout)
    assert {name: (item["state"], item["download"]) for name, item in plan["items"].items()} == {
        "browser": ("current", None), "fonts": ("current", None), "geolite2": ("current", None)}


@pytest.mark.process
def test_setup_json_reports_each_item(release, tmp_path):
    release.cdn.route(release.FONTS, b"forbidden", status=403)
    home = tmp_path / "home"
    result = run_cli("setup", "--json", env=release.env(home), cwd=tmp_path)
    assert result.returncode == 1
    doc = json.loads(result.stdout)  # nothing but the JSON object on stdout
    assert doc["ok"] is False and doc["install_dir"] == str(home) and doc["command"] == "setup"
    browser, fonts, geolite2 = (doc["items"][k] for k in ("browser", "fonts", "geolite2"))
    assert browser["ok"] and browser["state"] == "installed" and browser["version"] == "1.0.0"
    assert browser["path"] == str(home / "chromium" / "chrome")
    assert browser["downloaded"] == len(release.archive)  # sizes in bytes
    assert geolite2["ok"] and geolite2["state"] == "downloaded" and geolite2["downloaded"] == len(release.mmdb)
    assert fonts["ok"] is False and fonts["code"] == "key_refused"
    assert fonts["error"] == ("fonts: could not download the font pack: the CDN refused the key (HTTP 403): "
                              "check VELMORA_API_KEY")
    assert doc["errors"] == [{"item": "fonts", "code": "key_refused", "error": fonts["error"]}]
    # One item shape in setup, setup --dry-run and status.
    dry = json.loads(run_cli("setup", "--dry-run", "--json", env=release.env(home), cwd=tmp_path).stdout)
    status = json.loads(run_cli("status", "--json", env=release.env(home), cwd=tmp_path).stdout)
    for other in (dry, status):
        assert {name: sorted(item) for name, item in other["items"].items()} == {
            name: sorted(item) for name, item in doc["items"].items()}
    assert "Browser: installing v1.0.0 build 1" in result.stderr  # the run's own lines go to stderr
    assert error_lines(result.stderr) == ["velmora: error: " + fonts["error"]]


@pytest.mark.process
def test_clean_asks_then_removes_everything_setup_put_there(release, tmp_path):
    home = tmp_path / "home"
    env = release.env(home)
    assert run_cli("setup", env=env, cwd=tmp_path).returncode == 0
    (home / "unrelated.txt").write_text("mine")

    refused = run_cli("clean", env=env, cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert refused.returncode == 1
    assert error_lines(refused.stderr)[0].endswith("add --yes to go ahead")
    assert (home / "chromium" / "chrome").is_file()

    plan = json.loads(run_cli("clean", "--json", env=env, cwd=tmp_path).stdout)  # asks nothing
    assert plan["ok"] is False and plan["errors"][0]["code"] == "not_confirmed"
    assert not any(entry["removed"] for entry in plan["entries"]) and (home / "chromium").is_dir()

    done = run_cli("clean", "--yes", env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"removed {home / 'chromium'}\n" in done.stderr  # what it does, on stderr
    assert done.stdout == f"freed {size(sum(entry['size'] for entry in plan['entries']))}\n"  # what it came to
    assert sum(entry["size"] for entry in plan["entries"]) >= len(release.archive)
    assert sorted(p.name for p in home.iterdir()) == ["unrelated.txt"]
    browser = json.loads(run_cli("status", "--json", env=env, cwd=tmp_path).stdout)["items"]["browser"]
    assert browser["version"] is None and browser["path"] is None
    assert run_cli("clean", "--yes", env=env, cwd=tmp_path).stdout == f"nothing to remove in {home}\n"
    assert json.loads(run_cli("clean", "--yes", "--json", env=env, cwd=tmp_path).stdout) == {
        "command": "clean", "install_dir": str(home), "ok": True, "entries": [], "freed": 0, "errors": []}


@pytest.mark.process
@pytest.mark.parametrize("no_proxy", [False, True], ids=["proxied", "NO_PROXY"])
def test_both_download_routes_honour_the_proxy_variables(release, tmp_path, no_proxy):
    """The archive comes by curl, the database by the HTTP library: both go
    through the proxy that http_proxy names, and around it for NO_PROXY hosts."""
    from proxy_upstream import UpstreamProxy

    with UpstreamProxy("user", "pw") as proxy:
        env = dict(release.env(tmp_path / "home"), http_proxy=proxy.url(), HTTP_PROXY=proxy.url())
        if no_proxy:
            env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1"
        result = run_cli("setup", env=env, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        seen = " ".join(str(entry) for entry in proxy.seen)
    for path in (release.archive_path, release.GEOLITE2, release.FONTS):
        assert (path in seen) is not no_proxy


def test_setup_rejects_a_geolite2_url_that_is_not_http(tmp_path):
    result = run_cli("setup", "--geolite2-url", "file:///etc/passwd",
                     env={"VELMORA_HOME": str(tmp_path / "home")}, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == "velmora: error: --geolite2-url is not an http(s) URL: use http:// or https://"
    assert not (tmp_path / "home").exists()


def test_setup_geolite2_url_option_wins_and_is_restored(demo, demo_env, tmp_path, monkeypatch, capsys):
    """In-process: --geolite2-url rebinds freshen.GEOLITE2_URL for the run only."""
    for key, value in demo_env.items():
        monkeypatch.setenv(key, value)
    monkeypatch.setattr(freshen, "_update_checked", False)
    monkeypatch.setattr(freshen, "_fonts_downloaded_this_process", False)
    monkeypatch.setenv("VELMORA_GEOLITE2_URL", UNREACHABLE + "/GeoLite2-City.mmdb")
    monkeypatch.setattr(buildbook, "MANIFEST_URL", demo_env["VELMORA_MANIFEST_URL"])
    monkeypatch.setattr(buildbook, "SPACES_BASE_URL", demo_env["VELMORA_SPACES_BASE_URL"])
    monkeypatch.setattr(freshen, "CDN_BASE_URL", demo_env["VELMORA_CDN_BASE_URL"])
    monkeypatch.setattr(freshen, "API_KEY", demo_env["VELMORA_API_KEY"])
    before = freshen.GEOLITE2_URL
    url = demo.base_url + demo_cdn.GEOLITE2_SHORT_LINK
    assert main(["setup", "--geolite2-url", url]) == 0
    assert freshen.GEOLITE2_URL == before
    assert "GeoLite2-City.mmdb  (downloaded)" in capsys.readouterr().out


def test_an_embedding_program_sees_no_bare_library_warnings(tmp_path):
    """The package logger has a NullHandler: without logging configured, a
    library warning reaches no stream; configured, it is there."""
    (tmp_path / ".version").write_text("{not json")
    code = ("import logging, sys\n"
            "from velmora.updater import buildbook\n"
            "if sys.argv[1] == 'configured': logging.basicConfig()\n"
            f"assert buildbook.VersionManager({str(tmp_path)!r}).get_installed_version() is None\n")
    for mode, expected in (("bare", ""), ("configured", "WARNING:velmora.updater.buildbook:Failed to read")):
        result = subprocess.run([sys.executable, "-c", code, mode], capture_output=True, text=True,
                                env=dict(os.environ, PYTHONPATH=str(SRC)), timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stderr.startswith(expected) and (expected or result.stderr == "")


# ---------------------------------------------------------------------------
# mitm
# ---------------------------------------------------------------------------

@pytest.fixture
def mitm_sandbox(tmp_path, monkeypatch):
    """mitm's files moved into tmp_path: PID file, CA certificate, script."""
    pid_file = tmp_path / "mitmproxy.pid"
    monkeypatch.setattr(mitm, "MITM_PID_FILE", str(pid_file))
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(tmp_path / "ca" / "mitmproxy-ca-cert.pem"))
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", tmp_path / "devops" / "mitm.sh")
    return tmp_path


FAKE_MITM_SH = """#!/bin/sh
# Records its arguments and the secrets of its environment; a start writes
# the caller's process id (alive) as the proxy's, and beside it that this
# home started it, a stop removes both.
printf '%s\\n' "$@" > "{args}"
printf '%s\\n' "${{VELMORA_MITM_UPSTREAM_AUTH-<unset>}}" "$VELMORA_MITM_WEB_PASSWORD" > "{env}"
case "$1" in
    --stop) rm -f "{pid}" "{pid}.home" ;;
    *) echo started; echo "$PPID" > "{pid}"; printf 'pid=%s\\nhome=%s\\ntoken=home\\n' "$PPID" "$VELMORA_HOME" > "{pid}.home" ;;
esac
"""


@pytest.fixture
def fake_script(mitm_sandbox):
    """mitm.sh played by FAKE_MITM_SH: returns the files it writes (args, env)."""
    script = mitm_sandbox / "devops" / "mitm.sh"
    script.parent.mkdir()
    files = {"args": mitm_sandbox / "args.txt", "env": mitm_sandbox / "env.txt",
             "pid": mitm_sandbox / "mitmproxy.pid"}
    script.write_text(FAKE_MITM_SH.format(**files))
    return files


def test_mitm_start_status_stop(mitm_sandbox, fake_script, capsys, monkeypatch):
    monkeypatch.setenv("VELMORA_MITM_UPSTREAM_AUTH", "alice:s3cret")
    script = mitm_sandbox / "devops" / "mitm.sh"
    assert main(["mitm", "status"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("mitmproxy:      not running\n")
    assert f"web UI:         http://localhost:8090/?token={mitm.MITM_WEB_PASSWORD}\n" in out

    assert main(["mitm", "start", "http://proxy.example:3128", "--port", "9000", "--web-port", "9001"]) == 0
    out, err = capsys.readouterr()
    assert (out, err) == (f"proxy:  http://127.0.0.1:9000\n"
                          f"web UI: http://localhost:9001/?token={mitm.MITM_WEB_PASSWORD}\n", "")
    assert fake_script["args"].read_text().split("\n")[:6] == [
        "--upstream-proxy", "http://proxy.example:3128", "--port", "9000", "--web-port", "9001"]
    # the caller's credentials and the token in effect, in the script's environment
    assert fake_script["env"].read_text() == f"alice:s3cret\n{mitm.MITM_WEB_PASSWORD}\n"

    assert main(["mitm", "status"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("mitmproxy:      running\n")
    assert f"script:         {script}\n" in out
    assert "web UI:         unknown\n" in out      # the "proxy" here is this process: no ports to read

    assert main(["mitm", "stop"]) == 0
    assert capsys.readouterr().out == f"mitmproxy stopped (pid {os.getpid()})\n"
    assert fake_script["args"].read_text() == "--stop\n"
    assert main(["mitm", "stop"]) == 0
    assert capsys.readouterr().out == "mitmproxy is not running\n"


@pytest.mark.parametrize("started_from, said", [
    ("this", ""), ("other", ", started from {other}"), (None, ", started from an unknown home"),
])
def test_mitm_stop_says_whose_proxy_it_stops(mitm_sandbox, fake_script, capsys, tmp_path, started_from, said):
    assert main(["mitm", "start", "http://proxy.example:3128"]) == 0
    record = Path(f"{fake_script['pid']}.home")
    if started_from is None:
        record.unlink()
    elif started_from == "other":
        record.write_text(record.read_text().replace(f"home={os.environ['VELMORA_HOME']}",
                                                     f"home={tmp_path / 'other'}"))
    capsys.readouterr()
    assert main(["mitm", "stop"]) == 0
    assert capsys.readouterr().out == f"mitmproxy stopped (pid {os.getpid()}{said.format(other=tmp_path / 'other')})\n"


@pytest.mark.parametrize("how", ["url", "file", "file-and-url"])
def test_mitm_start_credentials(mitm_sandbox, fake_script, capsys, monkeypatch, how):
    """From --upstream-auth-file (its first line, for the start only) or the
    URL; those in the URL work, with a warning that every user can read them."""
    monkeypatch.setenv("VELMORA_MITM_UPSTREAM_AUTH", "from:variable")
    auth_file = mitm_sandbox / "auth"
    auth_file.write_text("file%20user:p%40ss\nignored\n")
    argv = ["mitm", "start", "http://proxy.example:3128"]
    if "url" in how:
        argv[-1] = "http://url:pw@proxy.example:3128"
    if "file" in how:
        argv += ["--upstream-auth-file", str(auth_file)]
    assert main(argv) == 0
    err = capsys.readouterr().err
    assert fake_script["env"].read_text().splitlines()[0] == ("url:pw" if "url" in how else "file%20user:p%40ss")
    assert os.environ["VELMORA_MITM_UPSTREAM_AUTH"] == "from:variable"
    warning = ("velmora: warning: the upstream proxy's credentials are on velmora's command line, where every "
               "local user can read them (ps): give them in VELMORA_MITM_UPSTREAM_AUTH or --upstream-auth-file "
               "instead\n")
    assert err == (warning if "url" in how else "")


@pytest.mark.parametrize("content, error", [
    (None, "cannot read --upstream-auth-file {file}: No such file or directory"),
    ("\n", "--upstream-auth-file {file} is empty: it holds user:password"),
])
def test_mitm_start_with_an_unusable_auth_file(mitm_sandbox, fake_script, capsys, content, error):
    auth_file = mitm_sandbox / "auth"
    if content is not None:
        auth_file.write_text(content)
    assert main(["mitm", "start", "http://h:1", "--upstream-auth-file", str(auth_file)]) == 1
    assert capsys.readouterr().err == "velmora: error: " + error.format(file=auth_file) + "\n"
    assert not fake_script["args"].exists()


@pytest.mark.parametrize("status, stderr, line", [
    (3, "mitm.sh: mitmweb not found: install mitmproxy ...",
     "mitmproxy is not installed: pip install 'velmora[mitm]' (or set VELMORA_MITMWEB to a mitmweb)"),
    (4, "mitm.sh: port 9000 on 127.0.0.1 is already in use", "port 9000 is in use: choose another with --port"),
    (5, "mitm.sh: port 9001 on 127.0.0.1 is already in use",
     "port 9001 is in use: choose another with --web-port"),
    (1, "mitm.sh: mitmweb exited with status 1 before it listened; the end of /h/.mitmproxy/mitmweb.log:\n"
        "[08:00:00.000] velmora: the upstream proxy credentials (VELMORA_MITM_UPSTREAM_AUTH) were rejected "
        "as upstream_auth\nTraceback (most recent call last):\n",
     "could not start mitmproxy: the upstream proxy credentials (VELMORA_MITM_UPSTREAM_AUTH) were rejected "
     "as upstream_auth"),
    (1, "mitm.sh: mitmweb did not listen on 127.0.0.1:9000 and localhost:9001 within 45s (see /h/log)",
     "could not start mitmproxy: mitmweb did not listen on 127.0.0.1:9000 and localhost:9001 within 45s "
     "(see /h/log)"),
    (2, "", "could not start mitmproxy: mitm.sh exited with status 2"),
], ids=["not-installed", "proxy-port", "web-port", "addon", "no-listen", "silent"])
def test_mitm_start_failure_is_one_line_with_the_fix(mitm_sandbox, capsys, status, stderr, line):
    script = mitm_sandbox / "devops" / "mitm.sh"
    script.parent.mkdir()
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' {shlex.quote(stderr)} >&2\nexit {status}\n")
    assert main(["mitm", "start", "http://h:1", "--port", "9000", "--web-port", "9001"]) == 1
    captured = capsys.readouterr()
    assert (captured.out, captured.err) == ("", f"velmora: error: {line}\n")


def test_mitm_stop_that_leaves_the_proxy_running_fails(mitm_sandbox, capsys):
    script = mitm_sandbox / "devops" / "mitm.sh"
    script.parent.mkdir()
    script.write_text("#!/bin/sh\nexit 0\n")
    script.chmod(0o755)
    (mitm_sandbox / "mitmproxy.pid").write_text(f"{os.getpid()}\n")
    assert main(["mitm", "stop"]) == 1
    assert capsys.readouterr().err == (
        f"velmora: error: mitmproxy is still running (PID file {mitm_sandbox / 'mitmproxy.pid'})\n")


def test_mitm_start_without_the_script_is_a_one_line_error(mitm_sandbox, capsys):
    assert main(["mitm", "start", "http://proxy.example:3128"]) == 1
    err = capsys.readouterr().err
    assert err == (f"velmora: error: mitm.sh is missing ({mitm_sandbox / 'devops' / 'mitm.sh'}): "
                   "reinstall velmora ('pip install --force-reinstall velmora')\n")


def test_mitm_args_without_a_ca_prints_nothing(mitm_sandbox, capsys):
    """No switch that trusts any certificate unless asked for."""
    assert main(["mitm", "args"]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == (f"velmora: error: no mitmproxy CA yet ({mitm.MITM_CA_CERT} is missing): "
                            "mitmproxy makes it at its first start ('velmora mitm start UPSTREAM')\n")
    assert main(["mitm", "args", "--allow-insecure"]) == 0
    captured = capsys.readouterr()
    assert captured.out == "--ignore-certificate-errors\n"
    assert "mitmproxy CA cert not found" in captured.err


def test_mitm_args_with_a_ca_that_gives_no_pin(mitm_sandbox, capsys):
    ca = Path(mitm.MITM_CA_CERT)
    ca.parent.mkdir()
    ca.write_text("not a certificate\n")
    assert main(["mitm", "args"]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    [line] = captured.err.splitlines()
    assert line.startswith(f"velmora: error: could not compute the pin of the mitmproxy CA {ca} "
                           "(Failed to extract SPKI hash: ")
    assert line.endswith("; --allow-insecure prints the switch that accepts any certificate")
    assert main(["mitm", "args", "--allow-insecure"]) == 0
    assert capsys.readouterr().out == "--ignore-certificate-errors\n"


def test_mitm_args_pins_the_ca_key(mitm_sandbox, capsys):
    ca = Path(mitm.MITM_CA_CERT)
    ca.parent.mkdir()
    key = mitm_sandbox / "ca.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(ca), "-days", "2", "-subj", "/CN=velmora test CA"],
                   check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "der"],
                         check=True, capture_output=True).stdout
    pin = base64.b64encode(hashlib.sha256(der).digest()).decode()
    for argv in (["mitm", "args"], ["mitm", "args", "--allow-insecure"]):
        assert main(argv) == 0
        assert capsys.readouterr().out == f"--ignore-certificate-errors-spki-list={pin}\n"


# ---------------------------------------------------------------------------
# the demo CDN itself
# ---------------------------------------------------------------------------

@pytest.mark.main_only
def test_demo_cdn_content(demo):
    import requests

    demo.publish(*demo_cdn.FIRST_RELEASE)
    env = demo.env()
    manifest = requests.get(env["VELMORA_MANIFEST_URL"], timeout=10).json()
    key = demo_cdn.host_platform_key()
    rel = manifest["chromium"]["files"][key]
    assert manifest["chromium"]["version"] == "1.0.0" and manifest["chromium"]["build"] == 1
    archive = requests.get(env["VELMORA_SPACES_BASE_URL"] + "/" + rel, timeout=10).content
    assert hashlib.sha256(archive).hexdigest() == manifest["chromium"]["sha256"][key]
    with zipfile.ZipFile(io.BytesIO(archive)) as zf:
        names = zf.namelist()
        assert "chromium/chrome" in names and "chromium/murkpane-release.json" in names
        assert zf.getinfo("chromium/chrome").external_attr >> 16 & 0o111

    fonts_url = env["VELMORA_CDN_BASE_URL"] + "/files/fonts.zip?apiKey="
    assert requests.get(fonts_url + "nope", timeout=10).status_code == 403
    fonts = requests.get(fonts_url + env["VELMORA_API_KEY"], timeout=10)
    with zipfile.ZipFile(io.BytesIO(fonts.content)) as zf:
        tops = {tuple(n.split("/")[:2]) for n in zf.namelist()}
    assert tops == {("fonts", "windows"), ("fonts", "macos"), ("fonts", "linux")}

    # The GeoLite2 short link redirects; ranges are honoured (curl resumes with them).
    short = requests.get(env["VELMORA_GEOLITE2_URL"], timeout=10)
    assert short.history[0].status_code == 302 and short.content.find(demo_cdn.METADATA_MARKER) > 0
    part = requests.get(short.url, headers={"Range": "bytes=10-"}, timeout=10)
    assert part.status_code == 206 and part.content == short.content[10:]
    # ... with If-Range, only for the version the client holds: another gets all of it
    for validator, status in ((short.headers["ETag"], 206), (short.headers["Last-Modified"], 206),
                              ('"another"', 200)):
        part = requests.get(short.url, headers={"Range": "bytes=10-", "If-Range": validator}, timeout=10)
        assert part.status_code == status
        assert part.content == short.content[10 if status == 206 else 0:]
    conn = http.client.HTTPConnection("127.0.0.1", demo.server.server_address[1], timeout=10)
    conn.request("GET", "/spaces/../../../../etc/passwd")
    assert conn.getresponse().status == 404
    conn.close()


@pytest.mark.main_only
def test_demo_cdn_font_pack_needs_font_files(tmp_path):
    with pytest.raises(RuntimeError, match="no font files"):
        demo_cdn.build_font_pack(tmp_path / "fonts.zip", tmp_path)


# ---------------------------------------------------------------------------
# waiting for another installation
# ---------------------------------------------------------------------------

HOLDER = """\
import fcntl, os, subprocess, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
if sys.argv[2] == "child":  # the lock outlives its taker, as with the curl of a killed run
    child = subprocess.Popen(["sleep", "600"], pass_fds=(fd,))
    print(child.pid, flush=True)
else:
    print(os.getpid(), flush=True)
    sys.stdin.read()
"""


@pytest.mark.process
@pytest.mark.parametrize("holder", ["taker", "child"])
def test_setup_says_which_process_it_waits_for(release, tmp_path, reap_orphans, holder):
    import signal
    import threading

    home = tmp_path / "home"
    home.mkdir()
    lines: list[str] = []
    said = threading.Event()
    with in_group([sys.executable, "-c", HOLDER, str(home), holder], stdin=subprocess.PIPE,
                  stdout=subprocess.PIPE, text=True) as taker:
        pid = int(taker.stdout.readline())
        if holder == "child":
            taker.wait(30)
        with in_group(command("setup", "--no-progress"), env=cli_env(release.env(home)), cwd=tmp_path,
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as setup:

            def read() -> None:  # the run's own lines, on stderr
                for line in setup.stderr:
                    lines.append(line.rstrip("\n"))
                    if line.startswith("   held by PID"):
                        said.set()

            reader = threading.Thread(target=read)
            reader.start()
            try:
                assert said.wait(120), lines
            finally:
                os.kill(pid, signal.SIGKILL)  # the lock goes with the last descriptor
                taker.wait(30)
            setup.wait(300)
            summary = setup.stdout.read()
        reader.join(30)
    assert setup.returncode == 0, lines
    at = lines.index(f"Waiting for another installation in {home} to finish...")
    assert lines[at + 1].startswith(f"   held by PID {pid} (")
    assert f"Browser:  {home / 'chromium' / 'chrome'}  (installed v1.0.0 build 1)" in summary.splitlines()


def held_back(data: bytes, lock: Path, waiters: int):
    """A body that starts once `waiters` runs are blocked in the flock on `lock`."""
    import fontpack

    def gen():
        fontpack.wait_until(lambda: lock.exists() and fontpack.blocked_flock_waiters(lock) >= waiters,
                            f"{waiters} runs waiting for {lock}", timeout=300, interval=0.05)
        yield from (data[i:i + (64 << 10)] for i in range(0, len(data), 64 << 10))

    return gen


@pytest.mark.process
def test_concurrent_setups_say_who_installed_each_item(release, tmp_path, reap_orphans):
    """12 setups at once on one home, each file held back until the 11 runs
    that did not fetch it wait for the one that does: one GET per file; the
    run that fetched an item says it installed (downloaded) it, each other
    run says "installed by another run (PID <that run>)", in its line and in
    --json (state installed_by_another, installed_by, nothing downloaded)."""
    import fontpack

    runs = 12
    home = tmp_path / "home"
    home.mkdir()
    served = {"browser": (release.archive_path, release.archive, home),
              "fonts": (release.FONTS, fontpack.font_zip(), home / ".fonts_download.lock"),
              "geolite2": (release.GEOLITE2, release.mmdb, home / "data")}
    for path, data, lock in served.values():
        release.cdn.route(path, held_back(data, lock, runs - 1), content_length=len(data))
    procs = [subprocess.Popen(command("setup", *(["--json"] if i % 2 else ["--no-progress"])),
                              env=cli_env(release.env(home)), cwd=tmp_path, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, start_new_session=True) for i in range(runs)]
    try:
        outs = [p.communicate(timeout=600) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, 9)
                p.wait()
    assert [p.returncode for p in procs] == [0] * runs, outs

    for path, _, _ in served.values():
        assert release.cdn.count(path) == 1
    # What each run says of each item: (state, installed_by), from its --json or its line.
    fetched = {"browser": ("installed", "(installed v1.0.0 build 1)"),
               "fonts": ("downloaded", "(downloaded: "), "geolite2": ("downloaded", "(downloaded)")}
    label = {"browser": "Browser:  ", "fonts": "Fonts:    ", "geolite2": "GeoLite2: "}
    for item, (_, data, _) in served.items():
        said = {}
        for p, (out, _) in zip(procs, outs):
            if "--json" in p.args:
                doc = json.loads(out)["items"][item]
                assert doc["downloaded"] == (len(data) if doc["state"] == fetched[item][0] else 0)
                said[p.pid] = (doc["state"], doc["installed_by"])
            else:
                summary = out.split(f"velmora setup in {home}:\n", 1)[1]
                [line] = [ln for ln in summary.splitlines() if ln.startswith(label[item])]
                by = re.search(r"  \(installed by another run \(PID (\d+)\)", line)
                said[p.pid] = (("installed_by_another", int(by[1])) if by else
                               (fetched[item][0], None) if fetched[item][1] in line else line)
        [installer] = [pid for pid, s in said.items() if s == (fetched[item][0], None)]
        assert {pid: s for pid, s in said.items() if pid != installer} == {
            pid: ("installed_by_another", installer) for pid in said if pid != installer}, item
        # ... and each run that waited said so while it waited (the font pack's wait too).
        waiting = {"browser": f"installation in {home}", "fonts": f"font download in {home}",
                   "geolite2": f"GeoLite2 download in {home / 'data'}"}[item]
        for p, (_, err) in zip(procs, outs):
            if "--json" not in p.args and p.pid != installer:
                assert f"Waiting for another {waiting} to finish...\n   held by PID {installer} (" in err
