"""velmora.errors.VelmoraError as a program that embeds the package meets it:
each entry point's failure -- an unreachable CDN, a refused key, a file that
is no archive (or no database), a full disk -- raises a RuntimeError with the
library's own message that is a VelmoraError with the stable code the
command line shows and the error behind it as __cause__.

Each row runs the entry point in a child process, as a program would,
against the local CDN's whole release (tests/cli_release.py) with one part
broken for real; full disks are small real tmpfs mounts filled up."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

from chromium_env import fresh_process, release  # noqa: F401  (fixtures)
from cli_release import UNREACHABLE, CliRelease, cli_env
from reaper import run_in_group

HTML = b"<!DOCTYPE html>\n<html><body>Please accept the terms to continue.</body></html>\n"

CHILD = """\
import json, pickle, sys
from velmora.errors import VelmoraError
from velmora.updater import freshen

call = {"browser": freshen.ensure_latest_chromium, "fonts": freshen.ensure_fonts,
        "geolite2": freshen.ensure_geolite2_db}[sys.argv[1]]
try:
    call()
    print(json.dumps(None))
except RuntimeError as e:
    chain, cause = [], e.__cause__
    while cause is not None:
        chain.append(type(cause).__name__)
        cause = cause.__cause__
    print(json.dumps({"velmora": isinstance(e, VelmoraError), "code": getattr(e, "code", None),
                      "message": str(e), "causes": chain, "pickled": pickle.loads(pickle.dumps(e)).code}))
"""

CHROME_MISSING = "Chromium binary not found. Run 'python -m velmora setup' to install it."
FONTS_MISSING = "Fonts not available: "
DATABASE_MISSING = "GeoLite2 database not available: "


def full_disk(tmpfs, path: Path) -> Path:
    """A real 1 MiB tmpfs at `path`, filled up to the last byte."""
    tmpfs(path, "size=1m")
    with open(path / "filler", "wb") as f:
        try:
            f.write(bytes(2 << 20))
        except OSError:
            pass
    return path


# ---- the rows: (item, what breaks) -> code ---------------------------------------------

def cdn_unreachable(release, env, tmp, tmpfs):
    for name in ("VELMORA_MANIFEST_URL", "VELMORA_CDN_BASE_URL", "VELMORA_SPACES_BASE_URL"):
        env[name] = UNREACHABLE + "/" + name.lower()
    env["VELMORA_GEOLITE2_URL"] = UNREACHABLE + "/GeoLite2-City.mmdb"


def key_refused(release, env, tmp, tmpfs):
    # The manifest lists no archive for this platform: the legacy CDN path, with the key.
    release.cdn.json(release.MANIFEST, {"chromium": {"version": "1.0.0", "build": 1}})
    release.cdn.route("/cdn/files/builds/murkpane-linux.zip", b"forbidden", status=403)
    release.cdn.route(release.FONTS, b"forbidden", status=403)


def html_page(release, env, tmp, tmpfs):
    for path in (release.archive_path, release.FONTS, release.GEOLITE2):
        release.cdn.route(path, HTML, headers={"Content-Type": "text/html"})


def disk_full(release, env, tmp, tmpfs):
    env["VELMORA_HOME"] = str(full_disk(tmpfs, tmp / "full") / "home")


ROWS = [
    ("browser", cdn_unreachable, "unreachable"),
    ("browser", key_refused, "key_refused"),
    ("browser", html_page, "not_expected"),
    ("browser", disk_full, "disk_full"),
    ("fonts", cdn_unreachable, "unreachable"),
    ("fonts", key_refused, "key_refused"),
    ("fonts", html_page, "not_expected"),
    ("fonts", disk_full, "disk_full"),
    ("geolite2", cdn_unreachable, "unreachable"),
    ("geolite2", html_page, "not_expected"),
    ("geolite2", disk_full, "disk_full"),
]


@pytest.mark.parametrize("item, arrange, code", ROWS, ids=[f"{i}-{a.__name__}" for i, a, _ in ROWS])
def test_each_failure_is_a_velmora_error_with_its_code_and_cause(cdn, tmp_path, tmpfs, item, arrange, code):
    release = CliRelease(cdn, tmp_path)
    env = release.env(tmp_path / "home")
    arrange(release, env, tmp_path, tmpfs)
    done = run_in_group([sys.executable, "-c", CHILD, item],
                        env=cli_env(env), cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    raised = json.loads(done.stdout.splitlines()[-1])

    assert raised is not None, "the call succeeded"
    assert raised["velmora"] and raised["code"] == code and raised["pickled"] == code, raised
    # The library's own message, unchanged; what is behind it is the cause.
    if item == "browser":
        assert raised["message"] == CHROME_MISSING
    else:
        assert raised["message"].startswith(FONTS_MISSING if item == "fonts" else DATABASE_MISSING)
    assert raised["causes"], raised
    if item == "browser" and arrange is cdn_unreachable:
        assert raised["causes"] == ["ConnectionError"]     # requests' own, from the manifest


# ---- threads ---------------------------------------------------------------------------

@pytest.mark.parametrize("first", ["full", "blocked"])
def test_threads_each_get_the_cause_of_their_own_update_check(release, tmp_path, tmpfs, first):
    """The update check's failures are kept per thread: two threads whose
    checks overlap (the manifest answers slowly) and fail differently each
    get their own cause, whichever starts first."""
    import threading

    import archives
    from chromium_env import MANIFEST_PATH
    from velmora.errors import VelmoraError
    from velmora.updater import freshen

    release.publish(archives.plain())
    release.cdn.routes[MANIFEST_PATH].delay = 0.5
    full = full_disk(tmpfs, tmp_path / "full") / "install"
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    (blocked / "chromium").write_text("a file where the browser belongs")
    raised: dict = {}

    def run(name: str, install_dir: Path) -> None:
        try:
            freshen.ensure_latest_chromium(install_dir, force=True)
        except VelmoraError as e:
            raised[name] = (e.code, type(e.__cause__).__name__, str(e))

    dirs = {"full": full, "blocked": blocked}
    threads = [threading.Thread(target=run, args=(name, dirs[name]))
               for name in sorted(dirs, key=lambda name: name != first)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert raised == {"full": ("disk_full", "OSError", CHROME_MISSING),
                      "blocked": ("not_writable", "VelmoraError", CHROME_MISSING)}
