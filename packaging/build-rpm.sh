#!/bin/sh
# Builds the RPM package of gatehop_linux (Fedora, RHEL and their kin) from
# this source tree:
#
#   packaging/build-rpm.sh [BUILD_DIR]      (default: build-rpm)
#
# and prints the path of the .rpm. Needs cmake, a C++ compiler and rpmbuild
# (Debian's "rpm" package does); the libraries are those of the machine it
# builds on. The tree is configured for /usr with the RPM distributions'
# libdir, without tests or debug switches, and with hardening flags like those
# the distributions build with (GCC's default PIE included).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-rpm}
cd "$src"
case $(getconf LONG_BIT) in 64) libdir=lib64 ;; *) libdir=lib ;; esac
hardening_cxx="-fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat \
-Werror=format-security -D_FORTIFY_SOURCE=2 -D_GLIBCXX_ASSERTIONS"
hardening_ld="-Wl,-z,relro -Wl,-z,now"
case $(uname -m) in x86_64|i?86) ;; *) hardening_cxx=$(echo "$hardening_cxx" | sed 's/ -fcf-protection//') ;; esac

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="$libdir" -DGATEHOP_PACKAGE_FORMAT=RPM \
  -DGATEHOP_TESTS=OFF -DGATEHOP_DEBUG=OFF -DGATEHOP_SANITIZE=OFF -DGATEHOP_FUZZ=OFF \
  -DCMAKE_CXX_FLAGS="$hardening_cxx" \
  -DCMAKE_EXE_LINKER_FLAGS="$hardening_ld" -DCMAKE_MODULE_LINKER_FLAGS="$hardening_ld" >&2
cmake --build "$build" -j "${JOBS:-2}" >&2
rm -f "$build"/gatehop-linux-*.rpm
(cd "$build" && cpack -G RPM) >&2
ls "$build"/gatehop-linux-*.rpm
