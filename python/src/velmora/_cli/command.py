"""What every command module (velmora/_cli/<name>.py, a row of
`velmora.__main__.COMMANDS`) provides: the interface `run` calls it
through, checked by mypy against each of them (below)."""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING, Protocol


class CommandModule(Protocol):
    # What it does, and an example or two, for 'velmora <name> --help'.
    DESCRIPTION: str

    @property
    def EXAMPLES(self) -> "tuple[str, ...]":
        """Command lines, one an example."""
    # The library's records are not shown at default verbosity: the command
    # says what they mean in its own words.
    OWN_WORDS: bool

    def reads_records(self, args: argparse.Namespace) -> bool:
        """Whether the command reads the library's records of this run
        (captured for it in `args.step_log`)."""

    def add_arguments(self, parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
        """Its options (`common`: -v, -q and --log-format, for subcommands)."""

    def run(self, args: argparse.Namespace) -> int:
        """Runs it; an exit status of `exits`."""


if TYPE_CHECKING:
    from velmora._cli import clean, completion, config, doctor, download, install_deps, mitm, setup, status

    COMMAND_MODULES: tuple[CommandModule, ...] = (setup, status, doctor, install_deps, download, clean, mitm, config,
                                                  completion)
