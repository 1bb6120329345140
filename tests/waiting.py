"""Callers that wait for each other: a log handler that tells when enough of
them said they wait, a CDN body held back until then, and fcntl on a file
system without locks."""

from __future__ import annotations

import errno
import fcntl
import logging
import threading


class Waiters(logging.Handler):
    """Sets `event` once `needed` records starting with `prefix` (the
    library's "Waiting for another ..." line) were logged."""

    def __init__(self, prefix: str, needed: int, event: threading.Event) -> None:
        super().__init__()
        self.prefix, self.needed, self.event, self.seen = prefix, needed, event, 0

    def emit(self, record) -> None:
        if record.getMessage().startswith(self.prefix):
            self.seen += 1
            if self.seen >= self.needed:
                self.event.set()


def gated(body: bytes, gate: threading.Event):
    """A CDN body that is held back until `gate` opens."""

    def chunks():
        gate.wait(60)
        yield body

    return chunks


class NoLocks:
    """fcntl on a file system without locks."""

    def __getattr__(self, name):
        return getattr(fcntl, name)

    @staticmethod
    def flock(fd, operation):
        raise OSError(errno.ENOLCK, "No locks available")
