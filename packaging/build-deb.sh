#!/bin/sh
# Builds the Debian package of gatehop_linux from this source tree:
#
#   packaging/build-deb.sh [BUILD_DIR]      (default: build-deb)
#
# and prints the path of the .deb. The tree is configured for /usr, where the
# package installs, without tests or debug switches, and with the hardening
# flags that Debian builds its own packages with (dpkg-buildflags).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-deb}
cd "$src"
# Debian's own flags for this architecture, without its -g -O2 (the Release
# build type sets the optimisation, and the package is stripped).
flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP="-g -O2" dpkg-buildflags --get "$1"
}
hardening_cxx="$(flags CPPFLAGS) $(flags CXXFLAGS)"
hardening_ld=$(flags LDFLAGS)

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DGATEHOP_TESTS=OFF -DGATEHOP_DEBUG=OFF -DGATEHOP_SANITIZE=OFF -DGATEHOP_FUZZ=OFF \
  -DCMAKE_CXX_FLAGS="$hardening_cxx" \
  -DCMAKE_EXE_LINKER_FLAGS="$hardening_ld" -DCMAKE_MODULE_LINKER_FLAGS="$hardening_ld" >&2
cmake --build "$build" -j "${JOBS:-2}" >&2
rm -f "$build"/gatehop-linux_*.deb
(cd "$build" && cpack -G DEB) >&2
ls "$build"/gatehop-linux_*.deb
