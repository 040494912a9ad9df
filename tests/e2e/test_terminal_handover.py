"""A link opened the way desktops open one (xdg-open, gio open), with the
built launcher registered for vexo:// in a user's own desktop folders: an
SSH login goes on in a terminal emulator, whatever the opener does with the
entry's Terminal key; the link goes over in a private file, never on the
terminal's command line; nothing is checked out twice and nothing is asked
of the vault twice; the opener returns before the session ends; RDP needs no
terminal. Over a real session bus (a private dbus-daemon, `gio open` with the
desktop entry and the service file installed for the user) the link reaches
the launcher in no process's command line.

The terminal emulators are stand-ins that write down how they were started
and run their command without a window."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from harness import (LAUNCHER, ROOT, SETTINGS, STAND_INS, TOKEN, Home, LauncherTestCase,
                     XDisplay, base_fixture, make_link, read_text)
from processes import process_table, stop_process

# Not a bus name: openers start the Exec line, as xdg-open's generic mode does.
DESKTOP_ID = "gatehop_test_handover.desktop"
BUS_DESKTOP_ID = "org.gatehop.Launcher.desktop"
READS = [("GET", "/api/whoami"),
         ("GET", "/api/accounts/7?_expand_target=false&_expand_effective_acl=false"),
         ("GET", "/api/targets/3"), ("GET", "/api/vexo_settings")]
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
CHECKIN = "/api/jobs/CheckinCredentials"

# Runs the command after the emulator's own arguments (none for
# xdg-terminal-exec, "-e" for x-terminal-emulator) and writes a line about it;
# GATEHOP_BROKEN_TERMINAL names an emulator that fails before running anything,
# GATEHOP_IDLE_TERMINAL one that runs nothing and stays until it is killed.
TERMINAL = """#!/usr/bin/python3
import json, os, signal, subprocess, sys
name = os.path.basename(sys.argv[0])
args = sys.argv[1:]
command = args[1:] if args[:1] == ["-e"] else args
entry = {"name": name, "argv": sys.argv[1:], "pid": os.getpid()}
if name == os.environ.get("GATEHOP_BROKEN_TERMINAL"):
    entry["status"] = 1
elif name == os.environ.get("GATEHOP_IDLE_TERMINAL"):
    with open(os.environ["GATEHOP_TERMINAL_RECORD"], "a") as f:
        f.write(json.dumps(entry) + "\\n")
    signal.pause()
else:
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60)
    entry.update(status=run.returncode, stdout=run.stdout, stderr=run.stderr)
with open(os.environ["GATEHOP_TERMINAL_RECORD"], "a") as f:
    f.write(json.dumps(entry) + "\\n")
sys.exit(entry["status"])
"""


# An ssh that holds the session until the test opens its gate (a FIFO), then
# is the recording stand-in.
GATED_SSH = f"""#!/bin/sh
[ -n "$GATEHOP_SESSION_GATE" ] && cat "$GATEHOP_SESSION_GATE" > /dev/null
exec {STAND_INS}/ssh "$@"
"""


class ArgvSpy:
    """Reads every process's command line over and over while it runs, and
    notes each process in which one of `markers` was seen: (pid, argv[0])."""

    def __init__(self, *markers):
        self.markers = [m.encode() for m in markers]
        self.seen = set()
        self.rounds = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            for pid, image in process_table().items():
                if pid != os.getpid() and any(m in image.cmdline for m in self.markers):
                    self.seen.add((pid, os.path.basename(image.argv[0]) if image.argv else ""))
            self.rounds += 1

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.seen


class TerminalHandover(LauncherTestCase):
    def session(self, terminals=("x-terminal-emulator",), desktop_id=DESKTOP_ID):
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
        entry = read_text(os.path.join(ROOT, "packaging", BUS_DESKTOP_ID))
        entry = entry.replace("Exec=gatehop_linux ", f"Exec={LAUNCHER} ")
        entry = entry.replace("TryExec=gatehop_linux", f"TryExec={LAUNCHER}")
        with open(os.path.join(applications, desktop_id), "w") as f:
            f.write(entry)
        # The bus starts the built launcher as the installed service file says.
        services = os.path.join(home, ".local", "share", "dbus-1", "services")
        os.makedirs(services)
        service = read_text(os.path.join(ROOT, "packaging", "org.gatehop.Launcher.service"))
        with open(os.path.join(services, "org.gatehop.Launcher.service"), "w") as f:
            f.write(service.replace("Exec=/usr/bin/gatehop_linux", f"Exec={LAUNCHER}"))
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
            f.write(f"[Default Applications]\nx-scheme-handler/vexo={desktop_id}\n")
        with open(os.path.join(bin_dir, "ssh"), "w") as f:
            f.write(GATED_SSH)
        os.chmod(os.path.join(bin_dir, "ssh"), 0o755)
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
        for name in ("WAYLAND_DISPLAY", "LD_LIBRARY_PATH", "XDG_CURRENT_DESKTOP",
                     "DESKTOP_SESSION", "DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK"):
            env.pop(name, None)
        return env, rec, runtime

    def session_bus(self, env):
        """A session bus of the test's own (dbus-daemon, which finds the
        service file through the session's XDG_DATA_HOME); its address goes
        into `env`."""
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                "--nopidfile"], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(stop_process, bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.assertTrue(env["DBUS_SESSION_BUS_ADDRESS"], "dbus-daemon gave no address")
        return bus

    def ssh_agent(self, env):
        sock = os.path.join(self.home.path, "agent.sock")
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", sock], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, agent)
        self.assertTrue(self.wait_for(lambda: os.path.exists(sock), 10), "no ssh-agent")
        env["SSH_AUTH_SOCK"] = sock

    def gate(self, env):
        """Holds the ssh session until the returned function is called."""
        fifo = os.path.join(self.home.path, "session-gate")
        os.mkfifo(fifo)
        env["GATEHOP_SESSION_GATE"] = fifo
        opened = []

        def open_gate():
            if not opened:
                opened.append(True)
                # Opening for writing waits for the reader: the session is
                # there; closing lets it go on.
                fd = os.open(fifo, os.O_WRONLY)
                os.close(fd)
        self.addCleanup(lambda: opened or threading.Thread(target=open_gate, daemon=True).start())
        return open_gate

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
                # The reads once (the run in the terminal took the first
                # run's answers), and only the run in the terminal checked
                # the account out, and in.
                self.assertEqual(vault.paths(),
                                 READS + [("POST", CHECKOUT), ("POST", CHECKIN)])

    def test_the_opener_returns_before_the_session_ends_and_a_key_login_asks_once(self):
        """xdg-open in its generic mode waits for the launcher it started,
        which hands the link to a run of its own and returns; that run ends
        as soon as the run in the terminal has taken the link, while the
        session still runs. A key login makes five vault calls,
        and the real ssh-add says nothing in the user's terminal."""
        env, rec, runtime = self.session()
        key_dir = tempfile.mkdtemp(prefix="gatehop-key-")
        self.addCleanup(shutil.rmtree, key_dir, True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vault key",
                        "-f", os.path.join(key_dir, "id")], check=True)
        fixture = base_fixture()
        fixture["credentials"]["7"] = [["private key", read_text(os.path.join(key_dir, "id"))]]
        vault = self.vault(http=True, fixture=fixture)
        # The real ssh-add, ahead of the stand-in.
        os.symlink(shutil.which("ssh-add"), os.path.join(os.path.dirname(
            env["GATEHOP_TERMINAL_RECORD"]), "ssh-add"))
        self.ssh_agent(env)
        open_gate = self.gate(env)
        opener = subprocess.Popen(["xdg-open", make_link(vault.url, account_id=7, transparent=True)],
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(stop_process, opener)
        self.assertEqual(opener.wait(60), 0)
        # The entry's --detach handed the link on and ended at once; the run
        # it started ends as soon as the run in the terminal has taken the
        # link, while the session has not ended: ssh waits at the gate, the
        # emulator runs.
        marker = f"HOME={self.home.path}\0".encode()

        def first_run_alive():
            return [pid for pid, image in process_table(environment=True).items()
                    if image.argv[1:2] == ["--link-stdin"] and image.environ
                    and marker in image.environ]
        self.assertTrue(self.wait_for(lambda: not os.listdir(runtime) and not first_run_alive()),
                        (os.listdir(runtime), first_run_alive()))
        self.assertEqual(self.terminal_runs(env), [])
        self.assertEqual([r["argv"][0] for r in rec.runs()], [])
        open_gate()
        self.assertTrue(self.wait_for(lambda: self.terminal_runs(env)), "the session did not end")
        run = self.terminal_runs(env)[0]
        self.assertEqual(run["status"], 0, run)
        self.assertNotIn("Identity added", run["stdout"] + run["stderr"])
        self.assertNotIn("Lifetime set", run["stdout"] + run["stderr"])
        self.assertEqual([r["argv"][0] for r in rec.runs()], ["ssh"])
        self.assertIn("IdentitiesOnly=yes", rec.runs()[0]["argv"])
        self.assertEqual(vault.paths(), READS + [("POST", CHECKOUT), ("POST", CHECKIN)])

    def test_links_over_the_session_bus_reach_the_launcher_in_no_command_line(self):
        """gio open with the DBusActivatable entry: GLib calls Open on the
        session bus, the bus starts the service, the service starts one run
        per link and hands it the link through a pipe. Two links at once
        give two runs: SSH goes on in a terminal, RDP stays in its run."""
        env, rec, runtime = self.session(desktop_id=BUS_DESKTOP_ID)
        self.home.write_config("gatehop_default.conf",
                               f"[RDP CLIENT]\nFullpath = {STAND_INS}/xfreerdp\n")
        self.session_bus(env)
        vault = self.vault(http=True)
        ssh_link = make_link(vault.url, account_id=7, transparent=True)
        rdp_link = make_link(vault.url, account_id=8)
        # The whole links: encrypted links of the same key share their start,
        # and other launchers may run on this machine.
        spy = ArgvSpy(ssh_link, rdp_link)
        r = subprocess.run(["gio", "open", ssh_link, rdp_link], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60, start_new_session=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(self.wait_for(lambda: self.terminal_runs(env) and len(rec.runs()) == 2),
                        (self.terminal_runs(env), rec.runs()))
        seen = spy.stop()
        # The spy looked, whole passes over the process table, while the
        # links went round: how many depends on how fast the bus path is.
        self.assertGreaterEqual(spy.rounds, 2)
        # Only gio's own command line held the links, for its short life.
        self.assertEqual({name for _, name in seen} - {"gio"}, set(), seen)
        runs = self.terminal_runs(env)
        self.assertEqual(len(runs), 1, runs)
        self.assertEqual(runs[0]["argv"][:3], ["-e", os.path.realpath(LAUNCHER), "--link-file"])
        self.assertEqual((runs[0]["status"], runs[0]["stdout"]), (0, ""), runs[0])
        self.assertEqual(sorted(r["argv"][0] for r in rec.runs()), ["ssh", "xfreerdp"])
        paths = [p for _, p in vault.paths()]
        self.assertEqual((paths.count(CHECKOUT), paths.count(CHECKIN)), (1, 1), paths)
        # The bus keeps a folder of its own there.
        self.assertEqual([n for n in os.listdir(runtime) if n != "dbus-1"], [])
        self.assert_service_answers(env)

    def assert_service_answers(self, env):
        def call(method, *args):
            return subprocess.run(["gdbus", "call", "--session", "--dest", "org.gatehop.Launcher",
                                   "--object-path", "/org/gatehop/Launcher", "--method",
                                   "org.freedesktop.Application." + method, *args],
                                  env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(call("Activate", "{}").returncode, 0)
        r = call("ActivateAction", "quit", "[]", "{}")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("org.freedesktop.DBus.Error.NotSupported", r.stderr)
        # Nothing but vexo: links, and nothing started for them.
        r = call("Open", "['https://vault.example/']", "{}")
        self.assertIn("org.freedesktop.DBus.Error.InvalidArgs", r.stderr)

    def test_a_killed_first_run_leaves_its_link_file_to_the_next_run(self):
        """The first run is killed while the emulator has not started the
        run that takes the link: the link file is in the first run's journal
        entry, and the next run removes it right after its whoami."""
        env, rec, runtime = self.session()
        env["GATEHOP_IDLE_TERMINAL"] = "x-terminal-emulator"
        vault = self.vault(http=True)
        first = subprocess.Popen([LAUNCHER, make_link(vault.url, account_id=7)], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(stop_process, first)
        self.assertTrue(self.wait_for(lambda: self.terminal_runs(env)), "no emulator started")
        emulator = self.terminal_runs(env)[0]
        self.assertEqual(len(os.listdir(runtime)), 1)
        first.send_signal(signal.SIGKILL)
        first.wait()
        os.kill(emulator["pid"], signal.SIGKILL)
        self.assertEqual(len(os.listdir(runtime)), 1, "left behind by the killed run")
        env.pop("GATEHOP_IDLE_TERMINAL")
        env["GATEHOP_TERMINAL"] = "none"
        r = subprocess.run([LAUNCHER, make_link(vault.url, account_id=7)], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(os.listdir(runtime), [])
        journal = os.path.join(self.home.path, ".local", "state", "vexo", "runs")
        self.assertEqual(os.listdir(journal) if os.path.isdir(journal) else [], [])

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

    def test_xdg_open_is_gone_while_an_rdp_session_runs(self):
        """xdg-open outside a known desktop starts the entry's Exec line and
        waits for it: the launcher hands the link to a run of its own through
        a pipe and returns, so that no opener, and no command line, holds the
        link while the RDP session (which needs no terminal) runs."""
        env, rec, runtime = self.session()
        bin_dir = os.path.dirname(env["GATEHOP_TERMINAL_RECORD"])
        client = os.path.join(bin_dir, "xfreerdp")
        with open(client, "w") as f:
            # The version probe answers at once; the session waits at the gate.
            f.write(GATED_SSH.replace("[ -n", '[ "$1" = --version ] || [ -n')
                    .replace(f"{STAND_INS}/ssh", f"{STAND_INS}/xfreerdp"))
        os.chmod(client, 0o755)
        self.home.write_config("gatehop_default.conf", f"[RDP CLIENT]\nFullpath = {client}\n")
        open_gate = self.gate(env)
        vault = self.vault(http=True)
        link = make_link(vault.url, account_id=8)
        spy = ArgvSpy(link)
        opener = subprocess.Popen(["xdg-open", link], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        self.addCleanup(stop_process, opener)

        def client_at_gate():
            # Its `cat` of the gate; opening the gate to look would open it.
            return any(image.argv[-1:] == [env["GATEHOP_SESSION_GATE"]]
                       for image in process_table().values())
        self.assertTrue(self.wait_for(client_at_gate), "the RDP client did not start")
        # The session runs: the opener has ended, and no process shows the link.
        self.assertEqual(opener.wait(10), 0)
        self.assertEqual([pid for pid, image in process_table().items()
                          if link.encode() in image.cmdline], [])
        open_gate()
        self.assertTrue(self.wait_for(rec.runs), "the session did not end")
        seen = spy.stop()
        # Only while it started: xdg-open's shell, and the first launcher
        # until it blanked its argument.
        self.assertEqual({name for _, name in seen} - {"sh", "xdg-open", os.path.basename(LAUNCHER)},
                         set(), seen)
        self.assertEqual(self.terminal_runs(env), [])
        self.assertEqual([r["argv"][0] for r in rec.runs()], ["xfreerdp"])
        self.assertEqual(vault.paths(), READS[:1] + [
            ("GET", "/api/accounts/8?_expand_target=false&_expand_effective_acl=false"),
            ("GET", "/api/targets/4"), ("GET", "/api/vexo_settings")])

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
