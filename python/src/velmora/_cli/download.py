"""`velmora download --to DIR`: a bundle of what setup installs, for
machines that cannot (or should not) reach the CDN: 'velmora setup --from
DIR' installs from it with no network at all.

The library makes the bundle (`freshen._make_bundle`, with the one download
of the package: resume, cuts, stalls, If-Range, the archive's published
SHA-256) and returns what it holds; this module checks the settings first,
shows the progress and each step, and words a failure as setup does."""

from __future__ import annotations

import argparse
import logging
from pathlib import Path
from typing import Any, Dict, List, Optional

from velmora._cli import exits, items
from velmora._cli.failures import Failure, Where, check_writable, explain
from velmora._cli.output import PROG, error, field, masked, print_json
from velmora._cli.vocabulary import Event, Item

DESCRIPTION = ("Download what 'velmora setup' installs into DIR, a bundle for machines that do not "
               "reach the CDN (air-gapped networks, CI runners behind a firewall, container image "
               "builds): the release manifest, the browser build of each platform asked for "
               "(default: this machine's), the font pack and the GeoLite2-City database. The "
               "downloads resume, continue after a cut or a stall and check each archive against "
               "its published SHA-256, as setup's do. bundle.json records every file with its size "
               "and SHA-256 and the time the bundle was made (no key, no URL with a key). A second "
               "run into the same DIR downloads only what changed and removes what the bundle no "
               "longer holds. Copy DIR anywhere (rsync, an object store, a build context) and run "
               "'velmora setup --from DIR' there.")
EXAMPLES = (
    "velmora download --to /srv/velmora-bundle",
    "velmora download --to ./bundle --platform linux-amd64 --platform linux-arm64",
    "velmora setup --from /srv/velmora-bundle          # then, on each machine",
)
# The library's records are read to say each step, and shown only at -v.
OWN_WORDS = True

# The setting a failing download's URL comes from, by item.
SETTINGS = {Item.BROWSER: "VELMORA_SPACES_BASE_URL", Item.FONTS: "VELMORA_CDN_BASE_URL",
            Item.GEOLITE2: "VELMORA_GEOLITE2_URL"}
LABELS = {Item.MANIFEST: "Manifest", Item.BROWSER: "Browser", Item.FONTS: "Fonts", Item.GEOLITE2: "GeoLite2"}


def reads_records(args: argparse.Namespace) -> bool:
    return True


def add_arguments(parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
    parser.add_argument("--to", type=Path, required=True, metavar="DIR",
                        help="the bundle's directory (made when missing; an earlier bundle there is "
                             "brought up to date)")
    parser.add_argument("--platform", action="append", metavar="KEY", default=None,
                        help="a platform whose browser build the bundle holds, as the release "
                             "manifest names it (linux-amd64, linux-arm64, ...); give it once per "
                             "platform (default: this machine's)")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object with the bundle's files (progress goes to standard error)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar or progress lines")


class _Steps:
    """Says each download as the library begins it, and keeps the item it is
    about (a failure is worded for the setting its URL came from)."""

    def __init__(self, out: Any) -> None:
        self.out = out
        self.item: Optional[str] = Item.MANIFEST

    def __call__(self, record: logging.LogRecord) -> None:
        item, event = field(record, "item"), field(record, "event")
        if event == Event.DOWNLOADING and item in LABELS:
            self.item = item
            self.out.say(f"{LABELS[item] + ':':<10}downloading {field(record, 'path')}")
        elif event == Event.WAITING:
            self.out.say(record.getMessage())


def _problems(args: argparse.Namespace) -> List[Dict[str, str]]:
    """What keeps the download from starting: the CDN settings, the directory."""
    from velmora._cli.setup import unconfigured, unsupported_urls

    args.geolite2_url = None  # the URL settings setup checks; download has no option of its own
    problems = [{"code": "unsupported_url", "error": line} for line in unsupported_urls(args)]
    placeholder = unconfigured()
    if placeholder:
        problems.append({"code": "unconfigured", "error": placeholder})
    reason = check_writable(args.to)
    if reason:
        problems.append({"code": "not_writable", "error": f"cannot write {args.to}: {reason}: choose another --to"})
    return problems


def _where(item: Optional[str], to: Path) -> Where:
    from velmora._cli.setup import manifest_setting

    setting = SETTINGS.get(item or "", manifest_setting())
    return Where(setting, where=to, elsewhere="--to", release=item == Item.BROWSER)


def _document(args: argparse.Namespace, made: Optional[Dict[str, Any]], errors: List[Dict[str, Any]]) -> Dict[str, Any]:
    doc: Dict[str, Any] = {"command": "download", "bundle": str(args.to), "ok": not errors,
                           "version": None, "build": None, "made_at": None, "files": [], "removed": []}
    if made is not None:
        doc.update({k: made[k] for k in ("bundle", "version", "build", "made_at", "files", "removed")})
    doc["errors"] = errors
    return doc


def run(args: argparse.Namespace) -> int:
    from velmora._cli.setup import _Output
    from velmora.updater import freshen

    problems = _problems(args)
    if problems:
        if args.json:
            print_json(_document(args, None, problems))
        for p in problems:
            error(p["error"], code=p["code"])
        return exits.FAILURE

    out = _Output(args)
    log = args.step_log
    log.on_record = steps = _Steps(out)
    try:
        with out.library():
            made = freshen._make_bundle(args.to, args.platform)
    except Exception as exc:  # a classified VelmoraError, or the like
        logging.getLogger(__name__).debug("download failed", exc_info=True)
        found = Failure.of([], Item.BUNDLE, exc) or Failure.other(str(exc))
        line = f"could not make the bundle in {args.to}: {explain(found, _where(steps.item, args.to))}"
        if args.json:
            print_json(_document(args, None, [{"code": found.kind, "error": line}]))
        error(line, code=found.kind)
        return exits.FAILURE

    if args.json:
        print_json(_document(args, made, []))
        return exits.SUCCESS
    fetched = sum(f["size"] for f in made["files"] if f["state"] == "downloaded")
    total = sum(f["size"] for f in made["files"])
    if not out.silent and out.screen.wrote:
        out.screen.write("\n")
    out.line(f"velmora download into {made['bundle']}: "
             f"{items.label({'version': made['version'], 'build': made['build']})}, "
             f"{items.size(total)} ({items.size(fetched)} downloaded this run)")
    width = max(len(f["path"]) for f in made["files"])
    for f in made["files"]:
        out.line(f"  {f['path']:<{width}}  {items.size(f['size']):>10}  {f['state']}")
    for path in made["removed"]:
        out.line(f"  {path:<{width}}  {'':>10}  removed")
    out.line(masked(f"Install it anywhere with: {PROG} setup --from {made['bundle']}"))
    return exits.SUCCESS
