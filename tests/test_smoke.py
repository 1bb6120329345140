"""The three modules import and expose their public names."""

import importlib
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

pytestmark = pytest.mark.arch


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


@pytest.mark.parametrize("module", ["velmora.updater.buildbook", "velmora.updater.freshen", "velmora.mitm"])
def test_module_is_built_for_the_running_interpreter(module):
    # The library imported is this interpreter's build, and its initialisation
    # finds the version it was built for: no mismatch warning.
    mod = importlib.import_module(module)
    assert mod.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    src = Path(mod.__file__).resolve().parents[2 if module.count(".") == 2 else 1]
    child = subprocess.run(
        [sys.executable, "-W", "error::RuntimeWarning", "-c", f"import {module}"],
        env=dict(os.environ, PYTHONPATH=str(src)), capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
