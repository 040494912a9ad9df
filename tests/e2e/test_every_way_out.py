"""Every way a run can end checks its exclusive checkout in exactly once: a
checkout whose answer is cut short, a signal while a client, ssh-add or a
window holds the run, a client deaf to SIGTERM, a display that goes away, a
launcher killed outright (the next run cleans up), and two runs of the user
on one account (the last one checks in). Each ends with the account free at
the vault and no file of the run left."""

import json
import os
import signal
import stat
import subprocess
import tempfile
import shutil
import unittest

import processes
import rdp_fixture
import sshd_fixture as real
from harness import (LAUNCHER, SETTINGS, LauncherTestCase, XDisplay, base_fixture, make_link,
                     pinned_files, read_text)

CHECKIN = "/api/jobs/CheckinCredentials"
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
PIN = ["ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIBjZ2F0ZWhvcC1ldmVyeS13YXktb3V0LTAwMDAwMDE"]
KEY = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n-----END OPENSSH PRIVATE KEY-----"

# Stand-in clients. Each notes its pid in $WAYOUT/<name>.pid once it is where
# the test wants it, then waits as $WAYOUT_<NAME> says: "exit" (at once),
# "wait" (until the test writes a line to its FIFO, then exit 0), "sleep"
# (until killed), "deaf" (the same, ignoring SIGTERM), "detached" (the
# terminal closed, still running).
STAND_IN = r"""#!/bin/sh
name=$(basename "$0")
case "$1" in --version) echo "This is FreeRDP version 3.5.0 (stand-in)"; exit 0;; esac
if [ "$name" = ssh-add ]; then cat > /dev/null; fi
if [ "$name" = xfreerdp ]; then printf 'Password: '; read -r typed; fi
eval mode=\${WAYOUT_$(echo "$name" | tr a-z- A-Z_):-exit}
case "$mode" in
  exit) exit 0;;
  wait) mkfifo "$WAYOUT/$name.$$.stop"; echo $$ > "$WAYOUT/$name.pid"
        read -r line < "$WAYOUT/$name.$$.stop"; exit 0;;
  sleep) echo $$ > "$WAYOUT/$name.pid"; exec sleep 600;;
  deaf) trap '' TERM; echo $$ > "$WAYOUT/$name.pid"; exec sleep 600;;
  detached) echo $$ > "$WAYOUT/$name.pid"; exec sleep 600 </dev/null >/dev/null 2>&1;;
esac
"""


def vault_state(vault):
    import ssl
    import urllib.request
    context = ssl._create_unverified_context()
    with urllib.request.urlopen(vault.url + "/_control/state", timeout=5, context=context) as a:
        return json.load(a)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for every purpose here, but only its parent may reap it.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


class WayOutTestCase(LauncherTestCase):

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="gatehop-wayout-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        for name in ("ssh", "ssh-add", "xfreerdp"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, stat.S_IRWXU)
        self.home.write_config("gatehop_default.conf",
                               f"[RDP CLIENT]\nFullpath = {os.path.join(self.bin, 'xfreerdp')}\n")

    def fixture(self, key=True):
        fixture = base_fixture()
        fixture["targets"]["3"]["target_data"] = {"host_key": PIN}
        if key:
            fixture["credentials"]["7"] = [["private key", KEY]]
        fixture["targets"]["4"].update({"permitted_checkout_types": "exclusive only",
                                        "max_exclusive_duration": 60})
        return fixture

    def env(self, display_env=None, **modes):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH", "XDG_STATE_HOME")}
        # GATEHOP_TERMINAL=none: with a display, an SSH login would otherwise
        # go on in whatever terminal emulator the machine has.
        env.update(HOME=self.home.path, GATEHOP_SETTINGS=SETTINGS, WAYOUT=self.dir,
                   GATEHOP_TERMINAL="none",
                   PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        # The ways out of the launcher itself: an SSH login on a display must
        # not go to whatever terminal emulator this machine has installed.
        env["GATEHOP_TERMINAL"] = "none"
        env.update({"WAYOUT_" + k.upper(): v for k, v in modes.items()})
        env.update(display_env or {})
        return env

    def vault(self, **kwargs):
        return super().vault(http=True, **kwargs)

    def start(self, vault, account=7, display_env=None, target_id=None, **modes):
        link = {"target_id": target_id} if target_id is not None else {}
        proc = subprocess.Popen([LAUNCHER, make_link(vault.url, account_id=account,
                                                     transparent=True, **link)],
                                env=self.env(display_env, **modes), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(processes.stop_tree, proc)
        return proc

    def pid_of(self, name, proc):
        path = os.path.join(self.dir, name + ".pid")
        real.wait_for(lambda: os.path.exists(path) or proc.poll() is not None, name)
        if proc.poll() is not None:
            self.fail(f"the run ended before {name} started: " + "".join(proc.communicate()))
        real.wait_for(lambda: read_text(path).strip(), name)
        pid = int(read_text(path))
        os.unlink(path)
        return pid

    def checkins(self, vault):
        return [p for _, p in vault.paths()].count(CHECKIN)

    def journal(self):
        runs = os.path.join(self.home.path, ".local", "state", "vexo", "runs")
        return sorted(os.listdir(runs)) if os.path.isdir(runs) else []

    def assert_clean(self, vault, checkins=1):
        self.assertEqual(vault_state(vault)["checked_out"], {})
        self.assertEqual(self.checkins(vault), checkins)
        self.assertEqual(pinned_files(self.home.vexo), [])
        self.assertEqual(self.journal(), [])


class CheckoutCutShort(WayOutTestCase):
    """The vault registers the checkout, then its answer goes wrong."""

    def test_answers_that_go_wrong_after_the_vault_acted(self):
        nested = "[" * 100 + "]" * 100
        rows = [
            # name, checkout fault, checkouts the vault saw, check-ins
            ("200 without a result", {"status": 200, "body": "{}"}, 1, 1),
            ("an empty result", {"status": 200, "body": '{"result": []}'}, 1, 1),
            ("not JSON", {"status": 200, "body": "<html>busy</html>"}, 1, 1),
            ("nested 100 deep", {"status": 200, "body": nested}, 1, 1),
            ("cut off half way",
             {"status": 200, "body": '{"result": {"private key": "x"}}', "cut": True}, 1, 1),
            ("500 after the vault acted", {"status": 500}, 1, 1),
            # The checkout is the fifth request on a kept connection, which
            # then closes without an answer: libcurl must not send it again.
            ("connection closed, no answer", {"close": True}, 1, 1),
            ("no answer within the time-out", {"delay": 6.5}, 1, 1),
            ("refused: nothing held", {"status": 403, "acted": False}, 1, 0),
        ]
        for name, fault, checkouts, checkins in rows:
            with self.subTest(name):
                fault = dict({"path": CHECKOUT, "acted": True, "times": 1}, **fault)
                vault = self.vault(fixture=self.fixture(), faults=[fault])
                proc = self.start(vault, ssh="exit")
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 1, out + err)
                self.assertIn("checkout failed", out)
                self.assertEqual([p for _, p in vault.paths()].count(CHECKOUT), checkouts)
                self.assert_clean(vault, checkins)

    def test_sigterm_during_the_checkout(self):
        vault = self.vault(fixture=self.fixture(),
                           faults=[{"path": CHECKOUT, "acted": True, "delay": 30, "times": 1}])
        proc = self.start(vault, ssh="exit")
        real.wait_for(lambda: vault_state(vault)["checked_out"] != {}, "the checkout")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 143, out + err)
        self.assert_clean(vault)


class SignalsWhileTheRunWaits(WayOutTestCase):
    """A signal passed on to what the run waits for; one that ignores it is
    killed after a short grace, or at once on a second signal."""

    def test_sigterm_reaches_what_the_run_waits_for(self):
        rows = [
            # name, account, stand-in modes, the one waited for, signals
            ("ssh-add stuck on its agent", 7, {"ssh_add": "sleep"}, "ssh-add", 1),
            ("ssh-add deaf to SIGTERM", 7, {"ssh_add": "deaf"}, "ssh-add", 1),
            ("ssh deaf to SIGTERM", 7, {"ssh": "deaf"}, "ssh", 1),
            ("ssh deaf to SIGTERM, a second SIGTERM", 7, {"ssh": "deaf"}, "ssh", 2),
            ("typed-password client, its terminal closed", 8, {"xfreerdp": "detached"},
             "xfreerdp", 1),
            ("typed-password client, its terminal closed, deaf", 8, {"xfreerdp": "deaf"},
             "xfreerdp", 1),
        ]
        for name, account, modes, waited, signals in rows:
            with self.subTest(name):
                vault = self.vault(fixture=self.fixture())
                proc = self.start(vault, account=account, **modes)
                pid = self.pid_of(waited, proc)
                for _ in range(signals):
                    proc.send_signal(signal.SIGTERM)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 143, out + err)
                self.assertFalse(alive(pid), f"{waited} is left running")
                self.assert_clean(vault)


class KilledLauncher(WayOutTestCase):

    def test_the_next_run_checks_in_and_removes_the_files(self):
        rows = [
            ("the account's own target", None),
            # Beyond any vault's ids: left out of the entry, which stays
            # readable, so the hold is still checked in.
            ("a target id of 17 KB in the link", "3" * 17 * 1024),
        ]
        for name, target_id in rows:
            with self.subTest(name):
                fixture = self.fixture()
                if target_id:
                    fixture["targets"][target_id] = dict(fixture["targets"]["3"], id=target_id)
                vault = self.vault(fixture=fixture)
                proc = self.start(vault, ssh="sleep", target_id=target_id)
                client = self.pid_of("ssh", proc)
                proc.kill()
                proc.wait()
                os.kill(client, signal.SIGKILL)
                self.assertEqual(vault_state(vault)["checked_out"], {"7": "alice"})
                self.assertEqual(len(pinned_files(self.home.vexo)), 1)
                self.assertEqual(len(self.journal()), 1)

                proc = self.start(vault, ssh="exit")
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0, out + err)
                paths = [p for _, p in vault.paths() if p.startswith("/api/")]
                # The killed run's check-in right after the next run's whoami,
                # before that run's own checkout; then its own.
                second = paths[paths.index(CHECKOUT) + 1:]
                self.assertEqual(second[:2], ["/api/whoami", CHECKIN])
                self.assertEqual(second.count(CHECKOUT), 1)
                self.assert_clean(vault, checkins=2)


class TwoRunsOnOneAccount(WayOutTestCase):

    def test_the_last_run_to_end_checks_in(self):
        vault = self.vault(fixture=self.fixture())
        first = self.start(vault, ssh="wait")
        first_client = self.pid_of("ssh", first)
        second = self.start(vault, ssh="wait")
        second_client = self.pid_of("ssh", second)

        with open(os.path.join(self.dir, f"ssh.{first_client}.stop"), "w") as f:
            f.write("go\n")
        out, err = first.communicate(timeout=30)
        self.assertEqual(first.returncode, 0, out + err)
        self.assertEqual(self.checkins(vault), 0)
        self.assertEqual(vault_state(vault)["checked_out"], {"7": "alice"})

        with open(os.path.join(self.dir, f"ssh.{second_client}.stop"), "w") as f:
            f.write("go\n")
        out, err = second.communicate(timeout=30)
        self.assertEqual(second.returncode, 0, out + err)
        self.assert_clean(vault)


@unittest.skipIf(rdp_fixture.missing_tools(("Xvfb", "openbox", "xdotool")),
                 "no X tools for real windows")
class WindowsThatGoAway(WayOutTestCase):
    """A fatal box after the checkout (the account has no credentials): a
    termination signal closes it, and so does the display going away."""

    def start_with_box(self):
        display = XDisplay()
        self.addCleanup(display.stop)
        fixture = self.fixture()
        fixture["credentials"]["7"] = []
        vault = self.vault(fixture=fixture)
        proc = self.start(vault, display_env=display.env)
        if display.find_window("^Error$", 30) is None:
            self.fail("no box: " + "".join(proc.communicate(timeout=30)))
        self.assertEqual(vault_state(vault)["checked_out"], {"7": "alice"})
        return display, vault, proc

    def test_sigterm_closes_the_box(self):
        display, vault, proc = self.start_with_box()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 143, out + err)
        self.assert_clean(vault)

    def test_the_display_going_away(self):
        display, vault, proc = self.start_with_box()
        display.stop()
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 1, out + err)
        self.assert_clean(vault)


if __name__ == "__main__":
    unittest.main()
