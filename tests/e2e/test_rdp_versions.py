"""RDP logins through a link with every installed FreeRDP client (2 and 3 on
Debian 12, 3 on Debian 13) against a FreeRDP 3 shadow server on loopback (NLA): a plain user name (FreeRDP 3 asks
for a domain then), a wrong password, a refused certificate, and the gateway
option each client version reads. The certificate window and the message
boxes are real GTK windows, read and answered through the test build's GTK
module."""

import fcntl
import os
import pty
import secrets
import shutil
import socket
import subprocess
import tempfile
import termios
import threading
import unittest

import processes
import rdp_fixture
from harness import (GTK_PROBE, LAUNCHER, SETTINGS, Vault, XDisplay, base_fixture,
                     gtk_probe_env, gtk_probe_windows, make_link)

USER = "alice"
PASSWORD = "Rdp3-" + secrets.token_urlsafe(12)
FREERDP = rdp_fixture.installed_freerdp()
CLIENTS = {version: freerdp.client for version, freerdp in FREERDP.items()}
CHECKIN = "/api/jobs/CheckinCredentials"
CLOSE_WINDOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui",
                            "close_x_window.py")


def missing():
    return rdp_fixture.missing_freerdp(3) or (
        "" if os.path.exists(GTK_PROBE) else "missing: the GTK probe module")


@unittest.skipIf(missing(), missing())
class FreeRdpVersions(rdp_fixture.RdpLaunchTestCase):
    server_account = (USER, None, PASSWORD)
    server_freerdp = FREERDP.get(3)

    def vault(self, password, settings=None):
        return self.exclusive_vault(USER, password, settings=settings)

    def wait_for_output(self, text, timeout=30):
        return XDisplay.wait_for(lambda: text in self.output(), timeout)

    def finish(self, proc, timeout=60):
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end: " + self.output()[-2000:])
        self.assertNotIn(PASSWORD, self.output())
        return proc.returncode

    def windows(self):
        return [(w["title"], w["texts"]) for w in gtk_probe_windows(self.probe_log)]

    def test_plain_user_name_session_with_freerdp3(self):
        # On a desktop that names an askpass program for FreeRDP, which would
        # take the password prompt off the terminal the launcher types on.
        ran = os.path.join(self.dir, "askpass-ran")
        askpass = os.path.join(self.dir, "askpass")
        with open(askpass, "w") as f:
            f.write(f"#!/bin/sh\necho ran >> {ran}\necho not-the-password\n")
        os.chmod(askpass, 0o755)
        vault = self.vault(PASSWORD)
        proc = self.launch(vault, CLIENTS[3], "Temporarily yes",
                           extra_env={"FREERDP_ASKPASS": askpass})
        # Asked for a domain (the login name has none), then for the password.
        self.assertTrue(self.wait_for_output("Password:"), self.output()[-2000:])
        self.assertIn("Domain:", self.output())
        title = f"^FreeRDP: 127\\.0\\.0\\.1:{self.server.port}$"
        self.assertIsNotNone(self.display.find_window(title, 30),
                             "no session window: " + self.output()[-2000:])
        self.assertTrue(rdp_fixture.wait_past_password(proc), "no wait for the session alone")
        self.assertIsNone(proc.poll(), "the launcher ended during the session: " +
                          self.output()[-2000:])
        self.server.kill()
        self.assertEqual(self.finish(proc), 0)
        self.assertEqual([t for t, _ in self.windows()], ["vexo"],
                         "a message box after the session")
        self.assertEqual([p for _, p in vault.paths()][-1], CHECKIN)
        self.assertFalse(os.path.exists(ran), "the askpass program ran")

    def test_known_certificate_domain_prompt_comes_first(self):
        # "Yes" stores the certificate; the next run is asked for the domain
        # first, with no certificate question.
        title = f"^FreeRDP: 127\\.0\\.0\\.1:{self.server.port}$"
        vault = self.vault(PASSWORD)
        proc = self.launch(vault, CLIENTS[3], "Yes")
        window = self.display.find_window(title, 30)
        self.assertIsNotNone(window, "no session window: " + self.output()[-2000:])
        self.assertTrue(rdp_fixture.wait_past_password(proc), "no wait for the session alone")
        self.display.run("python3", CLOSE_WINDOW, window)
        self.assertEqual(self.finish(proc), 0)

        vault = self.vault(PASSWORD)
        proc = self.launch(vault, CLIENTS[3], "Yes", home=self.home)
        self.assertIsNotNone(self.display.find_window(title, 30),
                             "no session window: " + self.output()[-2000:])
        out = self.output()
        self.assertNotIn("Y/T/N", out)
        self.assertLess(out.index("Domain:"), out.index("Password:"))
        self.assertTrue(rdp_fixture.wait_past_password(proc), "no wait for the session alone")
        self.assertIsNone(proc.poll(), "the launcher ended during the session")
        self.server.kill()
        self.assertEqual(self.finish(proc), 0)
        self.assertEqual(self.windows(), [])

    def test_wrong_password_is_an_auth_failure_with_either_client(self):
        for client in CLIENTS.values():
            with self.subTest(client=client):
                vault = self.vault("not-" + PASSWORD)
                proc = self.launch(vault, client, "Temporarily yes;OK")
                self.assertEqual(self.finish(proc), 0)
                self.assertIn("ERRCONNECT_AUTHENTICATION_FAILED", self.output())
                self.assertEqual(self.windows(), [
                    ("vexo", "Certificate could not be verified, connect anyway?|Yes|"
                             "Temporarily yes|No"),
                    ("rdp error!", "Error code: 132, message: Auth failure||OK")])
                self.assertEqual([p for _, p in vault.paths()][-1], CHECKIN)

    def test_refusing_the_certificate_ends_quietly(self):
        for client in CLIENTS.values():
            with self.subTest(client=client):
                vault = self.vault(PASSWORD)
                proc = self.launch(vault, client, "No")
                self.assertEqual(self.finish(proc), 0)
                self.assertIn("Y/T/N", self.output())
                self.assertNotIn("Password:", self.output())
                self.assertEqual([t for t, _ in self.windows()], ["vexo"])

    def test_gateway_option_is_the_one_each_version_reads(self):
        # A gateway on a closed port: the client must accept the option and
        # fail to reach the gateway, not reject its command line (status 23
        # with "Unexpected keyword" and the usage text).
        # A port held bound but not listening: it refuses connections, and
        # nothing else can take it while the test runs.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        self.addCleanup(held.close)
        closed = held.getsockname()[1]
        settings = {"USE_BRELT": "yes", "RDP_THROUGH_GATEWAY": f"127.0.0.1:{closed}"}
        for client in CLIENTS.values():
            with self.subTest(client=client):
                vault = self.vault(PASSWORD, settings)
                proc = self.launch(vault, client, "OK", transparent=False)
                self.assertEqual(self.finish(proc), 0)
                out = self.output()
                self.assertNotIn("Unexpected keyword", out)
                self.assertNotIn("Usage:", out)
                boxes = [texts for title, texts in self.windows() if title == "rdp error!"]
                self.assertEqual(len(boxes), 1, out[-2000:])
                self.assertNotIn("Error code: 23,", boxes[0])


def children_argv(pid):
    """The argument vectors of the direct children of `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == pid:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    found.append([a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]])
        except (OSError, ValueError, IndexError):
            continue
    return found


class Terminal:
    """A pseudo-terminal that a process gets as its controlling terminal; a
    thread keeps reading it and answers each prompt once, as a user would."""

    def __init__(self, answers):
        self.master, self.slave = pty.openpty()
        self.answers = dict(answers)
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, daemon=True)

    @staticmethod
    def take_as_controlling_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    def start(self):
        os.close(self.slave)
        self.thread.start()

    def read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:  # EIO: the last process on the terminal is gone
                return
            if not data:
                return
            with self.lock:
                self.text += data.decode(errors="replace")
                for prompt in [p for p in self.answers if p in self.text]:
                    os.write(self.master, self.answers.pop(prompt).encode())

    def output(self):
        with self.lock:
            return self.text

    def close(self):
        self.thread.join(10)
        os.close(self.master)


@unittest.skipIf(missing(), missing())
class DomainAccountWithoutATypedPassword(rdp_fixture.RdpTestCase):
    """No checkout: the launcher starts FreeRDP 3 directly in the user's
    terminal, where the client asks for the password itself. A domain
    account, DOM and one backslash before the user as the vault holds it,
    must reach the client with that one backslash."""
    server_account = (USER, "DOM", PASSWORD)
    server_freerdp = FREERDP.get(3)

    def test_domain_account_logs_in(self):
        fixture = base_fixture()
        fixture["targets"]["4"]["name"] = f"127.0.0.1:{self.server.port}"
        fixture["accounts"]["8"]["name"] = "DOM\\" + USER
        vault = Vault(fixture=fixture)
        self.addCleanup(vault.stop)
        home = tempfile.mkdtemp(prefix="gatehop-rdp-domain-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, ".config", "vexo"))
        with open(os.path.join(home, ".config", "vexo", "gatehop_default.conf"), "w") as f:
            f.write(f"[RDP CLIENT]\nFullpath = {CLIENTS[3]}\n")
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "LD_LIBRARY_PATH")}
        env.update(self.display.env)
        env.update(gtk_probe_env(os.path.join(home, "windows.log"), "OK"), HOME=home,
                   GATEHOP_SETTINGS=SETTINGS)

        terminal = Terminal({"Y/T/N": "T\n", "Password:": PASSWORD + "\n"})
        proc = subprocess.Popen([LAUNCHER, make_link(vault.url, account_id=8, verify_cert=0)],
                                env=env, stdin=terminal.slave, stdout=terminal.slave,
                                stderr=terminal.slave,
                                preexec_fn=Terminal.take_as_controlling_terminal)
        self.addCleanup(processes.stop_tree, proc)
        terminal.start()
        self.addCleanup(terminal.close)

        # The session window opens only once NLA let the account in.
        title = f"^FreeRDP: 127\\.0\\.0\\.1:{self.server.port}$"
        self.assertIsNotNone(self.display.find_window(title, 30),
                             "no session window: " + terminal.output()[-2000:])
        self.assertIn([CLIENTS[3], f"/v:127.0.0.1:{self.server.port}",
                       "/u:DOM\\" + USER], children_argv(proc.pid))
        self.assertNotIn("Domain:", terminal.output())
        self.server.kill()
        proc.wait(60)
        self.assertEqual(proc.returncode, 0)
        self.assertNotIn("/api/jobs/LoginCheckoutCredentials", [p for _, p in vault.paths()])


if __name__ == "__main__":
    unittest.main()
