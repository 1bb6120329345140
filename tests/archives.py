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
