#!/usr/bin/python3
"""Chaos runner: many rounds of the built launcher, each with faults thrown at
it at random moments, and after each round the checks that nothing was lost.

    tests/chaos/chaos.py [--seed S] [--rounds N] [--workers W] [--build DIR]

The seed is printed first; `--seed S` replays a run, `--round K` (with the
same seed) replays one round alone. Round K draws everything from the seed
and K only, so a round does the same whichever worker runs it.

A round picks a link (SSH password, SSH key, SSH on a shared target, RDP with
a typed password, SSH through the gateway with a token login; HTTP/1.1 or
HTTP/2 to the vault) and one or more faults:
  vault    a delay past the launcher's time-out, a 5xx, the connection closed
           before or after the vault acted, a hostile or a truncated answer,
           on HTTP/2 a GOAWAY (the front rolls over) or a stream reset;
  client   exits at once with a failure, hangs, is killed, ignores SIGTERM;
  launcher SIGTERM, SIGINT, SIGHUP or SIGKILL at a random point (early, while
           a vault call is held, while the client runs);
  fullfs   ~/.config/vexo on a full file system (a small tmpfs);
  second   a second launcher of the same user on the same account.
After the round, and again after a clean run when the round left anything
behind (a killed launcher may), it checks:
  1 every exclusive hold the vault registered is checked in exactly once, by
    the round's user, by the run or by the next run (the vault's ledger);
  2 no file of the run is left under HOME, the runtime or the state folder
    (the support log and the TLS session cache are kept by design), and no
    client of the run outlives it;
  3 no secret (access token, password, key, agent token, the link) in any
    file under HOME (support log and journal included) or in a client's or
    its parent's argv;
  4 the exit status is the outcome's (0, 1, 128 + signal) and the message the
    one for the cause;
  5 no sanitizer report (when the build under test is the sanitizer build).
A client left running by a launcher killed with SIGKILL cannot be stopped by
that launcher: it is counted ("orphans after SIGKILL"), then stopped.

Exit status 0 when no invariant was broken, 1 otherwise."""

import argparse
import collections
import http.client
import json
import os
import random
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
E2E = os.path.join(ROOT, "tests", "e2e")
sys.path.insert(0, E2E)
sys.path.insert(0, os.path.join(ROOT, "tools", "devvault"))

import vexocrypto  # noqa: E402
from h2front import Http2Front  # noqa: E402
from processes import NETWORK_ENVIRONMENT  # noqa: E402

DEVVAULT = os.path.join(ROOT, "tools", "devvault", "devvault.py")
SETTINGS = os.path.join(ROOT, "tools", "devvault", "dev-settings.conf")
PYTHON = "/usr/bin/python3"
KEYS = vexocrypto.load_keys(SETTINGS)

TOKEN = "chaos-access-token-4f1c9a"
PASSWORD = "Chaos-Pw-7d2e91b"
RDP_PASSWORD = "Chaos-Rdp-Pw-58aa"
KEY = ("-----BEGIN OPENSSH PRIVATE KEY-----\nY2hhb3Mta2V5LW1hdGVyaWFsLTkxYjJjM2Q0ZTVmNg==\n"
       "-----END OPENSSH PRIVATE KEY-----")
PIN = ["ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIBjZ2F0ZWhvcC1jaGFvcy1ydW5uZXItMDAwMDAwMDE"]
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
CHECKIN = "/api/jobs/CheckinCredentials"
READS = {"whoami": "/api/whoami", "account": "/api/accounts/{account}",
         "target": "/api/targets/{target}", "settings": "/api/vexo_settings"}
WHAT = {"whoami": "get user data", "account": "get account", "target": "get target",
        "settings": "get brelt settings", "checkout": "checkout"}
HTTP_TIMEOUT = 5.0

# Links: account, target, whether the target is exclusive, client, vault.
LINKS = {
    "ssh-password": dict(account=7, target=3, exclusive=True, client="ssh"),
    "ssh-key": dict(account=9, target=5, exclusive=True, client="ssh"),
    "ssh-shared": dict(account=11, target=6, exclusive=False, client="ssh"),
    "rdp-typed": dict(account=8, target=4, exclusive=True, client="xfreerdp"),
    "ssh-gateway": dict(account=7, target=3, exclusive=True, client="ssh", gateway=True),
}


def fixture(gateway=False):
    exclusive = {"permitted_checkout_types": "exclusive only", "max_exclusive_duration": 60}
    ssh = {"target_type": "linux", "use_brelt": "default", "target_data": {"host_key": PIN}}
    settings = {"USE_BRELT": "no"}
    if gateway:
        settings = {"USE_BRELT": "yes", "USE_TOKEN": True,
                    "SSH_THROUGH_GATEWAY": "gw.example.test", "SSH_GATEWAY_AUTH_ENABLED": True}
    return {
        "tokens": {TOKEN: "alice"},
        "users": {"alice": {"username": "alice", "provider": "local", "domain": "CORP",
                            "upn": "alice@local"}},
        "accounts": {
            "7": {"id": 7, "name": "chaospw", "target": 3},
            "9": {"id": 9, "name": "chaoskey", "target": 5},
            "11": {"id": 11, "name": "chaosshared", "target": 6},
            "8": {"id": 8, "name": "Administrator", "target": 4},
        },
        "targets": {
            "3": dict(ssh, name="pw.example.test", **exclusive),
            "5": dict(ssh, name="key.example.test", **exclusive),
            "6": dict(ssh, name="shared.example.test", permitted_checkout_types="multiple"),
            "4": dict({"name": "rdp.example.test", "target_type": "windows",
                       "use_brelt": "default"}, **exclusive),
        },
        "settings": settings,
        "credentials": {"7": [["password", PASSWORD]], "9": [["private key", KEY]],
                        "11": [["password", PASSWORD]], "8": [["password", RDP_PASSWORD]]},
        "faults": [],
    }


def make_link(url, account):
    text = f"token={TOKEN}+keystow_url={url}+account_id={account}+transparent_credential=true" \
           "+verify_cert=0"
    return "vexo://" + vexocrypto.encrypt_link_payload(KEYS, text) + "/"


def wait_until(predicate, timeout, step=0.002):
    """Polls `predicate` (cheap local reads) until true or `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(step)


def ended(proc):
    """Whether `proc` has exited (reaped or not), without reaping it."""
    if proc.returncode is not None:
        return True
    try:
        return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def die_with_parent():
    """In a vault's child before exec: it ends with the runner, however the
    runner ends."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


class Run:
    """One launcher; its output goes to files, not pipes: a client left
    running by a killed launcher would hold a pipe open."""

    def __init__(self, argv, env, folder):
        self.out_path = tempfile.mktemp(dir=folder, prefix="out-")
        self.err_path = self.out_path + ".err"
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err)
        self.pid = self.proc.pid

    @property
    def returncode(self):
        return self.proc.returncode

    def poll(self):
        return self.proc.poll()

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def kill(self):
        self.proc.kill()

    def communicate(self, timeout=None):
        self.proc.wait(timeout)
        with open(self.out_path, errors="replace") as out, \
                open(self.err_path, errors="replace") as err:
            text = out.read(), err.read()
        os.unlink(self.out_path)
        os.unlink(self.err_path)
        return text


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


# ---------------------------------------------------------------- the vaults

class VaultProcess:
    """A development vault of the worker's, with a ledger file; `control()`
    reads its control endpoints over a kept connection."""

    def __init__(self, scratch, name, gateway=False, http=False):
        self.dir = os.path.join(scratch, name)
        os.makedirs(self.dir)
        fixture_path = os.path.join(self.dir, "fixture.json")
        with open(fixture_path, "w") as f:
            json.dump(fixture(gateway), f)
        self.log_path = os.path.join(self.dir, "requests.log")
        self.ledger_path = os.path.join(self.dir, "ledger.jsonl")
        port_file = os.path.join(self.dir, "port")
        cmd = [PYTHON, DEVVAULT, "--fixture", fixture_path, "--settings", SETTINGS, "--port", "0",
               "--port-file", port_file, "--log", self.log_path, "--ledger", self.ledger_path,
               "--state-dir", os.path.join(scratch, "certs")]
        if http:
            cmd.append("--http")
        self.http = http
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=die_with_parent)
        if not wait_until(lambda: os.path.exists(port_file) or self.proc.poll() is not None, 30,
                          0.01) or self.proc.poll() is not None:
            raise RuntimeError("the development vault did not start")
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = f"{'http' if http else 'https'}://127.0.0.1:{self.port}"
        self._conn = None
        self._ledger_offset = 0
        self._ledger = []

    def control(self, method, path, body=None):
        for attempt in (1, 2):
            if self._conn is None:
                if self.http:
                    self._conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                else:
                    self._conn = http.client.HTTPSConnection(
                        "127.0.0.1", self.port, timeout=10,
                        context=ssl._create_unverified_context())
            try:
                self._conn.request(method, path, body=json.dumps(body) if body is not None else None)
                answer = self._conn.getresponse()
                return json.loads(answer.read())
            except (OSError, http.client.HTTPException):
                self._conn.close()
                self._conn = None
                if attempt == 2:
                    raise

    def set_faults(self, faults):
        self.control("POST", "/_control/faults", faults)

    def state(self):
        return self.control("GET", "/_control/state")

    def ledger(self):
        """Every ledger entry so far (read from the file, which grows)."""
        with open(self.ledger_path) as f:
            f.seek(self._ledger_offset)
            text = f.read()
        complete = text[:text.rfind("\n") + 1]
        self._ledger_offset += len(complete.encode())
        self._ledger += [json.loads(line) for line in complete.splitlines() if line]
        return self._ledger

    def log_length(self):
        try:
            return os.path.getsize(self.log_path)
        except FileNotFoundError:
            return 0

    def paths_since(self, offset):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                data = f.read()
        except FileNotFoundError:
            return []
        return [json.loads(line)["path"] for line in data.decode().splitlines() if line]

    def stop(self):
        if self._conn:
            self._conn.close()
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------- a round

class Round:
    """What one round does, drawn from the seed and its number."""

    def __init__(self, seed, number, fullfs_ok, weights):
        rng = random.Random(f"{seed}:{number}")
        self.number = number
        self.kind = rng.choice(sorted(LINKS))
        self.link = LINKS[self.kind]
        self.protocol = "h1" if self.link.get("gateway") else rng.choice(["h1", "h2"])
        self.faults = []
        choices = ["vault", "client", "launcher", "second"] + (["fullfs"] if fullfs_ok else [])
        count = 1 if rng.random() < 0.7 else 2
        picked = set()
        for _ in range(count):
            picked.add(rng.choices(choices, [weights.get(c, 1) for c in choices])[0])
        self.vault_fault = self.client = self.signal = None
        self.fullfs = "fullfs" in picked
        self.second = "second" in picked
        self.goaway = False
        if "vault" in picked:
            self._vault(rng)
        if "client" in picked:
            self.client = rng.choice(["exit", "hang", "killed", "deaf"])
            self.client_status = rng.choice([1, 2, 5, 255])
        if "launcher" in picked or self.client in ("hang", "deaf"):
            sig = rng.choice(["TERM", "INT", "HUP", "KILL"])
            if self.client == "hang" and "launcher" not in picked:
                sig = rng.choice(["TERM", "INT", "HUP"])
            points = ["early", "call", "client"]
            point = "client" if self.client in ("hang", "deaf") else rng.choice(points)
            self.signal = (sig, point)
            if point == "call":
                # A gateway's token login checks no account out (it checks in).
                self.held_call = rng.choice(["whoami", "account", "target", "settings"] +
                                            ([] if self.link.get("gateway") else ["checkout"]) +
                                            ["checkin"])
            self.early_ms = rng.uniform(0, 40)
        self.faults = sorted(picked)

    def _vault(self, rng):
        calls = ["whoami", "account", "target", "settings", "checkout", "checkin"]
        call = rng.choice(calls)
        kinds = ["5xx", "close", "hostile", "truncated", "timeout"]
        if call in ("checkout", "checkin"):
            kinds += ["close-acted", "5xx-acted"]
        if self.protocol == "h2":
            kinds += ["goaway", "goaway"]
        kind = rng.choice(kinds)
        if kind == "timeout" and rng.random() < 0.8:
            # Past the time-out costs five seconds: drawn seldom.
            kind = rng.choice(["5xx", "close", "hostile", "truncated"])
        self.vault_fault = (call, kind)
        self.goaway_after = rng.randint(1, 5)
        self.hostile = rng.choice(["<html>busy</html>", "[" * 100 + "]" * 100, "{}",
                                   '{"result": null}', "\x00\x01binary"])
        self.status = rng.choice([500, 502, 503, 504])

    def describe(self):
        parts = [self.kind, self.protocol]
        if self.vault_fault:
            parts.append("vault:%s:%s" % self.vault_fault)
        if self.client:
            parts.append(f"client:{self.client}" +
                         (f":{self.client_status}" if self.client == "exit" else ""))
        if self.signal:
            parts.append(f"launcher:SIG{self.signal[0]}@{self.signal[1]}" +
                         (f":{self.held_call}" if self.signal[1] == "call" else ""))
        if self.fullfs:
            parts.append("fullfs")
        if self.second:
            parts.append("second")
        return " ".join(parts)

    def fault_kinds(self):
        kinds = []
        if self.vault_fault:
            kinds.append(f"vault {self.vault_fault[1]}")
        if self.client:
            kinds.append(f"client {self.client}")
        if self.signal:
            kinds.append(f"launcher SIG{self.signal[0]}")
        if self.fullfs:
            kinds.append("full file system")
        if self.second:
            kinds.append("second launcher")
        return kinds


# ---------------------------------------------------------------- a worker

class Worker:
    """A home, stand-in clients and vaults of its own; runs rounds one after
    another."""

    def __init__(self, index, args, scratch):
        self.args = args
        self.dir = os.path.join(scratch, f"w{index}")
        os.makedirs(self.dir)
        self.home = os.path.join(self.dir, "home")
        self.vexo = os.path.join(self.home, ".config", "vexo")
        self.runtime = os.path.join(self.home, ".run")
        self.state = os.path.join(self.home, ".local", "state", "vexo")
        self.marks = os.path.join(self.dir, "marks")
        self.bin = os.path.join(self.dir, "bin")
        for path in (self.vexo, self.marks, self.bin):
            os.makedirs(path)
        os.makedirs(self.runtime, mode=0o700)
        for name in ("ssh", "ssh-add", "xfreerdp"):
            shutil.copy(os.path.join(HERE, "stand_in.sh"), os.path.join(self.bin, name))
            os.chmod(os.path.join(self.bin, name), 0o755)
        self.fullfs_ok = False
        if args.fullfs and os.geteuid() == 0:
            # A small tmpfs on ~/.config/vexo; a filler file makes it full.
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs",
                                self.vexo], capture_output=True)
            self.fullfs_ok = r.returncode == 0
        self.filler = os.path.join(self.vexo, ".chaos-filler")
        self.write_config()
        self.vaults = {
            "h1": VaultProcess(self.dir, "vault-h1"),
            "gw": VaultProcess(self.dir, "vault-gw", gateway=True),
            "h2": VaultProcess(self.dir, "vault-h2", http=True),
        }
        self.front = Http2Front(self.vaults["h2"].port, state_dir=os.path.join(self.dir, "certs"))
        self.sanitizer_logs = os.path.join(self.dir, "sanitizer")
        os.makedirs(self.sanitizer_logs)
        # The suppressions and use_tls=0 of every sanitizer run (see the file).
        self.suppressions = os.path.join(ROOT, "tests", "sanitizer-suppressions.txt")

    def write_config(self):
        with open(os.path.join(self.vexo, "gatehop_default.conf"), "w") as f:
            f.write(f"[RDP CLIENT]\nFullpath = {os.path.join(self.bin, 'xfreerdp')}\n")

    def fill(self, full):
        if not self.fullfs_ok:
            return
        if full:
            fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            try:
                for size in (4096, 1):  # then byte by byte to the very end
                    try:
                        while True:
                            os.write(fd, b"\0" * size)
                    except OSError:
                        pass
            finally:
                os.close(fd)
        elif os.path.exists(self.filler):
            os.unlink(self.filler)

    def ours(self, pid):
        """Whether `pid` is still a client of this worker's (and not a later
        process that got its number). A process in the middle of exec shows
        no environment for a moment: looked at again."""
        for _ in range(100):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read()
            except FileNotFoundError:
                return False
            except OSError:
                environ = b""
            if environ:
                return f"CHAOS_MARKS={self.marks}".encode() in environ.split(b"\0")
            if not alive(pid):
                return False
            time.sleep(0.002)
        return False

    def kill_client(self, pid):
        if self.ours(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def stop(self):
        for name in self.marks_now():
            self.kill_client(int(name.split(".")[1]))
        self.front.stop()
        for vault in self.vaults.values():
            vault.stop()
        if self.fullfs_ok:
            subprocess.run(["umount", self.vexo], capture_output=True)

    # --- running the launcher

    def env(self, client_mode, run="first"):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH", "XDG_STATE_HOME",
                            "SSH_AUTH_SOCK") + NETWORK_ENVIRONMENT}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, GATEHOP_SETTINGS=SETTINGS,
                   GATEHOP_TERMINAL="none", CHAOS_MARKS=self.marks, CHAOS_CLIENT=client_mode,
                   CHAOS_RUN=run,
                   PATH=self.bin + ":/usr/bin:/bin", LANG="C.UTF-8")
        if self.args.sanitizer:
            env["ASAN_OPTIONS"] = f"log_path={self.sanitizer_logs}/asan:detect_leaks=1"
            env["UBSAN_OPTIONS"] = f"log_path={self.sanitizer_logs}/ubsan:print_stacktrace=1"
            env["LSAN_OPTIONS"] = (f"suppressions={self.suppressions}:print_suppressions=0:"
                                   "use_tls=0")
        return env

    def start(self, url, account, client_mode, run="first"):
        return Run([self.args.launcher, make_link(url, account)], self.env(client_mode, run),
                   self.dir)

    def hanging_clients(self, before):
        """The round's clients that wait to be ended (not a second
        launcher's, which ends by itself)."""
        found = []
        for name in self.client_marks(before):
            try:
                with open(f"/proc/{name.split('.')[1]}/environ", "rb") as f:
                    if b"CHAOS_CLIENT=hang" in f.read().split(b"\0"):
                        found.append(name)
            except OSError:
                pass
        return found

    def marks_now(self):
        return {n for n in os.listdir(self.marks) if not n.endswith(".tmp")}

    def client_marks(self, before, run=None):
        """The clients started since `before`; only those of launcher `run`
        ("first" or "second") when it is given."""
        return sorted(n for n in self.marks_now() - before
                      if n.split(".")[0] in ("ssh", "xfreerdp")
                      and (run is None or n.split(".")[2] == run))

    # --- one round

    def run_round(self, rnd, stats):
        vault = self.vaults["gw" if rnd.link.get("gateway") else rnd.protocol]
        url = self.front.url if rnd.protocol == "h2" else vault.url
        account, target = rnd.link["account"], rnd.link["target"]
        ledger_from = len(vault.ledger())
        log_from = vault.log_length()
        marks_before = self.marks_now()
        snapshot = self.files()
        problems = []
        faults = self.vault_faults(rnd, account, target)
        vault.set_faults(faults)
        rnd.requests_before = vault.state()["requests"]
        self.fill(rnd.fullfs)
        client_mode = "exit:0"
        if rnd.client == "exit":
            client_mode = f"exit:{rnd.client_status}"
        elif rnd.client in ("hang", "killed"):
            client_mode = "hang"
        elif rnd.client == "deaf":
            client_mode = "deaf"
        started = time.monotonic()
        proc = self.start(url, account, client_mode)
        second = self.start(url, account, "exit:0", "second") if rnd.second else None
        delivered = None
        try:
            delivered = self.drive(rnd, proc, vault, log_from, marks_before, problems)
            out, err = proc.communicate(timeout=40)
            if second:
                out2, err2 = second.communicate(timeout=40)
        except subprocess.TimeoutExpired:
            problems.append("4: the launcher did not end within 40 s")
            for p in (proc, second):
                if p and p.poll() is None:
                    p.kill()
            out, err = proc.communicate()
            if second:
                out2, err2 = second.communicate()
        stats["seconds"] += time.monotonic() - started
        vault.set_faults([])
        self.fill(False)
        if rnd.goaway:
            stats["goaway"] += 1

        killed = delivered == "KILL"
        orphans = self.stop_clients(marks_before, killed)
        if orphans and killed:
            stats["orphans after SIGKILL"] += len(orphans)
        elif orphans:
            problems.append(f"2: clients outlived the run: {orphans}")

        problems += self.check_status(rnd, proc.returncode, out, err, delivered,
                                      vault.paths_since(log_from))
        if second and second.returncode != 0:
            # The second run meets the same faults only when the round has
            # vault faults; without them it must succeed.
            if not rnd.vault_fault and not rnd.fullfs and second.returncode not in (1,):
                problems.append(f"4: the second launcher ended with {second.returncode}: "
                                f"{out2!r} {err2!r}")
        output = out + err + ((out2 + err2) if second else "")
        if delivered != "KILL":
            problems += self.check_secrets(marks_before, output, rnd, url)

        leftovers = self.new_files(snapshot)
        holds = vault.state()["checked_out"]
        clean_run = bool(leftovers or holds or killed)
        if not killed:
            if leftovers:
                problems.append(f"2: files left by the run: {leftovers}")
        clean_from = len(vault.ledger())
        if clean_run:
            stats["clean runs"] += 1
            marks = self.marks_now()
            clean = self.start(url, account, "exit:0")
            cout, cerr = clean.communicate(timeout=40)
            rdp_end = "Password: ERROR! rdp error! Error code: 1002, message: Communication error\n"
            if clean.returncode != 0 or cout not in ("", rdp_end if rnd.link["client"] == "xfreerdp"
                                                     else ""):
                problems.append(f"4: the clean run after the round ended with {clean.returncode}: "
                                f"{cout!r} {cerr[-300:]!r}")
            left = self.new_files(snapshot)
            if left:
                problems.append(f"2: files left after the next clean run: {left}")
            orphans = self.stop_clients(marks, False)
            if orphans:
                problems.append(f"2: clients outlived the clean run: {orphans}")
            # After a killed run, its private files wait for this run to go.
            problems += self.check_secrets(marks_before if killed else marks,
                                           cout + cerr + (output if killed else ""), rnd, url)
        problems += self.check_ledger(rnd, vault, ledger_from, account,
                                      clean_from if killed else None, stats, delivered)
        problems += self.check_sanitizer()
        if problems:
            # Whatever the round left, so that the next round starts clean.
            for name in self.new_files(snapshot):
                path = os.path.join(self.home, name)
                if os.path.isfile(path):
                    os.unlink(path)
        return problems

    def vault_faults(self, rnd, account, target):
        faults = []
        if rnd.vault_fault:
            call, kind = rnd.vault_fault
            path = {"checkout": CHECKOUT, "checkin": CHECKIN}.get(call) or \
                READS[call].format(account=account, target=target)
            fault = {"path": path, "times": 1}
            if kind == "5xx":
                fault["status"] = rnd.status
            elif kind == "5xx-acted":
                fault.update(status=rnd.status, acted=True)
            elif kind == "close":
                fault["close"] = True
            elif kind == "close-acted":
                fault.update(close=True, acted=True)
            elif kind == "hostile":
                fault.update(status=200, body=rnd.hostile)
            elif kind == "truncated":
                fault.update(status=200, body='{"result": {"password": "x"}, "id": 7}', cut=True)
            elif kind == "timeout":
                fault.update(delay=HTTP_TIMEOUT + 1.5, acted=call in ("checkout", "checkin"))
            if kind != "goaway":
                faults.append(fault)
        if rnd.signal and rnd.signal[1] == "call":
            call = rnd.held_call
            path = {"checkout": CHECKOUT, "checkin": CHECKIN}.get(call) or \
                READS[call].format(account=account, target=target)
            # Held until the signal ends the run; the vault acts first, as a
            # real vault does on receipt.
            faults.append({"path": path, "delay": 3.0, "times": 1,
                           "acted": call in ("checkout", "checkin")})
        return faults

    def drive(self, rnd, proc, vault, log_from, marks_before, problems):
        """Throws the round's timed faults; returns the signal delivered to
        a launcher that was still running, if any, as "TERM" etc., or as
        "ignored INT" for SIGINT and SIGHUP while a client runs, which are
        the client's (the runner then ends the client itself)."""
        if rnd.vault_fault and rnd.vault_fault[1] == "goaway":
            wanted = rnd.goaway_after
            if wait_until(lambda: ended(proc) or
                          len(vault.paths_since(log_from)) >= wanted, 20) and not ended(proc):
                self.front.goaway()
                rnd.goaway = True
        delivered = self.send_signal(rnd, proc, vault, marks_before) if rnd.signal else None
        if rnd.client == "killed":
            # Every client of the round that is still there (a second
            # launcher's may have come first, and gone).
            mark = wait_until(lambda: ended(proc) or self.hanging_clients(marks_before), 20)
            if isinstance(mark, list):
                for name in self.client_marks(marks_before):
                    self.kill_client(int(name.split(".")[1]))
        elif rnd.client in ("hang", "deaf") and not wait_until(lambda: ended(proc), 3.0, 0.005):
            # Nothing ended the run (a signal that came while the client ran
            # and is the client's): the client is ended here.
            for name in self.client_marks(marks_before):
                self.kill_client(int(name.split(".")[1]))
        return delivered

    def send_signal(self, rnd, proc, vault, marks_before):
        sig, point = rnd.signal
        if point == "early":
            time.sleep(rnd.early_ms / 1000)  # the random moment itself, not a wait for one
        elif point == "call":
            call = rnd.held_call
            if call == "checkin" and rnd.link["exclusive"]:
                since = len(vault.ledger())
                wait_until(lambda: ended(proc) or any(
                    e["event"] == "checkin" for e in vault.ledger()[since:]), 20)
            else:
                # The held call's arrival shows in the vault's request count
                # (HTTP/2 sends the reads side by side: the held one is then
                # on its way, and the run cannot end without its answer).
                order = ["whoami", "account", "target", "settings", "checkout", "checkin"]
                wait_until(lambda: ended(proc) or vault.state()["requests"] >=
                           rnd.requests_before + order.index(call) + 1, 20, 0.003)
        elif point == "client":
            # The round's own client: a second launcher's may come first.
            wait_until(lambda: ended(proc) or self.client_marks(marks_before, "first"), 20)
        if ended(proc):
            return None
        # Not reaped yet (ended() does not reap): the pid is still the run's.
        os.kill(proc.pid, getattr(signal, "SIG" + sig))
        if point == "client" and rnd.client in ("hang", "deaf") and (
                sig == "HUP" or (sig == "INT" and rnd.link["client"] == "ssh")):
            # A client on the launcher's own terminal gets Ctrl-C and a
            # closed terminal itself; SIGHUP is ignored once a client runs.
            return "ignored " + sig
        return sig

    def stop_clients(self, marks_before, killed):
        left = []
        for name in self.marks_now() - marks_before:
            pid = int(name.split(".")[1])
            if name.split(".")[0] != "ssh-add" and alive(pid):
                # A moment for a client that is on its way out.
                if wait_until(lambda: not alive(pid), 0.5 if not killed else 0.05):
                    continue
                left.append(name)
                self.kill_client(pid)
        return left

    def files(self):
        found = set()
        for top, dirs, names in os.walk(self.home):
            for name in names:
                found.add(os.path.relpath(os.path.join(top, name), self.home))
        return found

    def new_files(self, before):
        kept = re.compile(r"(\.config/vexo/(gatehop_default\.conf|\.chaos-filler)|"
                          r"\.run/vexo/tls-sessions|\.local/state/vexo/gatehop\.log(\.\d+)?)$")
        return sorted(n for n in self.files() - before if not kept.match(n))

    def secrets(self, url):
        link = make_link(url, 7)
        return {"access token": TOKEN, "password": PASSWORD, "rdp password": RDP_PASSWORD,
                "key": KEY.splitlines()[1], "link": link[len("vexo://"):][:40],
                "agent token": re.compile(re.escape(KEYS.agent_identifier) + "[0-9a-fA-F]{16}")}

    def check_secrets(self, marks_before, output, rnd, url):
        problems = []
        needles = self.secrets(url)

        def found_in(text):
            return [what for what, needle in needles.items()
                    if (needle.search(text) if hasattr(needle, "search") else needle in text)]

        for top, dirs, names in os.walk(self.home):
            for name in names:
                path = os.path.join(top, name)
                if name == ".chaos-filler":
                    continue
                try:
                    with open(path, "rb") as f:
                        text = f.read().decode("utf-8", "replace")
                except OSError:
                    continue
                hits = found_in(text)
                if hits:
                    problems.append(f"3: {hits} in {os.path.relpath(path, self.home)}")
        hits = found_in(output)
        if hits:
            problems.append(f"3: {hits} in the launcher's output")
        for name in self.marks_now() - marks_before:
            with open(os.path.join(self.marks, name)) as f:
                hits = found_in(f.read())
            if hits:
                problems.append(f"3: {hits} in the argv of {name.split('.')[0]} or its parent")
        return problems

    def check_ledger(self, rnd, vault, ledger_from, account, clean_from, stats, delivered):
        problems = []
        entries = vault.ledger()[ledger_from:]
        held = collections.Counter()
        released_once = set()
        for index, e in enumerate(entries, ledger_from):
            if e["user"] != "alice":
                problems.append(f"1: a ledger entry of another user: {e}")
            if e["event"] == "checkin" and e["account"] != str(account):
                problems.append(f"1: check-in of account {e['account']}, not the round's")
            if e["event"] == "checkout" and e["granted"] and not e["joined"]:
                held[e["account"]] += 1
            if e["event"] == "checkin" and e["released"]:
                held[e["account"]] -= 1
                released_once.add(e["account"])
            elif e["event"] == "checkin" and e["account"] in released_once:
                # After its release, a check-in is a second one, unless the
                # first one's answer was lost (a fault on it, or a signal
                # while it was on its way) and the run sent it again.
                excused = (rnd.vault_fault and rnd.vault_fault[0] == "checkin") or rnd.second
                if not excused and delivered and delivered != "KILL":
                    # A signal cut the check-in short: the run cannot know
                    # whether the vault took it, and sends it again.
                    stats["check-ins sent again after a signal"] += 1
                    continue
                if not excused and clean_from is not None and index >= clean_from:
                    # SIGKILL after the vault had taken the check-in and
                    # before the journal heard of it: the next run checks in
                    # again. No order of the two writes closes this window
                    # (the other order loses the hold instead); a check-in of
                    # an account no one holds changes nothing.
                    stats["double check-ins after SIGKILL"] += 1
                    stats.setdefault("double check-in rounds", []).append(rnd.number)
                elif not excused:
                    problems.append(f"1: account {e['account']} checked in twice")
        holds = vault.state()["checked_out"]
        if holds:
            problems.append(f"1: still held at the vault: {holds}")
            for key in holds:
                vault_checkin(vault, key)
        return problems

    def check_sanitizer(self):
        problems = []
        for name in os.listdir(self.sanitizer_logs):
            path = os.path.join(self.sanitizer_logs, name)
            with open(path, errors="replace") as f:
                problems.append(f"5: sanitizer report: {f.read()[:600]}")
            os.unlink(path)
        return problems

    # --- invariant 4

    def check_status(self, rnd, status, out, err, delivered, paths):
        """The exit status and the message against the round's cause."""
        got = (status, out)
        number = {"TERM": 15, "INT": 2, "HUP": 1, "KILL": 9}
        signalled = []
        if delivered and not delivered.startswith("ignored"):
            if delivered == "KILL" and (status == -9 or not self.strict(rnd, delivered)):
                # Not strict: the run may have ended just before the signal.
                if status == -9:
                    return []
            elif delivered == "KILL":
                return [f"4: SIGKILL but status {status}"]
            # Killed by the signal itself counts as 128 + signal too: a
            # signal that comes once the run's work is done and its handler
            # is gone, as the process exits.
            prompt = "Password: " if rnd.link["client"] == "xfreerdp" else ""
            if status in (128 + number[delivered], -number[delivered]) and out in ("", prompt):
                return []
            if status in (128 + number[delivered], -number[delivered]) and \
                    rnd.signal[1] == "call" and rnd.held_call == "checkin" and any(
                        re.fullmatch(prompt + pattern, out, re.S)
                        for _, pattern in self.client_outcomes(rnd, delivered)):
                return []  # the client's own outcome came first, then the check-in
            signalled = [(128 + number[delivered], "")]
            if self.strict(rnd, delivered):
                return [f"4: SIG{delivered} while the run was held but {got!r}, "
                        f"stderr {err[-300:]!r}"]
        expected = self.expected_outcomes(rnd, delivered)
        if signalled:
            # The signal came as the run was ending for a cause of its own:
            # that cause's message, then the signal's status (or the signal
            # itself, once the handler is gone as the process exits).
            expected += [(status_, pattern) for _, pattern in expected
                         for status_ in (signalled[0][0], -number[delivered])]
        for want_status, pattern in expected:
            if status == want_status and re.fullmatch(pattern, out, re.S):
                return []
        return [f"4: status and message {got!r} not among {signalled + expected!r}; "
                f"stderr {err[-300:]!r}"]

    @staticmethod
    def strict(rnd, delivered):
        """Whether the run was certainly still at work when the signal came:
        held in a vault call or by a client that does not end by itself, and
        no other fault that may have ended it first."""
        point = rnd.signal[1]
        # A second launcher may take the held call, or end the hold first.
        others = rnd.vault_fault or rnd.fullfs or rnd.client in ("exit", "killed") or rnd.second
        if others or point == "early":
            return False
        if point == "client":
            return rnd.client in ("hang", "deaf")
        # SIGHUP stays ignored once a client has run; the check-in comes after.
        return not (rnd.held_call == "checkin" and delivered == "HUP")

    def expected_outcomes(self, rnd, delivered):
        outcomes = []
        prompt = "(Password: )?" if rnd.link["client"] == "xfreerdp" else ""
        if rnd.fullfs:
            # The pinned file, a key or a configuration file cannot be written.
            outcomes.append((0, r"Exception .*\nENTER to continue"))
            outcomes.append((1, r"ERROR! .*\n"))
        if rnd.vault_fault and rnd.vault_fault[1] != "goaway" and rnd.vault_fault[0] != "checkin":
            what = WHAT[rnd.vault_fault[0]]
            outcomes.append((1, rf"ERROR! Error {re.escape(what)} failed, .*\n"))
            if rnd.vault_fault[1] in ("hostile", "truncated"):
                # Well-formed JSON that is not the record the run needs.
                outcomes.append((0, r"Exception [^\n]*\nENTER to continue"))
        outcomes += [(status, prompt + text) for status, text in self.client_outcomes(rnd, delivered)]
        return outcomes

    @staticmethod
    def client_outcomes(rnd, delivered):
        client = rnd.link["client"]
        if client == "xfreerdp":
            # A client that ends soon after the password is a connection that
            # failed, whatever its status.
            return [(0, re.escape("ERROR! rdp error! Error code: 1002, message: "
                                  "Communication error\n"))]
        if rnd.client == "exit" and rnd.client_status != 0:
            code = rnd.client_status
            return [(0, re.escape(f"ERROR! ssh error! Error code: {code}, message: "
                                  f"{SSH_MESSAGES[code]}\n"))]
        if rnd.client in ("killed", "hang", "deaf"):
            # Killed by the runner: sshpass or ssh reports it as it can.
            # (a client killed by a signal shows as "Error code: -9").
            return [(0, r"(ERROR! ssh error! Error code: -?\d+, message: [^\n]*\n)?")]
        return [(0, "")]


WEIGHTS = {"vault": 3, "launcher": 2, "client": 2, "second": 1, "fullfs": 1}
SSH_MESSAGES = {1: "Generic error", 2: "Connection failed",
                5: "Invalid/incorrect password (sshpass)",
                255: "Permission denied (publickey)"}


def vault_checkin(vault, key):
    """Releases a hold a broken round left, so that later rounds start free."""
    conn = http.client.HTTPSConnection("127.0.0.1", vault.port, timeout=10,
                                       context=ssl._create_unverified_context()) \
        if not vault.http else http.client.HTTPConnection("127.0.0.1", vault.port, timeout=10)
    conn.request("POST", CHECKIN, body=json.dumps({"account": key}),
                 headers={"Authorization": f"Bearer {TOKEN}", "Agent-auth": "null"})
    conn.getresponse().read()
    conn.close()


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, help="replays a run (default: a new one)")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--round", type=int, help="only this round of the seed's run")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--build", default=os.environ.get("GATEHOP_BUILD_DIR",
                                                          os.path.join(ROOT, "build")))
    parser.add_argument("--no-fullfs", dest="fullfs", action="store_false",
                        help="no tmpfs on ~/.config/vexo (it needs root)")
    parser.add_argument("--timeouts", type=float, default=1.0,
                        help="weight of rounds whose vault fault is past the time-out")
    parser.add_argument("--report", help="a JSON file with the figures")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--sanitizer-only", action="store_true",
                        help="skip (status 77) unless the build is the sanitizer build (CTest)")
    args = parser.parse_args()
    # A runner told to stop cleans up as one that has finished.
    def stop(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # a second one must not cut the clean-up
        sys.exit(143)

    signal.signal(signal.SIGTERM, stop)
    # Launchers start as a desktop starts them: a runner started in the
    # background or under nohup must not pass on SIGINT or SIGHUP ignored.
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"chaos: seed {seed}", flush=True)
    args.launcher = os.path.join(args.build, "gatehop_linux")
    if not os.access(args.launcher, os.X_OK):
        print(f"chaos: no launcher at {args.launcher}", file=sys.stderr)
        return 2
    cache = os.path.join(args.build, "CMakeCache.txt")
    with open(cache) if os.path.exists(cache) else open(os.devnull) as f:
        args.sanitizer = "GATEHOP_SANITIZE:BOOL=ON" in f.read()
    if args.sanitizer_only and not args.sanitizer:
        # The release build's rounds are the long run's, made by hand.
        print("gatehop-skipped: chaos.short: runs on the sanitizer build only")
        return 77
    numbers = [args.round] if args.round is not None else list(range(args.rounds))
    scratch = tempfile.mkdtemp(prefix="gatehop-chaos-")
    work = collections.deque(numbers)
    lock = threading.Lock()
    stats = collections.Counter()
    faults = collections.Counter()
    links = collections.Counter()
    violations = []
    double_rounds = []
    workers = []
    threads = []
    stopping = threading.Event()
    started = time.monotonic()

    def work_on(worker):
        while True:
            with lock:
                if not work or stopping.is_set():
                    return
                number = work.popleft()
            rnd = Round(seed, number, worker.fullfs_ok, WEIGHTS)
            local = collections.Counter()
            try:
                problems = worker.run_round(rnd, local)
            except Exception as exc:  # noqa: BLE001 - a broken round is reported, not fatal
                problems = [f"runner: {exc!r}"]
            with lock:
                double_rounds.extend(local.pop("double check-in rounds", []))
                stats.update(local)
                stats["rounds"] += 1
                links[f"{rnd.kind} {rnd.protocol}"] += 1
                faults.update(rnd.fault_kinds())
                if args.verbose:
                    print(f"round {number}: {rnd.describe()}", flush=True)
                for problem in problems:
                    violations.append((number, rnd.describe(), problem))
                    print(f"VIOLATION round {number} (--seed {seed} --round {number}): "
                          f"{rnd.describe()}: {problem}", flush=True)

    try:
        for i in range(min(args.workers, len(numbers))):
            workers.append(Worker(i, args, scratch))
        threads[:] = [threading.Thread(target=work_on, args=(w,), daemon=True) for w in workers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        # Told to stop: the rounds under way end first, then the vaults go.
        stopping.set()
        for t in threads:
            t.join()
        for w in workers:
            w.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    elapsed = time.monotonic() - started
    print(f"chaos: seed {seed}, {stats['rounds']} rounds in {elapsed:.1f} s "
          f"({stats['seconds'] / max(1, stats['rounds']):.3f} s of launcher per round, "
          f"{len(workers)} workers), {stats['clean runs']} clean runs after a round, "
          f"{stats['goaway']} GOAWAYs sent, {stats['orphans after SIGKILL']} orphans after SIGKILL, "
          f"{stats['check-ins sent again after a signal']} check-ins sent again after a signal")
    print("faults: " + ", ".join(f"{k} {v}" for k, v in sorted(faults.items())))
    print("links: " + ", ".join(f"{k} {v}" for k, v in sorted(links.items())))
    print(f"double check-ins after SIGKILL (the journal's window): "
          f"{stats['double check-ins after SIGKILL']}, rounds {sorted(double_rounds)}")
    print(f"violations: {len(violations)}")
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"seed": seed, "rounds": stats["rounds"], "seconds": elapsed,
                       "faults": faults, "links": links, "stats": stats,
                       "double_check_in_rounds": sorted(double_rounds),
                       "violations": violations}, f, indent=1)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
