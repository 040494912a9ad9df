"""The vault behind what a managed network puts in front of it: an HTTP
proxy (tinyproxy) named by the settings file, by libcurl's variables or by
the desktop's PAC file; a company certificate authority (made here with
openssl) named by CA_FILE; a proxy that refuses or wants a password, and
squid spoken to over TLS wanting Basic authentication. A run
makes one connection through the proxy, and no secret reaches the proxy's
log, a file or an argv."""

import glob
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

import sshd_fixture as real
from harness import SETTINGS, TOKEN, LauncherTestCase, make_link, read_text, run_launcher
from processes import stop_process

PASSWORD = "Pw-ssh-7"  # account 7's, checked out by a transparent login
PROXY_PASSWORD = "Pw-proxy-41"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TinyProxy:
    """tinyproxy on loopback in the foreground, with a log of its own.
    `basic_auth` is (user, password); `connect_ports` the only ports it
    tunnels to (all when None)."""

    def __init__(self, basic_auth=None, connect_ports=None):
        self.dir = tempfile.mkdtemp(prefix="gatehop-proxy-")
        self.log_path = os.path.join(self.dir, "tinyproxy.log")
        for _ in range(10):
            self.port = free_port()
            lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 30",
                     f'LogFile "{self.log_path}"', "LogLevel Info", "MaxClients 20",
                     "Allow 127.0.0.1"]
            if basic_auth:
                lines.append(f"BasicAuth {basic_auth[0]} {basic_auth[1]}")
            for port in connect_ports or ():
                lines.append(f"ConnectPort {port}")
            conf = os.path.join(self.dir, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write("\n".join(lines) + "\n")
            if os.path.exists(self.log_path):
                os.unlink(self.log_path)
            self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            real.wait_for(lambda: self.proc.poll() is not None or
                          "Accepting connections" in self.log(), "tinyproxy to listen")
            if self.proc.poll() is None:
                break
        else:
            raise RuntimeError("tinyproxy did not start: " + self.log())
        self.url = f"http://127.0.0.1:{self.port}"

    def log(self):
        return read_text(self.log_path) if os.path.exists(self.log_path) else ""

    def connections(self):
        """The connections clients made to the proxy."""
        return re.findall(r"Connect \(file descriptor \d+\)", self.log())

    def tunnels(self):
        """The targets of the CONNECT requests it got."""
        return re.findall(r"Request \(file descriptor \d+\): CONNECT (\S+)", self.log())

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


# Squid's helper that checks Basic credentials against an htpasswd file.
SQUID_BASIC_AUTH = "/usr/lib/squid/basic_ncsa_auth"


def find_squid():
    return shutil.which("squid", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


class Squid:
    """squid on loopback, in the foreground, spoken to over TLS with the
    company's certificate (`https_port`) and wanting Basic authentication of
    `user` (password PROXY_PASSWORD). `persistent` False makes it close the
    client's connection after every answer, the 407 included, as tinyproxy
    and some company proxies do."""

    def __init__(self, authority, user, persistent=True):
        self.dir = tempfile.mkdtemp(prefix="gatehop-squid-")
        for name in ("vault.pem", "vault.key"):
            shutil.copy(authority.path(name), self.path(name))
        salt = "gatehop1"
        hashed = subprocess.run(["openssl", "passwd", "-6", "-salt", salt, "-stdin"],
                                input=PROXY_PASSWORD, capture_output=True, text=True,
                                check=True, timeout=60).stdout.strip()
        with open(self.path("passwd"), "w") as f:
            f.write(f"{user}:{hashed}\n")
        running_as_root = os.geteuid() == 0
        if running_as_root:
            # squid leaves root for its own user, which must read and write here.
            proxy_user = pwd.getpwnam("proxy")
            for name in [""] + os.listdir(self.dir):
                os.chown(self.path(name), proxy_user.pw_uid, proxy_user.pw_gid)
        for _ in range(10):
            self.port = free_port()
            lines = [
                f"https_port 127.0.0.1:{self.port} tls-cert={self.path('vault.pem')} "
                f"tls-key={self.path('vault.key')}",
                f"auth_param basic program {SQUID_BASIC_AUTH} {self.path('passwd')}",
                "auth_param basic realm gatehop test proxy",
                "acl authenticated proxy_auth REQUIRED",
                "http_access allow authenticated",
                "http_access deny all",
                "cache deny all",
                f"access_log stdio:{self.path('access.log')}",
                f"cache_log {self.path('cache.log')}",
                f"pid_filename {self.path('squid.pid')}",
                f"coredump_dir {self.dir}",
                "visible_hostname gatehop-test-proxy",
                "shutdown_lifetime 0 seconds",
                f"client_persistent_connections {'on' if persistent else 'off'}",
            ]
            if running_as_root:
                lines.append("cache_effective_user proxy")
            with open(self.path("squid.conf"), "w") as f:
                f.write("\n".join(lines) + "\n")
            for name in ("cache.log", "access.log"):
                if os.path.exists(self.path(name)):
                    os.unlink(self.path(name))
            self.proc = subprocess.Popen([find_squid(), "-N", "-f", self.path("squid.conf")],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)
            real.wait_for(lambda: self.proc.poll() is not None or
                          "Accepting HTTPS Socket connections" in self.cache_log(),
                          "squid to listen")
            if self.proc.poll() is None:
                break
        else:
            raise RuntimeError("squid did not start: " + self.cache_log())
        self.url = f"https://127.0.0.1:{self.port}"

    def path(self, name):
        return os.path.join(self.dir, name)

    def cache_log(self):
        return read_text(self.path("cache.log")) if os.path.exists(self.path("cache.log")) else ""

    def log(self):
        """The access log, then the cache log."""
        access = self.path("access.log")
        return (read_text(access) if os.path.exists(access) else "") + self.cache_log()

    def tunnels(self):
        """(target, user) of the tunnels it made, once each has ended."""
        return re.findall(r" TCP_TUNNEL/200 \d+ CONNECT (\S+) (\S+) ", self.log())

    def refusals(self):
        """How many CONNECTs it answered with a 407."""
        return len(re.findall(r" TCP_DENIED/407 \d+ CONNECT ", self.log()))

    def stop(self):
        # SIGTERM would have it wait for its next second to end: squid and
        # its authentication helpers, at once.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class CompanyAuthority:
    """A certificate authority of the test's own and a certificate it signed
    for the vault (127.0.0.1 and localhost)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="gatehop-ca-")
        self.ca = self.path("ca.pem")
        self.cert = self.path("vault.pem")
        self.key = self.path("vault.key")
        ext = self.path("vault.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        self.openssl("req", "-x509", *ec, "-keyout", self.path("ca.key"), "-out", self.ca,
                     "-days", "2", "-subj", "/CN=Gatehop Test Company CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign")
        self.openssl("req", *ec, "-keyout", self.key, "-out", self.path("vault.csr"),
                     "-subj", "/CN=127.0.0.1")
        self.openssl("x509", "-req", "-in", self.path("vault.csr"), "-CA", self.ca, "-CAkey",
                     self.path("ca.key"), "-CAcreateserial", "-out", self.cert, "-days", "2",
                     "-extfile", ext)

    def path(self, name):
        return os.path.join(self.dir, name)

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(shutil.which("tinyproxy") and shutil.which("openssl"),
                     "tinyproxy or openssl is not installed")
class CorporateNetworkTestCase(LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        cls.authority = CompanyAuthority()

    @classmethod
    def tearDownClass(cls):
        cls.authority.cleanup()

    def setUp(self):
        super().setUp()
        self.scratch = tempfile.mkdtemp(prefix="gatehop-corp-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def company_vault(self):
        return self.vault(cert=(self.authority.cert, self.authority.key))

    def proxy(self, **kwargs):
        p = TinyProxy(**kwargs)
        self.addCleanup(p.stop)
        return p

    def settings(self, *lines, ca_file=True):
        """The development settings with `lines` added (CA_FILE naming the
        company's authority unless told not to), in a file only its owner
        can write."""
        text = read_text(SETTINGS)
        if ca_file:
            lines = (f"CA_FILE={self.authority.ca}",) + lines
        path = os.path.join(self.scratch, f"gatehop-{len(os.listdir(self.scratch))}.conf")
        with open(path, "w") as f:
            f.write(text + "".join(line + "\n" for line in lines))
        os.chmod(path, 0o600)
        return path

    def login(self, vault_url, settings, env=None, wrap=()):
        """A transparent SSH login (account 7, target 3) with stand-in
        clients: the run, and what the clients got."""
        rec = self.recorder()
        link = make_link(vault_url, account_id=7, target_id=3, transparent=True)
        full_env = dict(rec.env(), **(env or {}))
        r = run_launcher([link], self.home, full_env, settings=settings, wrap=wrap)
        return r, rec.runs()

    def assert_logged_in(self, r, runs):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([run["argv"][0].rsplit("/", 1)[-1] for run in runs][-1:], ["ssh"], runs)

    def assert_no_secret(self, *texts):
        for text in texts:
            for secret in (TOKEN, PASSWORD, PROXY_PASSWORD):
                self.assertNotIn(secret, text)


class ThroughAProxy(CorporateNetworkTestCase):
    def test_the_settings_proxy_carries_the_run_on_one_connection(self):
        vault = self.company_vault()
        proxy = self.proxy()
        r, runs = self.login(vault.url, self.settings(f"PROXY={proxy.url}"))
        self.assert_logged_in(r, runs)
        # whoami, account, target, settings, checkout and check-in: one
        # tunnel for all.
        self.assertGreaterEqual(len(vault.paths()), 5, vault.paths())
        real.wait_for(lambda: proxy.tunnels(), "the proxy's log")
        self.assertEqual(proxy.tunnels(), [f"127.0.0.1:{vault.port}"], proxy.log())
        self.assertEqual(len(proxy.connections()), 1, proxy.log())
        self.assert_no_secret(proxy.log(), r.stdout, r.stderr)

    def test_which_proxy_by_settings_and_environment(self):
        vault = self.company_vault()
        proxy = self.proxy()
        rows = [
            # name, settings lines, environment, through the proxy
            ("https_proxy", (), {"https_proxy": proxy.url}, True),
            ("ALL_PROXY", (), {"ALL_PROXY": proxy.url}, True),
            ("PROXY=DIRECT over https_proxy", ("PROXY=DIRECT",), {"https_proxy": proxy.url}, False),
            ("no_proxy names the vault", (), {"https_proxy": proxy.url, "no_proxy": "127.0.0.1"},
             False),
            ("http_proxy is not for an https vault", (), {"http_proxy": proxy.url}, False),
        ]
        for name, lines, env, through in rows:
            with self.subTest(name):
                before = len(proxy.tunnels())
                r, runs = self.login(vault.url, self.settings(*lines), env)
                self.assert_logged_in(r, runs)
                if through:
                    real.wait_for(lambda: len(proxy.tunnels()) > before, "the proxy's log")
                self.assertEqual(len(proxy.tunnels()) - before, 1 if through else 0, proxy.log())


@unittest.skipUnless(find_squid() and os.path.exists(SQUID_BASIC_AUTH),
                     "squid (with TLS: squid-openssl) is not installed")
class ThroughATlsProxy(CorporateNetworkTestCase):
    """Basic authentication to squid over TLS: the password travels in the
    environment only, and to the proxy inside TLS; the proxy's certificate
    is the company's, trusted through CA_FILE."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keeps_connection = Squid(cls.authority, "alice")
        cls.closes_connection = Squid(cls.authority, "alice", persistent=False)

    @classmethod
    def tearDownClass(cls):
        cls.keeps_connection.stop()
        cls.closes_connection.stop()
        super().tearDownClass()

    def test_basic_authentication_over_tls_to_the_proxy(self):
        vault = self.company_vault()
        rows = [
            ("a proxy that keeps the connection after its 407", self.keeps_connection),
            # libcurl 8.14 to 8.20 makes no TLS handshake again after such a
            # 407; the launcher then sends the credentials at once.
            ("a proxy that closes the connection after its 407", self.closes_connection),
        ]
        for name, proxy in rows:
            with self.subTest(name):
                with_password = proxy.url.replace("://", f"://alice:{PROXY_PASSWORD}@")
                tunnels, refusals = len(proxy.tunnels()), proxy.refusals()
                calls = len(vault.paths())
                r, runs = self.login(vault.url, self.settings(), {"https_proxy": with_password})
                self.assert_logged_in(r, runs)
                # Every call reached the vault once: the checkout was not sent twice.
                made = vault.paths()[calls:]
                self.assertEqual(len(made), len(set(made)), made)
                self.assertIn("POST", [method for method, _ in made], made)
                real.wait_for(lambda: len(proxy.tunnels()) > tunnels, "the proxy's log")
                # One tunnel carried the whole run, after at most one 407.
                self.assertEqual(proxy.tunnels()[tunnels:],
                                 [(f"127.0.0.1:{vault.port}", "alice")], proxy.log())
                self.assertLessEqual(proxy.refusals() - refusals, 1, proxy.log())
                self.assert_no_secret(proxy.log(), r.stdout, r.stderr)


class RefusedByTheProxy(CorporateNetworkTestCase):
    def test_the_message_names_the_proxy(self):
        vault = self.company_vault()
        refusing = self.proxy(connect_ports=(443,))
        wants_password = self.proxy(basic_auth=("alice", PROXY_PASSWORD))
        closed = f"http://127.0.0.1:{free_port()}"
        with_password = wants_password.url.replace("://", f"://alice:{PROXY_PASSWORD}@")
        rows = [
            ("a proxy that refuses the vault's port", (f"PROXY={refusing.url}",), {},
             f"the proxy {refusing.url} refused the connection to the vault (status 403"),
            ("a proxy that is not there", (f"PROXY={closed}",), {}, f"through the proxy {closed}"),
            # Basic over plain HTTP would show the password to the network:
            # not sent, and the message says why.
            ("Basic authentication over plain HTTP", (), {"https_proxy": with_password},
             f"the proxy {wants_password.url} wants authentication the launcher cannot give"),
        ]
        for name, lines, env, says in rows:
            with self.subTest(name):
                r, runs = self.login(vault.url, self.settings(*lines), env)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(says, r.stdout + r.stderr)
                self.assertEqual(runs, [])
                self.assertEqual(vault.paths(), [])
                self.assert_no_secret(r.stdout, r.stderr, refusing.log(), wants_password.log())
        # Asked once and answered 407: libcurl did not try again with Basic,
        # which would have been a second request.
        self.assertEqual(len(wants_password.tunnels()), 1, wants_password.log())


class CompanyCertificateAuthority(CorporateNetworkTestCase):
    def test_ca_file_is_trusted_in_place_of_the_system_store(self):
        vault = self.company_vault()
        other = CompanyAuthority()
        self.addCleanup(other.cleanup)
        writable = os.path.join(self.scratch, "writable-ca.pem")
        shutil.copy(self.authority.ca, writable)
        os.chmod(writable, 0o666)
        rows = [
            # name, settings lines, CA_FILE of the company, the message
            ("CA_FILE names the company's authority", (), True, None),
            ("no CA_FILE: the system's store does not know it", (), False,
             "SSL certificate problem"),
            ("another authority", (f"CA_FILE={other.ca}",), False, "SSL certificate problem"),
            ("a CA_FILE others can write", (f"CA_FILE={writable}",), False,
             f"CA_FILE {writable} can be written by other users"),
        ]
        for name, lines, company, says in rows:
            with self.subTest(name):
                r, runs = self.login(vault.url, self.settings(*lines, ca_file=company))
                if says is None:
                    self.assert_logged_in(r, runs)
                    continue
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(says, r.stdout + r.stderr)
                self.assertEqual(runs, [])

    def test_check_names_proxy_and_authorities_and_tries_the_path(self):
        vault = self.company_vault()
        proxy = self.proxy()
        settings = self.settings(f"PROXY={proxy.url}", f"VAULT_ORIGINS={vault.url}",
                                 "REQUIRE_CERT_VERIFICATION=yes")
        r = run_launcher(["--check", vault.url], self.home, settings=settings)
        where = f"https://127.0.0.1:{vault.port}"
        self.assertIn(f"ok      CA store: CA_FILE {self.authority.ca}, in place of the system's "
                      "authorities", r.stdout)
        self.assertIn(f"ok      vault proxy: {where} is reached through {proxy.url} (settings: "
                      f"PROXY={proxy.url})", r.stdout)
        self.assertIn(f"ok      vault TLS: {where}: handshake and certificate verified", r.stdout)
        real.wait_for(lambda: proxy.tunnels(), "the proxy's log")
        self.assertEqual(proxy.tunnels(), [f"127.0.0.1:{vault.port}"])


PAC = """function FindProxyForURL(url, host) {
  if (host == "127.0.0.1") return "PROXY 127.0.0.1:%d";
  return "DIRECT";
}
"""


def gio_reads_desktop_proxies():
    """glib-networking's GNOME proxy module, its PAC runner and a session
    bus to start it on."""
    return bool(shutil.which("dbus-run-session") and os.path.exists("/usr/libexec/glib-pacrunner")
                and glob.glob("/usr/lib/*/gio/modules/libgiognomeproxy.so"))


@unittest.skipUnless(gio_reads_desktop_proxies(),
                     "glib-networking (GIO's proxy resolver and PAC runner) or dbus is not installed")
class TheDesktopsProxy(CorporateNetworkTestCase):
    """GNOME's proxy settings, in a key file of the test's home
    (GSETTINGS_BACKEND=keyfile), read through GIO; a PAC file runs in GIO's
    PAC runner on a session bus of the run's own."""

    def desktop(self, settings_text):
        folder = os.path.join(self.home.path, ".config", "glib-2.0", "settings")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "keyfile"), "w") as f:
            f.write(settings_text)
        return {"XDG_CURRENT_DESKTOP": "GNOME", "GSETTINGS_BACKEND": "keyfile"}

    def test_a_pac_file_sends_the_vault_through_the_proxy_and_another_host_direct(self):
        vault = self.company_vault()
        proxy = self.proxy()
        pac = os.path.join(self.scratch, "proxy.pac")
        with open(pac, "w") as f:
            f.write(PAC % proxy.port)
        env = self.desktop(f"[system/proxy]\nmode='auto'\nautoconfig-url='file://{pac}'\n"
                           "ignore-hosts=@as []\n")
        settings = self.settings()
        rows = [("the vault by address: the PAC file's proxy", "127.0.0.1", 1),
                ("the vault by name: direct", "localhost", 0)]
        for name, host, tunnels in rows:
            with self.subTest(name):
                before = len(proxy.tunnels())
                r, runs = self.login(f"https://{host}:{vault.port}", settings, env,
                                     wrap=("dbus-run-session", "--"))
                self.assert_logged_in(r, runs)
                if tunnels:
                    real.wait_for(lambda: len(proxy.tunnels()) > before, "the proxy's log")
                self.assertEqual(len(proxy.tunnels()) - before, tunnels, proxy.log())
        check = run_launcher(["--check", vault.url], self.home, env, settings=settings,
                             wrap=("dbus-run-session", "--"))
        self.assertIn(f"vault proxy: https://127.0.0.1:{vault.port} is reached through "
                      f"http://127.0.0.1:{proxy.port} (PAC: PAC file file://{pac})", check.stdout)

    def test_a_proxy_turned_on_between_two_clicks(self):
        # "No proxy" is kept for the next run, which then loads nothing of
        # GIO, until the settings' files change.
        vault = self.company_vault()
        proxy = self.proxy()
        settings = self.settings()
        kept = os.path.join(self.home.runtime(), "vexo", "desktop-proxy-none")
        env = self.desktop("[system/proxy]\nmode='none'\n")
        for _ in range(2):
            r, runs = self.login(vault.url, settings, env)
            self.assert_logged_in(r, runs)
            self.assertTrue(os.path.exists(kept))
        self.desktop(f"[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
                     f"[system/proxy/https]\nhost='127.0.0.1'\nport={proxy.port}\n")
        r, runs = self.login(vault.url, settings, env)
        self.assert_logged_in(r, runs)
        real.wait_for(lambda: proxy.tunnels(), "the proxy's log")
        self.assertEqual(proxy.tunnels(), [f"127.0.0.1:{vault.port}"], proxy.log())

    def test_manual_settings_and_their_order_after_the_environment(self):
        vault = self.company_vault()
        proxy = self.proxy()
        env = self.desktop(f"[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
                           f"[system/proxy/https]\nhost='127.0.0.1'\nport={proxy.port}\n")
        rows = [
            ("the desktop's proxy", (), {}, 1),
            ("PROXY=DIRECT before the desktop", ("PROXY=DIRECT",), {}, 0),
            ("no_proxy in the environment before the desktop", (), {"no_proxy": "127.0.0.1"}, 0),
            ("no desktop session: not asked", (), {"XDG_CURRENT_DESKTOP": ""}, 0),
        ]
        for name, lines, more, tunnels in rows:
            with self.subTest(name):
                before = len(proxy.tunnels())
                r, runs = self.login(vault.url, self.settings(*lines), dict(env, **more))
                self.assert_logged_in(r, runs)
                if tunnels:
                    real.wait_for(lambda: len(proxy.tunnels()) > before, "the proxy's log")
                self.assertEqual(len(proxy.tunnels()) - before, tunnels, proxy.log())
