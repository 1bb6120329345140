"""Automatic download, extraction and installation of the latest murkpane Chromium
build when a new version is detected; the font pack and the GeoLite2-City database.

A failure the caller must handle is raised as velmora.errors.VelmoraError, a
RuntimeError with the failure's stable `code` and the error behind it as
`__cause__` (ensure_latest_chromium, ensure_fonts, download_fonts,
ensure_geolite2_db, download_geolite2_db, AutoUpdater.get_chromium_path).

While the environment variable VELMORA_BUNDLE names a bundle (a directory
that _make_bundle, `velmora download`, filled), the three items are installed
from it with no network: ensure_latest_chromium installs the bundle's build
when it is not the one installed (force: also when it is, or is older),
ensure_fonts and ensure_geolite2_db take the bundle's font pack and database
where they would download theirs."""

import logging
import threading
from os import PathLike
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Union

from .buildbook import VersionManager

_PathArg = Union[str, PathLike[str]]

logger: logging.Logger

#: Where the GeoLite2-City database is downloaded from (rebind to change).
GEOLITE2_URL: str
#: Age in days after which the local database is replaced.
GEOLITE2_FRESHNESS_DAYS: int
#: Called as progress_hook(what, done, total) while a download runs, when not None:
#: what is "chromium", "fonts" or "geolite2", done the bytes so far, total the
#: expected bytes or None when unknown.
progress_hook: Optional[Callable[[str, int, Optional[int]], object]]
#: Base URL of the package CDN (from velmora.config).
CDN_BASE_URL: str
#: Key appended to CDN download URLs (from velmora.config).
API_KEY: str

_update_checked: bool
_fonts_thread_lock: threading.Lock
_fonts_downloaded_this_process: bool

class AutoUpdater:
    """Handles automatic updates of the Chromium binary."""

    buildbook: VersionManager
    install_dir: Path
    chromium_dir: Path

    def __init__(self, install_dir: Optional[_PathArg] = None) -> None: ...
    def check_and_update(self, force: bool = False) -> bool: ...
    def get_chromium_path(self) -> Path: ...
    def _get_chrome_binary_path(self) -> Optional[Path]: ...
    def download_and_extract(self, file_info: Dict[str, Any]) -> bool: ...

def ensure_latest_chromium(install_dir: Optional[_PathArg] = None, force: bool = False) -> Path: ...
def ensure_fonts(force: bool = False) -> Path: ...
def download_fonts(force: bool = False) -> Path: ...
def _fonts_are_cached(fonts_base: Path) -> bool: ...
def _do_download_fonts(fonts_base: Path) -> Path: ...
def ensure_geolite2_db(install_dir: Optional[_PathArg] = None, force: bool = False) -> Path: ...
def download_geolite2_db(install_dir: Optional[_PathArg] = None, force: bool = False) -> Path: ...
def _mask_secrets(text: str) -> str: ...
def _make_bundle(to: _PathArg, platforms: Optional[List[str]] = None) -> Dict[str, Any]: ...
def _mmdb_problem(path: Path) -> Optional[str]: ...
