"""`velmora install-deps` (and `setup --with-deps`): install the system
packages that provide the shared libraries the installed browser needs and
the loader cannot find.

On Debian and Ubuntu, as root, with `apt-get install -y
--no-install-recommends` (after one `apt-get update` when apt does not know
a package yet); elsewhere, or without root, the command to run (with sudo)
or the libraries' names, and status 1."""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, TextIO

from velmora._cli import deps, exits, items
from velmora._cli.output import PROG, error, masked, print_json

DESCRIPTION = ("Install the system packages that provide the shared libraries the installed "
               "browser needs and this system lacks (read from the ELF headers of the executable "
               "and its bundled libraries). On Debian and Ubuntu, as root: apt-get install -y "
               "--no-install-recommends, after one apt-get update when apt does not know a "
               "package yet. Without root it prints the command to run (with sudo) and exits "
               "with status 1; on other systems it names the libraries.")
EXAMPLES = (
    "sudo velmora install-deps",
    "velmora install-deps --dry-run           # the apt-get command, run nothing",
    "velmora install-deps --json",
)
OWN_WORDS = True

# The codes of install-deps' failures (and of setup --with-deps').
CODES = {
    "not_installed": "no browser is installed to check",
    "missing_libraries": "libraries that no known package provides, or a system without apt-get",
    "not_root": "packages are missing and installing them needs root: the command is printed",
    "install_failed": "apt-get failed",
    "not_readable": "the installed browser cannot be read (permissions)",
}


def reads_records(args: argparse.Namespace) -> bool:
    """install-deps decides from the browser's files and apt alone."""
    return False


def add_arguments(parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
    items.add_install_dir(parser)
    parser.add_argument("--dry-run", action="store_true",
                        help="say what is missing and the command that would install it; install nothing")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object with what was found and done")


@dataclass
class Outcome:
    """What install-deps found and did.  `state`: present (nothing missing),
    installed, would_install (a dry run), or failed."""

    state: str
    missing: List[deps.Missing] = field(default_factory=list)
    packages: List[str] = field(default_factory=list)
    command: Optional[str] = None
    code: Optional[str] = None
    error: Optional[str] = None
    note: Optional[str] = None

    def line(self) -> str:
        """What it came to, in one line (a row of setup's summary)."""
        if self.note:
            return self.note
        if self.state == "present":
            return "nothing to install: the loader finds every library the browser needs"
        if self.state == "installed":
            return f"installed {' '.join(self.packages)}; the loader finds every library the browser needs"
        if self.state == "would_install":
            return f"would run: {self.command}"
        return f"failed ({self.code})"

    def doc(self) -> Dict[str, Any]:
        return {"ok": self.error is None, "state": self.state, "missing": [m.doc() for m in self.missing],
                "packages": self.packages, "command": self.command, "code": self.code, "error": self.error}


def install(install_dir: Path, say: Callable[[str], None], apt_output: TextIO, dry_run: bool = False) -> Outcome:
    """Finds what the browser in `install_dir` lacks and installs its
    packages (`say` tells each step; apt-get writes to `apt_output`).  What
    cannot be read (an install of another user's) is a failure in one line."""
    try:
        return _install(install_dir, say, apt_output, dry_run)
    except OSError as exc:
        what = exc.filename if exc.filename is not None else install_dir
        why = (exc.strerror or str(exc)).lower()
        fix = (f": run '{PROG} install-deps' as a user who can read {install_dir}, or as root"
               if isinstance(exc, PermissionError) else "")
        return Outcome("failed", code="not_readable", error=f"cannot read {what}: {why}{fix}")


def _install(install_dir: Path, say: Callable[[str], None], apt_output: TextIO, dry_run: bool) -> Outcome:
    from velmora.updater import freshen

    updater = freshen.AutoUpdater(install_dir)
    try:
        exe = Path(updater.get_chromium_path())
    except RuntimeError:
        return Outcome("failed", code="not_installed",
                       error=f"no browser is installed in {install_dir}: run '{PROG} setup' first")
    if not deps.is_elf(exe):
        return Outcome("present", note=f"{exe} is no ELF executable (a stand-in): it needs no system libraries")
    tree = Path(updater.chromium_dir)
    missing, _ = deps.missing_libraries(exe, tree)
    if not missing:
        return Outcome("present")
    apt = deps.Apt()
    plan = deps.Plan.of(missing, apt)
    say(f"System libraries: the browser needs {len(missing)} that the loader cannot find")
    if plan.debian and plan.update and deps.is_root() and not dry_run:
        say(f"running: {' '.join(deps.APT_UPDATE)} (apt does not know every package yet)")
        deps.run_apt(deps.APT_UPDATE, apt_output)
        apt.forget()
        plan = deps.Plan.of(missing, apt)
    for line in deps.describe(missing):
        say(f"  {line}")
    if not plan.debian:
        return Outcome("failed", missing, code="missing_libraries",
                       error=f"this system has no apt-get (not Debian or Ubuntu): install its packages "
                             f"that provide {', '.join(m.library for m in missing)}")
    if not plan.packages:
        names = ", ".join(m.library for m in missing)
        if plan.update:  # (not root: the package lists stay as they are)
            return Outcome("failed", missing, code="missing_libraries",
                           error=f"apt knows no package of {names} yet: run 'sudo apt-get update', "
                                 f"then '{PROG} install-deps' again")
        return Outcome("failed", missing, code="missing_libraries",
                       error=f"no package is known for {names}: install what provides them")
    if dry_run:  # the command as this user would run it
        return Outcome("would_install", missing, plan.packages, plan.command(sudo=not deps.is_root()))
    if not deps.is_root():
        command = plan.command(sudo=True)
        return Outcome("failed", missing, plan.packages, command, code="not_root",
                       error=f"installing system packages needs root: run {command}")
    command = deps.install_command(plan.packages, sudo=False, update=False)
    say(f"running: {command}")
    status = deps.run_apt([*deps.APT_INSTALL, *plan.packages], apt_output)
    if status != 0:
        return Outcome("failed", missing, plan.packages, command, code="install_failed",
                       error=f"apt-get install exited with status {status}")
    still, _ = deps.missing_libraries(exe, tree)
    if still:
        unknown = {m.library for m in plan.unpackaged}
        why = ": no package is known for them" if all(m.library in unknown for m in still) else ""
        return Outcome("failed", still, plan.packages, command, code="missing_libraries",
                       error=f"after installing {' '.join(plan.packages)} the loader still cannot find "
                             f"{', '.join(m.library for m in still)}{why}")
    return Outcome("installed", missing, plan.packages, command)


def run(args: argparse.Namespace) -> int:
    """Its steps and apt-get's output go to standard error, what it came to
    to standard output (a line, or the JSON document)."""
    install_dir = items.install_dir(args)
    quiet = args.verbose < 0 or args.json or args.log_format == "json"

    def say(text: str) -> None:
        if not quiet:
            print(masked(text), file=sys.stderr, flush=True)

    outcome = install(install_dir, say, sys.stderr, dry_run=args.dry_run)
    if args.json:
        errors = [{"item": "deps", "code": outcome.code, "error": outcome.error}] if outcome.error else []
        print_json({"command": "install-deps", "install_dir": str(install_dir), "ok": outcome.error is None,
                    "dry_run": bool(args.dry_run), "deps": outcome.doc(), "errors": errors})
    elif args.verbose >= 0:
        print(masked(f"System libraries: {outcome.line()}"), flush=True)
    if outcome.error:
        error(outcome.error, item="deps", code=outcome.code)
        return exits.FAILURE
    return exits.SUCCESS
