"""Real browsers click a vexo:// link on a page on loopback, as a user meets
it: Firefox ESR and Chromium (the Debian packages) of a throwaway desktop
user, with the policies the launcher writes (`--browser-policy`) for the
page's origin, in a desktop session with XDG_CURRENT_DESKTOP unset (xdg-open's
generic mode) and set to GNOME. Each click opens a real SSH session (terminal
hand-over through a stand-in emulator, the development vault, a private
sshd, the key through the user's agent). In one start of each browser, one
click more opens an RDP session: real FreeRDP (the newest installed) against
a shadow server of the same version, the password typed by the launcher.

Asserted per click: no dialog (nobody answers one, so a dialog would stop
the login), one checkout and one check-in, the vault calls a run in a
terminal makes plus what the hand-over still adds (an RDP click: the calls
of the same link run directly); what another local user read of the link in
/proc (a tight watcher in C, proc_spy.c): which programs held it in their
command lines and for how long. The figures (click to login or to the RDP
client's start, each holder's window) are printed on a `gatehop-measured:`
line per browser and desktop.

One browser start per browser and desktop, several clicks per start."""

import json
import os
import secrets
import shutil
import statistics
import subprocess
import time
import unittest

import browser_fixture as browsers
import processes
import rdp_fixture
import sshd_fixture as real
from harness import GTK_PROBE, Vault, built_with_sanitizers, gtk_probe_windows, make_link

CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
CHECKIN = "/api/jobs/CheckinCredentials"
CLICKS = 3
# The login shell notes when it started (CLOCK_MONOTONIC, as the test reads
# it) and ends at the end of its input.
PROFILE = 'python3 -c "import time; print(time.monotonic())" >> "$HOME/sessions"\n'
IS_ROOT = os.geteuid() == 0
# The RDP click: one per browser, in these starts (browser, desktop: Firefox
# over the bus, Chromium through xdg-open and the entry's --detach); every
# start with GATEHOP_TEST_RDP_CLICKS=all.
RDP_STARTS = {("firefox", None), ("chromium", None)}
RDP_DOMAIN, RDP_USER = "DOM", "alice"
RDP_PASSWORD = "Rdp-" + secrets.token_urlsafe(12)
FREERDP = rdp_fixture.installed_freerdp()
CLOSE_WINDOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui",
                            "close_x_window.py")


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
        cls.rdp = None
        if FREERDP and not rdp_fixture.missing_tools() and os.path.exists(GTK_PROBE):
            cls.rdp = rdp_fixture.RdpServer(RDP_USER, RDP_DOMAIN, RDP_PASSWORD,
                                            FREERDP[max(FREERDP)])
            cls.addClassCleanup(cls.rdp.stop)
            # One backslash, as a vault holds a domain account.
            rdp_fixture.exclusive_rdp_account(fixture, cls.rdp.port, f"{RDP_DOMAIN}\\{RDP_USER}",
                                              RDP_PASSWORD)
        cls.vault = Vault(fixture=fixture)
        cls.addClassCleanup(cls.vault.stop)
        cls.link = make_link(cls.vault.url, account_id=7, transparent=True, verify_cert=0)
        cls.page.link = cls.link
        cls.direct_calls = cls.calls_of_a_direct_run()
        if cls.rdp:
            cls.rdp_link = make_link(cls.vault.url, account_id=8, transparent=True, verify_cert=0)
            cls.rdp_title = f"^FreeRDP: 127\\.0\\.0\\.1:{cls.rdp.port}$"
            cls.rdp_direct_calls = cls.rdp_calls_of_a_direct_run()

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

    @classmethod
    def rdp_calls_of_a_direct_run(cls):
        """The vault calls of the RDP link run directly on the session's
        display. It answers the certificate question with "Yes" (through the
        GTK probe, copied where the desktop user can read it), so that the
        clicks meet no window of the launcher's own: nobody answers one."""
        client = cls.rdp.freerdp.client
        home = cls.ssh.client.pw_dir
        real.write_owned(os.path.join(home, ".config", "vexo", "gatehop_default.conf"),
                         f"[RDP CLIENT]\nFullpath = {client}\n", cls.ssh.client, 0o644)
        probe = shutil.copy(GTK_PROBE, os.path.join(cls.ssh.scratch, "bin"))
        os.chmod(probe, 0o755)
        probe_log = os.path.join(home, "rdp-direct-windows.log")
        env = dict(cls.session.env, GATEHOP_TERMINAL="none", GTK_MODULES=probe,
                   GATEHOP_GTK_PROBE_LOG=probe_log, GATEHOP_GTK_PROBE_PRESS="Yes")
        before = len(cls.vault.paths())
        out_path = os.path.join(cls.ssh.scratch, "rdp-direct.out")
        with open(out_path, "w") as out:
            proc = subprocess.Popen([cls.ssh.launcher, cls.rdp_link], env=env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, **real.as_user(cls.ssh.client))
        try:
            window = cls.session.display.find_window(cls.rdp_title, 60)
            assert window, "no RDP session window: " + processes.read_or_empty(out_path)[-3000:]
            assert rdp_fixture.wait_past_password(proc), "no wait for the session alone"
            cls.session.display.run("python3", CLOSE_WINDOW, window)
            assert proc.wait(60) == 0, processes.read_or_empty(out_path)[-3000:]
        finally:
            processes.stop_tree(proc)
        assert cls.rdp.freerdp.stored_certificate(home, cls.rdp.port), "the certificate not kept"
        assert [w["title"] for w in gtk_probe_windows(probe_log)] == ["vexo"], probe_log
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
        if self.rdp and ((browser, desktop) in RDP_STARTS or
                         os.environ.get("GATEHOP_TEST_RDP_CLICKS") == "all"):
            with self.subTest(browser=browser, desktop=desktop, click="rdp"):
                measured["rdp"] = self.rdp_click(browser, desktop)
        processes.stop_tree(proc)
        return measured

    def rdp_client(self):
        """(pid, its start in CLOCK_MONOTONIC seconds) of this test's RDP
        client, run by the desktop user; None while there is none."""
        client = os.path.realpath(self.rdp.freerdp.client)
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if (os.stat(f"/proc/{name}").st_uid != self.ssh.client.pw_uid or
                        os.readlink(f"/proc/{name}/exe") != client):
                    continue
                with open(f"/proc/{name}/stat") as f:
                    ticks = int(f.read().rsplit(")", 1)[1].split()[19])
            except (OSError, IndexError, ValueError):
                continue
            # The start is counted from boot, in clock ticks (10 ms): moved
            # onto the monotonic clock.
            offset = time.clock_gettime(time.CLOCK_BOOTTIME) - time.monotonic()
            return int(name), ticks / os.sysconf("SC_CLK_TCK") - offset
        return None

    def rdp_click(self, browser, desktop):
        """One click on an RDP link: the session window, the launcher past
        the password, the window closed as a user closes it. Returns the
        measurements of that click."""
        self.page.link, self.page.label = self.rdp_link, "rdp"
        try:
            return self.rdp_click_on_page(browser, desktop)
        finally:
            self.page.link, self.page.label = self.link, ""

    def rdp_click_on_page(self, browser, desktop):
        calls_before = len(self.vault.paths())
        # The page again, now with the RDP link; its title says so once the
        # browser has drawn it.
        self.session.display.run("xdotool", "windowactivate", "--sync", self.session.window,
                                 "key", "F5")
        self.wait_for(lambda: self.session.display.run(
            "xdotool", "search", "--onlyvisible", "--name",
            f"^{browsers.PAGE_TITLE} rdp ready").stdout.split(), "the page with the RDP link")
        spy = browsers.Spy(self.rdp_link)
        clicked = self.session.click_page()
        window = self.session.display.find_window(self.rdp_title, 60)
        self.assertIsNotNone(window, "no RDP session window after the click (a dialog?): " +
                             self.rdp_state(calls_before))
        # The session runs from here on. (The client's start is no such
        # moment: on GNOME the launcher can start it before xdg-open's shell,
        # done with its part, has ended.)
        session_shown = time.monotonic()
        client = self.rdp_client()
        self.assertIsNotNone(client, "no RDP client of the desktop user")
        launcher = self.parent_of(client[0])
        self.assertEqual(os.readlink(f"/proc/{launcher}/exe"),
                         os.path.realpath(self.ssh.launcher))
        self.assertTrue(processes.wait_until_waiting_without_time_limit(launcher),
                        "no wait for the session alone")
        self.assertNotIn(CHECKIN, [p for _, p in self.vault.paths()[calls_before:]])
        self.session.display.run("python3", CLOSE_WINDOW, window)
        self.wait_for(lambda: CHECKIN in [p for _, p in self.vault.paths()[calls_before:]],
                      "no check-in after the RDP session")
        self.wait_for(lambda: not os.path.exists(f"/proc/{launcher}"), "the launcher did not end")
        self.wait_for(lambda: not self.link_holders(self.rdp_link),
                      "a process still holds the RDP link")
        holders = spy.finish()
        paths = [p for _, p in self.vault.paths()[calls_before:]]
        # The same calls as the link run directly: the preparation's checkout,
        # the RDP builder's, one check-in last.
        self.assertEqual(paths, self.rdp_direct_calls)
        self.assertEqual((paths.count(CHECKOUT), paths.count(CHECKIN), paths[-1]),
                         (2, 1, CHECKIN), paths)
        self.assert_holders(browser, desktop, holders, session_shown, rdp=True)
        return {"click_to_client_ms": round(1000 * (client[1] - clicked)),
                "link_in_any_argv_ms": round(1000 * (max(h["last"] for h in holders) -
                                                     min(h["first"] for h in holders)), 1)
                if holders else None,
                "argv_holders": sorted({h["program"] for h in holders}),
                "spy_passes": spy.passes}

    def rdp_state(self, calls_before):
        """What a failed RDP click left, for its message."""
        windows = self.session.display.run("xdotool", "search", "--onlyvisible", "--name", ".")
        names = [self.session.display.run("xdotool", "getwindowname", w).stdout.strip()
                 for w in windows.stdout.split()]
        programs = []
        for name in os.listdir("/proc"):
            try:
                if name.isdigit() and os.stat(f"/proc/{name}").st_uid == self.ssh.client.pw_uid:
                    with open(f"/proc/{name}/cmdline", "rb") as f:
                        programs.append(f.read().replace(b"\0", b" ")[:120].decode(errors="replace"))
            except OSError:
                pass
        return (f"vault calls {[p for _, p in self.vault.paths()[calls_before:]]}; "
                f"windows {names}; the desktop user's programs {programs}")

    @staticmethod
    def parent_of(pid):
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])

    def link_holders(self, link=None):
        found = []
        marker = (link or self.link).encode()
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open(f"/proc/{name}/cmdline", "rb") as f:
                        if marker in f.read():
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

    def assert_holders(self, browser, desktop, holders, logged_in, rdp=False):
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
        # runs: the opener did not wait for it (for RDP, whose session is the
        # launcher's own run, the entry's --detach hands the link to a run
        # of its own and returns).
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
        if "rdp" in measured:
            row["rdp"] = measured["rdp"]
        print("gatehop-measured: " + json.dumps(row), flush=True)

    def test_clicks_in_each_browser_and_desktop(self):
        for browser in ("firefox", "chromium"):
            for desktop in (None, "GNOME"):
                with self.subTest(browser=browser, desktop=desktop):
                    self.report(browser, desktop, self.clicks(browser, desktop))


if __name__ == "__main__":
    unittest.main()
