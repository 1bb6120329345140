"""The three modules import and expose their public names."""

import importlib

import pytest


@pytest.mark.parametrize(
    "module, names",
    [
        ("velmora.updater.buildbook", ["VersionManager", "MANIFEST_CACHE_TTL", "logger"]),
        ("velmora.updater.freshen", ["AutoUpdater", "ensure_latest_chromium", "ensure_fonts", "ensure_geolite2_db"]),
        ("velmora.mitm", []),
    ],
)
def test_module_imports(module, names):
    mod = importlib.import_module(module)
    for name in names:
        assert hasattr(mod, name), name
