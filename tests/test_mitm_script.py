"""devops/mitm.sh on its own: argument handling, where it finds mitmweb, the
arguments and environment it gives mitmweb, the PID file, and stopping.
mitmweb is played by a small program written here that records its
arguments and environment and listens on the ports it is given (the real one runs in test_mitm_e2e.py).  The PID file
is moved into the test's directory, so nothing here touches
/tmp/mitmproxy.pid."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from reaper import reap_orphans  # noqa: F401 - fixture

pytestmark = [pytest.mark.main_only, pytest.mark.usefixtures("reap_orphans")]

REPO_ROOT = Path(__file__).resolve().parents[1]
SCRIPT = REPO_ROOT / "devops" / "mitm.sh"
ADDON = REPO_ROOT / "devops" / "mitm_secrets.py"
SECRET_VARS = ("VELMORA_MITM_UPSTREAM_AUTH", "VELMORA_MITM_WEB_PASSWORD")
HOME_TOKEN = "0123456789abcdef0123456789abcdef"

FAKE_MITMWEB = """\
#!{python}
# Records its arguments and environment, listens on the proxy and web ports,
# runs until killed.
import json, os, socket, sys, time
argv = sys.argv[1:]
with open({record!r}, "w") as f:
    json.dump({{"argv": argv, "env": dict(os.environ), "pid": os.getpid()}}, f)
if {exit_code!r} is not None:
    # the addon's diagnosis, then a shutdown traceback longer than the tail
    print("[08:00:00.000] velmora: the web UI token (VELMORA_MITM_WEB_PASSWORD) were rejected", file=sys.stderr)
    for i in range(30):
        print(f"  traceback line {{i}}", file=sys.stderr)
    print("Error: option not understood", file=sys.stderr)
    sys.exit({exit_code!r})
socks = []
for opt, host in (("--listen-port", "127.0.0.1"), ("--web-port", "127.0.0.1")):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(argv[argv.index(opt) + 1])))
    s.listen()
    socks.append(s)
time.sleep(3600)
"""


def free_port() -> int:
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Layout:
    """An installed layout: <prefix>/lib/devops/mitm.sh next to <prefix>/bin/mitmweb."""

    def __init__(self, root: Path):
        self.root = root
        self.script = root / "prefix" / "lib" / "devops" / "mitm.sh"
        self.script.parent.mkdir(parents=True)
        shutil.copy(SCRIPT, self.script)
        self.addon = self.script.parent / "mitm_secrets.py"
        shutil.copy(ADDON, self.addon)
        self.mitmweb = root / "prefix" / "bin" / "mitmweb"
        self.mitmweb.parent.mkdir(parents=True)
        self.record = root / "mitmweb.json"
        self.pid_file = root / "mitmproxy.pid"
        self.home = root / "home"
        self.home.mkdir()
        # the package home's web UI token, as velmora.mitm leaves it
        self.token_file = root / "velmora" / ".mitm_web_token"
        self.token_file.parent.mkdir()
        self.token_file.write_text(HOME_TOKEN + "\n")
        self.token_file.chmod(0o600)
        self.env = {
            k: v for k, v in os.environ.items()
            if not k.startswith("VELMORA_MITM")
        }
        self.env.update(
            HOME=str(self.home),
            PATH="/usr/local/bin:/usr/bin:/bin",
            VELMORA_HOME=str(self.token_file.parent),
            VELMORA_MITM_PID_FILE=str(self.pid_file),
            VELMORA_MITM_START_TIMEOUT="20",
        )

    def fake_mitmweb(self, exit_code: int | None = None) -> None:
        self.mitmweb.write_text(
            FAKE_MITMWEB.format(python=sys.executable, record=str(self.record), exit_code=exit_code)
        )
        self.mitmweb.chmod(0o755)

    def run(self, *args: str, **env: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            [str(self.script), *args], env={**self.env, **env}, capture_output=True, text=True,
            timeout=60, stdin=subprocess.DEVNULL,
        )

    @property
    def recorded(self) -> dict:
        return json.loads(self.record.read_text())


@pytest.fixture
def layout(tmp_path):
    lay = Layout(tmp_path)
    yield lay
    # whatever a failed test left running
    if lay.record.exists():
        pid = lay.recorded["pid"]
        if alive(pid):
            os.kill(pid, 9)


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "--upstream-proxy URL is required"),
        (["--upstream-proxy"], "--upstream-proxy needs a value"),
        (["--upstream-proxy", "socks5://u:p@h:1"], "unsupported upstream proxy scheme 'socks5'"),
        (["--upstream-proxy", "http://u:p@"], "the upstream proxy URL names no host"),
        (["--upstream-proxy", "http://h:1", "--port", "0"], "invalid --port: 0"),
        (["--upstream-proxy", "http://h:1", "--web-port", "8o90"], "invalid --web-port: 8o90"),
        (["--upstream-proxy", "http://h:1", "--port", "9000", "--web-port", "9000"],
         "--port and --web-port must differ"),
        (["--upstream-proxy", "http://h:1", "--verbose"], "unknown argument: --verbose"),
    ],
)
def test_argument_errors(layout, args, message):
    layout.fake_mitmweb()
    out = layout.run(*args)
    assert out.returncode == 1
    assert out.stderr.startswith(f"mitm.sh: {message}") and out.stderr.count("\n") == 1
    assert out.stdout == ""
    assert not layout.record.exists()


def test_mitmweb_not_found(layout):
    if any(Path(d, "mitmweb").exists() for d in layout.env["PATH"].split(":")):
        pytest.skip("a mitmweb is on the system PATH")
    out = layout.run("--upstream-proxy", "http://h:1")
    assert out.returncode == 3
    assert out.stderr.startswith("mitm.sh: mitmweb not found: install mitmproxy (pip install 'velmora[mitm]'")
    bad = layout.run("--upstream-proxy", "http://h:1", VELMORA_MITMWEB=str(layout.root / "nope"))
    assert bad.returncode == 1
    assert f"VELMORA_MITMWEB={layout.root / 'nope'} is not an executable file" in bad.stderr


def test_start_reuse_and_stop(layout):
    layout.fake_mitmweb()
    port, web_port = free_port(), free_port()
    upstream = "http://127.0.0.1:3128"
    out = layout.run("--upstream-proxy", upstream, "--port", str(port), "--web-port", str(web_port),
                     VELMORA_MITM_UPSTREAM_AUTH="velmora%20user:p%40ss%3Aw%2Frd",
                     VELMORA_MITM_WEB_PASSWORD="web-t0ken")
    assert out.returncode == 0, out.stderr
    rec = layout.recorded
    assert rec["argv"] == [
        "--mode", "upstream:http://127.0.0.1:3128",
        "--listen-host", "127.0.0.1", "--listen-port", str(port),
        "--web-host", "localhost", "--web-port", str(web_port),
        "--set", "web_open_browser=false",
        "-s", str(layout.addon),
    ]
    # the secrets travel in mitmweb's environment only
    assert {v: rec["env"].get(v) for v in SECRET_VARS} == {
        "VELMORA_MITM_UPSTREAM_AUTH": "velmora user:p@ss:w/rd",
        "VELMORA_MITM_WEB_PASSWORD": "web-t0ken",
    }
    assert layout.pid_file.read_text() == f"{rec['pid']}\n"
    for secret in ("p@ss", "p%40ss", "web-t0ken"):
        assert secret not in out.stdout + out.stderr
        assert not any(secret in arg for arg in rec["argv"])
    assert alive(rec["pid"])

    again = layout.run("--upstream-proxy", upstream, "--port", str(free_port()),
                       "--web-port", str(free_port()))
    assert again.returncode == 0
    assert again.stdout == f"mitmproxy already running (pid {rec['pid']})\n"
    assert layout.recorded["pid"] == rec["pid"]          # no second mitmweb

    stop = layout.run("--stop")
    assert (stop.returncode, stop.stdout) == (0, f"mitmproxy stopped (pid {rec['pid']})\n")
    assert not layout.pid_file.exists()
    deadline = time.monotonic() + 10
    while alive(rec["pid"]) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not alive(rec["pid"])

    assert layout.run("--stop").stdout == "mitmproxy is not running\n"


@pytest.mark.parametrize("given, source", [(None, "home"), (HOME_TOKEN, "home"), ("callers-t0ken", "environment")],
                         ids=["home", "home-given", "caller"])
def test_the_starter_is_named_beside_the_pid_file(layout, given, source):
    """Who started the proxy, for `velmora mitm status` from another home: the
    package home and whether the token is that home's own (no secret)."""
    layout.fake_mitmweb()
    env = {} if given is None else {"VELMORA_MITM_WEB_PASSWORD": given}
    out = layout.run("--upstream-proxy", "http://h:1", "--port", str(free_port()),
                     "--web-port", str(free_port()), **env)
    assert out.returncode == 0, out.stderr
    starter = Path(f"{layout.pid_file}.home")
    assert starter.read_text() == (f"pid={layout.recorded['pid']}\nhome={layout.token_file.parent}\n"
                                   f"token={source}\n")
    assert starter.stat().st_mode & 0o777 == 0o644
    assert layout.run("--stop").returncode == 0
    assert not starter.exists() and not layout.pid_file.exists()


@pytest.mark.parametrize("caller_token", [None, ""])
def test_defaults_and_no_credentials(layout, caller_token):
    """Without credentials none reach mitmweb; without a token of the
    caller's, the package home's is the one."""
    layout.fake_mitmweb(exit_code=0)   # records and leaves at once
    env = {"VELMORA_MITM_UPSTREAM_AUTH": ""}
    if caller_token is not None:
        env["VELMORA_MITM_WEB_PASSWORD"] = caller_token
    layout.run("--upstream-proxy", "HTTPS://proxy.example:8443/ignored", **env)
    rec = layout.recorded
    argv = rec["argv"]
    assert argv[:2] == ["--mode", "upstream:https://proxy.example:8443"]
    assert argv[argv.index("--listen-port") + 1] == "8089"
    assert argv[argv.index("--web-port") + 1] == "8090"
    assert argv[-2:] == ["-s", str(layout.addon)]
    assert not any(HOME_TOKEN in arg for arg in argv)
    assert "--upstream-auth" not in argv
    assert {v: rec["env"].get(v) for v in SECRET_VARS} == {
        "VELMORA_MITM_UPSTREAM_AUTH": "",
        "VELMORA_MITM_WEB_PASSWORD": HOME_TOKEN,
    }


@pytest.mark.parametrize(
    "env, given",
    [
        ({"VELMORA_MITM_WEB_PASSWORD": "callers-t0ken"}, "callers-t0ken"),   # the variable wins
        ({"VELMORA_HOME": "~/vh"}, "tilde-t0ken"),                           # ~ is the user's home
        ({"VELMORA_HOME": ""}, "default-t0ken"),                             # ~/.velmora
    ],
    ids=["variable", "tilde", "default-home"],
)
def test_where_the_token_comes_from(layout, env, given):
    layout.fake_mitmweb(exit_code=0)
    for home, token in ((layout.home / "vh", "tilde-t0ken"), (layout.home / ".velmora", "default-t0ken")):
        home.mkdir()
        (home / ".mitm_web_token").write_text(token + "\n")
    layout.run("--upstream-proxy", "http://h:1", **env)
    assert layout.recorded["env"]["VELMORA_MITM_WEB_PASSWORD"] == given


@pytest.mark.parametrize(
    "userinfo, variable, given",
    [
        ("", "velmora%20user:p%40ss%3Aw%2Frd", "velmora user:p@ss:w/rd"),
        ("", "user", "user:"),
        ("", ":only%20pw", ":only pw"),
        ("u%3A1:p%25", None, "u:1:p%"),               # in the URL, for callers that put them there
        ("u:url-pw", "other:creds", "u:url-pw"),      # the URL's win
    ],
)
def test_credentials_reach_mitmweb_decoded(layout, userinfo, variable, given):
    """From the variable or the URL to mitmweb's environment, decoded, and
    never into the script's output."""
    layout.fake_mitmweb(exit_code=0)
    env = {} if variable is None else {"VELMORA_MITM_UPSTREAM_AUTH": variable}
    url = f"http://{userinfo}@proxy.example:3128" if userinfo else "http://proxy.example:3128"
    out = layout.run("--upstream-proxy", url, **env)
    rec = layout.recorded
    assert rec["env"]["VELMORA_MITM_UPSTREAM_AUTH"] == given
    assert rec["argv"][:2] == ["--mode", "upstream:http://proxy.example:3128"]
    secret = given.partition(":")[2]
    if secret:
        assert secret not in out.stdout + out.stderr


@pytest.mark.parametrize("part, message", [
    ("addon", "mitm.sh: {addon} is missing (it is installed next to mitm.sh)\n"),
    ("token", "mitm.sh: no web UI token in {token}: set VELMORA_MITM_WEB_PASSWORD, "
              "or run 'velmora mitm status' once, which makes one\n"),
])
def test_a_part_missing(layout, part, message):
    """The addon next to the script, or a web UI token (neither given nor in
    the package home): nothing starts."""
    layout.fake_mitmweb()
    (layout.addon if part == "addon" else layout.token_file).unlink()
    out = layout.run("--upstream-proxy", "http://u:p@h:1", "--port", str(free_port()),
                     "--web-port", str(free_port()))
    assert out.returncode == 1
    assert out.stderr == message.format(addon=layout.addon, token=layout.token_file)
    assert not layout.record.exists()


def test_mitmweb_that_dies_early(layout):
    layout.fake_mitmweb(exit_code=2)
    out = layout.run("--upstream-proxy", "http://u:secret@h:1", "--port", str(free_port()),
                     "--web-port", str(free_port()))
    assert out.returncode == 1
    assert "mitmweb exited with status 2 before it listened" in out.stderr
    assert "Error: option not understood" in out.stderr      # the end of mitmweb's log
    assert out.stderr.count("velmora: the web UI token") == 1  # kept from above the tail
    assert "traceback line 29" in out.stderr and "traceback line 5\n" not in out.stderr
    assert "secret" not in out.stdout + out.stderr
    assert not layout.pid_file.exists()


@pytest.mark.parametrize("busy, status", [("--port", 4), ("--web-port", 5)])
def test_port_in_use(layout, busy, status):
    import socket

    layout.fake_mitmweb()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        ports = {"--port": str(free_port()), "--web-port": str(free_port()), busy: str(port)}
        out = layout.run("--upstream-proxy", "http://h:1", *(x for kv in ports.items() for x in kv))
    assert out.returncode == status
    assert out.stderr == f"mitm.sh: port {port} on 127.0.0.1 is already in use\n"
    assert not layout.record.exists()


def test_stop_leaves_a_process_that_is_not_mitmweb(layout):
    other = subprocess.Popen(["sleep", "60"])
    try:
        layout.pid_file.write_text(f"{other.pid}\n")
        out = layout.run("--stop")
        assert (out.returncode, out.stdout) == (0, "mitmproxy is not running\n")
        assert other.poll() is None
        assert not layout.pid_file.exists()
    finally:
        other.kill()
        other.wait()


def test_repository_layout_prefers_the_project_environment(tmp_path):
    """In a checkout, <repo>/.venv-mitm/bin/mitmweb is the one used."""
    repo = tmp_path / "repo"
    (repo / "devops").mkdir(parents=True)
    shutil.copy(SCRIPT, repo / "devops" / "mitm.sh")
    shutil.copy(ADDON, repo / "devops" / "mitm_secrets.py")
    lay = Layout(tmp_path / "other")
    venv_bin = repo / ".venv-mitm" / "bin"
    venv_bin.mkdir(parents=True)
    lay.mitmweb = venv_bin / "mitmweb"
    lay.fake_mitmweb(exit_code=0)
    out = subprocess.run(
        [str(repo / "devops" / "mitm.sh"), "--upstream-proxy", "http://h:1",
         "--port", str(free_port()), "--web-port", str(free_port())],
        env=lay.env, capture_output=True, text=True, timeout=60,
    )
    assert lay.record.exists(), out.stderr
    assert lay.recorded["argv"][-2:] == ["-s", str(repo / "devops" / "mitm_secrets.py")]
