"""`velmora clean`: remove what setup put into a home."""

from __future__ import annotations

import argparse
import contextlib
import sys
from pathlib import Path
from typing import Any, Dict, List

from velmora._cli import exits, items
from velmora._cli.output import CommandError, error, print_json

DESCRIPTION = ("Remove what setup put into a home: the browser build and its record, "
               "leftovers of interrupted installs, the release manifest cache, the GeoLite2 "
               "database and the font pack, and say how much space that freed. Lists what "
               "it would remove and asks first, unless --yes is given.")
EXAMPLES = (
    "velmora clean",
    "velmora clean --yes --install-dir /srv/velmora",
    "velmora clean --json                     # what would go, asking nothing",
)
OWN_WORDS = True


def reads_records(args: argparse.Namespace) -> bool:
    """clean decides from the disk alone."""
    return False


def add_arguments(parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
    items.add_install_dir(parser)
    parser.add_argument("--yes", "-y", action="store_true", help="remove without asking")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object with what was (or, without --yes, would be) removed; "
                             "asks nothing")


def _clean_targets(install_dir: Path) -> List[Path]:
    """What `clean` removes: the browser tree with its leftovers and record,
    the manifest cache, the GeoLite2 database and the font pack."""
    import tempfile

    from velmora import paths

    fonts = Path(paths.get_fonts_dir())
    found: List[Path] = []
    candidates = [install_dir / "chromium", install_dir / ".version", install_dir / items.FILES_RECORD,
                  install_dir / ".manifest_cache.json"]
    candidates += sorted(install_dir.glob(".chromium*")) + sorted(install_dir.glob(".version.*"))
    data = install_dir / "data"
    candidates += [data / "GeoLite2-City.mmdb"] + sorted(data.glob("GeoLite2-City.mmdb.*"))
    candidates += [fonts] + sorted(fonts.parent.glob(f".{fonts.name}*"))
    candidates += [Path(tempfile.gettempdir()) / "murkpane_fonts.zip"]
    for path in candidates:
        if (path.exists() or path.is_symlink()) and path not in found:
            found.append(path)
    return found


def _document(install_dir: Path, entries: List[Dict[str, Any]], freed: int,
              errors: List[Dict[str, Any]]) -> Dict[str, Any]:
    """--json: each entry {"path", "size" (bytes), "removed"}, the bytes freed, the failures."""
    return {"command": "clean", "install_dir": str(install_dir), "ok": not errors, "entries": entries,
            "freed": freed, "errors": errors}


def run(args: argparse.Namespace) -> int:
    """What goes is listed and said on standard error; what it came to
    ("freed 1.2 GB", "nothing to remove in DIR", or the JSON) on standard
    output."""
    import shutil

    install_dir = items.install_dir(args)
    targets = _clean_targets(install_dir)
    quiet = args.verbose < 0 or args.json or args.log_format == "json"
    sizes = {path: items.tree_size(path) for path in targets}
    entries = [{"path": str(path), "size": sizes[path], "removed": False} for path in targets]
    if not targets:
        if args.json:
            print_json(_document(install_dir, [], 0, []))
        else:
            print(f"nothing to remove in {install_dir}")
        return exits.SUCCESS
    total = sum(sizes.values())
    if not args.yes:
        ask = f"clean removes the {len(targets)} entries above ({items.size(total)}): add --yes to go ahead"
        if args.json:
            print_json(_document(install_dir, entries, 0, [{"item": None, "code": "not_confirmed", "error": ask}]))
            error(ask, code="not_confirmed")
            return exits.FAILURE
        for path in targets:
            print(f"  {path}  ({items.size(sizes[path])})", file=sys.stderr)
        if not sys.stdin.isatty():
            raise CommandError(ask, code="not_confirmed")
        print(f"Remove these {len(targets)} entries ({items.size(total)})? [y/N] ", end="", file=sys.stderr,
              flush=True)
        answer = input()
        if answer.strip().lower() not in ("y", "yes"):
            print("nothing removed")
            return exits.FAILURE
    freed = 0
    errors: List[Dict[str, Any]] = []
    for path, entry in zip(targets, entries):
        try:
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path)
            else:
                path.unlink()
        except OSError as exc:
            errors.append({"item": None, "code": "not_writable",
                           "error": f"could not remove {path}: {exc.strerror or exc}"})
            continue
        freed += sizes[path]
        entry["removed"] = True
        if not quiet:
            print(f"removed {path}", file=sys.stderr, flush=True)
    with contextlib.suppress(OSError):
        (install_dir / "data").rmdir()  # only when empty
    if args.json:
        print_json(_document(install_dir, entries, freed, errors))
    elif args.verbose >= 0:
        print(f"freed {items.size(freed)}")
    for e in errors:
        error(e["error"], code=e["code"])
    return exits.SUCCESS if not errors else exits.FAILURE
