"""Native extraction of the browser archive: the same tree, modes, errors and
log records as zipfile's extractall followed by the chmod pass; anything out
of the ordinary goes through zipfile."""

from __future__ import annotations

import io
import json
import logging
import os
import platform
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import types
import zipfile
import zlib
from pathlib import Path

import pytest

import archives
import velmora
from chromium_env import fresh_process, hide_curl, release  # noqa: F401  (fixtures)
from velmora.updater import freshen

pytestmark = pytest.mark.arch

# Where this process imported the package from (the sources, or an installed
# wheel): the children import it from there too.
SRC = str(Path(velmora.__file__).resolve().parents[1])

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



# Names whose suffix (and so whether the installer makes them executable)
# pathlib's releases see differently.
SUFFIXES = ["a.", "..x", "..so", "...", "x.so.", ".so", "a..so", ".a.b"]


def with_flags(data: bytes, bits: int) -> bytes:
    """Every local and central header's general-purpose flags OR-ed with bits."""
    out = bytearray(data)
    for sig, at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        i = out.find(sig)
        while i >= 0:
            out[i + at] |= bits
            i = out.find(sig, i + 4)
    return bytes(out)


def zip64(members: dict[str, bytes], records: bool = True) -> bytes:
    """Members written as zip64 (local headers with zip64 sizes); with
    `records`, zipfile's limit lowered so that the central entries carry
    zip64 sizes and the archive zip64 end records too."""
    import io
    from unittest import mock
    buf = io.BytesIO()
    with mock.patch.object(zipfile, "ZIP64_LIMIT", 1 if records else zipfile.ZIP64_LIMIT):
        with zipfile.ZipFile(buf, "w") as zf:
            for name, data in members.items():
                with zf.open(name, "w", force_zip64=True) as f:
                    f.write(data)
    return buf.getvalue()


def _streamed(members: dict[str, bytes]) -> bytes:
    """An archive written to a stream that cannot seek: every member is
    followed by a data descriptor (flag 0x08)."""
    import io

    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.buf = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.buf += b
            return len(b)

    out = Unseekable()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in members.items():
            with zf.open(name, "w") as f:
                f.write(data)
    return bytes(out.buf)


def _extra(kind: int, name: str, data: bytes) -> bytes:
    """An extra field zipfile reads: a Unicode path naming the same name, a
    zip64 record with the real size, a timestamp."""
    import struct
    import zlib
    raw = name.encode()
    return {0x7075: struct.pack("<HHBL", 0x7075, 5 + len(raw), 1, zlib.crc32(raw)) + raw,
            0x0001: struct.pack("<HHQ", 0x0001, 8, len(data)),
            0x5455: struct.pack("<HHBL", 0x5455, 5, 1, 1700000000)}[kind]


def _with_extras(members: dict[str, bytes], kinds: dict[str, int], comment: bytes = b"") -> bytes:
    """A deflated archive whose named members carry an extra field of that kind."""
    import io
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in members.items():
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            if name in kinds:
                info.extra = _extra(kinds[name], name, data)
            zf.writestr(info, data)
        zf.comment = comment
    return buf.getvalue()


def _duplicate() -> bytes:
    """Two members of the same name."""
    import io
    import warnings
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(buf, "w") as zf:
            zf.writestr("chromium/chrome", b"first")
            zf.writestr("chromium/chrome", b"second")
    return buf.getvalue()


def _external(data: bytes, index: int, mode: int) -> bytes:
    """A member's Unix mode (in its external attributes) set."""
    return archives.set_field(data, "central", "external", mode << 16, index)


def _local_sizes_zero(data: bytes) -> bytes:
    """Every local header's CRC and sizes zeroed (zipfile reads the central ones)."""
    for at in archives.headers(data)["local"]:
        for name in ("crc", "csize", "size"):
            data = archives.put(data, at, "local", name, 0)
    return data


def _local_name(data: bytes, name: bytes) -> bytes:
    """The first member's local header naming another name of the same length."""
    at = archives.headers(data)["local"][0]
    return data[:at + 30] + name + data[at + 30 + len(name):]


def _counts(data: bytes, n: int) -> bytes:
    """Both entry counts of the end record set to n."""
    for name in ("disk_count", "count"):
        data = archives.set_field(data, "end", name, n)
    return data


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
    "zip64": (lambda: zip64(TREE), False),
    "zip64 local headers": (lambda: zip64(TREE, records=False), True),
    "data in front": (lambda: b"MZ stub" + archives.zip_bytes(TREE), False),
    "bzip2": (lambda: archives.zip_bytes(TREE, zipfile.ZIP_BZIP2), False),
    "data descriptors": (lambda: _streamed(TREE), True),
    "symlink mode": (lambda: _external(archives.zip_bytes({**TREE, "chromium/link": b"chrome"}), 9, 0o120777), True),
    "odd suffixes": (lambda: archives.zip_bytes({**TREE, **{f"chromium/{n}": b"x" for n in SUFFIXES}}), True),
    "backslash name": (lambda: archives.zip_bytes({**TREE, "chromium/a\\b": b"x"}), True),
    "timestamp extra": (lambda: _with_extras(TREE, {"chromium/chrome": 0x5455}), True),
    "unicode path extra": (lambda: _with_extras(TREE, {"chromium/chrome": 0x7075}), False),
    "zip64 extra": (lambda: _with_extras(TREE, {"chromium/chrome": 0x0001}), False),
    "local sizes zero": (lambda: _local_sizes_zero(archives.zip_bytes(TREE)), True),
    "local name differs": (lambda: _local_name(archives.zip_bytes(TREE), b"chromium/chromE"), False),
    # what differential fuzzing found the native route taking while zipfile
    # refuses it or reads it otherwise, beside the nearest ones it does take
    "count short": (lambda: _counts(archives.zip_bytes(TREE), len(TREE) - 1), False),
    "count long": (lambda: _counts(archives.zip_bytes(TREE), len(TREE) + 1), False),
    "version 6.3": (lambda: archives.set_member_field(archives.zip_bytes(TREE), "version", 63, 1), True),
    "version 6.4": (lambda: archives.set_member_field(archives.zip_bytes(TREE), "version", 64, 1), False),
    "junk in directory": (lambda: archives.before_end(archives.zip_bytes(TREE), b"\0" * 50), False),
    "short junk in directory": (lambda: archives.before_end(archives.zip_bytes(TREE), b"PK\1\2"), False),
    "junk after directory": (lambda: archives.before_end(archives.zip_bytes(TREE), b"junk", False), False),
    "end signature in comment": (lambda: archives.with_comment(archives.zip_bytes(TREE), b"PK\5\6" + bytes(18)), False),
    "comment": (lambda: archives.with_comment(archives.zip_bytes(TREE), b"build 7"), True),
    "comment past the end": (lambda: archives.with_comment(archives.zip_bytes(TREE), b"build 7", 9), False),
    "data into next header": (lambda: archives.resize_stored(archives.zip_bytes(TREE, zipfile.ZIP_STORED), 2, 12), False),
    "gap after data": (lambda: archives.resize_stored(archives.zip_bytes(TREE, zipfile.ZIP_STORED), 2, 5), True),
}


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
    opened = zipfile.ZipFile.__init__.__code__

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is opened:
            extracted.append(True)

    with monkeypatch.context() as m:
        # zipfile's route: the module's name rebound to a pass-through copy
        # of zipfile (a patch of the class itself would use up one of the
        # version tags CPython 3.13 gives a class at most, 1000, each time,
        # and with them the native route for the rest of the process)
        if library:
            m.setattr(freshen, "zipfile", types.SimpleNamespace(**vars(zipfile)))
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
    data = make()
    info = release.publish(data)
    old = os.umask(umask)
    try:
        native = install(tmp_path / "a", info, caplog, False, monkeypatch)
        library = install(tmp_path / "b", info, caplog, True, monkeypatch)
    finally:
        os.umask(old)
    assert native[:3] == library[:3]
    if not zipfile.is_zipfile(io.BytesIO(data)):  # (3.14 looks for the directory where the end record says)
        assert (native[0], native[3], library[3]) == (False, False, False)
        return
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


# ---- CRC-32 ------------------------------------------------------------------
#
# The native route checks each member's CRC with code of its own: eight bytes
# a step from tables everywhere, and on x86-64 processors with carry-less
# multiplication sixty-four bytes a step by folding.  Random contents of
# sizes around those steps (and around the extractor's 128 KiB buffers) must
# give zlib's CRC on whichever path the processor takes, and a CRC one bit
# off must be refused (the member then goes to zipfile, which says why).

CRC_SIZES = [0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 79, 80, 81, 127, 128, 129, 191, 4095, 4096, 4097,
             (1 << 17) - 1, 1 << 17, (1 << 17) + 1, (1 << 17) + 64, 3 * (1 << 17) + 77]


def crc_members(seed: str) -> dict[str, bytes]:
    rng = random.Random(seed)
    sizes = CRC_SIZES + [rng.randrange(1, 3000) for _ in range(30)]
    # names of varied lengths: the members' data at varied alignments
    members = {f"chromium/{'n' * (i % 9)}{i}.bin": rng.randbytes(size) for i, size in enumerate(sizes)}
    return {**members, "chromium/chrome": b"#!/bin/sh\n"}


def crc_archives(compression: int) -> tuple[dict[str, bytes], bytes, list[bytes]]:
    """The members, their archive, and copies of it with one member's CRC a
    bit off (a small, a folded and a large member)."""
    members = crc_members(f"crc:{compression}")
    data = archives.zip_bytes(members, compression)
    names = list(members)
    bad = []
    for index, bit in ((CRC_SIZES.index(9), 0), (CRC_SIZES.index(129), 17), (len(CRC_SIZES) - 1, 31)):
        crc = zlib.crc32(members[names[index]]) ^ (1 << bit)
        bad.append(archives.set_member_field(data, "crc", crc, index))
    return members, data, bad


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED], ids=["stored", "deflated"])
def test_native_crc_is_zlibs(release, tmp_path, caplog, monkeypatch, compression):
    members, data, bad = crc_archives(compression)
    result, _, tree, zipfile_ran = install(tmp_path / "good", release.publish(data), caplog, False, monkeypatch)
    assert (result, zipfile_ran) == (True, False), "a right CRC refused"
    assert {f"chromium/{k}": v[2] for k, v in tree.items()} == members
    for i, archive in enumerate(bad):
        result, logs, _, zipfile_ran = install(tmp_path / f"bad{i}", release.publish(archive), caplog,
                                               False, monkeypatch)
        assert (result, zipfile_ran) == (False, True), f"a wrong CRC taken (archive {i})"
        assert any("Bad CRC-32" in msg for _, msg in logs)


CHILD_CRC = """
import json, sys, zipfile
sys.path.insert(0, {src!r})
from velmora.updater import freshen
opened = zipfile.ZipFile.__init__.__code__
ran = []
sys.setprofile(lambda frame, event, arg: ran.append(1) if event == "call" and frame.f_code is opened else None)
ok = freshen.AutoUpdater({home!r}).download_and_extract({info!r})
sys.setprofile(None)
print(json.dumps([ok, bool(ran)]))
"""


@pytest.mark.process
@pytest.mark.skipif(platform.machine() != "x86_64", reason="the x86-64 processor model")
def test_native_crc_without_carry_less_multiplication(release, tmp_path):
    """The table path alone on x86-64: the same check in a child run by QEMU
    as a processor of the baseline model (no PCLMULQDQ, no SSE4.1)."""
    qemu = shutil.which("qemu-x86_64-static") or shutil.which("qemu-x86_64")
    if qemu is None:
        pytest.skip("no QEMU user-mode emulator for x86-64 here")
    members, data, bad = crc_archives(zipfile.ZIP_DEFLATED)
    outcomes = []
    for i, archive in enumerate([data, bad[1]]):
        info = release.publish(archive)
        code = CHILD_CRC.format(src=SRC, home=str(tmp_path / f"home{i}"), info=info)
        out = subprocess.run([qemu, "-cpu", "qemu64", sys.executable, "-c", code],
                             capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stderr
        outcomes.append(json.loads(out.stdout.strip().splitlines()[-1]))
    assert outcomes == [[True, False], [False, True]]
    tree = snapshot(tmp_path / "home0" / "chromium")
    assert {f"chromium/{k}": v[2] for k, v in tree.items()} == members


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
    code = CHILD_HWM.format(src=SRC, home=str(tmp_path / "home"), warm=warm_info, info=info)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    res = json.loads(out.stdout.strip().splitlines()[-1])
    assert res["ok"] is True
    assert res["grew_kib"] < 32 << 10, res


# ---- differential fuzzing ----------------------------------------------------
#
# Seeded mutations of real archives go through the install twice when the
# native route takes them: natively, and with zipfile's extractall.  Whenever
# the native route takes an archive, the outcome must be zipfile's (result,
# log records, tree and modes); when it defers, zipfile ran anyway.  The
# default budget keeps the test short; VELMORA_FUZZ_ITERS sets a longer soak
# run, VELMORA_FUZZ_SEED another sequence.

FUZZ_ITERS = int(os.environ.get("VELMORA_FUZZ_ITERS", "600"))
FUZZ_SEED = os.environ.get("VELMORA_FUZZ_SEED", "velmora")


def fuzz_seeds() -> dict[str, bytes]:
    """The archives mutated: deflated, stored, nested directories with empty
    files, the root layout, many members, data descriptors, extra fields."""
    rnd = random.Random(0)
    tree = {
        "chromium/chrome": b"#!/bin/sh\necho murkpane\n",
        "chromium/lib/libEGL.so": b"\x7fELF egl" * 300,
        "chromium/locales/en-US.pak": rnd.randbytes(3000),
        "chromium/empty": b"",
    }
    nested = {"chromium/": b"", "chromium/a/": b"", "chromium/a/b/c/d.bin": rnd.randbytes(700),
              "chromium/a/empty.pak": b"", "chromium/chrome": b"#!/bin/sh\n", "chromium/z/": b""}
    many = {"chromium/chrome": b"#!/bin/sh\n"}
    many.update({f"chromium/res/{i:02}.pak": bytes([i]) * i for i in range(40)})
    return {
        "deflated": archives.zip_bytes(tree),
        "stored": archives.zip_bytes(tree, zipfile.ZIP_STORED),
        "nested": archives.zip_bytes(nested),
        "root": archives.zip_bytes({k[len("chromium/"):]: v for k, v in tree.items()}),
        "many": archives.zip_bytes(many, zipfile.ZIP_STORED),
        "descriptors": _streamed(tree),
        "extras": _with_extras(tree, dict.fromkeys(tree, 0x5455), b"build 7"),
        "zip64 extras": _with_extras(tree, {"chromium/chrome": 0x0001, "chromium/empty": 0x7075}),
    }


SIGS = [b"PK\x01\x02", b"PK\x03\x04", b"PK\x05\x06", b"PK\x06\x06", b"PK\x06\x07", b"PK\x07\x08"]


def _value(old: int, width: int, rng: random.Random, offsets: list[int]) -> int:
    """A value worth trying in a field that held `old`."""
    top = (1 << (8 * width)) - 1
    return rng.choice([0, 1, old + 1, old - 1, old ^ (1 << rng.randrange(8 * width)), top, top - 1,
                       rng.randrange(top + 1), 20, 45, 63, 64, 0x800, 8, 9, 12, 14, 93,
                       rng.choice(offsets), old + rng.choice([-46, -30, -22, 4, 22, 30, 46])])


def _span(data: bytes, kind: str, at: int) -> int:
    """The length of the record at `at` with its name, extra field and comment."""
    tail = {"local": ("name_len", "extra_len"), "central": ("name_len", "extra_len", "comment_len"),
            "end": ("comment_len",)}[kind]
    return archives.FIXED[kind] + sum(archives.field(data, at, kind, f) for f in tail)


# Each mutation takes (data, where its records start, rng) and returns the
# new bytes and what it did, or None where it does not apply.

def _flip(data, found, rng):  # bits of one byte, mostly inside a record
    records = [(k, at) for k, ats in found.items() for at in ats]
    if records and rng.random() < 0.7:
        k, at = rng.choice(records)
        pos = at + rng.randrange(_span(data, k, at))
    else:
        pos = rng.randrange(len(data))
    if not 0 <= pos < len(data):
        return None
    mask = rng.choice([1 << rng.randrange(8), rng.randrange(1, 256)])
    return data[:pos] + bytes([data[pos] ^ mask]) + data[pos + 1:], f"flip {pos} ^{mask:#x}"


def _insert(data, found, rng):  # junk or a signature, at a record or anywhere
    pos = rng.choice(found["local"] + found["central"] + found["end"] + [rng.randrange(len(data) + 1)])
    junk = rng.choice([rng.randbytes(rng.randrange(1, 9)), rng.choice(SIGS) + rng.randbytes(rng.randrange(30))])
    return data[:pos] + junk + data[pos:], f"insert {pos} {junk.hex()}"


def _delete(data, found, rng):
    pos = rng.choice(found["local"] + found["central"] + found["end"] + [rng.randrange(len(data))])
    n = rng.randrange(1, 9)
    return data[:pos] + data[pos + n:], f"delete {pos} {n}"


def _field(data, found, rng):  # one field of one record: counts, offsets, sizes, versions, flags, lengths
    kinds = [k for k in found if found[k]]
    if not kinds:
        return None
    kind = rng.choice(kinds)
    at = rng.choice(found[kind])
    name = rng.choice(list(archives.FIELDS[kind]))
    offsets = found["local"] + found["central"] + found["end"]
    value = _value(archives.field(data, at, kind, name), archives.FIELDS[kind][name][1], rng, offsets)
    return archives.put(data, at, kind, name, value), f"{kind}@{at}.{name}={value}"


def _recount(data, found, rng):  # both entry counts of the end record alike
    if not found["end"]:
        return None
    at = found["end"][0]
    value = archives.field(data, at, "end", "count") + rng.choice([-2, -1, 1, 2])
    for name in ("disk_count", "count"):
        data = archives.put(data, at, "end", name, value)
    return data, f"counts={value}"


def _member_field(data, found, rng):  # the same field in a member's two headers
    if not found["central"]:
        return None
    index = rng.randrange(len(found["central"]))
    name = rng.choice(["version", "flags", "method", "crc", "csize", "size"])
    at = found["central"][index]
    offsets = found["local"] + found["central"] + found["end"]
    value = _value(archives.field(data, at, "central", name), archives.FIELDS["central"][name][1], rng, offsets)
    return archives.set_member_field(data, name, value, index), f"member{index}.{name}={value}"


def _regrow(data, found, rng):
    """A stored member's data made longer or shorter, with sizes and CRC to
    match: into the next local header, or leaving a gap."""
    stored = [i for i, at in enumerate(found["central"]) if archives.field(data, at, "central", "method") == 0]
    if not stored:
        return None
    index = rng.choice(stored)
    size = max(0, archives.field(data, found["central"][index], "central", "size") + rng.choice([-3, -1, 1, 4, 30, 46]))
    return archives.resize_stored(data, index, size), f"member{index} data {size} bytes"


def _append(data, found, rng):  # junk or a signature at the end, as data or as the archive comment
    junk = rng.choice([rng.randbytes(rng.randrange(1, 40)), rng.choice(SIGS) + rng.randbytes(rng.randrange(24)),
                       b"PK\x05\x06" + bytes(18)])
    data += junk
    as_comment = bool(found["end"]) and rng.random() < 0.5
    if as_comment:
        at = found["end"][0]
        data = archives.put(data, at, "end", "comment_len", len(data) - at - 22)
    return data, f"append {'comment ' if as_comment else ''}{junk.hex()}"


def _prepend(data, found, rng):  # data in front, offsets left as they were
    junk = rng.choice([rng.randbytes(rng.randrange(1, 64)), b"PK\x03\x04" + rng.randbytes(26)])
    return junk + data, f"prepend {junk.hex()}"


def _twice(data, found, rng):  # a central entry twice, the end record adjusted or not
    if not (found["central"] and found["end"]):
        return None
    at = rng.choice(found["central"])
    n = _span(data, "central", at)
    data = data[:at + n] + data[at:at + n] + data[at + n:]
    end = found["end"][0] + n
    if rng.random() < 0.7:
        data = archives.put(data, end, "end", "cd_size", archives.field(data, end, "end", "cd_size") + n)
    if rng.random() < 0.5:
        for name in ("count", "disk_count"):
            data = archives.put(data, end, "end", name, archives.field(data, end, "end", name) + 1)
    return data, f"duplicate central@{at}"


def _rename(data, found, rng):  # one byte of a member's name, in both headers
    if not found["central"]:
        return None
    index = rng.randrange(len(found["central"]))
    at = found["central"][index]
    n = archives.field(data, at, "central", "name_len")
    if not n:
        return None
    i = rng.randrange(n)
    ch = rng.choice(b"/.\\\x00\x80 A:")
    local = archives.field(data, at, "central", "offset")
    for p in (at + 46 + i, local + 30 + i):
        if p < len(data):
            data = data[:p] + bytes([ch]) + data[p + 1:]
    return data, f"name{index}[{i}]={chr(ch)!r}"


def _truncate(data, found, rng):
    n = rng.randrange(1, min(len(data), 100) + 1)
    return data[:-n], f"truncate {n}"


MUTATIONS = [(_flip, 4), (_insert, 2), (_delete, 2), (_field, 6), (_recount, 1), (_member_field, 3),
             (_regrow, 2), (_append, 2), (_prepend, 1), (_twice, 1), (_rename, 2), (_truncate, 1)]


def mutate(data: bytes, rng: random.Random) -> tuple[bytes, list[str]]:
    """One to three mutations, picked by weight."""
    ops = []
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3])):
        if not data:
            break
        fn = rng.choices([m for m, _ in MUTATIONS], [w for _, w in MUTATIONS])[0]
        done = fn(data, archives.headers(data), rng)
        if done is not None:
            data, what = done
            ops.append(what)
    return data, ops


def test_differential_fuzz(release, tmp_path, caplog, monkeypatch):
    """Whatever the native route takes, it installs as zipfile would."""
    caplog.set_level(logging.DEBUG, logger="velmora")
    hide_curl(monkeypatch)  # the requests route: the same archive, sooner
    seeds = fuzz_seeds()
    differences, taken = [], 0
    for i in range(FUZZ_ITERS):
        rng = random.Random(f"{FUZZ_SEED}:{i}")
        seed = rng.choice(sorted(seeds))
        data, ops = mutate(seeds[seed], rng)
        info = release.publish(data)
        native = install(tmp_path / "native", info, caplog, False, monkeypatch)
        extracting = ("INFO", f"Extracting {info['name']}...") in native[1]
        if extracting and not native[3]:
            taken += 1
            library = install(tmp_path / "library", info, caplog, True, monkeypatch)
            if native[:3] != library[:3]:
                differences.append(f"{FUZZ_SEED}:{i} {seed} {ops}: native {native[0]} {native[1][-1]}, "
                                   f"zipfile {library[0]} {library[1][-1]}")
        for d in ("native", "library"):
            shutil.rmtree(tmp_path / d, ignore_errors=True)
    print(f"{FUZZ_ITERS} mutations, {taken} taken natively, {len(differences)} differences")
    assert not differences, "\n".join(differences[:20])
    last = install(tmp_path / "last", release.publish(seeds["deflated"]), caplog, False, monkeypatch)
    assert not last[3], "the native route stopped taking archives on the way"


def test_a_warning_attributed_to_zipfile_leaves_the_native_route_on(release, tmp_path, caplog, monkeypatch):
    # A warning zipfile gives (a duplicate name written, an empty Unicode path
    # read) leaves the warnings machinery's registry in its namespace.
    monkeypatch.setitem(vars(zipfile), "__warningregistry__", {"version": 0})
    result = install(tmp_path / "a", release.publish(archives.zip_bytes(TREE)), caplog, False, monkeypatch)
    assert result[0] is True
    assert not result[3], "zipfile ran"
