"""`velmora doctor`: check that what setup installed is usable -- that the
browser starts (and, for a real Chromium build, renders a page headless),
that the system has the shared libraries it needs, and that the font pack,
the GeoLite2 database, mitmproxy's CA and script, the CDN settings and the
free space are as the package needs them.

One line per check with its mark; a failed check says why and what to do.
Every check is read from the library's public functions and the files they
keep; doctor repairs nothing and keeps no release manifest, and the
browser's profile is a temporary directory, removed after.  The browser is
started only in a process group of its own, killed whole when it does not
end in time."""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from datetime import timedelta
from pathlib import Path
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence

from velmora._cli import deps, exits, items
from velmora._cli.output import PROG, masked, print_json
from velmora._cli.vocabulary import Item

DESCRIPTION = ("Check that what setup installed is usable, one line per check: the browser "
               "executable and its installed record, the shared libraries it needs (read from "
               "its ELF headers; each missing one named with its Debian/Ubuntu package and the "
               "command that installs them), that it starts ('--version' within 10 s) and, for "
               "a real Chromium build, renders about:blank headless within 30 s; the font pack, "
               "the GeoLite2 database, mitmproxy's CA and mitm.sh when mitmproxy is in use, the "
               "CDN settings and the release manifest, and the free space in the install "
               "directory. Exits with status 0 only when no check fails.")
# The library's records are read (the manifest's failure) and shown only at
# -v: doctor says what they mean in its own words.
EXAMPLES = (
    "velmora doctor",
    "velmora doctor --offline --json | jq .errors",
)
OWN_WORDS = True

VERSION_TIMEOUT = 10    # seconds for 'chrome --version'
HEADLESS_TIMEOUT = 30   # seconds for the headless smoke
# Room an update needs when nothing is installed: an archive and its tree.
UPDATE_ROOM = 512 << 20

# The codes of failed checks in --json (the CDN check adds the download
# codes of failures.CODES for the manifest).
CODES = {
    "not_installed": "no browser executable in the install directory",
    "record_mismatch": ".version and the browser tree disagree, or .version cannot be read",
    "interrupted_install": "staged or set-aside trees or records of an interrupted install are left",
    "damaged_tree": "files of the browser tree differ from what was installed (size, mode or CRC-32)",
    "missing_libraries": "shared libraries the browser needs cannot be found",
    "does_not_start": "the browser cannot be started, or exits with an error",
    "timed_out": "the browser did not end in time",
    "headless_failed": "the headless browser did not render about:blank",
    "fonts_incomplete": "the font pack is missing or incomplete",
    "missing": "the GeoLite2 database is missing",
    "not_expected": "the GeoLite2 file is not a MaxMind DB, or one that does not open",
    "stale": "the GeoLite2 database is older than its refresh age (a warning)",
    "mitm_ca": "mitmproxy's CA is missing or gives no pin",
    "mitm_script": "mitm.sh is missing, or the library would refuse to run it",
    "not_writable": "the install, data or fonts directory cannot be created or written",
    "disk_full": "less free space than an update needs",
    "not_readable": "what a check reads cannot be read (permissions)",
}


def reads_records(args: argparse.Namespace) -> bool:
    return not args.offline


def add_arguments(parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
    items.add_install_dir(parser)
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object with every check (sizes in bytes, a code per failure)")
    parser.add_argument("--offline", action="store_true",
                        help="do not ask the CDN for the release manifest (the settings are still checked)")


@dataclass
class Check:
    """One check's outcome.  `state`: ok, failed, warning (passes, with a
    note) or skipped; `more` are further lines of the text report."""

    name: str
    state: str
    line: str
    code: Optional[str] = None
    fix: Optional[str] = None
    details: Dict[str, Any] = field(default_factory=dict)
    more: List[str] = field(default_factory=list)

    def doc(self) -> Dict[str, Any]:
        return {"ok": self.state != "failed", "state": self.state, "code": self.code, "line": self.line,
                "fix": self.fix, "details": self.details}


def passed(name: str, line: str, **details: Any) -> Check:
    return Check(name, "ok", line, details=details)


def failed(name: str, code: str, line: str, fix: Optional[str], **details: Any) -> Check:
    return Check(name, "failed", line, code, fix, details)


def skipped(name: str, line: str) -> Check:
    return Check(name, "skipped", line)


# ---------------------------------------------------------------------------
# running the browser
# ---------------------------------------------------------------------------

class Ran(NamedTuple):
    returncode: Optional[int]  # None: it did not end in time, or could not be started
    stdout: str
    stderr: str
    seconds: float
    error: Optional[str] = None  # why it could not be started


def first_line(text: str) -> str:
    return next((line.strip() for line in text.splitlines() if line.strip()), "")


def run_in_group(args: Sequence[str], timeout: float) -> Ran:
    """Runs `args` in a process group of its own and waits at most `timeout`
    seconds for it; then the whole group is killed (what the program left
    running too).  Output goes to files, so a helper that keeps it open
    makes no one wait."""
    start = time.monotonic()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            proc = subprocess.Popen(list(args), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    process_group=0)
        except OSError as exc:
            return Ran(None, "", "", 0.0, exc.strerror or str(exc))
        try:
            code: Optional[int] = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            code = None
        finally:
            with contextlib.suppress(OSError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        seconds = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        return Ran(code, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace"), seconds)


# ---------------------------------------------------------------------------
# the browser: executable, record, libraries, start, headless smoke
# ---------------------------------------------------------------------------

LEFTOVERS = (".chromium-new-", ".chromium-old-", ".version.")  # what an interrupted install leaves


def _record(vm: Any) -> tuple[Optional[Dict[str, Any]], Optional[str]]:
    """The installed record, or why .version cannot be read."""
    record, damaged = items.installed_record(vm)  # JSON of another kind
    if damaged or record is None and Path(vm.version_file).exists():
        return None, "it is not a JSON object"
    return record, None


def _record_check(install_dir: Path, vm: Any, exe: Optional[Path], holder: Optional[int]) -> Check:
    if holder is not None:
        return skipped("record", f"an installation in {install_dir} is running (PID {holder}); "
                                 f"its files are not judged")
    record, unreadable = _record(vm)
    version_file = Path(vm.version_file)
    setup_again = f"run '{PROG} setup': it installs the browser again"
    if unreadable:
        return failed("record", "record_mismatch", f"{version_file} cannot be read: {unreadable}", setup_again)
    if record and exe is None:
        return failed("record", "record_mismatch",
                      f"{version_file} records {items.label(record)}, but {vm.chromium_dir} holds no executable",
                      setup_again)
    if exe is not None and not record:
        return failed("record", "record_mismatch", f"no {version_file} records the browser in {vm.chromium_dir}",
                      setup_again)
    try:
        names = sorted(p.name for p in install_dir.iterdir() if p.name.startswith(LEFTOVERS))
    except OSError:
        names = []
    if names:
        return failed("record", "interrupted_install",
                      f"an interrupted install left {', '.join(names)} in {install_dir}",
                      f"run '{PROG} setup': its first check clears them", leftovers=names)
    if not record:
        return skipped("record", "nothing installed")
    when = record.get("installed_at")
    return passed("record", f"{version_file.name} records {items.label(record)}"
                            + (f", installed {items.local_time(when)}" if when else ""),
                  version=record.get("version"), build=record.get("build"), installed_at=when)


def _files_check(install_dir: Path, exe: Optional[Path], holder: Optional[int]) -> Check:
    """The browser tree against the record of what was installed: sizes,
    modes and CRC-32s (every file is read)."""
    chromium = install_dir / "chromium"
    if exe is None:
        return skipped("files", "no browser executable")
    if holder is not None:
        return skipped("files", f"an installation in {install_dir} is running (PID {holder})")
    checked = items.tree_differences(install_dir, crc=True)
    if checked is None:
        return skipped("files", f"no record of the files installed in {chromium} (an install of an earlier "
                                f"version): '{PROG} setup --force' makes one")
    if checked.differs:
        check = failed("files", "damaged_tree",
                       f"{len(checked.differs)} of the {checked.files} installed files in {chromium} differ "
                       f"from what was installed:", f"run '{PROG} setup --force' to install the browser again",
                       files=checked.files, differs=checked.differs)
        check.more = [f"  {line}" for line in checked.differs[:10]]
        if len(checked.differs) > 10:
            check.more.append(f"  ... and {len(checked.differs) - 10} more (all in --json)")
        return check
    return passed("files", f"the {checked.files} installed files are as installed (sizes, modes, CRC-32)",
                  files=checked.files, differs=[])


def _libraries_check(exe: Path, tree: Path) -> tuple[Check, List[deps.Missing]]:
    missing, found = deps.missing_libraries(exe, tree)
    if not missing:
        return passed("libraries", f"the loader finds all {found} shared libraries the browser needs",
                      found=found, missing=[], packages=[], command=None), []
    plan = deps.Plan.of(missing)
    command = plan.command(sudo=not deps.is_root())
    if command:
        fix = f"run '{PROG} install-deps' as root, or: {command}"
    else:
        fix = "install the packages of this system that provide " + ", ".join(m.library for m in missing)
    more = [f"  {line}" for line in deps.describe(missing)]
    if plan.debian and plan.unpackaged:
        names = ", ".join(m.library for m in plan.unpackaged)
        more.append(f"  apt knows no package of {names} yet: after apt-get update, '{PROG} install-deps' "
                    f"looks again" if plan.update else f"  no package is known for {names}: install what provides it")
    check = failed("libraries", "missing_libraries",
                   f"{len(missing)} of the shared libraries the browser needs cannot be found:", fix,
                   found=found, missing=[m.doc() for m in missing], packages=plan.packages, command=command)
    check.more = more
    return check, missing


def _start_check(exe: Path, missing: List[deps.Missing]) -> Check:
    ran = run_in_group([str(exe), "--version"], VERSION_TIMEOUT)
    fix = (f"install the missing libraries (see above), then run '{PROG} doctor' again" if missing
           else f"run '{PROG} setup --force' to install the browser again")
    if ran.error:
        return failed("starts", "does_not_start", f"{exe} cannot be started: {ran.error}", fix)
    if ran.returncode is None:
        return failed("starts", "timed_out", f"'{exe.name} --version' did not end within {VERSION_TIMEOUT} s", fix,
                      seconds=round(ran.seconds, 2))
    if ran.returncode != 0:
        why = first_line(ran.stderr) or first_line(ran.stdout)
        return failed("starts", "does_not_start",
                      f"'{exe.name} --version' exited with status {ran.returncode}" + (f": {why}" if why else ""),
                      fix, exit_status=ran.returncode, output=ran.stderr.strip() or ran.stdout.strip())
    version = first_line(ran.stdout)
    return passed("starts", f"{version or 'it answers --version'} ({ran.seconds:.1f} s)",
                  output=version, seconds=round(ran.seconds, 2))


# What a browser in a container says on every start, whatever went wrong:
# quoted last, if at all.
NOISE = ("Failed to connect to the bus", "dbus", "org.freedesktop", "Fontconfig", "ALSA", "inotify", "udev",
         "UPower", "DnsConfig", "gpu_init", "viz_main_impl", "GPU process", "vaapi", "libva", "Passthrough is not",
         "crashpad", "cpufreq")
QUOTED = 3  # lines of the browser's output a failed headless start quotes
# Chromium's log lines: "[pid:tid:MMDD/HHMMSS.micros:LEVEL:file.cc:line] message".
LOG_LINE = re.compile(r"\[[^\]]*?:(FATAL|ERROR|WARNING|INFO|VERBOSE\d*):([^\]]*)\]\s*(.*)")


def _said(line: str) -> tuple[int, str]:
    """How much a line of the browser's output says why it failed (0 most:
    fatal lines, failed checks and the loader's errors; then errors; then
    the rest; container noise last), and the line as it is quoted."""
    logged = LOG_LINE.match(line)
    level, where, text = logged.groups() if logged else ("", "", line)
    quoted = f"{level}: {text}" if level else text
    if any(word in where or word in text for word in NOISE):
        return 3, quoted
    if level == "FATAL" or "Check failed" in text or "error while loading shared libraries" in text:
        return 0, quoted
    lowered = text.lower()
    if level == "ERROR" or any(word in lowered for word in ("error", "failed", "cannot", "unable", "no space")):
        return 1, quoted
    return 2, quoted


def headless_cause(output: str) -> tuple[List[str], Optional[str]]:
    """The lines of a failed headless start that say why (at most QUOTED,
    each once, the telling ones first, else in their order), and the fix
    when the cause is a known one."""
    said: Dict[str, int] = {}
    for line in output.splitlines():
        if line.strip():
            weight, quoted = _said(line.strip())
            said.setdefault(quoted, weight)  # the same words from several processes: once
    telling = sorted(said, key=lambda quoted: said[quoted])[:QUOTED]  # stable: in their order
    text = output
    if "error while loading shared libraries" in text or "cannot open shared object file" in text:
        return telling, f"run '{PROG} install-deps' as root: the browser needs libraries this system lacks"
    if "/dev/shm" in text:
        try:
            room = f"/dev/shm has {items.size(shutil.disk_usage('/dev/shm').free)} free"
        except OSError:
            room = "/dev/shm cannot be used"
        return telling, (f"{room}: give it more room (a container's --shm-size, e.g. 1g) or start the browser "
                         f"with --disable-dev-shm-usage")
    if re.search(r"Failed to load \S+\.pak|icudtl\.dat", text):
        return telling, f"files of the browser tree are missing: '{PROG} setup --force' installs it again"
    return telling, None


def _headless_check(exe: Path) -> Check:
    with tempfile.TemporaryDirectory(prefix="velmora-doctor-profile-", ignore_cleanup_errors=True) as profile:
        ran = run_in_group([str(exe), "--headless=new", "--no-sandbox", f"--user-data-dir={profile}",
                            "--dump-dom", "about:blank"], HEADLESS_TIMEOUT)
    fix = f"'{PROG} setup --force' installs the browser again"
    if ran.error:
        return failed("headless", "headless_failed", f"{exe} cannot be started: {ran.error}", fix)
    if ran.returncode is None:
        return failed("headless", "timed_out",
                      f"the headless browser did not render about:blank within {HEADLESS_TIMEOUT} s", fix,
                      seconds=round(ran.seconds, 2))
    if ran.returncode != 0 or "<body" not in ran.stdout:
        why, known = headless_cause(ran.stderr)
        check = failed("headless", "headless_failed",
                       f"the headless browser exited with status {ran.returncode} without rendering about:blank"
                       + (", saying:" if why else ""),
                       known or f"if its lines do not say what to do, {fix}", exit_status=ran.returncode,
                       output=ran.stderr.strip(), cause=why)
        check.more = [f"  {line}" for line in why]
        return check
    return passed("headless", f"about:blank rendered headless ({ran.seconds:.1f} s)", seconds=round(ran.seconds, 2))


def _browser_checks(install_dir: Path) -> List[Check]:
    from velmora._cli.setup import lock_holder
    from velmora.updater import freshen

    updater = freshen.AutoUpdater(install_dir)
    vm = updater.buildbook
    try:
        exe: Optional[Path] = Path(updater.get_chromium_path())
    except RuntimeError:
        exe = None
    checks = []
    if exe is None:
        checks.append(failed("browser", "not_installed", f"no browser executable in {updater.chromium_dir}",
                             f"run '{PROG} setup'"))
    else:
        checks.append(passed("browser", str(exe), path=str(exe), elf=deps.is_elf(exe)))
    holder = lock_holder(install_dir) if install_dir.is_dir() else None
    checks.append(_record_check(install_dir, vm, exe, holder))
    checks.append(_files_check(install_dir, exe, holder))
    if exe is None:
        return checks + [skipped(name, "no browser executable") for name in ("libraries", "starts", "headless")]
    real = deps.is_elf(exe)
    missing: List[deps.Missing] = []
    if real:
        libraries, missing = _libraries_check(exe, Path(updater.chromium_dir))
        checks.append(libraries)
    else:
        checks.append(skipped("libraries", f"{exe.name} is no ELF executable (a stand-in): it loads no libraries"))
    start = _start_check(exe, missing)
    checks.append(start)
    if not real:
        checks.append(skipped("headless", f"{exe.name} is no Chromium build (no ELF executable)"))
    elif start.state == "failed":
        checks.append(skipped("headless", "the browser does not start"))
    else:
        checks.append(_headless_check(exe))
    return checks


# ---------------------------------------------------------------------------
# fonts, GeoLite2, mitmproxy
# ---------------------------------------------------------------------------

def _fonts_check() -> Check:
    from velmora import paths
    from velmora.updater import freshen

    fonts_dir = Path(paths.get_fonts_dir())
    counts = items.font_counts(fonts_dir)
    files = ", ".join(f"{k} {v}" for k, v in counts.items())
    if freshen._fonts_are_cached(fonts_dir):
        return passed("fonts", f"{fonts_dir} ({files} files)", path=str(fonts_dir), files=counts)
    what = "is missing" if not fonts_dir.exists() else f"is incomplete ({files} files)"
    return failed("fonts", "fonts_incomplete", f"the font pack in {fonts_dir} {what}", f"run '{PROG} setup'",
                  path=str(fonts_dir), files=counts)


def _geolite2_check(install_dir: Path) -> Check:
    from velmora.updater import freshen

    db = items.geolite2_path(install_dir)
    age = items.age(db)
    if age is None:
        return failed("geolite2", "missing", f"{db} is missing", f"run '{PROG} setup'", path=str(db))
    try:
        problem = freshen._mmdb_problem(db)  # the check a download passes before it replaces anything
    except OSError as exc:
        return failed("geolite2", "missing", f"{db} cannot be read: {exc.strerror or exc}",
                      f"run '{PROG} setup --force'", path=str(db))
    details = dict(path=str(db), size=db.stat().st_size, age_days=age.days)
    if problem is not None:
        return failed("geolite2", "not_expected", f"{db} does not open as a MaxMind DB: {problem}",
                      f"run '{PROG} setup --force' to download it again", problem=problem, **details)
    line = f"{db} (a MaxMind DB, {age.days} days old)"
    if age > timedelta(days=freshen.GEOLITE2_FRESHNESS_DAYS):
        return Check("geolite2", "warning", line, "stale",
                     f"run '{PROG} setup' to refresh it (after {freshen.GEOLITE2_FRESHNESS_DAYS} days)", details)
    return passed("geolite2", line, **details)


class _Recorder:
    """Stands for the `subprocess` module in a call that must run nothing:
    says whether the call would have run a program."""

    def __init__(self) -> None:
        self.ran: List[Any] = []

    def run(self, args: Any, **kw: Any) -> subprocess.CompletedProcess[bytes]:
        self.ran.append(args)
        return subprocess.CompletedProcess(args, 0, b"", b"")


def _script_refusal(mitm: Any) -> Optional[str]:
    """Why the library would refuse to run mitm.sh, or None.  The rule is
    the library's own, applied by stop_mitmproxy() before it runs the
    script; the call is made with the module's `subprocess` bound to a
    recorder, so nothing runs, and its records are kept from the log."""
    recorder = _Recorder()
    records: List[logging.LogRecord] = []

    def keep(record: logging.LogRecord) -> bool:
        records.append(record)
        return False

    logger = logging.getLogger(mitm.__name__)
    logger.addFilter(keep)
    try:
        with items.rebound(mitm, "subprocess", recorder):
            mitm.stop_mitmproxy()
    finally:
        logger.removeFilter(keep)
    if recorder.ran:
        return None
    refusal = next((r for r in records if r.levelno >= logging.ERROR), None)
    if refusal is not None and isinstance(refusal.args, tuple) and len(refusal.args) == 2:
        return str(refusal.args[1])
    return refusal.getMessage() if refusal is not None else "the library would not run it"


def _mitm_check() -> Check:
    from velmora import mitm

    ca = Path(mitm.MITM_CA_CERT)
    running = mitm.is_mitmproxy_running()
    if not running and not ca.exists():
        return skipped("mitmproxy", f"not in use (not running, no CA at {ca})")
    script = Path(mitm._MITM_SCRIPT)
    problems = []  # (code, line, fix)
    pin = mitm.get_mitmproxy_ca_spki_hash() if ca.is_file() else None
    if not ca.is_file():
        problems.append(("mitm_ca", f"mitmproxy runs, but its CA {ca} is missing",
                         f"'{PROG} mitm stop', then '{PROG} mitm start UPSTREAM': mitmproxy makes its CA"))
    elif not pin:
        problems.append(("mitm_ca", f"the CA {ca} gives no pin (not a certificate, or openssl failed)",
                         "check the file; mitmproxy makes a new CA at its next start when it is removed"))
    if not script.exists():
        problems.append(("mitm_script", f"mitm.sh is missing ({script})",
                         "reinstall velmora ('pip install --force-reinstall velmora')"))
    else:
        refusal = _script_refusal(mitm)
        if refusal:
            problems.append(("mitm_script", f"the library refuses to run {script}: {refusal}",
                             "make it and the directories above it belong to root or to you, "
                             "writable by no one else"))
    details = dict(running=running, ca=str(ca), pin=pin, script=str(script))
    if problems:
        check = failed("mitmproxy", problems[0][0], problems[0][1], problems[0][2], **details)
        check.more = [f"  also: {line} ({fix})" for _, line, fix in problems[1:]]
        return check
    return passed("mitmproxy", f"{'running' if running else 'not running'}; CA {ca} pinned; {script} trusted",
                  **details)


# ---------------------------------------------------------------------------
# CDN and free space
# ---------------------------------------------------------------------------

def _cdn_check(args: argparse.Namespace, install_dir: Path) -> Check:
    from velmora._cli.failures import Failure, Where, explain
    from velmora._cli.setup import manifest_setting, unconfigured, unsupported_urls
    from velmora.updater import buildbook

    url = masked(str(buildbook.MANIFEST_URL))
    bundle = os.environ.get("VELMORA_BUNDLE", "").strip()
    if bundle:  # a machine that installs from a bundle needs no CDN
        return skipped("cdn", f"installs come from the bundle {bundle} (VELMORA_BUNDLE), not the CDN")
    problems = [("unsupported_url", line) for line in unsupported_urls(argparse.Namespace(geolite2_url=None))]
    placeholder = unconfigured()
    if placeholder:
        problems.append(("unconfigured", placeholder))
    if problems:
        check = failed("cdn", problems[0][0], problems[0][1], None, url=url, reachable=None)
        check.more = [f"  also: {line}" for _, line in problems[1:]]
        return check
    if args.offline:
        return passed("cdn", f"settings set; the release manifest at {url} not asked (--offline)",
                      url=url, reachable=None)
    vm = buildbook.VersionManager(install_dir)
    setattr(vm, "_write_manifest_cache", lambda manifest: None)  # doctor writes nothing
    with items.rebound(buildbook, "MANIFEST_CACHE_TTL", 0):
        manifest = vm.fetch_manifest()
    failure = Failure.of(args.step_log.take(), Item.MANIFEST)
    if failure is not None or manifest is None:
        failure = failure or Failure.other("the CDN sent no release manifest")
        return failed("cdn", failure.kind, f"the release manifest at {url} cannot be had",
                      explain(failure, Where(manifest_setting())), url=url, reachable=False)
    setattr(vm, "fetch_manifest", lambda: manifest)
    target = {"version": vm.get_target_version(), "build": vm.get_target_build()}
    return passed("cdn", f"the release manifest at {url} answers (target {items.label(target)})",
                  url=url, reachable=True, target=target)


def _room(n: int) -> str:
    return f"{n / (1 << 30):.1f} GB" if n >= 10 << 30 else items.size(n)


def _writable_check(args: argparse.Namespace, install_dir: Path) -> Check:
    """The install, data and fonts directories can be created and written:
    what setup checks before it downloads anything."""
    from velmora import paths
    from velmora._cli.setup import unwritable

    found = unwritable(args, install_dir)
    dirs = [str(install_dir), str(install_dir / "data"), str(paths.get_fonts_dir())]
    if not found:
        return passed("writable", "the install, data and fonts directories can be written", directories=dirs)
    (path, reason, fix), rest = found[0], found[1:]
    check = failed("writable", "not_writable", f"cannot write {path}: {reason}", fix, directories=dirs,
                   unwritable=[str(p) for p, _, _ in found])
    check.more = [f"  also: cannot write {p}: {r} ({f})" for p, r, f in rest]
    return check


def _disk_check(install_dir: Path) -> Check:
    probe = install_dir.absolute()
    while not probe.exists() and probe.parent != probe:
        probe = probe.parent
    try:
        free = shutil.disk_usage(probe).free
    except OSError as exc:
        return failed("disk", "not_writable", f"cannot read the free space of {probe}: {exc.strerror or exc}", None)
    installed = items.tree_size(install_dir / "chromium")
    # An update downloads the archive and unpacks the new tree beside the old one.
    need = max(2 * installed, UPDATE_ROOM)
    details = dict(path=str(probe), free=free, need=need)
    line = f"{_room(free)} free in {probe}; an update needs about {_room(need)}"
    if free < need:
        return failed("disk", "disk_full", line,
                      f"free some space, or choose another --install-dir (VELMORA_HOME)", **details)
    return passed("disk", line, **details)


# ---------------------------------------------------------------------------
# the command
# ---------------------------------------------------------------------------

def unreadable(name: str, exc: OSError) -> Check:
    """A check that could not read what it checks, as one line."""
    what = exc.filename if exc.filename is not None else "a file it needs"
    why = (exc.strerror or str(exc)).lower()
    fix = f"run '{PROG} doctor' as a user who can read it, or as root" if isinstance(exc, PermissionError) else None
    return failed(name, "not_readable", f"cannot read {what}: {why}", fix, errno=exc.errno)


def checks(args: argparse.Namespace, install_dir: Path) -> List[Check]:
    steps: List[tuple[str, Callable[[], Any]]] = [
        ("browser", lambda: _browser_checks(install_dir)),
        ("fonts", _fonts_check),
        ("geolite2", lambda: _geolite2_check(install_dir)),
        ("mitmproxy", _mitm_check),
        ("cdn", lambda: _cdn_check(args, install_dir)),
        ("writable", lambda: _writable_check(args, install_dir)),
        ("disk", lambda: _disk_check(install_dir)),
    ]
    found: List[Check] = []
    for name, step in steps:
        try:
            result = step()
        except OSError as exc:  # a check that cannot read what it checks fails as one line
            logging.getLogger(__name__).debug("%s check failed", name, exc_info=True)
            result = unreadable(name, exc)
        found += result if isinstance(result, list) else [result]
    return found


class Marks:
    """How a check's state shows: a coloured mark on a UTF-8 terminal, a
    plain word elsewhere (a pipe, NO_COLOR, another encoding)."""

    SYMBOLS = {"ok": "✓", "failed": "✗", "warning": "!", "skipped": "-"}
    COLOURS = {"ok": "32", "failed": "31", "warning": "33", "skipped": "2"}
    WORDS = {"ok": "ok", "failed": "FAIL", "warning": "warn", "skipped": "skip"}

    def __init__(self, stream: Any) -> None:
        try:
            terminal = stream.isatty() and os.environ.get("TERM", "") != "dumb"
        except (AttributeError, ValueError):
            terminal = False
        encoding = (getattr(stream, "encoding", None) or "").lower().replace("-", "").replace("_", "")
        self.symbols = terminal and encoding == "utf8" and not os.environ.get("NO_COLOR")
        self.width = 1 if self.symbols else 4

    def __call__(self, state: str) -> str:
        if self.symbols:
            return f"\033[{self.COLOURS[state]}m{self.SYMBOLS[state]}\033[0m"
        return f"{self.WORDS[state]:<4}"


def _print_report(install_dir: Path, found: List[Check], quiet: bool) -> None:
    mark = Marks(sys.stdout)
    indent = " " * (mark.width + 12)
    lines = [] if quiet else [f"{PROG} doctor in {install_dir}:"]
    for c in found:
        if quiet and c.state in ("ok", "skipped"):
            continue
        lines.append(f"{mark(c.state)} {c.name:<10} {c.line}")
        lines += [indent + line for line in c.more]
        if c.fix:
            lines.append(f"{indent}fix: {c.fix}")
    failures = [c.name for c in found if c.state == "failed"]
    warnings = [c.name for c in found if c.state == "warning"]
    counted = [c for c in found if c.state != "skipped"]
    if not quiet:
        summary = (f"{len(failures)} of {len(counted)} checks failed: {', '.join(failures)}" if failures
                   else f"all {len(counted)} checks passed")
        lines.append(summary + (f" ({len(warnings)} with a warning: {', '.join(warnings)})" if warnings else ""))
    if lines:
        print(masked("\n".join(lines)), flush=True)


def run(args: argparse.Namespace) -> int:
    install_dir = items.install_dir(args)
    found = checks(args, install_dir)
    ok = not any(c.state == "failed" for c in found)
    if args.json:
        print_json({"command": "doctor", "install_dir": str(install_dir), "ok": ok, "offline": bool(args.offline),
                    "checks": {c.name: c.doc() for c in found},
                    "errors": [{"item": c.name, "code": c.code, "error": c.line} for c in found
                               if c.state == "failed"]})
    else:
        _print_report(install_dir, found, args.verbose < 0)
    return exits.SUCCESS if ok else exits.FAILURE
