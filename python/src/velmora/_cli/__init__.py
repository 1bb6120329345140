"""The command line's parts.

`velmora.__main__` builds the parser from its table of commands and runs
the one asked for; each command is a module here, imported only when it
runs (`setup`, `status`, `doctor`, `install_deps`, `clean`, `mitm`), with
the interface of `command.CommandModule` (checked by mypy).  Beside them
the pieces they share:

- `exits`: the exit statuses, named;
- `run`: runs a command: logging for its length, stop signals, a failure
  turned into one line and its status;
- `output`: what a command prints and logs, with secrets masked;
- `failures`: why a download or a directory failed, in plain words;
- `items`: the three things setup installs, as the commands show them;
- `deps`: what the browser needs from the system (its ELF files' needs,
  the loader's search, their Debian/Ubuntu packages, apt);
- `progress`: the download progress display;
- `stop`: SIGTERM and SIGHUP handled like Ctrl-C, a closed standard output.
"""
