"""The type stubs (.pyi) and py.typed: a type checker sees the documented
signatures, accepts correct use, rejects wrong use, and the stubs agree with
the built modules (mypy's stubtest imports them and compares)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from reaper import run_in_group

from velmora import mitm
from velmora.updater import freshen

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "python" / "src"

GOOD = '''\
from pathlib import Path
from typing import Dict, List, Optional, Tuple, Any

from velmora import mitm
from velmora.errors import VelmoraError
from velmora.updater import buildbook, freshen
from velmora.updater.buildbook import VersionManager
from velmora.updater.freshen import AutoUpdater

buildbook.MANIFEST_CACHE_TTL = 0
freshen.GEOLITE2_URL = "http://127.0.0.1:8000/GeoLite2-City.mmdb"
days: int = freshen.GEOLITE2_FRESHNESS_DAYS

vm = VersionManager("/tmp/x")
vm2 = VersionManager(Path("/tmp/x"))
home: Path = VersionManager().install_dir
os_type: str = vm.detect_os()
arch: str = vm.detect_arch()
expected: Path = vm._get_expected_chrome_binary(os_type)
record: Optional[Dict[str, Any]] = vm.get_installed_version()
vm.save_installed_version({"version": "1.0.0", "build": 3})
manifest: Optional[Dict[str, Any]] = vm.fetch_manifest()
version: Optional[str] = vm.get_target_version()
build: Optional[int] = vm.get_target_build()
needed, info = vm.needs_update(os_type)
flag: bool = needed
if info is not None:
    url: Optional[str] = vm.get_download_url(info)
    name = info["name"]
details: Dict[str, Any] = vm.get_download_info("linux", "1.0.0")

updater = AutoUpdater(install_dir="/tmp/x")
checked: bool = updater.check_and_update(force=True)
exe: Path = updater.get_chromium_path()
maybe: Optional[Path] = updater._get_chrome_binary_path()
ok: bool = updater.download_and_extract(details)
owned: VersionManager = updater.buildbook
browser: Path = freshen.ensure_latest_chromium(Path("/tmp/x"), force=False)
fonts: Path = freshen.ensure_fonts(force=True)
fonts2: Path = freshen.download_fonts()
cached: bool = freshen._fonts_are_cached(fonts)
db: Path = freshen.ensure_geolite2_db("/tmp/x", True)
db2: Path = freshen.download_geolite2_db(install_dir=None)
try:
    freshen.ensure_fonts()
except VelmoraError as failure:
    code: str = failure.code
    cause: Optional[BaseException] = failure.__cause__
    also: RuntimeError = failure

urls: Tuple[str, str] = mitm.start_mitmproxy("http://u:p@h:1", port=9000, web_port=9001)
proxy, web = mitm.start_mitmproxy("http://h:1")
running: bool = mitm.is_mitmproxy_running()
mitm.stop_mitmproxy()
pin: Optional[str] = mitm.get_mitmproxy_ca_spki_hash()
switches: List[str] = mitm.get_mitm_launch_args() + ["--proxy-server=" + proxy]
mitm.setup_mitmproxy_ssl_trust()
port: int = mitm.MITM_PORT + mitm.MITM_WEB_PORT
script: Path = mitm._MITM_SCRIPT
files: str = mitm.MITM_PID_FILE + mitm.MITM_CA_CERT + mitm.MITM_WEB_PASSWORD
'''

# (line of the misuse, a piece of mypy's complaint)
BAD = [
    ("from velmora import mitm", None),
    ("from velmora.updater import buildbook, freshen", None),
    ("vm = buildbook.VersionManager()", None),
    ("v: int = vm.get_target_version()", "Incompatible types in assignment"),
    ("vm.needs_update(None)", 'incompatible type "None"'),
    ("vm.needs_update()", "Missing positional argument"),
    ("vm.detect_platform()", 'has no attribute "detect_platform"'),
    ("freshen.ensure_fonts(force=True, retries=3)", 'Unexpected keyword argument "retries"'),
    ("freshen.ensure_latest_chromium(3)", 'incompatible type "int"'),
    ("p: str = freshen.ensure_geolite2_db()", 'Incompatible types in assignment (expression has type "Path"'),
    ('freshen.GEOLITE2_URL = 5', "Incompatible types in assignment"),
    ('mitm.start_mitmproxy("http://h:1", 9000)', "Too many positional arguments"),
    ('mitm.start_mitmproxy(upstream="http://h:1")', 'Unexpected keyword argument "upstream"'),
    ("n: int = mitm.get_mitm_launch_args()", "Incompatible types in assignment"),
    ("h: str = mitm.get_mitmproxy_ca_spki_hash()", "Incompatible types in assignment"),
    ("x = mitm.MITM_PORT + mitm.MITM_CA_CERT", "Unsupported operand types"),
    ("from velmora.errors import VelmoraError", None),
    ("c: int = VelmoraError('x').code", "Incompatible types in assignment"),
    ("VelmoraError('x', code=7)", 'incompatible type "int"'),
]


def run_mypy(cwd: Path, *targets: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, MYPYPATH=str(SRC))
    env.pop("PYTHONPATH", None)
    return run_in_group(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(cwd / ".mypy_cache"), "--python-executable", sys.executable, *targets],
        cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def test_mypy_accepts_correct_use_and_rejects_misuse(tmp_path):
    (tmp_path / "good_user.py").write_text(GOOD)
    (tmp_path / "bad_user.py").write_text("\n".join(line for line, _ in BAD) + "\n")
    result = run_mypy(tmp_path, "good_user.py", "bad_user.py")
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert [line for line in lines if line.startswith("good_user.py")] == []
    for number, (line, complaint) in enumerate(BAD, start=1):
        found = [m for m in lines if m.startswith(f"bad_user.py:{number}: error:")]
        if complaint is None:
            assert found == [], line
        else:
            assert any(complaint in m for m in found), (line, found)


def test_the_command_line_type_checks_against_the_stubs(tmp_path):
    result = run_mypy(tmp_path, "-m", "velmora.__main__", "-p", "velmora._cli")
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_command_module_is_checked_against_the_interface():
    """mypy checks the modules of COMMAND_MODULES against CommandModule:
    every command of the table is among them."""
    import ast

    import velmora._cli.command
    from velmora.__main__ import COMMANDS

    tree = ast.parse(Path(velmora._cli.command.__file__).read_text())
    [checked] = [node.value for node in ast.walk(tree)
                 if isinstance(node, ast.AnnAssign) and getattr(node.target, "id", "") == "COMMAND_MODULES"]
    assert {f"velmora._cli.{name.id}" for name in checked.elts} == {command.module for command in COMMANDS}


@pytest.mark.parametrize("module", [
    "velmora.updater.buildbook",
    "velmora.updater.freshen",
    "velmora.mitm",
])
def test_stubs_match_the_built_module(module, tmp_path):
    env = dict(os.environ, MYPYPATH=str(SRC), PYTHONPATH=str(SRC))
    result = run_in_group(
        [sys.executable, "-m", "mypy.stubtest", module, "--mypy-config-file", os.devnull],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"Success: no issues found in 1 module", result.stdout)

