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


class DebianMirror(unittest.TestCase):
    def test_sources_of_either_format(self):
        deb822 = ("Types: deb\nURIs: http://m.invalid/debian/\nSuites: trixie trixie-updates\n"
                  "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
        cases = [
            ("one-line entry", {"sources.list": "deb http://a.invalid/debian trixie main\n"},
             "http://a.invalid/debian"),
            ("options in brackets", {"sources.list.d/x.list":
                                     "deb [arch=amd64 signed-by=/k.gpg] http://b.invalid/d trixie main contrib\n"},
             "http://b.invalid/d"),
            ("deb822, trailing slash dropped", {"sources.list.d/debian.sources": deb822},
             "http://m.invalid/debian"),
            ("comments, source entries and other suites passed over", {"sources.list":
                "# deb http://old.invalid/debian trixie main\n"
                "deb-src http://src.invalid/debian trixie main\n"
                "deb http://sec.invalid/debian-security trixie-security main\n"
                "deb http://other.invalid/debian bookworm main\n"
                "deb http://c.invalid/debian trixie main\n"},
             "http://c.invalid/debian"),
            ("a disabled deb822 stanza passed over", {"sources.list.d/a.sources":
                "Types: deb\nURIs: http://off.invalid/debian\nSuites: trixie\nComponents: main\n"
                "Enabled: no\n\n"
                "Types: deb deb-src\nURIs: http://on.invalid/debian\nSuites: trixie\n"
                "Components: contrib main\n"},
             "http://on.invalid/debian"),
            ("no main component", {"sources.list": "deb http://d.invalid/debian trixie contrib\n"},
             None),
            ("no source for the release", {"sources.list": "deb http://e.invalid/debian sid main\n"},
             None),
            ("no sources at all", {}, None),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                self.assertEqual(mirror(files), expected)


if __name__ == "__main__":
    unittest.main()
