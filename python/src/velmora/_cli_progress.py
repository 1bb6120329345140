"""Download progress for the command line.

`Screen` owns the stream progress goes to (standard output, or standard
error when standard output carries JSON).  `Progress` is the callable set as
`freshen.progress_hook` for a `setup` run: the library calls it with what it
downloads, the bytes so far and the expected total (None when unknown).

- On a terminal it draws one live line per download: a bar, the percentage,
  the bytes, the rate and the time left, redrawn at most ten times a second.
  Colour only when NO_COLOR is unset.
- Elsewhere (a pipe, a file, TERM=dumb) it prints a plain line at every
  10 %, or every 10 MB when the total is unknown.
- `mode="off"` draws nothing.

The library's own lines go through `Screen.library_stream()`, which closes a
bar line before they appear, so the two never share a line.
"""

from __future__ import annotations

import os
import shutil
import time
from typing import Dict, Optional, TextIO, Tuple

MB = 1048576
_REDRAW = 0.1  # seconds between two redraws of a live bar
_UNKNOWN_STEP = 10 * MB  # plain-line interval when the total is unknown
LABELS = {"chromium": "browser", "fonts": "font pack", "geolite2": "GeoLite2"}


def _mb(n: float) -> str:
    return f"{n / MB:.1f} MB"


def _duration(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


class Screen:
    """The progress stream, with a note of whether a bar line is open on it."""

    def __init__(self, stream: TextIO, *, quiet_library: bool = False) -> None:
        self.stream = stream
        self.quiet_library = quiet_library
        self.line_open = False
        self.width = 0  # length of the open line, for overdrawing
        self.dead = False

    def is_terminal(self) -> bool:
        try:
            return self.stream.isatty() and os.environ.get("TERM", "") != "dumb"
        except (AttributeError, ValueError):
            return False

    def write(self, text: str) -> None:
        if self.dead:
            return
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

    def end_line(self) -> None:
        if self.line_open:
            self.write("\n")
            self.line_open = False
            self.width = 0

    def draw(self, line: str) -> None:
        pad = max(0, self.width - len(line))
        self.write("\r" + line + " " * pad)
        self.line_open = True
        self.width = len(line)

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
        self.drawn = -1  # bytes shown by the last drawing or line
        self.step = -1  # last plain-line step printed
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
        self.seen: Dict[str, int] = {}  # what -> bytes at the last call

    @classmethod
    def for_screen(cls, screen: Screen, enabled: bool) -> "Progress":
        if not enabled:
            return cls(screen, "off")
        return cls(screen, "bar" if screen.is_terminal() else "lines")

    def __call__(self, what: str, done: int, total: Optional[int]) -> None:
        now = time.monotonic()
        dl = self._current
        if dl is None or dl.what != what or dl.finished or done < dl.done:
            self.finish()
            dl = self._current = _Download(what, done, now)
            # A resumed start is not announced as progress.
            dl.step = done * 10 // total if total else done // _UNKNOWN_STEP
        dl.done, dl.total = done, total
        self.seen[what] = done
        complete = total is not None and 0 < total <= done
        if self.mode == "bar":
            if complete or now - dl.last_draw >= _REDRAW:
                self._draw(dl, now)
        elif self.mode == "lines":
            self._line(dl)
        if complete:
            self.finish()

    def finish(self) -> None:
        """Close the open download's line, if any."""
        dl = self._current
        if dl is not None and not dl.finished:
            dl.finished = True
            if self.mode == "bar" and self.screen.line_open:
                if dl.drawn != dl.done:
                    self._draw(dl, time.monotonic())
                self.screen.end_line()
            elif self.mode == "lines" and not dl.total and dl.done != dl.drawn:
                # Of a download of unknown size, the last count.
                self.screen.write(f"   {LABELS.get(dl.what, dl.what)}: {_mb(dl.done)}\n")

    # -- drawing -------------------------------------------------------------
    def _draw(self, dl: _Download, now: float) -> None:
        dl.last_draw, dl.drawn = now, dl.done
        self.screen.draw(self._bar(dl, now))

    def _line(self, dl: _Download) -> None:
        label = LABELS.get(dl.what, dl.what)
        if dl.total:
            step = min(10, dl.done * 10 // dl.total)
            if step > dl.step:
                dl.step = step
                self.screen.end_line()
                self.screen.write(f"   {label}: {step * 10}% ({_mb(dl.done)} of {_mb(dl.total)})\n")
        else:
            step = dl.done // _UNKNOWN_STEP
            if step > dl.step:
                dl.step, dl.drawn = step, dl.done
                self.screen.write(f"   {label}: {_mb(dl.done)}\n")

    def _bar(self, dl: _Download, now: float) -> str:
        label = LABELS.get(dl.what, dl.what)
        elapsed = max(now - dl.start, 1e-6)
        rate = (dl.done - dl.start_done) / elapsed
        rate_text = f"{rate / MB:.1f} MB/s" if dl.done > dl.start_done else "-- MB/s"
        columns = shutil.get_terminal_size((80, 24)).columns
        if dl.total:
            frac = min(1.0, dl.done / dl.total)
            if dl.done >= dl.total:
                eta = f"done in {_duration(elapsed)}"
            elif rate > 0:
                eta = f"{_duration((dl.total - dl.done) / rate)} left"
            else:
                eta = "--:-- left"
            tail = f" {frac * 100:5.1f}%  {_mb(dl.done)} / {_mb(dl.total)}  {rate_text}  {eta}"
            head = f"   {label:<9} "
            room = max(10, min(40, columns - 1 - len(head) - len(tail) - 2))
            filled = int(frac * room)
            full, empty = self._glyphs()
            bar = full * filled + empty * (room - filled)
            if self.color and filled:
                bar = f"\033[32m{full * filled}\033[0m{empty * (room - filled)}"
            return f"{head}[{bar}]{tail}"
        return f"   {label:<9} {_mb(dl.done)}  {rate_text}"

    def _glyphs(self) -> Tuple[str, str]:
        enc = (getattr(self.screen.stream, "encoding", None) or "").lower().replace("-", "")
        return ("█", "░") if enc == "utf8" else ("#", "-")
