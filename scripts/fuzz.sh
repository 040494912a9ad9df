#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on), replays the saved regression inputs, then
# fuzzes each target for a short while starting from a copy of its seed
# corpus (the corpus in the tree is never changed). Exits non-zero on any
# finding; the input that found it is kept in $BUILD_DIR/findings/.
#
#   ./scripts/fuzz.sh                    30 s per target
#   FUZZ_SECONDS=600 ./scripts/fuzz.sh   longer runs
#   BUILD_DIR=dir ./scripts/fuzz.sh      another build directory (default build-fuzz)
#
# A finding becomes a regression input: copy it into fuzz/regressions/<target>/
# once the fault is fixed.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
JOBS=$(nproc 2>/dev/null || echo 2)
TARGETS="link ini vault_answer"

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DGATEHOP_FUZZ=ON -DGATEHOP_TESTS=OFF -DGATEHOP_SANITIZE=OFF -DGATEHOP_DEBUG=OFF >/dev/null
targets=""
for t in $TARGETS; do targets="$targets fuzz_$t"; done
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$JOBS" --target $targets

work=$(mktemp -d /tmp/gatehop-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
findings=$BUILD_DIR/findings
mkdir -p "$findings"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=""
for t in $TARGETS; do
  fuzzer=$BUILD_DIR/fuzz/fuzz_$t
  regressions=fuzz/regressions/$t
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "== fuzz_$t: replaying $(ls -A "$regressions" | wc -l) regression input(s)"
    if ! "$fuzzer" "$regressions"/* >"$work/$t-regressions.log" 2>&1; then
      tail -n 40 "$work/$t-regressions.log"
      failed="$failed fuzz_$t(regression)"
      continue
    fi
  fi

  echo "== fuzz_$t: fuzzing for ${FUZZ_SECONDS}s"
  mkdir -p "$work/$t"
  cp fuzz/corpus/"$t"/* "$work/$t/"
  if "$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$findings/$t-" "$work/$t" >"$work/$t.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$work/$t.log" |
      sed 's/^stat::/   /'
  else
    tail -n 60 "$work/$t.log"
    echo "fuzz_$t: finding kept in $findings/" >&2
    failed="$failed fuzz_$t"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzzing found faults in:$failed" >&2
  exit 1
fi
echo "== fuzzing: no findings"
