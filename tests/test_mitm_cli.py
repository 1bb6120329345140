"""`velmora mitm start` and `velmora mitm status` facing a proxy that already
runs: the ports it really uses come from the process the PID file names, a
real child process here that carries mitmweb's port options on its command
line and listens (or not) on those ports; the web UI's token from the home
that started it, named beside the PID file as mitm.sh names it."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from velmora import mitm, paths
from velmora.__main__ import main

pytestmark = pytest.mark.process

LISTENER = """\
import os, socket, sys, time
for port in filter(None, os.environ["BIND"].split(",")):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(port)))
    s.listen()
    globals().setdefault("socks", []).append(s)
print("ready", flush=True)
time.sleep(300)
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def sandbox(tmp_path, monkeypatch):
    """PID file, CA and a script that records whether it ran, all in tmp_path."""
    monkeypatch.setattr(mitm, "MITM_PID_FILE", str(tmp_path / "mitmproxy.pid"))
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(tmp_path / "ca.pem"))
    script = tmp_path / "devops" / "mitm.sh"
    script.parent.mkdir()
    script.write_text(f"#!/bin/sh\necho \"$@\" >> '{tmp_path / 'ran'}'\n")
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", script)
    return tmp_path


THIS_HOME = object()


def write_starter(sandbox: Path, pid: int, home, token: str = "home") -> None:
    """What mitm.sh writes beside the PID file: who started the proxy."""
    home = paths.get_home() if home is THIS_HOME else home
    (sandbox / "mitmproxy.pid.home").write_text(f"pid={pid}\nhome={home}\ntoken={token}\n")


@pytest.fixture
def proxy(sandbox):
    """Starts a stand-in proxy: proxy(option_style, listening, started_from)
    -> (port, web port); started from this home unless `started_from` says
    another (None: nothing names it)."""
    procs = []

    def start(style: str = "separate", listening: bool = True, started_from=THIS_HOME) -> tuple[int, int]:
        port, web_port = free_port(), free_port()
        if style == "separate":
            options = ["--listen-port", str(port), "--web-port", str(web_port)]
        else:
            options = [f"--listen-port={port}", f"--web-port={web_port}"]
        env = {**os.environ, "BIND": f"{port},{web_port}" if listening else ""}
        proc = subprocess.Popen([sys.executable, "-c", LISTENER, "--mode", "upstream:http://h:1",
                                 *options], env=env, stdout=subprocess.PIPE, text=True)
        procs.append(proc)
        assert proc.stdout.readline() == "ready\n"
        (sandbox / "mitmproxy.pid").write_text(f"{proc.pid}\n")
        if started_from is not None:
            write_starter(sandbox, proc.pid, started_from)
        return port, web_port

    yield start
    for proc in procs:
        proc.kill()
        proc.wait()


def status(capsys) -> dict[str, str]:
    assert main(["mitm", "status"]) == 0
    out = capsys.readouterr().out
    return {k.strip(): v.strip() for k, _, v in (line.partition(":") for line in out.splitlines())}


@pytest.mark.parametrize("style", ["separate", "joined"])
def test_status_shows_the_ports_the_proxy_listens_on(proxy, capsys, style):
    port, web_port = proxy(style)
    shown = status(capsys)
    assert (shown["mitmproxy"], shown["proxy port"], shown["web UI port"], shown["web UI"]) == (
        "running", str(port), str(web_port), f"http://localhost:{web_port}/?token={mitm.MITM_WEB_PASSWORD}")


def test_status_without_a_proxy_shows_the_default_ports(sandbox, capsys):
    shown = status(capsys)
    assert (shown["mitmproxy"], shown["proxy port"], shown["web UI port"]) == (
        "not running", "8089", "8090")


def test_status_of_a_process_not_listening_on_its_ports(proxy, capsys):
    proxy(listening=False)
    shown = status(capsys)
    assert (shown["mitmproxy"], shown["proxy port"], shown["web UI port"]) == (
        "running", "unknown", "unknown")


def test_start_on_other_ports_than_the_running_proxy_fails(proxy, sandbox, capsys):
    port, web_port = proxy()
    other, other_web = free_port(), free_port()
    assert main(["mitm", "start", "http://u:p@h:1", "--port", str(other),
                 "--web-port", str(other_web)]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == (
        f"velmora: error: mitmproxy already runs with proxy port {port} and web UI port "
        f"{web_port}, not {other} and {other_web}; stop it first ('velmora mitm stop')\n")
    assert not (sandbox / "ran").exists()


def test_start_on_the_running_proxys_ports_reuses_it(proxy, sandbox, capsys):
    port, web_port = proxy()
    assert main(["mitm", "start", "http://h:1", "--port", str(port),
                 "--web-port", str(web_port)]) == 0
    assert capsys.readouterr().out == (
        f"proxy:  http://127.0.0.1:{port}\n"
        f"web UI: http://localhost:{web_port}/?token={mitm.MITM_WEB_PASSWORD}\n")
    assert not (sandbox / "ran").exists()


# ---- the web UI of a proxy another home started ------------------------------------

def this_homes_token() -> str:
    return (paths.get_home() / ".mitm_web_token").read_text().strip()


# (what mitm.sh wrote beside the PID file, the web UI line after the URL, "started from")
STARTERS = {
    "this-home": (("this", "home"), "?token={this}", "{this_home} (this home)"),
    "another-home": (("other", "home"), "?token=0ther-home-t0ken", "{other}"),
    "another-home-token-from-its-environment": (
        ("other", "environment"),
        " (token unknown here: the run that started it from {other} gave it in VELMORA_MITM_WEB_PASSWORD)",
        "{other}"),
    "another-home-without-its-token": (
        ("gone", "home"),
        " (token unknown here: it is the one of {gone}, which cannot be read: No such file or directory)",
        "{gone}"),
    "nothing-names-it": (None, " (token unknown here: nothing says which home started it)", "unknown"),
    "names-another-process": (("stale", "home"), " (token unknown here: nothing says which home started it)",
                              "unknown"),
}


@pytest.mark.parametrize("case", STARTERS)
def test_status_shows_the_web_ui_of_the_home_that_started_it(proxy, sandbox, tmp_path, capsys, case):
    """From any home: the running proxy's web UI with its starter's token,
    or, where this home cannot know it, the URL without it and whose it is:
    never a URL that answers 403."""
    starter, after_url, started = STARTERS[case]
    other, gone = tmp_path / "other-home", tmp_path / "gone-home"
    other.mkdir()
    (other / ".mitm_web_token").write_text("0ther-home-t0ken\n")
    _, web_port = proxy(started_from=None)
    pid = int((sandbox / "mitmproxy.pid").read_text())
    if starter is not None:
        where, token = starter
        home = {"this": paths.get_home(), "other": other, "gone": gone, "stale": other}[where]
        write_starter(sandbox, 1 if where == "stale" else pid, home, token)
    names = {"this": this_homes_token(), "this_home": paths.get_home(), "other": other, "gone": gone}

    shown = status(capsys)
    assert shown["web UI"] == f"http://localhost:{web_port}/" + after_url.format(**names)
    assert shown["started from"] == started.format(**names)
