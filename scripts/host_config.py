"""What the scripts take from this machine's own configuration to build and
enter a Debian root file system: the Debian mirror and apt's acquire options
(from /etc/apt/sources.list and /etc/apt/sources.list.d/, one-line and deb822
formats, and `apt-config dump`), and pip's package index settings (`pip
config list` and the PIP_* variables) with the local paths they name.

    python host_config.py mirror        the URI of the first source of this
                                        release's own suite
    python host_config.py codename      this release's suite (bookworm)
    python host_config.py apt-options   one apt option a line ("Name value")
    python host_config.py pip           "env NAME=VALUE" lines for pip in the
                                        root file system, and "bind PATH" lines
                                        for the local paths they name
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

SOURCES = Path("/etc/apt/sources.list")
SOURCES_DIR = Path("/etc/apt/sources.list.d")
# apt's acquire options that decide whether the archive can be read at all.
APT_OPTIONS = ("Acquire::Check-Valid-Until", "Acquire::Check-Date", "Acquire::http::Proxy",
               "Acquire::https::Proxy")
# pip's settings that name an index, files or certificates.
PIP_PATH_KEYS = ("index-url", "extra-index-url", "find-links", "cert", "client-cert", "constraint")


def one_line_sources(text: str) -> list[dict]:
    found = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line.startswith("deb "):
            continue
        line = re.sub(r"\[[^\]]*\]", " ", line[4:])  # options
        fields = line.split()
        if len(fields) >= 2:
            found.append({"uris": [fields[0]], "suites": [fields[1]], "enabled": True})
    return found


def deb822_sources(text: str) -> list[dict]:
    found = []
    for stanza in re.split(r"\n\s*\n", text):
        fields: dict[str, str] = {}
        key = None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1].isspace() and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        found.append({"uris": fields.get("uris", "").split(), "suites": fields.get("suites", "").split(),
                      "enabled": fields.get("enabled", "yes").lower() not in ("no", "false", "0")})
    return found


def sources() -> list[dict]:
    found = []
    if SOURCES.is_file():
        found += one_line_sources(SOURCES.read_text())
    if SOURCES_DIR.is_dir():
        for path in sorted(SOURCES_DIR.iterdir()):
            if path.suffix == ".list":
                found += one_line_sources(path.read_text())
            elif path.suffix == ".sources":
                found += deb822_sources(path.read_text())
    return [s for s in found if s["enabled"] and s["uris"]]


def codename() -> str:
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip().strip('"')
    return ""


def mirror() -> str:
    release = codename()
    for source in sources():
        if release and release in source["suites"]:
            return source["uris"][0]
    raise SystemExit(f"no apt source of this release's suite ({release or 'unknown'}) in {SOURCES} "
                     f"or {SOURCES_DIR}")


def apt_options() -> list[str]:
    dump = subprocess.run(["apt-config", "dump"], capture_output=True, text=True).stdout
    options = []
    for line in dump.splitlines():
        name, _, value = line.partition(" ")
        if name in APT_OPTIONS:
            options.append(f"{name} {value.rstrip(';')}")
    return options


def pip_settings(python: str) -> dict[str, str]:
    """pip's settings, later sources winning as pip applies them: the
    configuration files' [global], then [install], then PIP_* variables."""
    listed = subprocess.run([python, "-m", "pip", "config", "list"], capture_output=True, text=True).stdout
    order = {"global": 0, "install": 1, ":env:": 2}
    ranked: dict[str, tuple[int, str]] = {}
    for line in listed.splitlines():
        m = re.match(r"^(.*)\.([A-Za-z0-9_-]+)='(.*)'$", line)
        if not m or m.group(1) not in order:
            continue
        rank = order[m.group(1)]
        if m.group(2) not in ranked or ranked[m.group(2)][0] <= rank:
            ranked[m.group(2)] = (rank, m.group(3))
    settings = {key: value for key, (_, value) in ranked.items()}
    for name, value in os.environ.items():
        if name.startswith("PIP_"):
            settings[name[4:].lower().replace("_", "-")] = value
    return settings


def pip(python: str) -> list[str]:
    """Local paths are made visible read-only at the same place; one that does
    not exist here is dropped.  A local index is a directory of static pages
    that link the files beside it: its parent goes in."""
    lines, binds = [], []
    for key, value in pip_settings(python).items():
        if key in PIP_PATH_KEYS:
            kept = []
            for token in value.split():
                local = token[len("file://"):] if token.startswith("file://") else token
                if not local.startswith("/"):
                    kept.append(token)
                    continue
                path = Path(local)
                if not path.exists():
                    continue
                binds.append(str(path.parent if key.endswith("index-url") else path))
                kept.append(token)
            value = " ".join(kept)
            if not value:
                continue
        lines.append(f"env PIP_{key.upper().replace('-', '_')}={value}")
    lines += [f"bind {b}" for b in dict.fromkeys(binds)]
    return lines


def main() -> None:
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "mirror":
        print(mirror())
    elif what == "codename":
        release = codename()
        if not release:
            raise SystemExit("no VERSION_CODENAME in /etc/os-release")
        print(release)
    elif what == "apt-options":
        print("\n".join(apt_options()))
    elif what == "pip":
        print("\n".join(pip(sys.argv[2] if len(sys.argv) > 2 else sys.executable)))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
