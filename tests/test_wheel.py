"""The wheel: the documented wheel command (scripts/wheel.sh) builds it for
the running interpreter, tagged manylinux_2_28 and accepted as such by
auditwheel; it holds the package and nothing of the sources, with its
metadata (license, supported versions, the mitm extra); it installs into a
fresh virtual environment made with the same interpreter, and the installed
`velmora` works there: `--version`, `setup` against the demo CDN, `status`,
`mitm args`, mitm.sh where the installed mitm module looks for it, and the
stubs for a type checker.

The build compiles the three modules, so this is slow (a minute or two)."""

from __future__ import annotations

import json
import os
import platform
import pwd
import re
import shutil
import stat
import subprocess
import sys
import sysconfig
import tomllib
import zipfile
from pathlib import Path
from urllib.parse import quote

import pytest
import requests
from packaging.requirements import Requirement

from proxy_upstream import UpstreamProxy
from reaper import reap_orphans  # noqa: F401 - fixture
from test_mitm_e2e import PID_FILE, find_mitmweb, free_port
from velmora.updater import freshen

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
import demo_cdn  # noqa: E402
from reaper import run_in_group  # noqa: E402

pytestmark = [pytest.mark.wheel, pytest.mark.slow]

SOABI = sysconfig.get_config_var("EXT_SUFFIX")  # .cpython-312-x86_64-linux-gnu.so
# The package's own files as the source tree has them (its C++ and what
# builds leave there excepted), and the three built modules.
PACKAGE_FILES = {
    p.relative_to(ROOT / "python/src").as_posix() for p in (ROOT / "python/src/velmora").rglob("*")
    if p.is_file() and "__pycache__" not in p.parts and p.suffix not in (".cpp", ".h", ".so")
} | {f"velmora/mitm{SOABI}", f"velmora/updater/buildbook{SOABI}", f"velmora/updater/freshen{SOABI}"}
IGNORED = shutil.ignore_patterns(".git", ".venv*", "build", "dist", "demo-run", "__pycache__",
                                 ".pytest_cache", ".mypy_cache", ".benchmarks")


# Time limits, from times measured on a loaded 2-core machine with a wide
# margin: building the wheel took 1-4 minutes (Zig's cache warm or cold),
# a command (pip installing the wheel, `velmora setup`) under a second to
# half a minute natively and up to 5 minutes under emulation (the arm64 run).
BUILD_LIMIT = 3600
COMMAND_LIMIT = 1800


def run(cmd: list, **kw) -> subprocess.CompletedProcess:
    kw.setdefault("timeout", COMMAND_LIMIT)
    result = run_in_group([str(c) for c in cmd], capture_output=True, text=True, **kw)
    assert result.returncode == 0, f"{cmd}\n{result.stdout}\n{result.stderr}"
    return result


def clean_env(**extra: str) -> dict:
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VELMORA_", "PYTHON", "MYPY")) and k not in ("MURKPANE_BUILD_VERSION", "VIRTUAL_ENV")}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    """The wheel for this interpreter, built by scripts/wheel.sh from a copy of
    the repository in which stale build products lie next to the sources
    (they must stay out); or the one $VELMORA_TEST_WHEEL names."""
    given = os.environ.get("VELMORA_TEST_WHEEL")
    if given:  # built by the test command, once for all the tests of its run
        return Path(given)
    base = tmp_path_factory.mktemp("wheel")
    src = base / "src"
    shutil.copytree(ROOT, src, ignore=IGNORED, symlinks=True)
    (src / "python/src/velmora" / f"stale{SOABI}").write_bytes(b"not a module")
    (src / "python/src/velmora/updater" / f"freshen_old{SOABI}").write_bytes(b"not a module")
    out = base / "dist"
    # The script works in this environment, which has the build requirements
    # (scikit-build-core, cmake, ninja, auditwheel; Zig is the machine's).
    version = "%d.%d" % sys.version_info[:2]
    venv_var = "VELMORA_VENV" if version == "3.12" else "VELMORA_VENV_" + version.replace(".", "_")
    # (The machine's caches: Zig's would start cold in the copy's own.)
    cache = {k: os.environ[k] for k in ("VELMORA_CACHE_DIR", "VELMORA_ZIG_CACHE") if k in os.environ}
    run(["bash", src / "scripts/wheel.sh", "--werror", "--out", out, version], timeout=BUILD_LIMIT,
        env=clean_env(**{venv_var: sys.prefix}, **cache))
    wheels = list(out.glob("velmora-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory) -> Path:
    """A fresh virtual environment with the wheel installed (requests comes from
    the index); or the one $VELMORA_TEST_VENV names, where the test command
    installed it (the emulated arm64 run: a venv made there takes minutes)."""
    given = os.environ.get("VELMORA_TEST_VENV")
    if given:
        return Path(given)
    env_dir = tmp_path_factory.mktemp("venv") / "v"
    run([sys.executable, "-m", "venv", env_dir])
    run([env_dir / "bin/python", "-m", "pip", "install", "-q", "--disable-pip-version-check", wheel],
        env=clean_env())
    return env_dir


@pytest.fixture(scope="module")
def demo_content(tmp_path_factory) -> Path:
    """The demo CDN's first release, made once for the module (under emulation
    making it takes half a minute)."""
    root = tmp_path_factory.mktemp("demo") / "cdn"
    demo_cdn.DemoCDN(root).prepare(browser="stub")
    return root


@pytest.fixture
def demo(demo_content, tmp_path) -> demo_cdn.DemoCDN:
    """A demo CDN of this test's own, serving a copy of that release."""
    shutil.copytree(demo_content, tmp_path / "cdn", symlinks=True)
    return demo_cdn.DemoCDN(tmp_path / "cdn")


def test_wheel_is_manylinux_2_28(wheel):
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    assert wheel.name == f"velmora-0.1.0-{tag}-{tag}-manylinux_2_28_{platform.machine()}.whl"
    show = run([Path(sys.executable).parent / "auditwheel", "show", wheel]).stdout
    found = re.search(r'consistent with the following platform tag: "manylinux_2_(\d+)_',
                      " ".join(show.split()))
    assert found and int(found.group(1)) <= 28, show


def test_wheel_metadata(wheel):
    with zipfile.ZipFile(wheel) as zf:
        metadata = zf.read("velmora-0.1.0.dist-info/METADATA").decode()
        license_text = zf.read("velmora-0.1.0.dist-info/licenses/LICENSE").decode()
    headers, _, description = metadata.partition("\n\n")
    fields = [tuple(line.split(": ", 1)) for line in headers.splitlines()]
    assert ("License-Expression", "MIT") in fields and license_text.startswith("MIT License")
    assert ("Requires-Python", "<3.16,>=3.12") in fields or ("Requires-Python", ">=3.12,<3.16") in fields
    assert ("Author", "velmora maintainers") in fields
    for version in ("3.12", "3.13", "3.14", "3.15"):
        assert ("Classifier", f"Programming Language :: Python :: {version}") in fields
    # the mitm extra's range of mitmproxy versions, as pyproject.toml gives it
    [mitm] = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]["mitm"]
    assert Requirement(f'{mitm}; extra == "mitm"') in [Requirement(v) for k, v in fields if k == "Requires-Dist"]
    assert description.startswith("# velmora")
    assert "Writing module code" not in description  # contributors' matters live in CONTRIBUTING.md


def test_wheel_holds_the_package_and_no_sources(wheel):
    with zipfile.ZipFile(wheel) as zf:
        infos = {i.filename: i for i in zf.infolist() if not i.is_dir()}  # (auditwheel adds directories)
    names = set(infos)
    script = "velmora-0.1.0.data/data/lib/devops/mitm.sh"
    metadata = {n for n in names if n.startswith("velmora-0.1.0.dist-info/")}
    assert names - metadata == PACKAGE_FILES | {script, script.replace("mitm.sh", "mitm_secrets.py")}
    assert not [n for n in names if n.endswith((".cpp", ".h", ".o"))]
    assert (infos[script].external_attr >> 16) & 0o111, "mitm.sh must stay executable"
    entry_points = zipfile.ZipFile(wheel).read("velmora-0.1.0.dist-info/entry_points.txt").decode()
    assert "velmora = velmora.__main__:main" in entry_points


def test_installed_mitm_finds_its_script(venv, tmp_path):
    probe = ("import velmora.mitm as m, pathlib; "
             "print(m.__file__); print(m._MITM_SCRIPT)")
    out = run([venv / "bin/python", "-c", probe], cwd=tmp_path,
              env=clean_env(HOME=str(tmp_path))).stdout.splitlines()
    module_file, script = Path(out[0]), Path(out[1])
    assert module_file.is_relative_to(venv / "lib"), "imported from the source tree"
    assert script == venv / "lib" / "devops" / "mitm.sh"
    assert script.is_file() and script.stat().st_mode & stat.S_IXUSR

    status = run([venv / "bin/velmora", "mitm", "status"], cwd=tmp_path,
                 env=clean_env(HOME=str(tmp_path))).stdout
    assert f"script:         {script}\n" in status

    # The installed script passes the module's trust check and runs: with no
    # mitmweb to start it fails on its own.
    # The package logs through a NullHandler: the program shows its records
    # once it configures logging.
    probe = ("import logging; logging.basicConfig()\n"
             "import velmora.mitm as m\n"
             "m.MITM_PID_FILE = '/nonexistent/mitmproxy.pid'\n"
             "try:\n    m.start_mitmproxy('http://h:1', port=1, web_port=2)\n"
             "except RuntimeError as e:\n    print(e)\n")
    started = run([venv / "bin/python", "-c", probe], cwd=tmp_path,
                  env=clean_env(HOME=str(tmp_path), VELMORA_MITMWEB=str(tmp_path / "no-mitmweb")))
    assert started.stdout == "Failed to start mitmproxy\n"
    assert "no-mitmweb is not an executable file" in started.stderr


def test_installed_mitm_args(venv, tmp_path):
    """No mitmproxy CA in this HOME: no switch, unless the blanket one is asked for."""
    env = clean_env(HOME=str(tmp_path))
    refused = subprocess.run([venv / "bin/velmora", "mitm", "args"], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=120)
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr.startswith("velmora: error: no mitmproxy CA yet (")
    result = run([venv / "bin/velmora", "mitm", "args", "--allow-insecure"], cwd=tmp_path, env=env)
    assert result.stdout == "--ignore-certificate-errors\n"


@pytest.mark.e2e
@pytest.mark.usefixtures("machine_pid_file", "reap_orphans")
def test_another_user_runs_mitmproxy_from_the_root_owned_install(venv, tmp_path, cdn):
    """User nobody starts and stops a real mitmweb with root's installation:
    mitm.sh is root's, executable and trusted, so it runs as it is -- a
    change of its mode, which only its owner may make, would fail.  The
    upstream demands the credentials that come in VELMORA_MITM_UPSTREAM_AUTH."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")
    setpriv = shutil.which("setpriv")
    mitmweb = find_mitmweb()
    if setpriv is None or mitmweb is None:
        pytest.skip("needs setpriv and mitmweb")
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user nobody")
    if PID_FILE.exists():
        pytest.fail(f"{PID_FILE} is there: a mitmproxy from elsewhere; stop it first")
    script = venv / "lib" / "devops" / "mitm.sh"
    before = script.stat()
    assert before.st_uid == 0 and stat.S_IMODE(before.st_mode) == 0o755
    home = tmp_path / "nobody"
    home.mkdir()
    os.chown(home, nobody.pw_uid, nobody.pw_gid)
    # The interpreters of this machine may lie below a directory only root
    # may enter (a pyenv in /root): the user may read and search everywhere,
    # and nothing more -- it may not change a mode or write what is not its own.
    as_nobody = [setpriv, f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
                 "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]
    port, web_port = free_port(), free_port()
    pid = 0
    with UpstreamProxy("nobody", "pw:of/nobody") as up:
        env = clean_env(HOME=str(home), VELMORA_HOME=str(home / "velmora"), VELMORA_MITMWEB=mitmweb,
                        VELMORA_MITM_UPSTREAM_AUTH="nobody:" + quote(up.password, safe=""))
        try:
            started = run([*as_nobody, venv / "bin/velmora", "mitm", "start", f"http://127.0.0.1:{up.port}",
                           "--port", port, "--web-port", web_port], cwd=home, env=env)
            pid = int(PID_FILE.read_text())
            assert Path(f"/proc/{pid}").stat().st_uid == nobody.pw_uid
            token = (home / "velmora" / ".mitm_web_token").read_text().strip()
            assert started.stdout == (f"proxy:  http://127.0.0.1:{port}\n"
                                      f"web UI: http://localhost:{web_port}/?token={token}\n")
            assert script.stat().st_mode == before.st_mode and script.stat().st_uid == 0

            session = requests.Session()
            session.trust_env = False
            origin = cdn.route("/nobody", b"through nobody's proxy\n")
            r = session.get(origin, proxies={"http": f"http://127.0.0.1:{port}"}, timeout=30)
            assert (r.status_code, r.text) == (200, "through nobody's proxy\n")
            assert up.seen and all(ok for _, _, ok in up.seen)

            stopped = run([*as_nobody, venv / "bin/velmora", "mitm", "stop"], cwd=home, env=env)
            assert stopped.stdout == f"mitmproxy stopped (pid {pid})\n"
            assert not PID_FILE.exists()
        finally:
            if pid and Path(f"/proc/{pid}").exists():
                os.kill(pid, 9)
            if PID_FILE.exists() and pid and PID_FILE.read_text().strip() == str(pid):
                PID_FILE.unlink()


@pytest.mark.arch
def test_installed_setup_against_the_demo_cdn(venv, demo, tmp_path):
    cdn = demo
    with cdn.start():
        home = tmp_path / "home"
        env = clean_env(HOME=str(tmp_path), VELMORA_HOME=str(home), **cdn.env())
        first = run([venv / "bin/velmora", "setup"], cwd=tmp_path, env=env)
        assert f"Browser:  {home / 'chromium' / 'chrome'}  (installed v1.0.0 build 1)\n" in first.stdout
        assert f"GeoLite2: {home / 'data' / 'GeoLite2-City.mmdb'}  (downloaded)\n" in first.stdout
        assert "(downloaded: windows" in first.stdout
        cdn.publish("1.1.0", 2)
        second = run([venv / "bin/python", "-m", "velmora", "setup"], cwd=tmp_path, env=env)
        assert "(updated v1.0.0 build 1 -> v1.1.0 build 2)" in second.stdout
        status = json.loads(run([venv / "bin/velmora", "status", "--json"], cwd=tmp_path, env=env).stdout)
        assert status["items"]["browser"]["path"] == str(home / "chromium" / "chrome")


@pytest.mark.arch
def test_installed_module_inflates_natively(venv, demo, tmp_path):
    """The wheel's module loads the system's zlib at run time: the demo CDN's
    deflated archive is extracted without zipfile's extractall."""
    cdn = demo
    probe = ("import sys, zipfile\n"
             "from velmora.__main__ import main\n"
             "code = zipfile.ZipFile.extractall.__code__\n"
             "ran = []\n"
             "sys.setprofile(lambda f, e, a: ran.append(1) if e == 'call' and f.f_code is code else None)\n"
             "status = main(['setup'])\n"
             "sys.setprofile(None)\n"
             "print('status', status, 'zipfile ran', bool(ran))\n")
    with cdn.start():
        home = tmp_path / "home"
        env = clean_env(HOME=str(tmp_path), VELMORA_HOME=str(home), **cdn.env())
        out = run([venv / "bin/python", "-c", probe], cwd=tmp_path, env=env).stdout
    assert out.splitlines()[-1] == "status 0 zipfile ran False", out
    assert (home / "chromium" / "chrome").stat().st_mode & stat.S_IXUSR


@pytest.mark.arch
def test_installed_version(venv, tmp_path):
    result = run([venv / "bin/velmora", "--version"], cwd=tmp_path, env=clean_env(HOME=str(tmp_path)))
    assert result.stdout == "velmora 0.1.0\n"


def test_installed_package_is_typed(venv, tmp_path):
    (tmp_path / "user.py").write_text(
        "from pathlib import Path\n"
        "from velmora.updater import freshen\n"
        "from velmora import mitm\n"
        "p: Path = freshen.ensure_fonts()\n"
        "a: list[str] = mitm.get_mitm_launch_args()\n"
        "bad: int = mitm.MITM_PID_FILE\n")
    result = run_in_group(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "c"),
         "--python-executable", str(venv / "bin/python"), "user.py"],
        cwd=tmp_path, env=clean_env(), capture_output=True, text=True, timeout=COMMAND_LIMIT)
    assert result.stdout.splitlines() == [
        'user.py:6: error: Incompatible types in assignment (expression has type "str", variable has type "int")  [assignment]'
    ], result.stdout + result.stderr
