"""Command line of the velmora package: ``python -m velmora`` or ``velmora``.

The entry point and the table of commands.  Each command is a module of
`velmora._cli`, imported only when that command runs (or shows its help):
it adds its options to its parser (`add_arguments(parser, common)`), says
what it does (`DESCRIPTION`) and runs (`run(args) -> int`), as
`velmora._cli.command.CommandModule` says.  Adding a command is one module,
one row of COMMANDS and one entry of `command.COMMAND_MODULES`.
"""

from __future__ import annotations

import argparse
import importlib
import sys
from typing import NamedTuple

PROG = "velmora"
DESCRIPTION = "Provision and drive the murkpane browser."
EPILOG = """\
Run 'velmora COMMAND --help' for the options of a command.

Settings come from the environment: VELMORA_HOME (package home, default
~/.velmora), VELMORA_CDN_BASE_URL, VELMORA_SPACES_BASE_URL,
VELMORA_MANIFEST_URL, VELMORA_API_KEY, VELMORA_GEOLITE2_URL, and
MURKPANE_BUILD_VERSION, which pins the browser version. Downloads honour
HTTPS_PROXY, HTTP_PROXY and NO_PROXY; one that sends nothing for
VELMORA_STALL_TIMEOUT seconds (default 300) is continued. The VELMORA_
settings can also be kept in a TOML file ($VELMORA_CONFIG, else
~/.velmora/config.toml, else /etc/velmora/config.toml; cdn_base_url = "...",
api_key, stall_timeout, ...): the environment wins over it, and 'velmora
config' shows what is in effect and where it came from.

Results (the summary, status, --json, mitm args) go to standard output;
progress, steps, warnings and errors to standard error.

Exit status: 0 success, 1 failure, 2 usage error, 130 interrupted (Ctrl-C),
143 terminated (SIGTERM), 129 hung up (SIGHUP)."""


class Command(NamedTuple):
    name: str
    module: str
    help: str


COMMANDS = (
    Command("setup", "velmora._cli.setup",
            "install or update the browser build, the font pack and the GeoLite2 database"),
    Command("status", "velmora._cli.status",
            "show what is installed and what the release manifest asks for"),
    Command("doctor", "velmora._cli.doctor",
            "check that the browser starts and that what setup installed is usable"),
    Command("install-deps", "velmora._cli.install_deps",
            "install the system packages the browser needs (Debian/Ubuntu, as root)"),
    Command("download", "velmora._cli.download",
            "download a bundle of what setup installs, for 'setup --from DIR' where there is no network"),
    Command("clean", "velmora._cli.clean",
            "remove the browser build, the font pack, the GeoLite2 database and the caches"),
    Command("mitm", "velmora._cli.mitm",
            "mitm start|stop|status: control the local mitmproxy; "
            "mitm args: print the browser switches that trust its CA"),
    Command("config", "velmora._cli.config",
            "show the settings in effect and where each comes from (environment, file, default)"),
    Command("completion", "velmora._cli.completion",
            "print a completion script for bash, zsh or fish"),
)


class _Formatter(argparse.HelpFormatter):
    """A command's description wrapped to the terminal; its examples (the
    epilog) line by line as written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        if text.startswith("Examples:"):
            return "".join(indent + line for line in text.splitlines(keepends=True))
        return super()._fill_text(text, width, indent)


def examples(lines: "tuple[str, ...]") -> str:
    return "Examples:\n" + "\n".join(f"  {line}" for line in lines)


class _Quiet(argparse.Action):
    """-q: one step below the default verbosity."""

    def __init__(self, option_strings: list[str], dest: str, **kw: object) -> None:
        super().__init__(option_strings, dest, nargs=0, **kw)  # type: ignore[arg-type]

    def __call__(self, parser: object, namespace: argparse.Namespace, values: object,
                 option: object = None) -> None:
        namespace.verbose = min(getattr(namespace, "verbose", 0) or 0, 0) - 1


def _chosen(argv: list[str]) -> str | None:
    """The command named in `argv`: the first word that is neither a global
    option nor the value of one."""
    words = iter(argv)
    for word in words:
        if word == "--":
            return None
        if len(word) > 2 and "--log-format".startswith(word):
            next(words, None)  # its value
        elif not word.startswith("-"):
            return word
    return None


def _add_global_options(parser: argparse.ArgumentParser, default: object) -> None:
    """-v, -q and --log-format, taken before or after the command name."""
    parser.add_argument("-v", "--verbose", action="count", default=default,
                        help="log to standard error: -v at info level, -vv at debug level")
    parser.add_argument("-q", "--quiet", action=_Quiet, dest="verbose", default=argparse.SUPPRESS,
                        help="show only warnings and errors: no progress, no summary")
    parser.add_argument("--log-format", choices=("text", "json"),
                        default="text" if default == 0 else argparse.SUPPRESS,
                        help="how log records go to standard error: text lines (default), or one JSON "
                             "object per line (time, level, logger, item, event, message, fields)")


def build_parser(argv: list[str], every: bool = False) -> argparse.ArgumentParser:
    """The parser for `argv`: every command is listed, and the one `argv`
    names is imported and given its options (with `every`, all of them:
    the completion scripts are made from that)."""
    # Options every command takes, before or after the command name.
    common = argparse.ArgumentParser(add_help=False)
    _add_global_options(common, argparse.SUPPRESS)

    parser = argparse.ArgumentParser(
        prog=PROG, description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_global_options(parser, 0)
    from velmora import __version__
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    chosen = _chosen(argv)
    for command in COMMANDS:
        if command.name != chosen and not every:
            sub.add_parser(command.name, help=command.help)
            continue
        module = importlib.import_module(command.module)
        p = sub.add_parser(command.name, parents=[common], help=command.help, description=module.DESCRIPTION,
                           epilog=examples(module.EXAMPLES), formatter_class=_Formatter)
        module.add_arguments(p, common)
        p.set_defaults(command_module=module)
    return parser


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        args = build_parser(argv).parse_args(argv)
    except SystemExit:
        # --help, --version or a usage error: what argparse wrote is flushed
        # here, so that a reader gone away ends it as quietly as a command
        # (the interpreter's own last flush reports it from 3.14 on).
        try:
            sys.stdout.flush()
        except BrokenPipeError:
            from velmora._cli.stop import quiet_stdout

            quiet_stdout()
        raise
    from velmora._cli.run import run

    return run(args.command_module, args)


if __name__ == "__main__":
    sys.exit(main())
