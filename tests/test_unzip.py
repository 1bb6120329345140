"""Native extraction of the browser archive: the same tree, modes, errors and
log records as zipfile's extractall followed by the chmod pass; anything out
of the ordinary goes through zipfile."""

from __future__ import annotations

import json
import logging
import os
import re
import stat
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import pytest

import archives
from chromium_env import fresh_process, release  # noqa: F401  (fixtures)
from velmora.updater import freshen

TREE = {
    "chromium/chrome": b"#!/bin/sh\necho murkpane\n",
    "chromium/lib/libEGL.so": b"\x7fELF egl" * 5000,
    "chromium/lib/libfoo.so.1": b"\x7fELF foo",
    "chromium/locales/": b"",
    "chromium/locales/en-US.pak": b"PAK en-US" * 3000,
    "chromium/empty": b"",
    "chromium/.hidden": b"h",
    "chromium/trailing.": b"t",
    "chromium/deep/a/b/c/d.bin": os.urandom(70000),
}


def with_flags(data: bytes, bits: int) -> bytes:
    """Every local and central header's general-purpose flags OR-ed with bits."""
    out = bytearray(data)
    for sig, at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        i = out.find(sig)
        while i >= 0:
            out[i + at] |= bits
            i = out.find(sig, i + 4)
    return bytes(out)


def zip64(members: dict[str, bytes]) -> bytes:
    import io
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in members.items():
            with zf.open(name, "w", force_zip64=True) as f:
                f.write(data)
    return buf.getvalue()


ARCHIVES = {
    "deflated": (lambda: archives.zip_bytes(TREE), True),
    "stored": (lambda: archives.zip_bytes(TREE, zipfile.ZIP_STORED), True),
    "root layout": (lambda: archives.zip_bytes({k[len("chromium/"):]: v for k, v in TREE.items()}), True),
    "bad crc": (lambda: archives.corrupt(), False),
    "traversal": (lambda: archives.zip_bytes({**TREE, "../escaped": b"x", "/abs/escaped": b"x"}), False),
    "dot part": (lambda: archives.zip_bytes({**TREE, "chromium/./x": b"x"}), False),
    "duplicate": (lambda: _duplicate(), False),
    "non-ascii": (lambda: archives.zip_bytes({**TREE, "chromium/\u00e9": b"x"}), False),
    "encrypted": (lambda: with_flags(archives.zip_bytes(TREE), 0x01), False),
    "file over dir": (lambda: archives.zip_bytes({"chromium/chrome": b"x", "chromium/chrome/x": b"y"}), False),
    "zip64": (lambda: zip64({"chromium/chrome": b"#!/bin/sh\n"}), False),
}


def _duplicate() -> bytes:
    import io
    import warnings
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(buf, "w") as zf:
            zf.writestr("chromium/chrome", b"first")
            zf.writestr("chromium/chrome", b"second")
    return buf.getvalue()


def snapshot(root: Path) -> dict:
    out = {}
    for p in sorted(root.rglob("*")):
        st = p.lstat()
        key = p.relative_to(root).as_posix()
        out[key] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                    p.read_bytes() if p.is_file() else None)
    return out


def install(install_dir: Path, info: dict, caplog, library: bool, monkeypatch):
    """One install; returns (result, log records, tree, whether zipfile ran)."""
    caplog.clear()
    extracted = []
    real = zipfile.ZipFile.extractall

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is real.__code__:
            extracted.append(True)

    with monkeypatch.context() as m:
        if library:  # a pass-through patch: zipfile's route
            m.setattr(zipfile.ZipFile, "extractall", lambda self, *a, **k: real(self, *a, **k))
        sys.setprofile(profile)
        try:
            result = freshen.AutoUpdater(install_dir).download_and_extract(info)
        finally:
            sys.setprofile(None)
    # (the install directories differ, the staging directories have random names)
    def same(msg):
        msg = msg.replace(str(install_dir), "<install>")
        return re.sub(r"(murkpane_|\.chromium-new-)\w+", r"\1X", msg)
    logs = [(r.levelname, same(r.getMessage())) for r in caplog.records if r.name.startswith("velmora")]
    tree = snapshot(install_dir / "chromium") if (install_dir / "chromium").exists() else None
    return result, logs, tree, bool(extracted)


@pytest.mark.parametrize("umask", [0o022, 0o077])
@pytest.mark.parametrize("case", list(ARCHIVES))
def test_native_and_zipfile_routes_agree(release, tmp_path, caplog, monkeypatch, case, umask):
    caplog.set_level(logging.DEBUG, logger="velmora")
    make, native_expected = ARCHIVES[case]
    info = release.publish(make())
    old = os.umask(umask)
    try:
        native = install(tmp_path / "a", info, caplog, False, monkeypatch)
        library = install(tmp_path / "b", info, caplog, True, monkeypatch)
    finally:
        os.umask(old)
    assert native[:3] == library[:3]
    assert library[3] is True
    assert native[3] is (not native_expected), "zipfile ran" if native_expected else "zipfile skipped"
    if native_expected:
        modes = {k: v[1] for k, v in native[2].items()}
        assert modes["chrome"] == 0o755 and modes["lib/libEGL.so"] == 0o755
        assert modes["locales/en-US.pak"] == 0o666 & ~umask


@pytest.fixture
def small_fs(tmp_path, tmpfs):
    """Makes 160 KiB file systems below tmp_path."""
    return lambda name: tmpfs(tmp_path / name, "size=160k")


def test_full_disk_during_native_extraction(release, small_fs, caplog, monkeypatch):
    """The archive fits, its tree does not: the native route cleans up after
    itself and zipfile meets the full disk and raises its own error.  (The
    installer's room check before extraction is told there is room, so that
    the extractors meet the full disk themselves.)"""
    caplog.set_level(logging.DEBUG, logger="velmora")
    real_statvfs = os.statvfs

    def roomy(path):
        st = real_statvfs(path)
        return os.statvfs_result((st.f_bsize, st.f_frsize, st.f_blocks, st.f_bfree, 1 << 40, *st[5:]))

    monkeypatch.setattr(os, "statvfs", roomy)
    info = release.publish(archives.zip_bytes(TREE))
    outcomes = []
    for route in ("native", "library"):
        install_dir = small_fs(route) / "install"
        result, logs, tree, zipfile_ran = install(install_dir, info, caplog,
                                                  route == "library", monkeypatch)
        assert zipfile_ran
        outcomes.append((result, logs, tree))
        assert not list(install_dir.glob(".chromium-new-*"))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] is False
    assert any("No space left on device" in msg for _, msg in outcomes[0][1])


CHILD_HWM = """
import json, sys
sys.path.insert(0, {src!r})
from velmora.updater import freshen

def hwm_kib():
    with open("/proc/self/status") as f:
        return int(next(l for l in f if l.startswith("VmHWM")).split()[1])

updater = freshen.AutoUpdater({home!r})
updater.download_and_extract({warm!r})   # first-use imports
before = hwm_kib()
ok = updater.download_and_extract({info!r})
print(json.dumps({{"ok": ok, "grew_kib": hwm_kib() - before}}))
"""


def test_native_extraction_keeps_the_resident_set_small(release, tmp_path):
    """96 MB of archive pass through the extractor; the process's peak
    resident set grows by a small part of that (the archive's pages are let
    go of once read)."""
    members = {f"chromium/f{i}.bin": os.urandom(96 << 10) for i in range(1000)}
    members["chromium/chrome"] = b"#!/bin/sh\n"
    warm = release.publish(archives.plain())
    warm_info = dict(warm, version="0.9")
    big = archives.zip_bytes(members, zipfile.ZIP_STORED)
    release.cdn.route("/big.zip", big)
    info = {"name": "big.zip", "version": "1", "downloadUrl": release.cdn.url("/big.zip")}
    src = str(Path(__file__).resolve().parents[1] / "python" / "src")
    code = CHILD_HWM.format(src=src, home=str(tmp_path / "home"), warm=warm_info, info=info)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    res = json.loads(out.stdout.strip().splitlines()[-1])
    assert res["ok"] is True
    assert res["grew_kib"] < 32 << 10, res
