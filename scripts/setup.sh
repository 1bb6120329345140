#!/usr/bin/env bash
# One-time (idempotent) set-up: Debian packages, the project's virtual
# environment and the in-place build.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_system_packages
ensure_venv
build_inplace
