"""velmora.mitm end to end with real parts: the project's devops/mitm.sh
starting a real mitmweb in front of a local upstream proxy that demands
credentials, real HTTP(S) origins on 127.0.0.1, and a headless Chromium.

The PID file path is fixed ("/tmp/mitmproxy.pid"), so these tests run one
after another and every proxy they start is stopped and its PID file removed.
"""

from __future__ import annotations

import json
import logging
import os
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import threading
import time
import tomllib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import quote

import pytest
import requests
from packaging.requirements import Requirement

from cli_release import cli_env, command
from proxy_upstream import UpstreamProxy
from reaper import in_group, reap_orphans, run_in_group  # noqa: F401 - fixture
from velmora import mitm
from velmora.__main__ import main

pytestmark = [pytest.mark.process, pytest.mark.e2e, pytest.mark.usefixtures("machine_pid_file", "reap_orphans")]

REPO_ROOT = Path(__file__).resolve().parents[1]
PID_FILE = Path("/tmp/mitmproxy.pid")
PAGE_MARKER = "velmora origin page over TLS"


def require(ok: bool, why: str) -> None:
    """Missing outside programs skip locally and fail in CI, where the
    test script installs them."""
    if not ok:
        if os.environ.get("CI"):
            pytest.fail(why)
        pytest.skip(why)


def find_mitmweb() -> str | None:
    """The one mitm.sh picks, in its order."""
    venv = os.environ.get("VELMORA_MITM_VENV")
    for c in (
        os.environ.get("VELMORA_MITMWEB"),
        venv and str(Path(venv) / "bin" / "mitmweb"),
        str(REPO_ROOT / ".venv-mitm" / "bin" / "mitmweb"),
        shutil.which("mitmweb"),
    ):
        if c and os.access(c, os.X_OK) and _interpreter_runs(c):
            return c
    return None


def _interpreter_runs(script: str) -> bool:
    """False for a script whose #! interpreter is not here (an environment of
    the host seen from inside a root file system)."""
    with open(script, "rb") as f:
        first = f.readline()
    if not first.startswith(b"#!"):
        return True
    words = first[2:].split()
    return bool(words) and os.access(words[0], os.X_OK)


def mitmweb_available() -> bool:
    return find_mitmweb() is not None


def mitmproxy_python() -> list[str] | None:
    """The command line of the Python that mitmweb runs in."""
    mitmweb = find_mitmweb()
    if mitmweb is None:
        return None
    sibling = Path(mitmweb).parent / "python"      # a virtual environment
    if os.access(sibling, os.X_OK):
        return [str(sibling)]
    with open(mitmweb, "rb") as f:
        first = f.readline()
    if first.startswith(b"#!") and b"python" in first:
        return first[2:].decode().split()
    return None


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def gone(pid: int) -> bool:
    """Ended (a zombie nobody reaped counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_gone(pid: int, seconds: float = 15) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if gone(pid):
            return True
        time.sleep(0.1)
    return gone(pid)


def openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True)


@pytest.fixture(scope="module")
def origin_tls(tmp_path_factory):
    """A CA of the origin's own and a certificate for 127.0.0.1 signed by it."""
    d = tmp_path_factory.mktemp("origin-tls")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"),
            "-days", "2", "-subj", "/CN=velmora test origin CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", *ec, "-keyout", str(d / "leaf.key"), "-out", str(d / "leaf.csr"),
            "-subj", "/CN=127.0.0.1")
    (d / "leaf.ext").write_text(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
    )
    openssl("x509", "-req", "-in", str(d / "leaf.csr"), "-CA", str(d / "ca.pem"),
            "-CAkey", str(d / "ca.key"), "-CAcreateserial", "-days", "2",
            "-extfile", str(d / "leaf.ext"), "-out", str(d / "leaf.pem"))
    return d


class HTTPSOrigin:
    def __init__(self, tls: Path):
        hits = self.hits = []

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                hits.append(self.path)
                body = f"<html><body><p id='m'>{PAGE_MARKER}</p></body></html>".encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls / "leaf.pem", tls / "leaf.key")
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)


@pytest.fixture(scope="module")
def https_origin(origin_tls):
    origin = HTTPSOrigin(origin_tls)
    origin.thread.start()
    yield origin
    origin.server.shutdown()
    origin.server.server_close()


@pytest.fixture
def mitm_home(tmp_path, monkeypatch, origin_tls):
    """A private home for mitmproxy's confdir (its CA and log), trusting the
    test origin's CA for the connections mitmproxy makes upstream."""
    require(mitmweb_available(), "mitmweb is not installed (scripts/lib.sh ensure_mitm_venv)")
    require(shutil.which("openssl") is not None, "openssl is not installed")
    home = tmp_path / "home"
    confdir = home / ".mitmproxy"
    confdir.mkdir(parents=True)
    (confdir / "config.yaml").write_text(
        f"ssl_verify_upstream_trusted_ca: {json.dumps(str(origin_tls / 'ca.pem'))}\n"
    )
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(confdir / "mitmproxy-ca-cert.pem"))
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(var, raising=False)
    return home


class CmdlineSampler(threading.Thread):
    """Reads the command line of every process, round after round, as any
    local user can, until stopped: which held one of the secrets, and how
    often a start of mitm.sh and a mitmweb were caught at all."""

    WATCHED = {"mitm.sh": (b"mitm.sh", b"--upstream-proxy"), "mitmweb": (b"mitmweb", b"--listen-port")}

    def __init__(self, secrets: list[str]):
        super().__init__(daemon=True)
        self.secrets = [s.encode() for s in secrets]
        self.leaks: list[bytes] = []
        self.cmdlines: set[bytes] = set()      # every one seen, for secrets known only afterwards
        self.seen = dict.fromkeys(self.WATCHED, 0)
        self.halt = threading.Event()

    def run(self) -> None:
        while not self.halt.is_set():
            for entry in os.scandir("/proc"):
                if not entry.name.isdigit():
                    continue
                try:
                    with open(f"/proc/{entry.name}/cmdline", "rb") as f:
                        cmdline = f.read()
                except OSError:
                    continue
                self.cmdlines.add(cmdline)
                if any(secret in cmdline for secret in self.secrets):
                    self.leaks.append(cmdline)
                for name, marks in self.WATCHED.items():
                    self.seen[name] += all(m in cmdline for m in marks)
            time.sleep(0.002)

    def __enter__(self) -> "CmdlineSampler":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.halt.set()
        self.join()


class Running:
    def __init__(self, upstream: UpstreamProxy, port: int, web_port: int):
        self.upstream, self.port, self.web_port = upstream, port, web_port
        self.proxy_url = self.web_url = ""
        self.pid = 0
        self.sampler: CmdlineSampler | None = None


@pytest.fixture
def running(mitm_home, caplog):
    """mitmproxy started by start_mitmproxy through the project's script, in
    front of an upstream proxy that wants user "velmora user" and a password
    full of URL delimiters; always stopped afterwards."""
    assert mitm._MITM_SCRIPT == REPO_ROOT / "devops" / "mitm.sh"
    if mitm.is_mitmproxy_running():
        pytest.fail(f"a mitmproxy from elsewhere runs ({PID_FILE}); stop it first")
    caplog.set_level(logging.INFO, logger="velmora.mitm")
    with UpstreamProxy("velmora user", "p@ss:w/rd#1") as upstream:
        run = Running(upstream, free_port(), free_port())
        secrets = [upstream.password, quote(upstream.password, safe="")]
        try:
            with CmdlineSampler(secrets) as run.sampler:
                run.proxy_url, run.web_url = mitm.start_mitmproxy(
                    upstream.url(), port=run.port, web_port=run.web_port
                )
            run.pid = int(PID_FILE.read_text())
            yield run
        finally:
            mitm.stop_mitmproxy()
            if run.pid and not wait_gone(run.pid, 10):
                os.kill(run.pid, signal.SIGKILL)
            if PID_FILE.exists() and run.pid and PID_FILE.read_text().strip() == str(run.pid):
                PID_FILE.unlink()


def test_start_proxy_chain_web_ui_and_stop(running, cdn, monkeypatch, caplog, capsys, https_origin,
                                           mitm_home):
    up = running.upstream
    assert running.proxy_url == f"http://127.0.0.1:{running.port}"
    assert running.web_url == f"http://localhost:{running.web_port}/?token={mitm.MITM_WEB_PASSWORD}"
    assert mitm.is_mitmproxy_running()
    assert accepts(running.port) and accepts(running.web_port)
    assert "p@ss" not in caplog.text and "p%40ss" not in caplog.text
    assert f"token={mitm.MITM_WEB_PASSWORD}" not in caplog.text

    # No command line sampled during the start held the password: neither
    # mitm.sh's nor mitmweb's, both caught while they ran.
    sampler = running.sampler
    assert sampler.leaks == []
    assert sampler.seen["mitm.sh"] > 0 and sampler.seen["mitmweb"] > 0, sampler.seen

    # Neither the upstream password nor the web token is on mitmweb's
    # command line (any local user reads it) or in its log.
    cmdline = Path(f"/proc/{running.pid}/cmdline").read_bytes().decode()
    assert "mitmweb" in cmdline and "mitm_secrets.py" in cmdline
    log_text = (mitm_home / ".mitmproxy" / "mitmweb.log").read_text()
    for secret in (up.password, quote(up.password, safe=""), mitm.MITM_WEB_PASSWORD):
        assert secret not in cmdline
        assert secret not in log_text

    # plain HTTP: browser side -> mitmproxy -> upstream (with credentials) -> origin
    origin_url = cdn.route("/hello", b"hello through the chain\n")
    s = requests.Session()
    s.trust_env = False
    proxies = {"http": running.proxy_url, "https": running.proxy_url}
    r = s.get(origin_url, proxies=proxies, timeout=30)
    assert (r.status_code, r.content) == (200, b"hello through the chain\n")
    assert r.headers["Via"] == "1.1 test-upstream"
    assert cdn.count("/hello") == 1
    assert ("GET", origin_url, True) in up.seen

    # HTTPS with this process trusting the mitmproxy CA through the trust variables
    for var in ("REQUESTS_CA_BUNDLE", "SSL_CERT_FILE", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(var, raising=False)
    mitm.setup_mitmproxy_ssl_trust()
    r = requests.get(https_origin.url, proxies=proxies, timeout=30)
    assert PAGE_MARKER in r.text
    host_port = https_origin.url.removeprefix("https://").rstrip("/")
    assert ("CONNECT", host_port, True) in up.seen
    assert all(ok for _, _, ok in up.seen)       # every request carried the credentials

    # the web UI answers with the token, and only with it
    web = requests.Session()
    web.trust_env = False
    assert web.get(running.web_url, timeout=30).status_code == 200
    api = f"http://localhost:{running.web_port}/flows"
    assert requests.get(api, timeout=30).status_code == 403
    flows = requests.get(api, params={"token": mitm.MITM_WEB_PASSWORD}, timeout=30)
    assert flows.status_code == 200
    assert any(f["request"]["path"] == "/hello" for f in flows.json())

    # the command line shows the ports it really runs on, and refuses to
    # start it on others
    capsys.readouterr()
    assert main(["mitm", "status"]) == 0
    out = capsys.readouterr().out
    assert f"proxy port:     {running.port}\n" in out
    assert f"web UI port:    {running.web_port}\n" in out
    assert main(["mitm", "start", up.url(), "--port", "8089", "--web-port", "8090"]) == 1
    err = capsys.readouterr().err
    assert f"mitmproxy already runs with proxy port {running.port} and web UI port" in err
    assert up.password not in err

    # a second start reuses the running proxy
    caplog.clear()
    assert mitm.start_mitmproxy(up.url(), port=1, web_port=2) == (
        "http://127.0.0.1:1", f"http://localhost:2/?token={mitm.MITM_WEB_PASSWORD}",
    )
    assert [r.getMessage() for r in caplog.records] == ["mitmproxy already running — reusing"]
    assert PID_FILE.read_text().strip() == str(running.pid)

    mitm.stop_mitmproxy()
    assert wait_gone(running.pid)
    assert not PID_FILE.exists()
    assert not mitm.is_mitmproxy_running()
    assert not accepts(running.port)


def velmora(*args: str, env: dict) -> subprocess.CompletedProcess:
    """The command line in a child process (its own process group, killed
    whole when it overruns)."""
    return run_in_group(command(*args), env=env, capture_output=True, stdin=subprocess.DEVNULL, text=True,
                        timeout=120)


def test_operator_chain_through_the_command_line(mitm_home, cdn, tmp_path):
    """As an operator runs it: `velmora mitm start` in a fresh package home,
    the upstream credentials in VELMORA_MITM_UPSTREAM_AUTH and no token given.
    The home gets a token of its own (0600), which neither the credentials
    nor the token ever show on a command line while mitm.sh starts mitmweb;
    `mitm status` in a later process gives the web UI URL that mitmweb
    accepts; traffic goes through the upstream with the credentials; `mitm
    stop` says what it stopped."""
    if mitm.is_mitmproxy_running():
        pytest.fail(f"a mitmproxy from elsewhere runs ({PID_FILE}); stop it first")
    home = tmp_path / "velmora-home"
    token_file = home / ".mitm_web_token"
    with UpstreamProxy("velmora user", "p@ss:w/rd#2") as up:
        auth = f"{quote(up.user, safe='')}:{quote(up.password, safe='')}"
        env = cli_env({"VELMORA_HOME": str(home), "VELMORA_MITM_UPSTREAM_AUTH": auth,
                       "VELMORA_MITMWEB": find_mitmweb()})
        port, web_port = free_port(), free_port()
        pid = 0
        try:
            with CmdlineSampler([up.password, quote(up.password, safe="")]) as sampler:
                started = velmora("mitm", "start", f"http://127.0.0.1:{up.port}", "--port", str(port),
                                  "--web-port", str(web_port), env=env)
            assert started.returncode == 0, started.stderr
            pid = int(PID_FILE.read_text())
            token = token_file.read_text().strip()
            assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
            assert token != mitm.MITM_WEB_PASSWORD                   # this run's home, not the suite's
            web_url = f"http://localhost:{web_port}/?token={token}"
            assert (started.stdout, started.stderr) == (f"proxy:  http://127.0.0.1:{port}\nweb UI: {web_url}\n", "")
            assert sampler.leaks == [] and not [c for c in sampler.cmdlines if token.encode() in c]
            assert sampler.seen["mitm.sh"] > 0 and sampler.seen["mitmweb"] > 0, sampler.seen
            log_text = (mitm_home / ".mitmproxy" / "mitmweb.log").read_text()
            assert token not in log_text and up.password not in log_text

            status = velmora("mitm", "status", env=env)
            assert f"web UI:         {web_url}\n" in status.stdout
            web = requests.Session()
            web.trust_env = False
            assert web.get(web_url, timeout=30).status_code == 200
            assert requests.get(f"http://localhost:{web_port}/flows", timeout=30).status_code == 403
            assert requests.get(f"http://localhost:{web_port}/flows", params={"token": mitm.MITM_WEB_PASSWORD},
                                timeout=30).status_code == 403      # another home's token

            s = requests.Session()
            s.trust_env = False
            origin = cdn.route("/operator", b"through the chain\n")
            r = s.get(origin, proxies={"http": f"http://127.0.0.1:{port}"}, timeout=30)
            assert (r.status_code, r.content, r.headers["Via"]) == (200, b"through the chain\n", "1.1 test-upstream")
            assert up.seen and all(ok for _, _, ok in up.seen)
            flows = web.get(f"http://localhost:{web_port}/flows", params={"token": token}, timeout=30)
            assert any(f["request"]["path"] == "/operator" for f in flows.json())

            # mitmweb made its CA: the browser switches pin it
            args = velmora("mitm", "args", env=env)
            assert args.returncode == 0 and args.stdout.startswith("--ignore-certificate-errors-spki-list=")

            stopped = velmora("mitm", "stop", env=env)
            assert (stopped.returncode, stopped.stdout) == (0, f"mitmproxy stopped (pid {pid})\n")
            assert wait_gone(pid)
            assert velmora("mitm", "stop", env=env).stdout == "mitmproxy is not running\n"
        finally:
            if pid and not wait_gone(pid, 10):
                velmora("mitm", "stop", env=env)
                if not wait_gone(pid, 10):
                    os.kill(pid, signal.SIGKILL)
            if PID_FILE.exists() and pid and PID_FILE.read_text().strip() == str(pid):
                PID_FILE.unlink()


@pytest.mark.parametrize("token_from", ["home", "environment"])
def test_status_and_stop_from_another_home(mitm_home, tmp_path, token_from):
    """`velmora mitm start` from one package home, `mitm status` and `mitm
    stop` from another: status shows the web UI with the token of the home
    that started it (the URL answers), or, when the start's token came from
    its environment, the URL without one and whose it is; never this home's
    own token, which the proxy refuses.  Stop says whose proxy it stopped."""
    if mitm.is_mitmproxy_running():
        pytest.fail(f"a mitmproxy from elsewhere runs ({PID_FILE}); stop it first")
    first, second = tmp_path / "first-home", tmp_path / "second-home"
    given = {"VELMORA_MITM_WEB_PASSWORD": "g1ven-t0-the-start"} if token_from == "environment" else {}
    env_first = cli_env({"VELMORA_HOME": str(first), "VELMORA_MITMWEB": find_mitmweb(), **given})
    env_second = cli_env({"VELMORA_HOME": str(second), "VELMORA_MITMWEB": find_mitmweb()})
    port, web_port = free_port(), free_port()
    web = requests.Session()
    web.trust_env = False
    flows = f"http://localhost:{web_port}/flows"
    pid = 0
    try:
        started = velmora("mitm", "start", "http://127.0.0.1:9", "--port", str(port), "--web-port", str(web_port),
                          env=env_first)
        assert started.returncode == 0, started.stderr
        pid = int(PID_FILE.read_text())

        status = velmora("mitm", "status", env=env_second)
        assert status.returncode == 0, status.stderr
        assert f"started from:   {first}\n" in status.stdout
        if token_from == "home":
            token = (first / ".mitm_web_token").read_text().strip()
            assert f"web UI:         http://localhost:{web_port}/?token={token}\n" in status.stdout
            assert web.get(flows, params={"token": token}, timeout=30).status_code == 200
        else:
            assert (f"web UI:         http://localhost:{web_port}/ (token unknown here: the run that started it "
                    f"from {first} gave it in VELMORA_MITM_WEB_PASSWORD)\n") in status.stdout
            assert web.get(flows, params={"token": given["VELMORA_MITM_WEB_PASSWORD"]}, timeout=30).status_code == 200
        own = (second / ".mitm_web_token").read_text().strip()   # made by the status run
        assert own not in status.stdout
        fresh = requests.Session()   # no cookie of the accepted token
        fresh.trust_env = False
        assert fresh.get(flows, params={"token": own}, timeout=30).status_code == 403

        stopped = velmora("mitm", "stop", env=env_second)
        assert (stopped.returncode, stopped.stdout) == (0, f"mitmproxy stopped (pid {pid}, started from {first})\n")
        assert wait_gone(pid)
        assert not PID_FILE.exists() and not Path(f"{PID_FILE}.home").exists()
    finally:
        if pid and not wait_gone(pid, 10):
            velmora("mitm", "stop", env=env_first)
            if not wait_gone(pid, 10):
                os.kill(pid, signal.SIGKILL)
        if PID_FILE.exists() and pid and PID_FILE.read_text().strip() == str(pid):
            PID_FILE.unlink()


def chromium(profile: Path, proxy_url: str, extra: list[str], url: str) -> subprocess.CompletedProcess:
    cmd = [
        shutil.which("chromium") or "chromium",
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-extensions",
        f"--user-data-dir={profile}",
        f"--proxy-server={proxy_url}", "--proxy-bypass-list=<-loopback>",
        *extra, "--dump-dom", url,
    ]
    with in_group(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:  # and its helpers
        out, err = proc.communicate(timeout=120)
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


def test_browser_trusts_mitmproxy_only_with_the_pinned_switch(running, https_origin, tmp_path):
    require(shutil.which("chromium") is not None, "chromium is not installed (apt-get install chromium)")
    args = mitm.get_mitm_launch_args()
    assert len(args) == 1 and args[0].startswith("--ignore-certificate-errors-spki-list=")

    hits = len(https_origin.hits)
    pinned = chromium(tmp_path / "profile-pinned", running.proxy_url, args, https_origin.url)
    assert PAGE_MARKER in pinned.stdout, pinned.stderr[-3000:]
    assert len(https_origin.hits) > hits
    host_port = https_origin.url.removeprefix("https://").rstrip("/")
    assert ("CONNECT", host_port, True) in running.upstream.seen

    hits = len(https_origin.hits)
    plain = chromium(tmp_path / "profile-plain", running.proxy_url, [], https_origin.url)
    assert PAGE_MARKER not in plain.stdout
    assert "ERR_CERT_AUTHORITY_INVALID" in plain.stderr, plain.stderr[-3000:]
    assert len(https_origin.hits) == hits


def test_rejected_credentials_are_not_echoed(mitm_home, tmp_path):
    """Credentials mitmproxy refuses (no user name): mitmweb stops before it
    listens and the script fails, quoting mitmweb's log without the password."""
    script = str(REPO_ROOT / "devops" / "mitm.sh")
    pid_file = tmp_path / "mitmproxy.pid"
    env = {**os.environ, "VELMORA_MITM_PID_FILE": str(pid_file)}
    try:
        out = subprocess.run(
            [script, "--upstream-proxy", "http://:s3cr%40t@127.0.0.1:9",
             "--port", str(free_port()), "--web-port", str(free_port())],
            env=env, capture_output=True, text=True, timeout=90, stdin=subprocess.DEVNULL,
        )
    finally:
        if pid_file.exists():      # started after all: stop it
            subprocess.run([script, "--stop"], env=env, capture_output=True, timeout=60)
    assert out.returncode == 1
    assert "mitmweb exited with status 1 before it listened" in out.stderr
    assert "the upstream proxy credentials (VELMORA_MITM_UPSTREAM_AUTH) were rejected" in out.stderr
    for secret in ("s3cr", mitm.MITM_WEB_PASSWORD):
        assert secret not in out.stdout + out.stderr
    assert not pid_file.exists()


ADDON_PROBE = """\
import json, os, sys
from mitmproxy.addons.upstream_auth import UpstreamAuth
from mitmproxy.test import taddons
from mitmproxy.tools.web.webaddons import WebAddon, WebAuth

with taddons.context(UpstreamAuth(), WebAddon(), WebAuth()) as tctx:
    tctx.script(sys.argv[1])
    print(json.dumps({
        "upstream_auth": tctx.options.upstream_auth,
        "web_password": tctx.options.web_password,
        "left": sorted(k for k in os.environ if k.startswith("VELMORA_MITM_")),
    }))
"""


@pytest.mark.parametrize(
    "env, options",
    [
        ({"VELMORA_MITM_UPSTREAM_AUTH": "u s:p@:w", "VELMORA_MITM_WEB_PASSWORD": "t0k"},
         {"upstream_auth": "u s:p@:w", "web_password": "t0k"}),
        ({"VELMORA_MITM_UPSTREAM_AUTH": "", "VELMORA_MITM_WEB_PASSWORD": "t0k"},
         {"upstream_auth": None, "web_password": "t0k"}),
        ({}, {"upstream_auth": None, "web_password": ""}),
    ],
)
def test_secrets_addon_in_mitmproxy(env, options):
    """The addon in mitmproxy's own Python: it sets the options from the
    environment and takes its variables out of it, so nothing mitmproxy
    starts inherits them."""
    require(mitmweb_available(), "mitmweb is not installed (scripts/lib.sh ensure_mitm_venv)")
    python = mitmproxy_python()
    require(python is not None, "the Python that mitmweb runs in is not found")
    base = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_MITM_")}
    out = subprocess.run(
        [*python, "-c", ADDON_PROBE, str(REPO_ROOT / "devops" / "mitm_secrets.py")],
        env={**base, **env}, capture_output=True, text=True, timeout=60,
    )
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    assert result == {**options, "left": []}


def test_mitmproxy_is_one_the_extra_allows():
    """The mitmproxy these tests run is one the `mitm` extra allows: the test
    command gives them its newest and, in the zig run, its oldest."""
    require(mitmweb_available(), "mitmweb is not installed (scripts/lib.sh ensure_mitm_venv)")
    python = mitmproxy_python()
    require(python is not None, "the Python that mitmweb runs in is not found")
    out = subprocess.run([*python, "-c", "from importlib.metadata import version; print(version('mitmproxy'))"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    [mitm] = tomllib.loads((REPO_ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]["mitm"]
    assert Requirement(mitm).specifier.contains(out.stdout.strip()), (mitm, out.stdout)


def test_script_failure_reaches_the_caller(mitm_home, caplog):
    """A port already taken: the script refuses with a message on standard
    error, which the caller gets in the error record; nothing is left running."""
    if mitm.is_mitmproxy_running():
        pytest.fail(f"a mitmproxy from elsewhere runs ({PID_FILE}); stop it first")
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        with pytest.raises(RuntimeError, match="^Failed to start mitmproxy$"):
            mitm.start_mitmproxy("http://u:p@127.0.0.1:9", port=port, web_port=free_port())
    [err] = [r for r in caplog.records if r.levelname == "ERROR"]
    assert err.msg == "mitm.sh failed (rc=%s): %s"
    assert err.args[0] == 4
    assert f"port {port} on 127.0.0.1 is already in use" in err.args[1]
    assert not mitm.is_mitmproxy_running()
