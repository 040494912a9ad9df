"""The support desk's two tools with the real launcher: `--check` on a
machine set up as the README says, and on machines where one thing at a time
is broken; and the support log that every link run appends to, for SSH and
RDP runs that fail and that succeed."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import sshd_fixture as real
from harness import (BUILD_DIR, LAUNCHER, ROOT, SETTINGS, STAND_INS, TOKEN, LauncherTestCase,
                     Vault, XDisplay, base_fixture, make_link, read_text, run_launcher)

DESKTOP_FILE = os.path.join(ROOT, "packaging", "org.gatehop.Launcher.desktop")
VERSION = re.search(r"project\(gatehop_linux VERSION ([0-9.]+)",
                    read_text(os.path.join(ROOT, "CMakeLists.txt"))).group(1)
CHECKIN = "/api/jobs/CheckinCredentials"


def check_lines(stdout):
    """{item: (ok, text)} of --check's output; every line is one item."""
    items = {}
    for line in stdout.splitlines():
        assert line[:8] in ("ok      ", "PROBLEM "), f"not a check line: {line!r}"
        item, text = line[8:].split(": ", 1)
        items[item] = (line.startswith("ok"), text)
    return items


class Desktop:
    """A user's desktop as the README sets it up, in folders of its own: the
    settings file, the installed and registered desktop entry, an agent with
    a key, a display."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="gatehop-desk-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        self.apps = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(self.apps)
        os.makedirs(os.path.join(self.dir, "system"))
        self.settings = os.path.join(self.dir, "gatehop.conf")
        with open(self.settings, "w") as f:
            f.write(read_text(SETTINGS) +
                    "VAULT_ORIGINS=https://vault.example.com\nREQUIRE_CERT_VERIFICATION=yes\n")
        os.chmod(self.settings, 0o640)
        self.install_handler(read_text(DESKTOP_FILE))

        self.display = XDisplay(window_manager=False)
        test.addCleanup(self.display.stop)
        self.agent_sock = os.path.join(self.dir, "agent.sock")
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", self.agent_sock],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        test.addCleanup(lambda: (agent.terminate(), agent.wait(), agent.stdout.close()))
        # It prints its SSH_AUTH_SOCK line once the socket listens.
        assert agent.stdout.readline().startswith(b"SSH_AUTH_SOCK=")
        key, _ = real.key_pair(self.dir)
        subprocess.run(["ssh-add", "-"], input=key, text=True, check=True, capture_output=True,
                       env={"SSH_AUTH_SOCK": self.agent_sock, "PATH": real.SEARCH_PATH})
        self.env = {
            "HOME": self.home,
            "PATH": BUILD_DIR + ":" + real.SEARCH_PATH,
            "GATEHOP_SETTINGS": self.settings,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_DATA_DIRS": os.path.join(self.dir, "system"),
            "XDG_CONFIG_DIRS": os.path.join(self.dir, "system"),
            "SSH_AUTH_SOCK": self.agent_sock,
            **self.display.env,
        }
        # As on a desktop: xdg-utils 1.2 (Debian 13) writes mimeapps.list only
        # into a config folder that exists.
        os.makedirs(self.env["XDG_CONFIG_HOME"], exist_ok=True)
        subprocess.run(["xdg-mime", "default", "org.gatehop.Launcher.desktop", "x-scheme-handler/vexo"],
                       env=self.env, check=True)

    def install_handler(self, text):
        with open(os.path.join(self.apps, "org.gatehop.Launcher.desktop"), "w") as f:
            f.write(text)

    def write_config(self, text):
        path = os.path.join(self.home, ".config", "vexo", "gatehop_default.conf")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def check(self, *args, env=None):
        full = dict(self.env, **(env or {}))
        for name, value in list(full.items()):
            if value is None:
                del full[name]
        return subprocess.run([LAUNCHER, "--check", *args], env=full, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)


class Options(unittest.TestCase):
    def test_version(self):
        r = subprocess.run([LAUNCHER, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (0, f"gatehop_linux {VERSION}\n"))

    def test_anything_else_stays_an_invalid_argument(self):
        home = tempfile.mkdtemp(prefix="gatehop-opt-")
        self.addCleanup(shutil.rmtree, home, True)
        for args in ([], ["--version", "x"], ["--check", "a", "b"], ["vexo://x", "--check"]):
            with self.subTest(args=args):
                env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                env.update(HOME=home, GATEHOP_SETTINGS=SETTINGS)
                env.pop("XDG_STATE_HOME", None)
                r = subprocess.run([LAUNCHER, *args], env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 1)
                self.assertIn("invalid argument", r.stdout + r.stderr)
        # A desktop entry without %u starts the launcher with no argument:
        # the log says how many it got.
        log = read_text(os.path.join(home, ".local", "state", "vexo", "gatehop.log"))
        self.assertEqual(log.count("(fatal error: invalid argument)"), 4)
        self.assertIn(", 0 arguments\n", log)
        self.assertIn(", 2 arguments\n", log)


# The launcher's default RDP client: FreeRDP 2's where it is installed
# (Debian 12), FreeRDP 3's otherwise (Debian 13).
DEFAULT_RDP = next(((path, version) for path, version in (("/usr/bin/xfreerdp", 2),
                                                          ("/usr/bin/xfreerdp3", 3))
                    if os.access(path, os.X_OK)), None)


# Items that read what the machine itself holds, which a test cannot pin and
# other tests change while this one runs (the browser tests put policies under
# /etc, others make local users): each has tests of its own on a fake machine.
MACHINES_OWN = ("Firefox policy", "Firefox ESR policy", "Chromium policy", "Chrome policy",
                "other users' processes", "link as an argument")


def without_the_machines_own(items):
    for item in MACHINES_OWN:
        items.pop(item, None)
    return items


@unittest.skipUnless(shutil.which("xdg-mime") and shutil.which("Xvfb") and DEFAULT_RDP,
                     "needs xdg-utils, Xvfb and FreeRDP")
class SelfCheck(unittest.TestCase):
    def test_passes_on_a_machine_set_up_by_the_readme(self):
        desk = Desktop(self)
        r = desk.check()
        items = without_the_machines_own(check_lines(r.stdout))
        # ssh reads the configuration of the account running it (its home
        # from the password database, not HOME): this item depends on the
        # machine's, and has tests of its own against the installed ssh.
        ssh_configuration = items.pop("ssh configuration")
        self.assertIn("the login name (%r)", ssh_configuration[1])
        self.assertEqual([i for i, (ok, _) in items.items() if not ok], [], r.stdout)
        if ssh_configuration[0] and "PROBLEM" not in r.stdout:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(items["version"], (True, f"gatehop_linux {VERSION}"))
        self.assertEqual(items["vexo:// handler"][1],
                         f"org.gatehop.Launcher.desktop ({desk.apps}/org.gatehop.Launcher.desktop)")
        self.assertEqual(items["handler's Exec line"], (True, "Exec=gatehop_linux --detach %u"))
        self.assertEqual(items["ssh agent"], (True, f"{desk.agent_sock}, 1 key"))
        self.assertRegex(items["RDP client"][1],
                         "^%s \\(the default\\), FreeRDP %d\\." % (re.escape(DEFAULT_RDP[0]),
                                                                DEFAULT_RDP[1]))
        self.assertEqual(items["dialog module"], (True, "loads"))
        self.assertNotIn("vault TLS", items)

    def test_names_the_one_thing_that_is_broken(self):
        rows = [
            # what, how to break it, the item, what its line says
            ("settings mode", lambda d: os.chmod(d.settings, 0o666), {},
             "settings file", "can be written by other users"),
            ("handler not registered",
             lambda d: (os.unlink(os.path.join(d.apps, "org.gatehop.Launcher.desktop")),
                        os.unlink(os.path.join(d.env["XDG_CONFIG_HOME"], "mimeapps.list"))), {},
             "vexo:// handler", "none is registered"),
            ("%u missing",
             lambda d: d.install_handler(read_text(DESKTOP_FILE).replace(" %u", "")), {},
             "handler's Exec line", "has no %u"),
            ("no agent", lambda d: None, {"SSH_AUTH_SOCK": None},
             "ssh agent", "SSH_AUTH_SOCK is not set"),
            ("no FreeRDP", lambda d: d.write_config("[RDP CLIENT]\nFullpath = /opt/none/xfreerdp\n"),
             {}, "RDP client", "/opt/none/xfreerdp ("),
            ("no display", lambda d: None, {"DISPLAY": None},
             "display", "neither DISPLAY nor WAYLAND_DISPLAY is set"),
        ]
        for what, break_it, env, item, says in rows:
            with self.subTest(what):
                desk = Desktop(self)
                break_it(desk)
                r = desk.check(env=env)
                items = without_the_machines_own(check_lines(r.stdout))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                items.pop("ssh configuration")  # the machine's own, as above
                self.assertEqual([i for i, (ok, _) in items.items() if not ok], [item], r.stdout)
                self.assertIn(says, items[item][1])
                self.assertIn("; fix: ", items[item][1])

    def test_a_vault_url_gets_a_handshake_and_never_a_token(self):
        desk = Desktop(self)
        vault = Vault()
        self.addCleanup(vault.stop)
        r = desk.check(vault.url)
        items = check_lines(r.stdout)
        self.assertEqual(r.returncode, 1)
        origin = f"https://127.0.0.1:{vault.port}"
        # The development vault's certificate is its own.
        self.assertFalse(items["vault TLS"][0])
        self.assertIn(f"{origin}: SSL certificate problem", items["vault TLS"][1])
        self.assertEqual(items["vault in VAULT_ORIGINS"],
                         (False, f"{origin} is not listed, so links to it are refused; fix: add "
                                 f"it to VAULT_ORIGINS in {desk.settings}"))
        # Plain HTTP: refused without a request.
        plain = desk.check(f"http://127.0.0.1:{vault.port}")
        self.assertIn("plain HTTP", check_lines(plain.stdout)["vault TLS"][1])
        self.assertEqual(vault.requests(), [])


# A password is offered before the keys of the user's agent.
PASSWORD_FIRST = " -o PreferredAuthentications=password,keyboard-interactive"


class SupportLog(LauncherTestCase):
    """Each run appends one block to ~/.local/state/vexo/gatehop.log."""

    def log_path(self):
        return os.path.join(self.home.path, ".local", "state", "vexo", "gatehop.log")

    def blocks(self):
        return [b for b in read_text(self.log_path()).split("\n\n") if b]

    def launch(self, vault, rec, **link):
        link.setdefault("account_id", 7)
        return run_launcher([make_link(vault.url, **link)], self.home,
                            env={**rec.env(), "XDG_STATE_HOME": ""})

    def assert_block(self, block, vault, account, target, calls, clients, checkin, status):
        lines = block.splitlines()
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z gatehop_linux "
                         + re.escape(VERSION) + r", pid \d+, 1 argument$")
        self.assertEqual(lines[1:4], [f"  vault: {vault}", f"  account: {account}",
                                      f"  target: {target}"])
        got_calls = [re.fullmatch(r"  call: (\S+ \S+) -> (.*) in \d+\.\d ms", l).groups()
                     for l in lines if l.startswith("  call: ")]
        self.assertEqual(got_calls, calls)
        self.assertEqual([l for l in lines if l.startswith("  client: ")], clients)
        self.assertEqual(lines[-2:], [f"  check-in: {checkin}", f"  status: {status}"])
        self.assertNotIn(TOKEN, block)

    def test_ssh_and_rdp_runs_that_succeed_and_fail(self):
        self.home.write_config("gatehop_default.conf", f"[RDP CLIENT]\nFullpath = {STAND_INS}/xfreerdp\n")
        fixture = base_fixture()
        fixture["credentials"]["8"] = []  # no password: the client asks itself
        prepare = [("GET /api/whoami", "200"), ("GET /api/accounts/{account}", "200"),
                   ("GET /api/targets/{target}", "200"), ("GET /api/vexo_settings", "200")]
        checkout = ("POST /api/jobs/LoginCheckoutCredentials", "200")
        checkin = ("POST " + CHECKIN, "200")
        rdp_client = f"  client: {STAND_INS}/xfreerdp /v:rdp.example.test /u:Administrator"
        rows = [
            # what, account, transparent, client statuses, vault faults, calls after
            # the preparation's, client lines, check-in, status
            ("ssh, fine", 7, False, [0], [], [],
             ["  client: ssh gatehoptest@ssh.example.test -> exit 0"], "none", "0 (finished)"),
            ("ssh with a password, refused", 7, True, [5], [], [checkout, checkin],
             ["  client: /usr/bin/sshpass -e ssh gatehoptest@ssh.example.test" + PASSWORD_FIRST
              + " -> exit 5"],
             "done (200)", "0 (finished)"),
            ("rdp, fine", 8, True, [0], [], [checkout, checkout],
             [rdp_client + " -> exit 0"], "none", "0 (finished)"),
            ("rdp, connection failed", 8, False, [131], [], [],
             [rdp_client + " -> exit 131"], "none", "0 (finished)"),
            ("the check-in refused", 7, True, [0],
             [{"path": CHECKIN, "status": 503, "body": "later"}],
             # Asked three times: the vault did not take it.
             [checkout] + [("POST " + CHECKIN, "503")] * 3,
             ["  client: /usr/bin/sshpass -e ssh gatehoptest@ssh.example.test" + PASSWORD_FIRST
              + " -> exit 0"],
             "failed, status 503", "0 (finished)"),
            ("the checkout refused", 7, True, [0],
             [{"path": "/api/jobs/LoginCheckoutCredentials", "status": 403, "body": "not yours"}],
             [("POST /api/jobs/LoginCheckoutCredentials", "403")], [], "none",
             "1 (fatal error: checkout failed, status_code: 403, error: not yours)"),
        ]
        for what, account, transparent, statuses, faults, calls, clients, checkin_result, status in rows:
            with self.subTest(what):
                if os.path.exists(self.log_path()):
                    os.unlink(self.log_path())
                vault = self.vault(fixture=fixture, http=True, faults=faults)
                rec = self.recorder(statuses)
                r = self.launch(vault, rec, account_id=account, transparent=transparent)
                self.assertEqual(r.returncode, int(status.split()[0]), r.stdout + r.stderr)
                [block] = self.blocks()
                target = 3 if account == 7 else 4
                expected_calls = [(c.format(account=account, target=target), s) for c, s in prepare]
                self.assert_block(block, f"http://127.0.0.1:{vault.port}", account, target,
                                  expected_calls + calls, clients, checkin_result, status)
        self.assertEqual(stat.S_IMODE(os.stat(self.log_path()).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.log_path())).st_mode), 0o700)

    def test_a_failure_for_the_handler(self):
        self.home.write_config("gatehop_default.conf", "[RDP CLIENT]\nfullscreen = yes\n")
        vault = self.vault(http=True)
        rec = self.recorder([0])
        r = self.launch(vault, rec, account_id=8)
        self.assertTrue(r.stdout.startswith("Exception Invalid fullscreen!"), r.stdout)
        [block] = self.blocks()
        self.assert_block(block, f"http://127.0.0.1:{vault.port}", 8, 4,
                          [("GET /api/whoami", "200"), ("GET /api/accounts/8", "200"),
                           ("GET /api/targets/4", "200"), ("GET /api/vexo_settings", "200")],
                          [], "none", "0 (failure: Invalid fullscreen! Valid options are True, "
                                      "true, 1, False, false, 0)")

    def test_the_gateway_token_is_masked(self):
        fixture = base_fixture()
        fixture["settings"] = {"USE_BRELT": "yes", "USE_TOKEN": True,
                               "SSH_THROUGH_GATEWAY": "gw.example.test",
                               "SSH_GATEWAY_AUTH_ENABLED": True}
        vault = self.vault(fixture=fixture, http=True)
        rec = self.recorder([0])
        self.launch(vault, rec)
        # The login is in ssh's private configuration, named by -F.
        argv = rec.runs()[0]["argv"]
        self.assertEqual((argv[1], argv[3:]), ("-F", ["gw.example.test"]))
        [block] = self.blocks()
        [client] = [l for l in block.splitlines() if l.startswith("  client: ")]
        self.assertTrue(client.startswith("  client: ssh -F ") and
                        client.endswith(" gw.example.test -> exit 0"), client)
        self.assertNotIn(TOKEN, block)

    def test_xdg_state_home_and_a_log_that_cannot_be_written(self):
        vault = self.vault(http=True)
        state = tempfile.mkdtemp(prefix="gatehop-state-")
        self.addCleanup(shutil.rmtree, state, True)
        rec = self.recorder([0])
        r = run_launcher([make_link(vault.url, account_id=7)], self.home,
                         env={**rec.env(), "XDG_STATE_HOME": state})
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertIn("  status: 0 (finished)\n", read_text(os.path.join(state, "vexo", "gatehop.log")))
        # A log folder that is a file: the run is the same, only without its log.
        blocked = os.path.join(state, "blocked")
        with open(blocked, "w") as f:
            f.write("")
        r = run_launcher([make_link(vault.url, account_id=7)], self.home,
                         env={**rec.env(), "XDG_STATE_HOME": blocked})
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(len(rec.runs()), 2)


if __name__ == "__main__":
    unittest.main()
