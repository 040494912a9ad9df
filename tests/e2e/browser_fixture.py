"""Real browsers clicking vexo:// links: a desktop session of a throwaway
user (Xvfb with openbox, a session bus of its own, its own /run/user/UID),
in a network namespace where only loopback exists, with the launcher
registered in the user's desktop folders, the browsers' enterprise policies
that the launcher writes installed under /etc for the test and removed
after, a page on loopback that holds the link, and a second local user who
reads every process's command line while the link is on its way.

Everything here needs root; the browsers and the launcher run as the
throwaway user, Chromium with its sandbox on."""

import atexit
import ctypes
import fcntl
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

import processes
import sshd_fixture as real
from harness import ROOT, XDisplay, read_text

BROWSERS = {"firefox": "firefox-esr", "chromium": "chromium"}
PAGE_TITLE = "gatehop click test"
# Held while this test's policies are under /etc: two runs of the suite must
# not install and remove them under each other.
POLICY_LOCK = os.path.join(tempfile.gettempdir(), "gatehop-e2e-browser-policies.lock")
FIREFOX_POLICY = "/etc/firefox/policies/policies.json"
CHROMIUM_POLICY = "/etc/chromium/policies/managed/vexo-links.json"
# The desktop entry as packaged; the D-Bus activatable one once it exists.
DBUS_DESKTOP_ID = "org.gatehop.Launcher.desktop"
PLAIN_DESKTOP_ID = "gatehop_linux.desktop"


def missing_programs():
    return [p for p in ("Xvfb", "openbox", "xdotool", "dbus-daemon", "xdg-open", "setpriv", "cc",
                        *BROWSERS.values()) if not shutil.which(p)]


def enter_loopback_namespace():
    """Moves this process (and so everything it starts from now on) into a
    network namespace of its own in which only loopback is up: the browsers
    reach nothing but the test's servers."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class Page:
    """An HTTP server on loopback whose one page is a link covering the whole
    window, so that a click anywhere in the page clicks it."""

    def __init__(self):
        self.link = "about:blank"
        self.label = ""  # shown after the title, to tell one page from the next
        page = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def do_GET(self):
                title = f"{PAGE_TITLE} {page.label}".strip()
                # " ready" joins the title once the page is laid out and
                # painted after its load: a click before that may hit nothing.
                body = (f"<!doctype html><title>{title}</title>"
                        "<body onload=\"requestAnimationFrame(() => requestAnimationFrame(() => "
                        "document.title += ' ready'))\">"
                        f"<a href=\"{page.link}\" style=\"position:fixed;inset:0;display:block;"
                        f"background:#cde\">open</a>").encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# The spy's program, in C: a pass over /proc takes about 0.7 ms with some 250
# processes, against 1.7 ms in Python, and windows shorter than a pass can be
# missed. Built once per test process into a folder the spy's user can read.
SPY_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "proc_spy.c")
_spy_program = None


def spy_program():
    global _spy_program
    if _spy_program is None:
        folder = tempfile.mkdtemp(prefix="gatehop-proc-spy-")
        os.chmod(folder, 0o755)
        atexit.register(shutil.rmtree, folder, True)
        program = os.path.join(folder, "proc_spy")
        built = subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", program,
                                SPY_SOURCE], capture_output=True, text=True)
        if built.returncode != 0:
            raise RuntimeError("the spy does not build:\n" + built.stderr)
        os.chmod(program, 0o755)
        _spy_program = program
    return _spy_program


class Spy:
    """A second local user (nobody) reading every /proc/*/cmdline for
    `marker`, over and over, from now until finish()."""

    def __init__(self, marker):
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", spy_program()],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write(marker + "\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the spy did not start")

    def finish(self):
        """The processes seen holding the marker: [{pid, program, first,
        last}], times in CLOCK_MONOTONIC seconds. `passes` afterwards: how
        many times it read all of /proc."""
        self.proc.stdin.close()
        result = json.loads(self.proc.stdout.readline())
        self.proc.wait(10)
        self.proc.stdout.close()
        self.passes = result["passes"]
        return result["holders"]


# A terminal emulator that runs its command without a window (stdin at its
# end, as a closed terminal would give) and notes when and how it was run.
TERMINAL = """#!/usr/bin/python3
import json, os, subprocess, sys, time
started = time.monotonic()
run = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                     timeout=120)
with open(os.environ["GATEHOP_TERMINAL_RECORD"], "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "started": started, "ended": time.monotonic(),
                        "status": run.returncode, "stdout": run.stdout,
                        "stderr": run.stderr}) + "\\n")
"""


class Policies:
    """The launcher's own policies for `origin`, installed where Firefox
    (ESR and current) and Chromium read them, and removed with every folder
    made for them. Firefox's file also holds the test's first-run settings,
    as an administrator's would hold theirs."""

    def __init__(self, launcher, origin):
        self.lock = open(POLICY_LOCK, "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.made = []  # files and folders to remove, newest last
        try:
            for path in (FIREFOX_POLICY, CHROMIUM_POLICY):
                if os.path.exists(path):
                    raise RuntimeError(f"{path} exists: this machine has policies of its own")
            firefox = json.loads(self.generate(launcher, "firefox", origin))
            firefox["policies"].update({"DisableTelemetry": True, "DontCheckDefaultBrowser": True,
                                        "OverrideFirstRunPage": "", "NoDefaultBookmarks": True,
                                        "DisableAppUpdate": True})
            self.write(FIREFOX_POLICY, json.dumps(firefox, indent=2))
            self.write(CHROMIUM_POLICY, self.generate(launcher, "chromium", origin))
        except BaseException:
            self.remove()
            raise

    @staticmethod
    def generate(launcher, browser, origin):
        return subprocess.run([launcher, "--browser-policy", browser, origin], check=True,
                              capture_output=True, text=True).stdout

    def write(self, path, text):
        missing = []
        parent = os.path.dirname(path)
        while not os.path.isdir(parent):
            missing.append(parent)
            parent = os.path.dirname(parent)
        for folder in reversed(missing):
            os.mkdir(folder, 0o755)
            self.made.append(folder)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        self.made.append(path)

    def remove(self):
        for path in reversed(self.made):
            if os.path.isdir(path):
                os.rmdir(path)
            elif os.path.exists(path):
                os.unlink(path)
        self.made = []
        self.lock.close()


class DesktopSession:
    """The desktop of `client` (a throwaway user's password entry): an X
    display, its runtime folder, a session bus, the launcher registered as
    the handler of vexo://, and a stand-in terminal emulator first on PATH.
    `extra_env` (the agent's socket, the settings) goes to every program of
    the session."""

    def __init__(self, client, launcher, scratch, extra_env, cleanups):
        self.client = client
        self.home = client.pw_dir
        self.display = XDisplay(window_manager=True)
        cleanups(self.display.stop)

        self.runtime = f"/run/user/{client.pw_uid}"
        if os.path.exists(self.runtime):
            shutil.rmtree(self.runtime)
        os.makedirs(self.runtime, 0o700)
        os.chown(self.runtime, client.pw_uid, client.pw_gid)
        cleanups(shutil.rmtree, self.runtime, True)

        self.bin = os.path.join(scratch, "session-bin")
        os.mkdir(self.bin, 0o755)
        with open(os.path.join(self.bin, "xdg-terminal-exec"), "w") as f:
            f.write(TERMINAL)
        os.chmod(os.path.join(self.bin, "xdg-terminal-exec"), 0o755)
        self.terminal_record = os.path.join(self.home, "terminal-runs.jsonl")

        data = os.path.join(self.home, ".local", "share")
        self.dbus_activatable = os.path.exists(os.path.join(ROOT, "packaging", DBUS_DESKTOP_ID))
        desktop_id = DBUS_DESKTOP_ID if self.dbus_activatable else PLAIN_DESKTOP_ID
        entry = read_text(os.path.join(ROOT, "packaging", desktop_id))
        entry = entry.replace("Exec=gatehop_linux", f"Exec={launcher}")
        entry = entry.replace("TryExec=gatehop_linux", f"TryExec={launcher}")
        real.write_owned(os.path.join(data, "applications", desktop_id), entry, client, 0o644)
        if self.dbus_activatable:
            service = read_text(os.path.join(ROOT, "packaging", "org.gatehop.Launcher.service"))
            service = service.replace("Exec=/usr/bin/gatehop_linux", f"Exec={launcher}")
            real.write_owned(os.path.join(data, "dbus-1", "services",
                                          "org.gatehop.Launcher.service"), service, client, 0o644)
        real.write_owned(os.path.join(self.home, ".config", "mimeapps.list"),
                         f"[Default Applications]\nx-scheme-handler/vexo={desktop_id}\n",
                         client, 0o644)

        self.env = {
            "PATH": f"{self.bin}:{real.SEARCH_PATH}", "HOME": self.home,
            "USER": client.pw_name, "LOGNAME": client.pw_name, "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": self.runtime, "XDG_DATA_HOME": data,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share", "XDG_CONFIG_DIRS": "/etc/xdg",
            "GATEHOP_TERMINAL_RECORD": self.terminal_record, **self.display.env, **extra_env}
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                f"--address=unix:path={self.runtime}/bus", "--print-address=1"],
                               env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, **real.as_user(client))
        cleanups(processes.stop_process, bus)
        cleanups(bus.stdout.close)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        if not self.env["DBUS_SESSION_BUS_ADDRESS"]:
            raise RuntimeError("the session bus did not start")

    def terminal_runs(self):
        if not os.path.exists(self.terminal_record):
            return []
        return [json.loads(line) for line in read_text(self.terminal_record).splitlines()]

    def start_browser(self, browser, url, desktop):
        """`browser` ("firefox" or "chromium") on `url` as the session's user,
        with a fresh profile; XDG_CURRENT_DESKTOP is `desktop` (None: unset).
        Returns the process once the page's window is there, its page drawn."""
        env = dict(self.env)
        if desktop:
            env["XDG_CURRENT_DESKTOP"] = desktop
        profile = os.path.join(self.home, f"profile-{browser}-{desktop or 'none'}")
        if browser == "firefox":
            prefs = {"browser.shell.checkDefaultBrowser": False,
                     "browser.startup.homepage_override.mstone": "ignore",
                     "datareporting.policy.dataSubmissionEnabled": False,
                     "toolkit.telemetry.reportingpolicy.firstRun": False,
                     "browser.aboutwelcome.enabled": False,
                     "browser.tabs.warnOnClose": False}
            real.write_owned(os.path.join(profile, "user.js"),
                             "".join(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n"
                                     for k, v in prefs.items()), self.client, 0o644)
            cmd = ["firefox-esr", "--no-remote", "--new-instance", "--profile", profile, url]
        else:
            os.makedirs(profile, exist_ok=True)
            os.chown(profile, self.client.pw_uid, self.client.pw_gid)
            cmd = ["chromium", f"--user-data-dir={profile}", "--no-first-run",
                   "--no-default-browser-check", "--disable-gpu", "--password-store=basic",
                   "--disable-background-networking", "--disable-component-update", url]
        log_path = os.path.join(self.home, f"{browser}.log")
        log = open(log_path, "a")
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                **real.as_user(self.client))
        log.close()
        # xdotool gives up with BadWindow when a window it looks at goes
        # away meanwhile, as browsers' windows do while they start: look again.
        deadline = time.monotonic() + 90
        window = []
        while not window and time.monotonic() < deadline and proc.poll() is None:
            window = self.display.run("xdotool", "search", "--sync", "--onlyvisible", "--name",
                                      f"^{PAGE_TITLE}.* ready", timeout=90).stdout.split()
        if not window:
            processes.stop_tree(proc)
            raise RuntimeError(f"{browser} showed no page:\n" + read_text(log_path)[-3000:])
        self.window = window[-1]
        return proc

    def click_page(self):
        """A real pointer click in the middle of the page's window. Returns
        the time of the click (CLOCK_MONOTONIC)."""
        geometry = self.display.run("xdotool", "getwindowgeometry", "--shell",
                                    self.window).stdout
        values = dict(line.split("=", 1) for line in geometry.split())
        x = int(values["X"]) + int(values["WIDTH"]) // 2
        y = int(values["Y"]) + int(values["HEIGHT"]) * 2 // 3
        self.display.run("xdotool", "windowactivate", "--sync", self.window)
        self.display.run("xdotool", "mousemove", "--sync", str(x + 1), str(y + 1))
        self.display.run("xdotool", "mousemove", "--sync", str(x), str(y))
        clicked = time.monotonic()
        self.display.run("xdotool", "click", "1")
        return clicked
