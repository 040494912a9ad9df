"""Real browsers click a vexo:// link on a page on loopback, as a user meets
it: Firefox ESR and Chromium (the Debian packages) of a throwaway desktop
user, with the policies the launcher writes (`--browser-policy`) for the
page's origin, in a desktop session with XDG_CURRENT_DESKTOP unset (xdg-open's
generic mode) and set to GNOME. Each click opens a real SSH session (terminal
hand-over through a stand-in emulator, the development vault, a private
sshd, the key through the user's agent).

Asserted per click: no dialog (nobody answers one, so a dialog would stop
the login), one checkout and one check-in, the vault calls a run in a
terminal makes plus what the hand-over still adds; what another local user
read of the link in /proc: which programs held it in their command lines and
for how long. The figures (click to login, each holder's window) are printed
on a `gatehop-measured:` line per browser and desktop.

One browser start per browser and desktop, several clicks per start."""

import json
import os
import statistics
import subprocess
import time
import unittest

import browser_fixture as browsers
import processes
import rdp_fixture
import sshd_fixture as real
from harness import Vault, built_with_sanitizers, make_link

CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
CHECKIN = "/api/jobs/CheckinCredentials"
CLICKS = 3
# The login shell notes when it started (CLOCK_MONOTONIC, as the test reads
# it) and ends at the end of its input.
PROFILE = 'python3 -c "import time; print(time.monotonic())" >> "$HOME/sessions"\n'
IS_ROOT = os.geteuid() == 0


@unittest.skipUnless(IS_ROOT, "needs root: makes local users, a network namespace, /etc policies")
@unittest.skipIf(browsers.missing_programs(), f"not installed: {browsers.missing_programs()}")
# What the browsers do is the same in every build; the launcher's own part of
# this path (the bus module, --link-stdin, the hand-over) runs under the
# sanitizers in test_terminal_handover.
@unittest.skipIf(built_with_sanitizers(),
                 "the browsers' path is run by the release build; under sanitizers the bus and "
                 "the hand-over are run by test_terminal_handover")
class BrowserClicks(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        browsers.enter_loopback_namespace()
        cls.ssh = rdp_fixture.RealSsh(PROFILE, cls.addClassCleanup)
        cls.agent = real.Agent(cls.ssh.client)
        cls.addClassCleanup(cls.agent.stop)
        cls.page = browsers.Page()
        cls.addClassCleanup(cls.page.stop)
        cls.policies = browsers.Policies(cls.ssh.launcher, cls.page.origin)
        cls.addClassCleanup(cls.policies.remove)
        cls.session = browsers.DesktopSession(
            cls.ssh.client, cls.ssh.launcher, cls.ssh.scratch,
            {"SSH_AUTH_SOCK": cls.agent.sock, "GATEHOP_SETTINGS": cls.ssh.settings,
             **cls.ssh.sanitizer_env}, cls.addClassCleanup)
        fixture = cls.ssh.vault_fixture([["private key", cls.ssh.key]])
        cls.vault = Vault(fixture=fixture)
        cls.addClassCleanup(cls.vault.stop)
        cls.link = make_link(cls.vault.url, account_id=7, transparent=True, verify_cert=0)
        cls.page.link = cls.link
        cls.direct_calls = cls.calls_of_a_direct_run()

    @classmethod
    def calls_of_a_direct_run(cls):
        """The vault calls of the same link run in a terminal (no hand-over)."""
        before = len(cls.vault.paths())
        env = dict(cls.session.env, GATEHOP_TERMINAL="none")
        r = subprocess.run([cls.ssh.launcher, cls.link], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60,
                           **real.as_user(cls.ssh.client))
        assert r.returncode == 0, r.stdout + r.stderr
        return [p for _, p in cls.vault.paths()[before:]]

    def sessions(self):
        path = os.path.join(self.ssh.target.pw_dir, "sessions")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [float(line) for line in f.read().split()]

    def wait_for(self, predicate, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                self.fail(f"{what} within {timeout} s")
            time.sleep(0.05)

    def clicks(self, browser, desktop):
        """CLICKS clicks in one start of `browser`; returns the measurements."""
        proc = self.session.start_browser(browser, self.page.origin + "/", desktop)
        self.addCleanup(processes.stop_tree, proc)
        measured = {"login": [], "any_argv": [], "launcher_argv": [], "programs": set()}
        for n in range(CLICKS):
            with self.subTest(browser=browser, desktop=desktop, click=n):
                calls_before = len(self.vault.paths())
                sessions_before = len(self.sessions())
                runs_before = len(self.session.terminal_runs())
                spy = browsers.Spy(self.link)
                clicked = self.session.click_page()
                self.wait_for(lambda: len(self.sessions()) > sessions_before,
                              "no SSH session began after the click (a dialog?)")
                measured["login"].append(self.sessions()[-1] - clicked)
                self.wait_for(lambda: CHECKIN in [p for _, p in
                                                  self.vault.paths()[calls_before:]],
                              "no check-in after the session")
                self.wait_for(lambda: len(self.session.terminal_runs()) > runs_before,
                              "the terminal's run did not end")
                # The launcher, the opener and xdg-open have ended before
                # the spy is asked: what it saw is the whole story.
                self.wait_for(lambda: not self.link_holders(), "a process still holds the link")
                holders = spy.finish()
                paths = [p for _, p in self.vault.paths()[calls_before:]]
                self.assertEqual((paths.count(CHECKOUT), paths.count(CHECKIN)), (1, 1), paths)
                self.assertEqual(len(self.sessions()), sessions_before + 1)
                run = self.session.terminal_runs()[-1]
                self.assertEqual(run["status"], 0, run)
                self.assertEqual([a for a in run["argv"] if "vexo:" in a], [])
                self.assert_calls(paths)
                self.assert_holders(browser, desktop, holders, self.sessions()[-1])
                # How long the link was readable in some process's argv,
                # first sighting to last, and in the launcher's own.
                measured["any_argv"].append(
                    max(h["last"] for h in holders) - min(h["first"] for h in holders)
                    if holders else None)
                launcher = [h["last"] - h["first"] for h in holders
                            if h["program"] == "gatehop_linux"]
                measured["launcher_argv"].append(max(launcher) if launcher else None)
                measured["programs"].update(h["program"] for h in holders)
        processes.stop_tree(proc)
        return measured

    def link_holders(self):
        found = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open(f"/proc/{name}/cmdline", "rb") as f:
                        if self.link.encode() in f.read():
                            found.append(name)
                except OSError:
                    pass
        return found

    def assert_calls(self, paths):
        if self.session.dbus_activatable:
            # A handed-over link makes the calls of a run in a terminal.
            self.assertEqual(paths, self.direct_calls)
        else:
            # Today's hand-over: the first run asks the reads once more.
            self.assertEqual(paths[-len(self.direct_calls):], self.direct_calls)
            self.assertLessEqual(len(paths) - len(self.direct_calls), 4, paths)

    def assert_holders(self, browser, desktop, holders, logged_in):
        programs = sorted({h["program"] for h in holders})
        if not self.session.dbus_activatable:
            # Today the link is an argument on every path: of GLib's wrapper
            # and the launcher on Firefox's, of xdg-open (a shell script) and
            # the launcher on Chromium's.
            self.assertTrue(set(programs) <= {"gio-launch-desktop", "gatehop_linux", "sh",
                                              "xdg-open", "gio"}, holders)
            return
        launcher = [h for h in holders if h["program"] == "gatehop_linux"]
        if browser == "firefox":
            self.assertEqual(holders, [], "Firefox hands the link over GLib and the bus")
        elif desktop == "GNOME":
            # xdg-open runs gio open, which calls the launcher over the bus.
            self.assertEqual(launcher, [], holders)
        else:
            # xdg-open's generic mode starts the Exec line: only for the
            # launcher's blanking window, and xdg-open no longer waits for
            # the session.
            self.assertTrue(set(programs) <= {"gatehop_linux", "sh", "xdg-open"}, holders)
        # Nothing that held the link is still holding it once the session
        # runs: the opener did not wait for it.
        self.assertEqual([h for h in holders if h["last"] >= logged_in], [], holders)

    def report(self, browser, desktop, measured):
        """One line of the table: milliseconds per click (None: the link was
        in no argv the spy read)."""
        def ms(values):
            return [None if v is None else round(1000 * v, 1) for v in values]
        row = {"browser": browser, "desktop": desktop or "unset",
               "click_to_login_ms": ms(measured["login"]),
               "link_in_any_argv_ms": ms(measured["any_argv"]),
               "link_in_launcher_argv_ms": ms(measured["launcher_argv"]),
               "argv_holders": sorted(measured["programs"])}
        if measured["login"]:
            row["click_to_login_median_ms"] = round(1000 * statistics.median(measured["login"]))
        print("gatehop-measured: " + json.dumps(row), flush=True)

    def test_clicks_in_each_browser_and_desktop(self):
        for browser in ("firefox", "chromium"):
            for desktop in (None, "GNOME"):
                with self.subTest(browser=browser, desktop=desktop):
                    self.report(browser, desktop, self.clicks(browser, desktop))


if __name__ == "__main__":
    unittest.main()
