#!/usr/bin/env bash
# The whole test suite, from a fresh machine: Debian packages (curl, openssl,
# Chromium for the browser test), the project's environments, the in-place
# build, then pytest.  Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export VELMORA_WITH_CHROMIUM=1
ensure_system_packages
ensure_venv
ensure_mitm_venv
build_inplace
cd "$ROOT"
if [ -n "${VELMORA_SANITIZER_REPORTS:-}" ]; then
    # A report from any process (children included) fails the run.
    status=0
    "$VENV/bin/python" -m pytest "$@" || status=$?
    if [ -n "$(ls -A "$VELMORA_SANITIZER_REPORTS")" ]; then
        log "sanitizer reports: $(ls "$VELMORA_SANITIZER_REPORTS"/* | tr '\n' ' ')"
        status=1
    fi
    exit "$status"
fi
exec "$VENV/bin/python" -m pytest "$@"
