"""`velmora completion SHELL`: a completion script for bash, zsh or fish,
made from the command table and each command's options (the parsers
themselves), so that it never lags behind them.  It is plain shell: nothing
of velmora runs when a word is completed."""

from __future__ import annotations

import argparse
import shlex
from typing import Dict, List, NamedTuple, Tuple

from velmora._cli import exits

DESCRIPTION = ("Print a completion script for SHELL (bash, zsh or fish): the commands, the "
               "mitm actions and every option, with directories for --install-dir, files for "
               "FILE and the choices of --log-format.")
EXAMPLES = (
    "source <(velmora completion bash)        # in ~/.bashrc",
    "velmora completion zsh > \"${fpath[1]}/_velmora\"",
    "velmora completion fish > ~/.config/fish/completions/velmora.fish",
)
OWN_WORDS = True
SHELLS = ("bash", "zsh", "fish")


def reads_records(args: argparse.Namespace) -> bool:
    return False


def add_arguments(parser: argparse.ArgumentParser, common: argparse.ArgumentParser) -> None:
    parser.add_argument("shell", metavar="SHELL", choices=SHELLS, help="bash, zsh or fish")


class Option(NamedTuple):
    names: Tuple[str, ...]
    help: str
    takes: str  # "" (a flag), "dir", "file", or the choices, space-separated ("text json")


class Place(NamedTuple):
    """Where the words are completed: the command and its action ("" for none)."""

    command: str
    action: str
    words: List[Tuple[str, str]]  # (command or action name, its help)
    options: List[Option]


def _options(parser: argparse.ArgumentParser) -> List[Option]:
    found = []
    for action in parser._actions:  # argparse keeps no public list of them
        if not action.option_strings or action.help == argparse.SUPPRESS:
            continue
        if action.nargs == 0:
            takes = ""
        elif action.choices:
            takes = " ".join(str(c) for c in action.choices)
        elif action.dest in ("install_dir",) or action.metavar == "DIR":
            takes = "dir"
        elif action.metavar in ("FILE",):
            takes = "file"
        else:
            takes = "value"
        found.append(Option(tuple(action.option_strings), (action.help or "").split(":")[0].split(" (")[0], takes))
    return found


def _subcommands(parser: argparse.ArgumentParser) -> Dict[str, Tuple[str, argparse.ArgumentParser]]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            helps = {choice.dest: choice.help or "" for choice in action._choices_actions}
            return {name: (helps.get(name, ""), sub) for name, sub in action.choices.items()}
    return {}


def places() -> List[Place]:
    """Every place of the command line, from the parser with every command loaded."""
    from velmora.__main__ import build_parser

    top = build_parser([], every=True)
    commands = _subcommands(top)
    found = [Place("", "", [(name, text) for name, (text, _) in commands.items()], _options(top))]
    for name, (_, parser) in commands.items():
        actions = _subcommands(parser)
        positional = [a for a in parser._actions if not a.option_strings and a.choices and
                      not isinstance(a, argparse._SubParsersAction)]
        words = [(name, text) for name, (text, _) in actions.items()]
        words += [(str(choice), "") for a in positional for choice in (a.choices or ())]
        found.append(Place(name, "", words, _options(parser)))
        for action, (_, sub) in actions.items():
            found.append(Place(name, action, [], _options(sub)))
    return found


def run(args: argparse.Namespace) -> int:
    print({"bash": bash, "zsh": zsh, "fish": fish}[args.shell](places()), end="")
    return exits.SUCCESS


# ---------------------------------------------------------------------------
# the scripts
# ---------------------------------------------------------------------------

def _valued(all_places: List[Place]) -> Dict[str, str]:
    """Each option that takes a value, with what completes it."""
    return {name: option.takes for place in all_places for option in place.options if option.takes
            for name in option.names}


def bash(all_places: List[Place]) -> str:
    valued = _valued(all_places)
    cases = []
    for place in all_places:
        words = [w for w, _ in place.words] + [n for option in place.options for n in option.names]
        cases.append(f"        {shlex.quote(place.command + ':' + place.action)}) "
                     f"words={shlex.quote(' '.join(words))} ;;")
    values = []
    for name, takes in sorted(valued.items()):
        if takes == "dir":
            values.append(f"        {name}) COMPREPLY=($(compgen -d -- \"$cur\")); return ;;")
        elif takes == "file":
            values.append(f"        {name}) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;")
        elif takes == "value":
            values.append(f"        {name}) return ;;")
        else:
            values.append(f"        {name}) COMPREPLY=($(compgen -W {shlex.quote(takes)} -- \"$cur\")); return ;;")
    skip = " | ".join(sorted(valued)) or "--"
    nl = "\n"
    return f"""# velmora completion for bash: source <(velmora completion bash)
_velmora() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    local command="" action="" words="" i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${{COMP_WORDS[i]}}"
        case "$word" in
        {skip}) ((i++)) ;;
        -*) ;;
        *) if [[ -z $command ]]; then command=$word; elif [[ -z $action ]]; then action=$word; fi ;;
        esac
    done
    case "$prev" in
{nl.join(values)}
    esac
    [[ $command == mitm ]] || action=""
    case "$command:$action" in
{nl.join(cases)}
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -o default -F _velmora velmora
"""


def zsh(all_places: List[Place]) -> str:
    return ("#compdef velmora\n"
            "# velmora completion for zsh: the bash function, through zsh's bashcompinit\n"
            "autoload -U +X bashcompinit && bashcompinit\n"
            + bash(all_places).split("\n", 1)[1])


def fish(all_places: List[Place]) -> str:
    commands = [w for w, _ in all_places[0].words]
    actions = sorted({p.action for p in all_places if p.action})
    lines = ["# velmora completion for fish: velmora completion fish > ~/.config/fish/completions/velmora.fish",
             "complete -c velmora -f"]

    def condition(place: Place) -> str:
        if not place.command:
            return "__fish_use_subcommand"
        if not place.action:
            test = f"__fish_seen_subcommand_from {place.command}"
            if place.command == "mitm":
                return f"{test}; and not __fish_seen_subcommand_from {' '.join(actions)}"
            return f"{test}; and not __fish_seen_subcommand_from mitm" if place.command in actions else test
        return f"__fish_seen_subcommand_from {place.command}; and __fish_seen_subcommand_from {place.action}"

    for place in all_places:
        when = shlex.quote(condition(place))
        for word, text in place.words:
            lines.append(f"complete -c velmora -n {when} -a {shlex.quote(word)} -d {shlex.quote(text)}")
        for option in place.options:
            names = " ".join(f"-l {n[2:]}" if n.startswith("--") else f"-s {n[1:]}" for n in option.names)
            takes = {"": "", "dir": " -r -F", "file": " -r -F", "value": " -r"}.get(
                option.takes, f" -r -a {shlex.quote(option.takes)}")
            lines.append(f"complete -c velmora -n {when} {names}{takes} -d {shlex.quote(option.help)}")
    del commands
    return "\n".join(lines) + "\n"
