"""Offline bundles: `velmora download --to B` against a real CDN, then
`velmora setup --from B` (and the library with VELMORA_BUNDLE) with no
network at all -- a real `unshare -n` child where the machine allows it.
A bundle of another platform, with a changed byte, older than what is
installed, or no bundle at all changes nothing; SIGKILL of a real install
from a bundle at every step is repaired by the next run; a second download
fetches only what changed."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

import archives
import fontpack
from cli_release import KEY, UNREACHABLE, cli_env, command, demo_cdn, error_lines, run_cli
from fontpack import wait_until
from reaper import in_group, reap_orphans, run_in_group  # noqa: F401  (fixture)
from velmora._cli.items import font_counts
from velmora.errors import VelmoraError
from velmora.updater import buildbook, freshen

HOST = demo_cdn.host_platform_key()
OTHER = "linux-riscv64" if HOST != "linux-riscv64" else "linux-amd64"
MANIFEST = "/spaces/murkpane/manifest.json"
FONTS = "/cdn/files/fonts.zip"
GEOLITE2 = "/geo/GeoLite2-City.mmdb"


def browser_files(version: str) -> dict[str, bytes]:
    """A stand-in browser that says its version, and enough files that an
    install takes a few steps."""
    files = {"chromium/chrome": f"#!/bin/sh\necho murkpane {version}\n".encode()}
    files.update({f"chromium/locales/l{i:03}.pak": f"{version} {i}".encode() * 64 for i in range(40)})
    return files


class Releases:
    """Releases on the tests' CDN: the manifest with an archive (and its
    SHA-256) per platform, the font pack and the database, all served with
    validators, as the CDN serves them."""

    def __init__(self, cdn, tmp: Path) -> None:
        self.cdn = cdn
        self.fonts = fontpack.font_zip()
        self.mmdb = Path(demo_cdn.write_mmdb(tmp / "geo.mmdb", demo_cdn.DEMO_NETWORKS)).read_bytes()
        self.archives: dict[str, bytes] = {}

    def publish(self, version: str = "1.0.0", build: int = 1, platforms=(HOST, OTHER), **route) -> None:
        files, digests = {}, {}
        for platform in platforms:
            rel = f"murkpane/{version}-b{build}/murkpane-{platform}.zip"
            data = archives.zip_bytes(browser_files(version), zipfile.ZIP_STORED)
            digest = hashlib.sha256(data).hexdigest()
            self.cdn.route("/spaces/" + rel, data, etag=f'"{digest[:16]}"', **route)
            self.archives[platform] = data
            files[platform], digests[platform] = rel, digest
        self.cdn.json(MANIFEST, {"chromium": {"version": version, "build": build, "files": files,
                                              "sha256": digests}})
        self.cdn.route(FONTS, self.fonts, etag='"fonts-1"')
        self.cdn.route(GEOLITE2, self.mmdb, etag='"geo-1"')

    def env(self, home: Path) -> dict:
        return {"VELMORA_HOME": str(home), "VELMORA_CDN_BASE_URL": self.cdn.url("/cdn"),
                "VELMORA_SPACES_BASE_URL": self.cdn.url("/spaces"), "VELMORA_MANIFEST_URL": self.cdn.url(MANIFEST),
                "VELMORA_API_KEY": KEY, "VELMORA_GEOLITE2_URL": self.cdn.url(GEOLITE2)}


@pytest.fixture
def releases(cdn, tmp_path) -> Releases:
    r = Releases(cdn, tmp_path)
    r.publish()
    return r


def offline(env: dict) -> dict:
    """The settings of a machine that cannot reach the CDN."""
    return dict(env, VELMORA_CDN_BASE_URL=UNREACHABLE, VELMORA_SPACES_BASE_URL=UNREACHABLE,
                VELMORA_MANIFEST_URL=UNREACHABLE + "/manifest.json", VELMORA_GEOLITE2_URL=UNREACHABLE + "/g.mmdb",
                VELMORA_API_KEY="")


def no_network_available() -> bool:
    """`unshare -n` gives a child a network namespace of its own (root, or user namespaces)."""
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-n", "true"], capture_output=True).returncode == 0


def run_offline(*args: str, env: dict, cwd: Path) -> subprocess.CompletedProcess:
    """The command in a network namespace without a route (no loopback either)
    where the machine allows it."""
    prefix = ["unshare", "-n"] if no_network_available() else []
    return run_in_group([*prefix, *command(*args)], env=cli_env(env), cwd=cwd, capture_output=True, text=True,
                        timeout=600)


def download(to: Path, env: dict, cwd: Path, *more: str) -> subprocess.CompletedProcess:
    done = run_cli("download", "--to", str(to), "--no-progress", *more, env=env, cwd=cwd)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def files_below(root: Path) -> dict[str, tuple[int, int, str]]:
    """Every file below `root`: size, modification time, SHA-256."""
    return {p.relative_to(root).as_posix(): (p.stat().st_size, p.stat().st_mtime_ns,
                                             hashlib.sha256(p.read_bytes()).hexdigest())
            for p in sorted(root.rglob("*")) if p.is_file()}


def browser_says(home: Path) -> str:
    return run_in_group([str(home / "chromium" / "chrome"), "--version"], capture_output=True, text=True,
                        timeout=30).stdout.strip()


# ---- the whole road ----------------------------------------------------------------------------

@pytest.mark.process
def test_download_then_setup_where_there_is_no_network(tmp_path):
    demo = demo_cdn.DemoCDN(tmp_path / "demo-cdn")
    demo.prepare(browser="stub")
    demo.start()
    env = dict(demo.env(), HOME=str(tmp_path / "user"))
    try:
        done = download(tmp_path / "B", env, tmp_path)
    finally:
        demo.stop()
    bundle = tmp_path / "B"
    record = json.loads((bundle / "bundle.json").read_text())
    assert (record["format"], record["version"], record["build"]) == (1, "1.0.0", 1) and record["made_at"]
    assert [(f["path"], f["item"]) for f in record["files"]] == [
        ("manifest.json", "manifest"), (f"{HOST}/murkpane-{HOST}.zip", "browser"), ("fonts.zip", "fonts"),
        ("GeoLite2-City.mmdb", "geolite2")]
    for f in record["files"]:
        data = (bundle / f["path"]).read_bytes()
        assert (len(data), hashlib.sha256(data).hexdigest()) == (f["size"], f["sha256"])
    assert sorted(p.relative_to(bundle).as_posix() for p in bundle.rglob("*")) == sorted(
        ["bundle.json", HOST] + [f["path"] for f in record["files"]])
    for p in bundle.rglob("*"):  # no key, no URL that carries it
        assert not p.is_file() or (demo_cdn.DEMO_API_KEY.encode() not in p.read_bytes()
                                   and b"apiKey" not in p.read_bytes())
    assert f"setup --from {bundle}" in done.stdout

    # The CDN is gone; the machine has no network at all.
    home = tmp_path / "home"
    env = dict(env, VELMORA_HOME=str(home))
    done = run_offline("setup", "--from", str(bundle), "--no-progress", env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "installed v1.0.0 build 1" in done.stdout and error_lines(done.stderr) == []
    assert "murkpane stand-in" in browser_says(home)
    assert all(n > 0 for n in font_counts(home / "fonts").values())
    assert demo_cdn.METADATA_MARKER in (home / "data" / "GeoLite2-City.mmdb").read_bytes()
    # A machine of the fleet knows no CDN at all, only its bundle.
    fleet = {"VELMORA_HOME": str(home), "HOME": env["HOME"], "VELMORA_BUNDLE": str(bundle)}
    for check in (["status"], ["doctor", "--offline"]):
        for machine in (env, fleet):
            done = run_offline(*check, env=machine, cwd=tmp_path)
            assert done.returncode == 0, done.stdout + done.stderr

    # Again, the bundle named the library's way: nothing to do.
    done = run_offline("setup", "--json", "--no-progress", env=fleet, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    states = {k: v["state"] for k, v in json.loads(done.stdout)["items"].items()}
    assert states == {"browser": "current", "fonts": "current", "geolite2": "current"}


@pytest.mark.process
def test_a_second_download_fetches_only_what_changed(releases, cdn, tmp_path):
    env = releases.env(tmp_path / "home")
    bundle = tmp_path / "B"
    download(bundle, env, tmp_path, "--platform", HOST, "--platform", OTHER)
    first = files_below(bundle)

    since = len(cdn.requests)
    done = run_cli("download", "--to", str(bundle), "--platform", HOST, "--platform", OTHER, "--json",
                   env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert {f["path"]: f["state"] for f in json.loads(done.stdout)["files"]} == {
        "manifest.json": "unchanged", f"{HOST}/murkpane-{HOST}.zip": "unchanged",
        f"{OTHER}/murkpane-{OTHER}.zip": "unchanged", "fonts.zip": "unchanged", "GeoLite2-City.mmdb": "unchanged"}
    gets = [path for method, path, _ in cdn.requests[since:] if method == "GET"]
    assert gets == [MANIFEST]
    assert {k: v for k, v in files_below(bundle).items() if k != "bundle.json"} == {
        k: v for k, v in first.items() if k != "bundle.json"}

    # A new release, for this machine only: its archive and the manifest are fetched,
    # the other platform's archive goes.
    releases.publish("1.1.0", 2, platforms=(HOST,))
    since = len(cdn.requests)
    done = run_cli("download", "--to", str(bundle), "--json", env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    made = json.loads(done.stdout)
    assert (made["version"], made["build"], made["removed"]) == ("1.1.0", 2, [f"{OTHER}/murkpane-{OTHER}.zip"])
    assert {f["path"]: f["state"] for f in made["files"]} == {
        "manifest.json": "downloaded", f"{HOST}/murkpane-{HOST}.zip": "downloaded", "fonts.zip": "unchanged",
        "GeoLite2-City.mmdb": "unchanged"}
    assert sorted(path for method, path, _ in cdn.requests[since:] if method == "GET") == sorted(
        [MANIFEST, f"/spaces/murkpane/1.1.0-b2/murkpane-{HOST}.zip"])
    assert (bundle / HOST / f"murkpane-{HOST}.zip").read_bytes() == releases.archives[HOST]
    assert not (bundle / OTHER).exists() and not (bundle / ".download").exists()


@pytest.mark.process
def test_a_cut_transfer_is_continued(releases, cdn, tmp_path):
    size = len(releases.archives[HOST])
    releases.publish(abort_after=size // 2, cuts=1)
    download(tmp_path / "B", releases.env(tmp_path / "home"), tmp_path)
    assert (tmp_path / "B" / HOST / f"murkpane-{HOST}.zip").read_bytes() == releases.archives[HOST]
    assert cdn.sent(f"/spaces/murkpane/1.0.0-b1/murkpane-{HOST}.zip") < size * 3 // 2  # not twice


@pytest.mark.process
def test_a_platform_the_release_lacks_is_refused(releases, tmp_path):
    done = run_cli("download", "--to", str(tmp_path / "B"), "--platform", "linux-sparc64", "--json",
                   env=releases.env(tmp_path / "home"), cwd=tmp_path)
    assert done.returncode == 1
    [line] = error_lines(done.stderr)
    assert "lists no browser build for linux-sparc64" in line and HOST in line
    assert json.loads(done.stdout)["errors"][0]["code"] == "not_in_release"
    assert not (tmp_path / "B").exists()


# ---- refused bundles -----------------------------------------------------------------------------

def changed_byte(bundle: Path) -> None:
    archive = bundle / HOST / f"murkpane-{HOST}.zip"
    data = bytearray(archive.read_bytes())
    data[len(data) // 2] ^= 0x01
    archive.write_bytes(bytes(data))


def other_platform_only(bundle: Path) -> None:
    shutil.rmtree(bundle / HOST)
    record = json.loads((bundle / "bundle.json").read_text())
    record["files"] = [f for f in record["files"] if f.get("platform") != HOST]
    (bundle / "bundle.json").write_text(json.dumps(record))


def no_bundle(bundle: Path) -> None:
    (bundle / "bundle.json").unlink()


REFUSED = [
    pytest.param(changed_byte, "bundle_damaged", "differs from bundle.json", id="a-changed-byte"),
    pytest.param(other_platform_only, "not_in_bundle", f"holds no browser build for {HOST} (it holds: {OTHER})",
                 id="another-platform"),
    pytest.param(no_bundle, "not_a_bundle", "holds no bundle.json", id="not-a-bundle"),
    pytest.param(None, "older_than_installed", "holds v1.0.0 (build 1), older than the installed v1.1.0 (build 2)",
                 id="older-than-installed"),
]


@pytest.mark.process
@pytest.mark.parametrize("spoil, code, says", REFUSED)
def test_a_refused_bundle_changes_nothing(releases, tmp_path, spoil, code, says):
    env = releases.env(tmp_path / "home")
    old, new = tmp_path / "old", tmp_path / "new"
    download(old, env, tmp_path)
    releases.publish("1.1.0", 2)
    download(new, env, tmp_path, "--platform", HOST, "--platform", OTHER)
    # An install of 1.0.0 and a spoiled bundle of 1.1.0, or an install of 1.1.0 and the bundle of 1.0.0.
    installed_from, bad = (old, tmp_path / "bad") if spoil is not None else (new, old)
    if spoil is not None:
        shutil.copytree(new, bad)
        spoil(bad)
    home = tmp_path / "home"
    done = run_offline("setup", "--from", str(installed_from), "--no-progress", env=offline(env), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    before = files_below(home)

    done = run_offline("setup", "--from", str(bad), "--json", "--no-progress", env=offline(env), cwd=tmp_path)
    assert done.returncode == 1
    [line] = error_lines(done.stderr)
    assert says in line, line
    doc = json.loads(done.stdout)
    assert [(e["item"], e["code"]) for e in doc["errors"]] == [("browser", code)]
    assert list(doc["items"]) == ["browser"]  # nothing else is installed from it
    assert files_below(home) == before

    if code == "older_than_installed":  # --force installs it anyway
        done = run_offline("setup", "--from", str(bad), "--force", "--no-progress", env=offline(env), cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert "updated v1.1.0 build 2 -> v1.0.0 build 1" in done.stdout, done.stdout
        assert browser_says(home) == "murkpane 1.0.0"


@pytest.mark.process
def test_a_pinned_version_the_bundle_lacks_is_refused(releases, tmp_path):
    env = releases.env(tmp_path / "home")
    download(tmp_path / "B", env, tmp_path)
    done = run_offline("setup", "--from", str(tmp_path / "B"), env=dict(offline(env), MURKPANE_BUILD_VERSION="9.9"),
                       cwd=tmp_path)
    assert done.returncode == 1
    [line] = error_lines(done.stderr)
    assert "MURKPANE_BUILD_VERSION pins v9.9, but the bundle" in line
    assert not (tmp_path / "home").exists()


# ---- the library -------------------------------------------------------------------------------

def test_the_entry_points_install_from_the_bundle_without_the_network(releases, cdn, home, tmp_path, monkeypatch):
    bundle = tmp_path / "B"
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.url(MANIFEST))
    monkeypatch.setattr(buildbook, "SPACES_BASE_URL", cdn.url("/spaces"))
    monkeypatch.setattr(freshen, "CDN_BASE_URL", cdn.url("/cdn"))
    monkeypatch.setattr(freshen, "API_KEY", KEY)
    monkeypatch.setattr(freshen, "GEOLITE2_URL", cdn.url(GEOLITE2))
    made = freshen._make_bundle(bundle)
    assert [f["state"] for f in made["files"]] == ["downloaded"] * 4

    cdn.reset()  # nothing answers any more
    monkeypatch.setattr(freshen, "_update_checked", False)
    monkeypatch.setattr(freshen, "_fonts_downloaded_this_process", False)
    monkeypatch.setenv("VELMORA_BUNDLE", str(bundle))
    chrome = freshen.ensure_latest_chromium()
    assert chrome == home / "chromium" / "chrome" and chrome.read_bytes() == browser_files("1.0.0")["chromium/chrome"]
    assert buildbook.VersionManager().get_installed_version()["build"] == 1
    assert freshen.ensure_fonts() == home / "fonts" and all(font_counts(home / "fonts").values())
    assert freshen.ensure_geolite2_db().read_bytes() == releases.mmdb
    assert cdn.requests == []

    # A damaged bundle and nothing on disk: the failure's code says why.
    shutil.rmtree(home / "fonts")
    (bundle / "fonts.zip").write_bytes(b"not the pack")
    with pytest.raises(VelmoraError) as raised:
        freshen.ensure_fonts()
    assert raised.value.code == "bundle_damaged" and "fonts.zip in the bundle" in str(raised.value)


# ---- killed installs ---------------------------------------------------------------------------

CHILD = textwrap.dedent("""\
    import os, shutil, signal, sys
    from pathlib import Path
    from velmora.updater import freshen
    install_dir, kill_at = sys.argv[1:3]
    calls, inside = [0], [0]

    def counted(fn):
        def call(*args, **kwargs):
            if inside[0]:  # a removal inside a tree's removal is part of that step
                return fn(*args, **kwargs)
            calls[0] += 1
            if calls[0] == int(kill_at):
                os.kill(os.getpid(), signal.SIGKILL)  # dies here, nothing is cleaned up
            inside[0] += 1
            try:
                return fn(*args, **kwargs)
            finally:
                inside[0] -= 1
        return call

    for module, name in [(os, "replace"), (os, "fsync"), (os, "unlink"), (os, "rmdir"), (shutil, "rmtree")]:
        setattr(module, name, counted(getattr(module, name)))
    ok = freshen.ensure_latest_chromium(Path(install_dir)).exists()
    print("steps", calls[0], flush=True)
    sys.exit(0 if ok else 1)
    """)


def leftovers(install_dir: Path) -> list[str]:
    """What an install leaves beside the tree and its records."""
    return sorted(p.name for p in install_dir.iterdir()
                  if p.name not in ("chromium", ".version", ".version-files.json"))


@pytest.mark.process
def test_sigkill_at_every_step_of_an_install_from_a_bundle(releases, tmp_path, reap_orphans):
    env = releases.env(tmp_path / "home")
    download(tmp_path / "old", env, tmp_path)
    releases.publish("1.1.0", 2)
    download(tmp_path / "new", env, tmp_path)
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child_env = dict(cli_env(offline(env)), VELMORA_BUNDLE=str(tmp_path / "new"))

    def prepared(n: int) -> Path:
        install_dir = tmp_path / f"install-{n}"
        done = run_in_group([sys.executable, str(script), str(install_dir), "0"], capture_output=True, text=True,
                            timeout=120, env=dict(child_env, VELMORA_BUNDLE=str(tmp_path / "old")))
        assert done.returncode == 0, done.stderr
        return install_dir

    def run(install_dir: Path, kill_at: int) -> subprocess.CompletedProcess:
        return run_in_group([sys.executable, str(script), str(install_dir), str(kill_at)], capture_output=True,
                            text=True, timeout=120, env=child_env)

    done = run(prepared(0), 0)
    assert done.returncode == 0, done.stderr
    steps = int(done.stdout.split()[-1])
    print(f"{steps} steps")
    assert steps >= 5  # the record writes, the swap's renames, the old tree's removal
    for n in range(1, steps + 1):
        install_dir = prepared(n)
        assert run(install_dir, n).returncode == -signal.SIGKILL
        if (install_dir / "chromium").is_dir():  # else between the swap's two renames, the old tree aside
            assert browser_says(install_dir) in ("murkpane 1.0.0", "murkpane 1.1.0")
        else:
            assert any(p.name.startswith(".chromium-old-") for p in install_dir.iterdir())
        done = run(install_dir, 0)  # the next run repairs and installs
        assert done.returncode == 0, done.stderr
        assert browser_says(install_dir) == "murkpane 1.1.0"
        assert json.loads((install_dir / ".version").read_text())["build"] == 2
        assert leftovers(install_dir) == [], n


@pytest.mark.process
def test_a_killed_setup_from_is_repaired_by_the_next(releases, tmp_path, reap_orphans):
    env = releases.env(tmp_path / "home")
    download(tmp_path / "old", env, tmp_path)
    releases.publish("1.1.0", 2)
    download(tmp_path / "new", env, tmp_path)
    home = tmp_path / "home"
    assert run_cli("setup", "--from", str(tmp_path / "old"), env=offline(env), cwd=tmp_path).returncode == 0

    with in_group(command("setup", "--from", str(tmp_path / "new"), "--no-progress"), env=cli_env(offline(env)),
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path) as child:
        wait_until(lambda: child.poll() is not None or any(p.name.startswith(".chromium-new-")
                                                           for p in home.iterdir()),
                   "the new tree staged", interval=0.002)
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    record = buildbook.VersionManager(home).get_installed_version()  # as the library reads it
    assert browser_says(home) == f"murkpane {record['version']}"

    done = run_cli("setup", "--from", str(tmp_path / "new"), "--json", env=offline(env), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["items"]["browser"]["build"] == 2
    assert browser_says(home) == "murkpane 1.1.0"
    assert [name for name in leftovers(home) if name.startswith((".chromium", ".version"))] == []


# ---- the command line ----------------------------------------------------------------------------

@pytest.mark.process
@pytest.mark.parametrize("argv, expected", [
    (["download", "--help"], ["--to", "--platform", "bundle.json", "setup --from", "no key"]),
    (["setup", "--help"], ["--from", "no network"]),
])
def test_help_explains_bundles(argv, expected, tmp_path):
    done = run_cli(*argv, env={}, cwd=tmp_path)
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    for word in expected:
        assert word in text


@pytest.mark.process
@pytest.mark.parametrize("option", [["--dry-run"], ["--geolite2-url", "http://x/g.mmdb"]])
def test_setup_from_takes_no_option_that_asks_the_network(option, tmp_path):
    done = run_cli("setup", "--from", str(tmp_path), *option, env={"VELMORA_HOME": str(tmp_path / "h")},
                   cwd=tmp_path)
    assert done.returncode == 2
    assert "cannot be combined with " + option[0] in done.stderr
