"""The RPM package (Fedora, RHEL and their kin): built from this tree with
packaging/build-rpm.sh and Debian's rpmbuild, in a folder of its own under
the build folder, and checked with rpm and rpmlint. Installing it needs an RPM
distribution: not done here."""

import os
import unittest

from harness import BUILD_DIR
from test_package import PACKAGING, build_package, run, skip_under_sanitizers

BUILD_RPM = os.path.join(PACKAGING, "build-rpm.sh")
RPM_BUILD_DIR = os.path.join(BUILD_DIR, "rpm-test")


@skip_under_sanitizers
class RpmPackage(unittest.TestCase):
    rpm = None

    @classmethod
    def setUpClass(cls):
        cls.rpm = build_package(BUILD_RPM, RPM_BUILD_DIR, ["cpack", "rpmbuild", "rpm", "rpmlint"])

    def query(self, *what):
        r = run(["rpm", "-qp", *what, self.rpm])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()

    def test_dependencies(self):
        requires = [line.split(" ")[0] for line in self.query("--requires")]
        for needed in ["openssh-clients", "sshpass", "libcurl.so.4()(64bit)"]:
            with self.subTest(requires=needed):
                self.assertIn(needed, requires)
        # The launcher runs without GTK: nothing of it is required through
        # the dialog module.
        self.assertEqual([r for r in requires if r.startswith(("libgtk", "libgdk", "libglib", "libgio",
                                                                "libgobject", "libcairo"))], [])
        # Debian's libcurl versions its symbols, Fedora's does not.
        self.assertEqual([r for r in requires if "CURL_" in r], [])
        self.assertEqual(sorted(self.query("--recommends")), ["freerdp", "gtk3"])

    def test_files_and_folders(self):
        lines = self.query("--qf", "[%{FILEMODES:perms} %{FILENAMES}\n]")
        files = {line.split(" ", 1)[1]: line.split(" ", 1)[0] for line in lines}
        for path in ["/usr/bin/gatehop_linux", "/usr/lib64/gatehop/gatehop_gui.so",
                     "/usr/lib64/gatehop/gatehop_bus.so",
                     "/usr/share/applications/org.gatehop.Launcher.desktop",
                     "/usr/share/dbus-1/services/org.gatehop.Launcher.service",
                     "/usr/share/man/man1/gatehop_linux.1.gz", "/etc/vexo/gatehop.conf.example",
                     "/usr/share/licenses/gatehop-linux/copyright",
                     "/usr/share/doc/gatehop-linux/examples/firefox-policies.json",
                     "/usr/share/doc/gatehop-linux/examples/chromium-vexo-links.json"]:
            with self.subTest(path=path):
                self.assertIn(path, files)
        # Folders of its own only: the standard ones belong to the system.
        self.assertEqual(sorted(p for p, mode in files.items() if mode.startswith("d")),
                         ["/etc/vexo", "/usr/lib64/gatehop", "/usr/share/doc/gatehop-linux",
                          "/usr/share/doc/gatehop-linux/examples",
                          "/usr/share/licenses/gatehop-linux"])
        # The licence goes with the licences; only the examples are documents.
        self.assertEqual([p for p in files if "lintian" in p or "Debian" in p or
                          ("/doc/" in p and "/examples" not in p and
                           p != "/usr/share/doc/gatehop-linux")], [])
        self.assertEqual(self.query("--configfiles"), ["/etc/vexo/gatehop.conf.example"])
        self.assertEqual(self.query("--licensefiles"), ["/usr/share/licenses/gatehop-linux/copyright"])
        for tag in ["LICENSE", "SUMMARY", "DESCRIPTION"]:
            with self.subTest(tag=tag):
                value = "\n".join(self.query("--qf", "%{" + tag + "}"))
                self.assertNotIn(value, ("", "(none)", "unknown"))

    def test_rpmlint_is_clean_but_for_signing_and_packager(self):
        r = run(["rpmlint", "-c", os.path.join(PACKAGING, "rpmlint.toml"), self.rpm], timeout=180)
        remarks = [line for line in r.stdout.splitlines() if ": E: " in line or ": W: " in line]
        allowed = ("no-signature", "no-packager-tag")
        self.assertEqual([line for line in remarks if not any(tag in line for tag in allowed)],
                         [], r.stdout + r.stderr)



if __name__ == "__main__":
    unittest.main()
