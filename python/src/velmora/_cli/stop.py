"""Ends of a command other than its own return: SIGTERM and SIGHUP, which
unwind it like Ctrl-C does, and a standard output whose reader went away."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import time
from typing import Any, Dict, Iterator

from velmora._cli import exits


class Terminated(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised where the program runs so that everything
    unwinds as after Ctrl-C: child processes ended, temporary files gone."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


STOP_SIGNALS: Dict[int, int] = {signal.SIGTERM: exits.TERMINATED, signal.SIGHUP: exits.SIGHUP}


def _raise_terminated(signum: int, frame: Any) -> None:
    # A second signal while the first one unwinds ends the process at once.
    signal.signal(signum, signal.SIG_DFL)
    raise Terminated(signum)


@contextlib.contextmanager
def stop_signals() -> Iterator[None]:
    """SIGTERM and SIGHUP unwind the command like Ctrl-C does."""
    old = {}
    try:
        for signum in STOP_SIGNALS:
            old[signum] = signal.signal(signum, _raise_terminated)
    except ValueError:  # not the main thread: leave the signals alone
        pass
    try:
        yield
    finally:
        for signum, handler in old.items():
            signal.signal(signum, handler)


def end_children() -> None:
    """End child processes that an interrupted command left running (a
    download started just before the signal); the library ends its own on
    the way out, this only catches what could not be."""
    me = os.getpid()
    children = []
    with contextlib.suppress(OSError):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[1]) == me and fields[0] != "Z":
                children.append(int(entry))
    for pid in children:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 2
    for pid in children:
        while True:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                break
            if done or time.monotonic() > deadline:
                if not done:
                    with contextlib.suppress(OSError):
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                break
            time.sleep(0.02)


def quiet_stdout() -> None:
    """Standard output's reader went away: point it at /dev/null, so that
    the interpreter's last flush raises nothing either."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
