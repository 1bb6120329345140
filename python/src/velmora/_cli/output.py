"""What a command shows: its error and warning lines, JSON, and the log
records of the run on standard error -- all with the CDN key masked by the
library's one rule (`freshen._mask_secrets`), whoever wrote the text."""

from __future__ import annotations

import contextlib
import json
import logging
import sys
from typing import Any, Callable, Iterator, List, Optional

PROG = "velmora"


class CommandError(Exception):
    """A failure to report as one line, without the exception's class name."""


def masked(text: str) -> str:
    """`text` with the CDN key masked, by the library's one rule."""
    from velmora.updater import freshen

    return freshen._mask_secrets(text)


def print_json(doc: Any) -> None:
    print(masked(json.dumps(doc, indent=2, default=str)), flush=True)


def one_line(exc: BaseException) -> str:
    text = " ".join(part.strip() for part in str(exc).splitlines() if part.strip())
    if isinstance(exc, (CommandError, RuntimeError)):
        return text or type(exc).__name__
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def error(message: str) -> None:
    print(f"{PROG}: error: {masked(message)}", file=sys.stderr, flush=True)


def warn(message: str) -> None:
    print(f"{PROG}: warning: {masked(message)}", file=sys.stderr, flush=True)


def is_library(record: logging.LogRecord) -> bool:
    return record.name.startswith("velmora.") and not record.name.startswith(("velmora.__main__",
                                                                              "velmora._cli"))


class MaskedFormatter(logging.Formatter):
    """Every record shown, whoever logged it (the library, urllib3, requests)
    and its traceback included, with the CDN key masked."""

    def format(self, record: logging.LogRecord) -> str:
        return masked(super().format(record))


class Records(logging.Handler):
    """Keeps the library's log records of the step that runs, so that the
    command can say in one line why the step failed; `on_record`, when set,
    sees each one as it comes."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: List[logging.LogRecord] = []
        self.on_record: Optional[Callable[[logging.LogRecord], None]] = None

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)
        if self.on_record is not None:
            self.on_record(record)

    def take(self) -> List[logging.LogRecord]:
        records, self.records = self.records, []
        return records


@contextlib.contextmanager
def logging_to_stderr(verbosity: int, capture: Optional[Records] = None,
                      own_words: bool = False) -> Iterator[None]:
    """Log records to standard error for the length of a command: warnings
    and errors by default (and with -q), info with -v, debug with -vv.

    With `capture`, the library's records also go to it, at every level.
    With `own_words` the library's records are not shown at default
    verbosity: the command says what they mean itself, once."""
    level = logging.WARNING if verbosity <= 0 else logging.INFO if verbosity == 1 else logging.DEBUG
    handler = logging.StreamHandler(sys.stderr)
    handler.setLevel(level)
    handler.setFormatter(MaskedFormatter("%(levelname)s %(name)s: %(message)s"))
    if own_words and verbosity <= 0:
        handler.addFilter(lambda record: not is_library(record))
    root = logging.getLogger()
    package = logging.getLogger("velmora")
    old_level, old_package_level = root.level, package.level
    root.addHandler(handler)
    root.setLevel(level)
    if capture is not None:
        package.addHandler(capture)
        package.setLevel(logging.DEBUG)
    try:
        yield
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)
        if capture is not None:
            package.removeHandler(capture)
            package.setLevel(old_package_level)
