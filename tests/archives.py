"""Real zip archives shaped like the build archives the CDN serves.

Every helper returns the archive's bytes, ready to be served by the local
CDN.  Members are given as {name: bytes}; a name ending in "/" is a
directory entry.  Names are written exactly as given (no clean-up), so
archives with hostile member names can be built too.
"""

from __future__ import annotations

import io
import zipfile

# A small browser tree, as the installer expects to find it.
BROWSER = {
    "chrome": b"#!/bin/sh\necho murkpane\n",
    "chrome_sandbox": b"\x7fELF sandbox",
    "libEGL.so": b"\x7fELF egl",
    "libfoo.so.1": b"\x7fELF foo",
    "resources.pak": b"PAK resources",
    "locales/en-US.pak": b"PAK en-US",
}


def zip_bytes(members: dict[str, bytes], compression: int = zipfile.ZIP_DEFLATED) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        for name, data in members.items():
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = compression
            if name.endswith("/"):
                info.external_attr = 0o40755 << 16 | 0x10
                zf.writestr(info, b"")
            else:
                info.external_attr = 0o100644 << 16
                zf.writestr(info, data)
    return buf.getvalue()


def plain(files: dict[str, bytes] = BROWSER, wrapper: bool = True) -> bytes:
    """The browser tree inside a top-level "chromium/" directory, or at the root."""
    prefix = "chromium/" if wrapper else ""
    return zip_bytes({prefix + name: data for name, data in files.items()})


def wheel(members: dict[str, bytes], whl_name: str = "pkg-1.0-py3-none-any.whl",
          extra: dict[str, bytes] | None = None) -> bytes:
    """An outer zip holding one wheel (itself a zip) with the given members."""
    outer = {whl_name: zip_bytes(members)}
    outer.update(extra or {})
    return zip_bytes(outer, compression=zipfile.ZIP_STORED)


def prefixed_wheel(files: dict[str, bytes] = BROWSER, package: str = "pkg") -> bytes:
    """A wheel with the browser below <package>/chromium/ and a module beside it."""
    members = {f"{package}/__init__.py": b"# package\n"}
    members.update({f"{package}/chromium/{name}": data for name, data in files.items()})
    members[f"{package}-1.0.dist-info/METADATA"] = b"Name: pkg\n"
    return wheel(members)


def root_wheel(files: dict[str, bytes] = BROWSER) -> bytes:
    """A wheel with the browser tree at the wheel's root, under chromium/."""
    members = {f"chromium/{name}": data for name, data in files.items()}
    members["pkg-1.0.dist-info/METADATA"] = b"Name: pkg\n"
    return wheel(members)


def corrupt(files: dict[str, bytes] = BROWSER) -> bytes:
    """A zip that passes zipfile.is_zipfile but fails extraction (bad CRC).

    Members are stored uncompressed, so flipping one byte of a member's data
    leaves the structure intact and only the checksum wrong.
    """
    data = bytearray(zip_bytes({"chromium/" + n: d for n, d in files.items()}, zipfile.ZIP_STORED))
    marker = files["chrome"]
    at = bytes(data).index(marker)
    data[at] ^= 0xFF
    return bytes(data)


# ---- editing an archive's headers ------------------------------------------
#
# The three records of a zip archive, each field as (offset in the record,
# width in bytes), little-endian.  The central directory's "version" is the
# byte zipfile compares with the highest version it can extract.
FIELDS = {
    "local": {"version": (4, 1), "flags": (6, 2), "method": (8, 2), "crc": (14, 4),
              "csize": (18, 4), "size": (22, 4), "name_len": (26, 2), "extra_len": (28, 2)},
    "central": {"made_by": (4, 1), "system": (5, 1), "version": (6, 1), "flags": (8, 2),
                "method": (10, 2), "crc": (16, 4), "csize": (20, 4), "size": (24, 4),
                "name_len": (28, 2), "extra_len": (30, 2), "comment_len": (32, 2),
                "disk": (34, 2), "external": (38, 4), "offset": (42, 4)},
    "end": {"disk": (4, 2), "cd_disk": (6, 2), "disk_count": (8, 2), "count": (10, 2),
            "cd_size": (12, 4), "cd_offset": (16, 4), "comment_len": (20, 2)},
}
SIGNATURES = {"local": b"PK\x03\x04", "central": b"PK\x01\x02", "end": b"PK\x05\x06"}
FIXED = {"local": 30, "central": 46, "end": 22}


def field(data: bytes, at: int, kind: str, name: str) -> int:
    off, width = FIELDS[kind][name]
    return int.from_bytes(data[at + off:at + off + width], "little")


def headers(data: bytes) -> dict[str, list[int]]:
    """Where each record starts, as zipfile finds them: the end record (the
    last signature in the file), the central entries inside the directory's
    declared size, the local headers those entries point at.  Best effort on
    a damaged archive: what cannot be followed is left out."""
    found: dict[str, list[int]] = {"local": [], "central": [], "end": []}
    end = data.rfind(SIGNATURES["end"])
    if end < 0 or end + 22 > len(data):
        return found
    found["end"].append(end)
    cd_end = field(data, end, "end", "cd_offset") + field(data, end, "end", "cd_size")
    at = field(data, end, "end", "cd_offset")
    while at + 46 <= min(cd_end, len(data)) and data[at:at + 4] == SIGNATURES["central"]:
        found["central"].append(at)
        local = field(data, at, "central", "offset")
        if local + 30 <= len(data) and data[local:local + 4] == SIGNATURES["local"]:
            found["local"].append(local)
        at += 46 + sum(field(data, at, "central", n) for n in ("name_len", "extra_len", "comment_len"))
    return found


def put(data: bytes, at: int, kind: str, name: str, value: int) -> bytes:
    """The archive with one field of the record at `at` set to value (taken
    modulo the field's width)."""
    off, width = FIELDS[kind][name]
    value %= 1 << (8 * width)
    return data[:at + off] + value.to_bytes(width, "little") + data[at + off + width:]


def set_field(data: bytes, kind: str, name: str, value: int, index: int = 0) -> bytes:
    """One field of the index-th record of that kind (-1: the last) set."""
    return put(data, headers(data)[kind][index], kind, name, value)


def set_member_field(data: bytes, name: str, value: int, index: int = 0) -> bytes:
    """The same field set in a member's central entry and its local header."""
    at = headers(data)["central"][index]
    local = field(data, at, "central", "offset")
    data = put(data, at, "central", name, value)
    if name in FIELDS["local"] and data[local:local + 4] == SIGNATURES["local"]:
        data = put(data, local, "local", name, value)
    return data


def resize_stored(data: bytes, index: int, size: int) -> bytes:
    """A stored member's data taken as `size` bytes from where it starts (into
    what follows it, or stopping short of it), its sizes and CRC to match."""
    import zlib
    at = headers(data)["central"][index]
    local = field(data, at, "central", "offset")
    start = local + 30 + field(data, local, "local", "name_len") + field(data, local, "local", "extra_len")
    for name, value in (("csize", size), ("size", size), ("crc", zlib.crc32(data[start:start + size]))):
        data = set_member_field(data, name, value, index)
    return data


def before_end(data: bytes, junk: bytes, in_directory: bool = True) -> bytes:
    """Junk just before the end record, counted in the central directory's
    size or (in_directory False) left outside it."""
    end = headers(data)["end"][0]
    data = data[:end] + junk + data[end:]
    if in_directory:
        data = put(data, end + len(junk), "end", "cd_size", field(data, end + len(junk), "end", "cd_size") + len(junk))
    return data


def with_comment(data: bytes, comment: bytes, length: int | None = None) -> bytes:
    """The archive with `comment` appended as its comment; `length` is the
    length the end record claims (by default the comment's)."""
    end = headers(data)["end"][0]
    data = put(data, end, "end", "comment_len", len(comment) if length is None else length)
    return data[:end + 22] + comment
