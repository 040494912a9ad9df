"""SSH sessions end to end: the built launcher, the development vault over
HTTPS, real sshpass, ssh, ssh-add and ssh-agent against a private sshd on
loopback; and the whole ssh command lines for gateways, tokens, ports and
malformed names through a recording stand-in ssh."""

import json
import os
import pwd
import re
import secrets
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import sshd_fixture as real
from harness import (LAUNCHER, SETTINGS, STAND_INS, TOKEN, LauncherTestCase, Vault,
                     base_fixture, make_link, pinned_files, run_launcher)

CHECKIN = "/api/jobs/CheckinCredentials"
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
TARGET_USER = "gatehoptest"     # the account the sessions log in to
CLIENT_USER = "gatehopclient"   # the desktop user who clicks the link
# "PIN" stands for the absolute path of the run's own pinned file.
HOST_KEY_OPTIONS = ["-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=PIN",
                    "-o", "GlobalKnownHostsFile=/dev/null", "-o", "KnownHostsCommand=none"]
# A password is tried before the keys of the user's agent.
PASSWORD_FIRST = ["-o", "PreferredAuthentications=password,keyboard-interactive"]
PIN_FILE = re.compile(r"known_hosts\.[A-Za-z0-9]{6}")
CONFIG_FILE = re.compile(r"/.*/ssh_config\.[A-Za-z0-9]{6}")
IS_ROOT = os.geteuid() == 0


def launcher_lines(stdout):
    """What the launcher itself printed: the session's own output (PAM's
    message of the day, for one) shares its standard output."""
    return "".join(line for line in stdout.splitlines(True)
                   if line.startswith(("ERROR!", "Exception ")))


def sessions_marker(home):
    return os.path.join(home, "sessions")


# Put before the real ssh: notes the descriptors it inherited, and whether a
# process of the desktop user may read the launcher's memory (its environment
# here) and what core file size the launcher allows; then runs ssh.
SSH_INSPECT = """#!/usr/bin/python3
import json, os, sys
inherited = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
    except OSError:
        continue
    inherited.append(fd)
pid = os.getppid()
while pid > 1:
    with open(f"/proc/{pid}/comm") as f:
        if f.read().strip() == "gatehop_linux":
            break
    with open(f"/proc/{pid}/stat") as f:
        pid = int(f.read().rsplit(")", 1)[1].split()[1])
try:
    with open(f"/proc/{pid}/environ", "rb") as f:
        f.read()
    readable = True
except PermissionError:
    readable = False
with open(f"/proc/{pid}/limits") as f:
    core = [line.split()[4] for line in f if line.startswith("Max core file size")][0]
with open(os.environ["GATEHOP_INSPECT"], "a") as f:
    f.write(json.dumps({"fds": inherited, "launcher_memory_readable": readable,
                        "launcher_core_limit": core}) + "\\n")
os.execv("/usr/bin/ssh", ["ssh"] + sys.argv[1:])
"""

# The login shell's profile notes each session and whether it had a terminal;
# then bash reads its commands from ssh's standard input.
PROFILE = ('if [ -t 0 ]; then t=tty; else t=notty; fi\n'
           'echo "$t" >> "$HOME/sessions"\n')


@unittest.skipUnless(IS_ROOT, "needs root: makes local users and runs sshd")
class RealSshSessions(unittest.TestCase):
    """The launcher runs as a throwaway desktop user whose home is a folder of
    the test's own."""

    @classmethod
    def setUpClass(cls):
        cls.lock = real.lock_users()
        cls.addClassCleanup(cls.lock.close)
        cls.scratch = tempfile.mkdtemp(prefix="gatehop-ssh-real-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        os.chmod(cls.scratch, 0o755)

        cls.launcher, cls.settings, cls.sanitizer_env = real.launcher_copy(
            cls.scratch, LAUNCHER, SETTINGS)

        cls.password = secrets.token_urlsafe(12)
        cls.addClassCleanup(real.remove_user, TARGET_USER)
        cls.target = real.ensure_user(TARGET_USER, password=cls.password)
        cls.key, public_key = real.key_pair(cls.scratch)
        real.write_owned(os.path.join(cls.target.pw_dir, ".ssh", "authorized_keys"),
                         public_key + "\n", cls.target)
        real.write_owned(os.path.join(cls.target.pw_dir, ".bash_profile"), PROFILE, cls.target)

        cls.addClassCleanup(real.remove_user, CLIENT_USER)
        cls.client = real.ensure_user(CLIENT_USER, home=os.path.join(cls.scratch, "home"))

        cls.sshd = real.Sshd(allow_user=TARGET_USER)
        cls.addClassCleanup(cls.sshd.stop)

    def setUp(self):
        self.agent = None
        self.addCleanup(lambda: self.agent and self.agent.stop())
        self.fresh_start()

    def fresh_start(self):
        """An empty desktop home, a new agent, no sessions noted."""
        home = self.client.pw_dir
        for name in os.listdir(home):
            path = os.path.join(home, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        marker = sessions_marker(self.target.pw_dir)
        if os.path.exists(marker):
            os.unlink(marker)
        if self.agent:
            self.agent.stop()
        self.agent = real.Agent(self.client)
        self.log_start = len(self.sshd.log())

    # --- helpers

    def vault(self, credentials, host_key="ed25519"):
        fixture = base_fixture()
        target = fixture["targets"]["3"]
        target["name"] = f"127.0.0.1:{self.sshd.port}"
        target["target_data"] = {"host_key": (self.sshd.host_key(host_key)
                                              if isinstance(host_key, str) else host_key)}
        fixture["credentials"]["7"] = credentials
        v = Vault(fixture=fixture)
        self.addCleanup(v.stop)
        return v

    def gateway_token_vault(self, account, host):
        """A vault whose account 7 (named `account`) is on target `host` at the
        loopback sshd's port, reached through that sshd as a gateway that
        takes the token in the login name."""
        fixture = base_fixture()
        fixture["accounts"]["7"]["name"] = account
        fixture["targets"]["3"]["name"] = f"{host}:{self.sshd.port}"
        fixture["settings"] = {"USE_BRELT": "yes", "SSH_THROUGH_GATEWAY": "127.0.0.1",
                               "SSH_GATEWAY_AUTH_ENABLED": True, "USE_TOKEN": True}
        vault = Vault(fixture=fixture)
        self.addCleanup(vault.stop)
        return vault

    def launch(self, vault, home=None, path=real.SEARCH_PATH, extra_env=None):
        link = make_link(vault.url, account_id=7, transparent=True, verify_cert=0)
        env = {"PATH": path, "HOME": home or self.client.pw_dir, "USER": CLIENT_USER,
               **(extra_env or {}),
               "LOGNAME": CLIENT_USER, "SSH_AUTH_SOCK": self.agent.sock,
               "GATEHOP_SETTINGS": self.settings, "LANG": "C.UTF-8", **self.sanitizer_env}
        return subprocess.run([self.launcher, link], env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   text=True, timeout=60, **real.as_user(self.client))

    def sshd_log(self):
        return self.sshd.log()[self.log_start:]

    def sessions(self):
        try:
            with open(sessions_marker(self.target.pw_dir)) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def assert_finished_cleanly(self, vault, r):
        self.assertEqual(pinned_files(os.path.join(self.client.pw_dir, ".config", "vexo")), [])
        self.assertEqual(vault.paths()[-1], ("POST", CHECKIN))
        for secret in (self.password, self.key.strip()):
            self.assertNotIn(secret, r.stdout + r.stderr)

    # --- tests

    def test_password_login_needs_no_terminal(self):
        vault = self.vault([["password", self.password]])
        r = self.launch(vault)
        self.assertEqual((r.returncode, launcher_lines(r.stdout)), (0, ""), r.stderr)
        self.assertIn(f"Accepted password for {TARGET_USER} from 127.0.0.1", self.sshd_log())
        # The login shell ran without a terminal, read the end of /dev/null
        # and ended; ssh and the launcher followed it.
        self.assertEqual(self.sessions(), ["notty"])
        self.assert_finished_cleanly(vault, r)

    def test_password_login_whatever_askpass_the_desktop_forces(self):
        # ssh asks an askpass program forced on it instead of the terminal
        # sshpass answers on; this one would give a wrong password, and notes
        # that it ran.
        ran = os.path.join(self.client.pw_dir, "askpass-ran")
        askpass = os.path.join(self.scratch, "askpass")
        with open(askpass, "w") as f:
            f.write(f"#!/bin/sh\necho ran >> {ran}\necho not-the-password\n")
        os.chmod(askpass, 0o755)
        vault = self.vault([["password", self.password]])
        r = self.launch(vault, extra_env={"SSH_ASKPASS": askpass, "SSH_ASKPASS_REQUIRE": "force",
                                          "DISPLAY": ":0"})
        self.assertEqual((r.returncode, launcher_lines(r.stdout)), (0, ""), r.stderr)
        self.assertIn(f"Accepted password for {TARGET_USER} from 127.0.0.1", self.sshd_log())
        self.assertFalse(os.path.exists(ran), "the askpass program ran")
        self.assert_finished_cleanly(vault, r)

    def test_private_key_through_the_agent_for_ten_seconds(self):
        # Without its last line end, as vaults hand keys out; ssh-add refuses
        # such a key unless the launcher adds it.
        vault = self.vault([["private key", self.key.rstrip("\n")]])
        started = time.monotonic()
        r = self.launch(vault)
        self.assertEqual((r.returncode, launcher_lines(r.stdout)), (0, ""), r.stderr)
        self.assertIn(f"Accepted publickey for {TARGET_USER} from 127.0.0.1", self.sshd_log())
        self.assertNotIn("Failed password", self.sshd_log())
        self.assertEqual(self.sessions(), ["notty"])
        self.assert_finished_cleanly(vault, r)

        status, listed = self.agent.identities()
        if time.monotonic() - started < 8:
            self.assertEqual(status, 0, "the key is not in the agent right after the run")
            self.assertIn("gatehop-e2e", listed)
        deadline = started + 20
        while status != 1 and time.monotonic() < deadline:
            time.sleep(0.25)
            status, listed = self.agent.identities()
        self.assertEqual(status, 1, "the agent still holds the key after 20 s: " + listed)

    def test_pinned_host_key_under_strict_checking(self):
        other_key = real.key_pair(self.scratch)[1].split()[:2]
        rsa_type, rsa_key = self.sshd.host_key("rsa")
        # The sshd offers ed25519 and RSA host keys. ssh picks the type it
        # asks for from what the file holds under the name it looks up, so
        # the RSA row logs in only when that name is "[127.0.0.1]:port".
        rows = [
            ("ed25519", "ed25519", ""),
            ("rsa", "rsa", ""),
            ("another ed25519 key", other_key,
             "ERROR! ssh error! Error code: 255, message: Permission denied (publickey)\n"),
            ("the RSA key under the ed25519 type", ["ssh-ed25519", rsa_key],
             "ERROR! ssh error! Error code: 255, message: Permission denied (publickey)\n"),
        ]
        for name, host_key, shown in rows:
            with self.subTest(name):
                self.fresh_start()
                vault = self.vault([["password", self.password]], host_key=host_key)
                r = self.launch(vault)
                self.assertEqual((r.returncode, launcher_lines(r.stdout)), (0, shown), r.stderr)
                logged_in = shown == ""
                self.assertEqual(self.sessions(), ["notty"] if logged_in else [])
                self.assertEqual(f"Accepted password for {TARGET_USER}" in self.sshd_log(),
                                 logged_in)
                if not logged_in:
                    self.assertIn("Host key verification failed.", r.stderr)
                self.assert_finished_cleanly(vault, r)

    def test_home_with_a_space_pins_and_logs_in(self):
        """ssh reads the pinned file's path quoted: a home with a space in it
        logs in under strict checking like any other."""
        home = os.path.join(self.client.pw_dir, "desk top")
        os.mkdir(home, 0o700)
        os.chown(home, self.client.pw_uid, self.client.pw_gid)
        vault = self.vault([["password", self.password]])
        r = self.launch(vault, home=home)
        self.assertEqual((r.returncode, launcher_lines(r.stdout)), (0, ""), r.stderr)
        self.assertIn(f"Accepted password for {TARGET_USER} from 127.0.0.1", self.sshd_log())
        self.assertEqual(self.sessions(), ["notty"])
        # The run pinned in the home it was given, and removed its file.
        self.assertTrue(os.path.isdir(os.path.join(home, ".config", "vexo")))
        self.assertEqual(pinned_files(os.path.join(home, ".config", "vexo")), [])
        self.assertEqual(vault.paths()[-1], ("POST", CHECKIN))

    def test_logins_with_an_agent_full_of_other_keys(self):
        # sshd allows MaxAuthTries 6; the agent holds 7 keys of the user's own
        # that the target does not take.
        rows = [
            ("password", [["password", self.password]], "Accepted password"),
            ("private key", [["private key", self.key]], "Accepted publickey"),
        ]
        for name, credentials, accepted in rows:
            with self.subTest(name):
                self.fresh_start()
                for i in range(7):
                    other_key = real.key_pair(self.scratch, comment=f"other-{i}")[0]
                    r = subprocess.run(["ssh-add", "-"], input=other_key, text=True,
                                       env={"PATH": real.SEARCH_PATH,
                                            "SSH_AUTH_SOCK": self.agent.sock},
                                       capture_output=True, **real.as_user(self.client))
                    self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.agent.identities()[1].count("other-"), 7)
                vault = self.vault(credentials)
                r = self.launch(vault)
                self.assertEqual((r.returncode, launcher_lines(r.stdout)), (0, ""), r.stderr)
                self.assertIn(f"{accepted} for {TARGET_USER} from 127.0.0.1", self.sshd_log())
                self.assertNotIn("Too many authentication failures", r.stderr + self.sshd_log())
                self.assertEqual(self.sessions(), ["notty"])
                self.assert_finished_cleanly(vault, r)
                self.assertEqual([n for n in os.listdir(os.path.join(self.client.pw_dir, ".config",
                                                                     "vexo"))
                                  if n.startswith("identity")], [])

    def test_ssh_inherits_nothing_and_the_launcher_keeps_its_memory(self):
        inspect_dir = os.path.join(self.scratch, "inspect")
        os.makedirs(inspect_dir, 0o755, exist_ok=True)
        with open(os.path.join(inspect_dir, "ssh"), "w") as f:
            f.write(SSH_INSPECT)
        os.chmod(os.path.join(inspect_dir, "ssh"), 0o755)
        for name, credentials in [("password", [["password", self.password]]),
                                  ("private key", [["private key", self.key]])]:
            with self.subTest(name):
                self.fresh_start()
                record = os.path.join(self.client.pw_dir, "inspect.jsonl")
                vault = self.vault(credentials)
                r = self.launch(vault, path=inspect_dir + ":" + real.SEARCH_PATH,
                                extra_env={"GATEHOP_INSPECT": record})
                self.assertEqual((r.returncode, launcher_lines(r.stdout)), (0, ""), r.stderr)
                self.assertEqual(self.sessions(), ["notty"])
                with open(record) as f:
                    seen = [json.loads(line) for line in f]
                self.assertEqual(seen, [{"fds": [], "launcher_memory_readable": False,
                                         "launcher_core_limit": "0"}])

    def test_gateway_token_login_reaches_the_server_from_the_private_configuration(self):
        # The loopback sshd plays the gateway: it has no such user, and logs
        # the login name it got. The desktop user's own ~/.ssh/config, read
        # through the private configuration's Include, lets ssh in without a
        # known host key and without asking anything.
        real.write_owned(os.path.join(self.client.pw_dir, ".ssh", "config"),
                         "Host 127.0.0.1\n  StrictHostKeyChecking no\n"
                         "  UserKnownHostsFile /dev/null\n  BatchMode yes\n", self.client)
        r = self.launch(self.gateway_token_vault(TARGET_USER, "tgt.example.test"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("ERROR! ssh error! Error code: 255", launcher_lines(r.stdout))
        self.assertIn(f"Invalid user token={TOKEN}@{TARGET_USER}@tgt.example.test from 127.0.0.1",
                      self.sshd_log())
        self.assertNotIn("Host key verification failed", r.stderr)
        self.assertEqual([n for n in os.listdir(os.path.join(self.client.pw_dir, ".config", "vexo"))
                          if n.startswith("ssh_config")], [])

    def test_the_pin_is_the_only_key_ssh_accepts(self):
        """A wrong pin is refused even when the desktop user's configuration
        vouches for the server's real key elsewhere: in a global known-hosts
        file or through a KnownHostsCommand (set in ~/.ssh/config, so that
        /etc stays as it is)."""
        other_key = real.key_pair(self.scratch)[1].split()[:2]
        real_key = " ".join(self.sshd.host_key("ed25519"))
        vouching = os.path.join(self.client.pw_dir, "vouching_known_hosts")
        rows = [
            ("GlobalKnownHostsFile", f"GlobalKnownHostsFile {vouching}\n"),
            ("KnownHostsCommand", f"KnownHostsCommand /bin/cat {vouching}\n"),
        ]
        for name, config in rows:
            with self.subTest(name):
                self.fresh_start()
                real.write_owned(vouching, f"[127.0.0.1]:{self.sshd.port} {real_key}\n",
                                 self.client)
                real.write_owned(os.path.join(self.client.pw_dir, ".ssh", "config"),
                                 "Host 127.0.0.1\n  " + config, self.client)
                vault = self.vault([["password", self.password]], host_key=other_key)
                r = self.launch(vault)
                self.assertEqual((r.returncode, launcher_lines(r.stdout)), (0, (
                    "ERROR! ssh error! Error code: 255, message: Permission denied (publickey)\n")),
                    r.stderr)
                self.assertIn("Host key verification failed.", r.stderr)
                self.assertEqual(self.sessions(), [])
                self.assertNotIn(f"Accepted password for {TARGET_USER}", self.sshd_log())
                self.assert_finished_cleanly(vault, r)

    def test_hostile_names_run_nothing_through_the_users_ssh_configuration(self):
        """The token login's user goes to ssh in a configuration file, where
        ssh itself does not check it; a desktop user's "%r" in Match exec or
        ProxyCommand would hand it to a shell. The launcher refuses what ssh
        refuses on its command line, before anything is checked out or run."""
        pwned = os.path.join(self.client.pw_dir, "pwned")
        seen = os.path.join(self.client.pw_dir, "seen")
        configs = [
            ("Match exec", f'Match exec "echo %r >> {seen}"\n'),
            ("ProxyCommand", f'Host 127.0.0.1\n  ProxyCommand sh -c "echo %r >> {seen}"\n'),
        ]
        names = [
            # name, account name, target host, refused field
            ("ordinary", TARGET_USER, "tgt.example.test", None),
            ("account name", f"$(touch {pwned})", "tgt.example.test", "the login name"),
            ("target name", TARGET_USER, f"tgt`touch {pwned}`.example.test", "the target name"),
        ]
        for config_name, config in configs:
            for name, account, host, refused in names:
                with self.subTest(config=config_name, name=name):
                    self.fresh_start()
                    real.write_owned(os.path.join(self.client.pw_dir, ".ssh", "config"), config,
                                     self.client)
                    vault = self.gateway_token_vault(account, host)
                    r = self.launch(vault)
                    self.assertFalse(os.path.exists(pwned), r.stdout + r.stderr)
                    if refused:
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertIn(f"Exception refusing {refused}: ssh refuses it as a user "
                                      "name", r.stdout)
                        self.assertFalse(os.path.exists(seen))
                        self.assertNotIn(("POST", CHECKOUT), vault.paths())
                    else:
                        # ssh did hand the login name to the command.
                        with open(seen) as f:
                            self.assertIn(f"token={TOKEN}@{account}@{host}", f.read())

    def test_wrong_password_then_the_key(self):
        real.write_owned(os.path.join(self.client.pw_dir, ".config", "vexo", "gatehop_default.conf"),
                         "[SSH CLIENT]\nPreferred login credential = password\n", self.client)
        vault = self.vault([["password", "wrong-" + self.password], ["private key", self.key]])
        r = self.launch(vault)
        self.assertEqual((r.returncode, launcher_lines(r.stdout)), (
            0, "ERROR! ssh error! Error code: 5, message: Invalid/incorrect password (sshpass)\n"),
            r.stderr)
        log = self.sshd_log()
        self.assertIn(f"Failed password for {TARGET_USER}", log)
        self.assertIn(f"Accepted publickey for {TARGET_USER}", log)
        self.assertLess(log.index("Failed password"), log.index("Accepted publickey"))
        self.assertEqual(self.sessions(), ["notty"])
        self.assertEqual([p for _, p in vault.paths()].count(CHECKIN), 1)
        self.assert_finished_cleanly(vault, r)



PIN = ["ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIBjZ2F0ZWhvcC1nb2xkZW4tcm93cy1rZXktMDAwMDE"]
PIN_LINE = " ".join(PIN) + "\n"
GATEWAY = {"USE_BRELT": "yes", "SSH_THROUGH_GATEWAY": "gw.example.test"}
KEY = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n-----END OPENSSH PRIVATE KEY-----"

# Put before the recording stand-in: notes the pinned file as ssh would find
# it, the private configuration named with -F and its mode, and the parent's
# command line (sshpass's, when it started ssh).
SSH_PEEK = f"""#!/usr/bin/python3
import json, os, re, sys
pinned = None
config = None
for i, arg in enumerate(sys.argv):
    if arg.startswith("UserKnownHostsFile="):
        path = arg.split("=", 1)[1]
        if path.startswith('"') and path.endswith('"'):
            path = re.sub(r'\\\\(.)', r'\\1', path[1:-1])
        with open(path) as f:
            pinned = f.read()
    if sys.argv[i - 1] == "-F":
        with open(arg) as f:
            config = [f.read(), oct(os.stat(arg).st_mode & 0o777)]
with open(f"/proc/{{os.getppid()}}/cmdline", "rb") as f:
    parent = [a.decode() for a in f.read().split(b"\\0")[:-1]]
with open(os.environ["GATEHOP_RECORD"] + ".peek", "a") as f:
    f.write(json.dumps({{"known_hosts": pinned, "config": config, "parent": parent}}) + "\\n")
os.execv({os.path.join(STAND_INS, "ssh")!r}, ["ssh"] + sys.argv[1:])
"""


class RecordedCommandLines(LauncherTestCase):
    """Whole command lines of the clients, and the pinned file each ssh saw."""

    def setUp(self):
        super().setUp()
        self.peek_dir = tempfile.mkdtemp(prefix="gatehop-peek-")
        self.addCleanup(shutil.rmtree, self.peek_dir, True)
        peek = os.path.join(self.peek_dir, "ssh")
        with open(peek, "w") as f:
            f.write(SSH_PEEK)
        os.chmod(peek, stat.S_IRWXU)

    def pin_placeholder(self, arg):
        """The argument with the run's own pinned file written "PIN", its
        private configuration "CONFIG"."""
        prefix = 'UserKnownHostsFile="' + self.home.vexo + "/"
        if arg.startswith(prefix) and arg.endswith('"') and \
                PIN_FILE.fullmatch(arg[len(prefix):-1]):
            return "UserKnownHostsFile=PIN"
        if CONFIG_FILE.fullmatch(arg) and os.path.dirname(arg) == self.home.vexo:
            return "CONFIG"
        return arg

    def run_row(self, name="ssh.example.test", account="gatehoptest", settings=None,
                credentials=(("password", "Pw-ssh-7"),), host_key=None, use_brelt=None,
                transparent=True):
        fixture = base_fixture()
        target = fixture["targets"]["3"]
        target["name"] = name
        if host_key is not None:
            target["target_data"] = {"host_key": host_key}
        if use_brelt is not None:
            target["use_brelt"] = use_brelt
        fixture["accounts"]["7"]["name"] = account
        fixture["settings"].update(settings or {})
        fixture["credentials"]["7"] = [list(c) for c in credentials]
        vault = self.vault(fixture=fixture, http=True)
        rec = self.recorder()
        env = rec.env()
        env["PATH"] = self.peek_dir + ":" + env["PATH"]
        r = run_launcher([make_link(vault.url, account_id=7, transparent=transparent)],
                         self.home, env=env)
        peeks = []
        if os.path.exists(rec.record + ".peek"):
            with open(rec.record + ".peek") as f:
                peeks = [json.loads(line) for line in f]
        commands, pinned = [], []
        self.configs = []
        for run in rec.runs():
            command = run["argv"]
            if command[0] == "ssh":
                command = [self.pin_placeholder(a) for a in command]
                peek = peeks.pop(0)
                pinned.append(peek["known_hosts"])
                if peek["config"]:
                    self.configs.append(peek["config"])
                if os.path.basename(peek["parent"][0]) == "sshpass":
                    command = [self.pin_placeholder(a) for a in peek["parent"]]
            commands.append(command)
        self.assertEqual(pinned_files(self.home.vexo), [])
        self.assertEqual([n for n in os.listdir(self.home.vexo) if n.startswith("ssh_config")]
                         if os.path.isdir(self.home.vexo) else [], [])
        for command in commands:
            self.assertNotIn("Pw-ssh-7", " ".join(command))
            self.assertNotIn(TOKEN, " ".join(command))
        return r, commands, pinned, vault

    def test_command_lines_and_pinned_hosts(self):
        token_config = (f'User "token={TOKEN}@gatehoptest@ssh.example.test"\n'
                        f'Include "{pwd.getpwuid(os.getuid()).pw_dir}/.ssh/config"\n'
                        "Include /etc/ssh/ssh_config\n")
        rows = [
            # name, run_row arguments, commands, pinned file per ssh run, stdout
            ("nothing delivered, bare host", dict(transparent=False),
             [["ssh", "gatehoptest@ssh.example.test"]], [None], ""),
            ("password, port 22 pinned under the bare host",
             dict(name="ssh.example.test:22", host_key=PIN),
             [["/usr/bin/sshpass", "-e", "ssh", "-p", "22", "gatehoptest@ssh.example.test",
               *PASSWORD_FIRST, *HOST_KEY_OPTIONS]],
             ["ssh.example.test " + PIN_LINE], ""),
            ("password, another port pinned as [host]:port",
             dict(name="ssh.example.test:2222", host_key=PIN),
             [["/usr/bin/sshpass", "-e", "ssh", "-p", "2222", "gatehoptest@ssh.example.test",
               *PASSWORD_FIRST, *HOST_KEY_OPTIONS]],
             ["[ssh.example.test]:2222 " + PIN_LINE], ""),
            ("a name ending in its only colon has no port", dict(name="ssh.example.test:"),
             [["/usr/bin/sshpass", "-e", "ssh", "gatehoptest@ssh.example.test", *PASSWORD_FIRST]],
             [None], ""),
            ("an IPv6 address is all host", dict(name="fd00::5", host_key=PIN),
             [["/usr/bin/sshpass", "-e", "ssh", "gatehoptest@fd00::5", *PASSWORD_FIRST,
               *HOST_KEY_OPTIONS]],
             ["fd00::5 " + PIN_LINE], ""),
            ("key through the agent, then the host-key options",
             dict(name="ssh.example.test:2222", credentials=[("private key", KEY)], host_key=PIN),
             [["ssh-add", "-t", "10", "-"],
              ["ssh", "-p", "2222", "gatehoptest@ssh.example.test",
               "-o", "PasswordAuthentication=no", *HOST_KEY_OPTIONS]],
             ["[ssh.example.test]:2222 " + PIN_LINE], ""),
            ("gateway authenticating, with the token",
             dict(name="ssh.example.test:2222", host_key=PIN,
                  settings={**GATEWAY, "SSH_GATEWAY_AUTH_ENABLED": True, "USE_TOKEN": True}),
             [["ssh", "-F", "CONFIG", "-p", "2222", "gw.example.test", *HOST_KEY_OPTIONS]],
             ["[ssh.example.test@gw.example.test]:2222 " + PIN_LINE], ""),
            ("gateway, link without transparent credentials, no token",
             dict(settings=GATEWAY, transparent=False),
             [["ssh", "gatehoptest@ssh.example.test@gw.example.test"]], [None], ""),
            ("gateway, credential delivered: no token form",
             dict(settings={**GATEWAY, "USE_TOKEN": True}),
             [["/usr/bin/sshpass", "-e", "ssh", "gatehoptest@ssh.example.test@gw.example.test",
               *PASSWORD_FIRST]],
             [None], ""),
            ("the target's own gateway choice stops the delivery",
             dict(use_brelt="yes", settings={**GATEWAY, "USE_BRELT": "on target", "USE_TOKEN": True}),
             [["ssh", "-F", "CONFIG", "gw.example.test"]], [None], "ON TARGET\n"),
        ]
        for name, args, commands, pinned, shown in rows:
            with self.subTest(name):
                r, got_commands, got_pinned, vault = self.run_row(**args)
                self.assertEqual((r.returncode, r.stdout), (0, shown), r.stderr)
                self.assertEqual(got_commands, commands)
                self.assertEqual(got_pinned, pinned)
                token_login = "CONFIG" in commands[-1]
                self.assertEqual(self.configs, [[token_config, "0o600"]] if token_login else [])
                delivered = commands[0][0] != "ssh"
                self.assertEqual(any(p == CHECKOUT for _, p in vault.paths()), delivered)

    def test_token_login_resolves_as_the_old_argument_did(self):
        """ssh -G with the private configuration gives the user, host and port
        that the token in the login argument gave, whatever the user's own
        configuration says about that host."""
        user_configs = [
            ("no configuration of the user's", ""),
            ("another user and port for every host", "Host *\n  User someone-else\n  Port 2200\n"),
            ("a host alias", "Host gw.example.test\n  HostName real-gw.example.test\n"
                             "  User someone-else\n"),
        ]
        accounts = ["gatehoptest", "CORP\\alice", "first last #x"]
        settings = {**GATEWAY, "SSH_GATEWAY_AUTH_ENABLED": True, "USE_TOKEN": True}
        scratch = tempfile.mkdtemp(prefix="gatehop-ssh-g-")
        self.addCleanup(shutil.rmtree, scratch, True)
        user_config = os.path.join(scratch, "user config")
        own_include = f'Include "{pwd.getpwuid(os.getuid()).pw_dir}/.ssh/config"\n'

        def resolved(args, config_text):
            config = os.path.join(scratch, "config")
            with open(config, "w") as f:
                f.write(config_text)
            r = subprocess.run(["ssh", "-G", "-F", config, *args], capture_output=True,
                               text=True, check=True)
            return {k: v for k, v in (line.split(" ", 1) for line in r.stdout.splitlines())
                    if k in ("user", "hostname", "port")}

        for account in accounts:
            r, commands, _, _ = self.run_row(name="ssh.example.test:2222", account=account,
                                             settings=settings)
            self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
            ssh_args = commands[-1][1:]
            self.assertEqual(ssh_args[:2], ["-F", "CONFIG"])
            [[login_config, _]] = self.configs
            self.assertIn(own_include, login_config)
            old_args = ["-p", "2222", f"token={TOKEN}@{account}@ssh.example.test@gw.example.test"]
            for name, text in user_configs:
                with self.subTest(account=account, user_config=name):
                    with open(user_config, "w") as f:
                        f.write(text)
                    quoted = user_config.replace(" ", "\\ ")
                    new = resolved(ssh_args[2:], login_config.replace(
                        own_include, f'Include "{user_config}"\n'))
                    old = resolved(old_args, f"Include {quoted}\nInclude /etc/ssh/ssh_config\n")
                    self.assertEqual(new, old)
                    self.assertEqual(new["user"],
                                     f"token={TOKEN}@{account}@ssh.example.test")

    def test_refused_names_and_pins_start_nothing(self):
        begins = 'it begins with "-"'
        unsafe = "is empty or holds whitespace or control characters"
        rows = [
            ("login name read as an option", dict(account="-oProxyCommand=touch /tmp/x"),
             f'refusing the login name "-oProxyCommand=touch /tmp/x": {begins}'),
            ("destination read as an option", dict(name="-oProxyCommand=touch /tmp/x:22"),
             f'refusing the destination "-oProxyCommand=touch /tmp/x": {begins}'),
            ("destination with a space, key pinned",
             dict(name="ssh.example.test -oProxyCommand=x", host_key=PIN),
             f"refusing to pin the host key: the destination {unsafe}"),
            ("key type with a space", dict(host_key=["ssh-ed25519 x", PIN[1]]),
             f"refusing to pin the host key: the key type {unsafe}"),
            ("key that would add a line", dict(host_key=[PIN[0], PIN[1] + "\n[evil]:22 " + PIN_LINE]),
             f"refusing to pin the host key: the key {unsafe}"),
            # A refused login must not leave its key in the agent either.
            ("refused pin with a private key", dict(credentials=[("private key", KEY)],
                                                    host_key=[PIN[0], PIN[1] + "\tx"]),
             f"refusing to pin the host key: the key {unsafe}"),
            ("wildcard host pinned", dict(name="*", host_key=PIN),
             'refusing to pin the host key: the destination "*" holds a host-pattern character'),
        ]
        for name, args, message in rows:
            with self.subTest(name):
                r, commands, _, vault = self.run_row(**args)
                self.assertEqual((r.returncode, r.stdout),
                                 (0, f"Exception {message}\nENTER to continue"))
                self.assertEqual(commands, [])
                # Refused before the checkout: nothing is held, nothing to check in.
                self.assertNotIn(("POST", CHECKOUT), vault.paths())
                self.assertNotIn(("POST", CHECKIN), vault.paths())


if __name__ == "__main__":
    unittest.main()
