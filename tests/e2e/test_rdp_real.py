"""RDP logins end to end: the built launcher opens a link, the development
vault hands out the password, the certificate window is answered with a real
click, the launcher types the password into the real FreeRDP client, and a
shadow server of the same FreeRDP version on loopback checks it (NLA against
an account file). Once for each FreeRDP version; one that is not installed
is skipped and named."""

import os
import secrets
import shutil
import subprocess
import tempfile
import unittest

import processes
import rdp_fixture
from harness import LAUNCHER, SETTINGS, Vault, base_fixture, make_link

CHECKIN = "/api/jobs/CheckinCredentials"
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
DOMAIN, USER = "DOM", "alice"
PASSWORD = "Rdp-" + secrets.token_urlsafe(12)
ERROR_BOX = "^rdp error!$"


class RealRdpLoginCases:
    """The cases, for a test class of each FreeRDP version."""
    server_account = (USER, DOMAIN, PASSWORD)

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="gatehop-rdp-real-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".config", "vexo"))
        with open(os.path.join(self.home, ".config", "vexo", "gatehop_default.conf"), "w") as f:
            f.write(f"[RDP CLIENT]\nFullpath = {self.server_freerdp.client}\n")
        self.session_title = f"^FreeRDP: 127\\.0\\.0\\.1:{self.server.port}$"

    def vault(self, password):
        fixture = base_fixture()
        fixture["targets"]["4"].update({
            "name": f"127.0.0.1:{self.server.port}", "permitted_checkout_types": "exclusive only",
            "max_exclusive_duration": 60})
        # One backslash, as a vault holds a domain account: the launcher
        # doubles it and undoes that on the way into the client.
        fixture["accounts"]["8"]["name"] = f"{DOMAIN}\\{USER}"
        fixture["credentials"]["8"] = [["password", password]]
        vault = Vault(fixture=fixture)
        self.addCleanup(vault.stop)
        return vault

    def launch(self, vault):
        """The launcher on the client display, its output in files so that
        the test can follow the client's progress while it runs."""
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "LD_LIBRARY_PATH")}
        env.update(self.display.env, HOME=self.home, GATEHOP_SETTINGS=SETTINGS)
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            proc = subprocess.Popen(
                [LAUNCHER, make_link(vault.url, account_id=8, transparent=True, verify_cert=0)],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.addCleanup(processes.stop_tree, proc)
        return proc

    def output(self):
        with open(self.out_path, errors="replace") as f:
            out = f.read()
        with open(self.err_path, errors="replace") as f:
            return out, f.read()

    def wait_for_output(self, text, timeout=30):
        return self.display.wait_for(lambda: text in self.output()[0], timeout)

    def visible(self, title):
        return bool(self.display.run("xdotool", "search", "--onlyvisible", "--name",
                                     title).stdout.strip())

    def finish(self, proc, timeout=30):
        """The launcher's status once it has ended. A message box it waits on
        fails the test at once, by name."""
        ended = self.display.wait_for(lambda: proc.poll() is not None or self.visible(ERROR_BOX),
                                      timeout)
        self.assertFalse(self.visible(ERROR_BOX), "an rdp error box: " + self.output()[0][-2000:])
        self.assertTrue(ended and proc.poll() is not None, "the launcher did not end")
        out, err = self.output()
        self.assertNotIn(PASSWORD, out + err)
        self.assertNotIn("ERROR!", out)
        return proc.returncode

    def assert_checked_out_and_in(self, vault):
        # Preparation checks the password out, the RDP builder once more; the
        # exclusive checkout is given back once, last.
        paths = [p for _, p in vault.paths()]
        self.assertEqual(paths.count(CHECKOUT), 2, paths)
        self.assertEqual(paths.count(CHECKIN), 1, paths)
        self.assertEqual(paths[-1], CHECKIN)

    def test_session_through_the_certificate_window(self):
        vault = self.vault(PASSWORD)
        proc = self.launch(vault)
        self.assertTrue(rdp_fixture.answer_certificate(self.display, "Temporarily yes"),
                        "no certificate window")
        self.assertTrue(self.wait_for_output("Password:"), "the client asked for no password")
        self.assertIsNotNone(self.display.find_window(self.session_title, 30), "no session window")
        # The client draws the remote screen only after NLA let it in.
        self.assertTrue(self.wait_for_output("Local framebuffer format"), self.output()[0][-2000:])
        self.assertTrue(rdp_fixture.wait_past_password(proc), "no wait for the session alone")
        self.assertIsNone(proc.poll(), "the launcher ended during the session")
        self.assertNotIn(CHECKIN, [p for _, p in vault.paths()])

        self.server.kill()
        self.assertEqual(self.finish(proc), 0)
        self.assertFalse(self.visible(self.session_title))
        self.assert_checked_out_and_in(vault)
        # Trusted for this connection only.
        self.assertFalse(self.server_freerdp.stored_certificate(self.home, self.server.port))

    def test_wrong_password_shows_an_rdp_error(self):
        vault = self.vault("not-" + PASSWORD)
        proc = self.launch(vault)
        self.assertTrue(rdp_fixture.answer_certificate(self.display, "Temporarily yes"),
                        "no certificate window")
        # FreeRDP 2's shadow server drops the connection without a word about
        # the password (a communication error); FreeRDP 3's refuses it (an
        # authentication failure).
        box = self.display.find_window(ERROR_BOX, 30)
        self.assertIsNotNone(box, "no rdp error box: " + self.output()[0][-2000:])
        self.assertNotIn("Local framebuffer format", self.output()[0])
        self.assertNotIn(CHECKIN, [p for _, p in vault.paths()])
        rdp_fixture.dismiss_box(self.display, box)
        self.assertEqual(self.finish(proc), 0)
        self.assertFalse(self.visible(ERROR_BOX), "a second box")
        self.assert_checked_out_and_in(vault)

    def test_no_to_the_certificate_ends_quietly(self):
        vault = self.vault(PASSWORD)
        proc = self.launch(vault)
        self.assertTrue(rdp_fixture.answer_certificate(self.display, "No"), "no certificate window")
        self.assertEqual(self.finish(proc), 0)
        out, _ = self.output()
        self.assertIn("Y/T/N", out)
        self.assertNotIn("Password:", out)
        self.assertFalse(self.visible(self.session_title))
        self.assert_checked_out_and_in(vault)


for _version in rdp_fixture.FREERDP_PROGRAMS:
    _name = f"RealRdpLoginsFreeRdp{_version}"
    globals()[_name] = unittest.skipIf(rdp_fixture.missing_freerdp(_version),
                                       rdp_fixture.missing_freerdp(_version))(
        type(_name, (RealRdpLoginCases, rdp_fixture.RdpTestCase),
             {"server_freerdp": rdp_fixture.installed_freerdp().get(_version)}))


if __name__ == "__main__":
    unittest.main()
