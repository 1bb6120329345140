"""The three things `setup` puts into a home -- the browser build, the font
pack, the GeoLite2 database -- as the commands find and show them."""

from __future__ import annotations

import argparse
import contextlib
import os
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any, Dict, Iterator, List, NamedTuple, Optional

OS_TYPES = ("windows", "macos", "linux")
ITEMS = ("browser", "fonts", "geolite2")


def item_doc(**values: Any) -> Dict[str, Any]:
    """One item in --json, the same shape in setup, setup --dry-run and status:

    ok, state            whether the item is fine, and what became of it (or is)
    path                 where it is: the browser executable, the fonts directory, the database
    version, build       the browser's installed version and build
    target               the browser's target: {"version", "build"}
    installed_at         when the browser was installed (ISO 8601 with its UTC offset)
    files                font files per OS type
    age_days             the database's age
    download             what is (or would be) downloaded: {"url" (key masked), "size" (bytes)}
    downloaded           bytes this run downloaded
    installed_by         state installed_by_another: the PID of the run that put it in place,
                         which this one waited for (None when it did not wait)
    code, error          a failure's stable code and its line
    warnings             warning lines
    """
    doc: Dict[str, Any] = {"ok": True, "state": None, "path": None, "version": None, "build": None,
                           "target": None, "installed_at": None, "files": None, "age_days": None,
                           "download": None, "downloaded": None, "installed_by": None, "code": None,
                           "error": None, "warnings": []}
    unknown = set(values) - set(doc)
    if unknown:
        raise KeyError(f"not an item field: {sorted(unknown)}")
    doc.update(values)
    if doc["installed_at"] is not None:
        doc["installed_at"] = with_offset(doc["installed_at"])
    return doc


def with_offset(iso: Any) -> Any:
    """An ISO 8601 time with its UTC offset: the installed-version record
    keeps local time without one, which is read as this machine's local
    time (2026-12-13T09:34:40.466+01:00)."""
    try:
        when = datetime.fromisoformat(str(iso))
    except ValueError:
        return iso
    return when.astimezone().isoformat() if when.tzinfo is None else when.isoformat()


@contextlib.contextmanager
def imported_on_use(name: str) -> Iterator[None]:
    """Within the block, an import of module `name` binds a stand-in that
    imports the real module at its first use, and forwards to it: for a
    command that imports a module that imports `name` at its start and may
    never use it (`status` reads files; the library's freshen imports
    requests, whose import costs about 100 ms).  After the block the name
    imports as ever."""
    import importlib
    import sys
    import types

    if name in sys.modules:
        yield
        return

    class OnUse(types.ModuleType):
        def __getattr__(self, attr: str) -> Any:
            return getattr(importlib.import_module(name), attr)

    sys.modules[name] = OnUse(name)
    try:
        yield
    finally:
        if isinstance(sys.modules.get(name), OnUse):
            del sys.modules[name]


def add_install_dir(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--install-dir", type=Path, default=None, metavar="DIR",
                        help="where the browser build and the GeoLite2 database live "
                             "(default: the package home, $VELMORA_HOME or ~/.velmora); "
                             "the font pack always goes to the package's fonts directory")


def install_dir(args: argparse.Namespace) -> Path:
    from velmora import paths

    return Path(args.install_dir) if args.install_dir is not None else Path(paths.get_home())


def installed_record(vm: Any) -> "tuple[Optional[Dict[str, Any]], Optional[str]]":
    """(the installed record, None), or (None, why the record file holds
    none): valid JSON that is no object fails the library's read with
    TypeError, and every update check with it, until the file is replaced."""
    try:
        return vm.get_installed_version(), None
    except TypeError as exc:
        return None, f"{vm.version_file} holds no installed record ({exc})"


def label(record: Optional[Dict[str, Any]]) -> str:
    """v1.2.0 build 7, from an installed record or a target."""
    if not record or record.get("version") in (None, ""):
        return "unknown"
    text = f"v{record['version']}"
    if record.get("build") is not None:
        text += f" build {record['build']}"
    return text


def font_counts(fonts_dir: Path) -> Dict[str, int]:
    """Regular files below each OS subdirectory of the fonts directory."""
    counts = {}
    for os_type in OS_TYPES:
        sub = fonts_dir / os_type
        counts[os_type] = sum(1 for p in sub.rglob("*") if p.is_file()) if sub.is_dir() else 0
    return counts


def font_snapshot(fonts_dir: Path) -> Dict[str, int]:
    """Modification times of the files below the OS subdirectories: an
    extraction rewrites them, so a changed snapshot means a download."""
    snap = {}
    for os_type in OS_TYPES:
        sub = fonts_dir / os_type
        if sub.is_dir():
            for p in sub.rglob("*"):
                with contextlib.suppress(OSError):
                    if p.is_file():
                        snap[str(p)] = p.stat().st_mtime_ns
    return snap


def mtime(path: Path) -> Optional[float]:
    try:
        return path.stat().st_mtime
    except OSError:
        return None


def age(path: Path) -> Optional[timedelta]:
    when = mtime(path)
    return None if when is None else datetime.now() - datetime.fromtimestamp(when)


def ago(seconds: float) -> str:
    """3 min, 5 h, 2 days."""
    seconds = max(0.0, seconds)
    if seconds < 90:
        return f"{int(seconds)} s"
    if seconds < 90 * 60:
        return f"{int(seconds // 60)} min"
    if seconds < 48 * 3600:
        return f"{int(seconds // 3600)} h"
    return f"{int(seconds // 86400)} days"


def local_time(iso: Any) -> str:
    """An ISO 8601 time (as the installed-version record keeps it) as people
    read it: 2026-12-13 09:34, in local time."""
    try:
        when = datetime.fromisoformat(str(iso))
    except ValueError:
        return str(iso)
    if when.tzinfo is not None:
        when = when.astimezone()
    return when.strftime("%Y-%m-%d %H:%M")


def tree_size(path: Path) -> int:
    """Bytes of a file, or of everything below a directory (0 when it is gone)."""
    total = 0
    try:
        if path.is_symlink() or not path.is_dir():
            return path.lstat().st_size
    except OSError:
        return 0
    for root, dirs, files in os.walk(path):
        for name in files + dirs:
            with contextlib.suppress(OSError):
                total += os.lstat(os.path.join(root, name)).st_size
    return total


_UNITS = ("kB", "MB", "GB", "TB")


def size(n: float) -> str:
    """Bytes as people read them: 812 B, 2.5 kB, 3.0 MB, 144 MB, 1.2 GB.

    In units of 1024, as the library's own lines count ("Download complete!
    (144 MB)" is 144 * 1048576 bytes and more), and cut rather than rounded,
    so that a figure never says more than there is: one decimal below 100,
    none from 100 on."""
    n = max(0, int(n))
    if n < 1024:
        return f"{n} B"
    value, unit = n / 1024, _UNITS[0]
    for unit in _UNITS:
        if value < 1024 or unit == _UNITS[-1]:
            break
        value /= 1024
    if value < 100:
        return f"{int(value * 10) / 10:.1f} {unit}"
    return f"{int(value)} {unit}"


def kept_partials(install_dir: Path, fonts_dir: Path) -> "list[tuple[str, Path, int]]":
    """(item, file, bytes) of each partial download kept for the next run to
    continue: a file with its <name>.part.json beside it, where the library
    keeps the browser archive, the font pack and the database."""
    places = {"browser": install_dir / ".chromium-download", "fonts": fonts_dir.parent,
              "geolite2": install_dir / "data"}
    found = []
    for item, place in places.items():
        with contextlib.suppress(OSError):
            for sidecar in sorted(place.glob("*.part.json")):
                partial = sidecar.with_name(sidecar.name.removesuffix(".part.json"))
                with contextlib.suppress(OSError):
                    if partial.stat().st_size > 0:
                        found.append((item, partial, partial.stat().st_size))
    return found


# What the installer keeps beside .version: the files it put into the
# browser tree, with their sizes, CRC-32s and modes (see freshen_chromium.cpp).
FILES_RECORD = ".version-files.json"


class TreeCheck(NamedTuple):
    files: int           # files the record lists
    differs: List[str]   # one text per file that differs ("chrome: 1234 bytes, installed 5678")


def tree_differences(install_dir: Path, crc: bool = False) -> Optional[TreeCheck]:
    """How the browser tree differs from what was installed; None when no
    record of the installed files describes the tree in place (installed by
    an earlier version, or put there by hand).  Sizes and modes cost a stat
    per file; with `crc` every file is read for its CRC-32 too."""
    import json
    import stat
    import zlib

    chromium = install_dir / "chromium"
    try:
        with open(install_dir / FILES_RECORD) as f:
            record = json.load(f)
        tree = record["tree"]
        files = record["files"]
        st = os.lstat(chromium)
        if not stat.S_ISDIR(st.st_mode) or (tree["dev"], tree["ino"]) != (st.st_dev, st.st_ino):
            return None
    except (OSError, ValueError, KeyError, TypeError):
        return None
    differs = []
    for path, expected, expected_crc, executable in files:
        where = chromium / path
        try:
            st = os.lstat(where)
        except OSError:
            differs.append(f"{path}: missing")
            continue
        if not stat.S_ISREG(st.st_mode):
            differs.append(f"{path}: not a file")
        elif st.st_size != expected:
            differs.append(f"{path}: {st.st_size} bytes, installed {expected}")
        elif executable and not st.st_mode & stat.S_IXUSR:
            differs.append(f"{path}: not executable")
        elif crc:
            value = 0
            try:
                with open(where, "rb") as f:
                    while chunk := f.read(1 << 20):
                        value = zlib.crc32(chunk, value)
            except OSError as exc:
                differs.append(f"{path}: cannot be read ({exc.strerror or exc})")
                continue
            if value != expected_crc:
                differs.append(f"{path}: its content differs (CRC-32 {value:08x}, installed {expected_crc:08x})")
    return TreeCheck(len(files), differs)


def geolite2_path(install_dir: Path) -> Path:
    return install_dir / "data" / "GeoLite2-City.mmdb"


@contextlib.contextmanager
def rebound(module: Any, name: str, value: Any) -> Iterator[None]:
    """`module.name` is `value` for the length of the block."""
    missing = object()
    old = getattr(module, name, missing)
    setattr(module, name, value)
    try:
        yield
    finally:
        if old is missing:
            delattr(module, name)
        else:
            setattr(module, name, old)
