#!/bin/sh
# Benchmark of the launcher against curl making the same vault calls, on
# loopback and through a proxy that adds latency. Not part of the tests:
# figures depend on the machine and on what else runs on it.
#
#   ./bench/run.sh                 build (Release, in build-bench/) and measure
#   BUILD_DIR=dir ./bench/run.sh   use another build directory
#   ./bench/run.sh --pairs 60      options are passed to bench/bench.py
#   LAUNCHER=path ./bench/run.sh --short
#                                  measure a release build made elsewhere
#                                  (scripts/test.sh does, as CI's speed gate)
#
# Needs: cmake and a C/C++ compiler, python3 with python3-cryptography,
# curl, and GNU time (/usr/bin/time); scripts/install-deps.sh installs them.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}

for tool in curl cc /usr/bin/python3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "bench: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done

if [ -z "${LAUNCHER:-}" ]; then
  # A build of its own with the release settings: a debug or sanitizer build
  # would measure something else.
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DGATEHOP_TESTS=OFF \
    -DGATEHOP_DEBUG=OFF -DGATEHOP_SANITIZE=OFF -DGATEHOP_FUZZ=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc 2>/dev/null || echo 2)" --target gatehop_linux >/dev/null
  LAUNCHER=$(cd "$BUILD_DIR" && pwd)/gatehop_linux
fi

tmp=$(mktemp -d /tmp/gatehop-bench-bin.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
# Static when the C library allows it, so the stand-in's own start is tiny.
cc -O2 -static -o "$tmp/stand_in" bench/stand_in_client.c 2>/dev/null ||
  cc -O2 -o "$tmp/stand_in" bench/stand_in_client.c

echo "== libraries of $LAUNCHER (ldd)"
libraries=$(ldd "$LAUNCHER")
echo "$libraries" | awk '{print "   ", $1}'
if echo "$libraries" | grep -Eq 'libgtk|libgdk'; then
  echo "GTK is linked into the launcher: a run without dialogs would pay for it" >&2
  exit 1
fi
echo "   (no GTK: the dialogs live in gatehop_gui.so, opened only to show one)"
echo

/usr/bin/python3 bench/bench.py --launcher "$LAUNCHER" --stand-in "$tmp/stand_in" "$@"
