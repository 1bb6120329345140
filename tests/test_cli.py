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
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest

from velmora import mitm
from velmora.__main__ import main
from velmora.updater import buildbook, freshen

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "python" / "src"
sys.path.insert(0, str(ROOT / "scripts"))
import demo_cdn  # noqa: E402


UNREACHABLE = "http://127.0.0.1:9"  # discard port: connection refused


def run_cli(*args: str, env: dict, cwd: Path) -> subprocess.CompletedProcess:
    full = {k: v for k, v in os.environ.items()
            if not k.startswith("VELMORA_") and k != "MURKPANE_BUILD_VERSION"}
    full["PYTHONPATH"] = str(SRC)
    full.update(env)
    return subprocess.run([sys.executable, "-m", "velmora", *args], env=full, cwd=cwd,
                          capture_output=True, text=True, timeout=600)


def error_lines(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("velmora: error: ")]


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
    (["--help"], ["setup", "status", "mitm", "VELMORA_HOME", "VELMORA_GEOLITE2_URL", "-v"]),
    (["setup", "--help"], ["--force", "--install-dir", "--geolite2-url", "font pack", "GeoLite2"]),
    (["status", "--help"], ["--json", "--install-dir", "target version"]),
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


@pytest.mark.parametrize("argv, message", [
    ([], "required"),
    (["frobnicate"], "invalid choice"),
    (["mitm"], "required"),
    (["mitm", "start"], "UPSTREAM"),
    (["mitm", "start", "http://u:1", "--port", "70000"], "port out of range"),
    (["mitm", "start", "http://u:1", "--web-port", "x"], "not a port number"),
    (["setup", "--json"], "unrecognized arguments"),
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
    assert main(["-vv", "status", "--json"]) == 0
    assert "DEBUG velmora.updater.buildbook: Failed to fetch CDN manifest" in capsys.readouterr().err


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
    assert "Installed:         v1.0.0 build 1 — for linux, from murkpane-linux-amd64.zip, installed " in out
    assert "Target:            unknown (release manifest unavailable)\n" in out
    assert "Update needed:     unknown\n" in out
    assert f"Browser:           {exe}\n" in out
    assert f"Fonts:             {home / 'fonts'} (windows 2, macos 1, linux 3 files)\n" in out
    assert f"GeoLite2:          {home / 'data' / 'GeoLite2-City.mmdb'} (20 days old, stale)\n" in out


def test_status_of_an_empty_home(home, monkeypatch, capsys):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", UNREACHABLE + "/m.json")
    assert main(["status", "--json"]) == 0
    data = json.loads(capsys.readouterr().out)
    assert data["installed"] is None
    assert data["browser"] is None
    assert data["target"] == {"version": None, "build": None}
    assert data["fonts"] == {"dir": str(home / "fonts"), "files": {"windows": 0, "macos": 0, "linux": 0},
                             "complete": False}
    assert data["geolite2"]["present"] is False
    assert not home.exists() or not any(home.rglob("*")), "status must not create files"


def test_status_uses_the_manifest_only(cdn, tmp_path, monkeypatch, capsys):
    """Status asks for the manifest (nothing else) and answers from a fresh cache without asking."""
    install_dir = tmp_path / "elsewhere"
    monkeypatch.setenv("VELMORA_HOME", str(tmp_path / "home"))
    _populate(install_dir, db_age_days=1)
    manifest = {"chromium": {"version": "1.1.0", "build": 2,
                             "files": {demo_cdn.host_platform_key(): "murkpane/1.1.0/x.zip"}}}
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.json("/manifest.json", manifest))
    monkeypatch.setattr(buildbook, "SPACES_BASE_URL", cdn.url("/spaces"))
    assert main(["status", "--json", "--install-dir", str(install_dir)]) == 0
    data = json.loads(capsys.readouterr().out)
    assert data["install_dir"] == str(install_dir)
    assert data["target"] == {"version": "1.1.0", "build": 2}
    assert data["update_needed"] is True and data["update_archive"] == "x.zip"
    assert data["geolite2"]["fresh"] is True and data["geolite2"]["age_days"] == 1
    assert [(method, path) for method, path, _ in cdn.requests] == [("GET", "/manifest.json")]

    assert main(["status", "--install-dir", str(install_dir)]) == 0
    assert "Update needed:     yes (x.zip)\n" in capsys.readouterr().out
    assert cdn.count("/manifest.json") == 1  # the cache is fresh


# ---------------------------------------------------------------------------
# setup
# ---------------------------------------------------------------------------

def test_setup_road_install_current_update(demo, demo_env, tmp_path):
    home = Path(demo_env["VELMORA_HOME"])
    exe = home / "chromium" / "chrome"
    fonts = home / "fonts"
    db = home / "data" / "GeoLite2-City.mmdb"

    first = run_cli("setup", env=demo_env, cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    assert "Version Update Detected:" in first.stdout
    assert f"Browser:  {exe}  (installed v1.0.0 build 1)\n" in first.stdout
    assert f"Fonts:    {fonts}  (downloaded: windows " in first.stdout
    assert f"GeoLite2: {db}  (downloaded)\n" in first.stdout
    assert error_lines(first.stderr) == []
    assert subprocess.run([str(exe), "--version"], capture_output=True, text=True).stdout.startswith("murkpane")

    second = run_cli("setup", env=demo_env, cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    assert "Version Update Detected:" not in second.stdout
    assert "Downloading" not in second.stdout
    assert f"Browser:  {exe}  (already current: v1.0.0 build 1)\n" in second.stdout
    assert f"Fonts:    {fonts}  (already present: windows " in second.stdout
    assert f"GeoLite2: {db}  (current, 0 days old)\n" in second.stdout

    # The manifest changes within the cache lifetime: setup still sees it.
    demo.publish("1.1.0", 2)
    third = run_cli("setup", env=demo_env, cwd=tmp_path)
    assert third.returncode == 0, third.stderr
    assert f"Browser:  {exe}  (updated v1.0.0 build 1 -> v1.1.0 build 2)\n" in third.stdout
    assert json.loads((exe.parent / "murkpane-release.json").read_text())["build"] == 2

    status = run_cli("status", "--json", env=demo_env, cwd=tmp_path)
    assert status.returncode == 0, status.stderr
    data = json.loads(status.stdout)
    assert data["installed"]["version"] == "1.1.0" and data["installed"]["build"] == 2
    assert data["update_needed"] is False
    assert data["browser"] == str(exe)
    assert data["fonts"]["complete"] and data["geolite2"]["fresh"]


def test_setup_force_reinstalls(demo, demo_env, tmp_path):
    assert run_cli("setup", env=demo_env, cwd=tmp_path).returncode == 0
    again = run_cli("setup", "--force", env=demo_env, cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert "(reinstalled v1.0.0 build 1)" in again.stdout
    assert "(downloaded: windows" in again.stdout
    assert "GeoLite2-City.mmdb  (updated)" in again.stdout


def test_setup_reports_each_failure_on_one_line_and_does_the_rest(demo, demo_env, tmp_path):
    env = dict(demo_env, VELMORA_API_KEY="wrong-key")  # the font pack answers 403
    result = run_cli("setup", "--install-dir", str(tmp_path / "inst"), env=env, cwd=tmp_path)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    errors = error_lines(result.stderr)
    assert len(errors) == 1 and errors[0].startswith("velmora: error: fonts: Fonts not available: ")
    assert f"Browser:  {tmp_path / 'inst' / 'chromium' / 'chrome'}  (installed v1.0.0 build 1)" in result.stdout
    assert f"GeoLite2: {tmp_path / 'inst' / 'data' / 'GeoLite2-City.mmdb'}  (downloaded)" in result.stdout


def test_setup_without_a_cdn_fails_with_one_line_per_item(tmp_path):
    env = {"VELMORA_HOME": str(tmp_path / "home"), "VELMORA_MANIFEST_URL": UNREACHABLE + "/m.json",
           "VELMORA_CDN_BASE_URL": UNREACHABLE, "VELMORA_GEOLITE2_URL": UNREACHABLE + "/GeoLite2-City.mmdb"}
    result = run_cli("setup", env=env, cwd=tmp_path)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    errors = error_lines(result.stderr)
    assert errors[0] == ("velmora: error: browser: not installed, and the release manifest could not "
                         f"be had from {UNREACHABLE}/m.json")
    assert errors[1].startswith("velmora: error: fonts: Fonts not available: ")
    assert errors[2].startswith("velmora: error: geolite2: GeoLite2 database not available: ")
    assert len(errors) == 3


def test_setup_rejects_a_geolite2_url_that_is_not_http(tmp_path):
    result = run_cli("setup", "--geolite2-url", "file:///etc/passwd",
                     env={"VELMORA_HOME": str(tmp_path / "home")}, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == "velmora: error: GeoLite2 URL must be an http(s) URL: file:///etc/passwd\n"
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
# Records its arguments; a start writes the caller's process id (alive) as
# the proxy's, a stop removes the PID file.
printf '%s\\n' "$@" > "{args}"
case "$1" in
    --stop) rm -f "{pid}" ;;
    *) echo started; echo "$PPID" > "{pid}" ;;
esac
"""


def test_mitm_start_status_stop(mitm_sandbox, capsys):
    script = mitm_sandbox / "devops" / "mitm.sh"
    script.parent.mkdir()
    args_file = mitm_sandbox / "args.txt"
    pid_file = mitm_sandbox / "mitmproxy.pid"
    script.write_text(FAKE_MITM_SH.format(args=args_file, pid=pid_file))

    assert main(["mitm", "status"]) == 0
    assert capsys.readouterr().out.startswith("mitmproxy:      not running\n")

    assert main(["mitm", "start", "http://user:pw@proxy.example:3128", "--port", "9000",
                 "--web-port", "9001"]) == 0
    out = capsys.readouterr().out
    assert out == (f"proxy:  http://127.0.0.1:9000\n"
                   f"web UI: http://localhost:9001/?token={mitm.MITM_WEB_PASSWORD}\n")
    assert args_file.read_text().split("\n")[:6] == [
        "--upstream-proxy", "http://proxy.example:3128", "--port", "9000", "--web-port", "9001"]

    assert main(["mitm", "status"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("mitmproxy:      running\n")
    assert f"script:         {script}\n" in out

    assert main(["mitm", "stop"]) == 0
    assert capsys.readouterr().out == "mitmproxy is not running\n"
    assert args_file.read_text() == "--stop\n"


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
    assert err == (f"velmora: error: FileNotFoundError: mitm.sh not found at: {mitm_sandbox / 'devops' / 'mitm.sh'}"
                   " Make sure the devops/ directory is present in the repo root.\n")


def test_mitm_args_blanket_switch_without_a_ca(mitm_sandbox, capsys):
    assert main(["mitm", "args"]) == 0
    captured = capsys.readouterr()
    assert captured.out == "--ignore-certificate-errors\n"
    assert "mitmproxy CA cert not found" in captured.err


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
    assert main(["mitm", "args"]) == 0
    assert capsys.readouterr().out == f"--ignore-certificate-errors-spki-list={pin}\n"


# ---------------------------------------------------------------------------
# the demo CDN itself
# ---------------------------------------------------------------------------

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
    conn = http.client.HTTPConnection("127.0.0.1", demo.server.server_address[1], timeout=10)
    conn.request("GET", "/spaces/../../../../etc/passwd")
    assert conn.getresponse().status == 404
    conn.close()


def test_demo_cdn_font_pack_needs_font_files(tmp_path):
    with pytest.raises(RuntimeError, match="no font files"):
        demo_cdn.build_font_pack(tmp_path / "fonts.zip", tmp_path)
