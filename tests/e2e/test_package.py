"""The Debian package: built from this tree, checked by lintian, installed on
the machine, opened from a vexo:// link the way a desktop opens one (gio,
xdg-open) and purged again.

Installing needs root (CI runs as root). The test owns the package
gatehop-linux on the machine it runs on: it replaces an installed one and
purges it at the end. The package is built in a folder of its own under the
build folder, configured the way packaging/build-deb.sh configures it."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (BUILD_DIR, ROOT, SETTINGS, STAND_INS, Home, Recorder, Vault,
                     built_with_sanitizers, read_text)

PACKAGE = "gatehop-linux"
PACKAGING = os.path.join(ROOT, "packaging")
BUILD_DEB = os.path.join(PACKAGING, "build-deb.sh")
DEB_BUILD_DIR = os.path.join(BUILD_DIR, "package-test")
DESKTOP_ID = "org.gatehop.Launcher.desktop"
BUS_SERVICE = "/usr/share/dbus-1/services/org.gatehop.Launcher.service"
SCHEME = "x-scheme-handler/vexo"
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                           text=True).stdout.strip() if shutil.which("dpkg-architecture") else ""
MODULE = f"/usr/lib/{MULTIARCH}/gatehop/gatehop_gui.so"
BUS_MODULE = f"/usr/lib/{MULTIARCH}/gatehop/gatehop_bus.so"
INSTALLED_FILES = [
    "/usr/bin/gatehop_linux",
    MODULE,
    BUS_MODULE,
    BUS_SERVICE,
    "/usr/share/applications/" + DESKTOP_ID,
    "/usr/share/man/man1/gatehop_linux.1.gz",
    "/etc/vexo/gatehop.conf.example",
    "/usr/share/doc/gatehop-linux/copyright",
    "/usr/share/doc/gatehop-linux/changelog.Debian.gz",
    "/usr/share/doc/gatehop-linux/examples/firefox-policies.json",
    "/usr/share/doc/gatehop-linux/examples/chromium-vexo-links.json",
]
# Where a package, or a maintainer script run by root, could impose a default
# handler on users. Nothing here may change when the package is installed.
CHOICE_FILES = [
    "/etc/xdg/mimeapps.list",
    "/usr/share/applications/mimeapps.list",
    "/usr/local/share/applications/mimeapps.list",
    "/usr/share/applications/defaults.list",
]

# A terminal emulator as the launcher starts one for an SSH login
# ("x-terminal-emulator -e"): it runs the command after -e without a window
# and writes down what it ran.
TERMINAL_STAND_IN = """#!/usr/bin/python3
import json, os, shutil, subprocess, sys
args = sys.argv[1:]
command = args[args.index("-e") + 1:]
entry = {"argv": [os.path.basename(sys.argv[0])] + args,
         "program": shutil.which(command[0]) if command else None}
try:
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60)
    entry.update(status=run.returncode, stdout=run.stdout, stderr=run.stderr)
except Exception as e:
    entry.update(status=None, error=repr(e))
with open(os.environ["GATEHOP_TERMINAL_RECORD"], "a") as f:
    f.write(json.dumps(entry) + "\\n")
"""


def run(cmd, timeout=120, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **kwargs)


def digest(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def package_installed():
    r = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE])
    return r.returncode == 0 and "ok installed" in r.stdout


class PackagingSources(unittest.TestCase):
    """The desktop entry and the manual page as written, before any build."""

    def test_desktop_entry_is_valid_and_hands_over_the_link(self):
        path = os.path.join(PACKAGING, DESKTOP_ID)
        r = run(["desktop-file-validate", path])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        entry = dict(line.split("=", 1) for line in read_text(path).splitlines() if "=" in line)
        for key, value in [("Exec", "gatehop_linux --detach %u"), ("MimeType", SCHEME + ";"),
                           ("Terminal", "false"), ("NoDisplay", "true"),
                           ("DBusActivatable", "true")]:
            with self.subTest(key=key):
                self.assertEqual(entry.get(key), value)
        # The bus starts the installed launcher as its service.
        service = read_text(os.path.join(PACKAGING, "org.gatehop.Launcher.service")).splitlines()
        self.assertEqual(service, ["[D-BUS Service]", "Name=org.gatehop.Launcher",
                                   "Exec=/usr/bin/gatehop_linux --gapplication-service"])

    def test_manual_page_formats_without_warnings(self):
        page = os.path.join(PACKAGING, "gatehop_linux.1")
        env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
        r = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page], env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        text = run(["man", "-l", page], env=env).stdout
        for topic in ["GATEHOP_SETTINGS", "/etc/vexo/gatehop.conf", "gatehop_default.conf",
                      "known_hosts", "EXIT STATUS", "ENTER to continue"]:
            with self.subTest(topic=topic):
                self.assertIn(topic, text)


# A package is built on its own, the same in every build of the tests.
skip_under_sanitizers = unittest.skipIf(
    built_with_sanitizers(),
    "the package is built on its own, the same in every build: the release build's run covers it")


def build_package(script, build_dir, tools):
    """Builds a package with `script` into `build_dir` once `tools` are all
    there; returns the package's path."""
    for tool in tools:
        if not shutil.which(tool):
            raise RuntimeError(f"{tool} is missing: run scripts/install-deps.sh")
    r = run(["sh", script, build_dir], timeout=600, env=dict(os.environ, JOBS="2"))
    if r.returncode != 0:
        raise RuntimeError("building the package failed:\n" + r.stderr[-4000:])
    return r.stdout.strip().splitlines()[-1]


@unittest.skipIf(os.geteuid() != 0, "installing the package needs root")
@skip_under_sanitizers
class DebianPackage(unittest.TestCase):
    deb = None

    @classmethod
    def setUpClass(cls):
        cls.deb = build_package(BUILD_DEB, DEB_BUILD_DIR,
                                ["cpack", "dpkg-deb", "dpkg-shlibdeps", "apt-get", "lintian",
                                 "gio", "xdg-open", "xdg-mime", "update-desktop-database",
                                 "gzip"])

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), PACKAGE)
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        # Each entry a list of alternatives, names only.
        recommends = [[a.strip().split(" ")[0] for a in d.split("|")]
                      for d in self.field("Recommends").split(",")]
        # Debian 13 names these libraries with "t64" (64-bit time_t).
        for needed in [("libcurl4", "libcurl4t64"), ("libssl3", "libssl3t64"),
                       ("openssh-client",), ("sshpass",)]:
            with self.subTest(depends=needed[0]):
                self.assertTrue(set(needed) & set(depends), depends)
        # The launcher runs without GTK (console lines): GTK and what it
        # pulls in must not become hard dependencies through the module.
        for optional in ["libgtk-3-0", "libglib2.0-0", "libgdk-pixbuf-2.0-0", "libgtk-3-0t64",
                         "libglib2.0-0t64"]:
            with self.subTest(not_depends=optional):
                self.assertNotIn(optional, depends)
        # Nothing of FreeRDP is required, so a machine with only FreeRDP 3
        # (or none) installs the package; either version satisfies the
        # recommendation, FreeRDP 3 first.
        self.assertEqual([d for d in depends if "freerdp" in d or "winpr" in d], [])
        self.assertIn(["libgtk-3-0t64", "libgtk-3-0"], recommends)
        self.assertIn(["freerdp3-x11", "freerdp2-x11"], recommends)

    def test_lintian_finds_no_errors(self):
        # Warnings and the overridden tags are explained in
        # packaging/CMakeLists.txt; an error fails the package.
        # --tag-display-limit 0: every tag, with lintian 2.116 (Debian 12) and
        # 2.122 (13, which dropped --no-tag-display-limit) alike.
        r = run(["lintian", "--tag-display-limit", "0", self.deb], timeout=180)
        # 0, or 2 for a tag at the --fail-on level; anything else is lintian
        # failing to run (an unknown option, say), which finds nothing.
        self.assertIn(r.returncode, (0, 2), r.stderr)
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], r.stdout)

    def test_install_open_a_link_and_purge(self):
        installer_home = tempfile.mkdtemp(prefix="gatehop-installer-")
        self.addCleanup(shutil.rmtree, installer_home, ignore_errors=True)
        apt_env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", HOME=installer_home)
        choices_before = {path: digest(path) for path in CHOICE_FILES}
        # The folder stays when it holds the administrator's real settings.
        settings_dir_before = os.path.exists("/etc/vexo")

        def purge_if_left():
            if package_installed():
                run(["apt-get", "purge", "-y", "-q", PACKAGE], env=apt_env, timeout=180)
        self.addCleanup(purge_if_left)
        r = run(["apt-get", "install", "-y", "-q", "--no-install-recommends", self.deb],
                env=apt_env, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        listed = run(["dpkg", "-L", PACKAGE]).stdout.splitlines()
        for path in INSTALLED_FILES:
            with self.subTest(installed=path):
                self.assertIn(path, listed)
                self.assertTrue(os.path.isfile(path))
        self.assertEqual(run(["dpkg-query", "-W", "-f=${Conffiles}", PACKAGE]).stdout.split()[:1],
                         ["/etc/vexo/gatehop.conf.example"])
        self.assertEqual(os.stat("/etc/vexo/gatehop.conf.example").st_mode & 0o777, 0o644)
        self.assertEqual({path: digest(path) for path in CHOICE_FILES}, choices_before)
        self.assertEqual(os.listdir(installer_home), [],
                         "installing must not write the installing user's choices")

        self.check_module_is_found()
        # A link run loads nothing of GIO: the bus module is the service's.
        self.assertEqual(run(["ldd", "/usr/bin/gatehop_linux"]).stdout.count("libgio"), 0)

        with Vault(http=True) as vault:
            link = f"vexo://token=e2e-token-alice+keystow_url={vault.url}+account_id=7"
            # A graphical session: xdg-open hands links to their handler only
            # there, and the launcher opens a terminal for SSH only there.
            # Both merely look whether DISPLAY is set; nothing draws a window.
            openers = [
                ("gio", ["gio", "open", link], {"DISPLAY": ":4127"}),
                ("xdg-open", ["xdg-open", link], {"DISPLAY": ":4127"}),
                # GLib hands the link over the session bus, which starts the
                # installed service; the bus lives until the terminal ran.
                ("gio over the session bus",
                 ["dbus-run-session", "--", "sh", "-c",
                  'gio open "$1" && until [ -s "$GATEHOP_TERMINAL_RECORD" ]; do sleep 0.05; done',
                  "sh", link],
                 {"DISPLAY": ":4127"}),
            ]
            for name, cmd, extra_env in openers:
                with self.subTest(opener=name):
                    self.open_link(vault, cmd, extra_env, link)

        r = run(["apt-get", "purge", "-y", "-q", PACKAGE], env=apt_env, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(package_installed())
        leftovers = [] if settings_dir_before else ["/etc/vexo"]
        for path in INSTALLED_FILES + [os.path.dirname(MODULE)] + leftovers:
            with self.subTest(removed=path):
                self.assertFalse(os.path.exists(path))
        self.assertEqual(self.query_default(self.session()), "")

    def check_module_is_found(self):
        # Without a display the box turns into a console line whether or not
        # the module loads, so the loader's trace shows which file it opened.
        env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.gettempdir(), "LD_DEBUG": "files"}
        r = run(["/usr/bin/gatehop_linux"], env=env, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (1, "ERROR! Error invalid argument\n"))
        self.assertIn(f"file={MODULE} [0];  dynamically loaded by", r.stderr)

    def session(self):
        """A desktop session of a user who never chose a handler for vexo://."""
        home = Home()
        self.addCleanup(home.cleanup)
        terminal_dir = tempfile.mkdtemp(prefix="gatehop-term-")
        self.addCleanup(shutil.rmtree, terminal_dir, ignore_errors=True)
        terminal = os.path.join(terminal_dir, "xterm")
        with open(terminal, "w") as f:
            f.write(TERMINAL_STAND_IN)
        os.chmod(terminal, 0o755)
        os.symlink("xterm", os.path.join(terminal_dir, "x-terminal-emulator"))
        recorder = Recorder()
        self.addCleanup(recorder.cleanup)
        env = recorder.env()
        del env["GATEHOP_TERMINAL"]
        env.update({
            "PATH": f"{terminal_dir}:{STAND_INS}:/usr/bin:/bin",
            "HOME": home.path,
            "XDG_CONFIG_HOME": os.path.join(home.path, ".config"),
            "XDG_DATA_HOME": os.path.join(home.path, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home.path, ".cache"),
            "XDG_CONFIG_DIRS": "/etc/xdg",
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "GIO_USE_VFS": "local",
            "LANG": "C.UTF-8",
            "GATEHOP_SETTINGS": SETTINGS,
            "GATEHOP_TERMINAL_RECORD": os.path.join(terminal_dir, "runs.jsonl"),
        })
        return {"env": env, "home": home, "recorder": recorder,
                "terminal_runs": env["GATEHOP_TERMINAL_RECORD"]}

    def query_default(self, session):
        r = run(["xdg-mime", "query", "default", SCHEME], env=session["env"], timeout=30)
        return r.stdout.strip()

    def open_link(self, vault, cmd, extra_env, link):
        session = self.session()
        self.assertEqual(self.query_default(session), DESKTOP_ID)
        requests_before = len(vault.requests())
        env = dict(session["env"], **extra_env)
        # A session of its own, as under a desktop: no controlling terminal.
        r = run(cmd, env=env, timeout=60, start_new_session=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        deadline = time.monotonic() + 60
        runs = []
        while time.monotonic() < deadline and not runs:
            if os.path.exists(session["terminal_runs"]):
                runs = [json.loads(line) for line in read_text(session["terminal_runs"]).splitlines()]
            time.sleep(0.1)
        self.assertEqual(len(runs), 1, "the launcher did not start in a terminal")
        started = runs[0]
        # The launcher started itself in the terminal, the link in a private
        # file rather than on the terminal's command line.
        self.assertEqual(started["argv"][:4],
                         ["x-terminal-emulator", "-e", "/usr/bin/gatehop_linux", "--link-file"])
        self.assertEqual([a for a in started["argv"] if "e2e-token-alice" in a], [])
        self.assertFalse(os.path.exists(os.path.dirname(started["argv"][4])))
        self.assertEqual(started["program"], "/usr/bin/gatehop_linux")
        self.assertEqual((started["status"], started["stdout"]), (0, ""), started)

        requests = vault.requests()[requests_before:]
        self.assertIn(("GET", "/api/whoami"), [(q["method"], q["path"]) for q in requests])
        self.assertEqual({q["authorization"] for q in requests}, {"ok"})
        self.assertEqual([c["argv"] for c in session["recorder"].runs()],
                         [["ssh", "gatehoptest@ssh.example.test"]])


if __name__ == "__main__":
    unittest.main()
