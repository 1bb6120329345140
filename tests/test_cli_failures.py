"""Every failure has its reason: `velmora setup` (and `status --refresh`)
says in one line why an item failed and what to do, gives the failure's
stable code in --json and exits with status 1.

Each row is produced for real against the local CDN of tests/cdn.py (an
HTML page served with 200, refused keys, missing files, a host that does not
resolve, a port nobody listens on, a server that stalls or cuts every
transfer, a tmpfs too small or filled up, a read-only file system, a home
that is a file, a URL of another scheme, a pinned version the CDN lacks,
the placeholder settings), through the real command in a child process, on
the curl route and, where the download route matters, on the requests route
(no curl on PATH).  The line comes from the library's own classification of
the failure (the fields of its log records), not from its texts.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Union

import pytest

import archives
from cli_release import CHROME, KEY, UNREACHABLE, CliRelease, error_lines, run_cli

from velmora._cli.items import size

pytestmark = pytest.mark.process

HTML = (b"<!DOCTYPE html>\n<html><head><title>Hotel Wi-Fi</title></head>"
        b"<body>Please accept the terms to continue.</body></html>\n")
Line = Union[str, "re.Pattern[str]"]


@dataclass
class Case:
    """What a row arranges and what the command must say."""

    args: list
    lines: list  # each a str, or a compiled pattern the whole line must match
    code: str
    more: tuple = ()  # lines that may follow (the first code holds either way)


def on_requests_route(env) -> bool:
    return env.get("PATH", "").endswith("no-curl")


@pytest.fixture
def release(cdn, tmp_path):
    return CliRelease(cdn, tmp_path)


def host(release) -> str:
    return f"127.0.0.1:{release.cdn.port}"


# ---- the rows: each arranges its failure and names the line, code -----------------------

def html_page_for_the_manifest(release, env, tmp, tmpfs):
    release.cdn.route(release.MANIFEST, HTML, headers={"Content-Type": "text/html"})
    return Case([], [f"browser: not installed, and the release manifest could not be had from "
                     f"{env['VELMORA_MANIFEST_URL']}: the file from {host(release)} is not what was expected "
                     f"(an HTML page): check VELMORA_MANIFEST_URL, then run setup again"], "not_expected")


def html_page_for_the_fonts(release, env, tmp, tmpfs):
    release.cdn.route(release.FONTS, HTML, headers={"Content-Type": "text/html"})
    return Case([], [f"fonts: could not download the font pack: the file from {host(release)} is not what was "
                     f"expected (an HTML page): check VELMORA_CDN_BASE_URL, then run setup again"], "not_expected")


def html_page_for_the_browser(release, env, tmp, tmpfs):
    release.cdn.route(release.archive_path, HTML, headers={"Content-Type": "text/html"})
    return Case([], [f"browser: could not install v1.0.0 build 1: the file from {host(release)} is not what "
                     f"was expected (an HTML page): check VELMORA_SPACES_BASE_URL and the release, then run "
                     f"setup again"], "not_expected")


def key_refused(release, env, tmp, tmpfs):
    release.cdn.route(release.FONTS, b"forbidden", status=403)
    return Case([], ["fonts: could not download the font pack: the CDN refused the key (HTTP 403): "
                     "check VELMORA_API_KEY"], "key_refused")


def access_refused(release, env, tmp, tmpfs):
    release.cdn.route(release.archive_path, b"unauthorized", status=401)
    return Case([], [f"browser: could not install v1.0.0 build 1: {host(release)} refused access (HTTP 401): "
                     f"check VELMORA_SPACES_BASE_URL"], "forbidden")


def not_found(release, env, tmp, tmpfs):
    del release.cdn.routes[release.archive_path]
    return Case([], [f"browser: could not install v1.0.0 build 1: no such file on {host(release)} (HTTP 404): "
                     "check VELMORA_SPACES_BASE_URL and the release"], "not_found")


def unresolvable_host(release, env, tmp, tmpfs):
    env["VELMORA_CDN_BASE_URL"] = "http://nonexistent.invalid/cdn"
    return Case([], ["fonts: could not download the font pack: cannot resolve nonexistent.invalid: "
                     "check VELMORA_CDN_BASE_URL"], "unresolvable")


def refused_port(release, env, tmp, tmpfs):
    env["VELMORA_CDN_BASE_URL"] = UNREACHABLE
    return Case([], ["fonts: could not download the font pack: cannot connect to 127.0.0.1:9: "
                     "check VELMORA_CDN_BASE_URL and that the server is up"], "unreachable")


def manifest_refused(release, env, tmp, tmpfs):
    env["VELMORA_MANIFEST_URL"] = UNREACHABLE + "/m.json"
    return Case([], [f"browser: not installed, and the release manifest could not be had from {UNREACHABLE}/m.json: "
                     "cannot connect to 127.0.0.1:9: check VELMORA_MANIFEST_URL and that the server is up"],
                "unreachable")


def database_host_unresolvable(release, env, tmp, tmpfs):
    env["VELMORA_GEOLITE2_URL"] = "http://nonexistent.invalid/GeoLite2-City.mmdb"
    return Case([], ["geolite2: could not download the database: cannot resolve nonexistent.invalid: "
                     "check VELMORA_GEOLITE2_URL"], "unresolvable")


def damaged_database(release, env, tmp, tmpfs):
    # The first 100 bytes and the metadata of a real database: the marker is intact.
    marker = release.mmdb.rfind(b"\xab\xcd\xefMaxMind.com")
    release.cdn.route(release.GEOLITE2, release.mmdb[:100] + release.mmdb[marker:])
    return Case([], [re.compile(re.escape(
        f"geolite2: could not download the database: the file from {host(release)} is not what was expected "
        f"(a damaged MaxMind DB: its search tree (") + r"\d+" + re.escape(
        " nodes of 24-bit records) and data section do not fit in the file (") + r"\d+" + re.escape(
        " bytes)): check VELMORA_GEOLITE2_URL, then run setup again"))], "not_expected")


def database_transfer_cut(release, env, tmp, tmpfs):
    release.cdn.route(release.GEOLITE2, release.mmdb, abort_after=1000)
    return Case([], [f"geolite2: could not download the database: the transfer from {host(release)} "
                     "was cut off: run setup again"], "cut")


def stalled(release, env, tmp, tmpfs):
    env["VELMORA_STALL_TIMEOUT"] = "1"
    release.cdn.route(release.archive_path, release.archive, stall_after=0)
    return Case([], [f"browser: could not install v1.0.0 build 1: {host(release)} sent nothing for 1 s: "
                     "check the network and HTTPS_PROXY, then run setup again"], "stalled")


def cut_beyond_the_continuations(release, env, tmp, tmpfs):
    release.cdn.route(release.archive_path, release.archive, abort_after=200_000)
    # The HTTP library writes whole 1 MiB chunks: of these transfers it keeps nothing.
    kept = "" if on_requests_route(env) else " (it continues where it stopped)"
    return Case([], [f"browser: could not install v1.0.0 build 1: the transfer from {host(release)} was cut "
                     f"off: run setup again{kept}"], "cut")


def announced_size_beyond_the_free_space(release, env, tmp, tmpfs):
    inst = tmpfs(tmp / "small", "size=1m")
    fix = "free some space or choose another --install-dir, then run setup again"
    return Case(["--install-dir", str(inst)],
                [re.compile(re.escape(f"browser: could not install v1.0.0 build 1: not enough space in {inst}: "
                                      "3.0 MB needed, ") + r"(\d+ kB|1\.\d MB) free: " + re.escape(fix))], "disk_full")


def unpacked_beyond_the_free_space(release, env, tmp, tmpfs, ranges: bool) -> Case:
    # Fits as an archive, not unpacked beside it.
    release.archive = archives.zip_bytes({"chromium/chrome": CHROME, "chromium/zeros.pak": bytes(8 << 20)})
    release.serve()
    release.cdn.routes[release.archive_path].accept_ranges = ranges
    inst = tmpfs(tmp / "small", "size=1m")
    fix = "free some space or choose another --install-dir, then run setup again"
    # Where the server serves ranges, the room is found before the download;
    # otherwise once the archive is in, and the archive is kept.
    kept = "" if ranges else re.escape(f" ({size(len(release.archive))} of the download is kept for "
                                       f"the next run; 'velmora clean' frees it)")
    return Case(["--install-dir", str(inst)],
                [re.compile(re.escape(f"browser: could not install v1.0.0 build 1: not enough space in {inst}: ")
                            + r"\d+\.\d MB needed, (\d+ kB|1\.\d MB) free" + kept + re.escape(f": {fix}"))], "disk_full")


def unpacked_beyond_the_free_space_known_ahead(release, env, tmp, tmpfs):
    return unpacked_beyond_the_free_space(release, env, tmp, tmpfs, ranges=True)


def unpacked_beyond_the_free_space_known_after(release, env, tmp, tmpfs):
    return unpacked_beyond_the_free_space(release, env, tmp, tmpfs, ranges=False)


def disk_full_during_the_transfer(release, env, tmp, tmpfs):
    inst = tmpfs(tmp / "small", "size=1m")
    # The server does not announce the size beforehand: the disk fills up.
    release.cdn.route(release.archive_path, release.archive, head_content_length="")
    fix = "free some space or choose another --install-dir, then run setup again"
    return Case(["--install-dir", str(inst)], [
        re.compile(re.escape(f"browser: could not install v1.0.0 build 1: no space left on the disk in {inst} (")
                   + r"(\d+(\.\d)? kB|[01]\.\d MB)" + re.escape(" of the download is kept for the next run; 'velmora clean' "
                                                f"frees it): {fix}"))], "disk_full",
        # The database fits in what the partial left, or not.
        more=(f"geolite2: could not download the database: no space left on the disk in {inst / 'data'}: {fix}",))


def read_only_directory(release, env, tmp, tmpfs):
    tmpfs(tmp / "ro", "size=1m,ro")
    return Case(["--install-dir", str(tmp / "ro" / "inst")],
                [f"cannot write {tmp / 'ro' / 'inst'}: {tmp / 'ro'} is on a read-only file system: "
                 "choose another --install-dir"], "not_writable")


def file_for_a_directory(release, env, tmp, tmpfs):
    (tmp / "afile").write_text("x")
    return Case(["--install-dir", str(tmp / "afile" / "inst")],
                [f"cannot write {tmp / 'afile' / 'inst'}: {tmp / 'afile'} is a file, not a directory: "
                 "choose another --install-dir"], "not_writable")


def home_that_is_a_file(release, env, tmp, tmpfs):
    home = Path(env["VELMORA_HOME"])
    home.write_text("not a directory")
    return Case([], [f"cannot write {home}: {home} is a file, not a directory: "
                     "set VELMORA_HOME to another directory"], "not_writable")


def browser_directory_is_a_file(release, env, tmp, tmpfs):
    home = Path(env["VELMORA_HOME"])
    home.mkdir(parents=True)
    (home / "chromium").write_text("not the browser")
    return Case([], [f"{home / 'chromium'} is not a directory: remove it or choose another install directory"],
                "not_writable")


def unsupported_scheme(release, env, tmp, tmpfs):
    env["VELMORA_CDN_BASE_URL"] = "htp://" + env["VELMORA_CDN_BASE_URL"].split("://", 1)[1]
    return Case([], ["VELMORA_CDN_BASE_URL is not an http(s) URL: use http:// or https://"], "unsupported_url")


def pinned_version_missing(release, env, tmp, tmpfs):
    env["MURKPANE_BUILD_VERSION"] = "9.9.9"
    return Case([], [f"browser: could not install v9.9.9: no such file on {host(release)} (HTTP 404): "
                     "MURKPANE_BUILD_VERSION pins v9.9.9, which the CDN does not have: pin a published version "
                     "or unset it"], "not_found")


def unconfigured(release, env, tmp, tmpfs):
    for name in ("VELMORA_CDN_BASE_URL", "VELMORA_SPACES_BASE_URL", "VELMORA_MANIFEST_URL", "VELMORA_API_KEY"):
        del env[name]
    return Case([], ["not configured: set VELMORA_CDN_BASE_URL and VELMORA_SPACES_BASE_URL to your CDN "
                     "(and VELMORA_API_KEY to its key); cdn.velmora.invalid is only a placeholder"], "unconfigured")


# Rows whose failure is met by a download: run on both routes.
BOTH_ROUTES = [html_page_for_the_fonts, html_page_for_the_browser, key_refused, access_refused, not_found,
               unresolvable_host, refused_port, stalled, cut_beyond_the_continuations,
               announced_size_beyond_the_free_space, unpacked_beyond_the_free_space_known_ahead,
               unpacked_beyond_the_free_space_known_after, disk_full_during_the_transfer, pinned_version_missing]
# Rows setup finds before anything is asked for, and the manifest's and the database's (always
# the HTTP library's).
ONE_ROUTE = [html_page_for_the_manifest, manifest_refused, database_host_unresolvable, damaged_database,
             database_transfer_cut,
             read_only_directory, file_for_a_directory, home_that_is_a_file,
             browser_directory_is_a_file, unsupported_scheme, unconfigured]
NOTHING_ASKED = {read_only_directory, file_for_a_directory, home_that_is_a_file, browser_directory_is_a_file,
                 unsupported_scheme, unconfigured}
ROWS = [(case, "curl") for case in BOTH_ROUTES + ONE_ROUTE] + [(case, "requests") for case in BOTH_ROUTES]


def matches(line: str, expected: Line) -> bool:
    return bool(expected.fullmatch(line)) if isinstance(expected, re.Pattern) else line == expected


@pytest.mark.parametrize("case, route", ROWS, ids=[f"{case.__name__}-{route}" for case, route in ROWS])
def test_each_failure_is_one_line_with_its_code(release, tmp_path, tmpfs, case, route):
    env = release.env(tmp_path / "home")
    if route == "requests":
        env["PATH"] = str(tmp_path / "no-curl")  # python is started by its full path
    row = case(release, env, tmp_path, tmpfs)
    result = run_cli("setup", "--json", *row.args, env=env, cwd=tmp_path)

    assert result.returncode == 1, result.stdout + result.stderr
    errors = error_lines(result.stderr)
    expected_lines = row.lines + list(row.more)[:len(errors) - len(row.lines)]
    assert len(errors) == len(expected_lines), result.stderr
    for line, expected in zip(errors, expected_lines):
        assert matches(line.removeprefix("velmora: error: "), expected), (line, expected)
    # No other line of the command's (under --json its progress shares standard
    # error), and none of the library's: they stay for -v.
    said = result.stderr.splitlines()
    assert [line for line in said if line.startswith("velmora: ")] == errors
    assert not [line for line in said if line.split(" ", 1)[0] in ("ERROR", "WARNING", "INFO", "DEBUG")]
    doc = json.loads(result.stdout)
    assert doc["ok"] is False
    assert [e["code"] for e in doc["errors"]][0] == row.code
    assert ["velmora: error: " + e["error"] for e in doc["errors"]] == errors
    for e in doc["errors"]:
        if e["item"] is not None:
            assert doc["items"][e["item"]]["code"] == e["code"] and doc["items"][e["item"]]["ok"] is False
    assert KEY not in result.stdout + result.stderr
    if case in NOTHING_ASKED:
        assert release.cdn.requests == []  # nothing was asked for, let alone downloaded


# ---- status --refresh: the same words ---------------------------------------------------

def manifest_html(release, env):
    release.cdn.route(release.MANIFEST, HTML, headers={"Content-Type": "text/html"})
    return "not_expected"


def manifest_missing(release, env):
    del release.cdn.routes[release.MANIFEST]
    return "not_found"


def manifest_port_refused(release, env):
    env["VELMORA_MANIFEST_URL"] = UNREACHABLE + "/m.json"
    return "unreachable"


def manifest_scheme(release, env):
    env["VELMORA_MANIFEST_URL"] = "htp://" + env["VELMORA_MANIFEST_URL"].split("://", 1)[1]
    return "unsupported_url"


@pytest.mark.parametrize("arrange", [manifest_html, manifest_missing, manifest_port_refused, manifest_scheme],
                         ids=lambda f: f.__name__)
def test_status_refresh_says_why_in_the_words_of_setup(release, tmp_path, arrange):
    env = release.env(tmp_path / "home")
    code = arrange(release, env)
    status = run_cli("status", "--refresh", env=env, cwd=tmp_path)
    assert status.returncode == 1, status.stdout + status.stderr
    [line] = status.stderr.splitlines()
    prefix = "velmora: error: could not refresh the release manifest: "
    assert line.startswith(prefix)
    assert "Target:            unknown (release manifest unavailable)\n" in status.stdout
    why = line[len(prefix):]

    as_json = run_cli("status", "--refresh", "--json", env=env, cwd=tmp_path)
    assert as_json.returncode == 1
    doc = json.loads(as_json.stdout)
    assert doc["ok"] is False
    assert doc["errors"] == [{"item": None, "code": code, "error": line[len("velmora: error: "):]}]

    setup = run_cli("setup", "--json", env=env, cwd=tmp_path)
    assert setup.returncode == 1
    said = [e for e in json.loads(setup.stdout)["errors"] if e["item"] == "browser"]
    if code == "unsupported_url":  # found before anything is asked for
        said = json.loads(setup.stdout)["errors"]
    [browser] = said
    assert browser["code"] == code and browser["error"].endswith(why), (browser, why)
