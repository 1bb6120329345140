"""What a command shows: its error and warning lines, JSON, and the log
records of the run on standard error -- all with their secrets (the CDN key,
tokens, a URL's password) masked by the library's one rule
(`freshen._mask_secrets`), whoever wrote the text.

Records go to standard error as text ("LEVEL logger: message") or, with
--log-format json, as one JSON object per line: time, level, logger, item,
event, message and the record's other fields (what the library classified:
kind, host, http_status, ...).  In the JSON format the command's own error
and warning lines are records too (logger "velmora.cli", with their item
and code), so that standard error holds nothing but JSON."""

from __future__ import annotations

import contextlib
import json
import logging
import sys
from datetime import datetime
from typing import Any, Callable, Dict, Iterator, List, Optional

from velmora._cli.vocabulary import Event

PROG = "velmora"
LOG_FORMATS = ("text", "json")
CLI_LOGGER = "velmora.cli"

# The format the running command logs in (set by the runner for its length).
log_format = "text"


class CommandError(Exception):
    """A failure to report as one line, without the exception's class name;
    `code` is its stable name for --json and the JSON log format."""

    def __init__(self, message: str, code: str = "other") -> None:
        super().__init__(message)
        self.code = code


def masked(text: str) -> str:
    """`text` with its secrets masked, by the library's one rule."""
    from velmora.errors import ConfigError

    try:
        from velmora.updater import freshen
    except ConfigError:  # the settings cannot be read: no key is known to mask, the line names the file
        return text
    return freshen._mask_secrets(text)


def print_json(doc: Any, *, masking: bool = True) -> None:
    """`doc` on standard output, indented, with its secrets masked (without
    `masking`: the web UI's URL that `mitm start` and `mitm status` give
    with its token, on purpose)."""
    text = json.dumps(doc, indent=2, default=str)
    print(masked(text) if masking else text, flush=True)


def one_line(exc: BaseException) -> str:
    text = " ".join(part.strip() for part in str(exc).splitlines() if part.strip())
    if isinstance(exc, (CommandError, RuntimeError)):
        return text or type(exc).__name__
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _say(level: int, word: str, message: str, item: Optional[str], code: Optional[str],
         found: Optional[Dict[str, Any]] = None) -> None:
    if log_format == "json":
        fields: Dict[str, Any] = dict(found or {})
        fields.update(item=item, event=Event.FAILED if level >= logging.ERROR else Event.WARNING)
        if code is not None:
            fields["code"] = code
        logging.getLogger(CLI_LOGGER).log(level, message, extra=fields)
    else:
        print(f"{PROG}: {word}: {masked(message)}", file=sys.stderr, flush=True)


def error(message: str, *, item: Optional[str] = None, code: Optional[str] = None,
          found: Optional[Dict[str, Any]] = None) -> None:
    """`velmora: error: message` on standard error (a record in the JSON log
    format, with `found`: what the library found, as `Failure.log_fields`)."""
    _say(logging.ERROR, "error", message, item, code, found)


def warn(message: str, *, item: Optional[str] = None, code: Optional[str] = None) -> None:
    """`velmora: warning: message` on standard error (a record in the JSON log format)."""
    _say(logging.WARNING, "warning", message, item, code)


def field(record: logging.LogRecord, name: str) -> Any:
    """A field the logger gave `record` (`extra=`), or None."""
    return getattr(record, name, None)


def is_library(record: logging.LogRecord) -> bool:
    return record.name.startswith("velmora.") and not record.name.startswith(("velmora.__main__",
                                                                              "velmora._cli", CLI_LOGGER))


class MaskedFormatter(logging.Formatter):
    """Every record shown, whoever logged it (the library, urllib3, requests)
    and its traceback included, with secrets masked."""

    def format(self, record: logging.LogRecord) -> str:
        return masked(super().format(record))


# What every record has; the rest are the fields its logger gave it.
_STANDARD = set(vars(logging.LogRecord("", 0, "", 0, "", (), None))) | {"message", "asctime", "item", "event"}


class JsonFormatter(logging.Formatter):
    """One JSON object per record, on one line, with secrets masked."""

    def format(self, record: logging.LogRecord) -> str:
        doc = {
            "time": datetime.fromtimestamp(record.created).astimezone().isoformat(timespec="milliseconds"),
            "level": record.levelname.lower(),
            "logger": record.name,
            "item": getattr(record, "item", None),
            "event": getattr(record, "event", None),
            "message": record.getMessage(),
            "fields": {k: v for k, v in vars(record).items() if k not in _STANDARD and not k.startswith("_")},
        }
        if record.exc_info:
            doc["exception"] = self.formatException(record.exc_info)
        return masked(json.dumps(doc, default=str, ensure_ascii=False))


class Records(logging.Handler):
    """Keeps the library's log records of the step that runs, so that the
    command can read what happened from their fields; `on_record`, when set,
    sees each one as it comes."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: List[logging.LogRecord] = []
        self.on_record: Optional[Callable[[logging.LogRecord], None]] = None

    def emit(self, record: logging.LogRecord) -> None:
        if record.name == CLI_LOGGER:
            return  # the command's own lines, not what happened
        self.records.append(record)
        if self.on_record is not None:
            self.on_record(record)

    def take(self) -> List[logging.LogRecord]:
        records, self.records = self.records, []
        return records


@contextlib.contextmanager
def logging_to_stderr(verbosity: int, capture: Optional[Records] = None,
                      own_words: bool = False, fmt: str = "text") -> Iterator[None]:
    """Log records to standard error for the length of a command: warnings
    and errors by default (and with -q), info with -v, debug with -vv; as
    text or, with `fmt` "json", as JSON objects.

    With `capture`, the library's records also go to it, at every level.
    With `own_words` the library's records are not shown at default
    verbosity, as text or as JSON: the command says what they mean itself,
    once (a failure is one record, the command's, with the library's
    fields).  At -v the
    library's progress records (a line every so many percent) stay off:
    the command's progress display says the same."""
    global log_format
    level = logging.WARNING if verbosity <= 0 else logging.INFO if verbosity == 1 else logging.DEBUG
    handler = logging.StreamHandler(sys.stderr)
    handler.setLevel(level)
    if own_words and verbosity <= 0:
        handler.addFilter(lambda record: not is_library(record))
    if fmt == "json":
        handler.setFormatter(JsonFormatter())
    else:
        handler.setFormatter(MaskedFormatter("%(levelname)s %(name)s: %(message)s"))
        if verbosity == 1:
            handler.addFilter(lambda record: getattr(record, "event", None) != Event.PROGRESS)
    root = logging.getLogger()
    package = logging.getLogger("velmora")
    old_level, old_package_level, old_format = root.level, package.level, log_format
    root.addHandler(handler)
    root.setLevel(level)
    log_format = fmt
    if capture is not None:
        package.addHandler(capture)
        package.setLevel(logging.DEBUG)
    try:
        yield
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)
        log_format = old_format
        if capture is not None:
            package.removeHandler(capture)
            package.setLevel(old_package_level)
