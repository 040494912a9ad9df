#!/bin/bash
# The password dialogue with the real RDP client against a shadow server of
# the same FreeRDP version on loopback with NLA (the oldest installed: 2 on
# Debian 12, 3 on Debian 13), the certificate question answered by real
# clicks in the real window (gatehop_gui.so); then wrong passwords from every
# installed client against FreeRDP 3's shadow server, when installed.
#
# Usage: rdp_real_client_test.sh BUILD_DIR
# The dialogue runs inside gatehop_x11_tests (RdpRealClientDriver.Run); this
# script provides the server, two X servers (one the server shares, one with
# openbox for the client and the window) and the clicks. Exit status 77 when
# a needed program is missing; a part that cannot run is named on a line
# "gatehop-skipped: ..." (scripts/test.sh gathers them).
# GATEHOP_TEST_FREERDP=3 uses only the FreeRDP versions it lists.
set -eu -o pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
driver_bin=$build/gatehop_x11_tests
close_window=$here/../gui/close_x_window.py

skip() { echo "gatehop-skipped: e2e.rdp_real_client: $*"; }
for tool in Xvfb openbox xdotool xwininfo ss timeout; do
  command -v "$tool" >/dev/null || { skip "missing: $tool"; exit 77; }
done
# The FreeRDP versions installed: client, shadow server and winpr-hash, under
# Debian's names (FreeRDP 3's take a "3").
versions=()
suffix_of() { [ "$1" = 2 ] || echo "$1"; }
freerdp_installed() {  # freerdp_installed VERSION
  local suffix name
  suffix=$(suffix_of "$1")
  [ -z "${GATEHOP_TEST_FREERDP:-}" ] || [[ ",$GATEHOP_TEST_FREERDP," == *",$1,"* ]] || return 1
  for name in xfreerdp freerdp-shadow-cli winpr-hash; do
    command -v "$name$suffix" >/dev/null || return 1
  done
}
for v in 2 3; do freerdp_installed "$v" && versions+=("$v"); done
[ ${#versions[@]} -gt 0 ] ||
  { skip "missing: FreeRDP (xfreerdp, freerdp-shadow-cli, winpr-hash, or their 3 names)"; exit 77; }
[ -x "$driver_bin" ] || { echo "no $driver_bin" >&2; exit 1; }

tmp=$(mktemp -d /tmp/gatehop_rdp_e2e.XXXXXX)
pids=()
server_pid=
cleanup() {
  local pid
  for pid in $server_pid "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in $server_pid "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# A run killed without a chance to clean up (SIGKILL) leaves nothing for long.
linger=600

fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.log; do
    [ -e "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds within SECONDS.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# start_x NAME: an X server of its own, its display stored in $display.
# Xvfb's own choice of a free number (-displayfd alone) races with X servers
# starting at the same moment; a random number well above the usual ones is
# tried again when another server holds it. -noreset: otherwise the server
# resets when its last client leaves and drops, unannounced, a client that
# connected in that moment; the shadow server opens its display, closes it
# and opens it again at once.
start_x() {
  local attempt number pid file=$tmp/$1.display
  for attempt in 1 2 3 4 5; do
    number=$((100 + RANDOM % 30000))
    : >"$file"
    timeout $linger Xvfb ":$number" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$file" \
      >>"$tmp/$1-xvfb.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    reported() { grep -q '[0-9]' "$file" || ! kill -0 "$pid" 2>/dev/null; }
    wait_until 15 reported || true
    if [ "$(head -n 1 "$file")" = "$number" ]; then
      display=:$number
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  fail "Xvfb for $1 did not start"
}

start_x server
server_display=$display
start_x client
client_display=$display
DISPLAY=$client_display timeout $linger openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
pids+=($!)
wm_running() {
  DISPLAY=$client_display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}
wait_until 15 wm_running || fail "openbox did not start"

# The first part runs the oldest version installed, client and server alike.
version=${versions[0]}
suffix=$(suffix_of "$version")
password='S3cret!pw'
"winpr-hash$suffix" -u alice -p "$password" -d DOM -f sam >"$tmp/rdp.sam"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
mkdir -p "$tmp/shadowhome"

# Our server's own listening socket: another program that took the port
# would answer a connection just as well.
listening() { ss -ltnpH "sport = :$port" | grep -q "pid=$(pgrep -P "$server_pid" | head -n 1),"; }
shadow_cli=freerdp-shadow-cli$suffix
# Restarting on the same port can fail while the old server's socket is
# still being torn down, more so on a loaded machine: try a few times.
start_server() {
  local attempt
  for attempt in 1 2 3; do
    HOME=$tmp/shadowhome DISPLAY=$server_display timeout $linger \
      "$shadow_cli" /bind-address:127.0.0.1 /port:"$port" /sam-file:"$tmp/rdp.sam" /sec:nla \
      >>"$tmp/server.log" 2>&1 &
    server_pid=$!
    wait_until 15 listening && return 0
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    sleep 1
  done
  tail -n 20 "$tmp/server.log" >&2
  fail "the shadow server does not listen on $port"
}
start_server

x() { DISPLAY=$client_display timeout 10 "$@"; }

# start_dialogue CASE HOME PASSWORD: the dialogue with $client (xfreerdp
# unless set) in the background, its output in $tmp/CASE.log, its pid in
# $driver. The login name ($login, unless set one with a doubled backslash)
# and the title carry what the launcher's would.
client=$(command -v "xfreerdp$suffix") login='DOM\\alice'
start_dialogue() {
  title="gatehop e2e $$ $1"
  log=$tmp/$1.log
  mkdir -p "$2"
  DISPLAY=$client_display HOME=$2 GATEHOP_E2E_RDP_PASSWORD=$3 \
    GATEHOP_E2E_RDP_COMMAND=$(printf '%s\n' "$client" "/v:127.0.0.1:$port" \
      "/u:$login" "/title:$title") \
    timeout 120 "$driver_bin" --gtest_filter=RdpRealClientDriver.Run >"$log" 2>&1 &
  driver=$!
}

# press BUTTON_X: a real click on the certificate window's button whose
# centre is BUTTON_X pixels from its left edge.
press() {
  local window info left top
  find_window() {
    window=$(x xdotool search --onlyvisible --name '^vexo$' 2>/dev/null | head -n 1)
    [ -n "$window" ]
  }
  wait_until 30 find_window || fail "no certificate window"
  info=$(x xwininfo -id "$window")
  left=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  top=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  # A --sync move to where the pointer already is never returns.
  x xdotool mousemove 0 0 sleep 0.1 mousemove --sync $((left + $1)) $((top + 59)) click 1
}
yes_x=95 temporarily_x=200 no_x=306

session_shown() { x xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1; }
client_gone() { ! pgrep -f -- "/title:$title" >/dev/null; }
driver_done() { ! kill -0 "$driver" 2>/dev/null; }

# expect_status STATUS: the dialogue ends with STATUS and leaves no client.
expect_status() {
  wait_until 60 driver_done || fail "$title: the dialogue did not end"
  wait "$driver" || fail "$title: the driver failed"
  grep -q "^dialogue status: $1\$" "$log" || fail "$title: expected status $1"
  wait_until 5 client_gone || fail "$title: client left running"
  echo "ok: $title -> $1"
}

# The dialogue counts the session as running once 5 s pass after the
# password without "Authentication failure"; ending the session earlier would
# make it a communication error. Waits that long and some.
wait_past_password() {
  prompted() { grep -q 'Password: ' "$log"; }
  wait_until 30 prompted || fail "$title: no password prompt"
  sleep 8
  driver_done && fail "$title: the dialogue ended during the session"
  return 0
}

home_a=$tmp/home-a home_b=$tmp/home-b home_c=$tmp/home-c

# Refused: "N" ends it at once, no session.
start_dialogue refused "$home_a" "$password"
press $no_x
expect_status 0
session_shown && fail "refused: a session window"
grep -q 'Y/T/N' "$log" || fail "refused: no certificate question in the output"

# Wrong password: FreeRDP 2's server drops the connection, no failure text;
# the client reports a transport failure (147), not a refused password, and
# the dialogue a communication error. FreeRDP 3's server refuses the
# password: ERRCONNECT_AUTHENTICATION_FAILED, 132.
start_dialogue wrong-password "$home_a" "not-$password"
press $temporarily_x
if [ "$version" = 2 ]; then expect_status 1002; else expect_status 132; fi

# stored HOME: whether the client stored the server's certificate for good:
# FreeRDP 2 in known_hosts2, FreeRDP 3 in a file of its own per server.
stored() {
  if [ "$version" = 2 ]; then
    grep -qs "127.0.0.1 $port " "$1/.config/freerdp/known_hosts2"
  else
    [ -e "$1/.config/freerdp/server/127.0.0.1_$port.pem" ]
  fi
}

# Trusted for now, right password: a session, ended by the server going away.
start_dialogue temporarily "$home_b" "$password"
press $temporarily_x
wait_until 30 session_shown || fail "temporarily: no session window"
wait_past_password
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
expect_status 0
stored "$home_b" && fail "temporarily: stored"
start_server

# Trusted for good: a session, ended by closing its window.
start_dialogue trusted "$home_c" "$password"
press $yes_x
wait_until 30 session_shown || fail "trusted: no session window"
wait_past_password
DISPLAY=$client_display python3 "$close_window" \
  "$(x xdotool search --onlyvisible --name "^$title\$" | head -n 1)"
expect_status 0
stored "$home_c" || fail "trusted: not stored"

# A known certificate: no question, the password prompt comes first.
start_dialogue known "$home_c" "$password"
wait_until 30 session_shown || fail "known: no session window"
wait_past_password
DISPLAY=$client_display python3 "$close_window" \
  "$(x xdotool search --onlyvisible --name "^$title\$" | head -n 1)"
expect_status 0
grep -q 'Y/T/N' "$log" && fail "known: asked about the certificate"

# FreeRDP 3's server with a plain user name. Every client says
# ERRCONNECT_AUTHENTICATION_FAILED and exits 132 for a wrong password there.
if [[ " ${versions[*]} " == *" 3 "* ]]; then
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  winpr-hash3 -u alice -p "$password" -f sam >"$tmp/rdp.sam"
  shadow_cli=freerdp-shadow-cli3
  start_server
  login=alice
  for v in "${versions[@]}"; do
    client=$(command -v "xfreerdp$(suffix_of "$v")")
    start_dialogue "wrong-password-3-$(basename "$client")" "$tmp/home-3-$(basename "$client")" \
      "not-$password"
    press $temporarily_x
    expect_status 132
    grep -q ERRCONNECT_AUTHENTICATION_FAILED "$log" || fail "$title: no authentication error"
  done
else
  skip "FreeRDP 3 cases: missing xfreerdp3, freerdp-shadow-cli3 or winpr-hash3"
fi

echo "PASS"
