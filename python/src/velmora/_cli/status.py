"""`velmora status`: what is installed and what the release manifest asks
for.  Reads only: nothing is created or written, unless --refresh keeps a
fresh manifest in an existing install directory."""

from __future__ import annotations

import argparse
import time
from datetime import timedelta
from pathlib import Path
from typing import Any, Dict, Optional

from velmora._cli import exits, items
from velmora._cli.output import PROG, print_json

DESCRIPTION = ("Show the install directory, the installed-version record, the target version "
               "and build, whether an update is due, the browser executable, the font pack and "
               "the age of the GeoLite2 database. Reads only: the target comes from the local "
               "copy of the release manifest, and nothing is created or written. With "
               "--refresh the CDN is asked for the manifest, and the local copy of an existing "
               "install directory is updated.")
OWN_WORDS = True


def add_arguments(parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
    items.add_install_dir(parser)
    parser.add_argument("--json", action="store_true", help="print the status as a JSON object")
    parser.add_argument("--refresh", action="store_true",
                        help="ask the CDN for the release manifest first")


def _status_data(install_dir: Path, refresh: bool = False) -> Dict[str, Any]:
    from velmora import paths
    from velmora.updater import buildbook, freshen

    vm = buildbook.VersionManager(install_dir)
    if not install_dir.is_dir():
        setattr(vm, "_write_manifest_cache", lambda manifest: None)  # status never creates a home
    if refresh:
        with items.rebound(buildbook, "MANIFEST_CACHE_TTL", 0):
            manifest = vm.fetch_manifest()
    else:
        setattr(vm, "_fetch_manifest_from_cdn", lambda: None)  # status reads only
        manifest = vm.fetch_manifest()
    setattr(vm, "fetch_manifest", lambda: manifest)  # one answer for the lookups below
    installed = vm.get_installed_version()
    target_version = vm.get_target_version()
    target_build = vm.get_target_build()
    update: Optional[bool] = None
    update_reason = None
    if target_version is not None:
        needs, info = vm.needs_update(vm.detect_os())
        update = bool(needs)
        if needs and info:
            update_reason = info.get("name")
    try:
        browser: Optional[str] = str(freshen.AutoUpdater(install_dir).get_chromium_path())
    except RuntimeError:
        browser = None
    fetched = (manifest or {}).get("_fetched_at", time.time() if manifest else None)
    manifest_age = time.time() - fetched if isinstance(fetched, (int, float)) else None
    fonts_dir = Path(paths.get_fonts_dir())
    counts = items.font_counts(fonts_dir)
    db = items.geolite2_path(install_dir)
    age = items.age(db)
    limit = timedelta(days=freshen.GEOLITE2_FRESHNESS_DAYS)
    return {
        "install_dir": str(install_dir),
        "installed": installed,
        "target": {"version": target_version, "build": target_build},
        "manifest_age_seconds": None if manifest_age is None else int(manifest_age),
        "update_needed": update,
        "update_archive": update_reason,
        "browser": browser,
        "fonts": {"dir": str(fonts_dir), "files": counts, "complete": all(counts.values())},
        "geolite2": {
            "path": str(db),
            "present": age is not None,
            "age_days": None if age is None else age.days,
            "fresh": None if age is None else age <= limit,
        },
    }


def run(args: argparse.Namespace) -> int:
    data = _status_data(items.install_dir(args), refresh=args.refresh)
    if args.json:
        print_json(data)
        return exits.SUCCESS
    inst = data["installed"]
    if inst:
        installed = items.label(inst)
        extra = [f"{label} {inst[key]}" for key, label in
                 (("os", "for"), ("filename", "from"), ("installed_at", "installed")) if inst.get(key)]
        if extra:
            installed += " — " + ", ".join(extra)
    else:
        installed = "nothing"
    target = data["target"]
    if not target["version"]:
        target_text = (f"unknown (release manifest unavailable; '{PROG} status --refresh' "
                       f"asks the CDN)")
    elif data["manifest_age_seconds"] is not None:
        target_text = f"{items.label(target)} (release manifest fetched {items.ago(data['manifest_age_seconds'])} ago)"
    else:
        target_text = items.label(target)
    if data["update_needed"] is None:
        update = "unknown"
    elif data["update_needed"]:
        update = "yes" + (f" ({data['update_archive']})" if data["update_archive"] else "")
    else:
        update = "no"
    fonts = data["fonts"]
    files = ", ".join(f"{k} {v}" for k, v in fonts["files"].items())
    geo = data["geolite2"]
    if geo["present"]:
        geo_text = f"{geo['path']} ({geo['age_days']} days old, {'fresh' if geo['fresh'] else 'stale'})"
    else:
        geo_text = f"{geo['path']} (missing)"
    rows = [
        ("Install directory", data["install_dir"]),
        ("Installed", installed),
        ("Target", target_text),
        ("Update needed", update),
        ("Browser", data["browser"] or "not installed"),
        ("Fonts", f"{fonts['dir']} ({files} files{'' if fonts['complete'] else '; incomplete'})"),
        ("GeoLite2", geo_text),
    ]
    for key, value in rows:
        print(f"{key + ':':<19}{value}")
    return exits.SUCCESS


