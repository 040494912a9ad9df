"""A link opened the way desktops open one (xdg-open, gio open), with the
built launcher registered for vexo:// in a user's own desktop folders: an
SSH login goes on in a terminal emulator, whatever the opener does with the
entry's Terminal key; the link goes over in a private file, never on the
terminal's command line; nothing is checked out twice; RDP needs no terminal.

The terminal emulators are stand-ins that write down how they were started
and run their command without a window."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import (LAUNCHER, ROOT, SETTINGS, STAND_INS, TOKEN, Home, LauncherTestCase,
                     XDisplay, make_link, read_text)

DESKTOP_ID = "gatehop_test_handover.desktop"
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
CHECKIN = "/api/jobs/CheckinCredentials"

# Runs the command after the emulator's own arguments (none for
# xdg-terminal-exec, "-e" for x-terminal-emulator) and writes a line about it;
# GATEHOP_BROKEN_TERMINAL names an emulator that fails before running anything.
TERMINAL = """#!/usr/bin/python3
import json, os, subprocess, sys
name = os.path.basename(sys.argv[0])
args = sys.argv[1:]
command = args[1:] if args[:1] == ["-e"] else args
entry = {"name": name, "argv": sys.argv[1:]}
if name == os.environ.get("GATEHOP_BROKEN_TERMINAL"):
    entry["status"] = 1
else:
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60)
    entry.update(status=run.returncode, stdout=run.stdout, stderr=run.stderr)
with open(os.environ["GATEHOP_TERMINAL_RECORD"], "a") as f:
    f.write(json.dumps(entry) + "\\n")
sys.exit(entry["status"])
"""


class TerminalHandover(LauncherTestCase):
    def session(self, terminals=("x-terminal-emulator",)):
        """A graphical session of a user whose handler for vexo:// is the
        built launcher, with stand-ins of `terminals` on PATH."""
        bin_dir = tempfile.mkdtemp(prefix="gatehop-terminals-")
        self.addCleanup(shutil.rmtree, bin_dir, True)
        for name in terminals:
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(TERMINAL)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        home = self.home.path
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        applications = os.path.join(home, ".local", "share", "applications")
        os.makedirs(applications)
        entry = read_text(os.path.join(ROOT, "packaging", "gatehop_linux.desktop"))
        entry = entry.replace("Exec=gatehop_linux %u", f"Exec={LAUNCHER} %u")
        entry = entry.replace("TryExec=gatehop_linux", f"TryExec={LAUNCHER}")
        with open(os.path.join(applications, DESKTOP_ID), "w") as f:
            f.write(entry)
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
            f.write(f"[Default Applications]\nx-scheme-handler/vexo={DESKTOP_ID}\n")
        rec = self.recorder()
        env = rec.env()
        del env["GATEHOP_TERMINAL"]
        env.update({
            "PATH": f"{bin_dir}:{env['PATH']}",
            "HOME": home,
            "DISPLAY": ":4127",  # looked at, never drawn on
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_CONFIG_DIRS": "/etc/xdg",
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "GIO_USE_VFS": "local",
            "LANG": "C.UTF-8",
            "GATEHOP_SETTINGS": SETTINGS,
            "GATEHOP_TERMINAL_RECORD": os.path.join(bin_dir, "runs.jsonl"),
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("LD_LIBRARY_PATH", None)
        return env, rec, runtime

    def open(self, opener, link, env):
        """Opens `link` with `opener` from a session of its own (no
        controlling terminal, as under a desktop). gio returns at once,
        xdg-open once the handler has ended: the tests wait for what they
        look at."""
        cmd = {"xdg-open": ["xdg-open", link], "gio open": ["gio", "open", link]}[opener]
        r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=60, start_new_session=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    @staticmethod
    def wait_for(predicate, timeout=60):
        return XDisplay.wait_for(predicate, timeout)

    def terminal_runs(self, env):
        path = env["GATEHOP_TERMINAL_RECORD"]
        return [json.loads(line) for line in read_text(path).splitlines()] \
            if os.path.exists(path) else []

    def test_an_ssh_link_opens_in_a_terminal(self):
        for opener in ("xdg-open", "gio open"):
            with self.subTest(opener=opener):
                self.home.cleanup()
                self.home = Home()
                env, rec, runtime = self.session()
                vault = self.vault(http=True)
                link = make_link(vault.url, account_id=7, transparent=True)
                self.open(opener, link, env)
                self.assertTrue(self.wait_for(lambda: self.terminal_runs(env)),
                                "no terminal emulator ran")
                runs = self.terminal_runs(env)
                self.assertEqual(len(runs), 1, runs)
                argv = runs[0]["argv"]
                self.assertEqual(argv[:3], ["-e", os.path.realpath(LAUNCHER), "--link-file"])
                self.assertEqual(os.path.dirname(os.path.dirname(argv[3])), runtime)
                self.assertEqual([a for a in argv if TOKEN in a or "vexo:" in a], [])
                self.assertEqual((runs[0]["status"], runs[0]["stdout"]), (0, ""), runs[0])
                # The run in the terminal took the link and left nothing.
                self.assertEqual(os.listdir(runtime), [])
                self.assertEqual([r["argv"] for r in rec.runs()],
                                 [["ssh", "gatehoptest@ssh.example.test", "-o",
                                   "PreferredAuthentications=password,keyboard-interactive"]])
                # Only the run in the terminal checked the account out, and in.
                paths = [p for _, p in vault.paths()]
                self.assertEqual((paths.count(CHECKOUT), paths.count(CHECKIN)), (1, 1), paths)

    def test_an_emulator_that_fails_is_passed_over(self):
        env, rec, runtime = self.session(("xdg-terminal-exec", "x-terminal-emulator"))
        env["GATEHOP_BROKEN_TERMINAL"] = "xdg-terminal-exec"
        vault = self.vault(http=True)
        self.open("xdg-open", make_link(vault.url, account_id=7), env)
        self.assertTrue(self.wait_for(lambda: len(self.terminal_runs(env)) == 2),
                        self.terminal_runs(env))
        first, second = self.terminal_runs(env)
        self.assertEqual((first["name"], first["status"]), ("xdg-terminal-exec", 1))
        self.assertEqual((second["name"], second["status"]), ("x-terminal-emulator", 0))
        self.assertEqual(first["argv"][1:], second["argv"][2:], "one file for both")
        self.assertEqual([r["argv"] for r in rec.runs()],
                         [["ssh", "gatehoptest@ssh.example.test"]])
        self.assertEqual(os.listdir(runtime), [])

    def test_an_rdp_link_needs_no_terminal(self):
        env, rec, runtime = self.session()
        self.home.write_config("gatehop_default.conf",
                               f"[RDP CLIENT]\nFullpath = {STAND_INS}/xfreerdp\n")
        vault = self.vault(http=True)
        self.open("xdg-open", make_link(vault.url, account_id=8), env)
        # A terminal would have come before the client.
        self.assertTrue(self.wait_for(rec.runs), "the client did not run")
        self.assertEqual(self.terminal_runs(env), [])
        self.assertEqual([r["argv"][0] for r in rec.runs()], ["xfreerdp"])

    def test_turned_off_the_ssh_login_stays_in_place(self):
        env, rec, runtime = self.session()
        env["GATEHOP_TERMINAL"] = "none"
        vault = self.vault(http=True)
        self.open("xdg-open", make_link(vault.url, account_id=7), env)
        self.assertTrue(self.wait_for(rec.runs), "the client did not run")
        self.assertEqual(self.terminal_runs(env), [])
        self.assertEqual([r["argv"] for r in rec.runs()],
                         [["ssh", "gatehoptest@ssh.example.test"]])
        self.assertEqual(os.listdir(runtime), [])


if __name__ == "__main__":
    unittest.main()
