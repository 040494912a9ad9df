#!/bin/sh
# Installs every package needed to build gatehop_linux, run it against the
# bundled development vault, and run its whole test suite (Debian 12, as root).
# Safe to run again: apt-get only installs what is missing.
set -eu

PACKAGES="
  build-essential cmake pkg-config ninja-build
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libgtk-3-dev
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev
  python3 python3-cryptography openssl curl iproute2 procps time
  openssh-server openssh-client sshpass
  xvfb xauth openbox xdotool x11-utils imagemagick
  freerdp2-x11 freerdp2-shadow-x11 winpr-utils
  freerdp3-x11 freerdp3-shadow-x11 winpr3-utils
  weston xwayland
  desktop-file-utils xdg-utils libglib2.0-bin man-db lintian dpkg-dev file
"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing packages:$missing (run as root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # FreeRDP 3 (tested beside FreeRDP 2) comes from Debian's own backports
  # archive on Debian 12; later releases carry it in their main archive.
  if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ]; then
    backports=/etc/apt/sources.list.d/bookworm-backports.list
    [ -f "$backports" ] ||
      echo "deb http://deb.debian.org/debian bookworm-backports main" > "$backports"
  fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends $missing
fi
