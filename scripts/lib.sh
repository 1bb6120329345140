# Shared helpers for the project's shell scripts: locating CPython (3.12,
# the main version, 3.13, 3.14 and 3.15), the project's virtual environments,
# the in-place build and the Debian root file system that brings the
# interpreters this machine lacks.  Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# mitmproxy's environments: the newest release the `mitm` extra allows (the
# one the mitmproxy tests use, but in the zig run), and its oldest (the zig
# run's).
MITM_VENV="${VELMORA_MITM_VENV:-$ROOT/.venv-mitm}"
MITM_OLDEST_VENV="${VELMORA_MITM_OLDEST_VENV:-$ROOT/.venv-mitm-oldest}"
# The interpreter versions the package supports; the first is the main one.
PY_VERSIONS=(3.12 3.13 3.14 3.15)
# What the scripts build once per machine rather than once per checkout
# lives under the user's cache directory, each entry named by what it is
# made of: the Debian root file systems (suite, architecture, variant,
# package list), Zig's caches (its version), pip's cache.  Entries are made
# under a lock and a temporary name, so checkouts that run at once share
# them safely.  $VELMORA_CACHE_DIR moves it.
CACHE_DIR="${VELMORA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-dev}"
export VELMORA_CACHE_DIR="$CACHE_DIR"
# Zig (the wheels' compiler, the package index's `ziglang`) is installed
# there too, once per version: its cache entries are keyed by where Zig
# lies, so every checkout and environment shares them only when it lies in
# one place.  (Zig locks its own cache entries.)
ZIG_REQUIREMENT="ziglang==0.17.1"
ZIG_CACHE="${VELMORA_ZIG_CACHE:-$CACHE_DIR/zig-${ZIG_REQUIREMENT#ziglang==}}"
export ZIG_GLOBAL_CACHE_DIR="$ZIG_CACHE/global" ZIG_LOCAL_CACHE_DIR="$ZIG_CACHE/local"
export PIP_CACHE_DIR="${PIP_CACHE_DIR:-$CACHE_DIR/pip}"

log() { printf '==> [%s] %s\n' "$(date +%T)" "$*" >&2; }

# Selects the interpreter version the following steps work with: sets
# PY_VERSION, VENV and BUILD_DIR.  The main version keeps .venv and build/dev
# ($VELMORA_VENV, $VELMORA_BUILD_DIR); another, say 3.13, has .venv-3.13 and
# build/dev-3.13 ($VELMORA_VENV_3_13, $VELMORA_BUILD_DIR_3_13).  The modules
# of each version carry their own suffix (.cpython-313-...), so the in-place
# builds of several versions lie side by side.
use_python() {
    PY_VERSION="$1"
    local suffix="" name
    [ "$1" != "${PY_VERSIONS[0]}" ] && suffix="_${1//./_}"
    name="VELMORA_VENV$suffix"
    VENV="${!name:-$ROOT/.venv${suffix:+-$1}}"
    name="VELMORA_BUILD_DIR$suffix"
    BUILD_DIR="${!name:-$ROOT/build/dev${suffix:+-$1}}"
}
use_python "${PY_VERSIONS[0]}"

# is_python VERSION EXE: EXE runs CPython VERSION.
is_python() {
    [ -x "$2" ] && "$2" -c "import sys; sys.exit(0 if sys.implementation.name == 'cpython' and '%d.%d' % sys.version_info[:2] == '$1' else 1)" 2>/dev/null
}

# find_python VERSION: $VELMORA_PYTHON (main version) or $VELMORA_PYTHON_3_13
# (and so on), then pyenv, then PATH.
find_python() {
    local version="$1" cand name="VELMORA_PYTHON"
    [ "$version" != "${PY_VERSIONS[0]}" ] && name="VELMORA_PYTHON_${version//./_}"
    if [ -n "${!name:-}" ]; then
        is_python "$version" "${!name}" && { echo "${!name}"; return 0; }
        log "$name=${!name} is not CPython $version"; return 1
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local v
        for v in $(pyenv versions --bare 2>/dev/null | grep -E "^${version//./\\.}(\\.[0-9]+)?\$" | sort -t. -k3 -n -r); do
            cand="$(pyenv root)/versions/$v/bin/python$version"
            is_python "$version" "$cand" && { echo "$cand"; return 0; }
        done
    fi
    for cand in "python$version" python3 python; do
        cand="$(command -v "$cand" 2>/dev/null)" || continue
        is_python "$version" "$cand" && { echo "$cand"; return 0; }
    done
    log "CPython $version not found: install it (pyenv install $version) or set $name"
    return 1
}

# Debian packages the tests and the demo use, installed when missing.
ensure_system_packages() {
    local missing=()
    command -v curl >/dev/null || missing+=(curl)
    command -v openssl >/dev/null || missing+=(openssl)
    command -v unzip >/dev/null || missing+=(unzip)
    command -v tmux >/dev/null || missing+=(tmux)   # the terminal the progress tests drive
    command -v g++ >/dev/null || missing+=(g++)
    # QEMU's user-mode emulators: the arm64 run, and on x86-64 the CRC check
    # on a processor model without carry-less multiplication
    [ "$(uname -m)" != x86_64 ] || command -v qemu-x86_64-static >/dev/null ||
        command -v qemu-x86_64 >/dev/null || missing+=(qemu-user-static)
    [ -n "${VELMORA_WITH_CHROMIUM:-}" ] && ! command -v chromium >/dev/null && missing+=(chromium)
    [ -n "${VELMORA_WITH_CHROMIUM:-}" ] && ! ls /usr/share/fonts/truetype/dejavu/*.ttf >/dev/null 2>&1 && missing+=(fonts-dejavu-core)
    if [ -n "${VELMORA_WITH_CLANG:-}" ]; then
        # The second toolchain the test command builds with: clang and libc++.
        command -v clang++ >/dev/null || missing+=(clang)
        local pkg
        for pkg in libc++-dev libc++abi-dev; do
            dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
        done
    fi
    [ ${#missing[@]} -eq 0 ] || install_debian_packages "${missing[@]}"
}

install_debian_packages() {
    log "installing Debian packages: $*"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

ensure_venv() {
    local py
    if ! is_python "$PY_VERSION" "$VENV/bin/python"; then
        py="$(find_python "$PY_VERSION")" || return 1
        log "creating $VENV with $py"
        rm -rf "$VENV"
        "$py" -m venv "$VENV"
    fi
    local stamp="$VENV/.requirements.stamp"
    if [ ! -f "$stamp" ] || [ "$ROOT/requirements-dev.txt" -nt "$stamp" ]; then
        log "installing Python packages into $VENV"
        "$VENV/bin/python" -m pip install -q --upgrade pip
        "$VENV/bin/python" -m pip install -q -r "$ROOT/requirements-dev.txt"
        touch "$stamp"
    fi
}

# mitmproxy lives in an environment of its own so its pins never fight ours.
# The versions the project works with are the `mitm` extra's requirement in
# pyproject.toml, their one source: `mitm_requirement` prints it,
# `mitm_requirement oldest` pins its lower bound.
mitm_requirement() {
    local py
    py="$(find_python "${PY_VERSIONS[0]}")" || return 1
    "$py" - "$ROOT/pyproject.toml" "${1:-}" <<'EOF'
import re, sys, tomllib
with open(sys.argv[1], "rb") as f:
    [requirement] = tomllib.load(f)["project"]["optional-dependencies"]["mitm"]
if sys.argv[2] == "oldest":
    requirement = "mitmproxy==" + re.search(r">=\s*([\w.]+)", requirement)[1]
print(requirement)
EOF
}

# mitm_version VENV: the mitmproxy release installed in VENV.
mitm_version() {
    "$1/bin/python" -c 'from importlib.metadata import version; print(version("mitmproxy"))'
}

# ensure_mitm_venv [oldest]: the environment with the newest mitmproxy the
# requirement allows ($MITM_VENV), or with its oldest ($MITM_OLDEST_VENV),
# kept by the requirement it was made from (in it): made again when the
# requirement changed.  One made elsewhere ($VELMORA_MITM_VENV without that
# record) is used while its mitmproxy meets the requirement.
ensure_mitm_venv() {
    local venv="$MITM_VENV" requirement py
    [ "${1:-}" = oldest ] && venv="$MITM_OLDEST_VENV"
    requirement="$(mitm_requirement "${1:-}")" || return 1
    if [ -x "$venv/bin/mitmweb" ]; then
        if [ -f "$venv/.requirement" ]; then
            [ "$(cat "$venv/.requirement")" = "$requirement" ] && return 0
        elif "$venv/bin/python" - "$requirement" 2>/dev/null <<'EOF'; then
import sys
from importlib.metadata import version
from pip._vendor.packaging.requirements import Requirement
sys.exit(0 if Requirement(sys.argv[1]).specifier.contains(version("mitmproxy"), prereleases=True) else 1)
EOF
            return 0
        fi
    fi
    py="$(find_python "${PY_VERSIONS[0]}")" || return 1
    log "creating $venv with $requirement"
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q "$requirement"
    echo "$requirement" >"$venv/.requirement"
}

# In-place development build: the extension modules land next to their
# Python siblings under python/src/velmora.  VELMORA_SANITIZE=1 builds them
# with ASan and UBSan (in build/sanitize) and sets up this shell's
# environment to run them (see sanitizer_env).
build_inplace() {
    local build_dir="$BUILD_DIR" sanitize=OFF build_type="${VELMORA_BUILD_TYPE:-Release}"
    if [ "${VELMORA_SANITIZE:-0}" != 0 ]; then
        sanitize=ON
        build_dir="${VELMORA_BUILD_DIR:-$ROOT/build/sanitize}"
        build_type="${VELMORA_BUILD_TYPE:-RelWithDebInfo}"
    fi
    # The in-place modules come from one build at a time: when the other one
    # made them, they go, so that this one links them again.
    if [ "$(cat "$ROOT/build/.inplace-sanitize" 2>/dev/null)" != "$sanitize" ]; then
        find "$ROOT/python/src/velmora" -name '*.so' -delete
        mkdir -p "$ROOT/build" && echo "$sanitize" >"$ROOT/build/.inplace-sanitize"
    fi
    log "building the extension modules"
    "$VENV/bin/cmake" -S "$ROOT" -B "$build_dir" -G Ninja \
        -DCMAKE_BUILD_TYPE="$build_type" \
        -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
        -DPython_EXECUTABLE="$VENV/bin/python" \
        -DVELMORA_SANITIZE="$sanitize" \
        -DVELMORA_INPLACE=ON >/dev/null
    "$VENV/bin/cmake" --build "$build_dir" -j "$(nproc)"
    [ "$sanitize" = OFF ] || sanitizer_env "$build_dir"
}

# The uninstrumented interpreter loads the ASan runtime first (LD_PRELOAD,
# inherited by every child process), allocates objects with malloc so ASan
# sees each one, and stops at the first report of either sanitizer.  Leak
# checking is off: the interpreter keeps much of its memory until exit.
sanitizer_env() {
    local cxx asan
    cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt")"
    asan="$("${cxx:-c++}" -print-file-name=libasan.so)"
    [ -e "$asan" ] || { log "no libasan.so next to $cxx"; return 1; }
    export LD_PRELOAD="$(readlink -f "$asan")${LD_PRELOAD:+ $LD_PRELOAD}"
    export PYTHONMALLOC=malloc
    # Reports, from every process, go to $VELMORA_SANITIZER_REPORTS/*.<pid>.
    export VELMORA_SANITIZER_REPORTS="$1/reports"
    rm -rf "$VELMORA_SANITIZER_REPORTS" && mkdir -p "$VELMORA_SANITIZER_REPORTS"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:halt_on_error=1:log_path=$VELMORA_SANITIZER_REPORTS/asan:log_exe_name=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:log_path=$VELMORA_SANITIZER_REPORTS/ubsan:log_exe_name=1}"
    # curl hangs at start-up with the ASan runtime preloaded: it is reached
    # through a stand-in, first on PATH, that starts it without.
    local real_curl
    if real_curl="$(command -v curl)"; then
        mkdir -p "$1/bin"
        printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$real_curl" >"$1/bin/curl"
        chmod +x "$1/bin/curl"
        export PATH="$1/bin:$PATH"
    fi
}

# ---- the Debian root file system ---------------------------------------------
#
# Versions this machine has no CPython of (3.14 and 3.15 on Debian 12) are
# built and tested in a root file system of Debian unstable, which has them:
# built once with mmdebstrap from the machine's own Debian mirror, cached
# under $CACHE_DIR/rootfs, entered with chroot in private mount and PID
# namespaces (unshare).

# What the root file system holds: the interpreters with their headers and
# venv, the compiler and what the tests run (the demo CDN's font pack is made
# of the fonts under /usr/share/fonts).  Chromium is left out: only the
# mitmproxy end-to-end test uses it, and that runs on the main version.
ROOTFS_PACKAGES=(python3.14-dev python3.14-venv python3.15-dev python3.15-venv
                 g++ curl openssl unzip ca-certificates fonts-dejavu-core tmux)

# A foreign one (arm64 on an x86-64 machine) is only unpacked, nothing of it
# runs while it is made (no emulation, seconds): the interpreters' headers
# for the aarch64 wheels (Debian unstable has no CPython 3.12 any more, so
# there is no aarch64 wheel for 3.12), and CPython 3.14 with what the
# emulated run of the aarch64 wheel's tests needs (mount: the small file
# systems of the full-disk tests).  Nothing in it is byte compiled: its
# interpreter writes its caches to build/rootfs/pycache-ARCH.
ROOTFS_FOREIGN_PACKAGES=(libpython3.13-dev libpython3.14-dev libpython3.15-dev
                         python3.14-venv bash coreutils dash mount fonts-dejavu-core)

# needs_rootfs VERSION: VERSION is one that the root file system brings and
# this machine (or the root file system we are in) lacks.
needs_rootfs() {
    case "$1" in 3.14|3.15) ;; *) return 1 ;; esac
    ! find_python "$1" >/dev/null 2>&1
}

# rootfs_unusable: prints why no root file system can be built or entered
# here (nothing: it can).
rootfs_unusable() {
    if [ "$(id -u)" -ne 0 ]; then echo "it needs root"; return; fi
    command -v unshare >/dev/null || { echo "no unshare"; return; }
    unshare --mount --pid --fork true 2>/dev/null || echo "no private mount and PID namespaces"
}

# ensure_rootfs [ARCH]: sets ROOTFS to a complete root file system of Debian
# unstable for ARCH (a Debian architecture name, this machine's by default),
# building it first when missing (make_rootfs).
ensure_rootfs() {
    local arch="${1:-$(dpkg --print-architecture)}"
    if [ "$arch" != "$(dpkg --print-architecture)" ]; then
        command -v arch-test >/dev/null || install_debian_packages arch-test
        make_rootfs sid "$arch" extract "${ROOTFS_FOREIGN_PACKAGES[@]}"
    else
        make_rootfs sid "$arch" minbase "${ROOTFS_PACKAGES[@]}"
    fi
}

# What a root file system of this machine's own release holds for the
# browser's system check (tests/test_doctor.py): nothing of the browser's
# libraries, only what the machine's interpreter (mounted in from outside)
# loads besides the base system.
HOST_ROOTFS_PACKAGES=(libssl3 libffi8 libbz2-1.0 liblzma5 libsqlite3-0)

# ensure_host_rootfs: sets ROOTFS to a minimal root file system of this
# machine's own Debian release and architecture (so that the machine's
# programs and the release's packages match), building it first when
# missing (make_rootfs).
ensure_host_rootfs() {
    local release py
    py="$(host_python)"
    release="$("$py" "$ROOT/scripts/host_config.py" codename)"
    make_rootfs "$release" "$(dpkg --print-architecture)" minbase "${HOST_ROOTFS_PACKAGES[@]}"
}

# make_rootfs SUITE ARCH VARIANT PACKAGE...: sets ROOTFS to a root file
# system of Debian SUITE for ARCH with PACKAGEs, in
# $CACHE_DIR/rootfs/SUITE-ARCH-<hash of the variant, mirror and package
# list>, building it first when missing.  The build takes that entry's lock
# (one build of it at a time, however many commands and checkouts run; other
# entries build meanwhile) and goes to a temporary name, renamed into place
# when complete: a killed build leaves only a leftover, removed by the next
# one.  mmdebstrap runs in namespaces of its own, so the mounts it makes go
# with it.  The mirror and apt's options are the machine's own.
make_rootfs() {
    local suite="$1" arch="$2" variant="$3" id mirror py
    shift 3
    py="$(host_python)"
    mirror="$("$py" "$ROOT/scripts/host_config.py" mirror)"
    id="$(printf '%s\n' "$variant" "$mirror" "$@" | sha256sum | cut -c1-12)"
    ROOTFS="$CACHE_DIR/rootfs/$suite-$arch-$id"
    [ -d "$ROOTFS" ] && return 0
    mkdir -p "$CACHE_DIR/rootfs"
    (
        flock 9
        [ -d "$ROOTFS" ] && exit 0
        command -v mmdebstrap >/dev/null || install_debian_packages mmdebstrap
        local tmp="$ROOTFS.tmp.$$" opts=() opt
        while IFS= read -r opt; do [ -n "$opt" ] && opts+=(--aptopt="$opt"); done \
            < <("$py" "$ROOT/scripts/host_config.py" apt-options)
        rm -rf --one-file-system "$ROOTFS".tmp.*
        log "building the Debian $suite root file system for $arch (once per machine) from $mirror"
        unshare --mount --pid --fork --kill-child -- \
            mmdebstrap --quiet --variant="$variant" --architectures="$arch" "${opts[@]}" \
            --include="$(IFS=,; echo "$*")" "$suite" "$tmp" "$mirror"
        mv "$tmp" "$ROOTFS"
    ) 9>"$CACHE_DIR/rootfs/$suite-$arch-$id.lock"
}

# ensure_zig: sets ZIG to Zig's compiler driver, installing it into
# $ZIG_CACHE first when missing (with the pip of $VENV; under a lock, to a
# temporary name).
ensure_zig() {
    ZIG="$ZIG_CACHE/dist/ziglang/zig"
    [ -x "$ZIG" ] && return 0
    mkdir -p "$ZIG_CACHE"
    (
        flock 9
        [ -x "$ZIG" ] && exit 0
        log "installing $ZIG_REQUIREMENT into $ZIG_CACHE (once per machine)"
        rm -rf "$ZIG_CACHE/dist.tmp"
        "$VENV/bin/python" -m pip install -q --target "$ZIG_CACHE/dist.tmp" "$ZIG_REQUIREMENT"
        mv "$ZIG_CACHE/dist.tmp" "$ZIG_CACHE/dist"
    ) 9>"$ZIG_CACHE/dist.lock"
}

# The main version's environment, for the helpers that read this machine's
# settings.
host_python() {
    (use_python "${PY_VERSIONS[0]}" && ensure_venv >&2 && echo "$VENV/bin/python")
}

# emulation_unusable ARCH: prints why programs of the Debian architecture
# ARCH cannot run here (nothing: they can, natively or through QEMU, whose
# static emulator and binfmt_misc registration are set up when missing).
emulation_unusable() {
    local qemu="${1/arm64/aarch64}"
    [ "$1" = "$(dpkg --print-architecture)" ] && return 0
    [ "$(id -u)" -eq 0 ] || { echo "setting up emulation needs root"; return; }
    if [ ! -e "/proc/sys/fs/binfmt_misc/qemu-$qemu" ]; then
        command -v update-binfmts >/dev/null && [ -e /usr/share/binfmts/"qemu-$qemu" ] ||
            install_debian_packages qemu-user-static binfmt-support >&2 || true
        mountpoint -q /proc/sys/fs/binfmt_misc ||
            mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
            { echo "binfmt_misc cannot be mounted"; return; }
        update-binfmts --enable "qemu-$qemu" >/dev/null 2>&1 || true
        [ -e "/proc/sys/fs/binfmt_misc/qemu-$qemu" ] || echo "no qemu-$qemu registration in binfmt_misc"
    fi
}

# in_rootfs CMD...: runs CMD as root in $ROOTFS, with /proc, /dev, a private
# /tmp (and HOME in it), the repository at its own path, the machine's
# resolv.conf and hosts, and the local paths of pip's settings (read-only;
# pip's settings in the environment).  The root file system itself is
# read-only; with $ROOTFS_OVERLAY set, the run writes to an overlay of its
# own instead (overlay.<pid>, removed afterwards), so that it can install
# packages and leave the root file system as it was.  Everything is mounted
# in private mount and PID namespaces: the mounts go with the namespace
# however the run ends, a killed run included, and so do the processes it
# started.  Zig's and pip's caches are mounted writable at their own place
# too; $ROOTFS_BIND_RW adds directories (one a line, e.g. an output
# directory outside the repository); $ROOTFS_BIND_RO adds paths (one a line)
# read-only at their own place (e.g. an interpreter of the machine).
in_rootfs() {
    local line binds=() envs=() var py
    py="$(host_python)"
    while IFS= read -r line; do
        case "$line" in
            "bind "*) binds+=("${line#bind }") ;;
            "env "*) envs+=("${line#env }") ;;
        esac
    done < <("$py" "$ROOT/scripts/host_config.py" pip "$py")
    [ -n "${ROOTFS_BIND_RO:-}" ] && mapfile -t -O "${#binds[@]}" binds <<<"$ROOTFS_BIND_RO"
    for var in CI NO_COLOR TERM http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY \
               PIP_CACHE_DIR ZIG_GLOBAL_CACHE_DIR ZIG_LOCAL_CACHE_DIR; do
        [ -n "${!var:-}" ] && envs+=("$var=${!var}")
    done
    # The project's settings, less those naming paths of this machine.
    while IFS= read -r var; do
        case "$var" in VELMORA_PYTHON*|VELMORA_VENV*|VELMORA_BUILD_DIR*|VELMORA_MITM_VENV|VELMORA_MITM_OLDEST_VENV|VELMORA_WITH_CLANG) continue ;; esac
        envs+=("$var=${!var}")
    done < <(compgen -e VELMORA_)
    # The private /tmp lies on the disk, as the machine's does: tmp.<pid>,
    # removed afterwards (by the next run when this one was killed); so does
    # the overlay.
    local tmp="$ROOT/build/rootfs/tmp.$BASHPID" overlay="" old status=0
    for old in "$ROOT"/build/rootfs/tmp.* "$ROOT"/build/rootfs/overlay.*; do
        [ -d "$old" ] && ! kill -0 "${old##*.}" 2>/dev/null && rm -rf --one-file-system "$old"
    done
    mkdir -p "$tmp"
    [ -n "${ROOTFS_OVERLAY:-}" ] && overlay="$ROOT/build/rootfs/overlay.$BASHPID" && mkdir -p "$overlay"
    mkdir -p "$ZIG_CACHE" "$PIP_CACHE_DIR"
    ROOTFS_BINDS="$(printf '%s\n' "${binds[@]}")" ROOTFS_ENV="$(printf '%s\n' "${envs[@]}")" \
        ROOTFS_OVERLAY_DIR="$overlay" unshare --mount --propagation private --pid --fork --kill-child -- \
        bash -c 'set -euo pipefail; source "$0"; rootfs_enter "$@"' "$ROOT/scripts/lib.sh" \
        "$ROOTFS" "$tmp" "$(printf '%s\n' "$ZIG_CACHE" "$PIP_CACHE_DIR" ${ROOTFS_BIND_RW:+"$ROOTFS_BIND_RW"})" \
        "$@" || status=$?
    rm -rf --one-file-system "$tmp" ${overlay:+"$overlay"}
    return "$status"
}

# The inside of in_rootfs: ROOTFS TMP BIND_RW CMD... (as PID 1 of the
# namespace; BIND_RW one directory a line).
rootfs_enter() {
    local r="$1" tmp="$2" rw=() p
    mapfile -t rw <<<"$3"
    shift 3
    local ro=(/etc/resolv.conf /etc/hosts) overlay="${ROOTFS_OVERLAY_DIR:-}"
    [ -n "$ROOTFS_BINDS" ] && mapfile -t -O 2 ro <<<"$ROOTFS_BINDS"
    if [ -n "$overlay" ]; then
        # The run's root: the root file system below, what the run writes above.
        mkdir -p "$overlay/upper" "$overlay/work" "$overlay/root"
        mount -t overlay overlay -o "lowerdir=$r,upperdir=$overlay/upper,workdir=$overlay/work" "$overlay/root"
        r="$overlay/root"
    fi
    # Mount points first, while the root file system is writable.
    for p in "$ROOT" "${rw[@]}" "${ro[@]}"; do
        [ -n "$p" ] && [ -e "$p" ] || continue
        case "$p" in /tmp|/tmp/*) continue ;; esac
        if [ -d "$p" ]; then mkdir -p "$r$p"; else mkdir -p "$(dirname "$r$p")" && touch "$r$p"; fi
    done
    chmod 1777 "$tmp"
    [ -n "$overlay" ] || { mount --bind "$r" "$r" && mount -o remount,bind,ro "$r"; }
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount --bind "$tmp" "$r/tmp"
    mkdir -p "$r/tmp/home"
    for p in "$ROOT" "${rw[@]}"; do
        [ -n "$p" ] && [ -d "$p" ] || continue
        mkdir -p "$r$p" 2>/dev/null || true  # (below /tmp: in the private one)
        mount --bind "$p" "$r$p"
    done
    for p in "${ro[@]}"; do
        [ -e "$p" ] || continue
        if [ ! -e "$r$p" ]; then
            if [ -d "$p" ]; then mkdir -p "$r$p"; else mkdir -p "$(dirname "$r$p")" && touch "$r$p"; fi
        fi
        mount --bind "$p" "$r$p" && mount -o remount,bind,ro "$r$p"
    done
    local envs=()
    [ -n "$ROOTFS_ENV" ] && mapfile -t envs <<<"$ROOTFS_ENV"
    exec chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/tmp/home LANG=C.UTF-8 "${envs[@]}" "$@"
}
