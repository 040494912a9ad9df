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
  python3 python3-cryptography openssl curl iproute2 procps time nghttp2-proxy
  openssh-server openssh-client sshpass
  xvfb xauth openbox xdotool x11-utils imagemagick
  freerdp2-x11 freerdp2-shadow-x11 winpr-utils
  freerdp3-x11 freerdp3-shadow-x11 winpr3-utils
  weston xwayland
  desktop-file-utils xdg-utils libglib2.0-bin man-db lintian dpkg-dev file
"

# The first archive URI that serves `suite` (not its security archive): from
# the deb822 .sources files first, then the one-line sources.list.
release_mirror() {
  suite=$1
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      /^[ \t]*$/ { if (uri != "" && hit && deb) { print uri; exit } uri = ""; hit = 0; deb = 0; next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) hit = 1 }
      END { if (uri != "" && hit && deb) print uri }' "$f"
  done | head -n 1 | grep . && return 0
  [ -f /etc/apt/sources.list ] &&
    awk -v suite="$suite" '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++; if ($i ~ /^\[/ || $i ~ /\]$/) i++
        if ($(i + 1) == suite) { print $i; exit } }' /etc/apt/sources.list
}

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
  # The backports line names the mirror the machine already uses for its
  # release, so a local mirror or proxy serves it as well.
  if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ]; then
    backports=/etc/apt/sources.list.d/bookworm-backports.list
    if [ ! -f "$backports" ]; then
      mirror=$(release_mirror bookworm)
      if [ -z "$mirror" ]; then
        echo "install-deps: no APT source for bookworm found to take the mirror from" >&2
        exit 1
      fi
      echo "deb $mirror bookworm-backports main" > "$backports"
    fi
  fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends $missing
fi
