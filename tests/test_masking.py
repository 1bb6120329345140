"""Secrets never show: one rule (the library's, `freshen._mask_secrets`) for
every text and every kind of secret (the CDN key, tokens, the password of a
URL's user info), applied by the library to its own lines and by the command
line to everything it shows -- the records of every logger (urllib3's
request lines at -vv included), tracebacks, error lines and --json.

One table of texts runs through the library's entry and through the command
line's real handler and outputs; then `velmora -vv setup` (and --dry-run,
--json) runs against the local CDN with curl on PATH and without it."""

from __future__ import annotations

import json
import logging
from pathlib import Path
from urllib.parse import parse_qs, quote, urlsplit

import pytest

from chromium_env import ROUTES
from cli_release import KEY, CliRelease, run_cli
from velmora._cli import output
from velmora.updater import freshen

pytestmark = pytest.mark.arch

# (text, as shown); KEY is the configured key.
TABLE = [
    # query values in URLs
    ("http://cdn/f?apiKey=abc&v=2", "http://cdn/f?apiKey=***&v=2"),
    ("http://cdn/f?v=2&apiKey=abc#frag", "http://cdn/f?v=2&apiKey=***#frag"),
    ("http://cdn/f?apiKey=", "http://cdn/f?apiKey=***"),
    ("http://cdn/f?APIKEY=abc", "http://cdn/f?APIKEY=***"),
    ("apiKey=abc", "apiKey=***"),
    # urllib3's request line at debug level, an exception text, curl's words
    ('http://127.0.0.1:8000 "HEAD /cdn/files/fonts.zip?apiKey=abc HTTP/1.1" 200 1234',
     'http://127.0.0.1:8000 "HEAD /cdn/files/fonts.zip?apiKey=*** HTTP/1.1" 200 1234'),
    ("HTTPConnectionPool(host='h', port=80): Max retries exceeded with url: /f?apiKey=abc "
     "(Caused by NewConnectionError('refused'))",
     "HTTPConnectionPool(host='h', port=80): Max retries exceeded with url: /f?apiKey=*** "
     "(Caused by NewConnectionError('refused'))"),
    ("404 Client Error: Not Found for url: http://h/f?apiKey=abc",
     "404 Client Error: Not Found for url: http://h/f?apiKey=***"),
    # quoted
    ("'http://h/f?apiKey=abc'", "'http://h/f?apiKey=***'"),
    ('url="http://h/f?apiKey=abc"', 'url="http://h/f?apiKey=***"'),
    ("<http://h/f?apiKey=abc>, (http://h/g?apiKey=xyz)", "<http://h/f?apiKey=***>, (http://h/g?apiKey=***)"),
    # repr of bytes
    (repr(b"GET /f?apiKey=abc HTTP/1.1\r\nHost: h\r\n\r\n"),
     repr(b"GET /f?apiKey=*** HTTP/1.1\r\nHost: h\r\n\r\n")),
    (repr(b"Location: http://h/f?apiKey=abc\r\n"), repr(b"Location: http://h/f?apiKey=***\r\n")),
    # percent-encoded into another URL's query
    ("http://login/?next=http%3A%2F%2Fh%2Ff%3FapiKey%3Dabc%26v%3D2",
     "http://login/?next=http%3A%2F%2Fh%2Ff%3FapiKey%3D***%26v%3D2"),
    ("next=%2Ff%3Fv%3D1%26apikey%3dabc%23top", "next=%2Ff%3Fv%3D1%26apikey%3d***%23top"),
    # the configured key itself, wherever it appears
    (f"curl: (22) The requested URL returned error: 403 (key {KEY})",
     "curl: (22) The requested URL returned error: 403 (key ***)"),
    (f"http://h/f?token={KEY}", "http://h/f?token=***"),
    (f"http://h/f?apiKey={KEY}&v=1", "http://h/f?apiKey=***&v=1"),
    # a key with "&", "+", "%" and "=", percent-encoded as it goes into URLs
    ("http://h/f?apiKey=Zq7%26tail9X%3D1%2541%2Bp&v=1", "http://h/f?apiKey=***&v=1"),
    ("GET /f?apiKey=Zq7%26tail9X%3D1%2541%2Bp HTTP/1.1", "GET /f?apiKey=*** HTTP/1.1"),
    # tokens (mitmproxy's web UI)
    ("web UI: http://localhost:8090/?token=tok123", "web UI: http://localhost:8090/?token=***"),
    ("http://h/?a=1&TOKEN=x#f", "http://h/?a=1&TOKEN=***#f"),
    ("token=tok123", "token=***"),
    # the password of a URL's user info
    ("http://user:s3cret@proxy:3128", "http://user:***@proxy:3128"),
    ("upstream http://u:p@ss@h:1/x@y?q=a:b@c failed", "upstream http://u:***@h:1/x@y?q=a:b@c failed"),
    ("'socks5://:pw@[::1]:1080'", "'socks5://:***@[::1]:1080'"),
    ("(http://a%20b:p%40s)w@h:1)", "(http://a%20b:***@h:1)"),
    ("u:p@h:1", "u:***@h:1"),   # a proxy written without its scheme
    ("http://a:1@h http://b:2@h", "http://a:***@h http://b:***@h"),
    # nothing to mask
    ("http://cdn/f?myapiKey=abc", "http://cdn/f?myapiKey=abc"),
    ("http://cdn/f?apiKeys=abc", "http://cdn/f?apiKeys=abc"),
    ("http://h/f?tokens=3", "http://h/f?tokens=3"),
    ("http://user@h:1/a:b@c", "http://user@h:1/a:b@c"),
    ("Error: bob@example.com is not a proxy", "Error: bob@example.com is not a proxy"),
    ("set VELMORA_API_KEY (the apiKey query parameter)", "set VELMORA_API_KEY (the apiKey query parameter)"),
    ("non-ASCII stays: é ✓", "non-ASCII stays: é ✓"),
    ("", ""),
]
IDS = [f"{i:02d}" for i in range(len(TABLE))]


@pytest.fixture
def configured(monkeypatch):
    monkeypatch.setattr(freshen, "API_KEY", KEY)


@pytest.mark.parametrize("text, shown", TABLE, ids=IDS)
def test_library_entry(configured, text, shown):
    assert freshen._mask_secrets(text) == shown


@pytest.mark.parametrize("text, shown", TABLE, ids=IDS)
def test_command_line_shows_the_same(configured, capsys, text, shown):
    """The command line's real log handler (any logger, tracebacks too), its
    error lines and its JSON output, on the same table."""
    with output.logging_to_stderr(2):
        logging.getLogger("urllib3.connectionpool").debug("%s", text)
        try:
            raise ConnectionError(text)
        except ConnectionError:
            logging.getLogger("velmora.updater.freshen").debug("failed", exc_info=True)
    output.error(text)
    output.print_json({"text": text})
    out, err = capsys.readouterr()
    lines = err.splitlines()
    assert lines[0] == f"DEBUG urllib3.connectionpool: {shown}"
    assert (f"ConnectionError: {shown}" if shown else "ConnectionError") in lines
    assert lines[-1] == f"velmora: error: {shown}"
    assert json.loads(out) == {"text": shown}


@pytest.mark.parametrize("key, masked", [("abcd", True), ("abc", False), ("", False)])
def test_the_configured_key_is_read_at_each_call(monkeypatch, key, masked):
    """A key shorter than 4 characters would mask ordinary words."""
    monkeypatch.setattr(freshen, "API_KEY", key)
    text = "abc abcd"
    assert freshen._mask_secrets(text) == ("abc ***" if masked else text)


# A configured key with "&", "+", "%" and "=": masked whole, as it is and as
# URLs carry it, wherever it appears.
ODD_KEY = "Zq7&tail9X=1%41+p"
ODD_TABLE = [
    (f"http://h/f?apiKey={ODD_KEY}", "http://h/f?apiKey=***"),
    (f"http://h/f?apiKey={ODD_KEY}&v=1", "http://h/f?apiKey=***&v=1"),
    ("http://h/f?apiKey=Zq7%26tail9X%3D1%2541%2Bp&v=1", "http://h/f?apiKey=***&v=1"),
    (f"curl: (22) key {ODD_KEY} refused", "curl: (22) key *** refused"),
    ("404 Client Error: Not Found for url: http://h/f?apiKey=Zq7%26tail9X%3D1%2541%2Bp",
     "404 Client Error: Not Found for url: http://h/f?apiKey=***"),
]


@pytest.mark.parametrize("text, shown", ODD_TABLE, ids=[f"{i:02d}" for i in range(len(ODD_TABLE))])
def test_a_key_with_any_characters_is_masked_whole(monkeypatch, text, shown):
    monkeypatch.setattr(freshen, "API_KEY", ODD_KEY)
    assert freshen._mask_secrets(text) == shown


def test_a_key_that_is_not_text_masks_query_values_only(monkeypatch):
    monkeypatch.setattr(freshen, "API_KEY", None)
    assert freshen._mask_secrets("None ?apiKey=None") == "None ?apiKey=***"


def test_entry_takes_text_only():
    with pytest.raises(TypeError, match="text"):
        freshen._mask_secrets(b"?apiKey=abc")


# ---- the command line at -vv against the local CDN ----------------------------

@pytest.fixture
def release(cdn, tmp_path):
    return CliRelease(cdn, tmp_path)


@pytest.mark.process
@pytest.mark.parametrize("key", [KEY, ODD_KEY], ids=["plain key", "key with & + %"])
@pytest.mark.parametrize("route", ROUTES)
def test_verbose_setup_never_shows_the_key(release, tmp_path, route, key):
    """-vv shows urllib3's request lines (HEAD for --dry-run, the downloads'
    GETs without curl) and every debug line of the library: the key shows as
    *** in them, on standard output, standard error and in --json alike.  A
    key with "&", "+" and "%" reaches the CDN whole and is masked whole."""
    env = release.env(tmp_path / "home")
    env["VELMORA_API_KEY"] = key
    if route == "requests":
        env["PATH"] = str(tmp_path / "no-curl")       # python is started by its full path
    runs = [("-vv", "setup", "--dry-run"), ("-vv", "setup", "--dry-run", "--json"), ("-vv", "setup", "--json")]
    shown = ""
    for args in runs:
        result = run_cli(*args, env=env, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        for part in {key, quote(key, safe=""), "tail9X"}:
            assert part not in result.stdout + result.stderr, (args, part)
        if "--json" in args:
            json.loads(result.stdout)
        shown += result.stdout + result.stderr
    # the lines that quoted the key were there, masked
    fonts = release.FONTS + "?apiKey=***"
    assert f'"HEAD {fonts} HTTP/1.1" 200' in shown
    assert (f'"GET {fonts} HTTP/1.1" 200' in shown) is (route == "requests")
    assert Path(env["VELMORA_HOME"], "fonts").is_dir()
    assert f"{release.FONTS}?apiKey={quote(key, safe='')}" in [path for _, path, _ in release.cdn.requests]
    sent = {tuple(parse_qs(urlsplit(path).query)["apiKey"]) for _, path, _ in release.cdn.requests
            if urlsplit(path).path == release.FONTS}
    assert sent == {(key,)}
