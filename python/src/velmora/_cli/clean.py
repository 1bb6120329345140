"""`velmora clean`: remove what setup put into a home."""

from __future__ import annotations

import argparse
import contextlib
import sys
from pathlib import Path
from typing import List

from velmora._cli import exits, items
from velmora._cli.output import CommandError, error

DESCRIPTION = ("Remove what setup put into a home: the browser build and its record, "
               "leftovers of interrupted installs, the release manifest cache, the GeoLite2 "
               "database and the font pack, and say how much space that freed. Lists what "
               "it would remove and asks first, unless --yes is given.")
OWN_WORDS = True


def reads_records(args: argparse.Namespace) -> bool:
    """clean decides from the disk alone."""
    return False


def add_arguments(parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
    items.add_install_dir(parser)
    parser.add_argument("--yes", "-y", action="store_true", help="remove without asking")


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


def run(args: argparse.Namespace) -> int:
    import shutil

    install_dir = items.install_dir(args)
    targets = _clean_targets(install_dir)
    if not targets:
        print(f"nothing to remove in {install_dir}")
        return exits.SUCCESS
    sizes = {path: items.tree_size(path) for path in targets}
    total = sum(sizes.values())
    if not args.yes:
        for path in targets:
            print(f"  {path}  ({items.size(sizes[path])})")
        if not sys.stdin.isatty():
            raise CommandError(f"clean removes the {len(targets)} entries above ({items.size(total)}): "
                               f"add --yes to go ahead")
        answer = input(f"Remove these {len(targets)} entries ({items.size(total)})? [y/N] ")
        if answer.strip().lower() not in ("y", "yes"):
            print("nothing removed")
            return exits.FAILURE
    freed = 0
    for path in targets:
        try:
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path)
            else:
                path.unlink()
        except OSError as exc:
            error(f"could not remove {path}: {exc.strerror or exc}")
            continue
        freed += sizes[path]
        print(f"removed {path}")
    with contextlib.suppress(OSError):
        (install_dir / "data").rmdir()  # only when empty
    print(f"freed {items.size(freed)}")
    return exits.SUCCESS if freed == total else exits.FAILURE


