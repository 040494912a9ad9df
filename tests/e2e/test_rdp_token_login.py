"""The gateway token in the RDP login name stays off every command line:
another local user polling /proc/*/cmdline through a whole run finds it in
no process, while the client still logs in with the same name. Real
xfreerdp3 (arguments from its environment) and xfreerdp (the name from a
connection file) against a FreeRDP 3 shadow server (NLA) that admits the
login name holding the token, through the password dialogue; and a gateway
login the client is started for directly (the gateway on a closed port)."""

import json
import os
import secrets
import socket
import subprocess
import unittest

import processes
import rdp_fixture
import sshd_fixture as real
from harness import GTK_PROBE, Vault, base_fixture, gtk_probe_windows

TOKEN = "tok-" + secrets.token_hex(16)
USER = "alice"
LOGIN = f"token~{TOKEN}%{USER}"
PASSWORD = "Rdp3-" + secrets.token_urlsafe(12)
# Every installed FreeRDP client, newest first, against the newest server.
FREERDP = rdp_fixture.installed_freerdp()
CLIENTS = tuple(FREERDP[version].client for version in sorted(FREERDP, reverse=True))
SPY_USER = "gatehopspy"
CHECKIN = "/api/jobs/CheckinCredentials"
CLOSE_WINDOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui",
                            "close_x_window.py")

# Reads every process's command line over and over until the file STOP
# appears, then prints what it found: the processes whose command line held
# the needle (taken from its own environment, which no one else can read),
# and how many times it saw the client for the target TARGET (or one reading
# its arguments from its environment) running.
SPY = r"""
import json, os, sys
needle = os.environ.pop("SPY_NEEDLE").encode()
stop, client, target = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
hits, seen = [], 0
while not os.path.exists(stop):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if needle in cmdline:
            hits.append(cmdline.decode(errors="replace"))
        if cmdline.startswith(client + b"\0/") and (target in cmdline or
                                                     b"\0/args-from:env:" in cmdline):
            seen += 1
print(json.dumps({"hits": hits, "seen": seen}))
"""


def missing():
    return rdp_fixture.missing_freerdp() or (
        "" if os.path.exists(GTK_PROBE) else "missing: the GTK probe module")


@unittest.skipIf(missing(), missing())
class TokenOffTheCommandLine(rdp_fixture.RdpLaunchTestCase):
    server_account = (LOGIN, None, PASSWORD)
    server_freerdp = FREERDP[max(FREERDP)] if FREERDP else None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        lock = real.lock_users()
        cls.addClassCleanup(lock.close)
        cls.addClassCleanup(real.remove_user, SPY_USER)
        cls.spy_user = real.ensure_user(SPY_USER)

    def start_spy(self, client):
        self.stop_file = os.path.join(self.dir, "stop-" + os.path.basename(client))
        # Only this test's client counts, not FreeRDP that other tests run
        # meanwhile: its target's address on its command line, or FreeRDP 3's
        # arguments read from the environment, which only a token login uses.
        target = f"127.0.0.1:{self.server.port}"
        spy = subprocess.Popen(["/usr/bin/python3", "-c", SPY, self.stop_file, client, target],
                               env={"SPY_NEEDLE": TOKEN, "PATH": "/usr/bin:/bin"},
                               stdout=subprocess.PIPE, text=True, **real.as_user(self.spy_user))
        self.addCleanup(processes.stop_tree, spy)
        return spy

    def stop_spy(self, spy):
        open(self.stop_file, "w").close()
        out, _ = spy.communicate(timeout=30)
        return json.loads(out)

    def launch(self, client, settings, press):
        self.vault = self.exclusive_vault(USER, PASSWORD, tokens={TOKEN: "alice"},
                                          settings={"USE_BRELT": "yes", "USE_TOKEN": True,
                                                    **settings})
        return super().launch(self.vault, client, press, token=TOKEN)

    def finish(self, proc):
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            self.fail("the launcher did not end: " + self.output()[-2000:])
        return proc.returncode

    def files_left(self):
        return sorted(os.listdir(os.path.join(self.home, ".config", "vexo")))

    def test_typed_password_login_with_the_token_in_the_name(self):
        for client in CLIENTS:
            with self.subTest(client=client):
                spy = self.start_spy(client)
                proc = self.launch(client, {}, "Temporarily yes")
                try:
                    # The server admits the name holding the token: it arrived whole.
                    title = f"^FreeRDP: 127\\.0\\.0\\.1:{self.server.port}$"
                    window = self.display.find_window(title, 30)
                    self.assertIsNotNone(window, "no session window: " + self.output()[-3000:])
                    self.assertTrue(rdp_fixture.wait_past_password(proc), "no wait for the session alone")
                    self.display.run("python3", CLOSE_WINDOW, window)
                    self.assertEqual(self.finish(proc), 0)
                finally:
                    processes.stop_tree(proc)
                found = self.stop_spy(spy)
                self.assertEqual(found["hits"], [])
                self.assertGreater(found["seen"], 0, "the spy never saw the client")
                self.assertEqual([w["title"] for w in gtk_probe_windows(self.probe_log)],
                                 ["vexo"])
                self.assertEqual([p for _, p in self.vault.paths()][-1], CHECKIN)
                self.assertNotIn(TOKEN, self.output())
                self.assertEqual(self.files_left(), ["gatehop_default.conf"])

    def test_gateway_login_started_directly(self):
        # The gateway authenticates: no password to type, the client runs
        # without the dialogue. Its gateway is a port held closed, so the
        # client fails to reach it and the launcher shows the error.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        self.addCleanup(held.close)
        gateway = f"127.0.0.1:{held.getsockname()[1]}"
        for client in CLIENTS:
            with self.subTest(client=client):
                spy = self.start_spy(client)
                proc = self.launch(client, {"RDP_THROUGH_GATEWAY": gateway,
                                            "RDP_GATEWAY_AUTH_ENABLED": True}, "OK")
                self.assertEqual(self.finish(proc), 0)
                found = self.stop_spy(spy)
                self.assertEqual(found["hits"], [])
                self.assertGreater(found["seen"], 0, "the spy never saw the client")
                out = self.output()
                self.assertNotIn("Unexpected keyword", out)
                self.assertNotIn("can not be used in combination", out)
                boxes = [w["texts"] for w in gtk_probe_windows(self.probe_log)
                         if w["title"] == "rdp error!"]
                self.assertEqual(len(boxes), 1, out[-2000:])
                self.assertNotIn("Error code: 23,", boxes[0])
                self.assertEqual(self.files_left(), ["gatehop_default.conf"])
    def test_a_nul_in_a_vault_value_starts_no_client(self):
        # A NUL would end FreeRDP 3's argument list (and FreeRDP 2's file
        # line) there: the gateway and the domain after it dropped, the
        # login holding the token sent straight to the target.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        self.addCleanup(held.close)
        settings = {"USE_BRELT": "yes", "USE_TOKEN": True,
                    "RDP_THROUGH_GATEWAY": f"127.0.0.1:{held.getsockname()[1]}",
                    "RDP_GATEWAY_AUTH_ENABLED": True}
        rows = [("account name", "account", "the login name"),
                ("target name", "target", "the target name")]
        for client in CLIENTS:
            for name, record, refused in rows:
                with self.subTest(client=client, value=name):
                    fixture = base_fixture()
                    fixture["targets"]["4"].update({
                        "name": f"127.0.0.1:{self.server.port}",
                        "permitted_checkout_types": "exclusive only"})
                    fixture["accounts"]["8"]["name"] = USER
                    fixture["settings"] = settings
                    fixture["tokens"] = {TOKEN: USER}
                    if record == "account":
                        fixture["accounts"]["8"]["name"] = USER + "\0/d:EVIL"
                    else:
                        fixture["targets"]["4"]["name"] += "\0/gateway:g:evil"
                    vault = Vault(fixture=fixture)
                    self.addCleanup(vault.stop)
                    spy = self.start_spy(client)
                    proc = rdp_fixture.RdpLaunchTestCase.launch(self, vault, client, "OK",
                                                                token=TOKEN)
                    self.assertEqual(self.finish(proc), 0)
                    found = self.stop_spy(spy)
                    self.assertEqual(found["seen"], 0, "the client was started")
                    shown = self.output() + json.dumps(gtk_probe_windows(self.probe_log))
                    self.assertIn(f"refusing {refused}: it holds a NUL byte", shown)
                    self.assertNotIn("/api/jobs/LoginCheckoutCredentials",
                                     [p for _, p in vault.paths()])
                    self.assertNotIn(TOKEN, shown)


if __name__ == "__main__":
    unittest.main()
