#!/usr/bin/env bash
# The whole test suite, from a fresh machine: Debian packages (curl, openssl,
# tmux, QEMU, Chromium for the browser tests), the project's environments and
# builds, then pytest in six runs.  Each test runs where its code under test
# can differ; the markers in the test files say where (pyproject.toml,
# CONTRIBUTING.md):
#   3.12   the main interpreter, the in-place build (GCC; .venv, build/dev):
#          every test but those of the built wheel;
#   zig    the other compiler: the 3.12 wheel, built once with Zig's clang
#          and libc++ (warnings as errors), its modules in a copy of the tree
#          (build/zig/tree): every test but the `main_only` ones, the
#          wheel's own included; its mitmproxy is the oldest release the
#          `mitm` extra allows (.venv-mitm-oldest), the main run's the
#          newest (.venv-mitm);
#   3.13, 3.14, 3.15
#          each with its own in-place build (.venv-3.13, build/dev-3.13 ...)
#          and its own wheel: the tests that can differ by interpreter (not
#          `process`, not `main_only`); 3.14 and 3.15 where this machine has
#          no such CPython inside a root file system of Debian unstable
#          (skipped, with one line saying why, where it cannot be: no root,
#          no namespaces);
#   arm64  the aarch64 wheel for 3.14, installed into a venv of an arm64
#          Debian unstable root file system, run under QEMU: the `arch` tests
#          that are not `process` ones, against the installed package.
# The runs go side by side in three lanes (3.12; zig; 3.13, 3.14, 3.15 and
# arm64), each writing build/test-logs/<run>.log; a failed run's log is
# shown at the end.  What is built once per machine (root file systems,
# Zig's and pip's caches) is kept under $VELMORA_CACHE_DIR (scripts/lib.sh).
#
#   bash scripts/test.sh [PYTEST ARGS]           every run
#   bash scripts/test.sh --quick [PYTEST ARGS]   in-place build and the module
#                                                tests on the main interpreter
#
# Extra arguments go to pytest in every run.  VELMORA_TEST_RUNS picks runs
# (default "3.12 zig 3.13 3.14 3.15 arm64"; one run alone writes to the
# terminal; with VELMORA_SANITIZE=1, the sanitizer build of the main
# interpreter alone, where a report from any process fails the run).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
# (Set but empty: no browser, as in the root file system.)
export VELMORA_WITH_CHROMIUM="${VELMORA_WITH_CHROMIUM-1}"

# What each run selects (pytest's -m).
MAIN_TESTS="not wheel"
ZIG_TESTS="not main_only"
INTERPRETER_TESTS="not process and not main_only"
ARCH_TESTS="arch and not process"
QUICK_TESTS="not process and not main_only and not wheel"

QUICK=""
if [ "${1:-}" = "--quick" ]; then
    QUICK=1
    shift
fi
if [ -n "$QUICK" ] || [ "${VELMORA_SANITIZE:-0}" != 0 ]; then
    RUNS="${VELMORA_TEST_RUNS:-${PY_VERSIONS[0]}}"
else
    RUNS="${VELMORA_TEST_RUNS:-${PY_VERSIONS[0]} zig ${PY_VERSIONS[*]:1} arm64}"
fi
LOGS="$ROOT/build/test-logs"
WHEELS="$ROOT/build/test-wheels"

run_suite() {
    log "pytest on CPython $PY_VERSION${1:+ ($1)}"
    local status=0
    "$VENV/bin/python" -m pytest "${@:2}" || status=$?
    if [ -n "${VELMORA_SANITIZER_REPORTS:-}" ] && [ -n "$(ls -A "$VELMORA_SANITIZER_REPORTS")" ]; then
        log "sanitizer reports: $(ls "$VELMORA_SANITIZER_REPORTS"/* | tr '\n' ' ')"
        status=1
    fi
    return "$status"
}

# built_wheel VERSION [--arch aarch64]: the wheel of VERSION, built once per
# run of the test command into build/test-wheels, warnings as errors.
built_wheel() {
    local version="$1" dir="$WHEELS/$1${2:+-$3}"
    shift
    if ! ls "$dir"/velmora-*.whl >/dev/null 2>&1; then
        rm -rf "$dir"
        bash "$ROOT/scripts/wheel.sh" --werror --out "$dir" "$@" "$version" >&2
    fi
    ls "$dir"/velmora-*.whl
}

# requirements_of WHEEL: what installing WHEEL brings besides it.
requirements_of() {
    "$VENV/bin/python" -c '
import email.parser, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    meta = next(n for n in zf.namelist() if n.endswith(".dist-info/METADATA"))
    requires = email.parser.Parser().parsestr(zf.read(meta).decode()).get_all("Requires-Dist") or []
print(" ".join(r.replace(" ", "") for r in requires if "extra" not in r))' "$1"
}

# One run, in the foreground.
run_one() {
    local run="$1"
    shift
    case "$run" in
        zig)
            use_python "${PY_VERSIONS[0]}"
            ensure_venv
            local wheel tree="$ROOT/build/zig/tree"
            wheel="$(built_wheel "$PY_VERSION")"
            # A copy of the tree with the wheel's modules where the in-place
            # build puts its own (the repository's layout: mitm.sh three
            # levels above the mitm module).
            rm -rf "$tree"
            mkdir -p "$tree"
            tar -C "$ROOT" -cf - --exclude=./.git --exclude=./build --exclude='./.venv*' --exclude=./dist \
                --exclude=./demo-run --exclude='*.so' --exclude=__pycache__ . | tar -C "$tree" -xf -
            "$VENV/bin/python" - "$wheel" "$tree/python/src" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    for name in zf.namelist():
        if name.startswith("velmora/") and name.endswith(".so"):
            zf.extract(name, sys.argv[2])
EOF
            cd "$tree"
            # (its mitmproxy tests with the oldest mitmproxy the `mitm` extra
            # allows, the main run's with the newest)
            VELMORA_TEST_WHEEL="$wheel" VELMORA_MITM_VENV="$MITM_OLDEST_VENV" \
                run_suite "Zig's clang and libc++, the wheel's modules, mitmproxy $(mitm_version "$MITM_OLDEST_VENV")" \
                -m "$ZIG_TESTS" "$@"
            ;;
        arm64)
            local why wheel venv="$ROOT/build/arm64/venv" pycache
            why="$(rootfs_unusable)"
            [ -n "$why" ] || why="$(emulation_unusable arm64)"
            if [ -n "$why" ]; then
                log "skipping the arm64 run: no emulated arm64 root file system here ($why)"
                return 0
            fi
            wheel="$(built_wheel 3.14 --arch aarch64)"
            ensure_rootfs arm64
            # Byte code compiled under emulation is kept with the root file
            # system: compiling pip and pytest there takes minutes.
            pycache="$ROOTFS.pycache"
            mkdir -p "$pycache"
            # The venv's packages come from this machine's pip, for aarch64
            # (natively: pip under emulation takes minutes); the wheel is
            # then installed by the venv's own pip, as a user installs it.
            rm -rf "$ROOT/build/arm64"
            "$VENV/bin/python" -m pip install -q --no-compile --only-binary=:all: --platform manylinux_2_28_aarch64 \
                --python-version 3.14 --implementation cp --abi cp314 --target "$venv/lib/python3.14/site-packages" \
                pip pytest $(requirements_of "$wheel")
            log "the arm64 run, in $ROOTFS (emulated)"
            ROOTFS_BIND_RW="$pycache" VELMORA_TEST_WHEEL="$wheel" VELMORA_TEST_VENV="$venv" in_rootfs bash -c '
                set -e
                cd "$1"
                export PYTHONPYCACHEPREFIX="$3"
                # (a short differential fuzz: the long one runs natively)
                export VELMORA_FUZZ_ITERS="${VELMORA_FUZZ_ITERS:-30}"
                python3.14 -m venv --without-pip "$2"
                "$2/bin/python" -m pip install -q --no-deps --no-index --no-compile "$VELMORA_TEST_WHEEL"
                # The installed package, not the sources (no aarch64 modules there).
                exec "$2/bin/python" -m pytest -p no:cacheprovider -o pythonpath= -m "$4" "${@:5}"
            ' arm64 "$ROOT" "$venv" "$pycache" "$ARCH_TESTS" "$@"
            ;;
        *)
            if needs_rootfs "$run"; then
                local why
                why="$(rootfs_unusable)"
                if [ -n "$why" ]; then
                    log "skipping the $run run: no Debian root file system for it here ($why)"
                    return 0
                fi
                ensure_rootfs
                log "the $run run, in $ROOTFS"
                # (the machine's x86-64 emulator, a static program, runs there too)
                ROOTFS_BIND_RO="$(command -v qemu-x86_64-static || command -v qemu-x86_64 || true)" \
                    VELMORA_WITH_CHROMIUM="" VELMORA_TEST_RUNS="$run" in_rootfs bash "$ROOT/scripts/test.sh" "$@"
                return
            fi
            use_python "$run"
            ensure_venv
            build_inplace
            cd "$ROOT"
            if [ -n "$QUICK" ]; then
                run_suite "module tests" -m "$QUICK_TESTS" "$@"
            elif [ "$run" = "${PY_VERSIONS[0]}" ]; then
                run_suite "" -m "$MAIN_TESTS" "$@"
            else
                local wheel
                wheel="$(built_wheel "$run")"
                VELMORA_TEST_WHEEL="$wheel" run_suite "" -m "$INTERPRETER_TESTS" "$@"
            fi
            ;;
    esac
}

# What every run needs, done once before the runs go side by side: Debian
# packages, the main environments, emulation.
ensure_system_packages
if find_python "${PY_VERSIONS[0]}" >/dev/null 2>&1; then  # (not inside the root file system)
    use_python "${PY_VERSIONS[0]}"
    ensure_venv
    if [ -z "$QUICK" ]; then
        [[ " $RUNS " == *" ${PY_VERSIONS[0]} "* ]] && ensure_mitm_venv
        [[ " $RUNS " == *" zig "* ]] && ensure_mitm_venv oldest
    fi
fi
[[ " $RUNS " == *" arm64 "* ]] && emulation_unusable arm64 >/dev/null

# Wheels and logs are this run's own: an earlier run's wheel would test
# earlier sources.  (A run inside a root file system is part of this one.)
if [ -z "${VELMORA_TEST_NESTED:-}" ]; then
    rm -rf "$LOGS" "$WHEELS"
    export VELMORA_TEST_NESTED=1
fi

read -ra runs <<<"$RUNS"
if [ "${#runs[@]}" -eq 1 ]; then
    run_one "${runs[0]}" "$@"
    exit
fi

# Side by side: a lane runs its runs one after another; each run writes its
# log and a line with its outcome and time.
mkdir -p "$LOGS"
lane() {
    local run start status
    for run in "$@"; do
        start=$SECONDS
        status=0
        # (Started apart and waited for, so that a failing step stops the
        # run: in a list after || the shell would not stop at it.)
        (run_one "$run" "${PYTEST_ARGS[@]}") >"$LOGS/$run.log" 2>&1 </dev/null &
        wait $! || status=$?
        printf '%s %s %s\n' "$run" "$status" "$((SECONDS - start))" >>"$LOGS/outcomes"
        log "$run: $([ "$status" = 0 ] && echo passed || echo "FAILED (status $status)") in $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
    done
}
PYTEST_ARGS=("$@")
main=() zig=() others=()
for run in "${runs[@]}"; do
    case "$run" in
        "${PY_VERSIONS[0]}") main+=("$run") ;;
        zig) zig+=("$run") ;;
        *) others+=("$run") ;;
    esac
done
log "runs: ${runs[*]} (logs in $LOGS)"
pids=()
for group in main zig others; do
    declare -n members="$group"
    [ "${#members[@]}" -eq 0 ] || { lane "${members[@]}" & pids+=($!); }
    unset -n members
done
wait "${pids[@]}" || true

failed=0
while read -r run status seconds; do
    [ "$status" = 0 ] && continue
    failed=1
    log "----- $run failed: its log -----"
    cat "$LOGS/$run.log" >&2
done <"$LOGS/outcomes"
while read -r run status seconds; do
    printf '==>   %-6s %-7s %3d min %02d s  %s\n' "$run" "$([ "$status" = 0 ] && echo passed || echo FAILED)" \
        "$((seconds / 60))" "$((seconds % 60))" "$(grep -E '^(=+ )?[0-9]+ (passed|failed)|^=+ .* in [0-9.]+s' "$LOGS/$run.log" | tail -1 | tr -d '=' | xargs)" >&2
done <"$LOGS/outcomes"
exit "$failed"
