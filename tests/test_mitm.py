"""velmora.mitm: PID-file detection, the start/stop contract with devops/mitm.sh
(played by small scripts written here), the SPKI pin through the real openssl
pipeline, the browser switches and the client trust variables."""

from __future__ import annotations

import base64
import hashlib
import logging
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import traceback
from pathlib import Path
from types import SimpleNamespace

import pytest

from velmora import mitm

LOGGER = "velmora.mitm"
REPO_ROOT = Path(__file__).resolve().parents[1]


def records(caplog, level=None):
    """(level, msg, args) of the module's records."""
    return [
        (r.levelname, r.msg, r.args)
        for r in caplog.records
        if r.name == LOGGER and (level is None or r.levelname == level)
    ]


@pytest.fixture(autouse=True)
def _capture(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)


@pytest.fixture
def pid_file(tmp_path, monkeypatch):
    path = tmp_path / "mitmproxy.pid"
    monkeypatch.setattr(mitm, "MITM_PID_FILE", str(path))
    return path


@pytest.fixture
def dead_pid():
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


# ---- is_mitmproxy_running ------------------------------------------------

@pytest.mark.parametrize(
    "content, expected",
    [
        (None, False),                         # no PID file
        (f"{os.getpid()}\n", True),            # a live process of ours
        (f"  {os.getpid()}  ", True),
        ("", False),
        ("abc\n", False),
        ("12.5", False),
        (b"\xff\xfe\x00", False),              # not text
        ("0\n", False),                        # signal 0 to 0 probes our own group
        ("-1\n", False),                       # ... and to -1 every process
        ("-99999999999999999999\n", False),
        ("4194305\n", False),                  # above any Linux pid_max
        ("2147483648\n", False),               # beyond a C int
        ("9223372036854775808\n", False),      # beyond a C long
        ("9" * 400 + "\n", False),
    ],
    ids=["absent", "live", "live-padded", "empty", "letters", "float", "binary", "zero", "minus-one",
         "very-negative", "above-pid-max", "beyond-int", "beyond-long", "400-digits"],
)
def test_pid_file_states(pid_file, content, expected):
    if isinstance(content, bytes):
        pid_file.write_bytes(content)
    elif content is not None:
        pid_file.write_text(content)
    assert mitm.is_mitmproxy_running() is expected


def test_pid_file_of_dead_process_reads_as_not_running_and_stays(pid_file, dead_pid):
    pid_file.write_text(f"{dead_pid}\n")
    assert mitm.is_mitmproxy_running() is False
    assert pid_file.read_text() == f"{dead_pid}\n"


def test_pid_file_that_is_a_directory(pid_file):
    pid_file.mkdir()
    assert mitm.is_mitmproxy_running() is False


def test_pid_file_of_live_child(pid_file):
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        pid_file.write_text(f"{child.pid}\n")
        assert mitm.is_mitmproxy_running() is True
    finally:
        child.kill()
        child.wait()
    assert mitm.is_mitmproxy_running() is False


def nobody() -> int:
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")
    try:
        return pwd.getpwnam("nobody").pw_uid
    except KeyError:
        pytest.skip("no user nobody")


@pytest.fixture
def open_dir():
    """A directory in /tmp that every user may enter (pytest's own are private)."""
    path = Path(tempfile.mkdtemp(prefix="velmora-mitm-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path)


def as_nobody(body) -> None:
    """Runs body() in a forked child that dropped root for user nobody; it
    must return True."""
    uid = nobody()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        code = 3
        try:
            os.setgid(pwd.getpwuid(uid).pw_gid)
            os.setuid(uid)
            code = 0 if body() else 2
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_pid_file_unreadable_or_naming_another_users_process(tmp_path, open_dir):
    """As an unprivileged user: a PID file naming a process of root, one it
    may not read, and one in a directory it may not enter all read as not
    running."""
    cases = []
    for name, mode in (("root.pid", 0o644), ("secret.pid", 0o600)):
        f = open_dir / name
        f.write_text(f"{os.getpid()}\n")
        f.chmod(mode)
        cases.append(f)
    hidden = tmp_path / "hidden.pid"          # pytest's base directory is private
    hidden.write_text(f"{os.getpid()}\n")
    cases.append(hidden)

    def answers() -> bool:
        found = []
        for f in cases:
            mitm.MITM_PID_FILE = str(f)
            found.append(mitm.is_mitmproxy_running())
        return found == [False, False, False]

    as_nobody(answers)


# ---- start/stop contract with the script ----------------------------------

class FakeScript:
    """A stand-in for devops/mitm.sh that records its arguments and answers
    with the given output and status."""

    def __init__(self, root: Path):
        self.path = root / "devops" / "mitm.sh"
        self.path.parent.mkdir(parents=True)
        self.args_file = root / "args"
        self.auth_file = root / "auth"
        self.token_file = root / "token"
        self.pid_out = root / "script.pid"

    def write(self, body: str = "", mode: int = 0o644) -> "FakeScript":
        self.path.write_text(
            "#!/bin/bash\n"
            f"echo $$ > '{self.pid_out}'\n"
            f"printf '%s' \"${{VELMORA_MITM_UPSTREAM_AUTH-<unset>}}\" > '{self.auth_file}'\n"
            f"printf '%s' \"${{VELMORA_MITM_WEB_PASSWORD-<unset>}}\" > '{self.token_file}'\n"
            f"printf '%s\\0' \"$0\" \"$@\" > '{self.args_file}'\n" + textwrap.dedent(body)
        )
        self.path.chmod(mode)
        return self

    @property
    def args(self) -> list[str] | None:
        if not self.args_file.exists():
            return None
        return self.args_file.read_text().split("\0")[:-1]

    @property
    def auth(self) -> str:
        """VELMORA_MITM_UPSTREAM_AUTH as the script saw it."""
        return self.auth_file.read_text()

    @property
    def token(self) -> str:
        """VELMORA_MITM_WEB_PASSWORD as the script saw it."""
        return self.token_file.read_text()


class ShortTimeout:
    """`subprocess` as the module sees it, but run() keeps the module's own
    timeout for the record and applies a short one."""

    def __init__(self, seconds: float):
        self.seconds = seconds
        self.timeouts: list = []

    def run(self, *args, **kwargs):
        self.timeouts.append(kwargs.get("timeout"))
        kwargs["timeout"] = self.seconds
        return subprocess.run(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(subprocess, name)


@pytest.fixture
def script(tmp_path, monkeypatch, pid_file):
    fake = FakeScript(tmp_path)
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", fake.path)
    return fake


@pytest.fixture
def sleeps(monkeypatch):
    """The fixed wait after a start, recorded instead of slept."""
    calls: list = []

    class Time:
        @staticmethod
        def sleep(seconds):
            calls.append(seconds)

    monkeypatch.setattr(mitm, "time", Time)
    return calls


UPSTREAM = "http://alice:s3cret@proxy.example:8000"


@pytest.mark.parametrize("port, port_text", [(9000, "9000"), (9000.7, "9000")])
def test_start_runs_script_with_exact_arguments(script, sleeps, caplog, port, port_text):
    script.write("echo started\n")
    result = mitm.start_mitmproxy(UPSTREAM, port=port, web_port=9001)
    assert result == (
        f"http://127.0.0.1:{port_text}",
        f"http://localhost:9001/?token={mitm.MITM_WEB_PASSWORD}",
    )
    assert script.args == [
        str(script.path), "--upstream-proxy", "http://proxy.example:8000",
        "--port", port_text, "--web-port", "9001",
    ]
    assert script.auth == "alice:s3cret"
    assert stat.S_IMODE(script.path.stat().st_mode) == 0o755
    assert sleeps == [1]
    assert records(caplog) == [
        ("INFO", "Starting mitmproxy (upstream: %s)...", ("http://alice:***@proxy.example:8000",)),
        ("INFO", "[mitm.sh] %s", ("started",)),
        ("INFO", "mitmproxy started — proxy: %s  web UI: %s",
         (f"http://127.0.0.1:{port_text}", "http://localhost:9001/?token=***")),
    ]


def test_start_with_defaults_and_no_output(script, sleeps, caplog):
    script.write(mode=0o6644)
    assert mitm.start_mitmproxy("http://h:1") == (
        "http://127.0.0.1:8089", f"http://localhost:8090/?token={mitm.MITM_WEB_PASSWORD}",
    )
    assert script.args[3:] == ["--port", "8089", "--web-port", "8090"]
    assert stat.S_IMODE(script.path.stat().st_mode) == 0o755   # other bits replaced
    assert [r[1] for r in records(caplog)] == [
        "Starting mitmproxy (upstream: %s)...", "mitmproxy started — proxy: %s  web UI: %s",
    ]


def test_secrets_never_reach_the_log_text(script, sleeps, caplog, monkeypatch):
    """The token in effect (looked up at the call) and the credentials reach
    the script in its environment only."""
    monkeypatch.setattr(mitm, "MITM_WEB_PASSWORD", "t0ken-value")
    script.write()
    _, web_url = mitm.start_mitmproxy("http://bob:hunter2@10.0.0.1:3128", port=9100, web_port=9101)
    assert web_url == "http://localhost:9101/?token=t0ken-value"
    assert script.args[2] == "http://10.0.0.1:3128"
    assert script.auth == "bob:hunter2"
    assert script.token == "t0ken-value"
    assert not any("t0ken-value" in arg or "hunter2" in arg for arg in script.args)
    text = caplog.text
    assert "hunter2" not in text and "t0ken-value" not in text
    assert "http://bob:***@10.0.0.1:3128" in text


@pytest.mark.parametrize(
    "url, shown, on_argv, auth",
    [
        ("http://user:secret@host:8000", "http://user:***@host:8000", "http://host:8000",
         "user:secret"),
        ("http://host:8000", "http://host:8000", "http://host:8000", None),
        ("http://user@host:8000", "http://user@host:8000", "http://host:8000", "user"),
        ("http://:secret@host:8000", "http://:***@host:8000", "http://host:8000", ":secret"),
        ("http://u:p:q@host:8000", "http://u:***@host:8000", "http://host:8000", "u:p:q"),
        ("http://u:p@ss@host:8000", "http://u:***@host:8000", "http://host:8000", "u:p@ss"),
        ("http://a%20b:p%40s%3A@h:1", "http://a%20b:***@h:1", "http://h:1", "a%20b:p%40s%3A"),
        ("socks5://u:p@h:1/path@x?q=a:b@c", "socks5://u:***@h:1/path@x?q=a:b@c",
         "socks5://h:1/path@x?q=a:b@c", "u:p"),
        ("http://h:1/?u=a:b@c", "http://h:1/?u=a:b@c", "http://h:1/?u=a:b@c", None),
        ("u:p@h:1", "u:***@h:1", "h:1", "u:p"),
        ("", "", "", None),
    ],
)
@pytest.mark.parametrize("callers", [None, "caller%40x:pw"], ids=["no-variable", "callers-variable"])
def test_upstream_credentials_masked_in_the_log_and_kept_off_the_command_line(
        script, sleeps, caplog, monkeypatch, url, shown, on_argv, auth, callers):
    """The script gets the URL without its user info and the user info, as
    written, in its environment; when the URL has none, the caller's own
    VELMORA_MITM_UPSTREAM_AUTH reaches it as it is."""
    if callers is None:
        monkeypatch.delenv("VELMORA_MITM_UPSTREAM_AUTH", raising=False)
    else:
        monkeypatch.setenv("VELMORA_MITM_UPSTREAM_AUTH", callers)
    script.write()
    mitm.start_mitmproxy(url)
    assert records(caplog)[0] == ("INFO", "Starting mitmproxy (upstream: %s)...", (shown,))
    assert script.args[2] == on_argv
    assert script.auth == (auth or callers or "<unset>")
    assert os.environ.get("VELMORA_MITM_UPSTREAM_AUTH") == callers


@pytest.mark.parametrize(
    "stdout, lines",
    [
        ("a\n\nb\n", ["a", "", "b"]),
        ("  one  \ntwo\n\n\n", ["one  ", "two"]),
        (" \n", [""]),
        ("", []),
    ],
)
def test_script_output_logged_line_by_line(script, sleeps, caplog, stdout, lines):
    script.write(f"printf %b {stdout!r}\n")
    mitm.start_mitmproxy("http://h:1")
    assert [r[2][0] for r in records(caplog) if r[1] == "[mitm.sh] %s"] == lines


def test_script_failure(script, sleeps, caplog):
    script.write("echo trying\necho boom >&2\nexit 3\n")
    with pytest.raises(RuntimeError, match=r"^Failed to start mitmproxy$"):
        mitm.start_mitmproxy("http://h:1")
    assert records(caplog)[1:] == [
        ("INFO", "[mitm.sh] %s", ("trying",)),
        ("ERROR", "mitm.sh failed (rc=%s): %s", (3, "boom\n")),
    ]
    assert sleeps == []


def test_script_timeout_is_the_context(script, sleeps, caplog, monkeypatch):
    script.write("echo never shown\nexec sleep 61\n")
    short = ShortTimeout(1.5)
    monkeypatch.setattr(mitm, "subprocess", short)
    with pytest.raises(RuntimeError, match=r"^mitm.sh timed out$") as info:
        mitm.start_mitmproxy("http://u:s3cret@h:1")
    assert short.timeouts == [60]
    assert isinstance(info.value.__context__, subprocess.TimeoutExpired)
    assert "s3cret" not in str(info.value.__context__)      # the command it quotes
    assert info.value.__cause__ is None
    assert [r[1] for r in records(caplog)] == ["Starting mitmproxy (upstream: %s)..."]
    assert sleeps == []
    # killed and reaped
    assert not Path(f"/proc/{script.pid_out.read_text().strip()}").exists()


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda p: p.write_text("#!/nonexistent/interpreter\n"), FileNotFoundError),
        (lambda p: p.mkdir(), PermissionError),
    ],
    ids=["missing-interpreter", "directory"],
)
def test_script_that_cannot_run_raises_the_os_error(tmp_path, monkeypatch, pid_file, make, error):
    path = tmp_path / "mitm.sh"
    make(path)
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", path)
    with pytest.raises(error):
        mitm.start_mitmproxy("http://h:1")


@pytest.mark.parametrize("kind", ["absent", "dangling-link"])
def test_missing_script(tmp_path, monkeypatch, pid_file, caplog, kind):
    path = tmp_path / "devops" / "mitm.sh"
    if kind == "dangling-link":
        path.parent.mkdir()
        path.symlink_to(tmp_path / "nowhere")
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", path)
    with pytest.raises(FileNotFoundError) as info:
        mitm.start_mitmproxy("http://h:1")
    assert str(info.value) == (
        f"mitm.sh not found at: {path}\nMake sure the devops/ directory is present in the repo root."
    )
    assert records(caplog) == []


def test_running_proxy_is_reused_without_the_script(tmp_path, monkeypatch, pid_file, caplog):
    pid_file.write_text(f"{os.getpid()}\n")
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", tmp_path / "absent" / "mitm.sh")
    assert mitm.start_mitmproxy("http://h:1", port=9000, web_port=9001) == (
        "http://127.0.0.1:9000", f"http://localhost:9001/?token={mitm.MITM_WEB_PASSWORD}",
    )
    assert mitm.start_mitmproxy("http://h:1", port=7000, web_port=7001)[0] == "http://127.0.0.1:7000"
    assert records(caplog) == [("INFO", "mitmproxy already running — reusing", ())] * 2


def test_running_check_looked_up_at_call_time(script, monkeypatch, caplog):
    script.write()
    monkeypatch.setattr(mitm, "is_mitmproxy_running", lambda: True)
    mitm.start_mitmproxy("http://h:1")
    assert script.args is None


def test_start_argument_types():
    with pytest.raises(TypeError, match="upstream_proxy"):
        mitm.start_mitmproxy(b"http://h:1")
    with pytest.raises(TypeError, match="port"):
        mitm.start_mitmproxy("http://h:1", port="8089")
    with pytest.raises(TypeError):
        mitm.start_mitmproxy("http://h:1", 8089)  # keyword-only


def test_stop_runs_script_and_ignores_its_status(script, caplog):
    script.write("echo bye\nexit 1\n", mode=0o755)
    assert mitm.stop_mitmproxy() is None
    assert script.args == [str(script.path), "--stop"]
    assert records(caplog) == [("INFO", "mitmproxy stopped", ())]


def test_stop_without_script_is_silent(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", tmp_path / "mitm.sh")
    assert mitm.stop_mitmproxy() is None
    assert records(caplog) == []


def test_stop_swallows_a_script_that_cannot_run(script, caplog):
    script.write(mode=0o644)
    assert mitm.stop_mitmproxy() is None
    assert stat.S_IMODE(script.path.stat().st_mode) == 0o644   # not touched by a stop
    assert script.args is None
    assert records(caplog) == []


def test_stop_swallows_a_timeout(script, caplog, monkeypatch):
    script.write("exec sleep 30\n", mode=0o755)
    short = ShortTimeout(1)
    monkeypatch.setattr(mitm, "subprocess", short)
    assert mitm.stop_mitmproxy() is None
    assert short.timeouts == [10]
    assert records(caplog) == []


@pytest.mark.parametrize("before, after", [
    (0o644, 0o755), (0o6644, 0o755), (0o744, 0o755), (0o711, 0o755), (0o4755, 0o755), (0o700, 0o755),
    (0o755, 0o755),
])
def test_own_script_gets_mode_755(script, sleeps, before, after):
    script.write(mode=before)
    mitm.start_mitmproxy("http://h:1")
    assert script.args is not None
    assert stat.S_IMODE(script.path.stat().st_mode) == after


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("mode, outcome", [(0o755, "ran"), (0o644, "PermissionError 13")])
def test_root_owned_script_started_by_another_user(open_dir, mode, outcome):
    """As an unprivileged user: root's script with its execute bits runs,
    its mode untouched; one without them is not this user's to change, so
    the system refuses to run it (EACCES), rather than the change being
    refused (EPERM)."""
    out = open_dir / "out"
    out.mkdir()
    os.chown(out, nobody(), -1)
    path = open_dir / "devops" / "mitm.sh"
    path.parent.mkdir()
    path.write_text(f"#!/bin/sh\necho ran > '{out / 'ran'}'\n")
    path.chmod(mode)

    def start() -> bool:
        mitm._MITM_SCRIPT = path
        mitm.MITM_PID_FILE = str(out / "mitmproxy.pid")
        mitm.time = SimpleNamespace(sleep=lambda seconds: None)
        try:
            mitm.start_mitmproxy("http://h:1")
            result = "ran"
        except OSError as exc:
            result = f"{type(exc).__name__} {exc.errno}"
        (out / "result").write_text(result)
        return True

    as_nobody(start)
    assert (out / "result").read_text() == outcome
    assert (out / "ran").exists() is (outcome == "ran")
    assert stat.S_IMODE(path.stat().st_mode) == mode


# ---- trusting the script ---------------------------------------------------

def give_away(path: Path) -> str:
    uid = nobody()
    os.chown(path, uid, -1, follow_symlinks=False)
    return f"{path} is owned by another user (uid {uid})"


def open_to_all(path: Path, mode: int = 0o777) -> str:
    path.chmod(mode)
    return f"{path} is writable by others"


def script_in_open_dir(tmp_path: Path, fake: FakeScript) -> tuple[Path, str]:
    """The path reaches a trusted script through a link in a directory anyone may write."""
    hall = tmp_path / "hall"
    hall.mkdir()
    (hall / "devops").symlink_to(fake.path.parent)
    return hall / "devops" / "mitm.sh", open_to_all(hall)


def link_to_planted_script(tmp_path: Path, fake: FakeScript) -> tuple[Path, str]:
    """A link in a trusted directory to a script in a directory anyone may write."""
    planted = tmp_path / "planted"
    planted.mkdir()
    fake.path.rename(planted / "mitm.sh")
    fake.path.symlink_to(planted / "mitm.sh")
    return fake.path, open_to_all(planted)


# Each case arranges the files and returns (the script path to use, why it is
# refused); the script itself lies in <tmp>/base/devops.
REFUSED = {
    "script-of-another-user": lambda t, f: (f.path, give_away(f.path)),
    "dir-of-another-user": lambda t, f: (f.path, give_away(f.path.parent)),
    "ancestor-of-another-user": lambda t, f: (f.path, give_away(t / "base")),
    "script-writable-by-others": lambda t, f: (f.path, open_to_all(f.path, 0o646)),
    "dir-writable-by-others": lambda t, f: (f.path, open_to_all(f.path.parent)),
    "ancestor-writable-by-others": lambda t, f: (f.path, open_to_all(t / "base")),
    "sticky-script-writable-by-others": lambda t, f: (f.path, open_to_all(f.path, 0o1646)),
    "link-in-a-dir-open-to-all": script_in_open_dir,
    "link-to-a-planted-script": link_to_planted_script,
}


@pytest.fixture
def base_script(tmp_path, pid_file, monkeypatch):
    fake = FakeScript(tmp_path / "base").write()
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", fake.path)
    return fake


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_untrusted_script_is_refused_and_never_runs(tmp_path, base_script, monkeypatch, caplog, case):
    path, reason = case(tmp_path, base_script)
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", path)
    mode = os.stat(path).st_mode
    refusal = ("ERROR", "Refusing to run %s: %s", (path, reason))

    with pytest.raises(RuntimeError) as info:
        mitm.start_mitmproxy("http://u:p@h:1")
    assert str(info.value) == f"Refusing to run {path}: {reason}"
    assert records(caplog) == [refusal]
    assert os.stat(path).st_mode == mode                      # no chmod either

    caplog.clear()
    assert mitm.stop_mitmproxy() is None
    assert records(caplog) == [refusal]

    assert base_script.args is None and not base_script.pid_out.exists()


def own_dir_under_sticky_dir(tmp_path: Path, fake: FakeScript) -> Path:
    (tmp_path / "base").chmod(0o1777)                         # like /tmp
    return fake.path


def link_between_trusted_places(tmp_path: Path, fake: FakeScript) -> Path:
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "devops").symlink_to(fake.path.parent)
    return tmp_path / "lib" / "devops" / "mitm.sh"


@pytest.mark.parametrize("case", [own_dir_under_sticky_dir, link_between_trusted_places],
                         ids=["own-dir-under-sticky-dir", "link-between-trusted-places"])
def test_trusted_script_runs(tmp_path, base_script, monkeypatch, sleeps, caplog, case):
    path = case(tmp_path, base_script)
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", path)
    mitm.start_mitmproxy("http://h:1")
    assert base_script.args[0] == str(path)
    assert stat.S_IMODE(base_script.path.stat().st_mode) == 0o755
    base_script.args_file.unlink()
    mitm.stop_mitmproxy()
    assert base_script.args == [str(path), "--stop"]
    assert not records(caplog, "ERROR")


def test_trust_check_goes_through_the_module_names(base_script, monkeypatch):
    """os is looked up at each use: a stat that reports another owner for
    the script's directory refuses it."""
    real_os = os
    devops = str(base_script.path.parent)

    class OtherOwner:
        def __getattr__(self, name):
            return getattr(real_os, name)

        @staticmethod
        def stat(path, *args, **kwargs):
            st = real_os.stat(path, *args, **kwargs)
            if str(path) == devops:
                return SimpleNamespace(st_mode=st.st_mode, st_uid=4242)
            return st

    monkeypatch.setattr(mitm, "os", OtherOwner())
    with pytest.raises(RuntimeError) as info:
        mitm.start_mitmproxy("http://h:1")
    assert str(info.value) == (
        f"Refusing to run {base_script.path}: {devops} is owned by another user (uid 4242)")
    assert base_script.args is None


# ---- SPKI pin, launch switches, trust variables ---------------------------

def make_ca(path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    key = path.parent / "ca.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
         "-out", str(path), "-days", "2", "-subj", "/CN=velmora test CA"],
        check=True, capture_output=True,
    )
    return path


def independent_spki_hash(cert: Path) -> str:
    """SHA-256 of the DER SubjectPublicKeyInfo, decoded from PEM in Python."""
    pem = subprocess.run(
        ["openssl", "x509", "-in", str(cert), "-pubkey", "-noout"],
        check=True, capture_output=True, text=True,
    ).stdout
    body = "".join(line for line in pem.splitlines() if line and not line.startswith("-----"))
    return base64.b64encode(hashlib.sha256(base64.b64decode(body)).digest()).decode()


@pytest.fixture(scope="module")
def ca_file(tmp_path_factory):
    return make_ca(tmp_path_factory.mktemp("ca") / "mitmproxy-ca-cert.pem")


def test_spki_hash_of_a_real_ca(ca_file, monkeypatch, caplog):
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(ca_file))
    spki = mitm.get_mitmproxy_ca_spki_hash()
    assert spki == independent_spki_hash(ca_file)
    assert len(spki) == 44 and spki.endswith("=")
    assert records(caplog) == [("INFO", "mitmproxy CA SPKI hash: %s", (spki,))]


def test_ca_path_with_spaces_and_shell_metacharacters(ca_file, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    odd = tmp_path / "my CAs; touch pwned1 | x" / "ca $(touch pwned2) `touch pwned3` 'q\" & .pem"
    odd.parent.mkdir()
    shutil.copy(ca_file, odd)
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(odd))
    assert mitm.get_mitmproxy_ca_spki_hash() == independent_spki_hash(ca_file)
    assert not list(tmp_path.glob("pwned*"))


@pytest.mark.parametrize("content", [b"this is not a certificate\n", b""], ids=["text", "empty"])
def test_not_a_certificate_is_a_failure(tmp_path, monkeypatch, caplog, content):
    bogus = tmp_path / "ca.pem"
    bogus.write_bytes(content)
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(bogus))
    assert mitm.get_mitmproxy_ca_spki_hash() is None
    [(level, msg, args)] = records(caplog)
    assert (level, msg) == ("WARNING", "Failed to extract SPKI hash: %s")
    assert args[0] and args[0] == args[0].strip()     # openssl's complaint, stripped


def test_openssl_missing_from_path(ca_file, tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(ca_file))
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    assert mitm.get_mitmproxy_ca_spki_hash() is None
    [(level, msg, args)] = records(caplog)
    assert (level, msg) == ("WARNING", "Failed to extract SPKI hash: %s")
    assert "openssl" in args[0]


@pytest.mark.parametrize("kind", ["absent", "directory"])
def test_ca_missing(tmp_path, monkeypatch, caplog, kind):
    ca = tmp_path / "ca.pem"
    if kind == "directory":
        ca.mkdir()
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(ca))
    assert mitm.get_mitmproxy_ca_spki_hash() is None
    assert records(caplog) == [("WARNING", "mitmproxy CA cert not found at %s", (str(ca),))]


def test_error_while_running_the_pipeline(ca_file, monkeypatch, caplog):
    class NoShell:
        TimeoutExpired = subprocess.TimeoutExpired

        @staticmethod
        def run(*args, **kwargs):
            raise OSError("cannot start /bin/sh")

    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(ca_file))
    monkeypatch.setattr(mitm, "subprocess", NoShell)
    assert mitm.get_mitmproxy_ca_spki_hash() is None
    [(level, msg, args)] = records(caplog)
    assert (level, msg) == ("WARNING", "Error extracting mitmproxy CA SPKI hash: %s")
    assert str(args[0]) == "cannot start /bin/sh"


def test_launch_args_pinned(ca_file, monkeypatch, caplog):
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(ca_file))
    args = mitm.get_mitm_launch_args()
    assert args == [f"--ignore-certificate-errors-spki-list={independent_spki_hash(ca_file)}"]
    assert records(caplog)[-1] == ("INFO", "MITM: using SPKI-pinned cert trust for mitmproxy CA", ())
    args.append("--mutated")
    assert len(mitm.get_mitm_launch_args()) == 1


FALLBACK = "MITM: could not extract mitmproxy CA hash, falling back to --ignore-certificate-errors"


@pytest.mark.parametrize("value", [None, ""])
def test_launch_args_fallback(monkeypatch, caplog, value):
    monkeypatch.setattr(mitm, "get_mitmproxy_ca_spki_hash", lambda: value)
    assert mitm.get_mitm_launch_args() == ["--ignore-certificate-errors"]
    assert records(caplog) == [("WARNING", FALLBACK, ())]


def test_launch_args_without_ca_file(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(tmp_path / "none.pem"))
    assert mitm.get_mitm_launch_args() == ["--ignore-certificate-errors"]
    assert records(caplog) == [
        ("WARNING", "mitmproxy CA cert not found at %s", (str(tmp_path / "none.pem"),)),
        ("WARNING", FALLBACK, ()),
    ]


TRUST_VARS = ("REQUESTS_CA_BUNDLE", "SSL_CERT_FILE", "CURL_CA_BUNDLE")


def test_trust_variables_set(ca_file, tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(ca_file))
    monkeypatch.delenv("REQUESTS_CA_BUNDLE", raising=False)
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "other.pem"))
    assert mitm.setup_mitmproxy_ssl_trust() is None
    assert [os.environ[v] for v in TRUST_VARS] == [str(ca_file)] * 3
    child = subprocess.run(
        ["sh", "-c", 'printf "%s\\n" "$REQUESTS_CA_BUNDLE" "$SSL_CERT_FILE" "$CURL_CA_BUNDLE"'],
        capture_output=True, text=True, check=True,
    )
    assert child.stdout.splitlines() == [str(ca_file)] * 3
    assert records(caplog) == [("INFO", "SSL trust configured for mitmproxy CA: %s", (str(ca_file),))]


def test_trust_variables_untouched_without_ca(tmp_path, monkeypatch, caplog):
    missing = str(tmp_path / "none.pem")
    monkeypatch.setattr(mitm, "MITM_CA_CERT", missing)
    monkeypatch.delenv("REQUESTS_CA_BUNDLE", raising=False)
    monkeypatch.setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt")
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    before = {v: os.environ.get(v) for v in TRUST_VARS}
    assert mitm.setup_mitmproxy_ssl_trust() is None
    assert {v: os.environ.get(v) for v in TRUST_VARS} == before
    assert records(caplog) == [
        ("WARNING", "mitmproxy CA cert not found at %s", (missing,)),
        ("WARNING", "SSL verification may fail for requests through mitmproxy", ()),
    ]


# ---- values fixed at import -----------------------------------------------

def import_mitm(env: dict, code: str = "print(mitm.MITM_WEB_PASSWORD)",
                before: str = "") -> subprocess.CompletedProcess:
    """velmora.mitm imported by a fresh interpreter with `env` (on top of ours,
    less the web token's variable), `before` run before the import and `code` after it."""
    base = {k: v for k, v in os.environ.items() if k != "VELMORA_MITM_WEB_PASSWORD"}
    script = (f"import sys\nsys.path.insert(0, {str(REPO_ROOT / 'python' / 'src')!r})\n{before}\n"
              f"from velmora import mitm\n{code}")
    return subprocess.run([sys.executable, "-c", script], env={**base, **env}, capture_output=True,
                          text=True, check=True, timeout=60)


@pytest.mark.parametrize(
    "password, expected",
    [(None, "home"), ("", "home"), ("hunter2-token", "hunter2-token")],
)
def test_settings_read_once_at_import(tmp_path, password, expected):
    env = {"HOME": str(tmp_path / "home"), "VELMORA_HOME": str(tmp_path / "velmora")}
    if password is not None:
        env["VELMORA_MITM_WEB_PASSWORD"] = password
    code = textwrap.dedent(
        """
        import os
        os.environ["HOME"] = "/elsewhere"
        os.environ["VELMORA_HOME"] = "/elsewhere"
        os.environ["VELMORA_MITM_WEB_PASSWORD"] = "changed-later"
        for v in (mitm.MITM_WEB_PASSWORD, mitm.MITM_CA_CERT, mitm._REPO_ROOT, mitm._MITM_SCRIPT,
                  mitm.MITM_PORT, mitm.MITM_WEB_PORT, mitm.MITM_PID_FILE):
            print(v)
        """
    )
    out = import_mitm(env, code)
    token_file = tmp_path / "velmora" / ".mitm_web_token"
    if expected == "home":
        expected = token_file.read_text().strip()
    else:
        assert not token_file.parent.exists()        # a given token leaves the home alone
    assert out.stdout.splitlines() == [
        expected,
        str(tmp_path / "home" / ".mitmproxy" / "mitmproxy-ca-cert.pem"),
        str(REPO_ROOT),
        str(REPO_ROOT / "devops" / "mitm.sh"),
        "8089",
        "8090",
        "/tmp/mitmproxy.pid",
    ]


# ---- the web UI token of each home ------------------------------------------

def test_each_home_keeps_a_token_of_its_own(tmp_path):
    """Made at the first import in a home (the home too), private to its
    owner, read by every later import; another home gets another."""
    user = tmp_path / "user"
    first = import_mitm({"HOME": str(user), "VELMORA_HOME": "~/first"}).stdout.strip()
    second = import_mitm({"HOME": str(user), "VELMORA_HOME": str(tmp_path / "a" / "second")}).stdout.strip()
    assert re.fullmatch(r"[0-9a-f]{32}", first) and re.fullmatch(r"[0-9a-f]{32}", second)
    assert first != second
    for home, token in ((user / "first", first), (tmp_path / "a" / "second", second)):
        file = home / ".mitm_web_token"
        assert sorted(p.name for p in home.iterdir()) == [".mitm_web_token"]
        assert file.read_text() == token + "\n"
        st = file.stat()
        assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.geteuid()
    again = import_mitm({"HOME": str(tmp_path / "other-user"), "VELMORA_HOME": str(user / "first")})
    assert again.stdout.strip() == first
    # the default home is ~/.velmora
    default = import_mitm({"HOME": str(user), "VELMORA_HOME": ""}).stdout.strip()
    assert (user / ".velmora" / ".mitm_web_token").read_text() == default + "\n"


def test_first_imports_at_the_same_moment_agree(tmp_path):
    """Eight processes meet a home without a token at once: one token, one file."""
    home = tmp_path / "home"
    wait = "import sys\nsys.stdin.read(1)\nsys.path.insert(0, sys.argv[1])\n" \
           "from velmora import mitm\nprint(mitm.MITM_WEB_PASSWORD)\n"
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_MITM_WEB_PASSWORD"}
    env["VELMORA_HOME"] = str(home)
    procs = [subprocess.Popen([sys.executable, "-c", wait, str(REPO_ROOT / "python" / "src")],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for _ in range(8)]
    try:
        for proc in procs:       # all of them started and waiting: go
            proc.stdin.write("x")
            proc.stdin.flush()
        tokens = {proc.communicate(timeout=60)[0].strip() for proc in procs}
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
    assert [p.returncode for p in procs] == [0] * 8
    assert len(tokens) == 1
    assert sorted(p.name for p in home.iterdir()) == [".mitm_web_token"]
    assert (home / ".mitm_web_token").read_text() == tokens.pop() + "\n"


def test_home_that_cannot_keep_a_token(tmp_path):
    """The import still works: this process has a token of its own, and says so."""
    (tmp_path / "afile").write_text("")
    home = tmp_path / "afile" / "home"
    out = import_mitm({"VELMORA_HOME": str(home)}, before="import logging\nlogging.basicConfig()")
    assert re.fullmatch(r"[0-9a-f]{32}\n", out.stdout)
    assert out.stderr.startswith(f"WARNING:velmora.mitm:Could not keep the web UI token in "
                                 f"{home / '.mitm_web_token'} (")
    assert out.stderr.rstrip().endswith("); this process uses one of its own")


def test_start_defaults_bound_at_definition(monkeypatch):
    monkeypatch.setattr(mitm, "MITM_PORT", 1)
    assert mitm.start_mitmproxy.__kwdefaults__ == {"port": 8089, "web_port": 8090}
