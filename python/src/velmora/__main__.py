"""Command line of the velmora package: ``python -m velmora``."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path


def _status(args: argparse.Namespace) -> int:
    from velmora.updater.buildbook import VersionManager

    vm = VersionManager(args.install_dir)
    print(f"Install directory: {vm.install_dir}")
    record = vm.get_installed_version()
    print("Installed: " + (json.dumps(record) if record else "nothing"))
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="velmora", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    status = sub.add_parser("status", help="show what is installed")
    status.add_argument("--install-dir", type=Path, default=None,
                        help="install directory (default: the package home)")
    status.set_defaults(func=_status)
    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except Exception as exc:  # one line, no traceback
        print(f"velmora: error: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
