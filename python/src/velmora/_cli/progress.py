"""Download progress for the command line.

`Screen` owns the stream progress goes to (standard error: standard output
carries the command's results).  `Progress` is the callable set as
`freshen.progress_hook` for a `setup` run: the library calls it with what it
downloads, the bytes so far and the expected total (None when unknown).

- On a terminal it draws one live row per download, redrawn at most ten
  times a second and at once when the terminal's width changes.  The row
  never reaches the last column (where some terminals wrap): at wide widths
  it holds a bar, the percentage, the bytes, the rate and the time left; as
  the width falls it drops the time left, the rate, the bytes and the bar,
  down to a plain percentage, and shortens the label last.  Colour only when
  NO_COLOR is unset.
- Elsewhere (a pipe, a file, TERM=dumb) it prints a plain line for every
  10 % boundary crossed, every one even when one call jumps several (a
  download that arrives whole in one piece has its one line), or a line
  every 10 MB when the total is unknown.
- `mode="off"` draws nothing.

Sizes are said by `items.size` (2.5 kB, 3.0 MB, 144 MB).  A download that
received nothing (refused, failed at once) leaves no row and no line.

The library may report the same count again (a download's last count
twice, a partial that was already whole); a repeat of a finished
download's last count is not a new download.

The command's own lines (`Screen.line`), and the library's prints where a
caller lets them through `Screen.library_stream()`, close a bar row before
they appear, so the two never share a row.
"""

from __future__ import annotations

import os
import re
import shutil
import time
from typing import Callable, Optional, TextIO, Tuple

from velmora._cli.items import size

MB = 1048576
_REDRAW = 0.1  # seconds between two redraws of a live bar
_SETTLE = 0.5  # seconds a changed width must hold before the bar is redrawn
_UNKNOWN_STEP = 10 * MB  # plain-line interval when the total is unknown
_BAR_MIN, _BAR_MAX = 10, 40  # cells between the brackets
LABELS = {"chromium": "browser", "fonts": "font pack", "geolite2": "GeoLite2"}
_ESCAPE = re.compile(r"\033\[[0-9;?]*[A-Za-z]")


def _duration(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


def visible_length(text: str) -> int:
    """Length of `text` on the screen: colour and cursor escapes take no cells."""
    return len(_ESCAPE.sub("", text))


class Screen:
    """The progress stream, with the row a live bar holds open on it."""

    def __init__(self, stream: TextIO, *, quiet_library: bool = False) -> None:
        self.stream = stream
        self.quiet_library = quiet_library
        self.dead = False
        self.wrote = False  # whether anything has been written to it
        self._render: Optional[Callable[[int], str]] = None  # the open row, drawn for a width
        self._drawn = 0  # cells the open row took when last drawn
        self._columns = 0  # the width it was drawn for
        self._seen = 0  # the width at the last look (settled)
        self._changed_at = -_SETTLE  # when a look last found it changed

    @property
    def line_open(self) -> bool:
        return self._render is not None

    def is_terminal(self) -> bool:
        try:
            return self.stream.isatty() and os.environ.get("TERM", "") != "dumb"
        except (AttributeError, ValueError):
            return False

    def columns(self) -> int:
        """The terminal's width now (read at each redraw, so a resize counts at once)."""
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
        return columns or shutil.get_terminal_size((80, 24)).columns

    def resized(self) -> bool:
        """Whether the terminal's width changed since the open row was drawn."""
        return self.line_open and self.columns() != self._columns

    def write(self, text: str) -> None:
        if self.dead or not text:
            return
        self.wrote = True
        try:
            self.stream.write(text)
            self.stream.flush()
        except BrokenPipeError:
            # The reader went away: the run goes on, its output is dropped.
            self.dead = True
            try:
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, self.stream.fileno())
                os.close(devnull)
            except (OSError, ValueError, AttributeError):
                pass

    def draw(self, render: Callable[[int], str]) -> None:
        """Draw (or redraw) the open row: `render(columns)` gives its text."""
        columns = self.columns()
        line = render(columns)
        # A terminal made narrower than the row rewraps it (terminals and
        # multiplexers reflow their lines on resize) and keeps the cursor at
        # its end, some rows down: go back up to its first row, then clear
        # from there what the old row covered.  (One that cuts the row
        # instead of rewrapping it loses as many rows above it.)
        up = (self._drawn - 1) // columns if self.line_open and self._drawn > 0 else 0
        self.write((f"\033[{up}A" if up else "") + "\r" + line + "\033[J")
        self._render, self._drawn, self._columns = render, visible_length(line), columns
        if not self._seen:
            self._seen = columns

    def settled(self) -> bool:
        """Whether the terminal's width has stayed as it is for a moment.

        While a terminal is being resized (a window edge dragged), it
        rewraps the row at every step; a row drawn meanwhile may reach it
        after a further step, and the rows it counted to go back up to no
        longer hold: pieces of it stay behind.  So the row is not redrawn
        until the width has not changed for _SETTLE seconds."""
        columns, now = self.columns(), time.monotonic()
        if columns != self._seen:
            self._seen, self._changed_at = columns, now
        return now - self._changed_at >= _SETTLE

    def end_line(self) -> None:
        """Close the open row, drawn once more with what it shows now."""
        if self._render is not None:
            self.draw(self._render)
            self._render, self._drawn = None, 0
            self.write("\n")

    def drop_line(self) -> None:
        """Take the open row off the screen (a download that received nothing)."""
        if self._render is not None:
            columns = self.columns()
            up = (self._drawn - 1) // columns if self._drawn > 0 else 0
            self._render, self._drawn = None, 0
            self.write((f"\033[{up}A" if up else "") + "\r\033[J")

    def line(self, text: str) -> None:
        """A line of the command's own, on a row of its own."""
        self.end_line()
        self.write(text + "\n")

    def library_stream(self) -> "LibraryStream":
        return LibraryStream(self)


class LibraryStream:
    """Stands in for sys.stdout while library code prints."""

    def __init__(self, screen: Screen) -> None:
        self._screen = screen

    def write(self, text: str) -> int:
        if not self._screen.quiet_library and text:
            self._screen.end_line()
            self._screen.write(text)
        return len(text)

    def flush(self) -> None:
        pass

    def isatty(self) -> bool:
        return False

    @property
    def encoding(self) -> str:
        return getattr(self._screen.stream, "encoding", None) or "utf-8"


class _Download:
    def __init__(self, what: str, done: int, now: float) -> None:
        self.what = what
        self.start_done = done
        self.start = now
        self.last_draw = 0.0
        self.drawn = -1  # bytes shown by the last plain line (unknown totals)
        self.step = -1  # last plain-line step printed
        self.first_step = -1  # the step it started at
        self.calls = 0  # counts reported
        self.done = done
        self.total: Optional[int] = None
        self.finished = False


class Progress:
    """The progress hook: progress(what, done, total)."""

    def __init__(self, screen: Screen, mode: str) -> None:
        if mode not in ("bar", "lines", "off"):
            raise ValueError(mode)
        self.screen = screen
        self.mode = mode
        self.color = mode == "bar" and not os.environ.get("NO_COLOR")
        self._current: Optional[_Download] = None

    @classmethod
    def for_screen(cls, screen: Screen, enabled: bool) -> "Progress":
        if not enabled:
            return cls(screen, "off")
        return cls(screen, "bar" if screen.is_terminal() else "lines")

    def __call__(self, what: str, done: int, total: Optional[int]) -> None:
        now = time.monotonic()
        dl = self._current
        if dl is not None and dl.finished and dl.what == what and dl.done == done:
            return  # the last count of a finished download, reported again
        if dl is None or dl.what != what or dl.finished or done < dl.done:
            self.finish()
            dl = self._current = _Download(what, done, now)
            # A resumed start is not announced as progress.
            dl.step = dl.first_step = done * 10 // total if total else done // _UNKNOWN_STEP
        elif dl.total is None and total:
            dl.step = dl.first_step = 0  # its size told once under way: percentages from here on
        elif total is None:
            total = dl.total  # a size told once stays told
        dl.done, dl.total = done, total
        dl.calls += 1
        complete = total is not None and 0 < total <= done
        if self.mode == "bar":
            due = complete or not self.screen.line_open or now - dl.last_draw >= _REDRAW or self.screen.resized()
            if due and (complete or not self.screen.line_open or self.screen.settled()):
                dl.last_draw = now
                self.screen.draw(lambda columns: self._bar(dl, time.monotonic(), columns))
        elif self.mode == "lines":
            self._line(dl)
        if complete:
            self.finish()

    def finish(self) -> None:
        """Close the open download's row or lines, if any; one that received
        nothing leaves none."""
        dl = self._current
        if dl is not None and not dl.finished:
            dl.finished = True
            received = dl.done > dl.start_done
            if self.mode == "bar":
                if received or (dl.total is not None and dl.done >= dl.total):
                    self.screen.end_line()
                else:
                    self.screen.drop_line()
            elif self.mode == "lines" and not dl.total and received and dl.done != dl.drawn:
                # Of a download of unknown size, the last count.
                self.screen.write(f"   {LABELS.get(dl.what, dl.what)}: {size(dl.done)}\n")

    # -- drawing -------------------------------------------------------------
    def _line(self, dl: _Download) -> None:
        label = LABELS.get(dl.what, dl.what)
        if dl.total:
            step = min(10, dl.done * 10 // dl.total)
            if step == 10 and dl.step == dl.first_step and dl.start_done == 0 and dl.calls <= 2:
                # Whole in one piece (its start, then its end): one line.
                self.screen.write(f"   {label}: 100% ({size(dl.total)} of {size(dl.total)})\n")
            else:
                # Every boundary crossed has its line, with the bytes at that boundary.
                for passed in range(dl.step + 1, step + 1):
                    self.screen.write(f"   {label}: {passed * 10}% "
                                      f"({size(dl.total * passed / 10)} of {size(dl.total)})\n")
            dl.step = max(dl.step, step)
        else:
            step = dl.done // _UNKNOWN_STEP
            if step > dl.step:
                dl.step, dl.drawn = step, dl.done
                self.screen.write(f"   {label}: {size(dl.done)}\n")

    def _bar(self, dl: _Download, now: float, columns: int) -> str:
        """The row of `dl` for a terminal `columns` wide: at most columns - 1
        cells, the least needed parts dropped first."""
        label = LABELS.get(dl.what, dl.what)
        limit = columns - 1
        head = f"   {label:<9} "
        elapsed = max(now - dl.start, 1e-6)
        rate = (dl.done - dl.start_done) / elapsed
        rate_text = f"{size(rate)}/s" if dl.done > dl.start_done else "-- B/s"
        if not dl.total:
            for parts in ([size(dl.done), rate_text], [size(dl.done)]):
                line = head + "  ".join(parts)
                if len(line) <= limit:
                    return line
            return _squeezed(label, size(dl.done), limit)
        frac = min(1.0, dl.done / dl.total)
        if dl.done >= dl.total:
            eta = f"done in {_duration(elapsed)}"
        elif rate > 0:
            eta = f"{_duration((dl.total - dl.done) / rate)} left"
        else:
            eta = "--:-- left"
        extras = [f"{size(dl.done)} / {size(dl.total)}", rate_text, eta]
        for keep in range(len(extras), -1, -1):
            tail = f" {frac * 100:5.1f}%" + "".join("  " + part for part in extras[:keep])
            room = min(_BAR_MAX, limit - len(head) - len(tail) - 2)
            if room >= _BAR_MIN:
                return f"{head}[{self._cells(frac, room)}]{tail}"
        return _squeezed(label, f"{int(frac * 100)}%", limit)

    def _cells(self, frac: float, room: int) -> str:
        filled = int(frac * room)
        full, empty = self._glyphs()
        if self.color and filled:
            return f"\033[32m{full * filled}\033[0m{empty * (room - filled)}"
        return full * filled + empty * (room - filled)

    def _glyphs(self) -> Tuple[str, str]:
        enc = (getattr(self.screen.stream, "encoding", None) or "").lower().replace("-", "")
        return ("█", "░") if enc == "utf8" else ("#", "-")


def _squeezed(label: str, value: str, limit: int) -> str:
    """'   browser  42%', the label shortened to fit; at the narrowest the value alone."""
    line = f"   {label}  {value}"
    over = len(line) - limit
    if over <= 0:
        return line
    if over < len(label):
        return f"   {label[:len(label) - over].rstrip()}  {value}"
    return value[:max(0, limit)]
