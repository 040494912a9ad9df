#!/bin/sh
# Installs every package needed to build gatehop_linux, run it against the
# bundled development vault, and run its whole test suite, as root, on
# Debian 12 (bookworm) or Debian 13 (trixie).
# Safe to run again: apt-get only installs what is missing.
set -eu
cd "$(dirname "$0")/.."

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# FreeRDP: Debian 12 carries FreeRDP 2 and, in its backports archive,
# FreeRDP 3; both are installed so that both are tested. Debian 13 and later
# carry FreeRDP 3 only.
# A PAC file runs in GIO's PAC runner through libproxy, whose JavaScript
# engine is a plug-in of its own in Debian 12's libproxy 0.4 and built in
# from 0.5 on.
case $codename in
  bookworm)
    FREERDP="freerdp2-x11 freerdp2-shadow-x11 winpr-utils freerdp3-x11 freerdp3-shadow-x11 winpr3-utils"
    PAC_RUNNER="libproxy1-plugin-webkit" ;;
  *)
    FREERDP="freerdp3-x11 freerdp3-shadow-x11 winpr3-utils"
    PAC_RUNNER="" ;;
esac
# Real browsers for the click tests (tests/e2e/test_browser_click.py). On
# Debian 12 only: CI's Debian 13 run is a chroot against the clock, and
# without them those tests are reported as skipped.
case $codename in
  bookworm) BROWSERS="firefox-esr chromium" ;;
  *) BROWSERS="" ;;
esac

# squid: a real proxy spoken to over TLS (https_port, which Debian's GnuTLS
# build serves on 12 and 13 alike) for tests/e2e/test_corporate_network.py.
# libclang-rt-dev is the runtime of the release's default clang (14 on 12,
# 19 on 13): the fuzzers and the sanitizers need it.
PACKAGES="
  build-essential cmake pkg-config ninja-build
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libexpected-dev libgtk-3-dev
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-dev
  python3 python3-cryptography openssl curl iproute2 procps time nghttp2-proxy
  openssh-server openssh-client sshpass
  xvfb xauth openbox xdotool x11-utils imagemagick
  $FREERDP
  weston xwayland
  desktop-file-utils xdg-utils libglib2.0-bin man-db lintian dpkg-dev file
  tinyproxy squid glib-networking gsettings-desktop-schemas dbus-daemon $PAC_RUNNER
  rpm rpmlint
  dbus $BROWSERS
"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages:$missing (run as root)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

# Debian 12's backports, from the mirror this machine already installs from.
if [ "$codename" = bookworm ] &&
   ! grep -qs '\bbookworm-backports\b' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
       /etc/apt/sources.list.d/*.sources; then
  mirror=$(scripts/debian-mirror.sh bookworm)
  echo "deb $mirror bookworm-backports main" > /etc/apt/sources.list.d/bookworm-backports.list
fi
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
