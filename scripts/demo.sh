#!/bin/bash
# Opens a real SSH session through the launcher, all on this machine: the
# development vault, a private sshd on loopback, a throwaway account, and an
# SSH key checked out of the vault through an encrypted vexo:// link.
# Debian 12 or 13, as root. Everything it starts or adds is removed when it ends.
#
#   ./scripts/demo.sh              from a terminal: a shell on the demo account
#                                  (leave it with "exit")
#   ./scripts/demo.sh </dev/null   no terminal: the session ends at once and the
#                                  demo checks that it opened
#
# GATEHOP_BUILD_DIR picks another build folder than ./build. DEMO_HTTP2=1 puts
# the vault behind its HTTP/2 front (nghttpx, tools/devvault/h2front.py): the
# launcher's reads then go out side by side on its one connection.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${GATEHOP_BUILD_DIR:-$ROOT/build}
SETTINGS=$ROOT/tools/devvault/dev-settings.conf
DEMO_USER=gatehopdemo
DEMO_COMMENT="gatehop demo throwaway"   # marks the user as ours to delete

step() { printf '==> %s\n' "$*"; }
note() { printf '    %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "run me as root: I install packages, add a user and start sshd"

tmp=""
vault_pid="" front_pid="" sshd_pid="" agent_pid="" made_user="" made_config_dirs=""
cleanup() {
  status=$?
  trap - EXIT INT TERM
  for pid in $sshd_pid $agent_pid $front_pid $vault_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  if [ -n "$made_user" ]; then
    # A session that has only just closed keeps the user busy for a moment.
    for _ in $(seq 50); do
      userdel -r "$DEMO_USER" 2>/dev/null && break
      sleep 0.1
    done
    ! getent passwd "$DEMO_USER" >/dev/null || userdel -r -f "$DEMO_USER" 2>/dev/null || true
  fi
  for dir in $made_config_dirs; do rmdir "$dir" 2>/dev/null || true; done
  [ -z "$tmp" ] || rm -rf "$tmp"
  case $status in
    0) ;;
    130) printf 'demo: interrupted; everything it started has been stopped\n' >&2 ;;
    *) printf 'demo: failed; everything it started has been stopped\n' >&2 ;;
  esac
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tmp=$(mktemp -d /tmp/gatehop-demo.XXXXXX)

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_until() {  # wait_until WHAT COMMAND...: up to 20 s
  local what=$1; shift
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

step "Installing missing packages (scripts/install-deps.sh)"
./scripts/install-deps.sh

step "Building $BUILD/gatehop_linux (Release; a few minutes the first time)"
if ! { cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >"$tmp/build.log" 2>&1 &&
       cmake --build "$BUILD" -j "$(nproc)" --target gatehop_linux gatehop_gui >>"$tmp/build.log" 2>&1; }; then
  tail -n 30 "$tmp/build.log" >&2
  fail "the build failed"
fi

step "Adding the throwaway account $DEMO_USER"
if getent passwd "$DEMO_USER" >/dev/null; then
  [ "$(getent passwd "$DEMO_USER" | cut -d: -f5)" = "$DEMO_COMMENT" ] ||
    fail "a user $DEMO_USER exists that this demo did not make; not touching it"
  note "(left over from an interrupted demo; reusing it)"
else
  useradd -m -s /bin/bash -c "$DEMO_COMMENT" "$DEMO_USER"
fi
made_user=1
demo_home=$(getent passwd "$DEMO_USER" | cut -d: -f6)

step "Generating an SSH key pair; the public half goes into $DEMO_USER's authorized_keys"
(umask 077 && mkdir -p "$tmp/secret")
ssh-keygen -q -t ed25519 -N '' -C gatehop-demo -f "$tmp/secret/id_ed25519"
install -d -m 700 -o "$DEMO_USER" -g "$DEMO_USER" "$demo_home/.ssh"
install -m 600 -o "$DEMO_USER" -g "$DEMO_USER" "$tmp/secret/id_ed25519.pub" "$demo_home/.ssh/authorized_keys"

step "Starting a private sshd on 127.0.0.1 (own config and host keys; the system's sshd is untouched)"
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh_host_ed25519_key"
ssh_port=$(free_port)
cat >"$tmp/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $tmp/ssh_host_ed25519_key
PidFile $tmp/sshd.pid
UsePAM yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
AllowUsers $DEMO_USER
PermitRootLogin no
PrintMotd no
EOF
/usr/sbin/sshd -D -f "$tmp/sshd_config" -E "$tmp/sshd.log" </dev/null &
sshd_pid=$!
wait_until "sshd" port_open "$ssh_port"
note "sshd listens on 127.0.0.1:$ssh_port"

if [ "${DEMO_HTTP2:-0}" = 1 ]; then
  step "Starting the development vault behind its HTTP/2 front (nghttpx, self-signed certificate)"
else
  step "Starting the development vault (HTTPS, self-signed certificate)"
fi
# The vault's records: one user, one SSH target with the sshd's host key
# pinned, one account whose credential is the private key.
TARGET="127.0.0.1:$ssh_port" DEMO_USER="$DEMO_USER" \
HOST_KEY="$tmp/ssh_host_ed25519_key.pub" PRIVATE_KEY="$tmp/secret/id_ed25519" \
python3 - >"$tmp/secret/fixture.json" <<'EOF'
import json, os
key_type, key = open(os.environ["HOST_KEY"]).read().split()[:2]
print(json.dumps({
    "tokens": {"demo-token": "demo"},
    "users": {"demo": {"username": "demo", "provider": "local", "domain": "DEMO",
                       "upn": "demo@local"}},
    "accounts": {"1": {"id": 1, "name": os.environ["DEMO_USER"], "target": 1}},
    "targets": {"1": {"name": os.environ["TARGET"], "target_type": "linux",
                      "use_brelt": "default", "permitted_checkout_types": "exclusive only",
                      "max_exclusive_duration": 60,
                      "target_data": {"host_key": [key_type, key]}}},
    "settings": {"USE_BRELT": "no"},
    "credentials": {"1": [["private key", open(os.environ["PRIVATE_KEY"]).read()]]},
}))
EOF
vault_scheme=()
[ "${DEMO_HTTP2:-0}" != 1 ] || vault_scheme=(--http)
python3 tools/devvault/devvault.py --fixture "$tmp/secret/fixture.json" --settings "$SETTINGS" \
  --port 0 --port-file "$tmp/vault.port" --state-dir "$tmp/secret" --log "$tmp/vault.log" \
  "${vault_scheme[@]}" </dev/null 2>"$tmp/vault.err" &
vault_pid=$!
wait_until "the vault" test -s "$tmp/vault.port"
vault_url="https://127.0.0.1:$(cat "$tmp/vault.port")"
if [ "${DEMO_HTTP2:-0}" = 1 ]; then
  note "(plain HTTP on 127.0.0.1:$(cat "$tmp/vault.port"), behind the HTTP/2 front)"
  python3 tools/devvault/h2front.py --backend-port "$(cat "$tmp/vault.port")" \
    --port-file "$tmp/front.port" --state-dir "$tmp/secret" </dev/null >/dev/null 2>"$tmp/front.err" &
  front_pid=$!
  wait_until "the HTTP/2 front" test -s "$tmp/front.port"
  vault_url="https://127.0.0.1:$(cat "$tmp/front.port")"
fi
note "the vault answers at $vault_url"

step "Starting an ssh-agent for the launcher to hand the key to"
eval "$(ssh-agent -s)" >/dev/null
agent_pid=$SSH_AGENT_PID

step "Making an encrypted vexo:// link (account 1, transparent credentials, certificate not verified)"
link=$(python3 tools/make_link.py --settings "$SETTINGS" --url "$vault_url" --token demo-token \
       --account-id 1 --transparent --verify-cert 0)
note "(${#link} characters; the same kind of link the vault's web page hands out)"

# ssh finds the pinned file through the password database's home, so the
# launcher must write it there too, whatever HOME says (sudo may keep yours).
launcher_home=$(getent passwd "$(id -u)" | cut -d: -f6)
for dir in "$launcher_home/.config" "$launcher_home/.config/vexo"; do
  [ -e "$dir" ] || made_config_dirs="$dir $made_config_dirs"
done

step "Running: $BUILD/gatehop_linux \"\$link\""
if [ -t 0 ]; then
  note "You get a shell on $DEMO_USER@127.0.0.1 through a real SSH session; type exit to end it."
else
  note "No terminal on standard input: the remote shell reads end of input and the session ends at once."
fi
set +e
HOME=$launcher_home GATEHOP_SETTINGS=$SETTINGS "$BUILD/gatehop_linux" "$link"
launcher_status=$?
set -e

step "What happened"
calls=$(python3 -c 'import json, sys
print(", ".join(json.loads(l)["method"] + " " + json.loads(l)["path"].split("?")[0] for l in open(sys.argv[1]) if l.strip()))' \
  "$tmp/vault.log")
note "the launcher's calls to the vault: $calls"
# Each run pins into a file of its own, ~/.config/vexo/known_hosts.XXXXXX.
pins=$(find "$launcher_home/.config/vexo" -maxdepth 1 -name 'known_hosts.*' 2>/dev/null)
if [ -n "$pins" ]; then
  note "the run's pinned host-key file is still there: $pins"
else
  note "the run's pinned host-key file (~/.config/vexo/known_hosts.XXXXXX) was removed at the end"
fi
if [ "$launcher_status" = 0 ] && grep -q "Accepted publickey for $DEMO_USER " "$tmp/sshd.log"; then
  note "sshd accepted the checked-out key for $DEMO_USER: the session opened"
  step "Demo succeeded"
else
  note "sshd's log:"; sed 's/^/      /' "$tmp/sshd.log" >&2
  fail "no SSH session opened (launcher status $launcher_status)"
fi

cat <<'EOF'

To use the launcher with a real vault: install a settings file holding the
keys your vault shares with its launchers (VEXO_SECRET, AGENT_SECRET,
AGENT_NONCE, AGENT_IDENTIFIER; see README.md) at /etc/vexo/gatehop.conf,
readable by the launcher's users only, or point GATEHOP_SETTINGS at it;
register gatehop_linux as the handler of vexo:// links; then click a link on
the vault's web page. The development keys in tools/devvault/ are public and
must never be used with a real vault.
EOF
