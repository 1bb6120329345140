"""The package's directories.  Nothing here creates a directory."""

import os
from pathlib import Path


def get_home() -> Path:
    """The package home: ``$VELMORA_HOME``, else the configuration file's
    ``home`` (`velmora.config`), else ``~/.velmora``."""
    value = os.environ.get("VELMORA_HOME", "").strip()
    if not value:
        from velmora import config

        value = config.FILE_HOME
    return Path(value).expanduser() if value else Path.home() / ".velmora"


def get_fonts_dir() -> Path:
    """The font pack directory below the package home."""
    return get_home() / "fonts"
