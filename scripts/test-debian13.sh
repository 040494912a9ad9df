#!/bin/sh
# Runs the README's commands on Debian 13 (trixie), in a chroot of its own
# made with debootstrap from the Debian mirror this machine installs from:
# scripts/install-deps.sh, the build and the tests (scripts/test.sh), and the
# demo's real SSH session; then prints a short report. As root.
#
#   ./scripts/test-debian13.sh              the release build's tests (QUICK=1)
#   FULL=1 ./scripts/test-debian13.sh       scripts/test.sh in full (sanitizers, fuzzing)
#   PREPARE_ONLY=1 ./scripts/test-debian13.sh   the chroot and its packages only
#
# The chroot is kept between runs in TRIXIE_ROOT (default
# /var/cache/gatehop-trixie), so only the first run downloads the system and
# the packages. Each run copies this source tree (tracked and untracked files
# that git does not ignore) into it afresh. The tests run in a network
# namespace of their own with only loopback: the X servers, sshd and the
# vault they start cannot meet the host's. The report goes to
# build-trixie/report.txt, the whole log to build-trixie/log.txt.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
CHROOT=${TRIXIE_ROOT:-/var/cache/gatehop-trixie}
OUT=$ROOT/build-trixie
LOG=$OUT/log.txt
REPORT=$OUT/report.txt
SRC_IN_CHROOT=/root/gatehop

[ "$(id -u)" = 0 ] || { echo "test-debian13: run me as root (debootstrap, chroot, mounts)" >&2; exit 1; }
mkdir -p "$OUT"
quick=1
[ "${FULL:-0}" = 1 ] && quick=0
: >"$LOG"
started=$(date +%s)
stamp() { echo "$(( $(date +%s) - started ))s"; }
say() { echo "test-debian13 [$(stamp)]: $*" | tee -a "$LOG"; }

# One run at a time per chroot.
exec 9>"$CHROOT.lock"
flock -n 9 || { echo "test-debian13: another run holds $CHROOT.lock" >&2; exit 1; }

mounted=""
cleanup() {
  status=$?
  trap - EXIT INT TERM HUP
  # Whatever a test left running inside the chroot holds its mounts.
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$CHROOT" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  for m in $mounted; do  # innermost first: the list was built by prepending
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || echo "test-debian13: could not unmount $m" >&2
  done
  [ "$status" = 0 ] || say "failed (status $status); the log is $LOG"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# in_chroot yes|no COMMAND: runs COMMAND as the chroot's root in the source
# tree; with "no", in a network namespace holding only loopback and with IPC
# of its own, so that nothing it starts can meet the host's servers.
in_chroot() {
  set -- "$1" "cd $SRC_IN_CHROOT && $2"
  set -- "$@" chroot "$CHROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin QUICK="$quick" \
    /bin/sh -c "$2"
  if [ "$1" = yes ]; then
    shift 2; "$@"
  else
    shift 2; unshare --net --ipc /bin/sh -c 'ip link set lo up && exec "$@"' sh "$@"
  fi
}

# ----------------------------------------------------------------- the system
if [ ! -f "$CHROOT/.gatehop-ready" ]; then
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >>"$LOG"
  mirror=$(scripts/debian-mirror.sh)
  say "debootstrap trixie into $CHROOT from this machine's mirror"
  if grep -q " $CHROOT/" /proc/self/mounts; then
    echo "test-debian13: something is mounted under $CHROOT; not removing it" >&2; exit 1
  fi
  rm -rf "$CHROOT"
  debootstrap --variant=minbase --include=ca-certificates trixie "$CHROOT" "$mirror" >>"$LOG" 2>&1
  touch "$CHROOT/.gatehop-ready"
fi

for m in proc sys dev/pts dev/shm; do
  if grep -q " $CHROOT/$m " /proc/self/mounts; then umount -l "$CHROOT/$m"; fi
done
mount -t proc proc "$CHROOT/proc" && mounted="$CHROOT/proc $mounted"
mount -t sysfs sysfs "$CHROOT/sys" && mounted="$CHROOT/sys $mounted"
mkdir -p "$CHROOT/dev/pts" "$CHROOT/dev/shm"
# A devpts of its own: the chroot's /dev/ptmx opens the instance at dev/pts.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$CHROOT/dev/pts" &&
  mounted="$CHROOT/dev/pts $mounted"
[ -e "$CHROOT/dev/ptmx" ] || ln -s pts/ptmx "$CHROOT/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$CHROOT/dev/shm" && mounted="$CHROOT/dev/shm $mounted"
cp /etc/resolv.conf "$CHROOT/etc/resolv.conf" 2>/dev/null || true

# ------------------------------------------------------------- the source tree
# Afresh, build folders included: a build folder kept from the last run would
# miss a change to a file older than its objects (tar keeps the files' times).
say "copying the source tree to $SRC_IN_CHROOT"
rm -rf "${CHROOT:?}$SRC_IN_CHROOT"
mkdir -p "$CHROOT$SRC_IN_CHROOT"
git ls-files -z --cached --others --exclude-standard |
  tar -c --null --ignore-failed-read -T - -f - 2>/dev/null | tar -x -C "$CHROOT$SRC_IN_CHROOT" -f -

# ----------------------------------------------------------- the README's steps
step_status() {  # step_status NAME SECONDS STATUS
  printf '%-34s %6ss  %s\n' "$1" "$2" "$([ "$3" = 0 ] && echo ok || echo "FAILED ($3)")" >>"$OUT/steps.txt"
}
: >"$OUT/steps.txt"
run_step() {  # run_step NAME NETWORK(yes|no) COMMAND
  name=$1 network=$2 cmd=$3
  say "$name"
  t0=$(date +%s)
  set +e
  in_chroot "$network" "$cmd" >>"$LOG" 2>&1
  rc=$?
  set -e
  step_status "$name" "$(( $(date +%s) - t0 ))" "$rc"
  return "$rc"
}

overall=0
run_step "scripts/install-deps.sh" yes ./scripts/install-deps.sh || overall=1
if [ "$overall" = 0 ] && [ "${PREPARE_ONLY:-0}" != 1 ]; then
  if [ "$quick" = 1 ]; then label="QUICK=1 scripts/test.sh"; else label="scripts/test.sh"; fi
  run_step "$label" no ./scripts/test.sh || overall=1
  run_step "scripts/demo.sh </dev/null" no "./scripts/demo.sh </dev/null" || overall=1
fi

# ------------------------------------------------------------------ the report
{
  echo "Debian 13 run of $(git rev-parse --short HEAD 2>/dev/null || echo '?') on $(date -u '+%F %T UTC')"
  chroot "$CHROOT" /bin/sh -c '. /etc/os-release; echo "system: $PRETTY_NAME"'
  chroot "$CHROOT" /bin/sh -c 'dpkg-query -W -f "packages: \${Package} \${Version}\n" \
    gcc g++ clang cmake freerdp3-x11 openssh-client sshpass xdg-utils 2>/dev/null' || true
  echo "steps:"
  cat "$OUT/steps.txt"
  echo "ctest:"
  grep -E '^[0-9]+% tests passed|tests failed out of|\*\*\*Skipped|\*\*\*Failed|Not Run|^== (release|sanitizer|fuzzing|all)' "$LOG" |
    sed 's/^/  /' || true
  # scripts/test.sh's own list of the tests that did not run, and why.
  awk '/^== (did not run in|every real-client suite ran in)/ { on = 1; print "  " $0; next }
       on && /^   / { print "  " $0; next } { on = 0 }' "$LOG"
  echo "total: $(stamp)"
} >"$REPORT"
cat "$REPORT"
exit "$overall"
