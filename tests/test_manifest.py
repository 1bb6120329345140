"""The release manifest (local cache, CDN through requests against the local
server), the target version and build, the download information and the
update decision."""

from __future__ import annotations

import json
import logging
import socket
import sys
import types

import pytest

import velmora.updater.buildbook as buildbook

pytestmark = pytest.mark.arch

VM = buildbook.VersionManager
NAME = "velmora.updater.buildbook"
MPATH = "/murkpane/manifest.json"
NOW = 1_700_000_000.25
SPACES = "https://spaces.test"
LEGACY = "https://cdn.test"
KEY = "k3y"

MANIFEST = {
    "chromium": {
        "version": "2.0.1",
        "build": 12,
        "files": {
            "linux-amd64": "builds/2.0.1/murkpane-linux-amd64.zip",
            "linux-arm64": "builds/2.0.1/murkpane-linux-arm64.zip",
            "macos-arm64": "builds/2.0.1/murkpane-macos-arm64.zip",
        },
    },
    "fonts": {"version": "1"},
}
LINUX_INFO = {
    "name": "murkpane-linux-amd64.zip",
    "version": "2.0.1",
    "downloadUrl": SPACES + "/builds/2.0.1/murkpane-linux-amd64.zip",
    "build": 12,
}


class FixedClock:
    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = FixedClock(NOW)
    monkeypatch.setattr(buildbook, "time", c)
    return c


@pytest.fixture
def vm(tmp_path, cdn, monkeypatch, clock):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.url(MPATH))
    monkeypatch.setattr(buildbook, "SPACES_BASE_URL", SPACES)
    monkeypatch.setattr(buildbook, "CDN_BASE_URL", LEGACY)
    monkeypatch.setattr(buildbook, "API_KEY", KEY)
    monkeypatch.setattr(buildbook, "platform", types.SimpleNamespace(machine=lambda: "x86_64"))
    monkeypatch.delenv("MURKPANE_BUILD_VERSION", raising=False)
    return VM(tmp_path / "install")


def write_cache(vm, content):
    vm.install_dir.mkdir(parents=True, exist_ok=True)
    if isinstance(content, str):
        vm._manifest_cache_file.write_text(content)
    else:
        vm._manifest_cache_file.write_text(json.dumps(content))


def cache_bytes(vm):
    f = vm._manifest_cache_file
    return f.read_bytes() if f.is_file() else None


def expected_cache(manifest, fetched_at=NOW):
    data = dict(manifest)
    data["_fetched_at"] = fetched_at
    return json.dumps(data, indent=2).encode("ascii")


def refused_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}{MPATH}"


# ---- cache states --------------------------------------------------------------

CACHED = {"chromium": {"version": "1.9"}, "from": "cache"}
CDN_OBJECT = {"chromium": {"version": "2.0"}, "from": "cdn", "é": ["ü"]}

CACHE_STATES = {
    # name: (file content or None, state)
    "age 0": ({**CACHED, "_fetched_at": NOW}, "fresh"),
    "age 299": ({**CACHED, "_fetched_at": NOW - 299}, "fresh"),
    "age 299.999": ({**CACHED, "_fetched_at": NOW - 299.999}, "fresh"),
    "age 300": ({**CACHED, "_fetched_at": NOW - 300}, "stale"),
    "age 300 as an integer": ({**CACHED, "_fetched_at": int(NOW) - 300}, "stale"),
    "a week old": ({**CACHED, "_fetched_at": NOW - 7 * 86400}, "stale"),
    "no _fetched_at": (CACHED, "stale"),
    "_fetched_at first": ({"_fetched_at": NOW - 10, **CACHED}, "fresh"),
    "in the future": ({**CACHED, "_fetched_at": NOW + 10**6}, "fresh"),
    "empty object": ({}, "absent"),
    "only _fetched_at": ({"_fetched_at": NOW}, "fresh"),
    "no file": (None, "absent"),
    "invalid JSON": ('{"from": "cache", ', "absent"),
    "array": ("[1, 2]", "absent"),
    "null": ("null", "absent"),
    "empty file": ("", "absent"),
}


def prepare(vm, content):
    if content is not None:
        write_cache(vm, content)


@pytest.mark.parametrize("content,state", CACHE_STATES.values(), ids=CACHE_STATES.keys())
def test_cache_state_with_cdn_up(content, state, vm, cdn, logs):
    cdn.json(MPATH, CDN_OBJECT)
    prepare(vm, content)
    before = cache_bytes(vm)
    result = vm.fetch_manifest()
    if state == "fresh":
        assert result == content
        assert cdn.count(MPATH) == 0
        assert cache_bytes(vm) == before
    else:
        assert result == CDN_OBJECT and "_fetched_at" not in result
        assert cdn.count(MPATH) == 1
        assert cache_bytes(vm) == expected_cache(CDN_OBJECT)
    assert logs() == []


@pytest.mark.parametrize("content,state", CACHE_STATES.values(), ids=CACHE_STATES.keys())
def test_cache_state_with_cdn_down(content, state, vm, cdn, logs):
    prepare(vm, content)  # no route: the CDN answers 404
    before = cache_bytes(vm)
    result = vm.fetch_manifest()
    assert cache_bytes(vm) == before
    failure = ("DEBUG", f"Failed to fetch CDN manifest: 404 Client Error: Not Found for url: {cdn.url(MPATH)}")
    if state == "fresh":
        assert result == content and logs() == []
    elif state == "stale":
        assert result == content  # "_fetched_at" included, however old
        assert logs() == [failure, ("DEBUG", "Using stale manifest cache (CDN unreachable)")]
    else:
        assert result is None
        assert logs() == [failure]


def test_cache_is_read_again_at_every_call(vm, cdn, clock):
    cdn.json(MPATH, CDN_OBJECT)
    write_cache(vm, {**CACHED, "_fetched_at": NOW})
    assert vm.fetch_manifest()["from"] == "cache"
    clock.now = NOW + 300
    assert vm.fetch_manifest()["from"] == "cdn"
    assert vm.fetch_manifest()["_fetched_at"] == NOW + 300  # the new copy, fresh
    assert cdn.count(MPATH) == 1


@pytest.mark.parametrize("stamp", ['"yesterday"', "null", "[1]"])
def test_unusable_fetched_at_raises(stamp, vm, cdn):
    cdn.json(MPATH, CDN_OBJECT)
    write_cache(vm, '{"from": "cache", "_fetched_at": %s}' % stamp)
    with pytest.raises(TypeError):
        vm.fetch_manifest()
    assert cdn.count(MPATH) == 0


def test_unreadable_cache_counts_as_absent(vm, cdn, logs):
    cdn.json(MPATH, CDN_OBJECT)
    vm._manifest_cache_file.mkdir(parents=True)
    assert vm._read_manifest_cache() is None
    assert logs() == []
    # ... and the fetched manifest is still returned when it cannot be stored.
    assert vm.fetch_manifest() == CDN_OBJECT
    assert logs() == [("DEBUG", f"Failed to write manifest cache: [Errno 21] Is a directory: "
                                f"'{vm._manifest_cache_file}'")]


def test_undecodable_cache_counts_as_absent(vm, logs):
    write_cache(vm, "")
    vm._manifest_cache_file.write_bytes(b'{"k": "\xff\xfe"}')
    assert vm._read_manifest_cache() is None
    assert logs() == []


# ---- CDN answers -----------------------------------------------------------------

CDN_ANSWERS = {
    # name: (route kwargs or "refused", failure log text or None)
    "404": (dict(status=404), "404 Client Error: Not Found for url: {url}"),
    "500": (dict(status=500, body=b'{"chromium": {}}'), "500 Server Error: Internal Server Error for url: {url}"),
    "array": (dict(body=b'[{"chromium": {}}]'), "Expected dict, got list"),
    "string": (dict(body=b'"manifest"'), "Expected dict, got str"),
    "number": (dict(body=b"12"), "Expected dict, got int"),
    "null": (dict(body=b"null"), None),
    "empty object": (dict(body=b"{}"), None),
    "invalid JSON": (dict(body=b'{"chromium": '), "Expecting value: line 1 column 14 (char 13)"),
    "HTML page": (dict(body=b"<html>oops</html>"), "Expecting value: line 1 column 1 (char 0)"),
    "connection refused": ("refused", ...),
}


@pytest.mark.parametrize("stale", [False, True], ids=["no cache", "stale cache"])
@pytest.mark.parametrize("answer,failure", CDN_ANSWERS.values(), ids=CDN_ANSWERS.keys())
def test_cdn_failures(answer, failure, stale, vm, cdn, logs, monkeypatch):
    if answer == "refused":
        url = refused_url()
        monkeypatch.setattr(buildbook, "MANIFEST_URL", url)
    else:
        url = cdn.url(MPATH)
        cdn.route(MPATH, **answer)
    cached = {**CACHED, "_fetched_at": NOW - 301}
    if stale:
        write_cache(vm, cached)
    before = cache_bytes(vm)

    result = vm.fetch_manifest()

    assert cache_bytes(vm) == before  # never written
    assert result == (cached if stale else None)
    records = logs()
    expected = []
    if failure is ...:
        assert records[0][0] == "DEBUG"
        assert records[0][1].startswith("Failed to fetch CDN manifest: HTTPConnectionPool(host='127.0.0.1'")
        records = records[1:]
    elif failure is not None:
        expected.append(("DEBUG", "Failed to fetch CDN manifest: " + failure.format(url=url)))
    if stale:
        expected.append(("DEBUG", "Using stale manifest cache (CDN unreachable)"))
    assert records == expected


def test_successful_fetch_writes_the_cache(vm, cdn, logs):
    body = b'{"z": 1, "chromium": {"version": "2.0", "files": {}}, "a": [1.5, null, "\\u00e9"]}'
    cdn.route(MPATH, body, headers={"Content-Type": "application/json"})
    result = vm.fetch_manifest()
    assert result == json.loads(body) and list(result) == ["z", "chromium", "a"]
    assert "_fetched_at" not in result
    assert cache_bytes(vm) == expected_cache(json.loads(body))
    assert list(json.loads(cache_bytes(vm)))[-1] == "_fetched_at"
    assert logs() == []


def test_manifest_that_holds_fetched_at_keeps_its_place(vm, cdn):
    manifest = {"_fetched_at": 5, "chromium": {"version": "2.0"}}
    cdn.json(MPATH, manifest)
    assert vm.fetch_manifest() == manifest  # the CDN's object, unchanged
    assert cache_bytes(vm) == json.dumps({"_fetched_at": NOW, "chromium": {"version": "2.0"}}, indent=2).encode()


def test_first_fetch_creates_the_install_directory(tmp_path, cdn, monkeypatch, clock):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.url(MPATH))
    cdn.json(MPATH, MANIFEST)
    vm = VM(tmp_path / "a" / "b" / "install")
    assert vm.fetch_manifest() == MANIFEST
    assert vm._manifest_cache_file.is_file()


def test_unwritable_cache_asks_the_cdn_every_time(tmp_path, cdn, monkeypatch, clock, logs):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.url(MPATH))
    cdn.json(MPATH, MANIFEST)
    (tmp_path / "file").write_text("x")
    vm = VM(tmp_path / "file" / "install")
    assert vm.fetch_manifest() == MANIFEST
    assert vm.fetch_manifest() == MANIFEST
    assert cdn.count(MPATH) == 2
    messages = [m for _, m in logs()]
    assert len(messages) == 2 and all(m.startswith("Failed to write manifest cache: ") for m in messages)


def test_write_cache_copies_and_never_raises(vm, logs):
    manifest = {"chromium": {"version": "2.0"}}
    assert vm._write_manifest_cache(manifest) is None
    assert manifest == {"chromium": {"version": "2.0"}}  # the caller's object is untouched
    assert cache_bytes(vm) == expected_cache(manifest)
    assert vm._write_manifest_cache(manifest={"bad": {1, 2}}) is None
    assert logs() == [("DEBUG", "Failed to write manifest cache: Object of type set is not JSON serializable")]


def test_request_is_a_plain_get_of_the_manifest_url(vm, cdn, monkeypatch):
    cdn.json("/m.json", MANIFEST)
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.url("/m.json?channel=stable"))
    assert vm._fetch_manifest_from_cdn() == MANIFEST
    ((method, target, headers),) = cdn.requests
    assert (method, target) == ("GET", "/m.json?channel=stable")
    assert "Authorization" not in headers and "Range" not in headers


# ---- requests, imported when the CDN is asked -------------------------------------------


class FakeResponse:
    def __init__(self, payload, calls):
        self.payload, self.calls = payload, calls

    def raise_for_status(self):
        self.calls.append("raise_for_status")

    def json(self):
        self.calls.append("json")
        return self.payload


def fake_requests(payload, calls):
    def get(*args, **kwargs):
        calls.append(("get", args, kwargs))
        return FakeResponse(payload, calls)

    return types.SimpleNamespace(get=get)


def test_requests_is_imported_at_call_time(vm, cdn, monkeypatch):
    cdn.json(MPATH, MANIFEST)
    assert vm._fetch_manifest_from_cdn() == MANIFEST
    assert not hasattr(buildbook, "requests")

    calls = []
    monkeypatch.setitem(sys.modules, "requests", fake_requests({"fake": True}, calls))
    assert vm.fetch_manifest() == {"fake": True}
    assert calls == [("get", (cdn.url(MPATH),), {"timeout": 10}), "raise_for_status", "json"]
    assert cdn.count(MPATH) == 1  # only the first, real request
    assert not hasattr(buildbook, "requests")


def test_missing_requests_raises_when_the_cdn_is_needed(vm, monkeypatch):
    monkeypatch.setitem(sys.modules, "requests", None)
    with pytest.raises(ImportError):
        vm._fetch_manifest_from_cdn()
    write_cache(vm, {**CACHED, "_fetched_at": NOW - 1000})
    with pytest.raises(ImportError):
        vm.fetch_manifest()
    write_cache(vm, {**CACHED, "_fetched_at": NOW})
    assert vm.fetch_manifest()["from"] == "cache"  # a fresh cache needs no requests


def test_errors_that_are_not_exceptions_propagate(vm, monkeypatch):
    def get(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setitem(sys.modules, "requests", types.SimpleNamespace(get=get))
    with pytest.raises(KeyboardInterrupt):
        vm._fetch_manifest_from_cdn()


# ---- target version ----------------------------------------------------------------------


@pytest.mark.parametrize("value,expected", [("2.0.1", "2.0.1"), ("  2.0.1  ", "2.0.1"), ("\t3.0\n", "3.0")])
def test_pinned_version_wins_without_network(value, expected, vm, cdn, logs, monkeypatch):
    cdn.json(MPATH, MANIFEST)
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", value)
    assert vm.get_target_version() == expected
    assert cdn.count(MPATH) == 0
    assert logs() == []


@pytest.mark.parametrize("value", ["", "   ", "\n\t"])
def test_blank_pin_counts_as_unset(value, vm, cdn, logs, monkeypatch):
    cdn.json(MPATH, MANIFEST)
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", value)
    assert vm.get_target_version() == "2.0.1"
    assert logs() == [("DEBUG", "Target version from CDN manifest: 2.0.1")]


def test_environment_is_read_at_every_call(vm, cdn, monkeypatch):
    cdn.json(MPATH, MANIFEST)
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", "1.0")
    assert vm.get_target_version() == "1.0"
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", "1.1")
    assert vm.get_target_version() == "1.1"
    monkeypatch.delenv("MURKPANE_BUILD_VERSION")
    assert vm.get_target_version() == "2.0.1"


def test_os_is_imported_by_the_call(vm, monkeypatch):
    # A module attribute named os plays no part: the method imports its own.
    monkeypatch.setattr(buildbook, "os", types.SimpleNamespace(environ={"MURKPANE_BUILD_VERSION": "9"}),
                        raising=False)
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", "4.2")
    assert vm.get_target_version() == "4.2"


@pytest.mark.parametrize("version,expected", [("3.1.4", "3.1.4"), (3, "3"), (2.5, "2.5"), (["x"], "['x']")])
def test_version_from_manifest(version, expected, vm, cdn, logs):
    cdn.json(MPATH, {"chromium": {"version": version}})
    got = vm.get_target_version()
    assert got == expected and type(got) is str
    assert logs() == [("DEBUG", f"Target version from CDN manifest: {expected}")]


@pytest.mark.parametrize("manifest", [
    {"chromium": {"version": ""}}, {"chromium": {"version": 0}}, {"chromium": {"version": None}},
    {"chromium": {}}, {"other": 1}, {"chromium": {"build": 3}},
], ids=["empty", "zero", "null", "no version", "no chromium", "build only"])
def test_no_version_in_manifest(manifest, vm, cdn, logs):
    cdn.json(MPATH, manifest)
    assert vm.get_target_version() is None
    assert logs() == [("WARNING", "Could not determine target version from any source")]


def test_no_manifest_no_version(vm, cdn, logs):
    assert vm.get_target_version() is None
    assert logs()[-1] == ("WARNING", "Could not determine target version from any source")


@pytest.mark.parametrize("chromium,text", [
    ([1], "'list' object has no attribute 'get'"),
    (None, "'NoneType' object has no attribute 'get'"),
    ("2.0", "'str' object has no attribute 'get'"),
])
def test_chromium_section_not_an_object(chromium, text, vm, cdn, logs):
    cdn.json(MPATH, {"chromium": chromium})
    assert vm.get_target_version() is None
    assert logs() == [("ERROR", "Failed to read target version: " + text)]


def test_failure_inside_fetch_is_logged(vm, cdn, logs):
    write_cache(vm, '{"_fetched_at": "x", "k": 1}')
    assert vm.get_target_version() is None
    assert logs() == [("ERROR", "Failed to read target version: unsupported operand type(s) for -: 'float' and 'str'")]


# ---- target build ------------------------------------------------------------------------


@pytest.mark.parametrize("chromium,expected", [
    ({"build": 12}, 12), ({"build": 7.9}, 7), ({"build": False}, 0), ({"build": None}, None), ({}, None),
])
def test_target_build(chromium, expected, vm, cdn):
    cdn.json(MPATH, {"chromium": chromium})
    got = vm.get_target_build()
    assert got == expected and type(got) is type(expected)


def test_target_build_without_manifest(vm, cdn):
    assert vm.get_target_build() is None
    cdn.json(MPATH, {})
    assert vm.get_target_build() is None


def test_string_build_raises(vm, cdn):
    cdn.json(MPATH, {"chromium": {"build": "7"}})
    with pytest.raises(TypeError) as info:
        vm.get_target_build()
    assert str(info.value) == "Expected int, got str"


@pytest.mark.parametrize("pin, build", [("2.0.1", 12), (" 2.0.1 ", 12), ("1.0", None), ("", 12)])
def test_target_build_applies_to_the_manifest_version_only(vm, cdn, monkeypatch, pin, build):
    cdn.json(MPATH, MANIFEST)
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", pin)
    assert vm.get_target_build() == build


def test_target_build_under_a_pin_without_a_manifest_version(vm, cdn, monkeypatch):
    cdn.json(MPATH, {"chromium": {"build": 4}})
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", "1.0")
    assert vm.get_target_build() == 4


def test_target_build_lets_errors_through(vm, cdn):
    cdn.json(MPATH, {"chromium": [1]})
    with pytest.raises(AttributeError):
        vm.get_target_build()


# ---- download information ----------------------------------------------------------------


def test_manifest_entry(vm, cdn):
    cdn.json(MPATH, MANIFEST)
    info = vm.get_download_info("linux", "2.0.1")
    assert info == LINUX_INFO and list(info) == ["name", "version", "downloadUrl", "build"]


@pytest.mark.parametrize("machine,name", [("aarch64", "murkpane-linux-arm64.zip"), ("ARM64", "murkpane-linux-arm64.zip")])
def test_entry_for_the_detected_architecture(machine, name, vm, cdn, monkeypatch):
    cdn.json(MPATH, MANIFEST)
    monkeypatch.setattr(buildbook, "platform", types.SimpleNamespace(machine=lambda: machine))
    assert vm.get_download_info("linux", "2.0.1")["name"] == name


@pytest.mark.parametrize("chromium,expected_build", [
    ({"files": {"linux-amd64": "a/b.zip"}}, "absent"),
    ({"files": {"linux-amd64": "a/b.zip"}, "build": None}, "absent"),
    ({"files": {"linux-amd64": "a/b.zip"}, "build": 0}, 0),
    ({"files": {"linux-amd64": "a/b.zip"}, "build": "7b"}, "7b"),
    ({"files": {"linux-amd64": "a/b.zip"}, "build": 4.5}, 4.5),
])
def test_build_key_as_found(chromium, expected_build, vm, cdn):
    cdn.json(MPATH, {"chromium": chromium})
    info = vm.get_download_info("linux", "9")
    if expected_build == "absent":
        assert "build" not in info
    else:
        assert info["build"] == expected_build and type(info["build"]) is type(expected_build)


@pytest.mark.parametrize("listed", [None, "2.0.1", 2.0])
def test_entry_without_directory(vm, cdn, listed):
    chromium = {"files": {"linux-amd64": "archive.zip"}}
    if listed is not None:
        chromium["version"] = listed
    cdn.json(MPATH, {"chromium": chromium})
    version = str(listed) if listed is not None else "2.0.1"
    assert vm.get_download_info("linux", version) == {
        "name": "archive.zip", "version": version, "downloadUrl": SPACES + "/archive.zip"}


def test_entry_of_another_version_does_not_apply(vm, cdn):
    # Only a pinned version can differ from the manifest's: its archive is on the legacy path.
    cdn.json(MPATH, {"chromium": {"version": "3.0", "build": 5, "files": {"linux-amd64": "archive.zip"},
                                  "sha256": {"linux-amd64": "ab" * 32}}})
    assert vm.get_download_info("linux", "2.0.1") == {
        "name": "murkpane-linux-v2.0.1.zip", "version": "2.0.1",
        "downloadUrl": LEGACY + "/files/builds/murkpane-linux-v2.0.1.zip?apiKey=" + KEY}


def test_base_urls_are_read_at_call_time_and_formatted(vm, cdn, monkeypatch):
    cdn.json(MPATH, {"chromium": {"files": {"linux-amd64": "x/y.zip"}}})
    monkeypatch.setattr(buildbook, "SPACES_BASE_URL", "https://other.test")
    assert vm.get_download_info("linux", "1")["downloadUrl"] == "https://other.test/x/y.zip"
    cdn.reset()
    vm._manifest_cache_file.unlink()
    monkeypatch.setattr(buildbook, "API_KEY", 1234)
    monkeypatch.setattr(buildbook, "CDN_BASE_URL", "http://legacy.test")
    assert vm.get_download_info("linux", "1")["downloadUrl"] == (
        "http://legacy.test/files/builds/murkpane-linux-v1.zip?apiKey=1234")


@pytest.mark.parametrize("os_type,version,name", [
    ("windows", "1.0.0", "murkpane-windows.zip"),
    ("windows", "2.0.1", "murkpane-windows-v2.0.1.zip"),
    ("macos", "1.0.0", "murkpane-macos.zip"),
    ("linux", "1.0", "murkpane-linux-v1.0.zip"),
    ("Linux", "3", "murkpane-Linux-v3.zip"),
])
def test_legacy_names_without_manifest(os_type, version, name, vm, cdn):
    info = vm.get_download_info(os_type, version)
    assert info == {"name": name, "version": version, "downloadUrl": f"{LEGACY}/files/builds/{name}?apiKey={KEY}"}
    assert list(info) == ["name", "version", "downloadUrl"]


@pytest.mark.parametrize("manifest", [
    {"chromium": {"build": 3, "files": {"windows-amd64": "w.zip", "linux-arm64": "l.zip"}}},
    {"chromium": {"build": 3, "files": {"linux-amd64": ""}}},
    {"chromium": {"build": 3, "files": {"linux-amd64": None}}},
    {"chromium": {"build": 3}},
    {"other": True},
], ids=["other platforms", "empty entry", "null entry", "no files", "no chromium"])
def test_legacy_fallback(manifest, vm, cdn):
    cdn.json(MPATH, manifest)
    info = vm.get_download_info("linux", "2.0.1")
    assert info == {"name": "murkpane-linux-v2.0.1.zip", "version": "2.0.1",
                    "downloadUrl": f"{LEGACY}/files/builds/murkpane-linux-v2.0.1.zip?apiKey={KEY}"}


@pytest.mark.parametrize("chromium", [
    {"files": ["linux-amd64"]}, {"files": "linux-amd64"},
    {"files": {"linux-amd64": 5}}, {"files": {"linux-amd64": ["a/b.zip"]}},
    [1],
], ids=["files list", "files string", "entry number", "entry list", "chromium list"])
def test_malformed_manifest_raises_attribute_error(chromium, vm, cdn):
    cdn.json(MPATH, {"chromium": chromium})
    with pytest.raises(AttributeError):
        vm.get_download_info("linux", "2.0.1")


def test_one_manifest_read_and_one_probe_per_call(vm, cdn):
    calls = []
    vm.fetch_manifest = lambda: calls.append("fetch") or MANIFEST
    vm.detect_arch = lambda: calls.append("arch") or "amd64"
    vm.get_download_info("linux", "2.0.1")
    assert calls == ["arch", "fetch"]


# ---- the update decision ------------------------------------------------------------------

BINARY = {"linux": ["chrome"], "windows": ["chrome.exe"], "macos": ["Chromium.app", "Contents", "MacOS", "Chromium"]}


def install(vm, record, chromium_dir=True, binary=True, os_type="linux"):
    vm.install_dir.mkdir(parents=True, exist_ok=True)
    if record is not None:
        vm.version_file.write_text(json.dumps(record))
    if chromium_dir:
        vm.chromium_dir.mkdir()
        if binary:
            path = vm.chromium_dir.joinpath(*BINARY[os_type])
            path.parent.mkdir(parents=True, exist_ok=True)
            path.touch()


TARGET_LOG = ("DEBUG", "Target version from CDN manifest: 2.0.1")

DECISIONS = {
    # name: (record, chromium dir, binary, manifest build, expected needs, decision log)
    "nothing installed": (None, False, False, 12, True, ("INFO", "No version installed, will install v2.0.1")),
    "nothing recorded, tree present": (None, True, True, 12, True, ("INFO", "No version installed, will install v2.0.1")),
    "older version": ({"version": "2.0.0", "build": 12}, True, True, 12, True,
                      ("INFO", "Version mismatch: installed v2.0.0, target v2.0.1")),
    "no version recorded": ({"build": 12}, True, True, 12, True,
                            ("INFO", "Version mismatch: installed v, target v2.0.1")),
    "version as a number": ({"version": 2.0, "build": 12}, True, True, 12, True,
                            ("INFO", "Version mismatch: installed v2.0, target v2.0.1")),
    "no build recorded": ({"version": "2.0.1"}, True, True, 12, True,
                          ("INFO", "Build mismatch: installed build None, target build 12")),
    "older build": ({"version": "2.0.1", "build": 11}, True, True, 12, True,
                    ("INFO", "Build mismatch: installed build 11, target build 12")),
    "build as a string": ({"version": "2.0.1", "build": "12"}, True, True, 12, True,
                          ("INFO", "Build mismatch: installed build 12, target build 12")),
    "build as an equal float": ({"version": "2.0.1", "build": 12.0}, True, True, 12, False,
                                ("DEBUG", "Already on target version: v2.0.1 build 12.0")),
    "manifest without build": ({"version": "2.0.1", "build": 5}, True, True, None, False,
                               ("DEBUG", "Already on target version: v2.0.1 build 5")),
    "manifest without build, none recorded": ({"version": "2.0.1"}, True, True, None, False,
                                              ("DEBUG", "Already on target version: v2.0.1 build None")),
    "directory missing": ({"version": "2.0.1", "build": 12}, False, False, 12, True,
                          ("WARNING", "Chromium directory missing, reinstall needed")),
    "binary missing": ({"version": "2.0.1", "build": 12}, True, False, 12, True,
                       ("WARNING", "Chromium binary missing, reinstall needed")),
    "up to date": ({"version": "2.0.1", "build": 12, "os": "linux"}, True, True, 12, False,
                   ("DEBUG", "Already on target version: v2.0.1 build 12")),
}


@pytest.mark.parametrize("record,has_dir,has_binary,build,needs,decision", DECISIONS.values(), ids=DECISIONS.keys())
def test_needs_update(record, has_dir, has_binary, build, needs, decision, vm, cdn, logs):
    manifest = json.loads(json.dumps(MANIFEST))
    if build is None:
        del manifest["chromium"]["build"]
    cdn.json(MPATH, manifest)
    install(vm, record, has_dir, has_binary)

    result = vm.needs_update("linux")

    info = dict(LINUX_INFO)
    if build is None:
        del info["build"]
    assert result == ((True, info) if needs else (False, None))
    assert type(result) is tuple and type(result[0]) is bool
    # get_target_version, get_target_build (and get_download_info) read the
    # manifest; only the first asks the CDN.
    assert cdn.count(MPATH) == 1
    assert logs() == [TARGET_LOG, decision]


@pytest.mark.parametrize("os_type,present", [
    ("windows", "windows"), ("macos", "macos"), ("linux", "linux"), ("windows", "linux"), ("macos", "linux"),
])
def test_binary_of_each_os(os_type, present, vm, cdn):
    cdn.json(MPATH, MANIFEST)
    install(vm, {"version": "2.0.1", "build": 12}, os_type=present)
    needs, info = vm.needs_update(os_type)
    assert needs is (os_type != present)
    if needs:
        # The manifest lists macos-arm64 only: this amd64 host gets the legacy name.
        assert info["name"] == f"murkpane-{os_type}-v2.0.1.zip" and "build" not in info


def test_unreachable_cdn_never_installs(vm, cdn, logs):
    assert vm.needs_update("linux") == (False, None)
    assert logs() == [
        ("DEBUG", f"Failed to fetch CDN manifest: 404 Client Error: Not Found for url: {cdn.url(MPATH)}"),
        ("WARNING", "Could not determine target version from any source"),
        ("WARNING", "Could not determine target version"),
    ]
    assert not vm.install_dir.exists()


def test_pinned_version_with_cdn_down(vm, cdn, logs, monkeypatch):
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", " 2.0.1 ")
    assert vm.needs_update("linux") == (True, {
        "name": "murkpane-linux-v2.0.1.zip", "version": "2.0.1",
        "downloadUrl": f"{LEGACY}/files/builds/murkpane-linux-v2.0.1.zip?apiKey={KEY}"})
    install(vm, {"version": "2.0.1", "build": 3})
    logs_before = len(logs())
    # no target build: the recorded one is not compared
    assert vm.needs_update("linux") == (False, None)
    assert logs()[-1] == ("DEBUG", "Already on target version: v2.0.1 build 3")
    assert len(logs()) > logs_before


def test_pinned_version_not_in_the_manifest(vm, cdn, monkeypatch):
    cdn.json(MPATH, MANIFEST)
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", "1.5")
    install(vm, {"version": "1.4", "build": 11})
    needs, info = vm.needs_update("linux")
    assert needs is True
    assert info == {"name": "murkpane-linux-v1.5.zip", "version": "1.5",
                    "downloadUrl": LEGACY + "/files/builds/murkpane-linux-v1.5.zip?apiKey=" + KEY}
    # What the installer records for it (no build) is current: no update loop.
    vm.version_file.write_text(json.dumps({"filename": info["name"], "version": "1.5", "os": "linux"}))
    assert vm.needs_update("linux") == (False, None)


def test_pinned_version_that_the_manifest_lists(vm, cdn, monkeypatch):
    cdn.json(MPATH, MANIFEST)
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", "2.0.1")
    install(vm, {"version": "2.0.1", "build": 11})
    assert vm.needs_update("linux") == (True, LINUX_INFO)


def test_chromium_not_an_object(vm, cdn, logs, monkeypatch):
    cdn.json(MPATH, {"chromium": ["2.0.1"]})
    assert vm.needs_update("linux") == (False, None)
    assert logs() == [("ERROR", "Failed to read target version: 'list' object has no attribute 'get'"),
                      ("WARNING", "Could not determine target version")]
    monkeypatch.setenv("MURKPANE_BUILD_VERSION", "2.0.1")
    with pytest.raises(AttributeError):
        vm.needs_update("linux")


def test_string_build_in_manifest_raises(vm, cdn):
    cdn.json(MPATH, {"chromium": {"version": "2.0.1", "build": "12"}})
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        vm.needs_update("linux")


def test_record_of_wrong_type_raises(vm, cdn):
    cdn.json(MPATH, MANIFEST)
    install(vm, [1, 2])
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        vm.needs_update("linux")


def test_needs_update_checks_its_argument_first(vm, cdn, logs):
    cdn.json(MPATH, MANIFEST)
    with pytest.raises(TypeError, match=r"^Argument 'os_type' has incorrect type \(expected str, got NoneType\)$"):
        vm.needs_update(None)
    assert cdn.count(MPATH) == 0 and logs() == []


def test_end_to_end_with_the_real_clock(tmp_path, cdn, monkeypatch):
    monkeypatch.setattr(buildbook, "MANIFEST_URL", cdn.url(MPATH))
    monkeypatch.delenv("MURKPANE_BUILD_VERSION", raising=False)
    cdn.json(MPATH, MANIFEST)
    vm = VM(tmp_path)
    needs, info = vm.needs_update(vm.detect_os())
    assert needs is True and info["version"] == "2.0.1"
    assert vm.get_download_url(info) == info["downloadUrl"]
    record = {"filename": info["name"], "version": info["version"], "os": "linux", "build": info.get("build")}
    if "build" not in info:
        del record["build"]
    vm.save_installed_version(record)
    vm._get_expected_chrome_binary("linux").parent.mkdir(parents=True)
    vm._get_expected_chrome_binary("linux").touch()
    assert vm.needs_update("linux") == (False, None)
    assert cdn.count(MPATH) == 1  # the cache answered everything after the first request


ORDER = {
    "no target": ("none", None, False, False,
                  ["get_target_version", "fetch_manifest"]),
    "nothing installed": ("manifest", None, False, False,
                          ["get_target_version", "fetch_manifest", "get_target_build", "fetch_manifest",
                           "get_installed_version", "get_download_info", "detect_arch", "fetch_manifest"]),
    "binary missing": ("manifest", {"version": "2.0.1", "build": 12}, True, False,
                       ["get_target_version", "fetch_manifest", "get_target_build", "fetch_manifest",
                        "get_installed_version", "_get_expected_chrome_binary",
                        "get_download_info", "detect_arch", "fetch_manifest"]),
    "up to date": ("manifest", {"version": "2.0.1", "build": 12}, True, True,
                   ["get_target_version", "fetch_manifest", "get_target_build", "fetch_manifest",
                    "get_installed_version", "_get_expected_chrome_binary"]),
}


@pytest.mark.parametrize("source,record,has_dir,has_binary,calls", ORDER.values(), ids=ORDER.keys())
def test_needs_update_asks_through_the_instance_in_order(source, record, has_dir, has_binary, calls, vm, cdn):
    if source == "manifest":
        cdn.json(MPATH, MANIFEST)
    install(vm, record, has_dir, has_binary)
    seen = []
    for name in ("get_target_version", "get_target_build", "get_installed_version", "get_download_info",
                 "_get_expected_chrome_binary", "fetch_manifest", "detect_arch"):
        method = getattr(vm, name)
        setattr(vm, name, lambda *a, _m=method, _n=name: seen.append(_n) or _m(*a))
    vm.needs_update("linux")
    assert seen == calls


def test_a_logger_of_the_users_own_gets_the_text_only(vm, cdn, monkeypatch):
    # Records of a real logger carry fields (extra=); an object a user binds
    # as the module's logger is called with the text alone, as documented.
    calls = []

    class Recorder:
        def debug(self, *args, **kwargs):
            calls.append((args, kwargs))

        info = warning = error = debug

    cdn.route(MPATH, status=404)
    monkeypatch.setattr(buildbook, "logger", Recorder())
    assert vm.fetch_manifest() is None
    assert calls == [((f"Failed to fetch CDN manifest: 404 Client Error: Not Found for url: {cdn.url(MPATH)}",), {})]

    records = []
    handler = logging.Handler()
    handler.emit = records.append
    real = logging.getLogger("velmora.test.fields")
    real.addHandler(handler)
    real.setLevel(logging.DEBUG)
    monkeypatch.setattr(buildbook, "logger", real)
    vm.fetch_manifest()
    assert records[0].getMessage().startswith("Failed to fetch CDN manifest: 404")
    assert (records[0].item, records[0].kind) == ("manifest", "not_found")
