"""`velmora status`: what is installed and what the release manifest asks
for.  Reads only: nothing is created or written, unless --refresh keeps a
fresh manifest in an existing install directory.  A refresh that fails says
why (in the words setup uses) and exits with status 1."""

from __future__ import annotations

import argparse
import contextlib
import os
import time
from datetime import timedelta
from pathlib import Path
from typing import Any, Dict, Optional, Tuple

from velmora._cli import exits, items
from velmora._cli.output import PROG, Records, error, print_json
from velmora._cli.vocabulary import Item

DESCRIPTION = ("Show the install directory, the installed-version record, the target version "
               "and build, whether an update is due, the browser executable, the font pack and "
               "the age of the GeoLite2 database. Reads only: the target comes from the local "
               "copy of the release manifest, and nothing is created or written. With "
               "--refresh the CDN is asked for the manifest, and the local copy of an existing "
               "install directory is updated; when the CDN cannot give it, status says why "
               "and exits with status 1.")
EXAMPLES = (
    "velmora status",
    "velmora status --refresh --json | jq .items.browser.state",
)
OWN_WORDS = True


def reads_records(args: argparse.Namespace) -> bool:
    return bool(args.refresh)


def add_arguments(parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
    items.add_install_dir(parser)
    parser.add_argument("--json", action="store_true", help="print the status as a JSON object")
    parser.add_argument("--refresh", action="store_true",
                        help="ask the CDN for the release manifest first")


def _status_data(install_dir: Path, refresh: bool,
                 log: Optional[Records]) -> Tuple[Dict[str, Any], Dict[str, Any], Optional[str]]:
    """The --json document of status (items in the shape of items.item_doc);
    for the text, the installed record as it is kept and the archive an
    update would fetch."""
    from velmora import paths

    # Read only, unless refreshed: no request is made, requests is not loaded.
    with contextlib.nullcontext() if refresh else items.imported_on_use("requests"):
        from velmora.updater import buildbook, freshen

    vm = buildbook.VersionManager(install_dir)
    if not install_dir.is_dir():
        setattr(vm, "_write_manifest_cache", lambda manifest: None)  # status never creates a home
    errors = []
    if refresh:
        from velmora._cli.failures import Failure, Where, explain

        with items.rebound(buildbook, "MANIFEST_CACHE_TTL", 0):
            manifest = vm.fetch_manifest()
        failure = Failure.of(log.take() if log is not None else [], Item.MANIFEST)
        if failure is not None:
            setting = "VELMORA_MANIFEST_URL" if os.environ.get("VELMORA_MANIFEST_URL", "").strip() \
                else "VELMORA_SPACES_BASE_URL"
            errors.append({"item": None, "code": failure.kind,
                           "error": f"could not refresh the release manifest: {explain(failure, Where(setting))}"})
    else:
        setattr(vm, "_fetch_manifest_from_cdn", lambda: None)  # status reads only
        manifest = vm.fetch_manifest()
    setattr(vm, "fetch_manifest", lambda: manifest)  # one answer for the lookups below
    record, damaged = items.installed_record(vm)
    installed = record or {}
    if damaged:
        errors.append({"item": "browser", "code": "damaged_record",
                       "error": f"browser: {damaged}: 'velmora setup' replaces it"})
    target = {"version": vm.get_target_version(), "build": vm.get_target_build()}
    download = None
    archive = None
    if target["version"] is None or damaged:
        state = "unknown"
    else:
        needs, info = vm.needs_update(vm.detect_os())
        state = "update_due" if needs else "current"
        if needs and info:
            download = {"url": str(vm.get_download_url(info)), "size": None}
            archive = info.get("name")
    try:
        browser: Optional[str] = str(freshen.AutoUpdater(install_dir).get_chromium_path())
    except RuntimeError:
        browser = None
    if browser is None and state == "unknown":
        state = "missing"
    fetched = (manifest or {}).get("_fetched_at", time.time() if manifest else None)
    manifest_age = time.time() - fetched if isinstance(fetched, (int, float)) else None
    fonts_dir = Path(paths.get_fonts_dir())
    counts = items.font_counts(fonts_dir)
    db = items.geolite2_path(install_dir)
    age = items.age(db)
    limit = timedelta(days=freshen.GEOLITE2_FRESHNESS_DAYS)
    return ({
        "command": "status",
        "install_dir": str(install_dir),
        "ok": not errors,
        "manifest": {"age_seconds": None if manifest_age is None else int(manifest_age), "refreshed": refresh},
        "items": {
            "browser": items.item_doc(
                ok=browser is not None, state=state, path=browser, version=installed.get("version"),
                build=installed.get("build"), installed_at=installed.get("installed_at"), target=target,
                download=download),
            "fonts": items.item_doc(
                ok=all(counts.values()), state="current" if all(counts.values()) else "incomplete",
                path=str(fonts_dir), files=counts),
            "geolite2": items.item_doc(
                ok=age is not None, state="missing" if age is None else "current" if age <= limit else "stale",
                path=str(db), age_days=None if age is None else age.days),
        },
        "errors": errors,
    }, installed, archive)


def run(args: argparse.Namespace) -> int:
    data, record, archive = _status_data(items.install_dir(args), args.refresh, args.step_log)
    if args.json:
        print_json(data)
    else:
        _print_text(data, record, archive)
    for e in data["errors"]:
        error(e["error"], code=e["code"])
    return exits.SUCCESS if data["ok"] else exits.FAILURE


def _print_text(data: Dict[str, Any], record: Dict[str, Any], archive: Optional[str]) -> None:
    browser, fonts, geo = (data["items"][k] for k in items.ITEMS)
    if record:
        installed = items.label(record)
        extra = [f"{label} {value}" for label, value in
                 (("for", record.get("os")), ("from", record.get("filename")),
                  ("installed", record.get("installed_at") and items.local_time(record["installed_at"])))
                 if value]
        if extra:
            installed += " — " + ", ".join(extra)
    else:
        installed = "nothing"
    target = browser["target"]
    age = data["manifest"]["age_seconds"]
    if not target["version"]:
        target_text = ("unknown (release manifest unavailable)" if data["manifest"]["refreshed"] else
                       f"unknown (release manifest unavailable; '{PROG} status --refresh' asks the CDN)")
    elif age is not None:
        target_text = f"{items.label(target)} (release manifest fetched {items.ago(age)} ago)"
    else:
        target_text = items.label(target)
    update = {"update_due": "yes" + (f" ({archive})" if archive else ""), "current": "no"}.get(
        browser["state"], "unknown")
    files = ", ".join(f"{k} {v}" for k, v in fonts["files"].items())
    if geo["age_days"] is not None:
        geo_text = f"{geo['path']} ({geo['age_days']} days old, {'fresh' if geo['state'] == 'current' else 'stale'})"
    else:
        geo_text = f"{geo['path']} (missing)"
    rows = [
        ("Install directory", data["install_dir"]),
        ("Installed", installed),
        ("Target", target_text),
        ("Update needed", update),
        ("Browser", browser["path"] or "not installed"),
        ("Fonts", f"{fonts['path']} ({files} files{'' if fonts['ok'] else '; incomplete'})"),
        ("GeoLite2", geo_text),
    ]
    for key, value in rows:
        print(f"{key + ':':<19}{value}")
