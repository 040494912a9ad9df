#!/bin/sh
# Installs what is missing, builds, and runs every test: unit tests and the
# end-to-end tests of the built launcher against the development vault and
# real clients and servers on loopback. Then the same suite once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, and short fuzzing runs.
#
#   ./scripts/test.sh            everything
#   QUICK=1 ./scripts/test.sh    the release build's tests only
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

./scripts/install-deps.sh

# The tests that did not run, and why: a real client or server that is not
# installed skips its tests, and CI says so rather than passing quietly.
report_skipped() {
  skipped=$(grep -h '^gatehop-skipped: ' "$1/Testing/Temporary/LastTest.log" 2>/dev/null |
            sed 's/^gatehop-skipped: /   /' | sort -u)
  if [ -n "$skipped" ]; then
    echo "== did not run in $1:"
    echo "$skipped"
  else
    echo "== every real-client suite ran in $1"
  fi
}

build_and_test() {
  dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  status=0
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$JOBS") || status=$?
  report_skipped "$dir"
  return "$status"
}

echo "== release build and tests ($(date +%T))"
build_and_test build

# Speed is part of what is tested: a timer poll, a sleep or an extra
# connection on the launcher's path fails these gates.
echo "== benchmark, short ($(date +%T))"
LAUNCHER="$ROOT/build/gatehop_linux" ./bench/run.sh --short

if [ "${QUICK:-0}" != 1 ]; then
  echo "== sanitizer build and tests ($(date +%T))"
  # GTK's libraries keep caches for the life of the process: not our leaks.
  (
    # use_tls=0: see tests/sanitizer-suppressions.txt.
    export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer-suppressions.txt:print_suppressions=0:use_tls=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    build_and_test build-sanitize -DGATEHOP_SANITIZE=ON
  )
  if [ -x scripts/fuzz.sh ]; then
    echo "== fuzzing ($(date +%T))"
    ./scripts/fuzz.sh
  fi
fi
echo "== all tests passed ($(date +%T))"
