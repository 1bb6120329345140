#!/usr/bin/env bash
# The whole test suite, from a fresh machine: Debian packages (curl, openssl,
# tmux, Chromium for the browser test, clang and libc++), the project's
# environments and builds, then pytest in five runs:
#   3.12   the main interpreter: the in-place build (.venv, build/dev);
#   3.13   CPython 3.13 with its own environment and build (.venv-3.13,
#          build/dev-3.13); its modules lie beside the 3.12 ones; all but
#          the mitmproxy end-to-end tests (fixed ports; the 3.12 run has them);
#   3.14, 3.15
#          the same, where this machine has no such CPython inside a root
#          file system of Debian unstable (built once into build/rootfs;
#          skipped, with one line saying why, where it cannot be: no root,
#          no namespaces);
#   clang  clang with libc++ on the main interpreter, building a copy of the
#          sources (build/clang/tree), so the gcc modules stay as they are;
#          all but the wheel and the end-to-end tests;
#   arm64  the aarch64 wheel for 3.14 (built with scripts/wheel.sh --arch
#          aarch64), installed into a venv of an arm64 Debian unstable root
#          file system, and tests run there under QEMU against the installed
#          package: the frame (test_frame, test_fastpath but its table of
#          patched functions, each case a child interpreter), the extractor
#          (test_unzip, a short fuzz), the manifest, download and install
#          tests that need neither curl, mitmproxy nor a browser, and the
#          wheel's own: `velmora setup` against the demo CDN (skipped, with
#          one line, where emulation cannot be set up; extra arguments are
#          not passed to it).
# Extra arguments go to pytest in every run.  VELMORA_TEST_RUNS picks runs
# (default "3.12 3.13 3.14 3.15 clang arm64"; with VELMORA_SANITIZE=1, the
# sanitizer build of the main interpreter alone, where a report from any
# process fails the run).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
# (Set but empty: no browser, as in the root file system.)
export VELMORA_WITH_CHROMIUM="${VELMORA_WITH_CHROMIUM-1}"
if [ "${VELMORA_SANITIZE:-0}" != 0 ]; then
    RUNS="${VELMORA_TEST_RUNS:-${PY_VERSIONS[0]}}"
else
    RUNS="${VELMORA_TEST_RUNS:-${PY_VERSIONS[*]} clang arm64}"
fi
[[ " $RUNS " == *" clang "* ]] && export VELMORA_WITH_CLANG=1
ensure_system_packages
[[ " $RUNS " == *" ${PY_VERSIONS[0]} "* ]] && ensure_mitm_venv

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

for run in $RUNS; do
    case "$run" in
        clang)
            use_python "${PY_VERSIONS[0]}"
            ensure_venv
            tree="$ROOT/build/clang/tree"
            rm -rf "$tree"
            mkdir -p "$tree"
            tar -C "$ROOT" -cf - --exclude=./.git --exclude=./build --exclude='./.venv*' --exclude=./dist \
                --exclude=./demo-run --exclude='*.so' --exclude=__pycache__ . | tar -C "$tree" -xf -
            (
                export CXX=clang++ CXXFLAGS="-stdlib=libc++" LDFLAGS="-stdlib=libc++"
                export VELMORA_MITM_VENV="$MITM_VENV"
                BUILD_DIR="$ROOT/build/clang/cmake"
                ROOT="$tree"
                build_inplace
                cd "$ROOT"
                run_suite "clang, libc++" --ignore=tests/test_wheel.py --ignore=tests/test_mitm_e2e.py "$@"
            )
            ;;
        arm64)
            why="$(rootfs_unusable)"
            [ -n "$why" ] || why="$(emulation_unusable arm64)"
            if [ -n "$why" ]; then
                log "skipping the arm64 run: no emulated arm64 root file system here ($why)"
                continue
            fi
            smoke="$ROOT/build/arm64-smoke"
            rm -rf "$smoke/dist"
            bash "$ROOT/scripts/wheel.sh" --arch aarch64 --out "$smoke/dist" 3.14
            ensure_rootfs arm64
            log "the arm64 run, in $ROOTFS (emulated)"
            VELMORA_TEST_WHEEL="$(ls "$smoke"/dist/velmora-*-manylinux_2_28_aarch64.whl)" in_rootfs bash -c '
                set -e
                cd "$1"
                export PYTHONPYCACHEPREFIX="$3"
                # (a short differential fuzz: the long one runs natively)
                export VELMORA_FUZZ_ITERS="${VELMORA_FUZZ_ITERS:-100}"
                [ -x "$2/venv/bin/python" ] || python3.14 -m venv "$2/venv"
                "$2/venv/bin/python" -m pip install -q --force-reinstall "$VELMORA_TEST_WHEEL" pytest
                # The installed package, not the sources (no aarch64 modules there).
                exec "$2/venv/bin/python" -m pytest -q -p no:cacheprovider -o pythonpath= \
                    tests/test_frame.py tests/test_fastpath.py tests/test_unzip.py tests/test_smoke.py \
                    tests/test_buildbook.py tests/test_manifest.py tests/test_masking.py \
                    tests/test_chromium_install.py tests/test_chromium_download.py tests/test_wheel.py \
                    -k "not test_patch_is_called_as_on_the_library_route and (not test_wheel or test_installed_setup or inflates_natively or test_installed_version)"
            ' smoke "$ROOT" "$smoke" "$ROOT/build/rootfs/pycache-arm64"
            ;;
        *)
            if needs_rootfs "$run"; then
                why="$(rootfs_unusable)"
                if [ -n "$why" ]; then
                    log "skipping the $run run: no Debian root file system for it here ($why)"
                    continue
                fi
                ensure_rootfs
                log "the $run run, in $ROOTFS"
                # (the machine's x86-64 emulator, a static program, runs there too)
                ROOTFS_BIND_RO="$(command -v qemu-x86_64-static || command -v qemu-x86_64 || true)" \
                    VELMORA_WITH_CHROMIUM="" VELMORA_TEST_RUNS="$run" in_rootfs bash "$ROOT/scripts/test.sh" "$@"
                continue
            fi
            use_python "$run"
            ensure_venv
            build_inplace
            cd "$ROOT"
            if [ "$run" = "${PY_VERSIONS[0]}" ]; then
                run_suite "" "$@"
            else
                run_suite "" --ignore=tests/test_mitm_e2e.py "$@"
            fi
            ;;
    esac
done
