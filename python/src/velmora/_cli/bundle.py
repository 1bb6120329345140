"""`velmora setup --from DIR`: the three items installed from a bundle that
`velmora download` made, with no network at all.

The run is setup's own (`setup._run_setup`: its steps, lines, --json
document and exit status), with VELMORA_BUNDLE naming the bundle for its
length, so that the library's entry points take the bundle for their source
(the same transactions and checks as from the CDN).  The browser's step is
the one here: the release comes from the bundle, not from the CDN's
manifest.  A refusal of the bundle (`REFUSALS`: not a bundle, this machine's
platform or an item missing, a file that differs from bundle.json, a build
older than the installed one) ends the run with its one line before anything
is installed from it."""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional

from velmora._cli import exits, items
from velmora._cli.failures import Failure, Where, explain
from velmora._cli.output import error, field, one_line
from velmora._cli.vocabulary import Event, Item

if TYPE_CHECKING:
    from velmora._cli.output import Records

# The codes of a bundle that is refused whole.
REFUSALS = ("not_a_bundle", "not_in_bundle", "bundle_damaged", "older_than_installed")


@contextlib.contextmanager
def using(bundle: Path) -> Iterator[None]:
    """VELMORA_BUNDLE names `bundle` for the length of the block."""
    old = os.environ.get("VELMORA_BUNDLE")
    os.environ["VELMORA_BUNDLE"] = str(bundle)
    try:
        yield
    finally:
        if old is None:
            os.environ.pop("VELMORA_BUNDLE", None)
        else:
            os.environ["VELMORA_BUNDLE"] = old


def setup_from(args: argparse.Namespace, install_dir: Path) -> int:
    """setup with the bundle `args.bundle` for its source."""
    from velmora._cli import setup

    for option, given in (("--dry-run", args.dry_run), ("--geolite2-url", args.geolite2_url)):
        if given:
            error(f"a bundle (--from, VELMORA_BUNDLE) cannot be combined with {option}: it is installed as it is",
                  code="usage")
            return exits.USAGE
    problems = setup.directory_problems(args, install_dir)
    if problems:
        return setup.report_problems(args, install_dir, problems)
    with using(Path(args.bundle)):
        return setup._run_setup(args, install_dir)


def _target(records: List[logging.LogRecord]) -> Optional[Dict[str, Any]]:
    """The release the bundle holds, as the library read it."""
    for record in records:
        if field(record, "event") == Event.FROM_BUNDLE and field(record, "version") is not None:
            return {"version": field(record, "version"), "build": field(record, "build")}
    return None


def _failure(records: List[logging.LogRecord], exc: Optional[BaseException] = None) -> Optional[Failure]:
    """The browser's first failure the records report (or the exception carries)."""
    failed = [r for r in records if field(r, "event") == Event.FAILED]
    return Failure.of(failed, Item.BROWSER, exc)


def setup_browser(args: argparse.Namespace, install_dir: Path, out: Any, log: "Records",
                  narrator: Any) -> Dict[str, Any]:
    """The browser's step of setup --from: ensure_latest_chromium with the
    bundle as the release (`--force`: installed again, even when current or
    older than the installed build)."""
    from velmora._cli import setup
    from velmora.updater import buildbook, freshen

    vm = buildbook.VersionManager(install_dir)
    before, damaged = items.installed_record(vm)
    warnings = []
    if damaged:
        # Nothing else reads it: the install replaces it with the record of what it installs.
        with contextlib.suppress(FileNotFoundError):
            Path(vm.version_file).unlink()
        warnings.append(f"browser: {damaged}; it was removed and is replaced by this run")
    at = Where("--from", where=install_dir, elsewhere=setup._home_setting(args))
    failed = f"browser: could not install from {args.bundle}"
    freshen._update_checked = False  # an explicit setup always checks
    try:
        exe = Path(freshen.ensure_latest_chromium(install_dir=install_dir, force=args.force))
    except RuntimeError as exc:  # no browser, and none from the bundle
        records = log.take()
        found = _failure(records, exc) or Failure.other(one_line(exc))
        return setup._failed("browser", found, f"{failed}: {explain(found, at)}", target=_target(records),
                             warnings=warnings)
    records = log.take()
    after = vm.get_installed_version()
    values = dict(path=str(exe), version=after and after.get("version"), build=after and after.get("build"),
                  installed_at=after and after.get("installed_at"), target=_target(records), warnings=warnings)
    failure = _failure(records)
    if failure is not None:  # refused, or the install failed: the installed browser stays
        stays = f" ({items.label(after)} stays at {exe})" if after else ""
        return setup._failed("browser", failure, f"{failed}{stays}: {explain(failure, at)}", **values)
    if not setup._reports(records, Item.BROWSER, Event.INSTALLED):
        if setup._reports(records, Item.BROWSER, Event.INSTALLED_BY_ANOTHER):
            return setup._by_another(Item.BROWSER, narrator, f": {items.label(after)}", **values)
        return setup._outcome("browser", f"{exe}  (already current: {items.label(after)})", state="current",
                              downloaded=0, **values)
    if before is None:
        line, state = f"installed {items.label(after)}", "installed"
    elif after and (before.get("version"), before.get("build")) == (after.get("version"), after.get("build")):
        line, state = f"reinstalled {items.label(after)}", "reinstalled"
    else:
        line, state = f"updated {items.label(before)} -> {items.label(after)}", "updated"
    return setup._outcome("browser", f"{exe}  ({line} from {args.bundle})", state=state, downloaded=0, **values)
