"""Runs one command: logging to standard error for its length, SIGTERM and
SIGHUP handled like Ctrl-C, and whatever ends it turned into its exit
status (a failure into one line on standard error)."""

from __future__ import annotations

import argparse
import logging
import sys
from typing import TYPE_CHECKING

from velmora._cli import exits
from velmora._cli.output import CommandError, Records, error, logging_to_stderr, one_line, print_json
from velmora.errors import VelmoraError
from velmora._cli.stop import STOP_SIGNALS, Terminated, end_children, quiet_stdout, stop_signals

if TYPE_CHECKING:
    from velmora._cli.command import CommandModule


def run(command: CommandModule, args: argparse.Namespace) -> int:
    """`command.run(args)` with what every command shares around it.

    The library's records are captured for a command that reads them
    (`reads_records(args)`) in `args.step_log`; they are not shown at default
    verbosity when it says what they mean in its own words (`OWN_WORDS`), as
    a command that reads them does."""
    capture = Records() if command.reads_records(args) else None
    args.step_log = capture
    own_words = command.OWN_WORDS or capture is not None
    with logging_to_stderr(args.verbose, capture, own_words, args.log_format), stop_signals():
        try:
            code = int(command.run(args))
            sys.stdout.flush()
            return code
        except KeyboardInterrupt as exc:
            end_children()
            if isinstance(exc, Terminated):
                error("terminated", code="terminated")
                return STOP_SIGNALS[exc.signum]
            error("interrupted", code="interrupted")
            return exits.INTERRUPTED
        except BrokenPipeError:
            quiet_stdout()
            return exits.BROKEN_PIPE
        except Exception as exc:  # one line, no traceback (-vv logs it)
            logging.getLogger(__name__).debug("command failed", exc_info=True)
            why = exc.code if isinstance(exc, (CommandError, VelmoraError)) else "other"
            if getattr(args, "json", False):
                # --json gets its document whatever happened, in the one shape.
                print_json({"command": command_name(args), "ok": False,
                            "errors": [{"item": None, "code": why, "error": one_line(exc)}]})
            error(one_line(exc), code=why)
            return exits.FAILURE


def command_name(args: argparse.Namespace) -> str:
    """setup, status, ..., mitm start: the "command" of its --json document."""
    action = getattr(args, "mitm_command", None)
    return f"{args.command} {action}" if action else str(args.command)
