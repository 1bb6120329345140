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
import shlex
import shutil
import signal
import struct
import subprocess
import termios
import threading
import time
from pathlib import Path

import pytest

from cli_release import CliRelease, cli_env, command, run_cli
from fontpack import wait_until
from reaper import in_group, kill_group
from velmora._cli.items import size
from velmora._cli.progress import Progress, Screen, _Download, visible_length
from velmora.updater import freshen

MB = 1048576
ESCAPE = re.compile(r"\033\[[0-9;?]*[A-Za-z]")
LABELS = ("browser", "font pack", "GeoLite2")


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
    chunks = []
    deadline = time.monotonic() + 300
    try:
        # a session of its own: the terminal can be its controlling one
        with in_group(command(*args), env=cli_env(env), cwd=cwd, stdin=slave, stdout=slave, stderr=slave,
                      start_new_session=True) as proc:
            os.close(slave)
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
            proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        os.close(master)
    return proc.returncode, b"".join(chunks).decode("utf-8", "replace")


def bar_frames(output: str, label: str) -> list[str]:
    """The rows of `label` drawn into the terminal, in order, without their escapes."""
    frames = (ESCAPE.sub("", frame) for frame in re.split(r"[\r\n]", output))
    return [frame for frame in frames if frame.startswith(f"   {label} ")]


class Pane:
    """A tmux pane of a given size running the command, as a person's
    terminal: the screen as shown (capture-pane) and every byte the command
    wrote (pipe-pane).  A server of its own, ended with its processes."""

    def __init__(self, tmp_path: Path, columns: int, rows: int = 100) -> None:
        if shutil.which("tmux") is None:
            pytest.fail("tmux is needed (scripts/lib.sh installs it)")
        self.dir = tmp_path / "pane"
        self.dir.mkdir()
        self.columns, self.rows = columns, rows
        self.socket = self.dir / "tmux.sock"
        self.pids: list[int] = []  # the server's and the command's process groups

    def tmux(self, *args: str, env: dict | None = None) -> str:
        return subprocess.run(["tmux", "-u", "-f", os.devnull, "-S", str(self.socket), *args], env=env,
                              capture_output=True, text=True, check=True, timeout=60).stdout

    def start(self, args: list, env: dict, cwd: Path) -> None:
        go, status = self.dir / "go", self.dir / "status"
        # The command waits until its output is recorded, and leaves its exit status.
        script = (f"while [ ! -e {shlex.quote(str(go))} ]; do sleep 0.05; done; "
                  f"cd {shlex.quote(str(cwd))}; {shlex.join(command(*args))}; "
                  f"echo $? > {shlex.quote(str(status))}.new; mv {shlex.quote(str(status))}.new "
                  f"{shlex.quote(str(status))}; sleep 600")
        self.tmux("new-session", "-d", "-s", "velmora", "-x", str(self.columns), "-y", str(self.rows),
                  "sh", "-c", script, env=cli_env(env))
        self.pids = [int(pid) for pid in self.tmux("display-message", "-p", "-t", "velmora",
                                                   "#{pid} #{pane_pid}").split()]
        self.tmux("pipe-pane", "-o", "-t", "velmora", f"cat >> {shlex.quote(str(self.dir / 'raw'))}")
        go.touch()

    def resize(self, columns: int) -> None:
        self.columns = columns
        self.tmux("resize-window", "-t", "velmora", "-x", str(columns), "-y", str(self.rows))

    def drag(self, columns: int, step: int = 2) -> None:
        """Resize as a window edge dragged does: a column or two at a time, as fast as tmux takes it."""
        for width in range(self.columns, columns, step if columns > self.columns else -step):
            self.resize(width)
        self.resize(columns)

    def screen(self, joined: bool = False) -> list[str]:
        """The rows on the screen and above it; `joined`: the rows a wrap split, joined."""
        text = self.tmux("capture-pane", "-p", "-t", "velmora", "-S", "-", "-E", "-", *(["-J"] if joined else []))
        return [row.rstrip(" ") for row in text.rstrip("\n").split("\n")]  # -J keeps blank cells

    def wait(self) -> int:
        status = self.dir / "status"
        wait_until(status.exists, "the command to end in the tmux pane", timeout=300, interval=0.1)
        return int(status.read_text())

    def raw(self) -> str:
        wait_until(lambda: (self.dir / "raw").exists(), "the recorded output", timeout=30, interval=0.1)
        return (self.dir / "raw").read_bytes().decode("utf-8", "replace")

    def close(self) -> None:
        subprocess.run(["tmux", "-S", str(self.socket), "kill-server"], capture_output=True, timeout=60)
        for pid in self.pids:  # each leads a session: its group goes with it
            kill_group(pid)


@pytest.fixture
def pane(tmp_path):
    panes = []

    def make(columns: int) -> Pane:
        panes.append(Pane(tmp_path, columns))
        return panes[-1]

    yield make
    for p in panes:
        p.close()


def progress_rows(rows: list[str]) -> tuple[dict, list]:
    """The rows of each download's display, and every row with a piece of a bar."""
    found = {label: [row for row in rows if row.startswith(f"   {label} ")] for label in LABELS}
    pieces = [row for row in rows if re.search(r"[█░]|MB/s| left$|done in ", row)]
    return found, pieces


def assert_one_row_each(pane: Pane, fonts_size: int) -> None:
    """The screen holds one row per download, within the width, complete."""
    rows = pane.screen(joined=True)
    found, pieces = progress_rows(rows)
    for label in LABELS:
        assert len(found[label]) == 1, "\n".join(rows)
        assert len(found[label][0]) <= pane.columns - 1, "\n".join(rows)  # not wrapped
    assert sorted(pieces) == sorted(row for label in LABELS for row in found[label]), "\n".join(rows)
    for label in LABELS:  # the font pack's size too: the server announces it
        assert re.search(r" 100(\.0)?%", found[label][0]), found[label]


@pytest.mark.process
@pytest.mark.parametrize("columns, extra_env", [
    (40, {}), (60, {"NO_COLOR": "1"}), (80, {}), (120, {}),
], ids=["40", "60-NO_COLOR", "80", "120"])
def test_a_terminal_shows_one_live_row_per_download(slow_release, tmp_path, pane, columns, extra_env):
    term = pane(columns)
    term.start(["setup"], dict(slow_release.env(tmp_path / "home"), **extra_env), tmp_path)
    assert term.wait() == 0, "\n".join(term.screen())
    output = term.raw()
    assert_one_row_each(term, len(slow_release.cdn.routes[CliRelease.FONTS].body))
    for label in LABELS:  # every frame drawn fits the width
        assert all(len(frame) <= columns - 1 for frame in bar_frames(output, label)), label
    frames = bar_frames(output, "browser")
    percents = [float(re.search(r" (\d+\.\d)%", frame).group(1)) for frame in frames]
    assert len(set(percents)) >= 3, output  # redrawn as the bytes came in
    assert percents == sorted(percents) and percents[-1] == 100.0
    if columns >= 80:  # room for everything: bytes, rate and time left
        whole = size(len(slow_release.archive))
        assert f"{whole} / {whole}" in frames[-1] and "done in" in frames[-1]
        assert any(re.search(r"[\d.]+ [kM]B/s +\d+:\d\d left$", frame) for frame in frames), output
        # The font pack's size comes with its answer: a percentage and the time left too.
        fonts = bar_frames(output, "font pack")
        assert any(re.search(r"\d+\.\d%  .* left$", frame) for frame in fonts), fonts
    if columns == 40:
        assert all(re.fullmatch(r"   browser   \[[█░]+\] +\d+\.\d%", frame) for frame in frames), frames
    assert ("\033[32m" in output) is (not extra_env)
    # The run's own lines never share a row with a bar.
    for row in term.screen(joined=True):
        for text in ("Browser: installing", "Fonts: downloading", "GeoLite2: downloading"):
            assert text not in row or row.startswith(text), row
    assert "velmora: error" not in output


@pytest.mark.process
def test_a_resize_during_a_download_keeps_one_row(cdn, tmp_path, pane):
    release = CliRelease(cdn, tmp_path)
    # The archive's second half waits for the test: the bar stands at about 50 %
    # while the terminal is resized (curl's progress is still polled).  The
    # whole scrollback is looked at: no piece of an old row may stay behind.
    gate = threading.Event()
    archive, chunk = release.archive, 64 << 10

    def held_body():
        for i in range(0, len(archive), chunk):
            if i >= len(archive) // 2:
                gate.wait(300)
            yield archive[i:i + chunk]

    cdn.route(release.archive_path, held_body, content_length=len(archive))
    term = pane(120)
    try:
        term.start(["setup"], release.env(tmp_path / "home"), tmp_path)
        # Narrowed as a window edge dragged does, and at once; widened.
        for columns, step in ((50, term.drag), (80, term.resize), (60, term.drag), (40, term.resize)):
            step(columns)

            def one_row_at_half() -> bool:
                rows = term.screen(joined=True)
                found, pieces = progress_rows(rows)
                return (len(found["browser"]) == 1 and pieces == found["browser"]
                        and len(found["browser"][0]) <= columns - 1 and re.search(r" \d\d\.\d%", found["browser"][0]))

            try:
                wait_until(one_row_at_half, f"one bar row of at most {columns - 1} cells", timeout=120, interval=0.1)
            except AssertionError as e:
                raise AssertionError("\n".join([str(e), *term.screen(), "-- raw:", repr(term.raw()[-3000:])])) from None
            rows = term.screen(joined=True)
            bar = next(i for i, row in enumerate(rows) if row.startswith("   browser "))
            assert rows[bar - 2:bar] == ["Browser: installing v1.0.0 build 1 (nothing installed)",
                                         f"   downloading {release.archive_path.rsplit('/', 1)[1]} (3.0 MB)"], rows
    finally:
        gate.set()
    assert term.wait() == 0, "\n".join(term.screen())
    assert_one_row_each(term, len(cdn.routes[CliRelease.FONTS].body))


@pytest.mark.process
def test_quiet_is_silent_in_a_terminal(slow_release, tmp_path):
    code, output = run_in_terminal(["setup", "-q"], slow_release.env(tmp_path / "home"), tmp_path)
    assert code == 0
    assert output == ""
    assert (tmp_path / "home" / "chromium" / "chrome").is_file()


@pytest.mark.process
@pytest.mark.parametrize("slow", [0.0, 0.04], ids=["fast", "slow"])
def test_a_pipe_gets_every_ten_percent_line_once_in_order(cdn, tmp_path, slow):
    release = CliRelease(cdn, tmp_path)
    release.serve(slow=slow)
    result = run_cli("setup", env=release.env(tmp_path / "home"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("velmora setup in ")  # progress goes to stderr, the summary alone here
    fonts = len(cdn.routes[CliRelease.FONTS].body)
    for label, total in (("browser", len(release.archive)), ("font pack", fonts), ("GeoLite2", len(release.mmdb))):
        lines = [line for line in result.stderr.splitlines() if line.startswith(f"   {label}: ")]
        every = [f"   {label}: {n}% ({size(total * n / 100)} of {size(total)})" for n in range(10, 101, 10)]
        # Every 10 % crossed, in order; a download that came whole in one piece has its one line.
        assert lines in (every, every[-1:]), result.stderr
        if slow and label != "GeoLite2":
            assert lines == every
    # The 2.5 kB database: its one line, in kB.
    assert [line for line in result.stderr.splitlines() if line.startswith("   GeoLite2: ")] == [
        f"   GeoLite2: 100% ({size(len(release.mmdb))} of {size(len(release.mmdb))})"]
    assert "\r" not in result.stderr and "\033" not in result.stderr


@pytest.mark.process
@pytest.mark.parametrize("option, own_lines", [("-q", False), ("--no-progress", True)])
def test_no_progress_lines_with_quiet_or_no_progress(slow_release, tmp_path, option, own_lines):
    result = run_cli("setup", option, env=slow_release.env(tmp_path / "home"), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "   browser: " not in result.stdout + result.stderr
    assert ("Browser: installing v1.0.0 build 1" in result.stderr) is own_lines
    assert ("Browser:  " in result.stdout) is own_lines
    if not own_lines:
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
    assert out == ""  # no summary
    # What the next run continues is said, then why the run ended.
    assert err.splitlines()[-2:] == [
        f"   the partial download of the browser is kept ({size(partial.stat().st_size)}): the next run continues it",
        f"velmora: error: {word}"], err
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
    assert (f"   continuing the partial download kept from before ({size(have)} of {size(len(release.archive))} "
            "already here)") in again.stderr.splitlines()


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


def test_plain_lines_for_every_ten_percent_crossed_and_a_resumed_start_is_not_progress():
    stream = io.StringIO()
    progress = Progress(Screen(stream), "lines")
    feed(progress, "chromium", 100 * MB, [0, 5 * MB, 12 * MB, 13 * MB, 35 * MB, 99 * MB, 100 * MB, 100 * MB])
    feed(progress, "fonts", 10 * MB, [4 * MB, 6 * MB, 10 * MB])  # resumed at 40 %
    feed(progress, "geolite2", None, [0, 5 * MB, 11 * MB, 25 * MB, 26 * MB])
    progress.finish()
    feed(progress, "fonts", None, [0, 20 * MB])
    progress.finish()  # the last count was shown already
    assert stream.getvalue().splitlines() == [
        *(f"   browser: {n}% ({size(n * MB)} of 100 MB)" for n in range(10, 101, 10)),
        *(f"   font pack: {n}% ({n // 10}.0 MB of 10.0 MB)" for n in range(50, 101, 10)),
        "   GeoLite2: 11.0 MB",
        "   GeoLite2: 25.0 MB",
        "   GeoLite2: 26.0 MB",
        "   font pack: 20.0 MB",
    ]


@pytest.mark.parametrize("mode", ["bar", "lines"])
def test_a_finished_downloads_last_count_reported_again_is_not_a_new_download(monkeypatch, mode):
    monkeypatch.setenv("COLUMNS", "80")
    stream = io.StringIO()
    progress = Progress(Screen(stream), mode)
    # The database reports its last count twice; a partial that is already
    # whole is reported at once, twice.
    feed(progress, "geolite2", 4 * MB, [0, 2 * MB, 4 * MB, 4 * MB])
    feed(progress, "chromium", 2 * MB, [2 * MB, 2 * MB])
    feed(progress, "geolite2", 4 * MB, [0, 4 * MB])  # downloaded again: a new download
    progress.finish()
    rows = [ESCAPE.sub("", row).rstrip("\r").split("\r")[-1] for row in stream.getvalue().split("\n")[:-1]]
    if mode == "bar":
        assert [row.split("[")[0] for row in rows] == ["   GeoLite2  ", "   browser   ", "   GeoLite2  "]
        assert all("100.0%" in row for row in rows)
    else:
        # the second download came whole in one piece: its one line
        assert rows.count("   GeoLite2: 100% (4.0 MB of 4.0 MB)") == 2 and len(rows) == 11


def bar_state(what: str, done: int, total) -> _Download:
    """A download that started a second ago from nothing."""
    dl = _Download(what, 0, 0.0)
    dl.done, dl.total = done, total
    return dl


# 1.5 MB in a second, of 3 MB (the browser) or of a size unknown (the font pack)
@pytest.mark.parametrize("what, columns, row", [
    ("chromium", 120, "   browser   [####################--------------------]  50.0%  1.5 MB / 3.0 MB  1.5 MB/s  0:01 left"),
    ("chromium", 80, "   browser   [#########----------]  50.0%  1.5 MB / 3.0 MB  1.5 MB/s  0:01 left"),
    ("chromium", 60, "   browser   [#####-----]  50.0%  1.5 MB / 3.0 MB  1.5 MB/s"),
    ("chromium", 50, "   browser   [#####-----]  50.0%  1.5 MB / 3.0 MB"),
    ("chromium", 40, "   browser   [########---------]  50.0%"),
    ("chromium", 30, "   browser  50%"),
    ("chromium", 14, "   brows  50%"),
    ("chromium", 9, "50%"),
    ("chromium", 1, ""),
    ("fonts", 80, "   font pack 1.5 MB  1.5 MB/s"),
    ("fonts", 30, "   font pack 1.5 MB  1.5 MB/s"),
    ("fonts", 20, "   font pack 1.5 MB"),
    ("fonts", 14, "   fo  1.5 MB"),
    ("fonts", 6, "1.5 M"),
])
def test_the_row_drops_its_parts_as_the_width_falls(what, columns, row):
    progress = Progress(Screen(io.StringIO()), "bar")
    progress.color = False
    total = 3 * MB if what == "chromium" else None
    assert progress._bar(bar_state(what, 3 * MB // 2, total), 1.0, columns) == row


@pytest.mark.parametrize("columns", [40, 60, 80, 120])
def test_colour_takes_no_cells(monkeypatch, columns):
    monkeypatch.delenv("NO_COLOR", raising=False)

    class Terminal(io.StringIO):
        encoding = "utf-8"

    progress = Progress(Screen(Terminal()), "bar")
    row = progress._bar(bar_state("chromium", 2 * MB, 3 * MB), 1.0, columns)
    assert "\033[32m" in row and "█" in row
    assert visible_length(row) == len(ESCAPE.sub("", row)) <= columns - 1
    progress.color = False
    assert visible_length(row) == len(progress._bar(bar_state("chromium", 2 * MB, 3 * MB), 1.0, columns))


@pytest.mark.parametrize("drawn, columns, up", [
    (100, 40, 2), (80, 40, 1), (79, 40, 1), (41, 40, 1), (40, 40, 0), (39, 120, 0), (119, 60, 1),
])
def test_a_narrower_terminal_redraws_from_the_first_row_the_old_row_wraps_to(monkeypatch, drawn, columns, up):
    """The old row, rewrapped by the terminal, is cleared from its first row on."""
    monkeypatch.setenv("COLUMNS", str(drawn + 1))
    stream = io.StringIO()
    screen = Screen(stream)
    screen.draw(lambda width: "x" * drawn)
    assert not screen.resized()
    monkeypatch.setenv("COLUMNS", str(columns))
    assert screen.resized() is (columns != drawn + 1)
    stream.truncate(0)
    stream.seek(0)
    screen.draw(lambda width: "y" * (width - 1))
    assert stream.getvalue() == (f"\033[{up}A" if up else "") + "\r" + "y" * (columns - 1) + "\033[J"
    screen.end_line()  # closed with the latest state at the present width
    assert stream.getvalue().endswith("\r" + "y" * (columns - 1) + "\033[J\n")


def test_the_bar_closes_its_row_with_its_latest_count_before_other_output(monkeypatch):
    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("COLUMNS", "80")
    stream = io.StringIO()
    screen = Screen(stream)
    progress = Progress(screen, "bar")
    progress("geolite2", 0, None)
    progress("geolite2", 3 * MB, None)  # too soon for a redraw
    screen.library_stream().write("GeoLite2 database downloaded (3MB)\n")
    progress("chromium", 0, 2 * MB)
    progress("chromium", 2 * MB, 2 * MB)
    text = stream.getvalue()
    assert text.startswith("\r   GeoLite2  0 B")
    assert "\r   GeoLite2  3.0 MB" in text.split("\n")[0]
    assert "\033[J\nGeoLite2 database downloaded (3MB)\n\r   browser   [" in text
    assert text.endswith("\n") and "100.0%  2.0 MB / 2.0 MB" in text


def test_setup_binds_the_hook_for_its_run_only(monkeypatch, tmp_path, capsys):
    """A stand-in for the library's downloads calls freshen.progress_hook."""
    from velmora.__main__ import main
    from velmora._cli import setup

    seen = []

    def fake_step(*args, **kw):
        hook = freshen.progress_hook
        seen.append(hook)
        if hook is not None:
            hook("geolite2", 0, 4 * MB)
            hook("geolite2", 4 * MB, 4 * MB)
        return setup._outcome("geolite2", state="current", line="stand-in")

    monkeypatch.setattr(setup, "_setup_browser", fake_step)
    monkeypatch.setattr(setup, "_setup_fonts", fake_step)
    monkeypatch.setattr(setup, "_setup_geolite2", fake_step)
    monkeypatch.setenv("VELMORA_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(freshen, "CDN_BASE_URL", "http://127.0.0.1:9")
    from velmora.updater import buildbook

    monkeypatch.setattr(buildbook, "SPACES_BASE_URL", "http://127.0.0.1:9")
    monkeypatch.setattr(buildbook, "MANIFEST_URL", "http://127.0.0.1:9/m.json")
    assert main(["setup"]) == 0
    assert len(seen) == 3 and all(isinstance(hook, Progress) for hook in seen)
    assert freshen.progress_hook is None
    shown = capsys.readouterr()
    assert shown.err.count("   GeoLite2: 100% (4.0 MB of 4.0 MB)\n") == 3  # progress on stderr
    assert shown.out.startswith("velmora setup in ")
    assert main(["setup", "--no-progress"]) == 0
    assert seen[-1] is None
