"""Shared set-up for the Chromium installation tests.

A served release (manifest plus archive on the local CDN, with buildbook's
addresses rebound to it), an outdated install to update, the two download
routes and a fake curl that records its argument list.
"""

from __future__ import annotations

import hashlib
import json
import logging
import os
import shutil
import stat
import sys
import textwrap
from pathlib import Path

import pytest

import archives
from velmora.updater import buildbook, freshen

ARCH = buildbook.VersionManager("/nonexistent").detect_arch()
PLATFORM = f"linux-{ARCH}"
ARCHIVE_NAME = f"murkpane-{PLATFORM}.zip"
ARCHIVE_PATH = f"/spaces/builds/2.0.1/{ARCHIVE_NAME}"
MANIFEST_PATH = "/murkpane/manifest.json"
OLD_MARKER = "old-build.txt"


@pytest.fixture(autouse=True)
def debug_logs(caplog):
    """The package's debug records captured (autouse where imported)."""
    caplog.set_level(logging.DEBUG, logger="velmora")


def tree(root: Path) -> dict[str, bytes]:
    """Every file below root with its content, by relative path."""
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


class Release:
    """One murkpane release on the local CDN."""

    def __init__(self, cdn) -> None:
        self.cdn = cdn

    def publish(self, archive: bytes | None = None, *, version="2.0.1", build=7, sha256=None,
                validators=False, **route_kw) -> dict:
        """Serve the manifest and the archive; returns the file info the manifest leads to.
        With `validators` the archive is served with an ETag and a Last-Modified of its own."""
        archive = archives.plain() if archive is None else archive
        if validators:
            tag = hashlib.sha256(archive).hexdigest()[:16]
            route_kw.setdefault("etag", f'"{tag}"')
            route_kw.setdefault("last_modified", f"Mon, 01 Jan 2024 00:00:{int(tag, 16) % 60:02d} GMT")
        chromium = {"version": version, "files": {PLATFORM: ARCHIVE_PATH[len("/spaces/"):]}}
        if build is not None:
            chromium["build"] = build
        if sha256 == "auto":
            sha256 = hashlib.sha256(archive).hexdigest()
        if sha256 is not None:
            chromium["sha256"] = {PLATFORM: sha256}
        self.cdn.json(MANIFEST_PATH, {"chromium": chromium})
        route_kw.setdefault("body", archive)
        self.cdn.route(ARCHIVE_PATH, **route_kw)
        info = {"name": ARCHIVE_NAME, "version": version, "downloadUrl": self.cdn.url(ARCHIVE_PATH)}
        if build is not None:
            info["build"] = build
        if sha256 is not None:
            info["sha256"] = sha256
        return info

    def downloads(self) -> int:
        return self.cdn.count(ARCHIVE_PATH, "GET")


SRC = Path(freshen.__file__).resolve().parents[2]


def child_env(tmp_path: Path, route: str) -> dict:
    """The environment of a child process that runs the package from the
    source tree, with a private temporary directory and, for the requests
    route, no curl on PATH."""
    env = {k: v for k, v in os.environ.items() if k != "MURKPANE_BUILD_VERSION"}
    env["PYTHONPATH"] = str(SRC)
    systmp = tmp_path / "child-tmp"
    systmp.mkdir(exist_ok=True)
    env["TMPDIR"] = str(systmp)
    if route == "requests":
        (tmp_path / "no-curl").mkdir(exist_ok=True)
        env["PATH"] = str(tmp_path / "no-curl")
    return env


def partial_path(install_dir: Path, name: str = ARCHIVE_NAME) -> Path:
    return install_dir / ".chromium-download" / name


def leave_partial(install_dir: Path, info: dict, data: bytes, *, size=None, etag=None,
                  last_modified=None) -> Path:
    """A partial archive as a cut download of `info`'s release leaves it: the
    bytes and, beside them, the release they belong to (`size`: the size the
    server announced, None when unknown; ignored when a digest is published)."""
    path = partial_path(install_dir, info["name"])
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    release = {"version": info.get("version", ""), "build": info.get("build")}
    if info.get("sha256"):
        release["sha256"] = info["sha256"]
    else:
        release["size"] = size
    (path.parent / (path.name + ".part.json")).write_text(
        json.dumps({"release": release, "etag": etag, "last_modified": last_modified}))
    return path


@pytest.fixture
def fresh_process(monkeypatch):
    """No update check has run in this process yet."""
    monkeypatch.setattr(freshen, "_update_checked", False)
    monkeypatch.delenv("MURKPANE_BUILD_VERSION", raising=False)


@pytest.fixture
def release(cdn, monkeypatch, fresh_process):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.url(MANIFEST_PATH))
    monkeypatch.setattr(buildbook, "SPACES_BASE_URL", cdn.url("/spaces"))
    monkeypatch.setattr(buildbook, "CDN_BASE_URL", cdn.url("/cdn"))
    return Release(cdn)


@pytest.fixture
def install_dir(tmp_path) -> Path:
    return tmp_path / "install"


def install_old_build(install_dir: Path, version="1.0.0", build=1) -> dict:
    """A working older build: chromium/chrome, a marker file and its .version."""
    chromium = install_dir / "chromium"
    chromium.mkdir(parents=True)
    (chromium / "chrome").write_bytes(b"old chrome")
    (chromium / "chrome").chmod(0o755)
    (chromium / OLD_MARKER).write_text("old")
    record = {"filename": "murkpane-old.zip", "version": version, "os": "linux"}
    if build is not None:
        record["build"] = build
    buildbook.VersionManager(install_dir).save_installed_version(record)
    return json.loads((install_dir / ".version").read_text())


def old_build_intact(install_dir: Path, record: dict) -> bool:
    chromium = install_dir / "chromium"
    return ((chromium / "chrome").read_bytes() == b"old chrome"
            and (chromium / OLD_MARKER).exists()
            and json.loads((install_dir / ".version").read_text()) == record)


@pytest.fixture
def old_build(install_dir) -> dict:
    return install_old_build(install_dir)


class _ShutilWithoutCurl:
    """shutil as freshen sees it, on a machine without curl."""

    def which(self, cmd, *args, **kwargs):
        return None if cmd == "curl" else shutil.which(cmd, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(shutil, name)


def hide_curl(monkeypatch) -> None:
    monkeypatch.setattr(freshen, "shutil", _ShutilWithoutCurl())


# A test (or a case) of the real curl: skipped where there is none.
needs_curl = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")

# The two download routes, as parameters.
ROUTES = [pytest.param("curl", marks=needs_curl), "requests"]


@pytest.fixture(params=ROUTES)
def route(request, monkeypatch) -> str:
    """Runs the test once over real curl and once over requests (curl hidden)."""
    if request.param == "requests":
        hide_curl(monkeypatch)
    return request.param


@pytest.fixture
def private_tmp(tmp_path, monkeypatch) -> Path:
    """The system temporary directory, as tempfile sees it, made private."""
    import tempfile

    d = tmp_path / "systmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


class FakeCurl:
    """A `curl` on PATH that records its arguments and plays a scripted part."""

    def __init__(self, bindir: Path, monkeypatch) -> None:
        self.record = bindir / "argv.json"
        self.monkeypatch = monkeypatch
        script = bindir / "curl"
        script.write_text(textwrap.dedent(f"""\
            #!{sys.executable}
            import json, os, shutil, stat, sys
            argv = sys.argv[1:]
            config = None
            if "-K" in argv:  # read while curl runs: the file goes afterwards
                path = argv[argv.index("-K") + 1]
                with open(path) as f:
                    config = {{"text": f.read(), "mode": stat.S_IMODE(os.stat(path).st_mode)}}
            with open({str(self.record)!r}, "w") as f:
                json.dump({{"argv": argv, "config": config}}, f)
            sys.stderr.write(os.environ.get("FAKE_CURL_STDERR", ""))
            body = os.environ.get("FAKE_CURL_BODY")
            if body:
                shutil.copyfile(body, argv[argv.index("-o") + 1])
            sys.exit(int(os.environ.get("FAKE_CURL_EXIT", "0")))
            """))
        script.chmod(script.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")

    def behave(self, *, exit_code=0, stderr="", body: Path | None = None) -> None:
        self.monkeypatch.setenv("FAKE_CURL_EXIT", str(exit_code))
        self.monkeypatch.setenv("FAKE_CURL_STDERR", stderr)
        if body is None:
            self.monkeypatch.delenv("FAKE_CURL_BODY", raising=False)
        else:
            self.monkeypatch.setenv("FAKE_CURL_BODY", str(body))

    def argv(self) -> list[str]:
        return ["curl"] + json.loads(self.record.read_text())["argv"]

    def config(self) -> dict | None:
        """The -K config file as curl saw it: {"text": ..., "mode": ...}."""
        return json.loads(self.record.read_text())["config"]


@pytest.fixture
def fake_curl(tmp_path, monkeypatch) -> FakeCurl:
    bindir = tmp_path / "fakebin"
    bindir.mkdir()
    return FakeCurl(bindir, monkeypatch)


def messages(caplog, level: str | None = None, logger: str = "velmora.updater.freshen") -> list[str]:
    return [r.getMessage() for r in caplog.records
            if r.name == logger and (level is None or r.levelname == level.upper())]
