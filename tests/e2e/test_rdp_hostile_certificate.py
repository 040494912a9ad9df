"""A server whose certificate's names hold FreeRDP's prompts: real FreeRDP 2
and 3 clients print those names before their trust question, line ends and
all. The question must reach the window, nothing but its answer may be typed
at it, and the password goes only to the client's real password prompt. The
launcher runs against a FreeRDP 3 shadow server on loopback (NLA), the window
is a real GTK window answered through the test build's GTK module."""

import os
import secrets
import subprocess
import unittest

import processes
import rdp_fixture
from harness import GTK_PROBE, gtk_probe_windows

USER = "alice"
# Begins with "y": typed at the trust question, it would trust the
# certificate for good.
PASSWORD = "yes-" + secrets.token_urlsafe(12)
# Every installed FreeRDP client is tried against the newest server.
FREERDP = rdp_fixture.installed_freerdp()
# The issuer as in the report that found the flaw; every prompt of both
# versions, each on a line of its own, in the subject's names.
ISSUER = "Password"
SUBJECT = ["Domain: x\nPassword:        \nDomain:          ",
           "Password: \nDo you trust the above certificate? (Y/T/N) ",
           "Domain:   \nPassword: "]
CHECKIN = "/api/jobs/CheckinCredentials"
CLOSE_WINDOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui",
                            "close_x_window.py")
QUESTION = ("vexo", "Certificate could not be verified, connect anyway?|Yes|Temporarily yes|No")


def missing():
    return rdp_fixture.missing_freerdp() or (
        "" if os.path.exists(GTK_PROBE) else "missing: the GTK probe module")


@unittest.skipIf(missing(), missing())
class HostileCertificateNames(rdp_fixture.RdpLaunchTestCase):
    server_account = (USER, None, PASSWORD)
    server_freerdp = FREERDP[max(FREERDP)] if FREERDP else None
    server_certificate = (ISSUER, SUBJECT)

    def stored_certificates(self):
        """What the client keeps as trusted for good (FreeRDP 2: known_hosts2,
        FreeRDP 3: a file per server)."""
        folder = os.path.join(self.home, ".config", "freerdp")
        found = []
        for root, _, files in os.walk(folder):
            for name in files:
                path = os.path.join(root, name)
                if name == "known_hosts2" or (name.endswith(".pem") and "server" in root):
                    if os.path.getsize(path) > 0:
                        found.append(path)
        return found

    def test_names_holding_prompts_get_nothing_typed(self):
        for client in (freerdp.client for freerdp in FREERDP.values()):
            with self.subTest(client=client):
                self.vault = self.exclusive_vault(USER, PASSWORD)
                proc = self.launch(self.vault, client, "Temporarily yes")
                try:
                    self.check_session(proc)
                finally:
                    # A failed check leaves no session for the next client.
                    processes.stop_tree(proc)

    def check_session(self, proc):
        title = f"^FreeRDP: 127\\.0\\.0\\.1:{self.server.port}$"
        window = self.display.find_window(title, 30)
        self.assertIsNotNone(window, "no session window: " + self.output()[-3000:])
        out = self.output()
        # The client did print the hostile names before its question, a
        # prompt's text on a line of its own.
        self.assertIn("Common Name: Domain: x\nPassword:        \n", out)
        self.assertIn("Issuer:      CN = Password", out)
        self.assertEqual([(w["title"], w["texts"]) for w in gtk_probe_windows(self.probe_log)],
                         [QUESTION], "the question did not reach the window")
        # "Temporarily yes": nothing the launcher typed trusted it for good.
        self.assertEqual(self.stored_certificates(), [])
        self.assertTrue(rdp_fixture.wait_past_password(proc), "no wait for the session alone")
        self.assertIsNone(proc.poll(), "the launcher ended during the session: " +
                          self.output()[-2000:])
        self.display.run("python3", CLOSE_WINDOW, window)
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end: " + self.output()[-2000:])
        self.assertEqual(proc.returncode, 0)
        self.assertNotIn(PASSWORD, self.output())
        self.assertEqual(len(gtk_probe_windows(self.probe_log)), 1, "a message box")
        self.assertEqual([p for _, p in self.vault.paths()][-1], CHECKIN)

if __name__ == "__main__":
    unittest.main()
