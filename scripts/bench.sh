#!/usr/bin/env bash
# The benchmark suite, from a fresh machine: Debian packages, the project's
# environment and the in-place build, then bench/run.py, which prints the
# table of figures against their limits.  Extra arguments go to bench/run.py
# (--quick for fewer repeats, --only 1,3 for some figures).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_system_packages
ensure_venv
build_inplace
cd "$ROOT"
exec "$VENV/bin/python" bench/run.py "$@"
