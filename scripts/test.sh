#!/usr/bin/env bash
# Installs what is missing, builds Korvane and runs every test: the normal build, then the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, then the package checks. Tests
# that need a desktop get a virtual display (Xvfb) and a private D-Bus session bus.
#
# --loaded (or KORVANE_TEST_LOAD=1) runs both passes' tests beside stress-ng keeping every core
# busy, as on a machine where other builds run: the suite must hold there too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

loaded=${KORVANE_TEST_LOAD:-0}
for arg in "$@"; do
  case "$arg" in
    --loaded) loaded=1 ;;
    *) echo "usage: $0 [--loaded]" >&2; exit 2 ;;
  esac
done

scripts/deps.sh
scripts/npm_deps.sh

export NO_AT_BRIDGE=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

in_desktop() {
  scripts/virtual-desktop.sh "$@"
}

load_pid=""
start_load() {
  [ "$loaded" = 1 ] || return 0
  stress-ng --cpu "$(nproc)" --quiet &
  load_pid=$!
  echo "== Load: stress-ng --cpu $(nproc) (pid $load_pid)"
}
stop_load() {
  [ -n "$load_pid" ] || return 0
  kill "$load_pid" 2>/dev/null || true
  wait "$load_pid" 2>/dev/null || true
  load_pid=""
}
trap stop_load EXIT

for preset in default asan; do
  echo "== Building ($preset)"
  # Tests on, whatever an earlier configure of the same folder chose (the README's package build
  # turns them off); a pass that finds no test fails (the presets' noTestsAction).
  cmake --preset "$preset" -DKORVANE_BUILD_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
  echo "== Testing ($preset)"
  skip=()
  # The schedule test of the real binary takes minutes of wall-clock time; it runs in the normal
  # build, while the sanitized pass keeps the in-process loop tests that check the same logic.
  [ "$preset" = asan ] && skip=(-E 'LoopChecksAfterTwoSecondsThenAMinuteAfterTheCheckEnded')
  start_load
  in_desktop ctest --preset "$preset" "${skip[@]}"
  stop_load
done

# The decoders' fuzz targets, a few seconds each, so that they keep building and their checks
# keep holding; fuzz/run.sh makes the long runs.
echo "== Fuzzing (short)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz

if [ -x tests/packaging/check.sh ]; then
  echo "== Packaging"
  tests/packaging/check.sh build/default
fi
echo "All tests passed."
