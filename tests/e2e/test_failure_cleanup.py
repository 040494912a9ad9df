"""What a run leaves behind when it does not end normally: a hostile vault
answer, a failure after the checkout, a termination signal. Each row gives
what the user sees and the exit status; afterwards the vault holds no
exclusive checkout, no pinned file of the run is left, and no process of the
run is left running."""

import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.request

import processes
import rdp_fixture
import sshd_fixture as real
from harness import (LAUNCHER, SETTINGS, STAND_INS, LauncherTestCase, Vault, XDisplay,
                     base_fixture, make_link, pinned_files, run_launcher)

CHECKIN = "/api/jobs/CheckinCredentials"
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
PIN = ["ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIBjZ2F0ZWhvcC1mYWlsdXJlLWNsZWFudXAtMDAwMDE"]
KEY = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n-----END OPENSSH PRIVATE KEY-----"
ENTER = "\nENTER to continue"


def vault_state(vault):
    # The development vault's own self-signed certificate, on loopback.
    context = ssl._create_unverified_context()
    with urllib.request.urlopen(vault.url + "/_control/state", timeout=5, context=context) as answer:
        return json.load(answer)


class HostileVaultAndLateFailures(LauncherTestCase):
    """Stand-in clients; the target is "exclusive only" unless a row says
    otherwise, so a held account would show in the vault's state."""

    def run_row(self, target=None, account=None, credentials=None, env=None, home_files=None,
                link_args=None):
        fixture = base_fixture()
        fixture["targets"]["3"].update(target or {})
        fixture["accounts"]["7"].update(account or {})
        if credentials is not None:
            fixture["credentials"]["7"] = credentials
        for name, text in (home_files or {}).items():
            self.home.write_config(name, text)
        vault = self.vault(fixture=fixture, http=True)
        rec = self.recorder()
        run_env = rec.env()
        run_env.update(env or {})
        r = run_launcher([make_link(vault.url, **(link_args or dict(account_id=7, transparent=True)))],
                         self.home, env=run_env)
        return r, vault, rec

    def assert_nothing_left(self, vault):
        self.assertEqual(vault_state(vault)["checked_out"], {})
        self.assertEqual(pinned_files(self.home.vexo), [])

    def test_table(self):
        long_password = "p" * 200_000
        no_ssh_add = tempfile.mkdtemp(prefix="gatehop-path-")
        self.addCleanup(shutil.rmtree, no_ssh_add, True)
        os.symlink(os.path.join(STAND_INS, "ssh"), os.path.join(no_ssh_add, "ssh"))
        # A home below a file: nothing of it exists to check before the
        # requests, and the pinned file's folder cannot be made after them.
        scratch_home = tempfile.mkdtemp(prefix="gatehop-home-")
        self.addCleanup(shutil.rmtree, scratch_home, True)
        with open(os.path.join(scratch_home, "file"), "w") as f:
            f.write("a file where a folder should be")
        unwritable_home = os.path.join(scratch_home, "file", "home")
        begins = 'it begins with "-"'
        pattern = "holds a host-pattern character"
        rows = [
            # name, run_row arguments, (status, stdout), checkout made?, check-ins
            ("login name read as an option, refused before the checkout",
             dict(account={"name": "-oProxyCommand=x"}),
             (0, f'Exception refusing the login name "-oProxyCommand=x": {begins}{ENTER}'), False, 0),
            ("wildcard host pinned, no checkout types: refused before the checkout",
             dict(target={"name": "*", "target_data": {"host_key": PIN},
                          "permitted_checkout_types": None}),
             (0, f'Exception refusing to pin the host key: the destination "*" {pattern}{ENTER}'),
             False, 0),
            ("host list in the name", dict(target={"name": "a,b", "target_data": {"host_key": PIN}}),
             (0, f'Exception refusing to pin the host key: the destination "a,b" {pattern}{ENTER}'),
             False, 0),
            ("key with a space", dict(target={"target_data": {"host_key": [PIN[0], "AA BB"]}}),
             (0, "Exception refusing to pin the host key: the key is empty or holds whitespace "
                 f"or control characters{ENTER}"), False, 0),
            ("software target, no client here", dict(target={"target_type": "software"}),
             (0, "Exception " + ENTER), False, 0),
            ("password too long for the client's environment",
             dict(credentials=[["password", long_password]], target={"target_data": {"host_key": PIN}}),
             (0, f"Exception cannot start /usr/bin/sshpass: Argument list too long{ENTER}"), True, 1),
            ("ssh-add missing", dict(credentials=[["private key", KEY]], env={"PATH": no_ssh_add}),
             (0, f"Exception cannot start ssh-add: program not found{ENTER}"), True, 1),
            ("home where no pinned file can be made",
             dict(target={"target_data": {"host_key": PIN}}, env={"HOME": unwritable_home}),
             (0, f"Exception cannot create the folder {unwritable_home}/.config/vexo{ENTER}"), True, 1),
            ("fatal error after the checkout", dict(credentials=[]),
             (1, "ERROR! Error account has no credentials!\n"), True, 1),
            ("no transparent credentials: nothing held, nothing checked in",
             dict(account={"name": "-x"}, link_args=dict(account_id=7)),
             (0, f'Exception refusing the login name "-x": {begins}{ENTER}'), False, 0),
        ]
        for name, args, shown, checked_out, checkins in rows:
            with self.subTest(name):
                r, vault, rec = self.run_row(**args)
                self.assertEqual((r.returncode, r.stdout), shown, r.stderr)
                self.assertNotIn("p" * 100, r.stdout + r.stderr)
                paths = [p for _, p in vault.paths()]
                self.assertEqual(CHECKOUT in paths, checked_out)
                self.assertEqual(paths.count(CHECKIN), checkins)
                self.assertEqual(rec.runs(), [])
                self.assert_nothing_left(vault)

    def test_config_name_cannot_leave_the_folder(self):
        # A hostile target name climbs out of ~/.config/vexo to a file that
        # names the program to start; the default file applies instead.
        outside = tempfile.mkdtemp(prefix="gatehop-evil-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "evilcfg.conf"), "w") as f:
            f.write("[RDP CLIENT]\nFullpath = /bin/false-evil\n")
        self.home.write_config("gatehop_CORP/keep", "")
        self.home.write_config("gatehop_default.conf",
                               f"[RDP CLIENT]\nFullpath = {os.path.join(STAND_INS, 'xfreerdp')}\n")
        name = "CORP//" + "../" * 12 + outside.lstrip("/") + "/evilcfg"
        r, vault, rec = self.run_row(target={"name": name, "target_type": "windows"},
                                     link_args=dict(account_id=7))
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        self.assertEqual([run["argv"][0] for run in rec.runs()], ["xfreerdp"])


class TerminationSignals(LauncherTestCase):
    """SIGTERM ends a vault call at once; the run still checks in what it
    checked out and removes its pin."""

    def start(self, vault, rec, display_env=None):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(rec.env(), HOME=self.home.path, GATEHOP_SETTINGS=SETTINGS, **(display_env or {}))
        env.pop("LD_LIBRARY_PATH", None)
        proc = subprocess.Popen([LAUNCHER, make_link(vault.url, account_id=7, transparent=True)],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(processes.stop_tree, proc)
        return proc

    def test_sigterm_during_a_vault_call(self):
        # The delay is longer than the 5-second time-out. The clock starts
        # only once the slow request has arrived, so the bound below is a
        # sanity check: what shows the call was cut short is the status
        # without any time-out message.
        rows = [
            # name, signal, fault, requests up to the slow one, clients run, status
            ("during whoami, before any checkout", signal.SIGTERM,
             {"path": "/api/whoami", "delay": 8}, 1, 0, 143),
            # Outside a client run Ctrl-C and a closed terminal end a vault
            # call the same way.
            ("SIGINT during the settings call", signal.SIGINT,
             {"path": "/api/vexo_settings", "delay": 8}, 4, 0, 130),
            # The check-in cut short is sent again on the way out, and is
            # answered at once: the vault's state shows the account released
            # well before the first one's delay is over.
            ("during the check-in after the session", signal.SIGTERM,
             {"path": CHECKIN, "delay": 8, "times": 1}, 6, 1, 143),
        ]
        for name, sig, fault, slow_request, clients, status in rows:
            with self.subTest(name):
                fixture = base_fixture()
                fixture["targets"]["3"]["target_data"] = {"host_key": PIN}
                vault = self.vault(fixture=fixture, http=True, faults=[fault])
                rec = self.recorder()
                proc = self.start(vault, rec)
                real.wait_for(lambda: vault_state(vault)["requests"] >= slow_request,
                              "the slow call")
                started = time.monotonic()
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=30)
                self.assertLess(time.monotonic() - started, 5, "the call did not end at once")
                self.assertEqual((proc.returncode, out), (status, ""), err)
                self.assertEqual(len(rec.runs()), clients)
                self.assertEqual(vault_state(vault)["checked_out"], {})
                self.assertEqual(pinned_files(self.home.vexo), [])

    @unittest.skipIf(rdp_fixture.missing_tools(("Xvfb", "openbox", "xdotool")),
                     "no X tools for a real box")
    def test_sigterm_while_the_fatal_box_is_up(self):
        # The run checked the account out, then ended in a fatal error whose
        # box waits for its button. A SIGTERM meanwhile closes the box and
        # must not cut short the check-in that follows it.
        display = XDisplay()
        self.addCleanup(display.stop)
        fixture = base_fixture()
        fixture["credentials"]["7"] = []
        vault = self.vault(fixture=fixture, http=True)
        proc = self.start(vault, self.recorder(), display.env)
        window = display.find_window("^Error$", 30)
        if window is None:
            self.fail("no box: " + "".join(proc.communicate(timeout=30)))
        self.assertNotEqual(vault_state(vault)["checked_out"], {}, "nothing was checked out")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 143, out + err)
        self.assertEqual(vault_state(vault)["checked_out"], {})


# The login shell notes the session, then stays until it is ended.
PROFILE = 'echo "$$" >> "$HOME/sessions"\nexec sleep 60\n'


@unittest.skipUnless(os.geteuid() == 0, "needs root: makes local users and runs sshd")
class SigtermDuringARealSession(unittest.TestCase):
    """Real sshpass, ssh, ssh-add and ssh-agent against a private sshd: SIGTERM
    reaches the client, the launcher waits for it, checks in, removes its pin
    and ends with 143, leaving no process of the run behind."""

    @classmethod
    def setUpClass(cls):
        cls.ssh = rdp_fixture.RealSsh(PROFILE, cls.addClassCleanup)
        cls.sessions = os.path.join(cls.ssh.target.pw_dir, "sessions")

    def vault(self, credentials):
        vault = Vault(fixture=self.ssh.vault_fixture(credentials))
        self.addCleanup(vault.stop)
        return vault

    def test_sigterm_ends_the_session_and_cleans_up(self):
        rows = [("password through sshpass", [["password", self.ssh.password]]),
                ("key through the agent", [["private key", self.ssh.key]])]
        for name, credentials in rows:
            with self.subTest(name):
                self.ssh.empty_home()
                if os.path.exists(self.sessions):
                    os.unlink(self.sessions)
                agent = real.Agent(self.ssh.client)
                self.addCleanup(agent.stop)
                vault = self.vault(credentials)
                proc = self.ssh.start_launcher(
                    make_link(vault.url, account_id=7, transparent=True, verify_cert=0), agent)
                self.addCleanup(processes.stop_tree, proc)
                real.wait_for(lambda: os.path.exists(self.sessions) or proc.poll() is not None,
                              "the session")
                # Each process with its start time: its pid may be reused later.
                table = processes.process_table()
                children = {pid: table[pid].started
                            for pid in processes.descendants(proc.pid, table)}
                if proc.poll() is not None or not children:
                    self.fail("the session did not last: " + "".join(proc.communicate()))
                vexo = os.path.join(self.ssh.home, ".config", "vexo")
                self.assertEqual(len(pinned_files(vexo)), 1)

                proc.send_signal(signal.SIGTERM)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 143, out + err)
                self.assertNotIn("Exception", out)
                self.assertEqual([p for _, p in vault.paths()][-1], CHECKIN)
                self.assertEqual(vault_state(vault)["checked_out"], {})
                self.assertEqual(pinned_files(vexo), [])
                for pid, started in children.items():
                    self.assertFalse(processes.still_runs(pid, started), f"process {pid} is left")
                agent.stop()


if __name__ == "__main__":
    unittest.main()
