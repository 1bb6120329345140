"""Downloading a build archive: the curl argument list, both download routes,
the size probe, the checks of the downloaded file, the published digest and
the key kept out of the logs."""

from __future__ import annotations

import hashlib
import os
from pathlib import Path

import pytest

import archives
from cdn import zeros
from chromium_env import (  # noqa: F401  (fixtures)
    ARCHIVE_NAME, PLATFORM, fake_curl, fresh_process, hide_curl, install_dir, messages, needs_curl,
    old_build, old_build_intact, private_tmp, release, route, debug_logs,
)
from velmora.updater import buildbook, freshen

pytestmark = pytest.mark.arch

HTML_PAGE = (b"<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head>"
             b"<body><h1>Bad Gateway</h1></body></html>")


def download(install_dir: Path, file_info: dict) -> bool:
    return freshen.AutoUpdater(install_dir).download_and_extract(file_info)


# ---- curl ------------------------------------------------------------------

def test_curl_argument_list(release, fake_curl, install_dir, tmp_path):
    info = release.publish()
    info["downloadUrl"] += '?apiKey=s3cr3t&q="x"\\y'
    served = tmp_path / "served.zip"
    served.write_bytes(archives.plain())
    fake_curl.behave(body=served)

    assert download(install_dir, info) is True

    argv = fake_curl.argv()
    zip_path, config_path = Path(argv[9]), Path(argv[-1])
    headers_path = zip_path.with_name(zip_path.name + ".part.headers")
    # No --retry: curl's retry of a time-out would empty a partial; cuts and
    # stalls are continued, transient failures retried by the caller.  A
    # stall time of 300 s less curl's speed window of about 7 s.
    assert argv == [
        "curl", "-L", "-f", "--silent", "--show-error", "--http1.1", "-C", "-", "-o", str(zip_path),
        "--connect-timeout", "60", "--max-time", "1800", "--speed-limit", "1", "--speed-time", "293",
        "-D", str(headers_path), "-K", str(config_path),
    ]
    # The URL (and its key) only in a private config file, gone after the run.
    assert fake_curl.config() == {
        "text": 'url = "' + info["downloadUrl"].replace("\\", "\\\\").replace('"', '\\"') + '"\n',
        "mode": 0o600}
    assert not any("s3cr3t" in a for a in argv)
    assert zip_path == install_dir / ".chromium-download" / ARCHIVE_NAME
    assert config_path.parent == zip_path.parent
    assert not config_path.exists() and not zip_path.exists() and not headers_path.exists()
    assert release.downloads() == 0  # curl was the fake one


@needs_curl
def test_config_file_is_read_by_the_real_curl(release, install_dir, monkeypatch):
    # Quotes and backslashes in the URL survive curl's config syntax.
    monkeypatch.setattr(buildbook, "API_KEY", 'k"e\\y')
    release.cdn.json("/murkpane/manifest.json", {"chromium": {"version": "2.0.1", "files": {}}})
    release.cdn.route("/cdn/files/builds/murkpane-linux-v2.0.1.zip", archives.plain())

    assert freshen.ensure_latest_chromium(install_dir).exists()

    # (the key percent-encoded into the URL, as every key is)
    assert [p for m, p, _ in release.cdn.requests if m == "GET" and p.startswith("/cdn/")] == [
        '/cdn/files/builds/murkpane-linux-v2.0.1.zip?apiKey=k%22e%5Cy']


@pytest.mark.parametrize("exit_code, stderr, error_msg", [
    (22, "", "exit code 22"),
    (6, "  curl: (6) Could not resolve host: cdn.invalid\n", "curl: (6) Could not resolve host: cdn.invalid"),
])
def test_curl_failure_texts(release, fake_curl, install_dir, old_build, caplog, exit_code, stderr, error_msg):
    info = release.publish()
    fake_curl.behave(exit_code=exit_code, stderr=stderr)

    assert download(install_dir, info) is False

    assert messages(caplog, "error") == [f"curl download failed: {error_msg}",
                                         f"Installation failed: Download failed: {error_msg}"]
    assert old_build_intact(install_dir, old_build)


@needs_curl
def test_real_curl_on_a_missing_archive(release, install_dir, old_build, caplog):
    info = release.publish()
    info["downloadUrl"] = release.cdn.url("/spaces/builds/missing.zip")

    assert download(install_dir, info) is False

    reason = "curl: (22) The requested URL returned error: 404"
    assert messages(caplog, "error") == [f"curl download failed: {reason}",
                                         f"Installation failed: Download failed: {reason}"]
    assert "HEAD request returned 404, size unknown" in messages(caplog, "debug")
    assert old_build_intact(install_dir, old_build)


def test_requests_on_a_server_error(release, monkeypatch, install_dir, old_build, caplog):
    hide_curl(monkeypatch)
    info = release.publish(b"oops", status=500)

    assert download(install_dir, info) is False

    [error] = messages(caplog, "error")
    assert error.startswith("Download failed: 500 Server Error")
    assert old_build_intact(install_dir, old_build)


@pytest.mark.parametrize("stall", [None, "7"])
def test_requests_route_time_outs(release, monkeypatch, install_dir, stall):
    # 60 s to connect, 300 s between reads; VELMORA_STALL_TIMEOUT sets the reads.
    hide_curl(monkeypatch)
    if stall is None:
        monkeypatch.delenv("VELMORA_STALL_TIMEOUT", raising=False)
    else:
        monkeypatch.setenv("VELMORA_STALL_TIMEOUT", stall)
    import requests
    seen = []

    def get(*args, **kwargs):
        seen.append(kwargs["timeout"])
        return requests.get(*args, **kwargs)

    monkeypatch.setattr(freshen, "requests", type("Requests", (), {**vars(requests), "get": staticmethod(get)}))
    assert download(install_dir, release.publish()) is True
    assert seen == [(60, 300 if stall is None else 7)]


# ---- size probe --------------------------------------------------------------

def test_head_other_than_200_leaves_the_size_unknown(release, route, install_dir, caplog, capsys):
    info = release.publish(head_status=302)

    assert download(install_dir, info) is True

    assert "HEAD request returned 302, size unknown" in messages(caplog, "debug")
    out = capsys.readouterr().out
    assert "Downloading Chromium binary...\n" in out
    assert not any(m.startswith("File size: ") for m in messages(caplog, "info"))


def test_non_numeric_head_length(release, route, install_dir, caplog, capsys):
    info = release.publish(head_content_length="lots")

    assert download(install_dir, info) is True

    assert ("Could not get file size via HEAD: invalid literal for int() with base 10: 'lots'"
            in messages(caplog, "debug"))
    assert "Downloading Chromium binary...\n" in capsys.readouterr().out


def test_size_mismatch_only_warns(release, route, install_dir, caplog):
    archive = archives.plain()
    info = release.publish(archive, head_content_length=len(archive) + 10)

    assert download(install_dir, info) is True

    assert messages(caplog, "warning") == [
        f"Downloaded size ({len(archive)}) doesn't match expected size ({len(archive) + 10})"]


# ---- checks of the downloaded file -------------------------------------------

def test_empty_download(release, route, install_dir, old_build, caplog):
    info = release.publish(b"")

    assert download(install_dir, info) is False

    assert messages(caplog, "error") == ["Downloaded file is empty!"]
    assert "Verifying zip file integrity..." not in messages(caplog)
    assert old_build_intact(install_dir, old_build)


def test_html_instead_of_an_archive(release, route, install_dir, old_build, caplog, capsys):
    info = release.publish(HTML_PAGE)

    assert download(install_dir, info) is False

    assert messages(caplog, "error") == [
        "Downloaded file is not a valid zip file!",
        f"File size: {len(HTML_PAGE)} bytes",
        f"First bytes: {HTML_PAGE[:50]!r}",
    ]
    assert "Download complete! (0MB)\n" in capsys.readouterr().out
    assert old_build_intact(install_dir, old_build)


@pytest.mark.slow
def test_progress_lines_every_50_mib(release, monkeypatch, install_dir, caplog, capsys):
    hide_curl(monkeypatch)
    size = 101 * 1048576
    info = release.publish(body=zeros(size), content_length=size)

    assert download(install_dir, info) is False  # zeros are no zip archive

    progress = [m for m in messages(caplog, "info") if m.startswith("Download progress: ")]
    assert progress == ["Download progress: 49.5%", "Download progress: 99.0%"]
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if line.endswith("MB)") and "%" in line] == [
        "   50% (50MB / 101MB)", "   99% (100MB / 101MB)"]
    assert "Download complete! (101MB)" in out


# ---- the temporary directory ---------------------------------------------------

@pytest.mark.parametrize("outcome", ["installed", "http error", "not a zip", "bad crc",
                                     "install error", "digest mismatch"])
def test_temporary_directory_removed_after_every_outcome(release, route, install_dir, private_tmp,
                                                         outcome):
    kw = {}
    archive = archives.plain()
    if outcome == "http error":
        kw["status"] = 404  # not retried by curl
    elif outcome == "not a zip":
        archive = HTML_PAGE
    elif outcome == "bad crc":
        archive = archives.corrupt()
    elif outcome == "install error":
        archive = archives.wheel({"pkg/chromium/../../escape": b"x", "pkg/chromium/chrome": b"c"})
    elif outcome == "digest mismatch":
        kw["sha256"] = "0" * 64
    info = release.publish(archive, **kw)

    assert download(install_dir, info) is (outcome == "installed")
    assert list(private_tmp.iterdir()) == []


# ---- the CDN key stays out of the logs -------------------------------------------

def test_api_key_is_masked_in_the_url_line(release, route, install_dir, monkeypatch, caplog):
    # No manifest entry for this platform: the legacy CDN path with the key.
    release.cdn.json("/murkpane/manifest.json", {"chromium": {"version": "2.0.1", "files": {}}})
    release.cdn.route("/cdn/files/builds/murkpane-linux-v2.0.1.zip", archives.plain())
    monkeypatch.setattr(buildbook, "API_KEY", "s3cr3t-key")

    assert freshen.ensure_latest_chromium(install_dir) == install_dir / "chromium" / "chrome"

    url = release.cdn.url("/cdn/files/builds/murkpane-linux-v2.0.1.zip")
    assert f"URL: {url}?apiKey=***" in messages(caplog, "info")
    assert "s3cr3t-key" not in caplog.text
    assert (("GET", "/cdn/files/builds/murkpane-linux-v2.0.1.zip?apiKey=s3cr3t-key")
            in [(m, p) for m, p, _ in release.cdn.requests])


@pytest.mark.parametrize("query, shown", [
    ("?apiKey=abc&v=2", "?apiKey=***&v=2"),
    ("?v=2&apiKey=abc#frag", "?v=2&apiKey=***#frag"),
    ("?apiKey=", "?apiKey=***"),
    ("?myapiKey=abc", "?myapiKey=abc"),
])
def test_masking_rule(release, fake_curl, install_dir, caplog, query, shown):
    info = release.publish()
    info["downloadUrl"] += query
    fake_curl.behave(exit_code=7)
    download(install_dir, info)
    assert f"URL: {release.cdn.url('/spaces/builds/2.0.1/' + ARCHIVE_NAME)}{shown}" in messages(caplog)
    assert fake_curl.config()["text"] == f'url = "{info["downloadUrl"]}"\n'


def test_api_key_is_masked_in_error_texts(release, monkeypatch, install_dir, caplog):
    hide_curl(monkeypatch)
    info = release.publish(b"gone", status=410)
    info["downloadUrl"] += "?apiKey=s3cr3t-key"

    assert download(install_dir, info) is False

    [error] = messages(caplog, "error")
    assert error.startswith("Download failed: 410 Client Error")
    assert "apiKey=***" in error
    assert "s3cr3t-key" not in caplog.text


# ---- the published digest --------------------------------------------------------

@pytest.mark.parametrize("case", ["match", "match in upper case"])
def test_published_digest_that_matches(release, route, install_dir, caplog, case):
    archive = archives.plain()
    digest = hashlib.sha256(archive).hexdigest()
    release.publish(archive, sha256=digest.upper() if "upper" in case else digest)

    assert freshen.ensure_latest_chromium(install_dir).exists()
    assert "SHA-256 checksum verified" in messages(caplog, "info")


@pytest.mark.parametrize("published", [
    hashlib.sha256(b"something else").hexdigest(),
    "sha256:" + hashlib.sha256(b"something else").hexdigest(),
    "0" * 63,
    "0" * 65,
    "not-a-digest",
])
def test_published_digest_that_differs(release, route, install_dir, old_build, caplog, published):
    archive = archives.plain()
    release.publish(archive, sha256=published)

    assert freshen.AutoUpdater(install_dir).check_and_update() is False

    actual = hashlib.sha256(archive).hexdigest()
    assert messages(caplog, "error") == [
        f"SHA-256 mismatch for {ARCHIVE_NAME}: expected {published}, got {actual}", "Update failed!"]
    # The zip test comes first, so a body that is no zip gets the zip diagnostics.
    assert messages(caplog).index("Zip file verified successfully") < messages(caplog).index(
        "Verifying SHA-256 checksum...")
    assert old_build_intact(install_dir, old_build)
    assert not (install_dir / ".chromium-download").exists()  # a bad archive is never resumed


@pytest.mark.parametrize("form", [str.upper, lambda d: "sha256:" + d, lambda d: "SHA256:" + d.upper()])
def test_published_digest_forms_that_match(release, route, install_dir, caplog, form):
    archive = archives.plain()
    release.publish(archive, sha256=form(hashlib.sha256(archive).hexdigest()))
    assert freshen.AutoUpdater(install_dir).check_and_update() is True
    assert "SHA-256 checksum verified" in messages(caplog, "info")


@pytest.mark.parametrize("published", [None, ""])
def test_unpublished_digest(release, route, install_dir, caplog, published):
    info = release.publish()
    info["sha256"] = published
    assert download(install_dir, info) is True
    assert "Verifying SHA-256 checksum..." not in messages(caplog)


def test_html_with_a_published_digest_gets_the_zip_diagnostics(release, route, install_dir, caplog):
    release.publish(HTML_PAGE, sha256="0" * 64)
    assert freshen.AutoUpdater(install_dir).check_and_update() is False
    assert messages(caplog, "error")[0] == "Downloaded file is not a valid zip file!"
    assert "Verifying SHA-256 checksum..." not in messages(caplog)


GOOD = "ab" * 32


@pytest.mark.parametrize("sha256, listed", [
    ({PLATFORM: GOOD}, True),
    ({PLATFORM: GOOD.upper()}, True),
    ({"windows-amd64": GOOD}, False),
    ({PLATFORM: "not-a-digest"}, True),
    ({PLATFORM: "sha256:" + GOOD}, True),
    ({PLATFORM: GOOD + "00"}, True),
    ({PLATFORM: ""}, False),
    ({PLATFORM: 12}, False),
    ({PLATFORM: None}, False),
    (GOOD, False),
    (None, False),
])
def test_download_info_carries_a_published_digest(release, install_dir, sha256, listed):
    chromium = {"version": "2.0.1", "build": 7, "files": {PLATFORM: "builds/a.zip"}}
    if sha256 is not None:
        chromium["sha256"] = sha256
    release.cdn.json("/murkpane/manifest.json", {"chromium": chromium})

    info = buildbook.VersionManager(install_dir).get_download_info("linux", "2.0.1")

    expected = {"name": "a.zip", "version": "2.0.1",
                "downloadUrl": release.cdn.url("/spaces/builds/a.zip"), "build": 7}
    if listed:
        expected["sha256"] = sha256[PLATFORM]
    assert info == expected
    assert list(info) == list(expected)


def test_no_digest_on_the_legacy_path(release, install_dir):
    release.cdn.json("/murkpane/manifest.json",
                     {"chromium": {"version": "2.0.1", "files": {}, "sha256": {PLATFORM: GOOD}}})
    info = buildbook.VersionManager(install_dir).get_download_info("linux", "2.0.1")
    assert "sha256" not in info


def test_downloaded_file_is_on_disk_before_checks(release, monkeypatch, install_dir):
    # The requests route forces the archive to disk before it is checked.
    hide_curl(monkeypatch)
    synced = []
    real_fsync = os.fsync

    class OsSpy:
        def __getattr__(self, name):
            return getattr(os, name)

        @staticmethod
        def fsync(fd):
            synced.append(os.fstat(fd).st_size)
            return real_fsync(fd)

    monkeypatch.setattr(freshen, "os", OsSpy())
    archive = archives.plain()
    info = release.publish(archive)
    assert download(install_dir, info) is True
    assert synced[0] == len(archive)  # (then the records of what was installed)
