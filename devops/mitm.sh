#!/usr/bin/env bash
# Starts mitmproxy with its web UI (mitmweb) in front of an upstream proxy,
# or stops it.
#
#   mitm.sh --upstream-proxy URL [--port N] [--web-port N]
#   mitm.sh --stop
#
# URL is scheme://[user[:password]@]host:port with scheme http or https.
# The upstream proxy's credentials come from $VELMORA_MITM_UPSTREAM_AUTH
# (user:password, percent-encoded as in a URL), which keeps them off this
# script's command line, readable by every local user; credentials in the
# URL's user info are still taken and win over the variable.  They are
# never printed.  The proxy listens on 127.0.0.1:--port (8089), the web UI
# on localhost:--web-port (8090) and takes the token
# $VELMORA_MITM_WEB_PASSWORD, else the package home's own, which the
# velmora.mitm module makes at its first import and keeps in
# ${VELMORA_HOME:-~/.velmora}/.mitm_web_token (the module passes the token
# it uses in the variable).  The start returns once both ports accept
# connections and the process id is in /tmp/mitmproxy.pid; mitmweb's own
# output goes to ~/.mitmproxy/mitmweb.log.
#
# Beside the PID file, /tmp/mitmproxy.pid.home says who started the proxy,
# so that `velmora mitm status` from any package home shows a web UI URL
# that works, or says whose token it is: "pid=<pid>", "home=<the package
# home it was started from>" and "token=home" (the token is that home's
# own, in its .mitm_web_token, which only its owner reads) or
# "token=environment" (the starter's VELMORA_MITM_WEB_PASSWORD, kept
# nowhere).  It holds no secret.  A stop removes both files.
#
# Exit status: 0 started (or already running), 3 mitmweb not found, 4 the
# proxy port is in use, 5 the web UI port is in use, 1 any other failure.
#
# The credentials and the token reach mitmweb in its environment, never on
# its command line (readable by every local user): mitm_secrets.py, next to
# this script, is loaded into mitmweb and sets them from there.
#
# mitmweb is found at $VELMORA_MITMWEB, in the repository's mitmproxy
# environment (.venv-mitm, or $VELMORA_MITM_VENV), next to an installed
# copy of this script (<prefix>/lib/devops/mitm.sh -> <prefix>/bin/mitmweb),
# then on PATH.  VELMORA_MITM_START_TIMEOUT (seconds, default 45) bounds the
# wait for the ports; VELMORA_MITM_PID_FILE moves the PID file (for tests of
# this script only: velmora.mitm always reads /tmp/mitmproxy.pid).
set -euo pipefail

PID_FILE="${VELMORA_MITM_PID_FILE:-/tmp/mitmproxy.pid}"
STARTER_FILE="$PID_FILE.home"
SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(dirname "$SCRIPT_DIR")"
SECRETS_ADDON="$SCRIPT_DIR/mitm_secrets.py"
START_TIMEOUT="${VELMORA_MITM_START_TIMEOUT:-45}"   # the caller gives up after 60 s
# Taken out of the environment at once: no helper this script runs needs them.
ENV_UPSTREAM_AUTH="${VELMORA_MITM_UPSTREAM_AUTH:-}"
ENV_WEB_PASSWORD="${VELMORA_MITM_WEB_PASSWORD:-}"
unset VELMORA_MITM_UPSTREAM_AUTH VELMORA_MITM_WEB_PASSWORD

fail() {  # status message...
    local status="$1"
    shift
    printf 'mitm.sh: %s\n' "$*" >&2
    exit "$status"
}

die() {
    fail 1 "$@"
}

usage() {
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
}

# ---- helpers -------------------------------------------------------------

port_open() {  # host port
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# A live process (zombies count as gone: nothing may reap an orphan here).
alive() {
    kill -0 "$1" 2>/dev/null || return 1
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
    stat="${stat##*) }"
    [ "${stat%% *}" != Z ]
}

is_mitmweb() {
    local cmdline
    if [ -r "/proc/$1/cmdline" ]; then
        cmdline="$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)" || return 1
    else
        cmdline="$(ps -p "$1" -o args= 2>/dev/null)" || return 1
    fi
    [[ "$cmdline" == *mitmweb* ]]
}

# The process id recorded in the PID file, when it names a running mitmweb.
running_pid() {
    [ -f "$PID_FILE" ] || return 1
    local pid
    pid="$(tr -d '[:space:]' <"$PID_FILE" 2>/dev/null)" || return 1
    [[ "$pid" =~ ^[1-9][0-9]*$ ]] || return 1
    alive "$pid" && is_mitmweb "$pid" || return 1
    printf '%s\n' "$pid"
}

find_mitmweb() {
    if [ -n "${VELMORA_MITMWEB:-}" ]; then
        [ -x "$VELMORA_MITMWEB" ] || die "VELMORA_MITMWEB=$VELMORA_MITMWEB is not an executable file"
        printf '%s\n' "$VELMORA_MITMWEB"
        return
    fi
    local cand
    for cand in ${VELMORA_MITM_VENV:+"$VELMORA_MITM_VENV/bin/mitmweb"} \
                "$REPO_ROOT/.venv-mitm/bin/mitmweb" \
                "$SCRIPT_DIR/../../bin/mitmweb"; do
        if [ -x "$cand" ]; then
            printf '%s\n' "$cand"
            return
        fi
    done
    command -v mitmweb 2>/dev/null && return
    fail 3 "mitmweb not found: install mitmproxy (pip install 'velmora[mitm]'; in the repository: source scripts/lib.sh && ensure_mitm_venv), put mitmweb on PATH, or set VELMORA_MITMWEB"
}

# The package home, as velmora.paths finds it: $VELMORA_HOME, else ~/.velmora.
velmora_home() {
    local home="${VELMORA_HOME:-}"
    [ -n "$home" ] || home="${HOME:-}/.velmora"
    case "$home" in "~" | "~/"*) home="${HOME:-}${home#\~}" ;; esac
    case "$home" in /*) ;; *) home="$PWD/$home" ;; esac
    printf '%s\n' "$home"
}

# The token the package home keeps, or nothing.
home_token() {
    { tr -d '[:space:]' <"$(velmora_home)/.mitm_web_token"; } 2>/dev/null || true
}

# The web UI token: the variable's, else the one the package home keeps.
web_token() {
    if [ -n "$ENV_WEB_PASSWORD" ]; then
        printf '%s\n' "$ENV_WEB_PASSWORD"
        return
    fi
    local token
    token="$(home_token)"
    [ -n "$token" ] || die "no web UI token in $(velmora_home)/.mitm_web_token: set VELMORA_MITM_WEB_PASSWORD, or run 'velmora mitm status' once, which makes one"
    printf '%s\n' "$token"
}

# Writes a file readable by everyone, by rename: the fixed paths in /tmp are
# never followed as links, and a reader sees all of it or nothing.
publish() {  # file printf-format args...
    local file="$1" tmp
    shift
    tmp="$(mktemp "$file.XXXXXX")"
    # shellcheck disable=SC2059  # the format is the caller's
    printf "$@" >"$tmp"
    chmod 644 "$tmp"
    mv -f "$tmp" "$file" || { rm -f "$tmp"; return 1; }
}

urldecode() {
    local s="${1//\\/\\\\}"
    printf '%b' "${s//%/\\x}"
}

valid_port() {
    [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ]
}

# ---- stop ----------------------------------------------------------------

stop() {
    local pid
    if pid="$(running_pid)"; then
        kill -TERM "$pid" 2>/dev/null || true
        local i
        for ((i = 0; i < 50; i++)); do
            alive "$pid" || break
            sleep 0.1
        done
        if alive "$pid"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
        echo "mitmproxy stopped (pid $pid)"
    else
        echo "mitmproxy is not running"
    fi
    rm -f "$PID_FILE" "$STARTER_FILE"
}

# ---- start ---------------------------------------------------------------

start() {
    local upstream="$1" port="$2" web_port="$3"
    [ -n "$upstream" ] || die "--upstream-proxy URL is required"
    valid_port "$port" || die "invalid --port: $port"
    valid_port "$web_port" || die "invalid --web-port: $web_port"
    [ "$port" != "$web_port" ] || die "--port and --web-port must differ"
    [[ "$START_TIMEOUT" =~ ^[0-9]+$ ]] || die "VELMORA_MITM_START_TIMEOUT must be a number of seconds"

    # Split scheme://[userinfo@]host:port[/...]
    local scheme="http" rest="$upstream"
    if [[ "$rest" == *://* ]]; then
        scheme="${rest%%://*}"
        rest="${rest#*://}"
    fi
    scheme="${scheme,,}"
    case "$scheme" in
        http | https) ;;
        *) die "unsupported upstream proxy scheme '$scheme' (use http or https)" ;;
    esac
    local authority="${rest%%[/?#]*}" userinfo="" hostport
    hostport="$authority"
    if [[ "$authority" == *@* ]]; then
        userinfo="${authority%@*}"
        hostport="${authority##*@}"
    fi
    [ -n "$hostport" ] || die "the upstream proxy URL names no host"

    local mitmweb
    mitmweb="$(find_mitmweb)" || exit $?
    [ -f "$SECRETS_ADDON" ] || die "$SECRETS_ADDON is missing (it is installed next to mitm.sh)"

    local pid
    if pid="$(running_pid)"; then
        echo "mitmproxy already running (pid $pid)"
        return 0
    fi
    port_open 127.0.0.1 "$port" && fail 4 "port $port on 127.0.0.1 is already in use"
    port_open 127.0.0.1 "$web_port" && fail 5 "port $web_port on 127.0.0.1 is already in use"
    local web_password token_from=home
    web_password="$(web_token)" || exit $?
    [ "$web_password" = "$(home_token)" ] || token_from=environment

    local args=(
        --mode "upstream:$scheme://$hostport"
        --listen-host 127.0.0.1 --listen-port "$port"
        --web-host localhost --web-port "$web_port"
        --set web_open_browser=false
        -s "$SECRETS_ADDON"
    )
    # The secrets go to mitmweb's environment only (see mitm_secrets.py);
    # mitmweb gets them decoded, or an empty value, which sets nothing.
    local upstream_auth="$userinfo"
    [ -n "$upstream_auth" ] || upstream_auth="$ENV_UPSTREAM_AUTH"
    if [ -n "$upstream_auth" ]; then
        local user="${upstream_auth%%:*}" password=""
        [[ "$upstream_auth" == *:* ]] && password="${upstream_auth#*:}"
        upstream_auth="$(urldecode "$user"):$(urldecode "$password")"
    fi

    [ -n "${HOME:-}" ] || die "HOME is not set (mitmproxy keeps its CA in ~/.mitmproxy)"
    local confdir="$HOME/.mitmproxy"    # mitmproxy's CA lives here too
    local log_file="$confdir/mitmweb.log"
    [ -d "$confdir" ] || (umask 077 && mkdir -p "$confdir")
    : >"$log_file"
    # Its own session, so a Ctrl-C meant for the caller leaves it running;
    # nothing of ours stays open in it (the caller reads our output to EOF).
    local launcher=()
    command -v setsid >/dev/null && launcher=(setsid)
    VELMORA_MITM_UPSTREAM_AUTH="$upstream_auth" VELMORA_MITM_WEB_PASSWORD="$web_password" \
        "${launcher[@]}" "$mitmweb" "${args[@]}" </dev/null >>"$log_file" 2>&1 &
    pid=$!

    local deadline=$((SECONDS + START_TIMEOUT))
    until port_open 127.0.0.1 "$port" && port_open 127.0.0.1 "$web_port"; do
        if ! alive "$pid"; then
            local rc=0
            wait "$pid" || rc=$?
            {
                echo "mitm.sh: mitmweb exited with status $rc before it listened; the end of $log_file:"
                # The addon's own diagnosis can sit above a long shutdown
                # traceback: keep its lines from the part the tail leaves out.
                local lines
                lines=$(wc -l <"$log_file")
                if ((lines > 20)); then
                    head -n $((lines - 20)) "$log_file" | grep -F '] velmora: ' || true
                fi
                tail -n 20 "$log_file"
            } >&2
            exit 1
        fi
        if ((SECONDS >= deadline)); then
            kill -KILL "$pid" 2>/dev/null || true
            die "mitmweb did not listen on 127.0.0.1:$port and localhost:$web_port within ${START_TIMEOUT}s (see $log_file)"
        fi
        sleep 0.2
    done

    # Who started it first, so that it is there once the PID file is; only
    # said, not kept, where it cannot be written (another user's in /tmp).
    publish "$STARTER_FILE" 'pid=%s\nhome=%s\ntoken=%s\n' "$pid" "$(velmora_home)" "$token_from" ||
        echo "mitm.sh: could not write $STARTER_FILE: 'velmora mitm status' from another home will not know its token" >&2
    publish "$PID_FILE" '%s\n' "$pid"

    echo "mitmweb started (pid $pid): proxy 127.0.0.1:$port -> upstream $scheme://$hostport"
    echo "web UI: http://localhost:$web_port/ (log: $log_file)"
}

# ---- arguments -----------------------------------------------------------

main() {
    local upstream="" port=8089 web_port=8090 do_stop=""
    while [ $# -gt 0 ]; do
        case "$1" in
            --upstream-proxy | --port | --web-port)
                [ $# -ge 2 ] || die "$1 needs a value"
                case "$1" in
                    --upstream-proxy) upstream="$2" ;;
                    --port) port="$2" ;;
                    --web-port) web_port="$2" ;;
                esac
                shift 2
                ;;
            --upstream-proxy=*) upstream="${1#*=}"; shift ;;
            --port=*) port="${1#*=}"; shift ;;
            --web-port=*) web_port="${1#*=}"; shift ;;
            --stop) do_stop=1; shift ;;
            -h | --help) usage; exit 0 ;;
            *) die "unknown argument: $1 (see --help)" ;;
        esac
    done
    if [ -n "$do_stop" ]; then
        stop
    else
        start "$upstream" "$port" "$web_port"
    fi
}

main "$@"
