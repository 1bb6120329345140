#!/usr/bin/env bash
# The main job: set up and build, start a local demo CDN on 127.0.0.1, then
# walk the package's command line down the whole road:
#   1. `velmora setup` installs the browser build, the font pack and the
#      GeoLite2 database;
#   2. a second `velmora setup` finds everything current;
#   3. the demo CDN publishes a new release, and a third `velmora setup`
#      updates the browser;
#   4. `velmora status` shows the result.
# Each download shows its progress (a bar on a terminal, a line every 10 %
# otherwise).
#
# Usage: bash scripts/demo.sh [PACKAGE_HOME]   (default: demo-run/home,
# emptied first; a directory given here must be empty or new).  The browser archive is made from the machine's Chromium
# when it has one (/usr/lib/chromium), else from a small stand-in; set
# VELMORA_DEMO_BROWSER=stub to force the stand-in.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_system_packages
ensure_venv
build_inplace

# The font pack is made from the machine's own font files.
if ! find /usr/share/fonts -type f \( -name '*.ttf' -o -name '*.otf' \) 2>/dev/null | grep -q .; then
    log "installing Debian package: fonts-dejavu-core (font files for the demo font pack)"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends fonts-dejavu-core >/dev/null
fi

cd "$ROOT"
PY="$VENV/bin/python"
RUN="$ROOT/demo-run"
CDN_ROOT="$RUN/cdn"
mkdir -p "$RUN"
if [ -n "${1:-}" ]; then
    # A home given by the user is never emptied: it must start out empty.
    mkdir -p "$1"
    if [ -n "$(ls -A "$1")" ]; then
        log "$1 is not empty: give an empty or new directory as the package home"
        exit 2
    fi
    HOME_DIR="$(cd "$1" && pwd)"
else
    HOME_DIR="$RUN/home"
    rm -rf "$HOME_DIR"
    mkdir -p "$HOME_DIR"
fi

if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then
    step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
else
    step() { printf '\n==> %s\n' "$*"; }
fi

step "Preparing the demo CDN in $CDN_ROOT"
"$PY" scripts/demo_cdn.py prepare --root "$CDN_ROOT" --browser "${VELMORA_DEMO_BROWSER:-auto}"

env_file="$RUN/cdn-env.sh"
rm -f "$env_file" "$RUN/cdn-access.log"
"$PY" scripts/demo_cdn.py serve --root "$CDN_ROOT" --env-file "$env_file" --log "$RUN/cdn-access.log" &
cdn_pid=$!
trap 'kill "$cdn_pid" 2>/dev/null || true; wait "$cdn_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
    [ -s "$env_file" ] && break
    kill -0 "$cdn_pid" 2>/dev/null || { log "the demo CDN did not start"; exit 1; }
    sleep 0.1
done
[ -s "$env_file" ] || { log "the demo CDN did not start in time"; exit 1; }

# The package reads its settings from the environment: point it at the demo
# CDN and at a package home of its own; nothing pins the browser version.
# shellcheck disable=SC1090
source "$env_file"
unset MURKPANE_BUILD_VERSION
export VELMORA_HOME="$HOME_DIR"
export PYTHONPATH="$ROOT/python/src${PYTHONPATH:+:$PYTHONPATH}"
velmora() { "$PY" -m velmora "$@"; }

step "1st setup: a fresh install into $VELMORA_HOME"
velmora setup

step "2nd setup: everything is current, nothing is downloaded"
velmora setup

step "The demo CDN publishes release 1.1.0, build 2"
"$PY" scripts/demo_cdn.py publish --root "$CDN_ROOT" --version 1.1.0 --build 2

step "3rd setup: the browser is updated"
velmora setup

step "Status"
velmora status

exe="$(velmora status --json | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["items"]["browser"]["path"] or "")')"
if [ -n "$exe" ]; then
    step "The installed browser: $exe --version"
    "$exe" --version || true
fi
printf '\nThe demo CDN answered %s requests (log: %s).\n' \
    "$(wc -l <"$RUN/cdn-access.log" | tr -d ' ')" "$RUN/cdn-access.log"
