"""`velmora config`: the settings in effect and where each came from (the
environment, the configuration file, the default), secrets masked."""

from __future__ import annotations

import argparse
from typing import Any, Dict

from velmora._cli import exits
from velmora._cli.output import masked, print_json

DESCRIPTION = ("Show the settings in effect, each with where it came from: the environment "
               "(VELMORA_...), the configuration file (TOML: $VELMORA_CONFIG, else config.toml in "
               "the package home, else /etc/velmora/config.toml; its keys are the variables' names "
               "without VELMORA_ in lower case), or the default. The environment wins over the "
               "file. The CDN key shows as ***. A file that cannot be used is one error line "
               "naming it and the key, and status 1.")
EXAMPLES = (
    "velmora config",
    "VELMORA_CONFIG=./fleet.toml velmora config --json",
)
OWN_WORDS = True
# The downloads' own stall time when nothing sets one (the database's is 120).
DEFAULT_STALL_TIMEOUT = 300


def reads_records(args: argparse.Namespace) -> bool:
    return False


def add_arguments(parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
    parser.add_argument("--json", action="store_true", help="print the settings as one JSON object")


def _stall_timeout(value: str) -> int:
    """The seconds the downloads read from VELMORA_STALL_TIMEOUT (a positive whole number), else their own."""
    value = value.strip()
    return int(value) if value.isdigit() and int(value) > 0 else DEFAULT_STALL_TIMEOUT


def _settings() -> Dict[str, Dict[str, Any]]:
    """Each key of the file: its value in effect, its source, its variable."""
    import os

    from velmora import config, paths

    values: Dict[str, Any] = {
        "home": str(paths.get_home()),
        "cdn_base_url": config.CDN_BASE_URL,
        "api_key": "***" if config.API_KEY else "",
        "spaces_base_url": config.SPACES_BASE_URL,
        "manifest_url": config.MANIFEST_URL,
        "geolite2_url": config.GEOLITE2_URL,
        "stall_timeout": _stall_timeout(os.environ.get("VELMORA_STALL_TIMEOUT", "")),
    }
    return {key: {"value": values[key], "source": config.SOURCES[key], "variable": variable}
            for key, (variable, _) in config.KEYS.items()}


def run(args: argparse.Namespace) -> int:
    from velmora import config

    settings = _settings()
    if args.json:
        print_json({"command": "config", "ok": True, "file": None if config.FILE is None else str(config.FILE),
                    "settings": settings, "errors": []})
        return exits.SUCCESS
    where = (f"{config.FILE} (found through {config.FILE_NAMED_BY})" if config.FILE is not None else
             f"none (neither VELMORA_CONFIG, nor {config.home_file()}, nor {config.SYSTEM_FILE})")
    print(f"configuration file: {where}")
    for key, setting in settings.items():
        source = {"environment": f"environment: {setting['variable']}",
                  "file": "file"}.get(setting["source"], "default")
        print(masked(f"{key:<16} {setting['value']}  ({source})"))
    return exits.SUCCESS
