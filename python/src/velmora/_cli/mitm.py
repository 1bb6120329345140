"""`velmora mitm`: start, stop or inspect the local mitmproxy (through
devops/mitm.sh), or print the browser switches that trust its CA."""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
from pathlib import Path
from typing import Any, Iterator, Optional

from velmora._cli import exits
from velmora._cli.output import PROG, CommandError, print_json, warn
from velmora._cli.vocabulary import Event, Item

DESCRIPTION = ("Control mitmproxy, the intercepting proxy that sits between the browser and "
               "the upstream proxy, through devops/mitm.sh.")
OWN_WORDS = False  # the library's warnings show as they are (those it reads, it words itself)


def reads_records(args: argparse.Namespace) -> bool:
    """mitm start and mitm args read the library's records (captured) to say
    why they failed; with --allow-insecure, mitm args shows the library's
    warnings as they are."""
    return args.mitm_command == "start" or (args.mitm_command == "args" and not args.allow_insecure)


def _port(value: str) -> int:
    try:
        port = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {value!r}") from None
    if not 0 < port < 65536:
        raise argparse.ArgumentTypeError(f"port out of range: {port}")
    return port


# Examples of each action, for its --help.
ACTION_EXAMPLES = {
    "start": ["velmora mitm start http://proxy.example:3128",
              "velmora mitm start socks5://proxy.example:1080 --upstream-auth-file ~/.proxy-auth --port 9089",
              "velmora mitm start http://proxy.example:3128 --json | jq -r .proxy"],
    "stop": ["velmora mitm stop", "velmora mitm stop --json"],
    "status": ["velmora mitm status", "velmora mitm status --json | jq .running"],
    "args": ["chromium $(velmora mitm args) --proxy-server=http://127.0.0.1:8089",
             "velmora mitm args --json"],
}


EXAMPLES = tuple(lines[0] for lines in ACTION_EXAMPLES.values())


def _examples(action: str) -> str:
    return "Examples:\n" + "\n".join(f"  {line}" for line in ACTION_EXAMPLES[action])


def add_arguments(parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
    # --json for every action, after it
    json_option = argparse.ArgumentParser(add_help=False)
    json_option.add_argument("--json", action="store_true", help="print one JSON object with the outcome")
    parents = [common, json_option]
    msub = parser.add_subparsers(dest="mitm_command", metavar="ACTION", required=True)
    q = msub.add_parser("start", parents=parents, help="start mitmproxy in front of an upstream proxy",
                        formatter_class=parser.formatter_class, epilog=_examples("start"),
                        description="Start mitmproxy in front of UPSTREAM (reusing a running one) "
                                    "and print the proxy URL for the browser and the web UI URL.")
    q.add_argument("upstream", metavar="UPSTREAM",
                   help="upstream proxy URL: scheme://host:port (credentials written in it as "
                        "user:password@ work, but every local user can read them in ps)")
    q.add_argument("--port", type=_port, default=8089, help="local proxy port (default: 8089)")
    q.add_argument("--web-port", type=_port, default=8090, help="web UI port (default: 8090)")
    q.add_argument("--upstream-auth-file", type=Path, default=None, metavar="FILE",
                   help="read the upstream proxy's credentials from the first line of FILE "
                        "(user:password, percent-encoded as in a URL); default: "
                        "$VELMORA_MITM_UPSTREAM_AUTH")
    msub.add_parser("stop", parents=parents, help="stop mitmproxy",
                    formatter_class=parser.formatter_class, epilog=_examples("stop"),
                    description="Stop mitmproxy if it runs, and say so.")
    msub.add_parser("status", parents=parents, help="show whether mitmproxy runs",
                    formatter_class=parser.formatter_class, epilog=_examples("status"),
                    description="Show whether mitmproxy runs (judged by its PID file), its "
                                "ports, the web UI URL with its token, the control script "
                                "and the CA certificate.")
    q = msub.add_parser("args", parents=parents,
                        help="print the browser switches that trust the mitmproxy CA",
                        formatter_class=parser.formatter_class, epilog=_examples("args"),
                        description="Print the browser switches that make the browser trust the "
                                    "mitmproxy CA, one per line: the CA's SPKI pin. Without a CA "
                                    "(mitmproxy makes it at its first start) or a pin, nothing is "
                                    "printed and the exit status is 1.")
    q.add_argument("--allow-insecure", action="store_true",
                   help="without a pin, print --ignore-certificate-errors, with which the browser "
                        "accepts any certificate from anyone")


def run(args: argparse.Namespace) -> int:
    action = {"start": _start, "stop": _stop, "status": _status, "args": _args}[args.mitm_command]
    return action(args)


def _listening_ports(pid: int) -> Optional[set[int]]:
    """The TCP ports process `pid` listens on, from its sockets under /proc;
    None when they cannot be seen (the process of another user, no /proc)."""
    try:
        inodes = set()
        for fd in os.scandir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                target = os.readlink(fd.path)
                if target.startswith("socket:["):
                    inodes.add(target[len("socket:["):-1])
        ports = set()
        for table in ("tcp", "tcp6"):
            with contextlib.suppress(FileNotFoundError), open(f"/proc/{pid}/net/{table}") as f:
                next(f, None)
                for line in f:
                    # sl local_address rem_address st ... inode; st 0A is LISTEN
                    fields = line.split()
                    if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                        ports.add(int(fields[1].rpartition(":")[2], 16))
        return ports
    except OSError:
        return None


def _mitm_pid(mitm: Any) -> Optional[int]:
    """The process id in the PID file when mitmproxy runs, else None."""
    if not mitm.is_mitmproxy_running():
        return None
    try:
        return int(Path(mitm.MITM_PID_FILE).read_text().strip())
    except (OSError, ValueError):
        return None


def _mitm_ports(mitm: Any) -> Optional[tuple[int, int]]:
    """(proxy port, web UI port) of the running mitmproxy, or None when none
    runs or its ports cannot be told.  mitm.sh starts mitmweb with
    --listen-port and --web-port; those of the process the PID file names
    count where that process listens on both (or its sockets cannot be seen)."""
    pid = _mitm_pid(mitm)
    if pid is None:
        return None
    try:
        argv = Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")
    except OSError:
        return None
    found = []
    for option in ("--listen-port", "--web-port"):
        values = [argv[i + 1] for i, arg in enumerate(argv[:-1]) if arg == option]
        values += [arg.partition("=")[2] for arg in argv if arg.startswith(option + "=")]
        if not values or not values[-1].isdigit():
            return None
        found.append(int(values[-1]))
    listening = _listening_ports(pid)
    if listening is not None and not set(found) <= listening:
        return None
    return found[0], found[1]


def _starter(mitm: Any, pid: int) -> Optional[tuple[Path, bool]]:
    """(the package home the running mitmproxy `pid` was started from,
    whether its web UI token is that home's own), from what mitm.sh keeps
    beside the PID file ("<PID file>.home"); None when nothing there names
    this process (a record of another, or of another user)."""
    pid_file = Path(mitm.MITM_PID_FILE)
    record = Path(f"{pid_file}.home")
    try:
        if record.stat().st_uid != pid_file.stat().st_uid:
            return None
        lines = record.read_text().splitlines()
    except (OSError, UnicodeDecodeError):
        return None
    fields = dict(line.partition("=")[::2] for line in lines)
    if fields.get("pid") != str(pid) or not fields.get("home"):
        return None
    return Path(fields["home"]), fields.get("token") == "home"


def _this_home(home: Path) -> bool:
    from velmora import paths

    return home.resolve() == paths.get_home().resolve()


def _web_ui(mitm: Any, pid: Optional[int], web_port: int) -> str:
    """The running mitmproxy's web UI URL with the token it takes -- its
    starter's home keeps it -- or, where this home cannot know the token,
    the URL without it and whose token it is: never a URL that answers 403."""
    url = f"http://localhost:{web_port}/"
    started = None if pid is None else _starter(mitm, pid)
    if started is None:
        return f"{url} (token unknown here: nothing says which home started it)"
    home, own = started
    if not own:
        return (f"{url} (token unknown here: the run that started it from {home} gave it "
                f"in VELMORA_MITM_WEB_PASSWORD)")
    try:
        token = (home / ".mitm_web_token").read_text().strip()
    except (OSError, UnicodeDecodeError) as exc:
        why = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        return f"{url} (token unknown here: it is the one of {home}, which cannot be read: {why})"
    if not token:
        return f"{url} (token unknown here: {home / '.mitm_web_token'} is empty)"
    return f"{url}?token={token}"


UPSTREAM_AUTH = "VELMORA_MITM_UPSTREAM_AUTH"


def _userinfo_in(url: str) -> bool:
    from urllib.parse import urlsplit

    try:
        return "@" in urlsplit(url if "://" in url else "//" + url).netloc
    except ValueError:
        return False


@contextlib.contextmanager
def _upstream_auth_from(path: Optional[Path]) -> Iterator[None]:
    """With --upstream-auth-file: its first line as VELMORA_MITM_UPSTREAM_AUTH
    for the start, which the library passes on to mitm.sh when the URL holds
    no credentials."""
    if path is None:
        yield
        return
    try:
        value = path.read_text().partition("\n")[0].rstrip("\r")
    except (OSError, UnicodeDecodeError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        raise CommandError(f"cannot read --upstream-auth-file {path}: {reason}") from None
    if not value:
        raise CommandError(f"--upstream-auth-file {path} is empty: it holds user:password")
    old = os.environ.get(UPSTREAM_AUTH)
    os.environ[UPSTREAM_AUTH] = value
    try:
        yield
    finally:
        if old is None:
            os.environ.pop(UPSTREAM_AUTH, None)
        else:
            os.environ[UPSTREAM_AUTH] = old


def _start(args: argparse.Namespace) -> int:
    from velmora import mitm

    running = _mitm_ports(mitm)
    reused = _mitm_pid(mitm) if running is not None else None
    if running is not None and running != (args.port, args.web_port):
        raise CommandError(
            f"mitmproxy already runs with proxy port {running[0]} and web UI port {running[1]}, "
            f"not {args.port} and {args.web_port}; stop it first ('{PROG} mitm stop')")
    if _userinfo_in(args.upstream):
        warn(f"the upstream proxy's credentials are on {PROG}'s command line, where every local user "
              f"can read them (ps): give them in {UPSTREAM_AUTH} or --upstream-auth-file instead")
    with _upstream_auth_from(args.upstream_auth_file):
        try:
            proxy, web = mitm.start_mitmproxy(args.upstream, port=args.port, web_port=args.web_port)
        except FileNotFoundError:
            raise CommandError(f"mitm.sh is missing ({mitm._MITM_SCRIPT}): reinstall velmora "
                               f"('pip install --force-reinstall velmora')") from None
        except RuntimeError as exc:
            failed = [r for r in args.step_log.take()
                      if getattr(r, "item", None) == Item.MITM and getattr(r, "event", None) == Event.FAILED]
            if not failed:
                raise
            raise CommandError(mitm_start_failure(failed[-1].exit_status, failed[-1].stderr,
                                                  args.port, args.web_port)) from exc
    if running is not None:
        web = _web_ui(mitm, reused, args.web_port)  # its token, which may be another home's
    if args.json:
        print_json({"command": "mitm start", "ok": True, "proxy": proxy, "web_ui": web,
                    "reused": running is not None, "pid": _mitm_pid(mitm), "errors": []}, masking=False)
        return exits.SUCCESS
    print(f"proxy:  {proxy}")
    print(f"web UI: {web}")
    return exits.SUCCESS


def _stop(args: argparse.Namespace) -> int:
    from velmora import mitm

    pid = _mitm_pid(mitm)
    started = None if pid is None else _starter(mitm, pid)  # read before the stop removes it
    mitm.stop_mitmproxy()
    if mitm.is_mitmproxy_running():
        raise CommandError(f"mitmproxy is still running (PID file {mitm.MITM_PID_FILE})")
    if args.json:
        print_json({"command": "mitm stop", "ok": True, "stopped": pid,
                    "started_from": None if started is None else str(started[0]), "errors": []})
    elif pid is None:
        print("mitmproxy is not running")
    elif started is None:
        print(f"mitmproxy stopped (pid {pid}, started from an unknown home)")
    elif not _this_home(started[0]):
        print(f"mitmproxy stopped (pid {pid}, started from {started[0]})")
    else:
        print(f"mitmproxy stopped (pid {pid})")
    return exits.SUCCESS


def _status(args: argparse.Namespace) -> int:
    from velmora import mitm

    running = mitm.is_mitmproxy_running()
    pid = _mitm_pid(mitm) if running else None
    started = None if pid is None else _starter(mitm, pid)
    # A running proxy's own ports and web UI, whose token is its starter's;
    # otherwise those a start from this home gives.
    ports: tuple[object, object] = (mitm.MITM_PORT, mitm.MITM_WEB_PORT)
    web = f"http://localhost:{mitm.MITM_WEB_PORT}/?token={mitm.MITM_WEB_PASSWORD}"
    if running:
        found = _mitm_ports(mitm)
        ports = found or ("unknown", "unknown")
        web = _web_ui(mitm, pid, found[1]) if found else "unknown"
    script = Path(mitm._MITM_SCRIPT)
    ca = Path(mitm.MITM_CA_CERT)
    if args.json:
        print_json({"command": "mitm status", "ok": True, "running": running, "pid": pid,
                    "pid_file": str(mitm.MITM_PID_FILE),
                    "started_from": None if started is None else str(started[0]),
                    "proxy_port": ports[0] if isinstance(ports[0], int) else None,
                    "web_port": ports[1] if isinstance(ports[1], int) else None, "web_ui": web,
                    "script": str(script), "script_exists": script.exists(),
                    "ca": str(ca), "ca_exists": ca.is_file(), "errors": []}, masking=False)
        return exits.SUCCESS
    print(f"{'mitmproxy:':<16}{'running' if running else 'not running'}")
    print(f"{'PID file:':<16}{mitm.MITM_PID_FILE}")
    if running:
        home = "unknown" if started is None else f"{started[0]}{' (this home)' if _this_home(started[0]) else ''}"
        print(f"{'started from:':<16}{home}")
    print(f"{'proxy port:':<16}{ports[0]}")
    print(f"{'web UI port:':<16}{ports[1]}")
    print(f"{'web UI:':<16}{web}")
    print(f"{'script:':<16}{script}{'' if script.exists() else ' (missing)'}")
    print(f"{'CA certificate:':<16}{ca}{'' if ca.is_file() else ' (missing)'}")
    return exits.SUCCESS


PINNED = "--ignore-certificate-errors-spki-list="


def _args(args: argparse.Namespace) -> int:
    """The switches that trust the mitmproxy CA by its pin.  The library falls
    back to the switch that accepts any certificate; that is printed only
    with --allow-insecure."""
    from velmora import mitm

    ca = Path(mitm.MITM_CA_CERT)
    if not args.allow_insecure and not ca.is_file():
        raise CommandError(f"no mitmproxy CA yet ({ca} is missing): mitmproxy makes it at its first "
                           f"start ('{PROG} mitm start UPSTREAM')")
    switches = mitm.get_mitm_launch_args()
    if not args.allow_insecure and not all(s.startswith(PINNED) for s in switches):
        # The hash's own warning comes first, the fallback's after it.
        why = next((r.getMessage() for r in args.step_log.take() if r.levelno >= logging.WARNING), "")
        raise CommandError(f"could not compute the pin of the mitmproxy CA {ca}"
                           + (f" ({' '.join(why.split())})" if why else "")
                           + "; --allow-insecure prints the switch that accepts any certificate")
    if args.json:
        print_json({"command": "mitm args", "ok": True, "switches": list(switches),
                    "pinned": all(s.startswith(PINNED) for s in switches), "errors": []})
        return exits.SUCCESS
    for switch in switches:
        print(switch)
    return exits.SUCCESS


# mitm.sh's exit statuses for the failures a user fixes with an option or an install.
MITMWEB_MISSING, PROXY_PORT_BUSY, WEB_PORT_BUSY = 3, 4, 5


def mitm_start_failure(rc: int, stderr: str, port: int, web_port: int) -> str:
    """Why mitm.sh could not start mitmproxy and the fix, from its exit
    status and standard error."""
    if rc == MITMWEB_MISSING:
        return "mitmproxy is not installed: pip install 'velmora[mitm]' (or set VELMORA_MITMWEB to a mitmweb)"
    if rc == PROXY_PORT_BUSY:
        return f"port {port} is in use: choose another with --port"
    if rc == WEB_PORT_BUSY:
        return f"port {web_port} is in use: choose another with --web-port"
    # The addon's diagnosis (quoted from mitmweb's log) says more than the
    # script's own line about it.
    lines = [line.strip() for line in str(stderr).splitlines() if line.strip()]
    found = [line.partition("] velmora: ")[2] for line in lines if "] velmora: " in line]
    found += [line.removeprefix("mitm.sh: ").rstrip(":") for line in lines if line.startswith("mitm.sh: ")]
    return f"could not start mitmproxy: {(found or lines or [f'mitm.sh exited with status {rc}'])[0]}"
