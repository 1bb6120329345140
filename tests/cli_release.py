"""A whole release on the local CDN for the command-line tests, and the
command run as a user runs it.

`CliRelease` serves what one `velmora setup` fetches: the release manifest,
the browser archive (a few MB that do not compress, so the download takes a
while when the route is slowed down), the font pack and a GeoLite2
database; `env()` gives the settings that point the package at it.
"""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import archives
import fontpack
import velmora

ROOT = Path(__file__).resolve().parents[1]
# Where the tests import the package from (the sources, or an installed wheel).
SRC = Path(velmora.__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
import demo_cdn  # noqa: E402
from reaper import run_in_group  # noqa: E402

KEY = "s3cret-cli-key"
ARCHIVE_SIZE = 3 << 20
CHROME = b"#!/bin/sh\necho murkpane 1.0.0\n"
UNREACHABLE = "http://127.0.0.1:9"  # discard port: connection refused


def archive_bytes(payload: int = ARCHIVE_SIZE) -> bytes:
    return archives.zip_bytes({"chromium/chrome": CHROME, "chromium/payload.bin": os.urandom(payload)},
                              zipfile.ZIP_STORED)


class CliRelease:
    MANIFEST = "/spaces/murkpane/manifest.json"
    FONTS = "/cdn/files/fonts.zip"
    GEOLITE2 = "/geo/GeoLite2-City.mmdb"

    def __init__(self, cdn, tmp: Path) -> None:
        self.cdn = cdn
        self.platform = demo_cdn.host_platform_key()
        self.archive_path = f"/spaces/murkpane/1.0.0-b1/murkpane-{self.platform}.zip"
        self.archive = archive_bytes()
        mmdb = demo_cdn.write_mmdb(tmp / "geo.mmdb", demo_cdn.DEMO_NETWORKS)
        self.mmdb = Path(mmdb).read_bytes()
        self.serve()

    def serve(self, slow: float = 0.0) -> None:
        """Serve the release; with `slow`, every body comes in 64 KiB chunks
        `slow` seconds apart."""
        pace = {"chunk_size": 64 << 10, "chunk_delay": slow} if slow else {}
        manifest = {"chromium": {
            "version": "1.0.0", "build": 1,
            "files": {self.platform: self.archive_path[len("/spaces/"):]},
            "sha256": {self.platform: hashlib.sha256(self.archive).hexdigest()},
        }}
        self.cdn.route(self.MANIFEST, json.dumps(manifest).encode(),
                       headers={"Content-Type": "application/json"})
        self.cdn.route(self.archive_path, self.archive, **pace)
        self.cdn.route(self.FONTS, fontpack.font_zip(), **pace)
        self.cdn.route(self.GEOLITE2, self.mmdb, **pace)

    def env(self, home: Path) -> dict:
        return {
            "VELMORA_HOME": str(home),
            "VELMORA_CDN_BASE_URL": self.cdn.url("/cdn"),
            "VELMORA_SPACES_BASE_URL": self.cdn.url("/spaces"),
            "VELMORA_MANIFEST_URL": self.cdn.url(self.MANIFEST),
            "VELMORA_API_KEY": KEY,
            "VELMORA_GEOLITE2_URL": self.cdn.url(self.GEOLITE2),
        }


def cli_env(env: dict) -> dict:
    """The test process's environment without the package's settings, plus `env`."""
    full = {k: v for k, v in os.environ.items()
            if not k.startswith("VELMORA_") and k not in ("MURKPANE_BUILD_VERSION", "NO_COLOR")}
    full["PYTHONPATH"] = str(SRC)
    full.update(env)
    return full


def command(*args: str) -> list:
    return [sys.executable, "-m", "velmora", *args]


def run_cli(*args: str, env: dict, cwd: Path, **kw) -> subprocess.CompletedProcess:
    return run_in_group(command(*args), env=cli_env(env), cwd=cwd,
                          capture_output=True, text=True, timeout=600, **kw)


def error_lines(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("velmora: error: ")]


def said_lines(stderr: str) -> list[str]:
    """The error and warning lines among the progress and step lines."""
    return [line for line in stderr.splitlines() if line.startswith(("velmora: error: ", "velmora: warning: "))]
