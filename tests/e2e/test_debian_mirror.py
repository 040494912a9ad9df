"""scripts/debian-mirror.sh: the Debian mirror that scripts take from the
machine's own APT sources (one-line .list files and deb822 .sources files),
so that no mirror host is written into the project."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import ROOT

SCRIPT = os.path.join(ROOT, "scripts", "debian-mirror.sh")


def mirror(files, codename="trixie"):
    """What the script prints for APT sources made of `files` (name: text),
    or None when it fails."""
    etc = tempfile.mkdtemp(prefix="gatehop-apt-")
    try:
        os.mkdir(os.path.join(etc, "sources.list.d"))
        for name, text in files.items():
            with open(os.path.join(etc, name), "w") as f:
                f.write(text)
        r = subprocess.run(["sh", SCRIPT, codename], env=dict(os.environ, APT_SOURCES_DIR=etc),
                           capture_output=True, text=True, timeout=30)
        return r.stdout.strip() if r.returncode == 0 else None
    finally:
        shutil.rmtree(etc)


def archive(name):
    """An archive of the made-up sources: a local folder, so that no host is
    named here."""
    return "file:/srv/apt/" + name


class DebianMirror(unittest.TestCase):
    def test_sources_of_either_format(self):
        deb822 = (f"Types: deb\nURIs: {archive('m')}/\nSuites: trixie trixie-updates\n"
                  "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
        cases = [
            ("one-line entry", {"sources.list": f"deb {archive('a')} trixie main\n"},
             archive("a")),
            ("options in brackets", {"sources.list.d/x.list":
                                     f"deb [arch=amd64 signed-by=/k.gpg] {archive('b')} trixie main contrib\n"},
             archive("b")),
            ("deb822, trailing slash dropped", {"sources.list.d/debian.sources": deb822},
             archive("m")),
            ("comments, source entries and other suites passed over", {"sources.list":
                f"# deb {archive('old')} trixie main\n"
                f"deb-src {archive('src')} trixie main\n"
                f"deb {archive('security')} trixie-security main\n"
                f"deb {archive('other')} bookworm main\n"
                f"deb {archive('c')} trixie main\n"},
             archive("c")),
            ("a disabled deb822 stanza passed over", {"sources.list.d/a.sources":
                f"Types: deb\nURIs: {archive('off')}\nSuites: trixie\nComponents: main\n"
                "Enabled: no\n\n"
                f"Types: deb deb-src\nURIs: {archive('on')}\nSuites: trixie\n"
                "Components: contrib main\n"},
             archive("on")),
            ("no main component", {"sources.list": f"deb {archive('d')} trixie contrib\n"},
             None),
            ("no source for the release", {"sources.list": f"deb {archive('e')} sid main\n"},
             None),
            ("no sources at all", {}, None),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                self.assertEqual(mirror(files), expected)

    def test_this_machines_own_sources(self):
        """On the machine itself: an archive its own APT sources name."""
        paths = [os.path.join("/etc/apt", name) for name in ["sources.list"]] + [
            os.path.join("/etc/apt/sources.list.d", name)
            for name in (os.listdir("/etc/apt/sources.list.d")
                         if os.path.isdir("/etc/apt/sources.list.d") else [])
            if name.endswith((".list", ".sources"))]
        text = ""
        for path in paths:
            if os.path.isfile(path):
                with open(path) as f:
                    text += f.read()
        if not text:
            self.skipTest("this machine has no APT sources")
        r = subprocess.run(["sh", SCRIPT], capture_output=True, text=True, timeout=30,
                           env={k: v for k, v in os.environ.items() if k != "APT_SOURCES_DIR"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.strip(), r.stderr)
        self.assertIn(r.stdout.strip(), text)


if __name__ == "__main__":
    unittest.main()
