"""GeoLite2-City database refresh: freshness by file age, the streamed
download from the local CDN, progress lines, the check that the body is a
MaxMind DB before it replaces anything, and the fallbacks to the copy on
disk, with the download file gone after every failure but a cut.

One download per home: threads and processes (and `velmora setup` runs)
that find the database stale together make one GET; cuts, stalls and a
killed run are continued; the command line's refresh-failure rule."""

from __future__ import annotations

import contextlib
import errno
import itertools
import logging
import os
import re
import resource
import signal
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import urlsplit

import pytest
import requests

from cdn import zeros
from cli_release import CliRelease, cli_env, command, run_cli
from reaper import in_group, kill_group, run_in_group
from velmora import config
from velmora.updater import freshen
from waiting import NoLocks, Waiters, gated

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from demo_cdn import METADATA_MARKER, U16, U32, U64, encode_data, write_mmdb  # noqa: E402

LOGGER = "velmora.updater.freshen"
ROUTE = "/GeoLite2-City.mmdb"
MIB = 1 << 20
OLD = b"old database"
MTIME = 1_700_000_000  # a whole second, so the age arithmetic is exact


def _real_database() -> bytes:
    with tempfile.TemporaryDirectory() as d:
        return write_mmdb(Path(d) / "real.mmdb", [
            ("1.1.1.0/24", {"city": {"names": {"en": "Resolver"}}}),
            ("8.0.0.0/7", {"country": {"iso_code": "US"}}),
            ("192.0.2.0/24", {"city": {"names": {"en": "Test"}}}),
        ]).read_bytes()


REAL = _real_database()
# What a MaxMind DB ends with: the metadata marker and the metadata map.
TAIL = REAL[REAL.rfind(METADATA_MARKER):]


def mmdb(size: int, fill=os.urandom) -> bytes:
    """A MaxMind DB of exactly `size` bytes: a real one, its data section
    padded with `size` less its length of `fill`."""
    return REAL[:-len(TAIL)] + fill(size - len(REAL)) + TAIL


NEW = mmdb(4000)


@pytest.fixture
def geo(home, cdn, tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(freshen, "GEOLITE2_URL", cdn.url(ROUTE))
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    db = home / "data" / "GeoLite2-City.mmdb"

    def leftovers() -> list:
        """Anything in the system temporary directory or beside the database."""
        beside = [p.name for p in db.parent.iterdir() if p != db] if db.parent.is_dir() else []
        return sorted(p.name for p in tmp.iterdir()) + sorted(beside)

    def existing(content: bytes = OLD, mtime: float = MTIME) -> Path:
        db.parent.mkdir(parents=True, exist_ok=True)
        db.write_bytes(content)
        os.utime(db, (mtime, mtime))
        return db

    return SimpleNamespace(
        db=db, tmp=tmp, cdn=cdn, existing=existing, url=cdn.url(ROUTE),
        serve=lambda body=NEW, **kw: cdn.route(ROUTE, body, **kw),
        hits=lambda: cdn.count(ROUTE),
        leftovers=leftovers,
    )


def freeze_now(monkeypatch, now):
    """datetime.now() as the module sees it returns `now`; None: it must not be asked."""

    class Frozen(datetime):
        @classmethod
        def now(cls, tz=None):
            if now is None:
                raise AssertionError("the age was computed")
            return now

    monkeypatch.setattr(freshen, "datetime", Frozen)


def records(caplog) -> list:
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def messages(caplog) -> list:
    return [m for _, m in records(caplog)]


def test_constants():
    # the module's own values, whatever the fixtures rebind
    url = urlsplit(freshen.GEOLITE2_URL)
    assert url.scheme == "https" and url.netloc and url.path == "/GeoLite2-City.mmdb"
    assert freshen.GEOLITE2_URL == config.GEOLITE2_URL
    assert freshen.GEOLITE2_FRESHNESS_DAYS == 14


@pytest.mark.parametrize("redirect", [False, True])
def test_missing_database_is_downloaded(geo, caplog, capsys, redirect):
    body = mmdb(5000)
    url = geo.url
    if redirect:
        geo.cdn.route("/mirror/db.mmdb", body)
        geo.serve(b"", status=302, headers={"Location": geo.cdn.url("/mirror/db.mmdb")})
    else:
        geo.serve(body)

    result = freshen.download_geolite2_db()

    assert result == geo.db and isinstance(result, Path)
    assert geo.db.read_bytes() == body
    assert records(caplog) == [
        ("INFO", f"Downloading GeoLite2-City database from {url}..."),
        ("INFO", "Downloading GeoLite2 database: 0MB"),
        ("INFO", "Download progress: 100.0%"),
        ("INFO", "GeoLite2 database downloaded successfully (0MB)"),
    ]
    assert capsys.readouterr().out == ("Downloading GeoLite2-City database...\n"
                                       "GeoLite2 database downloaded (0MB)\n")
    assert geo.leftovers() == []
    assert geo.hits() == 1


@pytest.mark.parametrize("age, limit, stale, shown", [
    (timedelta(days=14), 14, False, 14),                       # exactly at the limit: fresh
    (timedelta(days=14, seconds=1), 14, True, 14),             # one second past: stale
    (timedelta(days=3), 14, False, 3),
    (timedelta(hours=-1), 14, False, -1),                      # modified in the future
    (timedelta(days=3), 2, True, 3),                           # the constant is read per call
])
def test_age_decides(geo, caplog, monkeypatch, age, limit, stale, shown):
    geo.existing()
    geo.serve(NEW)
    monkeypatch.setattr(freshen, "GEOLITE2_FRESHNESS_DAYS", limit)
    freeze_now(monkeypatch, datetime.fromtimestamp(MTIME) + age)

    assert freshen.ensure_geolite2_db() == geo.db

    if stale:
        assert records(caplog)[0] == ("INFO", f"GeoLite2 database is {shown} days old, updating...")
        assert geo.db.read_bytes() == NEW
        assert geo.hits() == 1
    else:
        assert records(caplog) == [("DEBUG", f"GeoLite2 database is fresh ({shown} days old)")]
        assert geo.db.read_bytes() == OLD
        assert geo.hits() == 0


def test_force_downloads_a_fresh_database_without_asking_its_age(geo, caplog, monkeypatch):
    geo.existing(mtime=datetime.now().timestamp() - 60)
    geo.serve(NEW)
    freeze_now(monkeypatch, None)
    assert freshen.download_geolite2_db(force=True) == geo.db
    assert geo.db.read_bytes() == NEW
    assert not any("days old" in m for m in messages(caplog))


def test_missing_database_needs_no_age(geo, caplog, monkeypatch):
    geo.serve(NEW)
    freeze_now(monkeypatch, None)
    assert freshen.download_geolite2_db(None, False) == geo.db
    assert not any("days old" in m for m in messages(caplog))


def test_download_resets_the_age(geo, caplog):
    geo.existing(mtime=datetime.now().timestamp() - 30 * 86400)
    geo.serve(NEW)
    freshen.download_geolite2_db()
    caplog.clear()
    freshen.download_geolite2_db()
    assert records(caplog) == [("DEBUG", "GeoLite2 database is fresh (0 days old)")]
    assert geo.hits() == 1


def test_no_content_length(geo, caplog):
    body = mmdb(3 * MIB + 17)
    geo.serve(body, content_length="")
    assert freshen.download_geolite2_db() == geo.db
    assert geo.db.read_bytes() == body
    assert "Downloading GeoLite2 database: 0MB" in messages(caplog)
    assert not any(m.startswith("Download progress") for m in messages(caplog))
    assert "GeoLite2 database downloaded successfully (3MB)" in messages(caplog)


@pytest.mark.slow
def test_progress_every_ten_mebibytes(geo, caplog, capsys):
    total = 60 * MIB
    # mmdb(total, fill=bytes) without holding it: its padding streamed.
    geo.serve(lambda: itertools.chain([REAL[:-len(TAIL)]], zeros(total - len(REAL))(), [TAIL]),
              content_length=total)
    assert freshen.download_geolite2_db() == geo.db
    assert geo.db.stat().st_size == total
    assert [m for m in messages(caplog) if m.startswith("Download")] == [
        f"Downloading GeoLite2-City database from {geo.url}...",
        "Downloading GeoLite2 database: 60MB",
        "Download progress: 16.7%",
        "Download progress: 33.3%",
        "Download progress: 50.0%",
        "Download progress: 66.7%",
        "Download progress: 83.3%",
        "Download progress: 100.0%",
    ]
    assert capsys.readouterr().out.endswith("GeoLite2 database downloaded (60MB)\n")


def test_sizes_round_down(geo, caplog, capsys):
    geo.serve(mmdb(MIB - 1, fill=bytes))
    freshen.download_geolite2_db()
    assert "GeoLite2 database downloaded successfully (0MB)" in messages(caplog)
    assert capsys.readouterr().out.endswith("GeoLite2 database downloaded (0MB)\n")


@pytest.mark.parametrize("as_str", [False, True])
def test_install_dir_as_path_or_string(geo, tmp_path, as_str):
    geo.serve(NEW)
    install = tmp_path / "elsewhere" / "install"
    arg = str(install) if as_str else install
    expected = install / "data" / "GeoLite2-City.mmdb"
    assert freshen.download_geolite2_db(arg) == expected
    assert freshen.ensure_geolite2_db(install_dir=arg) == expected
    assert expected.read_bytes() == NEW
    assert geo.hits() == 1
    assert not geo.db.parent.exists()


def test_a_real_database_replaces_the_old_one(geo, tmp_path, caplog):
    real = write_mmdb(tmp_path / "built.mmdb", [("192.0.2.0/24", {"city": {"names": {"en": "Test"}}})])
    geo.existing()
    geo.serve(real)
    assert freshen.download_geolite2_db(force=True) == geo.db
    assert geo.db.read_bytes() == real.read_bytes()
    assert geo.db.stat().st_mtime > MTIME
    assert geo.leftovers() == []


def test_leftover_of_a_killed_download_is_replaced(geo):
    geo.db.parent.mkdir(parents=True)
    (geo.db.parent / "GeoLite2-City.mmdb.download").write_bytes(b"half a download" * 1000)
    geo.serve(NEW)
    assert freshen.download_geolite2_db() == geo.db
    assert geo.db.read_bytes() == NEW
    assert geo.leftovers() == []


class Stop(BaseException):
    """Raised by a progress hook to end the download (not an Exception, like Ctrl-C)."""


@pytest.mark.parametrize("sized", [True, False])
def test_progress_hook_follows_the_download(geo, monkeypatch, sized):
    body = mmdb(3 * MIB + 5)
    geo.serve(body, **({} if sized else {"content_length": ""}))
    calls = []
    monkeypatch.setattr(freshen, "progress_hook", lambda *args: calls.append(args))
    assert freshen.download_geolite2_db() == geo.db
    total = len(body) if sized else None
    assert calls[0] == ("geolite2", 0, total)
    assert calls[-1] == ("geolite2", len(body), total)
    assert [c[1] for c in calls] == sorted(c[1] for c in calls)


def test_hook_that_raises_ends_the_download_and_keeps_the_old_database(geo, monkeypatch):
    geo.existing()
    geo.serve(mmdb(4 * MIB))

    def hook(what, done, total):
        if done >= 2 * MIB:
            raise Stop

    monkeypatch.setattr(freshen, "progress_hook", hook)
    with pytest.raises(Stop):
        freshen.ensure_geolite2_db(force=True)
    assert geo.db.read_bytes() == OLD
    assert geo.leftovers() == []


NOT_A_DATABASE = {
    "html page": b"<!DOCTYPE html><html><body>Moved: see the new link</body></html>\n" * 20,
    "empty body": b"",
    "cut before the metadata": mmdb(300_000)[:-len(TAIL)],
    "marker too far from the end": mmdb(50_000) + os.urandom(128 * 1024),
}


@pytest.mark.parametrize("existing", [False, True])
@pytest.mark.parametrize("body", NOT_A_DATABASE.values(), ids=NOT_A_DATABASE.keys())
def test_a_body_that_is_no_database_replaces_nothing(geo, caplog, capsys, existing, body):
    geo.serve(body)
    if existing:
        geo.existing(mtime=datetime.now().timestamp() - 30 * 86400)
        before = geo.db.stat()

    with pytest.raises(RuntimeError, match="^Downloaded file is not a MaxMind DB$"):
        freshen.download_geolite2_db()
    assert records(caplog)[-1] == ("ERROR", "Unexpected error downloading GeoLite2 database: "
                                            "Downloaded file is not a MaxMind DB")
    assert "GeoLite2 database downloaded" not in capsys.readouterr().out
    assert geo.leftovers() == []

    caplog.clear()
    if existing:
        assert freshen.ensure_geolite2_db() == geo.db
        assert records(caplog)[-2:] == [
            ("WARNING", "GeoLite2 database check failed: Downloaded file is not a MaxMind DB"),
            ("WARNING", "Using existing GeoLite2 database despite update failure"),
        ]
        assert geo.db.read_bytes() == OLD
        assert (geo.db.stat().st_ino, geo.db.stat().st_mtime) == (before.st_ino, before.st_mtime)
        # still stale: the next call tries again
        caplog.clear()
        freshen.ensure_geolite2_db()
        assert messages(caplog)[0] == "GeoLite2 database is 30 days old, updating..."
    else:
        with pytest.raises(RuntimeError, match="^GeoLite2 database not available: "
                                               "Downloaded file is not a MaxMind DB$"):
            freshen.ensure_geolite2_db()
        assert not geo.db.exists()
    assert geo.leftovers() == []


def handmade(data: bytes, at: int, ip_version: int = 4) -> bytes:
    """A MaxMind DB of one node whose two records both lead to the value at
    offset `at` of the data section `data` (every address looked up ends there)."""
    record = (1 + 16 + at).to_bytes(3, "big")
    metadata = {"binary_format_major_version": U16(2), "binary_format_minor_version": U16(0),
                "database_type": "GeoLite2-City", "ip_version": U16(ip_version), "node_count": U32(1),
                "build_epoch": U64(1_700_000_000),
                "record_size": U16(24), "languages": ["en"], "description": {"en": "handmade"}}
    return record * 2 + bytes(16) + data + METADATA_MARKER + encode_data(metadata)


def pointer(offset: int) -> bytes:
    """A data-section pointer (11-bit form) to `offset`."""
    return bytes([0x20 | (offset >> 8), offset & 0xFF])


CITY = encode_data({"city": {"names": {"en": "Pointed"}}})
# Files that keep an intact metadata marker but do not open as a MaxMind DB.
DAMAGED = {
    # the first 100 and the last bytes of a real one: its metadata, and nothing behind it
    "first and last bytes": (REAL[:100] + TAIL, r"its search tree \(\d+ nodes of 24-bit records\) and data "
                                                r"section do not fit in the file \(\d+ bytes\)$"),
    "random search tree": (os.urandom(len(REAL) - len(TAIL)) + TAIL, None),
    "record outside the data section": (handmade(CITY, len(CITY) + 5), None),
    "damaged record": (handmade(CITY[:-3], 0), None),
    "metadata of another format": (REAL.replace(encode_data("binary_format_major_version") + encode_data(U16(2)),
                                                encode_data("binary_format_major_version") + encode_data(U16(3))),
                                   "its format version is 3, not 2$"),
}
READERS = ["maxminddb", "own"]


@pytest.fixture(params=READERS)
def reader(request, monkeypatch):
    """The lookups through the maxminddb reader, or (without it) our own walk."""
    if request.param == "own":
        monkeypatch.setitem(sys.modules, "maxminddb", None)
    return request.param


@pytest.mark.parametrize("case", DAMAGED)
def test_a_damaged_database_replaces_nothing(geo, caplog, reader, case):
    body, why = DAMAGED[case]
    geo.serve(body)
    geo.existing(mmdb(5000))
    good = geo.db.read_bytes()

    with pytest.raises(RuntimeError, match="^Downloaded file is a damaged MaxMind DB: ") as raised:
        freshen.download_geolite2_db(force=True)
    if why is not None:  # found before any lookup, the same whichever reader looks up
        assert re.match(f"Downloaded file is a damaged MaxMind DB: {why}", str(raised.value)), raised.value
    assert geo.db.read_bytes() == good
    assert geo.leftovers() == []
    assert freshen.ensure_geolite2_db(force=True) == geo.db
    assert records(caplog)[-1] == ("WARNING", "Using existing GeoLite2 database despite update failure")
    assert freshen._mmdb_problem(geo.db) is None
    damaged = geo.db.with_name("damaged.mmdb")
    damaged.write_bytes(body)
    assert freshen._mmdb_problem(damaged) == str(raised.value).removeprefix("Downloaded file is a damaged MaxMind DB: ")


# Databases that open: real ones, and records reached through pointers.
OPENS = {
    "written (some addresses in it, some not)": REAL,
    "padded": mmdb(100_000),
    "record behind a pointer": handmade(CITY + pointer(0), len(CITY)),
    "IPv6 database": handmade(CITY, 0, ip_version=6),
}


@pytest.mark.parametrize("case", OPENS)
def test_a_database_that_opens_replaces_the_old_one(geo, reader, case):
    geo.serve(OPENS[case])
    geo.existing()
    assert freshen.download_geolite2_db(force=True) == geo.db
    assert geo.db.read_bytes() == OPENS[case]
    assert freshen._mmdb_problem(geo.db) is None


@pytest.mark.parametrize("body, why", [
    (handmade(CITY + pointer(0) + pointer(len(CITY)), len(CITY) + 2), "a pointer to a pointer"),
    (handmade(CITY + pointer(0x7FF), len(CITY)), "a pointer past the end of its section"),
    (handmade(CITY, len(CITY) + 5), "leads outside the data section"),
    (b"", "it is empty"),
    (b"<html></html>", "no MaxMind DB metadata marker in its last 128 KiB"),
], ids=["pointer to a pointer", "pointer past the end", "record outside", "empty", "html"])
def test_our_own_walk_says_what_is_wrong(tmp_path, monkeypatch, body, why):
    monkeypatch.setitem(sys.modules, "maxminddb", None)
    path = tmp_path / "db.mmdb"
    path.write_bytes(body)
    assert why in freshen._mmdb_problem(path)


# ---- failures ----------------------------------------------------------------------

@pytest.mark.parametrize("existing", [False, True])
def test_http_error(geo, caplog, existing):
    geo.serve(b"gone", status=404)
    if existing:
        geo.existing()
    http_error = f"404 Client Error: Not Found for url: {geo.url}"

    if existing:
        assert freshen.download_geolite2_db(force=True) == geo.db
        assert records(caplog)[-2:] == [
            ("ERROR", f"Failed to download GeoLite2 database: {http_error}"),
            ("WARNING", "Using existing (possibly outdated) GeoLite2 database"),
        ]
        assert geo.db.read_bytes() == OLD
        assert geo.db.stat().st_mtime == MTIME
    else:
        message = f"Failed to download GeoLite2 database and no local copy exists: {http_error}"
        with pytest.raises(RuntimeError) as info:
            freshen.download_geolite2_db()
        assert str(info.value) == message
        assert isinstance(info.value.__context__, requests.HTTPError)
        assert geo.db.parent.is_dir()  # created before anything else
        caplog.clear()
        with pytest.raises(RuntimeError) as info:
            freshen.ensure_geolite2_db()
        assert str(info.value) == f"GeoLite2 database not available: {message}"
        assert records(caplog)[-1] == ("WARNING", f"GeoLite2 database check failed: {message}")
    assert geo.leftovers() == []


@pytest.mark.parametrize("existing", [False, True])
def test_malformed_content_length(geo, caplog, existing):
    geo.serve(NEW, content_length="twelve")
    if existing:
        geo.existing()
    error = "invalid literal for int() with base 10: 'twelve'"

    with pytest.raises(ValueError, match=r"^invalid literal"):
        freshen.download_geolite2_db(force=True)
    assert records(caplog)[-1] == ("ERROR", f"Unexpected error downloading GeoLite2 database: {error}")

    caplog.clear()
    if existing:
        assert freshen.ensure_geolite2_db(force=True) == geo.db
        assert records(caplog)[-2:] == [
            ("WARNING", f"GeoLite2 database check failed: {error}"),
            ("WARNING", "Using existing GeoLite2 database despite update failure"),
        ]
        assert geo.db.read_bytes() == OLD
    else:
        with pytest.raises(RuntimeError, match=r"^GeoLite2 database not available: invalid literal") as info:
            freshen.ensure_geolite2_db(force=True)
        assert isinstance(info.value.__context__, ValueError)
    assert geo.leftovers() == []


@contextlib.contextmanager
def file_size_limit(limit: int):
    """Writes past `limit` bytes fail with EFBIG, as on a full disk."""
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, old_handler)


@pytest.mark.parametrize("existing", [False, True])
def test_write_failure_removes_the_temporary_file(geo, caplog, existing):
    geo.serve(bytes(6 * MIB))
    if existing:
        geo.existing()

    with file_size_limit(3 * MIB):
        with pytest.raises(OSError) as info:
            freshen.download_geolite2_db(force=True)
        caplog_error = records(caplog)[-1]
        if existing:
            assert freshen.ensure_geolite2_db(force=True) == geo.db
        else:
            with pytest.raises(RuntimeError, match="^GeoLite2 database not available: "):
                freshen.ensure_geolite2_db(force=True)

    assert info.value.errno == 27  # EFBIG
    assert caplog_error[0] == "ERROR"
    assert caplog_error[1].startswith("Unexpected error downloading GeoLite2 database: [Errno 27]")
    if existing:
        assert records(caplog)[-1] == ("WARNING", "Using existing GeoLite2 database despite update failure")
        assert geo.db.read_bytes() == OLD
    assert geo.leftovers() == []


def test_data_directory_that_cannot_be_created(geo, tmp_path, caplog):
    blocker = tmp_path / "install"
    blocker.write_text("a file where the install directory belongs")
    with pytest.raises(OSError) as info:
        freshen.download_geolite2_db(blocker)
    assert geo.hits() == 0
    with pytest.raises(RuntimeError) as ensured:
        freshen.ensure_geolite2_db(blocker)
    assert str(ensured.value) == f"GeoLite2 database not available: {info.value}"
    assert records(caplog)[-1] == ("WARNING", f"GeoLite2 database check failed: {info.value}")


def test_signatures():
    assert freshen.download_geolite2_db.__doc__.startswith(
        "download_geolite2_db(install_dir: Optional[Path] = None, bool force: bool = False) -> Path")
    assert freshen.ensure_geolite2_db.__defaults__ == (None, False)
    with pytest.raises(TypeError, match=r"takes at most 2 positional arguments \(3 given\)"):
        freshen.ensure_geolite2_db(None, False, 1)


# ---- one download per home ---------------------------------------------------------

WAITING = "Waiting for another GeoLite2 download in "
MEANWHILE = "GeoLite2 database was downloaded by another caller meanwhile, nothing to download"
SRC = Path(freshen.__file__).resolve().parents[2]


@pytest.mark.parametrize("force", [False, True])
def test_threads_share_one_download(geo, caplog, capsys, force):
    # The first caller's body is held until every other caller waits for it;
    # then they find its database and download nothing, forced or not.
    n = 4
    if force:
        geo.existing()
    gate = threading.Event()
    waiters = Waiters(WAITING, n - 1, gate)
    logging.getLogger(LOGGER).addHandler(waiters)
    geo.serve(gated(NEW, gate), content_length=len(NEW))
    results, errors = [], []

    def call():
        try:
            results.append(freshen.ensure_geolite2_db(force=force))
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=call) for _ in range(n)]
    try:
        for t in threads:
            t.start()
        assert gate.wait(60), "the other callers never waited"
    finally:
        gate.set()
        for t in threads:
            t.join(120)
        logging.getLogger(LOGGER).removeHandler(waiters)

    assert errors == [] and results == [geo.db] * n
    assert geo.db.read_bytes() == NEW
    assert geo.hits() == 1
    assert messages(caplog).count(MEANWHILE) == n - 1
    waiting = [r for r in caplog.records if r.getMessage().startswith(WAITING)]
    assert len(waiting) == n - 1
    assert waiting[0].getMessage() == f"{WAITING}{geo.db.parent} to finish..."
    assert waiting[0].install_lock == str(geo.db.parent)  # the command line names the holder from it
    out = capsys.readouterr().out  # said without any logging set up
    assert out.count(f"{WAITING}{geo.db.parent} to finish...\n") == n - 1
    assert out.count("Downloading GeoLite2-City database...\n") == 1
    assert geo.leftovers() == []


def test_a_forced_call_after_a_finished_download_downloads_again(geo):
    # Forced callers that did not start together each get a copy of their own.
    geo.serve(NEW)
    freshen.download_geolite2_db(force=True)
    freshen.download_geolite2_db(force=True)
    assert geo.hits() == 2


CHILD = """
import logging, sys
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)s %(message)s")
from velmora.updater import freshen
print(freshen.ensure_geolite2_db(), flush=True)
"""


@contextlib.contextmanager
def children(argvs: list, env: dict, cwd: Path, on_line=None):
    """Starts one process per argument list, each in its own process group,
    with standard output and error read line by line (`on_line(i, stream,
    line)`); yields the processes and their lines; kills every group when the
    block ends."""
    import subprocess

    procs, readers = [], []
    lines: list = [{"out": [], "err": []} for _ in argvs]

    def read(i, name, stream):
        for line in stream:
            lines[i][name].append(line.rstrip("\n"))
            if on_line:
                on_line(i, name, line)

    try:
        with contextlib.ExitStack() as groups:
            for i, argv in enumerate(argvs):
                p = groups.enter_context(in_group(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                                  stderr=subprocess.PIPE, text=True))
                procs.append(p)
                for name, stream in (("out", p.stdout), ("err", p.stderr)):
                    r = threading.Thread(target=read, args=(i, name, stream), daemon=True)
                    r.start()
                    readers.append(r)
            yield procs, lines
            for r in readers:
                r.join(60)
    finally:
        for p in procs:
            p.stdout.close()
            p.stderr.close()


@pytest.mark.process
def test_processes_started_together_make_one_download(geo, home, tmp_path):
    n = 8
    gate = threading.Event()
    waiting = []
    geo.serve(gated(NEW, gate), content_length=len(NEW))

    def on_line(i, stream, line):
        if stream == "out" and line.startswith(WAITING):
            waiting.append(i)
            if len(waiting) >= n - 1:
                gate.set()

    env = cli_env({"VELMORA_HOME": str(home), "VELMORA_GEOLITE2_URL": geo.url})
    try:
        with children([[sys.executable, "-c", CHILD]] * n, env, tmp_path, on_line) as (procs, lines):
            assert gate.wait(120), f"{len(waiting)} of {n - 1} callers waited"
            codes = [p.wait(timeout=120) for p in procs]
    finally:
        gate.set()

    assert codes == [0] * n, lines
    assert [out["out"][-1] for out in lines] == [str(geo.db)] * n
    assert geo.hits() == 1
    assert sum(out["err"].count("INFO " + MEANWHILE) for out in lines) == n - 1
    assert geo.db.read_bytes() == NEW
    assert geo.leftovers() == []


@pytest.mark.process
def test_setup_runs_started_together_make_one_geolite2_get(cdn, tmp_path):
    n = 8
    release = CliRelease(cdn, tmp_path)
    home = tmp_path / "home"
    env = cli_env(release.env(home))
    with children([command("setup")] * n, env, tmp_path) as (procs, lines):
        codes = [p.wait(timeout=300) for p in procs]

    assert codes == [0] * n, lines
    assert cdn.count(release.GEOLITE2) == 1
    db = home / "data" / "GeoLite2-City.mmdb"
    assert db.read_bytes() == release.mmdb
    assert all(any(line.startswith(f"GeoLite2: {db}  (") for line in out["out"]) for out in lines)
    assert sorted(p.name for p in db.parent.iterdir()) == ["GeoLite2-City.mmdb"]


@pytest.mark.parametrize("body, ok", [(NEW, True), (NOT_A_DATABASE["html page"], False)],
                         ids=["database", "no database"])
def test_without_the_lock_the_download_works_alone(geo, caplog, monkeypatch, body, ok):
    monkeypatch.setattr(freshen, "fcntl", NoLocks())
    geo.serve(body)
    if ok:
        assert freshen.download_geolite2_db() == geo.db
        assert geo.db.read_bytes() == NEW
    else:
        with pytest.raises(RuntimeError, match="^Downloaded file is not a MaxMind DB$"):
            freshen.download_geolite2_db()
    assert [m for lvl, m in records(caplog) if lvl == "WARNING"] == [
        f"Could not lock {geo.db.parent} for the GeoLite2 download ([Errno {errno.ENOLCK}] "
        "No locks available), going on without the lock"]
    assert geo.leftovers() == []  # its own directory went with the call


# ---- cuts, stalls and killed runs ------------------------------------------------------

ETAG = '"db-v1"'
GETS = lambda cdn: [(h.get("Range"), h.get("If-Range")) for m, p, h in cdn.requests  # noqa: E731
                    if m == "GET" and urlsplit(p).path == ROUTE]
PARTIAL = "GeoLite2-City.mmdb.download"


@pytest.mark.process
def test_cut_transfers_are_continued(geo, caplog):
    # Cuts on MiB boundaries: no chunk is lost, so the bytes served are the file's.
    body = mmdb(4 * MIB + 500)
    geo.serve(body, abort_after=MIB, cuts=3, chunk_size=256 << 10, etag=ETAG)

    assert freshen.download_geolite2_db() == geo.db

    assert geo.db.read_bytes() == body
    assert geo.cdn.sent(ROUTE) == len(body)
    assert GETS(geo.cdn) == [(None, None)] + [(f"bytes={k * MIB}-", ETAG) for k in (1, 2, 3)]
    assert [m for m in messages(caplog) if m.startswith(("Connection lost", "Downloading GeoLite2 database"))] == [
        "Downloading GeoLite2 database: 4MB", "Connection lost at 1MB, continuing...",
        "Connection lost at 2MB, continuing...", "Connection lost at 3MB, continuing..."]
    assert geo.leftovers() == []


@pytest.mark.process
def test_a_stall_is_continued(geo, caplog, monkeypatch):
    monkeypatch.setenv("VELMORA_STALL_TIMEOUT", "1")
    body = mmdb(3 * MIB)
    geo.serve(body, stall_after=MIB, stalls=1, chunk_size=256 << 10, etag=ETAG)

    assert freshen.download_geolite2_db() == geo.db

    assert geo.db.read_bytes() == body
    assert geo.cdn.sent(ROUTE) == len(body)
    assert GETS(geo.cdn) == [(None, None), (f"bytes={MIB}-", ETAG)]
    assert f"127.0.0.1:{geo.cdn.port} sent nothing for 1 s: continuing from 1 MB" in messages(caplog)
    assert not any(m.startswith("Connection lost") for m in messages(caplog))


@pytest.mark.parametrize("setting, timeout", [(None, 120), ("7", (120, 7))])
def test_the_documented_request(geo, monkeypatch, setting, timeout):
    # requests.get(GEOLITE2_URL, timeout=120, stream=True); the stall setting shortens the reads.
    if setting:
        monkeypatch.setenv("VELMORA_STALL_TIMEOUT", setting)
    geo.serve(NEW)
    calls = []
    real_get = requests.get

    def get(*args, **kw):
        calls.append((args, kw))
        return real_get(*args, **kw)

    monkeypatch.setattr(requests, "get", get)
    assert freshen.download_geolite2_db() == geo.db
    assert calls == [((geo.url,), {"stream": True, "timeout": timeout})]


@pytest.mark.process
@pytest.mark.parametrize("etag", [ETAG, None], ids=["validator", "no validator"])
def test_six_cuts_fail_and_the_next_call_continues(geo, caplog, etag):
    # The partial stays only where the next call can continue it: the server
    # named the file's version.
    body = mmdb(7 * MIB + 300)
    geo.serve(body, abort_after=MIB, chunk_size=256 << 10, etag=etag)

    with pytest.raises(RuntimeError, match=r"^Failed to download GeoLite2 database and no local copy exists: "
                                           r"\('Connection broken: IncompleteRead"):
        freshen.download_geolite2_db()
    assert len([m for m in messages(caplog) if m.startswith("Connection lost")]) == 5
    assert not geo.db.exists()
    partial = geo.db.parent / PARTIAL
    if etag:
        assert partial.stat().st_size == 6 * MIB
    else:
        assert geo.leftovers() == []

    geo.serve(body, chunk_size=256 << 10, etag=etag)
    since = len(geo.cdn.requests)
    assert freshen.ensure_geolite2_db() == geo.db
    assert geo.db.read_bytes() == body
    if etag:
        assert geo.cdn.sent(ROUTE, since) == len(body) - 6 * MIB
        assert GETS(geo.cdn)[-1] == (f"bytes={6 * MIB}-", ETAG)
    else:
        assert geo.cdn.sent(ROUTE, since) == len(body)
    assert geo.leftovers() == []


KILL_CHILD = """
import sys
from velmora.updater import freshen
freshen.GEOLITE2_URL = sys.argv[1]
freshen.download_geolite2_db()
"""


@pytest.mark.process
@pytest.mark.parametrize("then", ["the same version", "a new version", "no validator"])
def test_the_partial_of_a_killed_run(geo, home, tmp_path, caplog, then):
    # Continued only where the server names the file's version (If-Range):
    # the bytes of two versions never meet in one database.
    first = mmdb(3 * MIB)
    etag = None if then == "no validator" else ETAG
    geo.serve(first, chunk_size=64 << 10, chunk_delay=0.05, etag=etag)
    partial = geo.db.parent / PARTIAL
    env = cli_env({"VELMORA_HOME": str(home)})
    with children([[sys.executable, "-c", KILL_CHILD, geo.url]], env, tmp_path) as (procs, _):
        deadline = time.monotonic() + 60
        while not (partial.exists() and partial.stat().st_size >= MIB // 2):
            assert procs[0].poll() is None and time.monotonic() < deadline, "no partial download"
            time.sleep(0.02)
        kill_group(procs[0])
        procs[0].wait()
    have = partial.stat().st_size
    assert 0 < have < len(first)

    second = first if then != "a new version" else mmdb(3 * MIB)
    geo.serve(second, etag=ETAG if then != "a new version" else '"db-v2"')
    since = len(geo.cdn.requests)
    assert freshen.ensure_geolite2_db() == geo.db

    assert geo.db.read_bytes() == second
    [gets] = [GETS(geo.cdn)[-1:]]
    if then == "the same version":
        assert gets == [(f"bytes={have}-", ETAG)]
        assert geo.cdn.sent(ROUTE, since) == len(first) - have
    elif then == "a new version":
        assert gets == [(f"bytes={have}-", ETAG)]  # the server answers with the whole new file
        assert geo.cdn.sent(ROUTE, since) == len(second)
    else:
        assert gets == [(None, None)]
        assert geo.cdn.sent(ROUTE, since) == len(second)
        assert f"Removing the partial download {PARTIAL}: the server named no version of it" in messages(caplog)
    assert geo.leftovers() == []


# ---- where the URL comes from -------------------------------------------------------

URL_CHILD = """
from velmora import config
from velmora.updater import freshen
print(config.GEOLITE2_URL)
print(freshen.GEOLITE2_URL)
if config.GEOLITE2_URL.startswith("http://127.0.0.1"):
    print(freshen.ensure_geolite2_db())
"""


@pytest.mark.process
@pytest.mark.parametrize("setting", ["the mirror", None, "  "], ids=["set", "unset", "blank"])
def test_the_environment_names_the_database_url(geo, home, tmp_path, setting):
    settings = {"VELMORA_HOME": str(home)}
    if setting is not None:
        settings["VELMORA_GEOLITE2_URL"] = f" {geo.url} " if setting == "the mirror" else setting
    geo.serve(NEW)
    done = run_in_group([sys.executable, "-c", URL_CHILD], env=cli_env(settings), cwd=tmp_path,
                        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    if setting == "the mirror":
        assert lines == [geo.url, geo.url, "Downloading GeoLite2-City database...",
                         "GeoLite2 database downloaded (0MB)", str(geo.db)]
        assert geo.db.read_bytes() == NEW and geo.hits() == 1
    else:
        assert lines == ["https://git.io/GeoLite2-City.mmdb"] * 2
        assert geo.hits() == 0


# ---- the command line -----------------------------------------------------------------

@pytest.mark.process
@pytest.mark.parametrize("force", [False, True])
def test_setup_with_an_old_copy_that_cannot_be_refreshed(cdn, tmp_path, force):
    # The old copy still serves a plain setup, which warns with its age and
    # succeeds; a forced refresh that fails fails the run.
    release = CliRelease(cdn, tmp_path)
    home = tmp_path / "home"
    env = release.env(home)
    assert run_cli("setup", env=env, cwd=tmp_path).returncode == 0
    db = home / "data" / "GeoLite2-City.mmdb"
    twenty_days_ago = time.time() - 20 * 86400 - 60
    os.utime(db, (twenty_days_ago, twenty_days_ago))
    cdn.route(release.GEOLITE2, b"gone", status=404)

    result = run_cli("setup", *(["--force"] if force else []), env=env, cwd=tmp_path)

    problem = (f"geolite2: could not refresh {db} (20 days old; the old copy stays): no such file on "
               f"127.0.0.1:{cdn.port} (HTTP 404): check VELMORA_GEOLITE2_URL")
    if force:
        assert result.returncode == 1, result.stderr
        assert [line for line in result.stderr.splitlines() if "geolite2" in line] == [
            f"velmora: error: {problem}"]
    else:
        assert result.returncode == 0, result.stderr
        assert [line for line in result.stderr.splitlines() if line.startswith("velmora: ")] == [
            f"velmora: warning: {problem}"]
        assert f"GeoLite2: {db}  (not refreshed, 20 days old)" in result.stdout
    assert db.read_bytes() == release.mmdb
