"""The command line's exit statuses, in one place."""

SUCCESS = 0
FAILURE = 1          # a command failed; its reason is on standard error
USAGE = 2            # argparse's status for a usage error
SIGHUP = 129         # 128 + the signal's number, as a shell reports it
INTERRUPTED = 130    # Ctrl-C (SIGINT)
BROKEN_PIPE = 141    # standard output's reader went away (SIGPIPE)
TERMINATED = 143     # SIGTERM
