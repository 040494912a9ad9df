"""Shared pieces of the end-to-end tests: the development vault on loopback,
links, a home folder of the test's own, stand-in clients, and the built
launcher run the way a desktop runs it (no terminal input)."""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(ROOT, "tools")
sys.path.insert(0, os.path.join(TOOLS, "devvault"))

import vexocrypto  # noqa: E402
from h2front import Http2Front  # noqa: E402
from processes import read_json_lines, read_or_empty, stop_process  # noqa: E402

# An SSH login stays in the launcher whatever terminal emulator the machine
# has installed: every environment a test derives from this process's own
# gets it. The hand-over to a terminal has tests of its own
# (test_terminal_handover.py), which take it out.
os.environ["GATEHOP_TERMINAL"] = "none"

BUILD_DIR = os.environ.get("GATEHOP_BUILD_DIR", os.path.join(ROOT, "build"))
LAUNCHER = os.path.join(BUILD_DIR, "gatehop_linux")
DEVVAULT = os.path.join(TOOLS, "devvault", "devvault.py")
SETTINGS = os.path.join(TOOLS, "devvault", "dev-settings.conf")
STAND_INS = os.path.join(HERE, "stand_ins")
PYTHON = "/usr/bin/python3"
KEYS = vexocrypto.load_keys(SETTINGS)
TOKEN = "e2e-token-alice"


def read_text(path):
    with open(path) as f:
        return f.read()


def built_with_sanitizers():
    """Whether the build under test is the sanitizer build."""
    cache = os.path.join(BUILD_DIR, "CMakeCache.txt")
    return os.path.exists(cache) and "GATEHOP_SANITIZE:BOOL=ON" in read_text(cache)


def pinned_files(vexo):
    """The pinned host-key files of runs in a home's vexo folder."""
    return [n for n in os.listdir(vexo) if n.startswith("known_hosts")] if os.path.isdir(vexo) else []


def base_fixture():
    """A vault with one user, an SSH and an RDP target, and their accounts."""
    return {
        "tokens": {TOKEN: "alice"},
        "users": {"alice": {"username": "alice", "provider": "local", "domain": "CORP",
                            "upn": "alice@local"}},
        "accounts": {
            "7": {"id": 7, "name": "gatehoptest", "target": 3},
            "8": {"id": 8, "name": "Administrator", "target": 4},
        },
        "targets": {
            "3": {"name": "ssh.example.test", "target_type": "linux", "use_brelt": "default",
                  "permitted_checkout_types": "exclusive only", "max_exclusive_duration": 60},
            "4": {"name": "rdp.example.test", "target_type": "windows", "use_brelt": "default",
                  "permitted_checkout_types": "multiple"},
        },
        "settings": {"USE_BRELT": "no"},
        "credentials": {"7": [["password", "Pw-ssh-7"]], "8": [["password", "Pw-rdp-8"]]},
        "faults": [],
    }


def make_link(url, token=TOKEN, account_id=None, target_id=None, transparent=False,
              verify_cert=None, extra=(), plain=False):
    items = [f"token={token}", f"keystow_url={url}"]
    if account_id is not None:
        items.append(f"account_id={account_id}")
    if target_id is not None:
        items.append(f"target_id={target_id}")
    if transparent:
        items.append("transparent_credential=true")
    if verify_cert is not None:
        items.append(f"verify_cert={verify_cert}")
    items.extend(extra)
    text = "+".join(items)
    if plain:
        return "vexo://" + text
    return "vexo://" + vexocrypto.encrypt_link_payload(KEYS, text) + "/"


class Vault:
    """The development vault in a process of its own, on a free port."""

    def __init__(self, fixture=None, http=False, faults=(), state_dir=None, bind="127.0.0.1",
                 cert=None):
        self.dir = tempfile.mkdtemp(prefix="gatehop-vault-")
        self.fixture_path = os.path.join(self.dir, "fixture.json")
        with open(self.fixture_path, "w") as f:
            json.dump(fixture if fixture is not None else base_fixture(), f)
        self.log_path = os.path.join(self.dir, "requests.log")
        port_file = os.path.join(self.dir, "port")
        cmd = [PYTHON, DEVVAULT, "--fixture", self.fixture_path, "--settings", SETTINGS,
               "--port", "0", "--port-file", port_file, "--log", self.log_path,
               "--state-dir", state_dir or self.dir, "--bind", bind]
        if http:
            cmd.append("--http")
        if cert:
            cmd += ["--cert", cert[0], "--key", cert[1]]
        for fault in faults:
            cmd += ["--fault", fault if isinstance(fault, str) else json.dumps(fault)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file) or not read_text(port_file).strip():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                err = self.proc.stderr.read().decode(errors="replace") if self.proc.stderr else ""
                raise RuntimeError("development vault did not start: " + err)
            time.sleep(0.02)
        self.port = int(read_text(port_file).strip())
        host = f"[{bind}]" if ":" in bind else bind
        self.url = f"{'http' if http else 'https'}://{host}:{self.port}"
        self.backend_url = self.url  # as Http2Vault's

    def requests(self):
        """The logged requests, oldest first."""
        return read_json_lines(self.log_path)

    def paths(self):
        return [(r["method"], r["path"]) for r in self.requests()]

    def stop(self):
        stop_process(self.proc)
        if self.proc.stderr:
            self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Http2Vault:
    """The development vault (plain HTTP) behind its HTTP/2 front (nghttpx,
    TLS, h2 by ALPN): `url` is the front's, `requests()` and `paths()` the
    vault's log, `front_requests()` the front's (with the client's port, one
    per connection, and the ALPN protocol), `backend_url` the vault's own
    (for its control endpoints)."""

    def __init__(self, **vault_kwargs):
        self.vault = Vault(http=True, **vault_kwargs)
        try:
            self.front = Http2Front(self.vault.port, state_dir=self.vault.dir)
        except BaseException:
            self.vault.stop()
            raise
        self.url = self.front.url
        self.backend_url = self.vault.url

    def requests(self):
        return self.vault.requests()

    def paths(self):
        return self.vault.paths()

    def front_requests(self):
        return self.front.requests()

    def stop(self):
        self.front.stop()
        self.vault.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Home:
    """A home folder of the test's own, with ~/.config/vexo/ files."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="gatehop-home-")
        self.vexo = os.path.join(self.path, ".config", "vexo")

    def runtime(self):
        """A runtime folder (XDG_RUNTIME_DIR) of the home's own, 0700."""
        path = os.path.join(self.path, ".run")
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def write_config(self, name, text):
        path = os.path.join(self.vexo, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Recorder:
    """Stand-in clients (ssh, xfreerdp, ssh-add) found through the search path.
    Each run appends its argv and environment to a JSON-lines file and exits
    with the next status of GATEHOP_STANDIN_STATUSES."""

    def __init__(self, statuses=(0,)):
        self.dir = tempfile.mkdtemp(prefix="gatehop-rec-")
        self.record = os.path.join(self.dir, "runs.jsonl")
        self.statuses = ",".join(str(s) for s in statuses)

    def env(self):
        # GATEHOP_TERMINAL=none: an SSH login stays in the launcher even with
        # a display and a terminal emulator installed; the hand-over to a
        # terminal has tests of its own (test_terminal_handover.py).
        return {"GATEHOP_RECORD": self.record, "GATEHOP_STANDIN_STATUSES": self.statuses,
                "PATH": STAND_INS + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                "GATEHOP_TERMINAL": "none"}

    def runs(self):
        return read_json_lines(self.record)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run_launcher(args, home=None, env=None, timeout=60, stdin=subprocess.DEVNULL,
                 settings=SETTINGS, wrap=()):
    """Runs the built launcher; `args` is the argument list after the program.
    `wrap` is a command that starts it (as `dbus-run-session --` does)."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    full_env["GATEHOP_SETTINGS"] = settings
    full_env["GATEHOP_TERMINAL"] = "none"  # see Recorder.env
    full_env.pop("LD_LIBRARY_PATH", None)
    # The journal of runs goes under the test's home folder.
    full_env.pop("XDG_STATE_HOME", None)
    if home is not None:
        full_env["HOME"] = home.path
        # What a run keeps for the next (TLS sessions, the desktop's "no
        # proxy") stays with the test's home.
        full_env["XDG_RUNTIME_DIR"] = home.runtime()
    if env:
        full_env.update(env)
    return subprocess.run(list(wrap) + [LAUNCHER] + list(args), env=full_env, stdin=stdin,
                          capture_output=True, timeout=timeout, text=True)


class LauncherTestCase(unittest.TestCase):
    """Gives each test a home folder and cleans up what it started."""

    def setUp(self):
        if not os.access(LAUNCHER, os.X_OK):
            self.fail(f"launcher not built at {LAUNCHER}")
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def vault(self, **kwargs):
        v = Vault(**kwargs)
        self.addCleanup(v.stop)
        return v

    def http2_vault(self, **kwargs):
        v = Http2Vault(**kwargs)
        self.addCleanup(v.stop)
        return v

    def recorder(self, statuses=(0,)):
        r = Recorder(statuses)
        self.addCleanup(r.cleanup)
        return r


class XDisplay:
    """An Xvfb server of the test's own (with openbox when asked), found by
    the number Xvfb reports through -displayfd."""

    def __init__(self, window_manager=True, size="1280x1024x24"):
        # A random free number, retried when taken: letting Xvfb pick one
        # races with other X servers starting at the same moment. Readiness
        # is what our own server writes to -displayfd once it accepts
        # clients: asking the display (xdpyinfo) could be answered by another
        # server that took the number first while ours was failing.
        # -noreset: by default the server resets when its last client leaves,
        # and the reset closes every connection it has accepted by then
        # without a word, so a client that connects just as another one
        # disconnects fails to open the display. The shadow server does just
        # that (it opens the display once to look, closes it, opens it
        # again), and so does anything polled before the window manager is up.
        import random
        log_fd, self.log_path = tempfile.mkstemp(prefix="gatehop-xvfb-", suffix=".log")
        os.close(log_fd)
        for _ in range(30):
            number = random.randint(100, 4000)
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            ready_read, ready_write = os.pipe()
            try:
                with open(self.log_path, "ab") as log:
                    self.xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", size,
                                                  "-nolisten", "tcp", "-noreset",
                                                  "-displayfd", str(ready_write)],
                                                 stdout=subprocess.DEVNULL, stderr=log,
                                                 pass_fds=(ready_write,))
            finally:
                os.close(ready_write)
            with os.fdopen(ready_read, "rb") as ready:
                announced = select.select([ready], [], [], 10)[0] and \
                    ready.readline().strip() == str(number).encode()
            if announced and self.xvfb.poll() is None:
                break
            if self.xvfb.poll() is None:
                self.xvfb.kill()
            self.xvfb.wait()
        else:
            raise RuntimeError("no Xvfb display could be started")
        self.name = f":{number}"
        self.env = {"DISPLAY": self.name}
        self.wm = None
        if window_manager:
            self.wm = subprocess.Popen(["openbox"], env=dict(os.environ, **self.env),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not self.wait_for(lambda: self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
                                 .stdout.find("window id") >= 0, 10):
                self.stop()
                raise RuntimeError(f"openbox did not take over {self.name}")

    def run(self, *cmd, timeout=20):
        return subprocess.run(list(cmd), env=dict(os.environ, **self.env), capture_output=True,
                              text=True, timeout=timeout)

    @staticmethod
    def wait_for(predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return False

    def find_window(self, name, timeout=15):
        """The id of the first visible window whose title matches `name` (a regex)."""
        found = []

        def look():
            r = self.run("xdotool", "search", "--onlyvisible", "--name", name)
            found[:] = r.stdout.split()
            return bool(found)

        return found[0] if self.wait_for(look, timeout) else None

    def click(self, x, y):
        """A real pointer click; the pointer is moved away first because
        mousemove --sync waits forever when it is already there."""
        self.run("xdotool", "mousemove", "--sync", "0", "0")
        self.run("xdotool", "mousemove", "--sync", str(x + 1), str(y + 1))
        self.run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def state(self):
        """What a failing test reports of its display: whether our Xvfb
        still runs, whether it answers, and what it wrote."""
        alive = self.xvfb.poll() is None
        answers = self.run("xdpyinfo").returncode == 0 if alive else False
        return (f"Xvfb {self.name} running: {alive}, answering: {answers}, "
                f"log: {read_text(self.log_path)[-1000:]!r}")

    def stop(self):
        for proc in (self.wm, self.xvfb):
            if proc:
                stop_process(proc)
        if os.path.exists(self.log_path):
            os.unlink(self.log_path)


# A GTK module of the test build, loaded into the launcher through GTK's own
# GTK_MODULES hook: it writes a line per window it maps (title, backend,
# position, size, texts) and can press a button by its label.
GTK_PROBE = os.path.join(BUILD_DIR, "gatehop_gtk_probe.so")


def gtk_probe_env(log_path, press=None):
    env = {"GTK_MODULES": GTK_PROBE, "GATEHOP_GTK_PROBE_LOG": log_path}
    if press:
        env["GATEHOP_GTK_PROBE_PRESS"] = press
    return env


def gtk_probe_windows(log_path):
    """[{"title", "backend", "texts"}] of the windows the probe saw."""
    windows = []
    for line in read_or_empty(log_path).splitlines():
        fields = line.split("\t")
        if len(fields) == 6 and fields[0] == "window":
            windows.append({"title": fields[1], "backend": fields[2], "texts": fields[5]})
    return windows
