"""`velmora doctor`, `velmora install-deps` and `setup --with-deps`.

The browser is the machine's Chromium where it has one (published by the
demo CDN), or a tiny ELF program compiled here against small shared
libraries, one of them shipped in the browser's tree and one not; the
system's package manager is apt itself inside a minimal Debian root file
system, or, where what is observed is its contract (the commands it is
given), a stand-in apt-get that installs a library by copying it.
"""

from __future__ import annotations

import json
import os
import pty
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from velmora.__main__ import main
from velmora.updater import buildbook, freshen

import archives  # noqa: E402
from cli_release import ROOT, SRC, UNREACHABLE, CliRelease, cli_env, command, demo_cdn, run_cli  # noqa: E402
from reaper import in_group, reap_orphans, run_in_group  # noqa: E402,F401  (fixture)

pytestmark = pytest.mark.process

# ---------------------------------------------------------------------------
# browsers
# ---------------------------------------------------------------------------

TINY_CHROME = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int shipped_answer(void);
#ifdef NEEDS
int needed_answer(void);
#endif

/* A browser as far as doctor can tell: --version, and the headless smoke
   (--dump-dom, into the profile given by --user-data-dir). */
int main(int argc, char **argv) {
    const char *log = getenv("TINY_CHROME_LOG"), *profile = NULL;
    int dump = 0;
    FILE *f = log ? fopen(log, "a") : NULL;
    for (int i = 1; i < argc; i++) {
        if (f) fprintf(f, "%s\n", argv[i]);
        if (!strcmp(argv[i], "--version")) {
#ifdef NEEDS
            printf("Tiny Chromium %d.%d\n", shipped_answer(), needed_answer());
#else
            printf("Tiny Chromium %d\n", shipped_answer());
#endif
            return 0;
        }
        if (!strncmp(argv[i], "--user-data-dir=", 16)) profile = argv[i] + 16;
        if (!strcmp(argv[i], "--dump-dom")) dump = 1;
    }
    if (f) fclose(f);
    if (getenv("TINY_CHROME_HANG")) {
        if (fork() == 0) execlp("sleep", "sleep", "300", (char *)NULL);
        pause();
    }
    if (!dump || !profile) return 2;
    if (getenv("TINY_CHROME_SAY")) {  /* a failed start, in these words */
        fputs(getenv("TINY_CHROME_SAY"), stderr);
        return 1;
    }
    char marker[4096];
    snprintf(marker, sizeof marker, "%s/First Run", profile);
    FILE *m = fopen(marker, "w");  /* the profile directory must exist */
    if (!m) return 3;
    fclose(m);
    printf("<html><head></head><body></body></html>\n");
    return 0;
}
"""


def gcc(*args: str | Path) -> None:
    run_in_group(["gcc", *map(str, args)], timeout=120, check=True, capture_output=True)


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    """Tiny browsers: `build(needed_soname=None)` gives a tree {name: bytes}
    whose chrome loads libshipped.so (in the tree, through its RUNPATH
    $ORIGIN) and, with `needed_soname`, a library of that soname that is not
    shipped; `lib(soname)` is that library's file."""
    if shutil.which("gcc") is None:
        pytest.skip("no gcc to build the tiny browser")
    d = tmp_path_factory.mktemp("tiny")
    (d / "chrome.c").write_text(TINY_CHROME)
    (d / "shipped.c").write_text("int shipped_answer(void) { return 42; }\n")
    (d / "needed.c").write_text("int needed_answer(void) { return 7; }\n")
    gcc("-shared", "-fPIC", "-Wl,-soname,libshipped.so", "-o", d / "libshipped.so", d / "shipped.c")

    def lib(soname: str) -> Path:
        path = d / "libs" / soname
        if not path.exists():
            path.parent.mkdir(exist_ok=True)
            gcc("-shared", "-fPIC", f"-Wl,-soname,{soname}", "-o", path, d / "needed.c")
        return path

    def build(needed_soname: str | None = None) -> dict[str, bytes]:
        exe = d / f"chrome-{needed_soname or 'plain'}"
        if not exe.exists():
            extra = ["-DNEEDS", f"-L{lib(needed_soname).parent}", f"-l:{needed_soname}"] if needed_soname else []
            gcc("-o", exe, d / "chrome.c", f"-L{d}", "-lshipped", *extra,
                "-Wl,--enable-new-dtags,-rpath,$ORIGIN")
        return {"chrome": exe.read_bytes(), "libshipped.so": (d / "libshipped.so").read_bytes(),
                "resources.pak": b"PAK"}

    build.lib = lib  # type: ignore[attr-defined]
    return build


def install_tree(home: Path, files: dict[str, bytes], record: bool = True) -> Path:
    """A browser tree in `home` as the installer leaves it, with its record."""
    chromium = home / "chromium"
    for name, data in files.items():
        path = chromium / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        if "." not in name or name.endswith(".so"):
            path.chmod(0o755)
    if record:
        buildbook.VersionManager(home).save_installed_version(
            {"filename": "murkpane-linux-amd64.zip", "version": "1.0.0", "os": "linux", "build": 1})
    return chromium / "chrome"


STAND_IN = b"#!/bin/sh\necho murkpane 1.0.0\n"


@pytest.fixture
def release(cdn, tmp_path):
    """A whole release on the local CDN whose browser archive the test sets
    (`publish(files)`); `env(home)` points the package at it."""
    r = CliRelease(cdn, tmp_path)
    # mitmproxy's CA is looked for below HOME: none there.
    r.env = lambda home: dict(CliRelease.env(r, home), HOME=str(tmp_path / "user"))  # type: ignore[method-assign]

    def publish(files: dict[str, bytes]) -> CliRelease:
        r.archive = archives.plain(files)
        r.serve()
        return r

    r.publish = publish  # type: ignore[attr-defined]
    return r


def doctor_json(*args: str, env: dict, cwd: Path) -> tuple[int, dict]:
    done = run_cli("doctor", "--json", *args, env=env, cwd=cwd)
    assert done.stdout.strip(), done.stderr
    return done.returncode, json.loads(done.stdout)


def states(doc: dict) -> dict[str, str]:
    return {name: check["state"] for name, check in doc["checks"].items()}


def in_process(argv: list[str], capsys) -> tuple[int, dict]:
    code = main(argv)
    return code, json.loads(capsys.readouterr().out)


# ---------------------------------------------------------------------------
# the machine's Chromium
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def machine_chromium(tmp_path_factory):
    """The demo CDN publishing the machine's Chromium (its base archive kept
    in build/ for the next run)."""
    if demo_cdn.find_system_chromium() is None:
        pytest.skip(f"no Chromium on this machine ({demo_cdn.SYSTEM_CHROMIUM})")
    root = tmp_path_factory.mktemp("demo-cdn")
    cache = ROOT / "build" / "demo-cdn-cache"
    cache.mkdir(parents=True, exist_ok=True)
    (root / "cache").symlink_to(cache)
    import fcntl

    with open(cache.parent / "demo-cdn-cache.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        cdn = demo_cdn.DemoCDN(root)
        cdn.prepare("auto")
    cdn.start()
    yield cdn
    cdn.stop()


@pytest.fixture
def short_tmpdir():
    """A temporary directory with a short path: Chromium keeps a socket
    there, and a socket's path has at most 107 bytes."""
    import tempfile

    path = Path(tempfile.mkdtemp(prefix="vd-", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_the_machines_chromium_passes_every_check(machine_chromium, tmp_path, short_tmpdir):
    env = dict(machine_chromium.env(), VELMORA_HOME=str(tmp_path / "home"), HOME=str(tmp_path / "user"),
               TMPDIR=str(short_tmpdir))
    assert run_cli("setup", "--no-progress", "-q", env=env, cwd=tmp_path).returncode == 0

    done = run_cli("doctor", env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    marks = {line.split()[1]: line.split()[0] for line in done.stdout.splitlines()[1:-1] if line[:1] != " "}
    assert marks == {"browser": "ok", "record": "ok", "files": "ok", "libraries": "ok", "starts": "ok",
                     "headless": "ok", "fonts": "ok", "geolite2": "ok", "mitmproxy": "skip", "cdn": "ok",
                     "writable": "ok", "disk": "ok"}
    assert done.stdout.splitlines()[-1] == "all 11 checks passed"
    assert "\033[" not in done.stdout and done.stderr == ""

    code, doc = doctor_json(env=env, cwd=tmp_path)
    assert code == 0 and doc["ok"] and doc["errors"] == []
    assert doc["checks"]["headless"]["state"] == "ok"
    assert doc["checks"]["libraries"]["details"]["missing"] == []
    assert doc["checks"]["starts"]["details"]["output"].startswith("Chromium ")
    assert isinstance(doc["checks"]["disk"]["details"]["free"], int)
    # The private profiles are gone.
    assert not list(short_tmpdir.glob("velmora-doctor-profile-*"))

    done = run_cli("setup", "--with-deps", "--json", "--no-progress", env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["deps"]["state"] == "present"
    done = run_cli("install-deps", env=env, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (
        0, "System libraries: nothing to install: the loader finds every library the browser needs\n")


# ---------------------------------------------------------------------------
# a library that is not on the system
# ---------------------------------------------------------------------------

def test_a_library_that_is_not_shipped_is_named(release, tiny, tmp_path):
    release.publish(tiny("libgone.so"))
    env = release.env(tmp_path / "home")
    assert run_cli("setup", "--no-progress", "-q", env=env, cwd=tmp_path).returncode == 0

    code, doc = doctor_json(env=env, cwd=tmp_path)
    assert code == 1 and not doc["ok"]
    libraries = doc["checks"]["libraries"]
    assert (libraries["state"], libraries["code"]) == ("failed", "missing_libraries")
    chrome = str(tmp_path / "home" / "chromium" / "chrome")
    # libshipped.so lies in the tree: found; libgone.so is nowhere.
    assert libraries["details"]["missing"] == [{"library": "libgone.so", "package": None, "needed_by": [chrome]}]
    starts = doc["checks"]["starts"]
    assert starts["code"] == "does_not_start" and "libgone.so" in starts["line"]
    assert states(doc)["headless"] == "skipped"
    assert [(e["item"], e["code"]) for e in doc["errors"]] == [("libraries", "missing_libraries"),
                                                               ("starts", "does_not_start")]

    done = run_cli("doctor", "--offline", env=env, cwd=tmp_path)
    assert done.returncode == 1
    assert re.search(r"^FAIL libraries  1 of the shared libraries the browser needs cannot be found:$",
                     done.stdout, re.M)
    assert "libgone.so (no package known; needed by chrome)" in done.stdout
    assert done.stdout.splitlines()[-1] == "2 of 10 checks failed: libraries, starts"
    quiet = run_cli("-q", "doctor", "--offline", env=env, cwd=tmp_path).stdout.splitlines()
    assert [line.split()[:2] for line in quiet if line[:1] != " "] == [["FAIL", "libraries"], ["FAIL", "starts"]]

    # Where LD_LIBRARY_PATH leads the loader to it, it is found, and the
    # browser starts and renders.
    libdir = tmp_path / "libdir"
    libdir.mkdir()
    shutil.copy(tiny.lib("libgone.so"), libdir)
    code, doc = doctor_json("--offline", env=dict(env, LD_LIBRARY_PATH=str(libdir)), cwd=tmp_path)
    assert code == 0, doc["errors"]
    assert states(doc)["headless"] == "ok" and doc["checks"]["starts"]["details"]["output"] == "Tiny Chromium 42.7"


# ---------------------------------------------------------------------------
# reading ELF files and searching as the loader does
# ---------------------------------------------------------------------------

def build_tree(tmp: Path, chrome_flags: list[str], mid_needs_deep: bool = False) -> Path:
    """tree/chrome needing libmid.so (in tree/lib) and the system's libz.so.1;
    libmid.so needs libdeep.so (found nowhere) with `mid_needs_deep`."""
    tree = tmp / "tree"
    (tree / "lib").mkdir(parents=True)
    src = tmp / "src"
    src.mkdir()
    (src / "deep.c").write_text("int deep(void) { return 1; }\n")
    (src / "mid.c").write_text("int deep(void);\nint mid(void) { return %s; }\n" % ("deep()" if mid_needs_deep else "2"))
    (src / "chrome.c").write_text("int mid(void);\nint main(void) { return mid(); }\n")
    deep = []
    if mid_needs_deep:
        gcc("-shared", "-fPIC", "-Wl,-soname,libdeep.so", "-o", src / "libdeep.so", src / "deep.c")
        deep = [f"-L{src}", "-ldeep"]
    gcc("-shared", "-fPIC", "-Wl,-soname,libmid.so", "-o", tree / "lib" / "libmid.so", src / "mid.c", *deep)
    libz = next(Path(d, "libz.so.1") for d in ("/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu", "/usr/lib64", "/lib64",
                                                "/usr/lib") if Path(d, "libz.so.1").exists())
    gcc("-o", tree / "chrome", src / "chrome.c", "-Wl,--no-as-needed", f"-L{tree / 'lib'}", "-lmid", str(libz),
        *chrome_flags, f"-Wl,-rpath-link,{src}")
    return tree


@pytest.mark.parametrize("flags, mid_needs_deep, missing", [
    (["-Wl,--enable-new-dtags,-rpath,$ORIGIN/lib"], False, []),
    (["-Wl,--disable-new-dtags,-rpath,$ORIGIN/lib"], False, []),
    (["-Wl,--enable-new-dtags,-rpath,$ORIGIN/lib"], True, [("libdeep.so", "lib/libmid.so")]),
], ids=["runpath", "rpath", "what-a-found-library-needs"])
def test_the_loader_search(tmp_path, flags, mid_needs_deep, missing):
    if shutil.which("gcc") is None:
        pytest.skip("no gcc")
    from velmora._cli import deps

    tree = build_tree(tmp_path, flags, mid_needs_deep)
    elf = deps.read_elf(str(tree / "chrome"))
    assert elf is not None and "libmid.so" in elf.needed and "libz.so.1" in elf.needed
    assert (elf.runpath, elf.rpath) == ((("$ORIGIN/lib",), ()) if "enable" in flags[0] else ((), ("$ORIGIN/lib",)))
    found_missing, found = deps.missing_libraries(tree / "chrome", tree, deps.Loader(environ={}))
    assert [(m.library, [str(Path(p).relative_to(tree)) for p in m.needed_by]) for m in found_missing] == \
        [(name, [by]) for name, by in missing]
    assert found >= 3  # libmid.so, libz.so.1, libc.so.6 at least


def test_damaged_elf_files_are_read_without_error(tiny, tmp_path):
    from velmora._cli import deps

    whole = tiny()["chrome"]
    path = tmp_path / "chrome"
    cuts = sorted({*range(0, 80, 3), *range(80, len(whole), max(1, len(whole) // 97)), len(whole) - 1})
    for cut in cuts:
        path.write_bytes(whole[:cut])
        elf = deps.read_elf(str(path))
        assert elf is None or elf.needed == () or "libshipped.so" in elf.needed
        deps.missing_libraries(path, tmp_path)
    for at in (4, 5, 16, 18, 32, 54, 56):  # class, byte order, type, machine, phoff, phentsize, phnum
        path.write_bytes(whole[:at] + b"\xff\xff" + whole[at + 2:])
        deps.read_elf(str(path))
        deps.missing_libraries(path, tmp_path)


# ---------------------------------------------------------------------------
# install-deps and setup --with-deps with a stand-in apt
# ---------------------------------------------------------------------------

FAKE_APT_GET = """#!/bin/sh
# Records its arguments; "update" makes the packages of {repo}/later known,
# "install" copies each package's library from the repository to {libdir}.
printf '%s\\n' "$*" >> "{calls}"
case "$1" in
    update) cp "{repo}"/later/* "{repo}/known/" 2>/dev/null; echo "Reading package lists... Done" ;;
    install) shift; for p in "$@"; do case "$p" in -*) ;; *) cp "{repo}/lib/$p"/* "{libdir}/" || exit 100 ;; esac; done ;;
esac
"""

FAKE_APT_CACHE = """#!/bin/sh
# apt-cache policy: a candidate version for the packages apt knows.
[ "$1" = policy ] || exit 1
shift
for p in "$@"; do
    if [ -e "{repo}/known/$p" ]; then
        printf '%s:\\n  Installed: (none)\\n  Candidate: 1.0-1\\n  Version table:\\n' "$p"
    else
        echo "N: Unable to locate package $p" >&2
    fi
done
"""


@pytest.fixture
def fake_apt(tmp_path, tiny):
    """apt-get and apt-cache stand-ins on PATH, with a repository in which
    the package libfake1 provides libfake.so.1; `known(now)` says whether
    apt knows it before an update.  Returns (bin, libdir, calls file)."""
    repo, libdir, bin_dir = tmp_path / "repo", tmp_path / "libdir", tmp_path / "bin"
    for d in (repo / "known", repo / "later", repo / "lib" / "libfake1", libdir, bin_dir):
        d.mkdir(parents=True)
    shutil.copy(tiny.lib("libfake.so.1"), repo / "lib" / "libfake1")
    calls = tmp_path / "apt-calls.txt"
    calls.touch()
    for name, text in (("apt-get", FAKE_APT_GET), ("apt-cache", FAKE_APT_CACHE)):
        (bin_dir / name).write_text(text.format(repo=repo, libdir=libdir, calls=calls))
        (bin_dir / name).chmod(0o755)

    def known(now: bool) -> None:
        (repo / ("known" if now else "later") / "libfake1").touch()

    return bin_dir, libdir, calls, known


def home_needing_libfake(release, tiny, fake_apt, tmp_path, known_now: bool) -> tuple[dict, Path]:
    """A home whose browser needs libfake.so.1, with the stand-in apt first
    on PATH (knowing libfake1 now, or after an update) and its library
    directory on LD_LIBRARY_PATH; returns the environment and the calls file."""
    bin_dir, libdir, calls, known = fake_apt
    known(known_now)
    release.publish(tiny("libfake.so.1"))
    env = release.env(tmp_path / "home")
    env.update(PATH=f"{bin_dir}:{os.environ['PATH']}", LD_LIBRARY_PATH=str(libdir))
    assert run_cli("setup", "--no-progress", "-q", env=env, cwd=tmp_path).returncode == 0
    return env, calls


@pytest.mark.skipif(os.geteuid() != 0 or not Path("/etc/debian_version").exists(),
                    reason="installs as root on Debian")
@pytest.mark.parametrize("argv", [["install-deps"], ["setup", "--with-deps", "--no-progress"]])
@pytest.mark.parametrize("known_now", [True, False], ids=["known", "after-update"])
def test_missing_packages_are_installed_as_root(release, tiny, fake_apt, tmp_path, argv, known_now):
    env, calls = home_needing_libfake(release, tiny, fake_apt, tmp_path, known_now)
    code, doc = doctor_json("--offline", env=env, cwd=tmp_path)
    assert code == 1 and doc["checks"]["libraries"]["details"]["missing"][0]["library"] == "libfake.so.1"

    done = run_cli(*argv, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    expected = [] if known_now else ["update"]
    assert calls.read_text().splitlines() == expected + ["install -y --no-install-recommends libfake1"]
    assert "  libfake.so.1 (package libfake1; needed by chrome)" in done.stderr  # the steps
    assert "installed libfake1; the loader finds every library the browser needs" in done.stdout  # the outcome
    code, doc = doctor_json("--offline", env=env, cwd=tmp_path)
    assert code == 0 and states(doc)["headless"] == "ok"


def as_nobody() -> list[str]:
    """A prefix that runs a command as an unprivileged user that may still
    read everything (the interpreter may live below /root)."""
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None or not Path("/etc/debian_version").exists(),
                    reason="needs root (to become another user) and setpriv on Debian")
@pytest.mark.parametrize("known_now, expected", [
    (True, "installing system packages needs root: run "
           "sudo apt-get install -y --no-install-recommends libfake1"),
    (False, "apt knows no package of libfake.so.1 yet: run 'sudo apt-get update', then "
            "'velmora install-deps' again"),
], ids=["known", "after-update"])
def test_without_root_the_command_is_printed(release, tiny, fake_apt, tmp_path, known_now, expected):
    env, calls = home_needing_libfake(release, tiny, fake_apt, tmp_path, known_now)
    done = run_in_group(as_nobody() + command("install-deps"), env=cli_env(env), cwd=tmp_path,
                        capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == f"velmora: error: {expected}"
    assert calls.read_text() == ""
    if known_now:
        done = run_in_group(as_nobody() + command("doctor", "--offline"), env=cli_env(env), cwd=tmp_path,
                            capture_output=True, text=True, timeout=300)
        assert ("fix: run 'velmora install-deps' as root, or: "
                "sudo apt-get install -y --no-install-recommends libfake1") in done.stdout


def test_elsewhere_the_libraries_are_named(release, tiny, tmp_path):
    release.publish(tiny("libfake.so.1"))
    env = release.env(tmp_path / "home")
    assert run_cli("setup", "--no-progress", "-q", env=env, cwd=tmp_path).returncode == 0
    empty = tmp_path / "no-apt"
    empty.mkdir()
    env["PATH"] = str(empty)  # no apt-get: not a system apt installs for
    done = run_cli("install-deps", env=env, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] + "\n" == ("velmora: error: this system has no apt-get (not Debian or Ubuntu): install its "
                           "packages that provide libfake.so.1\n")
    code, doc = doctor_json("--offline", env=env, cwd=tmp_path)
    assert doc["checks"]["libraries"]["fix"] == "install the packages of this system that provide libfake.so.1"
    assert doc["checks"]["libraries"]["details"]["command"] is None


def test_install_deps_without_a_browser(tmp_path):
    done = run_cli("install-deps", "--install-dir", str(tmp_path / "none"), env={}, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == (f"velmora: error: no browser is installed in {tmp_path / 'none'}: "
                           f"run 'velmora setup' first\n")


# ---------------------------------------------------------------------------
# the record and the tree
# ---------------------------------------------------------------------------

def no_record(home: Path) -> None:
    (home / ".version").unlink()


def no_executable(home: Path) -> None:
    (home / "chromium" / "chrome").unlink()


def damaged_record(home: Path) -> None:
    (home / ".version").write_text("[]")


def unreadable_json(home: Path) -> None:
    (home / ".version").write_text("{")


def staged_tree(home: Path) -> None:
    (home / ".chromium-new-0123456789ab").mkdir()


def staged_record(home: Path) -> None:
    (home / ".version.new").write_text("{}")


@pytest.mark.parametrize("spoil, browser, record, line", [
    (None, "ok", "ok", r"\.version records v1\.0\.0 build 1, installed .+"),
    (no_record, "ok", "record_mismatch", r"no .+/\.version records the browser in .+/chromium"),
    (no_executable, "not_installed", "record_mismatch",
     r".+/\.version records v1\.0\.0 build 1, but .+/chromium holds no executable"),
    (damaged_record, "ok", "record_mismatch", r".+/\.version cannot be read: it is not a JSON object"),
    (unreadable_json, "ok", "record_mismatch", r".+/\.version cannot be read: it is not a JSON object"),
    (staged_tree, "ok", "interrupted_install", r"an interrupted install left \.chromium-new-0123456789ab in .+"),
    (staged_record, "ok", "interrupted_install", r"an interrupted install left \.version\.new in .+"),
])
def test_the_record_matches_the_tree(tmp_path, capsys, spoil, browser, record, line):
    home = tmp_path / "home"
    install_tree(home, {"chrome": STAND_IN})
    if spoil:
        spoil(home)
    code, doc = in_process(["doctor", "--json", "--offline", "--install-dir", str(home)], capsys)
    checks = doc["checks"]
    assert (checks["browser"]["code"] or "ok", checks["record"]["code"] or checks["record"]["state"]) == (browser, record)
    assert re.fullmatch(line, checks["record"]["line"])
    if record != "ok":
        assert checks["record"]["fix"].startswith("run 'velmora setup'")
    # A stand-in script is no Chromium build: it starts, and is not smoked.
    if browser == "ok":
        assert states(doc)["libraries"] == states(doc)["headless"] == "skipped"
        assert checks["starts"]["details"]["output"] == "murkpane 1.0.0"


def test_an_installation_that_runs_is_not_judged(tmp_path, capsys):
    home = tmp_path / "home"
    install_tree(home, {"chrome": STAND_IN})
    staged_tree(home)
    with in_group(["flock", str(home), "sleep", "120"]) as holder:
        from velmora._cli.setup import lock_holder

        deadline = time.monotonic() + 60
        while lock_holder(home) is None:
            assert time.monotonic() < deadline, "the lock was not taken"
            time.sleep(0.05)
        code, doc = in_process(["doctor", "--json", "--offline", "--install-dir", str(home)], capsys)
    assert doc["checks"]["record"]["state"] == "skipped"
    assert doc["checks"]["record"]["line"] == (f"an installation in {home} is running (PID {holder.pid}); "
                                               f"its files are not judged")


# ---------------------------------------------------------------------------
# starting the browser
# ---------------------------------------------------------------------------

HANGING_STAND_IN = """#!/bin/sh
sleep 300 &
echo $! > "{pid_file}"
exec sleep 300
"""


def process_ended(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def test_a_browser_that_does_not_answer_is_killed_with_its_children(tmp_path, capsys, monkeypatch,
                                                                      reap_orphans):
    from velmora._cli import doctor

    monkeypatch.setattr(doctor, "VERSION_TIMEOUT", 1)
    home = tmp_path / "home"
    pid_file = tmp_path / "helper.pid"
    install_tree(home, {"chrome": HANGING_STAND_IN.format(pid_file=pid_file).encode()})
    code, doc = in_process(["doctor", "--json", "--offline", "--install-dir", str(home)], capsys)
    starts = doc["checks"]["starts"]
    assert (starts["code"], starts["line"]) == ("timed_out", "'chrome --version' did not end within 1 s")
    helper = int(pid_file.read_text())
    deadline = time.monotonic() + 30
    while not process_ended(helper):
        assert time.monotonic() < deadline, "the browser's child outlived the time-out"
        time.sleep(0.05)


def test_the_headless_smoke_runs_in_a_private_profile(tiny, tmp_path, capsys, monkeypatch, reap_orphans):
    from velmora._cli import doctor

    home = tmp_path / "home"
    install_tree(home, tiny())
    log = tmp_path / "argv.txt"
    monkeypatch.setenv("TINY_CHROME_LOG", str(log))
    code, doc = in_process(["doctor", "--json", "--offline", "--install-dir", str(home)], capsys)
    assert doc["checks"]["headless"]["state"] == "ok", doc["checks"]["headless"]
    argv = log.read_text().splitlines()
    profile = next(a for a in argv if a.startswith("--user-data-dir="))[len("--user-data-dir="):]
    assert argv == ["--version", "--headless=new", "--no-sandbox", f"--user-data-dir={profile}",
                    "--dump-dom", "about:blank"]
    assert Path(profile).name.startswith("velmora-doctor-profile-") and not Path(profile).exists()

    # One that never ends is killed with what it started.
    monkeypatch.setattr(doctor, "HEADLESS_TIMEOUT", 1)
    monkeypatch.setenv("TINY_CHROME_HANG", "1")
    before = set(children_named("sleep"))
    code, doc = in_process(["doctor", "--json", "--offline", "--install-dir", str(home)], capsys)
    headless = doc["checks"]["headless"]
    assert (headless["code"], headless["line"]) == (
        "timed_out", "the headless browser did not render about:blank within 1 s")
    deadline = time.monotonic() + 30
    while any(not process_ended(p) for p in set(children_named("sleep")) - before):
        assert time.monotonic() < deadline, "the browser's child outlived the time-out"
        time.sleep(0.05)


def children_named(name: str) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "comm").read_text().strip() == name:
                found.append(int(entry.name))
        except OSError:
            pass
    return found


# ---------------------------------------------------------------------------
# fonts, GeoLite2, free space
# ---------------------------------------------------------------------------

def fonts_incomplete(home: Path, tmpfs) -> None:
    shutil.rmtree(home / "fonts" / "linux")


def geolite2_missing(home: Path, tmpfs) -> None:
    (home / "data" / "GeoLite2-City.mmdb").unlink()


def geolite2_not_a_database(home: Path, tmpfs) -> None:
    (home / "data" / "GeoLite2-City.mmdb").write_bytes(b"<html>captive portal</html>")


def geolite2_damaged(home: Path, tmpfs) -> None:
    # Its metadata intact, the rest gone: the marker alone says nothing.
    db = home / "data" / "GeoLite2-City.mmdb"
    whole = db.read_bytes()
    db.write_bytes(whole[:100] + whole[whole.rfind(demo_cdn.METADATA_MARKER):])


def geolite2_old(home: Path, tmpfs) -> None:
    db = home / "data" / "GeoLite2-City.mmdb"
    when = time.time() - 20 * 86400
    os.utime(db, (when, when))


def small_disk(home: Path, tmpfs) -> None:
    tmpfs(home, "size=16m")


def read_only_home(home: Path, tmpfs) -> None:
    # Everything in place, but nothing can be written any more.
    done = subprocess.run(["mount", "-o", "remount,ro", str(home)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def content_changed(home: Path, tmpfs) -> None:
    # The same size, another content: only the CRC-32 tells.
    payload = home / "chromium" / "payload.bin"
    data = bytearray(payload.read_bytes())
    data[len(data) // 2] ^= 0xFF
    payload.write_bytes(bytes(data))


# Spoilers that need the home on a file system of its own before setup.
BEFORE_SETUP = {small_disk: small_disk, read_only_home: lambda home, tmpfs: tmpfs(home, "size=2g")}


@pytest.mark.parametrize("spoil, check, state, code, line", [
    (fonts_incomplete, "fonts", "failed", "fonts_incomplete",
     r"the font pack in .+/fonts is incomplete \(windows \d+, macos \d+, linux 0 files\)"),
    (geolite2_missing, "geolite2", "failed", "missing", r".+/GeoLite2-City\.mmdb is missing"),
    (geolite2_not_a_database, "geolite2", "failed", "not_expected",
     r".+/GeoLite2-City\.mmdb does not open as a MaxMind DB: no MaxMind DB metadata marker in its last 128 KiB"),
    (geolite2_damaged, "geolite2", "failed", "not_expected",
     r".+/GeoLite2-City\.mmdb does not open as a MaxMind DB: its search tree \(\d+ nodes of 24-bit records\) "
     r"and data section do not fit in the file \(\d+ bytes\)"),
    (geolite2_old, "geolite2", "warning", "stale", r".+/GeoLite2-City\.mmdb \(a MaxMind DB, 20 days old\)"),
    (small_disk, "disk", "failed", "disk_full",
     r"\d+(\.\d)? [kM]B free in .+/home; an update needs about 512 MB"),
    (read_only_home, "writable", "failed", "not_writable", r"cannot write .+/home: .+/home is on a read-only file system"),
    (content_changed, "files", "failed", "damaged_tree",
     r"1 of the 2 installed files in .+/chromium differ from what was installed:"),
])
def test_what_setup_installed_is_checked(release, tmp_path, tmpfs, spoil, check, state, code, line):
    home = tmp_path / "home"
    env = release.env(home)
    if spoil in BEFORE_SETUP:
        BEFORE_SETUP[spoil](home, tmpfs)
    assert run_cli("setup", "--no-progress", "-q", env=env, cwd=tmp_path).returncode == 0
    if spoil is not small_disk:
        spoil(home, tmpfs)
    status, doc = doctor_json("--offline", env=env, cwd=tmp_path)
    found = doc["checks"][check]
    assert (found["state"], found["code"]) == (state, code)
    assert re.fullmatch(line, found["line"]), found["line"]
    assert status == (0 if state == "warning" else 1)
    assert [e["item"] for e in doc["errors"]] == ([] if state == "warning" else [check])
    summary = run_cli("doctor", "--offline", env=env, cwd=tmp_path).stdout.splitlines()[-1]
    assert summary == ("all 9 checks passed (1 with a warning: geolite2)" if state == "warning"
                       else f"1 of 9 checks failed: {check}")


def test_a_damaged_tree_is_named_and_setup_installs_it_again(release, tmp_path):
    home = tmp_path / "home"
    env = release.env(home)
    assert run_cli("setup", "--no-progress", "-q", env=env, cwd=tmp_path).returncode == 0
    chrome = home / "chromium" / "chrome"
    whole = chrome.read_bytes()
    chrome.write_bytes(b"")  # truncated

    code, doc = doctor_json("--offline", env=env, cwd=tmp_path)
    files = doc["checks"]["files"]
    assert (code, files["code"]) == (1, "damaged_tree")
    assert files["details"]["differs"] == [f"chrome: 0 bytes, installed {len(whole)}"]
    assert files["fix"] == "run 'velmora setup --force' to install the browser again"

    since = len(release.cdn.requests)
    done = run_cli("setup", "--no-progress", env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"(reinstalled v1.0.0 build 1)" in done.stdout
    assert (f"velmora: warning: browser: 1 of the files in {home / 'chromium'} differ from what was "
            f"installed (chrome: 0 bytes, installed {len(whole)}): it is installed again\n") in done.stderr
    assert chrome.read_bytes() == whole
    assert any(urlsplit(p).path == release.archive_path for _, p, _ in release.cdn.requests[since:])
    code, doc = doctor_json("--offline", env=env, cwd=tmp_path)
    assert code == 0, doc["errors"]
    # Trusted again: the next setup finds it current.
    done = run_cli("setup", "--no-progress", env=env, cwd=tmp_path)
    assert "(already current: v1.0.0 build 1)" in done.stdout and done.stderr == ""


SAID_WHEN_PAKS_ARE_MISSING = """\
[8263:8263:1214/034032.887347:ERROR:ui/base/resource/resource_bundle.cc:1109] Failed to load /b/chrome_100_percent.pak
Some features may not be available.
[8263:8263:1214/034032.887668:ERROR:ui/base/resource/resource_bundle.cc:1109] Failed to load /b/resources.pak
Some features may not be available.
[8263:8284:1214/034032.911550:ERROR:dbus/bus.cc:405] Failed to connect to the bus: Failed to connect to socket /run/dbus/system_bus_socket: No such file or directory
[8263:8263:1214/034033.086625:ERROR:chrome/browser/extensions/component_loader.cc:331] Failed to parse extension manifest.
[8273:8273:1214/034033.131063:ERROR:ui/base/resource/resource_bundle.cc:1109] Failed to load /b/resources.pak
[1214/034033.370804:ERROR:third_party/crashpad/crashpad/util/file/file_io_posix.cc:145] open /sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq: No such file or directory (2)
[8263:8263:1214/034033.722089:ERROR:dbus/object_proxy.cc:572] Failed to call method: org.freedesktop.DBus.NameHasOwner: object_path= /org/freedesktop/DBus: unknown error type:
"""
NOISE_ONLY = """\
[1:1:0101/000000.000000:ERROR:dbus/bus.cc:405] Failed to connect to the bus: Failed to connect to socket
[1:1:0101/000000.000001:WARNING:fontconfig.cc:12] Fontconfig error: Cannot load default config file
"""


@pytest.mark.parametrize("output, quoted, fix", [
    (SAID_WHEN_PAKS_ARE_MISSING,
     ["ERROR: Failed to load /b/chrome_100_percent.pak", "ERROR: Failed to load /b/resources.pak",
      "ERROR: Failed to parse extension manifest."],
     "files of the browser tree are missing: 'velmora setup --force' installs it again"),
    ("[1:1:0101/000000.000000:ERROR:dbus/bus.cc:405] Failed to connect to the bus\n"
     "/b/chrome: error while loading shared libraries: libnss3.so: cannot open shared object file: "
     "No such file or directory\n",
     ["/b/chrome: error while loading shared libraries: libnss3.so: cannot open shared object file: "
      "No such file or directory", "ERROR: Failed to connect to the bus"],
     "run 'velmora install-deps' as root: the browser needs libraries this system lacks"),
    ("[1:1:0101/000000.000000:ERROR:dbus/bus.cc:405] Failed to connect to the bus\n"
     "[1:1:0101/000000.000001:FATAL:platform_shared_memory_region_posix.cc:217] Creating shared memory in "
     "/dev/shm/.org.chromium.Chromium.abc failed: No space left on device (28)\n",
     ["FATAL: Creating shared memory in /dev/shm/.org.chromium.Chromium.abc failed: No space left on device (28)",
      "ERROR: Failed to connect to the bus"],
     re.compile(r"/dev/shm (has \d+(\.\d)? (B|kB|MB|GB) free|cannot be used): give it more room .+")),
    (NOISE_ONLY, ["ERROR: Failed to connect to the bus: Failed to connect to socket",
                  "WARNING: Fontconfig error: Cannot load default config file"], None),
], ids=["paks missing", "library missing", "no room in /dev/shm", "noise only"])
def test_a_failed_headless_start_is_quoted_by_what_says_why(output, quoted, fix):
    from velmora._cli import doctor

    lines, known = doctor.headless_cause(output)
    assert lines == quoted
    if isinstance(fix, re.Pattern):
        assert fix.fullmatch(known), known
    else:
        assert known == fix


def test_a_failed_headless_start_says_its_cause(tiny, tmp_path, capsys, monkeypatch):
    home = tmp_path / "home"
    install_tree(home, tiny())
    monkeypatch.setenv("TINY_CHROME_SAY", SAID_WHEN_PAKS_ARE_MISSING)
    code, doc = in_process(["doctor", "--json", "--offline", "--install-dir", str(home)], capsys)
    headless = doc["checks"]["headless"]
    assert (code, headless["code"]) == (1, "headless_failed")
    assert headless["details"]["cause"][:2] == ["ERROR: Failed to load /b/chrome_100_percent.pak",
                                                "ERROR: Failed to load /b/resources.pak"]
    assert headless["fix"] == "files of the browser tree are missing: 'velmora setup --force' installs it again"
    main(["doctor", "--offline", "--install-dir", str(home)])
    report = capsys.readouterr().out
    assert re.search(r"^FAIL headless .+ without rendering about:blank, saying:\n +ERROR: Failed to load "
                     r"/b/chrome_100_percent\.pak\n", report, re.M), report


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_an_install_another_user_cannot_read_fails_in_one_line(tmp_path, capsys):
    home = tmp_path / "home"
    install_tree(home, {"chrome": STAND_IN})
    # Everything the two commands import, imported while it can be read.
    for argv in (["install-deps"], ["doctor", "--offline"]):
        main([*argv, "--install-dir", str(home)])
    capsys.readouterr()
    home.chmod(0o700)  # root's alone
    os.seteuid(65534)  # this process acts as nobody (no capabilities) until it is root again
    try:
        deps_code = main(["install-deps", "--install-dir", str(home)])
        deps_said = capsys.readouterr()
        doctor_code = main(["doctor", "--offline", "--install-dir", str(home)])
        doctor_said = capsys.readouterr()
    finally:
        os.seteuid(0)
    chrome = home / "chromium" / "chrome"
    assert (deps_code, deps_said.out) == (1, "System libraries: failed (not_readable)\n")
    assert deps_said.err == (f"velmora: error: cannot read {chrome}: permission denied: run 'velmora install-deps' "
                             f"as a user who can read {home}, or as root\n")
    assert doctor_code == 1 and doctor_said.err == ""
    assert "Errno" not in doctor_said.out and "Traceback" not in doctor_said.out
    assert re.search(rf"^FAIL browser +cannot read {re.escape(str(chrome))}: permission denied$",
                     doctor_said.out, re.M), doctor_said.out


# ---------------------------------------------------------------------------
# mitmproxy
# ---------------------------------------------------------------------------

@pytest.fixture
def mitm_files(tmp_path, monkeypatch):
    """mitm's CA and script moved into tmp_path; the script records whether it ran."""
    from velmora import mitm

    ca = tmp_path / "ca" / "mitmproxy-ca-cert.pem"
    script = tmp_path / "devops" / "mitm.sh"
    script.parent.mkdir()
    script.write_text(f"#!/bin/sh\necho ran >> {tmp_path / 'ran.txt'}\n")
    script.chmod(0o755)
    monkeypatch.setattr(mitm, "MITM_PID_FILE", str(tmp_path / "mitmproxy.pid"))
    monkeypatch.setattr(mitm, "MITM_CA_CERT", str(ca))
    monkeypatch.setattr(mitm, "_MITM_SCRIPT", script)
    return ca, script, tmp_path / "ran.txt"


def real_ca(ca: Path) -> None:
    ca.parent.mkdir(exist_ok=True)
    run_in_group(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=mitmproxy",
                  "-days", "2", "-keyout", str(ca.with_suffix(".key")), "-out", str(ca)],
                 timeout=120, check=True, capture_output=True)


@pytest.mark.parametrize("case, state, code, line", [
    ("unused", "skipped", None, r"not in use \(not running, no CA at .+\)"),
    ("trusted", "ok", None, r"not running; CA .+ pinned; .+/mitm\.sh trusted"),
    ("no-pin", "failed", "mitm_ca", r"the CA .+ gives no pin \(not a certificate, or openssl failed\)"),
    ("shared-directory", "failed", "mitm_script",
     r"the library refuses to run .+/mitm\.sh: .+/devops is writable by others"),
])
def test_mitmproxy_in_use(mitm_files, capsys, tmp_path, case, state, code, line):
    ca, script, ran = mitm_files
    if case in ("trusted", "shared-directory"):
        real_ca(ca)
    if case == "no-pin":
        ca.parent.mkdir()
        ca.write_text("not a certificate\n")
    if case == "shared-directory":
        script.parent.chmod(0o777)
    status, doc = in_process(["doctor", "--json", "--offline", "--install-dir", str(tmp_path / "home")], capsys)
    found = doc["checks"]["mitmproxy"]
    assert (found["state"], found["code"]) == (state, code)
    assert re.fullmatch(line, found["line"]), found["line"]
    if case == "trusted":
        assert len(found["details"]["pin"]) == 44
    assert not ran.exists()  # the library's check runs nothing


# ---------------------------------------------------------------------------
# the CDN
# ---------------------------------------------------------------------------

def test_the_cdn_settings_and_the_manifest(release, tmp_path):
    home = tmp_path / "home"
    env = release.env(home)
    code, doc = doctor_json(env=env, cwd=tmp_path)
    assert doc["checks"]["cdn"]["state"] == "ok"
    assert doc["checks"]["cdn"]["details"]["target"] == {"version": "1.0.0", "build": 1}
    # doctor keeps no manifest (only mitm's import leaves its token in the home)
    assert {p.name for p in home.iterdir()} <= {".mitm_web_token"}

    hits = release.cdn.count(release.MANIFEST, "GET")
    code, doc = doctor_json("--offline", env=env, cwd=tmp_path)
    assert doc["checks"]["cdn"]["line"].endswith("not asked (--offline)")
    assert release.cdn.count(release.MANIFEST, "GET") == hits

    code, doc = doctor_json(env=dict(env, VELMORA_MANIFEST_URL=UNREACHABLE + "/m.json"), cwd=tmp_path)
    cdn = doc["checks"]["cdn"]
    assert (cdn["code"], cdn["fix"]) == ("unreachable", "cannot connect to 127.0.0.1:9: check VELMORA_MANIFEST_URL "
                                                        "and that the server is up")

    unset = {k: "" for k in ("VELMORA_CDN_BASE_URL", "VELMORA_SPACES_BASE_URL", "VELMORA_MANIFEST_URL")}
    code, doc = doctor_json(env=dict(env, **unset), cwd=tmp_path)
    assert doc["checks"]["cdn"]["code"] == "unconfigured"
    assert doc["checks"]["cdn"]["line"].startswith("not configured: set VELMORA_CDN_BASE_URL")


# ---------------------------------------------------------------------------
# marks
# ---------------------------------------------------------------------------

def on_terminal(argv: list[str], env: dict, cwd: Path) -> str:
    """What the command writes to a terminal (a pseudo-terminal)."""
    main_fd, child_fd = pty.openpty()
    out = b""
    try:
        with in_group(argv, stdin=child_fd, stdout=child_fd, stderr=child_fd, env=env, cwd=cwd) as proc:
            os.close(child_fd)
            while True:
                try:
                    chunk = os.read(main_fd, 65536)
                except OSError:  # EIO: the terminal's other end is closed
                    break
                if not chunk:
                    break
                out += chunk
            proc.wait(timeout=300)
    finally:
        os.close(main_fd)
    return out.decode("utf-8", "replace").replace("\r\n", "\n")


@pytest.mark.parametrize("extra, marks", [
    ({}, ("\033[32m✓\033[0m browser", "\033[2m-\033[0m headless", "\033[31m✗\033[0m cdn")),
    ({"NO_COLOR": "1"}, ("ok   browser", "skip headless", "FAIL cdn")),
    ({"PYTHONIOENCODING": "latin-1"}, ("ok   browser", "skip headless", "FAIL cdn")),
])
def test_marks_on_a_terminal(tmp_path, extra, marks):
    home = tmp_path / "home"
    install_tree(home, {"chrome": STAND_IN})
    env = cli_env(dict(VELMORA_HOME=str(home), TERM="xterm", LC_ALL="C.UTF-8", **extra))
    screen = on_terminal(command("doctor", "--offline"), env, tmp_path)
    for mark in marks:
        assert mark in screen, screen


# ---------------------------------------------------------------------------
# a minimal Debian root file system, where apt installs what is missing
# ---------------------------------------------------------------------------

# Runs inside: the commands a user of a slim container runs, one after the
# other; prints what each did, as JSON.
INSIDE = r"""
import json, os, subprocess, sys
env = dict(os.environ, PYTHONPATH=sys.argv[1], VELMORA_HOME="/tmp/home/velmora")
steps = []
for argv in (["setup", "--no-progress", "-q"], ["doctor", "--json"], ["setup", "--with-deps", "--no-progress"],
             ["doctor", "--json"], ["doctor"]):
    done = subprocess.run([sys.executable, "-m", "velmora", *argv], env=env, capture_output=True, text=True)
    steps.append({"argv": argv, "status": done.returncode, "stdout": done.stdout, "stderr": done.stderr})
print(json.dumps(steps))
"""


def lib_sh(script: str, env: dict, timeout: float) -> subprocess.CompletedProcess:
    """`script` in bash with scripts/lib.sh sourced."""
    return run_in_group(["bash", "-c", f'set -euo pipefail; source "{ROOT}/scripts/lib.sh"; {script}'],
                        env=env, capture_output=True, text=True, timeout=timeout)


@pytest.mark.main_only
@pytest.mark.skipif(os.geteuid() != 0 or sys.version_info[:2] != (3, 12) or not Path(sys.prefix, "bin", "python").exists(),
                    reason="needs root and the main version's environment")
def test_a_minimal_debian_gets_what_the_browser_needs(machine_chromium):
    why = lib_sh("rootfs_unusable", dict(os.environ), 120).stdout.strip()
    if why:
        pytest.skip(f"no root file system here ({why})")
    # The interpreter and its environment are lent to the root file system,
    # read-only at their own paths.
    lent = [Path(sys.prefix).resolve(), Path(sys.base_prefix).resolve()]
    if any(p in (Path("/"), Path("/usr"), Path("/usr/local")) for p in lent):
        pytest.skip("the interpreter lives in the system's own directories")
    env = dict(os.environ, VELMORA_VENV=sys.prefix, **machine_chromium.env())
    built = lib_sh('ensure_host_rootfs >&2; echo "$ROOTFS"', env, timeout=1800)
    assert built.returncode == 0, built.stderr
    rootfs = Path(built.stdout.split()[-1])
    env.update(ROOTFS=str(rootfs), ROOTFS_OVERLAY="1", ROOTFS_BIND_RO="\n".join(map(str, lent)), INSIDE=INSIDE)
    done = lib_sh(f'in_rootfs "{sys.executable}" -c "$INSIDE" "{SRC}"', env, timeout=1800)
    assert done.returncode == 0, done.stderr
    setup, before, with_deps, after, text = json.loads(done.stdout.splitlines()[-1])
    assert setup["status"] == 0, setup["stderr"]

    # Chromium's libraries are missing: named, with their packages.
    assert before["status"] == 1
    doc = json.loads(before["stdout"])
    missing = {m["library"]: m["package"] for m in doc["checks"]["libraries"]["details"]["missing"]}
    assert {"libnss3.so": "libnss3", "libnspr4.so": "libnspr4", "libgbm.so.1": "libgbm1",
            "libglib-2.0.so.0": "libglib2.0-0", "libasound.so.2": "libasound2"}.items() <= missing.items()
    # apt has no package lists yet: the command updates them first.
    assert doc["checks"]["libraries"]["details"]["command"].startswith(
        "apt-get update && apt-get install -y --no-install-recommends libglib2.0-0 ")
    assert (doc["checks"]["starts"]["code"], states(doc)["headless"]) == ("does_not_start", "skipped")

    # setup --with-deps installs them, and then the browser starts and renders.
    assert with_deps["status"] == 0, with_deps["stdout"][-3000:] + with_deps["stderr"]
    assert "running: apt-get update (apt does not know every package yet)" in with_deps["stderr"]
    assert "running: apt-get install -y --no-install-recommends libglib2.0-0 " in with_deps["stderr"]
    assert after["status"] == 0, after["stdout"]
    doc = json.loads(after["stdout"])
    assert {n: s for n, s in states(doc).items() if s != "ok"} == {"mitmproxy": "skipped"}
    assert text["stdout"].splitlines()[-1] == "all 11 checks passed"

    # The cached root file system is as it was.
    assert not list(rootfs.glob("usr/lib/*/libnss3.so"))
