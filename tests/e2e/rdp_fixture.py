"""Real clients for the whole-launcher tests: a FreeRDP shadow server on
loopback with NLA and an account file of its own, the clicks on the
certificate window, and the SSH scaffolding (users, sshd, a launcher copy the
desktop user can run) shared by the tests that run several real sessions."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import processes
import sshd_fixture as real
from harness import (LAUNCHER, SETTINGS, Vault, XDisplay, base_fixture, gtk_probe_env,
                     make_link)

DISPLAY_TOOLS = ("Xvfb", "openbox", "xdotool", "xwininfo")
# The programs of each FreeRDP version under Debian's names: FreeRDP 3 takes
# a suffix of its own, so that it installs beside FreeRDP 2 (Debian 12 with
# backports); Debian 13 has FreeRDP 3 alone.
FREERDP_PROGRAMS = {2: ("xfreerdp", "freerdp-shadow-cli", "winpr-hash"),
                    3: ("xfreerdp3", "freerdp-shadow-cli3", "winpr-hash3")}
# A server the test could not stop (the test process killed outright) does
# not linger for long.
LINGER = "600"


class FreeRdp:
    """One installed FreeRDP version: its X11 client, its shadow server, its
    winpr-hash, and what its client does differently."""

    def __init__(self, version, client, shadow, winpr_hash):
        self.version, self.client, self.shadow, self.winpr_hash = version, client, shadow, winpr_hash

    def __repr__(self):
        return f"FreeRDP {self.version} ({self.client})"

    def stored_certificate(self, home, port):
        """Whether this client stored the certificate of 127.0.0.1:PORT for
        good in HOME: FreeRDP 2 in one known_hosts2 file, FreeRDP 3 in a
        file of its own per server."""
        config = os.path.join(home, ".config", "freerdp")
        if self.version == 2:
            return f"127.0.0.1 {port} " in processes.read_or_empty(
                os.path.join(config, "known_hosts2"))
        return os.path.exists(os.path.join(config, "server", f"127.0.0.1_{port}.pem"))


def installed_freerdp():
    """{version: FreeRdp} for every FreeRDP whose client, shadow server and
    winpr-hash are all installed. GATEHOP_TEST_FREERDP (e.g. "3") keeps only
    the versions it lists, to see on one machine what another release has."""
    wanted = os.environ.get("GATEHOP_TEST_FREERDP")
    found = {}
    for version, names in FREERDP_PROGRAMS.items():
        paths = [shutil.which(name) for name in names]
        if all(paths) and (not wanted or str(version) in wanted.split(",")):
            found[version] = FreeRdp(version, *paths)
    return found


def missing_tools(tools=DISPLAY_TOOLS):
    return [t for t in tools if shutil.which(t) is None]


def missing_freerdp(version=None):
    """Why tests needing FreeRDP (of `version`, or any) cannot run: "" when
    they can."""
    missing = missing_tools()
    installed = installed_freerdp()
    if version is None and not installed:
        missing.append("a FreeRDP client, shadow server and winpr-hash (" +
                       " or ".join("/".join(names) for names in FREERDP_PROGRAMS.values()) + ")")
    elif version is not None and version not in installed:
        missing.append("FreeRDP %d (%s)" % (version, ", ".join(FREERDP_PROGRAMS[version])))
    return ("missing: " + ", ".join(missing)) if missing else ""


def write_certificate(folder, issuer, subject):
    """shadow.crt and shadow.key in `folder`: a certificate for `subject`
    signed by a throwaway authority named `issuer`, as a server or a man in the
    middle may present. A name is a common name, or a list of common name and
    organisational units (64 characters each); they may hold anything, line
    ends included."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    def name(parts):
        parts = [parts] if isinstance(parts, str) else parts
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, parts[0])] +
                         [x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, unit)
                          for unit in parts[1:]])

    authority = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(name(subject))
                   .issuer_name(name(issuer)).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=30))
                   .sign(authority, hashes.SHA256()))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "shadow.crt"), "wb") as f:
        f.write(certificate.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, "shadow.key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))


class RdpServer:
    """freerdp-shadow-cli on 127.0.0.1 and a free port, sharing an Xvfb of its
    own, admitting DOMAIN\\USER with PASSWORD (NLA against a SAM file); a
    plain USER when `domain` is None. `freerdp` is the installed FreeRdp
    whose server runs. `certificate`, (issuer, subject) as write_certificate
    takes them, gives the server a certificate of those names instead of the
    one it makes itself."""

    def __init__(self, user, domain, password, freerdp, certificate=None):
        self.freerdp = freerdp
        self.shadow, winpr_hash = freerdp.shadow, freerdp.winpr_hash
        self.dir = tempfile.mkdtemp(prefix="gatehop-rdp-server-")
        self.sam = os.path.join(self.dir, "rdp.sam")
        with open(self.sam, "w") as f:
            domain_args = ["-d", domain] if domain is not None else []
            subprocess.run([winpr_hash, "-u", user, "-p", password, *domain_args, "-f", "sam"],
                           stdout=f, check=True)
        os.makedirs(os.path.join(self.dir, "home"))
        if certificate:
            # Where the shadow server takes its certificate and key from.
            write_certificate(os.path.join(self.dir, "home", ".config", "freerdp", "shadow"),
                              *certificate)
        self.log_path = os.path.join(self.dir, "server.log")
        self.screen = XDisplay(window_manager=False)
        self.port = real.free_port()
        self.proc = None
        try:
            self.start()
        except Exception:
            self.stop()
            raise

    def start(self):
        """Starts the server (again) on the same port. A port whose old socket
        is still being torn down can refuse the new one for a moment."""
        for _ in range(3):
            with open(self.log_path, "a") as log:
                self.proc = subprocess.Popen(
                    ["timeout", LINGER, self.shadow, "/bind-address:127.0.0.1",
                     f"/port:{self.port}", f"/sam-file:{self.sam}", "/sec:nla"],
                    env=dict(os.environ, HOME=os.path.join(self.dir, "home"), **self.screen.env),
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            if XDisplay.wait_for(lambda: self.proc.poll() is not None or self.listening(), 15) \
                    and self.proc.poll() is None:
                return
            self.kill()
        raise RuntimeError("the shadow server does not listen (" + self.screen.state() + "): " +
                           self.log()[-2000:])

    def listening(self):
        return processes.listens(self.proc.pid, self.port)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """Ends the server at once, as a server going away would."""
        if self.running():
            processes.stop_process(self.proc)

    def log(self):
        return processes.read_or_empty(self.log_path)

    def stop(self):
        self.kill()
        self.screen.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def exclusive_rdp_account(fixture, port, user, password):
    """`fixture` (a base vault fixture) with account 8, named `user` and
    holding `password`, on target 4: the shadow server on `port`, "exclusive
    only". Returns the fixture."""
    fixture["targets"]["4"].update({
        "name": f"127.0.0.1:{port}", "permitted_checkout_types": "exclusive only",
        "max_exclusive_duration": 60})
    fixture["accounts"]["8"]["name"] = user
    fixture["credentials"]["8"] = [["password", password]]
    return fixture


class RdpTestCase(unittest.TestCase):
    """A test class's own shadow server, admitting `server_account` (user,
    domain, password) with `server_freerdp`'s server, and an X display for
    the client; `server_certificate` as RdpServer takes it. A test finds the
    server running again when an earlier one ended it."""
    server_account = None
    server_freerdp = None
    server_certificate = None

    @classmethod
    def setUpClass(cls):
        user, domain, password = cls.server_account
        cls.server = RdpServer(user, domain, password, cls.server_freerdp,
                               certificate=cls.server_certificate)
        cls.addClassCleanup(cls.server.stop)
        cls.display = XDisplay()
        cls.addClassCleanup(cls.display.stop)

    def setUp(self):
        if not self.server.running():
            self.server.start()


class RdpLaunchTestCase(RdpTestCase):
    """An RdpTestCase whose tests start the launcher on the test display
    against a development vault whose RDP target is the test's server. Each
    test has a scratch folder of its own, `dir` (readable by other users: a
    test may watch from another account)."""

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="gatehop-rdp-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def exclusive_vault(self, user, password, settings=None, tokens=None):
        """A vault whose account 8, named `user` and holding `password`, is on
        target 4 (this server, "exclusive only"); `settings` and `tokens`
        replace the base fixture's."""
        fixture = exclusive_rdp_account(base_fixture(), self.server.port, user, password)
        if settings is not None:
            fixture["settings"] = settings
        if tokens is not None:
            fixture["tokens"] = tokens
        vault = Vault(fixture=fixture)
        self.addCleanup(vault.stop)
        return vault

    def launch(self, vault, client, press, home=None, extra_env=None, **link):
        """The launcher with `client` as its RDP client, on the test display,
        for a link to account 8 (transparent unless `link` says otherwise);
        `press` the buttons the GTK probe presses (";" between labels). A new
        home unless `home` is given; its output goes to `out_path`."""
        name = f"{os.path.basename(client)}-{len(os.listdir(self.dir))}"
        self.home = home or os.path.join(self.dir, name)
        os.makedirs(os.path.join(self.home, ".config", "vexo"), exist_ok=True)
        with open(os.path.join(self.home, ".config", "vexo", "gatehop_default.conf"), "w") as f:
            f.write(f"[RDP CLIENT]\nFullpath = {client}\n")
        self.probe_log = os.path.join(self.dir, name + "-windows.log")
        self.out_path = os.path.join(self.dir, name + ".out")
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "LD_LIBRARY_PATH")}
        env.update(self.display.env)
        env.update(gtk_probe_env(self.probe_log, press), HOME=self.home, GATEHOP_SETTINGS=SETTINGS)
        env.update(extra_env or {})
        link = dict({"account_id": 8, "transparent": True, "verify_cert": 0}, **link)
        with open(self.out_path, "w") as out:
            proc = subprocess.Popen([LAUNCHER, make_link(vault.url, **link)], env=env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
        self.addCleanup(processes.stop_tree, proc)
        return proc

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()



def wait_past_password(proc, timeout=30):
    """Until the launcher `proc` waits for its client's end alone: the password
    dialogue has stopped watching for a refused password (5 s after typing it
    without one) and counts the session as running. A session ended before
    that counts as a failed login."""
    return processes.wait_until_waiting_without_time_limit(proc.pid, timeout)

# Centres of the certificate window's buttons, from its top left corner.
CERTIFICATE_BUTTONS = {"Yes": 95, "Temporarily yes": 200, "No": 306}
CERTIFICATE_BUTTON_ROW = 59


def answer_certificate(display, button, timeout=30):
    """Waits for the certificate window and presses `button` with a real
    click. Returns False when no window came."""
    window = display.find_window("^vexo$", timeout)
    if window is None:
        return False
    info = display.run("xwininfo", "-id", window).stdout
    left = int(re.search(r"Absolute upper-left X:\s*(-?\d+)", info).group(1))
    top = int(re.search(r"Absolute upper-left Y:\s*(-?\d+)", info).group(1))
    display.click(left + CERTIFICATE_BUTTONS[button], top + CERTIFICATE_BUTTON_ROW)
    return True


def dismiss_box(display, window):
    """Presses the one button of a GTK message box (bottom right) with a
    real click; the keyboard if the click missed."""
    geometry = display.run("xdotool", "getwindowgeometry", window).stdout
    x, y = map(int, re.search(r"Position: (-?\d+),(-?\d+)", geometry).groups())
    w, h = map(int, re.search(r"Geometry: (\d+)x(\d+)", geometry).groups())
    display.click(x + w - 40, y + h - 25)
    if not display.wait_for(lambda: display.run("xwininfo", "-id", window).returncode != 0
                            or "IsViewable" not in display.run("xwininfo", "-id", window).stdout,
                            10):
        display.run("xdotool", "windowactivate", "--sync", window, "key", "Return")
        return False
    return True


TARGET_USER = "gatehoptest"     # the account the SSH sessions log in to
CLIENT_USER = "gatehopclient"   # the desktop user who clicks the link


class RealSsh:
    """Everything a real SSH login through the launcher needs, for a test
    class: the users lock held, a target user with a password, an authorized
    key and a login profile, a desktop user whose home is a scratch folder, a
    private sshd, and a copy of the launcher that user can run."""

    def __init__(self, profile, cleanups):
        """`cleanups` is the class's addClassCleanup; everything made here is
        handed to it as soon as it exists."""
        self.lock = real.lock_users()
        cleanups(self.lock.close)
        self.scratch = tempfile.mkdtemp(prefix="gatehop-ssh-scaffold-")
        cleanups(shutil.rmtree, self.scratch, True)
        os.chmod(self.scratch, 0o755)

        self.launcher, self.settings, self.sanitizer_env = real.launcher_copy(
            self.scratch, LAUNCHER, SETTINGS)

        import secrets
        self.password = secrets.token_urlsafe(15)
        cleanups(real.remove_user, TARGET_USER)
        self.target = real.ensure_user(TARGET_USER, password=self.password)
        self.key, public_key = real.key_pair(self.scratch)
        real.write_owned(os.path.join(self.target.pw_dir, ".ssh", "authorized_keys"),
                         public_key + "\n", self.target)
        real.write_owned(os.path.join(self.target.pw_dir, ".bash_profile"), profile, self.target)

        cleanups(real.remove_user, CLIENT_USER)
        self.client = real.ensure_user(CLIENT_USER, home=os.path.join(self.scratch, "home"))
        self.home = self.client.pw_dir

        self.sshd = real.Sshd(allow_user=TARGET_USER)
        cleanups(self.sshd.stop)

    def vault_fixture(self, credentials):
        """The base vault whose SSH target is this sshd, its host key pinned,
        and whose SSH account holds `credentials`."""
        fixture = base_fixture()
        fixture["targets"]["3"].update(
            name=f"127.0.0.1:{self.sshd.port}",
            target_data={"host_key": self.sshd.host_key("ed25519")})
        fixture["credentials"]["7"] = credentials
        return fixture

    def empty_home(self):
        for name in os.listdir(self.home):
            path = os.path.join(self.home, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)

    def launcher_env(self, agent):
        return {"PATH": real.SEARCH_PATH, "HOME": self.home, "USER": CLIENT_USER,
                "LOGNAME": CLIENT_USER, "SSH_AUTH_SOCK": agent.sock,
                "GATEHOP_SETTINGS": self.settings, "LANG": "C.UTF-8", **self.sanitizer_env}

    def start_launcher(self, link, agent, **popen):
        """The launcher as the desktop user, no terminal, output captured."""
        return subprocess.Popen([self.launcher, link], env=self.launcher_env(agent),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                **real.as_user(self.client), **popen)
