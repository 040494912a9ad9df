"""The message box and the certificate window on a Wayland compositor
(weston, headless): on X11 through XWayland when the compositor has it, on
Wayland itself when it has not, and never a console line instead. No pointer
tool reaches a Wayland window, so the windows are read and answered through
the test build's GTK module (GTK_MODULES)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from processes import stop_process
from harness import (BUILD_DIR, GTK_PROBE, LAUNCHER, SETTINGS, XDisplay, gtk_probe_env,
                     gtk_probe_windows, read_text)

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_CLIENT = os.path.join(HERE, "..", "rdp", "fake_clients", "fake_client.py")
DRIVER = os.path.join(BUILD_DIR, "gatehop_x11_tests")
QUESTION = "Do you trust the above certificate? (Y/T/N) "


class Weston:
    """A headless weston of the test's own, with or without XWayland."""

    def __init__(self, xwayland):
        self.dir = tempfile.mkdtemp(prefix="gatehop-weston-")
        os.chmod(self.dir, 0o700)
        self.log_path = os.path.join(self.dir, "weston.log")
        args = ["timeout", "300", "weston", "--backend=headless-backend.so", "--socket=wayland-t",
                "--idle-time=0"]
        if xwayland:
            args.append("--xwayland")
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(args, env=dict(os.environ, XDG_RUNTIME_DIR=self.dir),
                                         stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        self.env = {"XDG_RUNTIME_DIR": self.dir, "WAYLAND_DISPLAY": "wayland-t"}
        socket = os.path.join(self.dir, "wayland-t")
        if not XDisplay.wait_for(lambda: self.proc.poll() is not None or (
                os.path.exists(socket) and (not xwayland or self.x_display())), 20):
            self.stop()
            raise RuntimeError("weston did not start: " + read_text(self.log_path)[-2000:])
        if xwayland:
            self.env["DISPLAY"] = self.x_display()

    def x_display(self):
        m = re.search(r"xserver listening on display (:\d+)", read_text(self.log_path))
        return m.group(1) if m else None

    def stop(self):
        stop_process(self.proc, grace=10)
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipIf(shutil.which("weston") is None, "weston missing")
@unittest.skipIf(not os.path.exists(GTK_PROBE), "no GTK probe module in the build")
class WaylandDialogs(unittest.TestCase):
    CASES = [
        # (compositor with XWayland, backend the window must use)
        (False, "wayland"),
        (True, "x11"),
    ]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gatehop-wayland-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.probe_log = os.path.join(self.dir, "probe.log")

    def start_weston(self, xwayland):
        """A compositor for one case, and a probe log of its own."""
        if xwayland and shutil.which("Xwayland") is None:
            self.skipTest("Xwayland missing")
        weston = Weston(xwayland)
        self.addCleanup(weston.stop)
        if os.path.exists(self.probe_log):
            os.unlink(self.probe_log)
        return weston

    def desktop_env(self, weston, press):
        # The session's own variables only: no X display of the machine leaks in.
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")}
        env.update(weston.env)
        env.update(gtk_probe_env(self.probe_log, press), HOME=self.dir, GATEHOP_SETTINGS=SETTINGS)
        return env

    def test_error_box_appears(self):
        for xwayland, backend in self.CASES:
            with self.subTest(xwayland=xwayland):
                weston = self.start_weston(xwayland)
                # No link: the fatal "invalid argument" box, then status 1.
                r = subprocess.run([LAUNCHER], env=self.desktop_env(weston, "OK"),
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertNotIn("ERROR!", r.stdout, "a console line instead of a box")
                windows = gtk_probe_windows(self.probe_log)
                self.assertEqual([(w["title"], w["backend"]) for w in windows],
                                 [("Error", backend)], r.stderr[-2000:])
                self.assertIn("invalid argument", windows[0]["texts"])
                weston.stop()

    def test_certificate_window_appears_and_answers(self):
        for xwayland, backend in self.CASES:
            with self.subTest(xwayland=xwayland):
                weston = self.start_weston(xwayland)
                client_log = os.path.join(self.dir, f"client-{backend}.log")
                env = self.desktop_env(weston, "Temporarily yes")
                # The dialogue of the launcher, with a scripted client asking
                # the certificate question and then for the password.
                env.update(GATEHOP_E2E_RDP_COMMAND=FAKE_CLIENT, GATEHOP_E2E_RDP_PASSWORD="pw",
                           FAKE_CLIENT_LOG=client_log,
                           FAKE_CLIENT_STEPS=f"ask:{QUESTION}\nask:Password: \nsleep:6\nexit:0")
                r = subprocess.run([DRIVER, "--gtest_filter=RdpRealClientDriver.Run"], env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=120)
                self.assertIn("dialogue status: 0", r.stdout, r.stdout[-2000:] + r.stderr[-2000:])
                windows = gtk_probe_windows(self.probe_log)
                self.assertEqual([(w["title"], w["backend"]) for w in windows],
                                 [("vexo", backend)])
                self.assertIn("Certificate could not be verified", windows[0]["texts"])
                self.assertIn("got:T\n", read_text(client_log))
                weston.stop()


if __name__ == "__main__":
    unittest.main()
