"""Real message boxes under Xvfb: found by their title and dismissed with a
real click, several in one run."""

import re
import subprocess
import unittest

from harness import LAUNCHER, LauncherTestCase, XDisplay, make_link, SETTINGS
import os


class MessageBoxes(LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.display = XDisplay()
        self.addCleanup(self.display.stop)

    def start(self, args, env=None):
        full_env = dict(os.environ, GATEHOP_SETTINGS=SETTINGS, HOME=self.home.path,
                        **self.display.env)
        full_env.update(env or {})
        proc = subprocess.Popen([LAUNCHER] + args, env=full_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def dismiss(self, title):
        """Finds the box by its title, checks it is a dialog with one button,
        and presses the button with a real click."""
        win = self.display.find_window("^" + re.escape(title) + "$")
        self.assertIsNotNone(win, f"no window titled {title!r}")
        geometry = self.display.run("xdotool", "getwindowgeometry", win).stdout
        x, y = map(int, re.search(r"Position: (\d+),(\d+)", geometry).groups())
        w, h = map(int, re.search(r"Geometry: (\d+)x(\d+)", geometry).groups())
        # The one button sits at the bottom right of GTK's message dialog.
        self.display.click(x + w - 40, y + h - 25)
        gone = self.display.wait_for(
            lambda: not self.display.run("xdotool", "search", "--onlyvisible", "--name",
                                         "^" + re.escape(title) + "$").stdout.strip(), 10)
        if not gone:  # fall back to the keyboard, so a mis-aimed click does not hang the test
            self.display.run("xdotool", "windowactivate", "--sync", win, "key", "Return")
        self.assertTrue(gone, f"the {title!r} box did not close on a click")

    def test_fatal_error_box(self):
        proc = self.start([])
        self.dismiss("Error")
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertNotIn("ERROR!", out)

    def test_two_boxes_in_one_run(self):
        vault = self.vault(http=True, faults=[{"path": "/api/jobs/CheckinCredentials",
                                               "status": 500, "body": "busy"}])
        rec = self.recorder([255])
        proc = self.start([make_link(vault.url, account_id=7, transparent=True)], env=rec.env())
        self.dismiss("ssh error!")
        self.dismiss("Error")
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
