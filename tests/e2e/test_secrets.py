"""No secret where it must not be: while whole runs are in progress (real
SSH logins with a password and with a key, a real RDP login through the
password dialogue, gateway-token logins with stand-in clients), a scanner
reads every process's command line and environment and every file under the
desktop user's home over and over (the support log in
~/.local/state/vexo/ among them), and the launcher's output afterwards.
The access token, the checked-out password and the private key may appear
only where the protocol needs them: SSHPASS in the environment of sshpass
and its ssh, the token in ssh's private configuration file (mode 0600) and
inside the gateway login argument of the RDP client."""

import json
import re
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock

import processes
import rdp_fixture
import sshd_fixture as real
from harness import (LAUNCHER, SETTINGS, STAND_INS, LauncherTestCase, Vault, XDisplay,
                     base_fixture, make_link)

IS_ROOT = os.geteuid() == 0
PRIVATE_CONFIG = re.compile(r"\.config/vexo/ssh_config\.[A-Za-z0-9]{6}")
TOKEN = "tok-" + secrets.token_hex(16)
RDP_PASSWORD = "Rdp-" + secrets.token_urlsafe(12)
# Long enough for the scanner to see the clients at work.
PROFILE = "sleep 2\n"
CLIENT_DELAY = 2


def key_chunks(key, other_key):
    """Every 20-character piece of the key's base64 body, but for the pieces
    that every key of its kind holds (the format's header, the key type) and
    those of its public half, which the launcher hands ssh in a file."""
    body = "".join(line for line in key.splitlines() if line and not line.startswith("-----"))
    other = "".join(other_key.splitlines())
    public = subprocess.run(["ssh-keygen", "-y", "-f", "/dev/stdin"], input=key,
                            capture_output=True, text=True, check=True).stdout
    pieces = {body[i:i + 20] for i in range(0, len(body) - 19, 20)}
    return {piece for piece in pieces if piece not in other and piece not in public}


def program(argv):
    """The program a command line runs: the script, for an interpreter."""
    if len(argv) > 1 and os.path.basename(argv[0]).startswith("python"):
        return os.path.basename(argv[1])
    return os.path.basename(argv[0]) if argv else ""


class Scanner(threading.Thread):
    """Reads every process's command line and environment, and every file
    under `home`, over and over until stopped. `run_pid` is the launcher:
    only what it started can hold a secret where the protocol needs it."""

    def __init__(self, needles, home, run_pid=None, password=None):
        super().__init__(daemon=True)
        self.needles = needles  # [(name, bytes)]
        self.home = home
        self.run_pid = run_pid
        self.password = password.encode() if password else None
        self.findings = {}      # (name, where, pid or path) -> excerpt, the first time
        self.files = set()      # every file read
        self.needed = {}        # (name, program) -> times seen where the protocol needs it
        self.run_programs = set()
        self.scans = 0
        self._done = threading.Event()

    def protocol_needs_it(self, name, where, entry, argv, owner):
        if name == "password" and where == "environment":
            return entry == b"SSHPASS=" + self.password and \
                argv[:1] in (["/usr/bin/sshpass"], ["ssh"])
        if name == "token" and where == "argv":
            text = entry.decode(errors="replace")
            return program(argv) == "xfreerdp" and text.startswith(f"/u:token~{TOKEN}%")
        if name == "token" and where == "file":
            # ssh's login: the run's private configuration; FreeRDP 2's: the
            # run's connection file. Each the user's alone.
            private = os.stat(owner).st_mode & 0o777 == 0o600
            if PRIVATE_CONFIG.fullmatch(os.path.relpath(owner, self.home)) is not None:
                return private and entry.startswith(f'User "token={TOKEN}@'.encode())
            return private and bool(CONNECTION_FILE.fullmatch(os.path.basename(owner))) and \
                entry.startswith(f"username:s:token~{TOKEN}%".encode())
        return False

    def _look(self, entries, where, owner, argv, in_run):
        for entry in entries:
            for name, needle in self.needles:
                if needle not in entry:
                    continue
                if in_run and self.protocol_needs_it(name, where, entry, argv, owner):
                    key = (name, program(argv))
                    self.needed[key] = self.needed.get(key, 0) + 1
                else:
                    self.findings.setdefault((name, where, owner), (argv, entry[:200]))

    def scan_once(self):
        # Each process's command line and environment are read together
        # (see read_image): one that called exec while being read is left
        # for the next scan rather than judged by what it ran before.
        table = processes.process_table(environment=True)
        in_run = processes.descendants(self.run_pid, table) if self.run_pid else set()
        for pid, image in table.items():
            if pid == os.getpid() or image.environ is None:
                continue  # this test itself, which knows every secret; or unsettled
            mine = pid in in_run
            if mine:
                self.run_programs.add(program(image.argv))
            self._look(image.cmdline.split(b"\0"), "argv", pid, image.argv, mine)
            self._look(image.environ.split(b"\0"), "environment", pid, image.argv, mine)
        for folder, _, files in os.walk(self.home):
            for name in files:
                path = os.path.join(folder, name)
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                self.files.add(path)
                self._look([data], "file", path, [path], True)
        self.scans += 1

    def run(self):
        while not self._done.is_set():
            self.scan_once()
            time.sleep(0.01)

    def stop(self):
        self._done.set()
        self.join()
        self.scan_once()  # and once more after the run


def secret_needles(password=None, key=None, other_key=None):
    found = [("token", TOKEN.encode())]
    if password:
        found.append(("password", password.encode()))
    if key:
        found += [("key", c.encode()) for c in key_chunks(key, other_key)]
    return found


class SecretScans(unittest.TestCase):
    """Shared by the test classes: a scanner around a run."""

    def scan(self, needles, home, start, password=None):
        """Starts the run with `start()` (a Popen), scans until it has ended,
        and returns (process, stdout, stderr, scanner)."""
        proc = start()
        self.addCleanup(processes.stop_tree, proc)
        scanner = Scanner(needles, home, proc.pid, password)
        scanner.start()
        try:
            out, err = proc.communicate(timeout=60)
        finally:
            scanner.stop()
        return proc, out, err, scanner

    def assert_clean(self, needles, scanner, out, err):
        self.assertGreater(scanner.scans, 3, "the scanner hardly ran")
        self.assertEqual(scanner.findings, {})
        for name, needle in needles:
            self.assertNotIn(needle.decode(), out + err, name)

    def assert_logged(self, scanner, home, *lines):
        """The run's block is in the support log under `home`, which the
        scanner read (and found clean), with each of `lines` in it. Returns
        the block."""
        log = os.path.join(home, ".local", "state", "vexo", "gatehop.log")
        self.assertIn(log, scanner.files)
        with open(log) as f:
            block = [b for b in f.read().split("\n\n") if b][-1]
        self.assertIn("  status: 0 (finished)", block)
        for line in lines:
            self.assertIn(line, block)
        return block


# Stands in for a launcher: starts the processes it reads (JSON on its
# standard input, so that no secret is in its own command line or
# environment), prints their pids and waits.
SPAWNER = """
import json, subprocess, sys, time
children = [subprocess.Popen(c["argv"], executable=c["executable"], env=c["env"])
            for c in json.load(sys.stdin)]
print(json.dumps([c.pid for c in children]), flush=True)
time.sleep(30)
"""


class ScannerSanity(SecretScans):
    """The scanner finds what is planted, and lets through only the two
    forms the protocol needs, in a run's own clients."""

    def test_planted_secrets_are_found(self):
        home = tempfile.mkdtemp(prefix="gatehop-secrets-home-")
        self.addCleanup(shutil.rmtree, home, True)
        password = "Pw-" + secrets.token_urlsafe(12)
        key, _ = real.key_pair(home)
        other_key, _ = real.key_pair(home)
        piece = sorted(key_chunks(key, other_key))[0]
        os.makedirs(os.path.join(home, ".config", "vexo"))
        planted_file = os.path.join(home, ".config", "vexo", "known_hosts")
        with open(planted_file, "w") as f:
            f.write(f"host ssh-ed25519 x{piece}y\n")
        planted_log = os.path.join(home, ".local", "state", "vexo", "gatehop.log")
        os.makedirs(os.path.dirname(planted_log))
        with open(planted_log, "w") as f:
            f.write(f"  client: ssh token={TOKEN}@u@h -> exit 0\n")
        # ssh's private configuration holds the token, readable by others or not.
        configs = {}
        for mode in (0o600, 0o644):
            path = os.path.join(home, ".config", "vexo", f"ssh_config.Ab{mode:o}x")
            with open(path, "w") as f:
                f.write(f'User "token={TOKEN}@u@h"\n')
            os.chmod(path, mode)
            configs[mode] = path

        def plant(name, argv=(), env=None):
            return {"argv": [name, "-c", "import time; time.sleep(30)", *argv],
                    "executable": sys.executable, "env": env or {}}

        rows = [
            # what, in the run?, process, expected: None (let through) or (secret, where)
            ("SSHPASS of the run's sshpass", True, plant("/usr/bin/sshpass", env={"SSHPASS": password}), None),
            ("SSHPASS of the run's ssh", True, plant("ssh", env={"SSHPASS": password}), None),
            ("the password in another variable of ssh", True, plant("ssh", env={"PW": password}),
             ("password", "environment")),
            ("SSHPASS of another program of the run", True, plant("sleep", env={"SSHPASS": password}),
             ("password", "environment")),
            ("SSHPASS of an ssh outside the run", False, plant("ssh", env={"SSHPASS": password}),
             ("password", "environment")),
            ("the password in a command line", True, plant("ssh", ["-p" + password]),
             ("password", "argv")),
            ("the ssh gateway login in argv", True, plant("ssh", [f"token={TOKEN}@u@h"]),
             ("token", "argv")),
            ("the rdp gateway login", True, plant("xfreerdp", [f"/u:token~{TOKEN}%u"]), None),
            ("the ssh gateway login outside the run", False, plant("ssh", [f"token={TOKEN}@u@h"]),
             ("token", "argv")),
            ("the token in another argument", True, plant("ssh", [f"-otoken={TOKEN}"]),
             ("token", "argv")),
            ("the rdp login form in ssh's command line", True, plant("ssh", [f"/u:token~{TOKEN}%u"]),
             ("token", "argv")),
            ("the token in ssh's environment", True, plant("ssh", env={"T": f"token={TOKEN}@u"}),
             ("token", "environment")),
            ("a piece of the key", True, plant("ssh", env={"K": "--" + piece + "--"}),
             ("key", "environment")),
        ]
        run = subprocess.Popen([sys.executable, "-c", SPAWNER], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        self.addCleanup(run.stdout.close)
        self.addCleanup(processes.stop_tree, run)
        run.stdin.write(json.dumps([r[2] for r in rows if r[1]]))
        run.stdin.close()
        in_run = iter(json.loads(run.stdout.readline()))
        pids = []
        for _, inside, process, _ in rows:
            if inside:
                pids.append(next(in_run))
            else:
                p = subprocess.Popen(process["argv"], executable=process["executable"],
                                     env=process["env"])
                self.addCleanup(lambda p=p: (p.kill(), p.wait()))
                pids.append(p.pid)
        # A child's exec has returned to Popen a moment before the kernel
        # has put its new command line in place.
        def runs(pid, argv):
            image = processes.read_image(pid)
            return image is not None and image.argv == argv

        self.assertTrue(XDisplay.wait_for(lambda: all(
            runs(pid, process["argv"]) for (_, _, process, _), pid in zip(rows, pids)), 30))

        scanner = Scanner(secret_needles(password, key, other_key), home, run.pid, password)
        scanner.scan_once()
        for (what, _, _, expected), pid in zip(rows, pids):
            with self.subTest(what):
                got = sorted((n, w) for n, w, owner in scanner.findings if owner == pid)
                self.assertEqual(got, [expected] if expected else [])
        self.assertIn(("key", "file", planted_file), scanner.findings)
        self.assertIn(("token", "file", planted_log), scanner.findings)
        self.assertIn(("token", "file", configs[0o644]), scanner.findings)
        self.assertNotIn(("token", "file", configs[0o600]), scanner.findings)
        self.assertEqual(scanner.needed, {("password", "sshpass"): 1, ("password", "ssh"): 1,
                                          ("token", "ssh_config.Ab600x"): 1,
                                          ("token", "xfreerdp"): 1})


    def test_a_process_is_judged_by_the_command_line_read_with_its_content(self):
        # A stand-in client that takes its time execs into the recording one;
        # a scan may catch it half way: its command line still empty (or
        # already another one) on one read and the client's on the other.
        client = f"/usr/bin/python3\0/tmp/slow/xfreerdp\0/u:token~{TOKEN}%u\0".encode()
        other = f"/usr/bin/python3\0/tmp/slow/sleep\0/u:token~{TOKEN}%u\0".encode()
        rows = [
            # what, the two reads of the command line, environment, findings, needed
            ("exec into the client while read", [b"", client], b"", [], {}),
            ("exec out of the client while read", [client, b"/bin/true\0"], b"", [], {}),
            ("the settled client", [client, client], b"", [], {("token", "xfreerdp"): 1}),
            ("the login form in another program", [other, other], b"",
             [("token", "argv")], {}),
            ("the token in the settled client's environment", [client, client],
             f"T={TOKEN}\0".encode(), [("token", "environment")], {("token", "xfreerdp"): 1}),
        ]
        child = subprocess.Popen(["sleep", "30"])
        self.addCleanup(lambda: (child.kill(), child.wait()))
        real_read = processes._read
        for what, reads, environ, findings, needed in rows:
            with self.subTest(what):
                reads = iter(reads)

                def read(path):
                    if path == f"/proc/{child.pid}/cmdline":
                        return next(reads)
                    return environ if path == f"/proc/{child.pid}/environ" else real_read(path)

                scanner = Scanner(secret_needles(), self.scratch(), os.getpid())
                with unittest.mock.patch.object(processes, "_read", read):
                    scanner.scan_once()
                got = sorted((n, w) for n, w, owner in scanner.findings if owner == child.pid)
                self.assertEqual((got, scanner.needed), (findings, needed))

    def scratch(self):
        folder = tempfile.mkdtemp(prefix="gatehop-secrets-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder


@unittest.skipUnless(IS_ROOT, "needs root: makes local users and runs sshd")
class RealSshRuns(SecretScans):
    @classmethod
    def setUpClass(cls):
        cls.ssh = rdp_fixture.RealSsh(PROFILE, cls.addClassCleanup)
        cls.other_key, _ = real.key_pair(cls.ssh.scratch)

    def setUp(self):
        self.ssh.empty_home()
        self.agent = real.Agent(self.ssh.client)
        self.addCleanup(self.agent.stop)

    def run_ssh(self, credentials):
        fixture = self.ssh.vault_fixture(credentials)
        fixture["tokens"] = {TOKEN: "alice"}
        vault = Vault(fixture=fixture)
        self.addCleanup(vault.stop)
        link = make_link(vault.url, token=TOKEN, account_id=7, transparent=True, verify_cert=0)
        found = secret_needles(self.ssh.password, self.ssh.key, self.other_key)
        return self.scan(found, self.ssh.home, lambda: self.ssh.start_launcher(link, self.agent),
                         self.ssh.password) + (found,)

    def test_password_login(self):
        proc, out, err, scanner, found = self.run_ssh([["password", self.ssh.password]])
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("ERROR!", out)
        self.assert_clean(found, scanner, out, err)
        self.assert_logged(scanner, self.ssh.home, "  call: POST /api/jobs/LoginCheckoutCredentials -> 200",
                           "  client: /usr/bin/sshpass -e ssh -p ")
        # The scanner looked while the clients ran. (sshpass overwrites the
        # value of SSHPASS in its own environment at once, so the password
        # is seldom seen even there.)
        self.assertLessEqual({"sshpass", "ssh"}, scanner.run_programs)

    def test_key_login(self):
        proc, out, err, scanner, found = self.run_ssh([["private key", self.ssh.key]])
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("ERROR!", out)
        self.assertIn(f"Accepted publickey for {rdp_fixture.TARGET_USER}", self.ssh.sshd.log())
        self.assert_clean(found, scanner, out, err)
        self.assert_logged(scanner, self.ssh.home, "  helper: ssh-add -t 10 - -> done\n",
                           " -o PasswordAuthentication=no ")
        self.assertIn("ssh", scanner.run_programs)
        self.assertEqual(scanner.needed, {})


@unittest.skipIf(rdp_fixture.missing_freerdp(), rdp_fixture.missing_freerdp())
class RealRdpRun(SecretScans):
    def test_password_through_the_dialogue(self):
        # The oldest FreeRDP installed: the launcher's default client.
        freerdp = rdp_fixture.installed_freerdp()[min(rdp_fixture.installed_freerdp())]
        server = rdp_fixture.RdpServer("alice", "DOM", RDP_PASSWORD, freerdp)
        self.addCleanup(server.stop)
        display = XDisplay()
        self.addCleanup(display.stop)
        scratch = tempfile.mkdtemp(prefix="gatehop-secrets-rdp-")
        self.addCleanup(shutil.rmtree, scratch, True)
        home = os.path.join(scratch, "home")
        os.makedirs(os.path.join(home, ".config", "vexo"))
        with open(os.path.join(home, ".config", "vexo", "gatehop_default.conf"), "w") as f:
            f.write(f"[RDP CLIENT]\nFullpath = {freerdp.client}\n")
        out_path = os.path.join(scratch, "stdout")

        fixture = base_fixture()
        fixture["tokens"] = {TOKEN: "alice"}
        fixture["targets"]["4"].update(name=f"127.0.0.1:{server.port}")
        fixture["accounts"]["8"]["name"] = "DOM\\alice"
        fixture["credentials"]["8"] = [["password", RDP_PASSWORD]]
        vault = Vault(fixture=fixture)
        self.addCleanup(vault.stop)
        link = make_link(vault.url, token=TOKEN, account_id=8, transparent=True, verify_cert=0)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "LD_LIBRARY_PATH", "XDG_STATE_HOME")}
        env.update(display.env, HOME=home, GATEHOP_SETTINGS=SETTINGS)

        def start():
            with open(out_path, "w") as out:
                return subprocess.Popen([LAUNCHER, link], env=env, stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=subprocess.PIPE, text=True)

        def drive():
            # Trusts the certificate for now, then lets the session run past
            # the dialogue's watch after the password before the server ends it.
            if rdp_fixture.answer_certificate(display, "Temporarily yes") and display.wait_for(
                    lambda: "Password:" in processes.read_or_empty(out_path), 30):
                rdp_fixture.wait_past_password(proc)
            server.kill()

        driver = threading.Thread(target=drive, daemon=True)
        found = secret_needles(RDP_PASSWORD)
        proc = start()
        self.addCleanup(processes.stop_tree, proc)
        scanner = Scanner(found, home, proc.pid, RDP_PASSWORD)
        scanner.start()
        driver.start()
        try:
            _, err = proc.communicate(timeout=60)
        finally:
            scanner.stop()
            driver.join()
        out = processes.read_or_empty(out_path)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("Local framebuffer format", out, "no session")
        self.assertNotIn("ERROR!", out)
        self.assert_clean(found, scanner, out, err)
        self.assert_logged(scanner, home, f"  client: {freerdp.client} /v:127.0.0.1:{server.port} ",
                           ", password typed at its prompt\n")
        self.assertIn(os.path.basename(freerdp.client), scanner.run_programs)
        self.assertEqual(scanner.needed, {})


# The run's RDP connection file, and how a test writes its place in argv.
CONNECTION_FILE = re.compile(r"login\.[A-Za-z0-9]{6}\.rdp")
CONNECTION_FILE_ARGUMENT = "<connection file>"

# Put before the recording stand-ins: a client that takes its time.
SLOW_CLIENT = f"""#!/usr/bin/python3
import os, sys, time
time.sleep({CLIENT_DELAY})
os.execv(os.path.join({STAND_INS!r}, os.path.basename(sys.argv[0])), sys.argv)
"""


class GatewayTokenRuns(SecretScans, LauncherTestCase):
    """The token goes to the gateway in ssh's private configuration file or
    inside the RDP login argument, and nowhere else: not in another argument,
    not in any environment, not in another file."""

    def test_token_only_inside_the_login_argument(self):
        slow = tempfile.mkdtemp(prefix="gatehop-slow-")
        self.addCleanup(shutil.rmtree, slow, True)
        for name in ("ssh", "xfreerdp"):
            with open(os.path.join(slow, name), "w") as f:
                f.write(SLOW_CLIENT)
            os.chmod(os.path.join(slow, name), 0o755)
        rows = [
            ("ssh", 7, {"SSH_THROUGH_GATEWAY": "gw.example.test", "SSH_GATEWAY_AUTH_ENABLED": True},
             ["ssh", "-F", "CONFIG", "gw.example.test"], None),
            # A client of unknown version takes the name from the connection file.
            ("rdp", 8, {"RDP_THROUGH_GATEWAY": "gw.example.test", "RDP_GATEWAY_AUTH_ENABLED": True},
             ["xfreerdp", CONNECTION_FILE_ARGUMENT, "/v:rdp.example.test", "/g:gw.example.test"], None),
        ]
        self.home.write_config("gatehop_default.conf", f"[RDP CLIENT]\nFullpath = {slow}/xfreerdp\n")
        for protocol, account, settings, command, logged in rows:
            with self.subTest(protocol):
                fixture = base_fixture()
                fixture["tokens"] = {TOKEN: "alice"}
                fixture["settings"] = {"USE_BRELT": "yes", "USE_TOKEN": True, **settings}
                vault = self.vault(fixture=fixture, http=True)
                rec = self.recorder()
                env = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH", "XDG_STATE_HOME")}
                env.update(rec.env(), HOME=self.home.path, GATEHOP_SETTINGS=SETTINGS)
                env["PATH"] = slow + ":" + env["PATH"]
                link = make_link(vault.url, token=TOKEN, account_id=account, transparent=True)
                found = secret_needles()
                proc, out, err, scanner = self.scan(found, self.home.path, lambda: subprocess.Popen(
                    [LAUNCHER, link], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True))
                self.assertEqual((proc.returncode, out), (0, ""), err)
                # A gateway RDP login first asks the client for its version.
                probe = [[command[0], "--version"]] if protocol == "rdp" else []
                config = os.path.join(self.home.vexo, "ssh_config.")
                self.assertEqual([["CONFIG" if a.startswith(config) else
                                   CONNECTION_FILE_ARGUMENT if CONNECTION_FILE.fullmatch(
                                       os.path.basename(a)) else a for a in r["argv"]]
                                  for r in rec.runs()], probe + [command])
                self.assert_clean(found, scanner, out, err)
                self.assert_logged(scanner, self.home.path, *([logged] if logged else []))
                wanted = PRIVATE_CONFIG if protocol == "ssh" else CONNECTION_FILE
                self.assertTrue(any(name == "token" and (
                    wanted.fullmatch(os.path.relpath(os.path.join(self.home.vexo, where),
                                                     self.home.path))
                    if protocol == "ssh" else wanted.fullmatch(where))
                    for name, where in scanner.needed), scanner.needed)
                left = [n for n in os.listdir(os.path.join(self.home.path, ".config", "vexo"))
                        if CONNECTION_FILE.fullmatch(n) or n.startswith("ssh_config.")]
                self.assertEqual(left, [], "a connection file left behind")


if __name__ == "__main__":
    unittest.main()
