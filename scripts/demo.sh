#!/usr/bin/env bash
# The main job: set up, build, then run the package's command line.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_system_packages
ensure_venv
build_inplace
cd "$ROOT"
export PYTHONPATH="$ROOT/python/src${PYTHONPATH:+:$PYTHONPATH}"
install_dir="${1:-$ROOT/demo-run/home}"
exec "$VENV/bin/python" -m velmora status --install-dir "$install_dir"
