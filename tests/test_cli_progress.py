"""Progress, quiet runs and clean stops of `velmora setup`, driven as a
person drives it: in a real pseudo-terminal, through a pipe, and by signals,
against the local CDN slowed down.
"""

from __future__ import annotations

import errno
import fcntl
import io
import os
import re
import select
import signal
import struct
import subprocess
import termios
import time
from pathlib import Path

import pytest

from cli_release import CliRelease, cli_env, command, run_cli
from fontpack import wait_until
from velmora._cli_progress import Progress, Screen
from velmora.updater import freshen

MB = 1048576


@pytest.fixture
def slow_release(cdn, tmp_path):
    release = CliRelease(cdn, tmp_path)
    release.serve(slow=0.04)  # the 3 MB archive takes about two seconds
    return release


def run_in_terminal(args: list, env: dict, cwd: Path, columns: int = 120) -> tuple[int, str]:
    """Run the command with a pseudo-terminal as its standard streams; returns
    its exit status and everything it wrote there."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    proc = subprocess.Popen(command(*args), env=cli_env(env), cwd=cwd, stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True)
    os.close(slave)
    chunks = []
    deadline = time.monotonic() + 300
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1.0)
            if not ready:
                continue
            try:
                data = os.read(master, 65536)
            except OSError as exc:
                if exc.errno == errno.EIO:  # every writer closed the terminal
                    break
                raise
            if not data:
                break
            chunks.append(data)
    finally:
        os.close(master)
        if proc.poll() is None and time.monotonic() >= deadline:
            proc.kill()
        proc.wait()
    return proc.returncode, b"".join(chunks).decode("utf-8", "replace")


def bar_frames(output: str, label: str) -> list[str]:
    return [frame for frame in re.split(r"[\r\n]", output) if frame.startswith(f"   {label} ")]


@pytest.mark.parametrize("extra_env, colour", [({}, True), ({"NO_COLOR": "1"}, False)],
                         ids=["colour", "NO_COLOR"])
def test_a_terminal_shows_a_live_bar(slow_release, tmp_path, extra_env, colour):
    env = dict(slow_release.env(tmp_path / "home"), **extra_env)
    code, output = run_in_terminal(["setup"], env, tmp_path)
    assert code == 0, output
    frames = bar_frames(output, "browser")
    percents = [float(re.search(r" (\d+\.\d)%", frame).group(1)) for frame in frames]
    assert len(set(percents)) >= 3, output  # redrawn as the bytes came in
    assert percents == sorted(percents) and percents[-1] == 100.0
    size = f"{len(slow_release.archive) / MB:.1f} MB"
    assert f"{size} / {size}" in frames[-1]
    assert re.search(r"\d+\.\d MB/s +\d+:\d\d left", output), output  # rate and time left while running
    assert "done in" in frames[-1]
    # The database announces its size; the font pack's size is unknown until it is there.
    assert bar_frames(output, "GeoLite2")[-1].split("]")[1].split()[0] == "100.0%"
    assert re.match(r"   font pack +\d+\.\d MB ", bar_frames(output, "font pack")[-1])
    assert ("\033[32m" in output) is colour
    # The library's own lines never share a line with the bar.
    for segment in re.split(r"[\r\n]", output):
        if "Download complete!" in segment:
            assert segment.startswith("Download complete!")
    assert "Browser:  " in output and "velmora: error" not in output


def test_quiet_is_silent_in_a_terminal(slow_release, tmp_path):
    code, output = run_in_terminal(["setup", "-q"], slow_release.env(tmp_path / "home"), tmp_path)
    assert code == 0
    assert output == ""
    assert (tmp_path / "home" / "chromium" / "chrome").is_file()


def test_a_pipe_gets_a_plain_line_at_each_ten_percent(slow_release, tmp_path):
    result = run_cli("setup", env=slow_release.env(tmp_path / "home"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    steps = [int(re.match(r"   browser: (\d+)% \(", line).group(1))
             for line in result.stdout.splitlines() if line.startswith("   browser: ")]
    assert len(steps) >= 3 and steps == sorted(set(steps)) and steps[-1] == 100
    assert all(step % 10 == 0 for step in steps)
    assert "\r" not in result.stdout and "\033" not in result.stdout
    assert f"   browser: 100% ({len(slow_release.archive) / MB:.1f} MB of " in result.stdout
    assert f"   GeoLite2: 100% ({len(slow_release.mmdb) / MB:.1f} MB of " in result.stdout
    assert re.search(r"(?m)^   font pack: \d+\.\d MB$", result.stdout)  # size unknown: the count at the end


@pytest.mark.parametrize("option, library_lines", [("-q", False), ("--no-progress", True)])
def test_no_progress_lines_with_quiet_or_no_progress(slow_release, tmp_path, option, library_lines):
    result = run_cli("setup", option, env=slow_release.env(tmp_path / "home"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "   browser: " not in result.stdout
    assert ("Downloading Chromium binary" in result.stdout) is library_lines
    assert ("Browser:  " in result.stdout) is library_lines
    if not library_lines:
        assert result.stdout == "" and result.stderr == ""


def _children(pid: int, name: str) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        comm, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if comm == name and int(rest[1]) == pid:
            found.append(int(entry))
    return found


@pytest.mark.parametrize("signum, status, word", [
    (signal.SIGTERM, 143, "terminated"), (signal.SIGHUP, 129, "terminated"), (signal.SIGINT, 130, "interrupted"),
], ids=["SIGTERM", "SIGHUP", "SIGINT"])
def test_a_stop_signal_mid_download_ends_curl_and_the_next_run_resumes(cdn, tmp_path, signum, status, word):
    release = CliRelease(cdn, tmp_path)
    release.serve(slow=0.5)  # about 25 seconds for the archive
    env = release.env(tmp_path / "home")
    proc = subprocess.Popen(command("setup"), env=cli_env(env), cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        partial = tmp_path / "home" / ".chromium-download" / release.archive_path.rsplit("/", 1)[1]
        wait_until(lambda: _children(proc.pid, "curl") and partial.exists() and partial.stat().st_size > 0,
                   "curl receiving the archive")
        [curl] = _children(proc.pid, "curl")
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == status
    assert err == f"velmora: error: {word}\n"
    assert not Path(f"/proc/{curl}").exists()  # ended and reaped
    assert not _children(proc.pid, "curl")
    have = partial.stat().st_size
    assert 0 < have < len(release.archive)

    release.serve()  # full speed: the next run continues the partial file
    again = run_cli("setup", env=env, cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    ranges = [headers.get("Range") for method, path, headers in cdn.requests
              if method == "GET" and path == release.archive_path]
    assert ranges[-1] == f"bytes={have}-"
    assert "(installed v1.0.0 build 1)" in again.stdout


@pytest.mark.parametrize("args", [["mitm", "status"], ["status"], ["--help"]])
def test_a_closed_stdout_ends_quietly(tmp_path, args):
    read_end, write_end = os.pipe()
    os.close(read_end)  # nobody reads: the first write fails with EPIPE
    try:
        result = subprocess.run(command(*args), stdout=write_end, stderr=subprocess.PIPE, text=True,
                                env=cli_env({"VELMORA_HOME": str(tmp_path / "home")}), cwd=tmp_path,
                                timeout=60)
    finally:
        os.close(write_end)
    assert result.stderr == ""
    assert result.returncode in (0, 141)


# ---------------------------------------------------------------------------
# the display itself, fed by a stand-in for the library's calls
# ---------------------------------------------------------------------------

def feed(progress: Progress, what: str, total, steps) -> None:
    for done in steps:
        progress(what, done, total)


def test_plain_lines_once_per_ten_percent_and_a_resumed_start_is_not_progress():
    stream = io.StringIO()
    progress = Progress(Screen(stream), "lines")
    feed(progress, "chromium", 100 * MB, [0, 5 * MB, 12 * MB, 13 * MB, 35 * MB, 99 * MB, 100 * MB, 100 * MB])
    feed(progress, "fonts", 10 * MB, [4 * MB, 6 * MB, 10 * MB])  # resumed at 40 %
    feed(progress, "geolite2", None, [0, 5 * MB, 11 * MB, 25 * MB, 26 * MB])
    progress.finish()
    feed(progress, "fonts", None, [0, 20 * MB])
    progress.finish()  # the last count was shown already
    assert stream.getvalue().splitlines() == [
        "   browser: 10% (12.0 MB of 100.0 MB)",
        "   browser: 30% (35.0 MB of 100.0 MB)",
        "   browser: 90% (99.0 MB of 100.0 MB)",
        "   browser: 100% (100.0 MB of 100.0 MB)",
        "   font pack: 60% (6.0 MB of 10.0 MB)",
        "   font pack: 100% (10.0 MB of 10.0 MB)",
        "   GeoLite2: 11.0 MB",
        "   GeoLite2: 25.0 MB",
        "   GeoLite2: 26.0 MB",
        "   font pack: 20.0 MB",
    ]


def test_the_bar_closes_its_line_before_other_output(monkeypatch):
    monkeypatch.delenv("NO_COLOR", raising=False)
    stream = io.StringIO()
    screen = Screen(stream)
    progress = Progress(screen, "bar")
    progress("geolite2", 0, None)
    progress("geolite2", 3 * MB, None)
    screen.library_stream().write("GeoLite2 database downloaded (3MB)\n")
    progress("chromium", 0, 2 * MB)
    progress("chromium", 2 * MB, 2 * MB)
    text = stream.getvalue()
    assert text.startswith("\r   GeoLite2  0.0 MB")
    assert "\nGeoLite2 database downloaded (3MB)\n\r   browser   [" in text
    assert text.endswith("\n") and "100.0%  2.0 MB / 2.0 MB" in text


def test_setup_binds_the_hook_for_its_run_only(monkeypatch, tmp_path, capsys):
    """A stand-in for the library's downloads calls freshen.progress_hook."""
    from velmora import __main__ as cli

    seen = []

    def fake_step(*args, **kw):
        hook = freshen.progress_hook
        seen.append(hook)
        if hook is not None:
            hook("geolite2", 0, 4 * MB)
            hook("geolite2", 4 * MB, 4 * MB)
        return cli._outcome("geolite2", state="current", line="stand-in")

    monkeypatch.setattr(cli, "_setup_browser", fake_step)
    monkeypatch.setattr(cli, "_setup_fonts", fake_step)
    monkeypatch.setattr(cli, "_setup_geolite2", fake_step)
    monkeypatch.setenv("VELMORA_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(freshen, "CDN_BASE_URL", "http://127.0.0.1:9")
    from velmora.updater import buildbook

    monkeypatch.setattr(buildbook, "SPACES_BASE_URL", "http://127.0.0.1:9")
    monkeypatch.setattr(buildbook, "MANIFEST_URL", "http://127.0.0.1:9/m.json")
    assert cli.main(["setup"]) == 0
    assert len(seen) == 3 and all(isinstance(hook, Progress) for hook in seen)
    assert freshen.progress_hook is None
    assert capsys.readouterr().out.count("   GeoLite2: 100% (4.0 MB of 4.0 MB)\n") == 3
    assert cli.main(["setup", "--no-progress"]) == 0
    assert seen[-1] is None
