"""The link argument and what another local user can read of it: the
launcher does not make the dynamic loader bring in libcurl's library tree
before main (it opens libcurl on the first request), and a spy of another
user reading /proc/PID/cmdline while launches start sees the link, if ever,
only before the blanking, never after it. How long the link stays readable
is a timing, measured by bench/argument_window.py, not asserted here."""

import os
import subprocess
import sys
import unittest

from harness import LAUNCHER, LauncherTestCase, run_launcher

IS_ROOT = os.geteuid() == 0

# Reads /proc/PID/cmdline of each pid it is handed until the link is gone;
# prints what it read, in order, with runs of the same text collapsed.
SPY = r"""
import json, sys
marker = sys.argv[1].encode()
print("ready", flush=True)
for line in sys.stdin:
    seen = []
    while True:
        try:
            with open(f"/proc/{int(line)}/cmdline", "rb") as f:
                text = f.read()
        except OSError:
            break
        if not text:
            break  # ended: a zombie's command line is empty
        state = "link" if marker in text else "blank"
        if not seen or seen[-1] != state:
            seen.append(state)
        if state == "blank":
            # Read on a little while: the link must not come back.
            for _ in range(200):
                try:
                    with open(f"/proc/{int(line)}/cmdline", "rb") as f:
                        if marker in f.read():
                            seen.append("link")
                            break
                except OSError:
                    break
            break
    print(json.dumps(seen), flush=True)
"""


class LinkArgument(LauncherTestCase):
    def test_libcurl_is_not_loaded_before_main(self):
        needed = subprocess.run(["readelf", "-d", LAUNCHER], capture_output=True, text=True,
                                check=True).stdout
        libraries = [line.split("[", 1)[1].rstrip("]") for line in needed.splitlines()
                     if "(NEEDED)" in line]
        self.assertTrue(libraries)
        for library in libraries:
            self.assertFalse(library.startswith(("libcurl", "libgtk", "libssl", "libgio", "libglib")),
                             library)
        # And it is there when the first request is made.
        r = run_launcher(["vexo://token=t+keystow_url=http://127.0.0.1:9+account_id=7"],
                         self.home)
        self.assertEqual(r.returncode, 1)
        self.assertIn("get user data failed, exception: ", r.stdout)
        self.assertNotIn("cannot load the HTTP library", r.stdout)

    @unittest.skipUnless(IS_ROOT, "needs root: the spy runs as another user")
    def test_a_spy_of_another_user_never_reads_the_link_after_the_blanking(self):
        marker = "token=spy-" + os.urandom(8).hex()
        link = f"vexo://{marker}+keystow_url=http://127.0.0.1:9+account_id=7"
        spy = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                sys.executable, "-c", SPY, marker],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(spy.stdout.close)
        self.addCleanup(spy.wait)
        self.addCleanup(spy.stdin.close)
        self.assertEqual(spy.stdout.readline().strip(), "ready")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home.path, "LANG": "C"}
        sightings = []
        for _ in range(10):
            proc = subprocess.Popen([LAUNCHER, link], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            spy.stdin.write(f"{proc.pid}\n")
            spy.stdin.flush()
            sightings.append(spy.stdout.readline().strip())
            self.assertEqual(proc.wait(timeout=30), 1)
        # Each launch: the link for a moment or not at all, then the blanked
        # command line for good; or the run was over before the spy looked.
        for seen in sightings:
            self.assertIn(seen, ('["link", "blank"]', '["blank"]', '[]'))
        self.assertTrue(any("blank" in seen for seen in sightings), sightings)

if __name__ == "__main__":
    unittest.main()
