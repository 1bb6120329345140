"""Child process for the hot-path tests: sets up one scene on disk, replaces
one function by a recording pass-through (before or after the package is
imported), runs the scene's calls and prints, as one JSON line, the calls the
replacement saw, the results and the module's log records.

    python fastpath_child.py SCENE TARGET WHEN DIR [library] [audit]

WHEN is "before", "after", "dict" (after the import, written straight into
the owner's namespace dictionary) or "none"; "library" also replaces os.stat by a
bare pass-through, which sends every call down the library route; "audit"
installs an audit hook that records the events the scene raises.
"""

from __future__ import annotations

import builtins
import importlib
import json
import logging
import os
import sys
from pathlib import Path

# The package where the test process found it (by default the sources).
sys.path.insert(0, os.environ.get("VELMORA_TEST_SRC") or
                str(Path(__file__).resolve().parents[1] / "python" / "src"))

SCENE, TARGET, WHEN, DIR = sys.argv[1:5]
FLAGS = set(sys.argv[5:])
DIR = Path(DIR)
HOME = DIR / "home"
os.environ["VELMORA_HOME"] = str(HOME)
os.environ.pop("MURKPANE_BUILD_VERSION", None)
os.environ["VELMORA_MANIFEST_URL"] = "http://127.0.0.1:9/manifest.json"  # refused at once

VERSION = "131.0.1"
MANIFEST = {"chromium": {"version": VERSION, "build": 7, "files": {}}}


def show(v):
    if v == os.getpid() or v == str(os.getpid()):
        return "<pid>"
    if isinstance(v, Path):
        return ["Path", str(v)]
    if isinstance(v, (str, int, float, bool)) or v is None:
        return v
    if isinstance(v, (list, tuple)):
        return [show(x) for x in v]
    if isinstance(v, dict):
        return {str(k): show(x) for k, x in v.items()}
    if isinstance(v, os.stat_result):
        return "stat_result"
    return type(v).__name__


def set_up() -> None:
    if SCENE == "mitm":
        (DIR / "mitm.pid").write_text(f"{os.getpid()}\n")
    elif SCENE == "fonts":
        for o in ("windows", "macos", "linux"):
            (HOME / "fonts" / o).mkdir(parents=True)
            (HOME / "fonts" / o / "a.ttf").write_bytes(b"font")
    elif SCENE == "geolite2":
        (HOME / "data").mkdir(parents=True)
        (HOME / "data" / "GeoLite2-City.mmdb").write_bytes(b"db")
    elif SCENE in ("manifest", "needs_update", "chromium"):
        HOME.mkdir(parents=True)
        cache = dict(MANIFEST, _fetched_at=4e9)  # fresh for decades
        (HOME / ".manifest_cache.json").write_text(json.dumps(cache, indent=2))
        (HOME / ".version").write_text(json.dumps({"version": VERSION, "build": 7}, indent=2))
        (HOME / "chromium").mkdir()
        (HOME / "chromium" / "chrome").write_text("#!/bin/sh\n")


CALLS: list = []


def recorder(original, name):
    def replacement(*a, **k):
        CALLS.append([name, show(a), show(k)])
        return original(*a, **k)
    return replacement


def patch(target: str, through_dict: bool = False) -> None:
    owner_name, attr = target.rsplit(".", 1)
    parts = owner_name.split(".")
    for n in range(len(parts), 0, -1):  # the longest importable prefix, then attributes
        try:
            owner = importlib.import_module(".".join(parts[:n]))
        except ImportError:
            continue
        for part in parts[n:]:
            owner = getattr(owner, part)
        break
    replacement = recorder(getattr(owner, attr, None) or getattr(builtins, attr), target)
    if through_dict:
        vars(owner)[attr] = replacement
    else:
        setattr(owner, attr, replacement)


def run():
    from velmora import mitm
    from velmora.updater import buildbook, freshen
    if SCENE == "mitm":
        mitm.MITM_PID_FILE = str(DIR / "mitm.pid")
        return [mitm.is_mitmproxy_running() for _ in range(2)]
    if SCENE == "fonts":
        return [freshen.ensure_fonts() for _ in range(2)]
    if SCENE == "geolite2":
        return [freshen.ensure_geolite2_db() for _ in range(2)]
    if SCENE == "manifest":
        vm = buildbook.VersionManager()
        return [vm.fetch_manifest() for _ in range(2)]
    if SCENE == "needs_update":
        vm = buildbook.VersionManager()
        return [vm.needs_update("linux") for _ in range(2)]
    if SCENE == "chromium":
        return [freshen.ensure_latest_chromium() for _ in range(2)]
    raise SystemExit(f"no scene {SCENE}")


def main() -> None:
    set_up()
    events: list = []
    if "audit" in FLAGS:
        watched = ("open", "os.listdir", "os.scandir", "os.mkdir", "os.kill")

        def hook(event, args):
            if event in watched:
                events.append([event, show(args[0])])
        sys.addaudithook(hook)
    if WHEN == "before":
        # What the package imports comes first; the package itself after the patch.
        import datetime, fcntl, platform, shutil, subprocess, tempfile, threading, typing, zipfile  # noqa
        import requests  # noqa: F401
        patch(TARGET)
    if "library" in FLAGS:
        real_stat = os.stat
        os.stat = lambda *a, **k: real_stat(*a, **k)
    import velmora.mitm  # noqa: F401
    import velmora.updater.freshen  # noqa: F401
    records = []

    class Keep(logging.Handler):
        def emit(self, r):
            records.append([r.name, r.levelname, r.getMessage()])
    logging.getLogger("velmora").addHandler(Keep())
    logging.getLogger("velmora").setLevel(logging.DEBUG)
    if WHEN in ("after", "dict"):
        patch(TARGET, through_dict=WHEN == "dict")
    CALLS.clear()
    events.clear()
    results = show(run())
    print(json.dumps({"calls": CALLS, "results": results, "logs": records, "events": events}))


if __name__ == "__main__":
    main()
