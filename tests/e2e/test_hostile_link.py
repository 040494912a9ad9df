"""Links written by an attacker: every value that could reshape a vault
request is refused before any request, and the installation's VAULT_ORIGINS,
REQUIRE_CERT_VERIFICATION and the settings file's own safety hold. Each row
gives what the user sees, the exit status and what the vault saw and holds."""

import json
import os
import shutil
import tempfile
import urllib.request

from harness import (SETTINGS, STAND_INS, TOKEN, LauncherTestCase, make_link, read_text,
                     run_launcher)

EXCEPTION = "Exception {}\nENTER to continue"
FATAL = "ERROR! Error {}\n"


def api_paths(vault, since=0):
    """The vault API calls logged (the control calls of the test left out)."""
    return [q["path"] for q in vault.requests()[since:] if q["path"].startswith("/api/")]


def vault_state(vault):
    with urllib.request.urlopen(vault.url + "/_control/state", timeout=10) as answer:
        return json.loads(answer.read())


class HostileLinks(LauncherTestCase):
    def settings_file(self, extra="", mode=0o600, bom=False):
        fd, path = tempfile.mkstemp(prefix="gatehop-settings-")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(("\ufeff" if bom else "") + read_text(SETTINGS) + "\n" + extra)
        os.chmod(path, mode)
        self.addCleanup(os.unlink, path)
        return path

    def check_row(self, vault, r, stdout, status, requests):
        self.assertEqual(r.stdout, stdout)
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertNotIn("ERROR: AddressSanitizer", r.stderr)
        self.assertEqual(api_paths(vault), requests)
        self.assertEqual(vault_state(vault)["checked_out"], {}, "no account is held")

    def test_values_that_would_reshape_requests(self):
        vault = self.vault(http=True)
        port = vault.port
        smuggled = "tok1\r\nContent-Length: 44\r\n\r\nGET /admin HTTP/1.1\r\nX: y"
        rows = [
            ("header injection through the token",
             make_link(vault.url, token=smuggled, account_id=7, plain=True),
             "invalid link: parameter token holds a control character or a non-ASCII byte"),
            ("a raw byte above 0x7e in the token",
             make_link(vault.url, token=TOKEN + "\u00e9", account_id=7),
             "invalid link: parameter token holds a control character or a non-ASCII byte"),
            ("a port that names another host",
             make_link("http://127.0.0.1", account_id=7, plain=True,
                       extra=[f"keystow_port=1@127.0.0.1:{port}"]),
             "invalid link: keystow_port must be a number from 1 to 65535"),
            ("a port past 65535",
             make_link("http://127.0.0.1", account_id=7, extra=["keystow_port=65536"]),
             "invalid link: keystow_port must be a number from 1 to 65535"),
            ("an account id that climbs to another endpoint",
             make_link(vault.url, account_id="../../jobs/CheckinCredentials?", transparent=True),
             "invalid link: account_id is not a plain id"),
            ("an encoded slash in the target id",
             make_link(vault.url, target_id="3%2f..%2fjobs"),
             "invalid link: target_id is not a plain id"),
        ]
        for what, link, failure in rows:
            with self.subTest(what):
                rec = self.recorder()
                r = run_launcher([link], self.home, env=rec.env())
                self.check_row(vault, r, EXCEPTION.format(failure), 0, [])
                self.assertEqual(rec.runs(), [])
                self.assertNotIn(TOKEN, r.stdout + r.stderr)

    def test_installation_policy(self):
        vault = self.vault(http=True)
        whole_run = ["/api/whoami", "/api/accounts/7?_expand_target=false&_expand_effective_acl=false",
                     "/api/targets/3", "/api/vexo_settings"]
        here = f"http://127.0.0.1:{vault.port}"
        elsewhere = f"https://vault.corp.example, http://127.0.0.1:{vault.port + 1}"
        rows = [
            ("a vault outside VAULT_ORIGINS",
             self.settings_file(f"VAULT_ORIGINS={elsewhere}\n"), {},
             FATAL.format(f"the link names the vault {here}, which is not one of the "
                          "VAULT_ORIGINS of this installation"), 1, []),
            ("the same vault when listed, its host in capitals",
             self.settings_file(f"VAULT_ORIGINS={elsewhere}, HTTP://127.0.0.1:{vault.port}/\n"),
             {}, "", 0, whole_run),
            ("verification turned off against REQUIRE_CERT_VERIFICATION",
             self.settings_file("REQUIRE_CERT_VERIFICATION=yes\n"), {"verify_cert": 0},
             FATAL.format("the link turns certificate verification off, which "
                          "REQUIRE_CERT_VERIFICATION forbids on this installation"), 1, []),
            # Plain HTTP has no certificate to verify: the tokens would travel in clear.
            ("verification left on, plain HTTP, under REQUIRE_CERT_VERIFICATION",
             self.settings_file("REQUIRE_CERT_VERIFICATION=yes\n"), {},
             FATAL.format(f"the link names the plain-HTTP vault {here}, which "
                          "REQUIRE_CERT_VERIFICATION forbids on this installation"), 1, []),
            ("an example file's placeholder left in",
             self.settings_file("VAULT_ORIGINS=<scheme://host[:port], ...>\n"), {},
             None, 1, []),
            ("a settings file others can write",
             self.settings_file(mode=0o620), {}, None, 1, []),
            ("a settings file that starts with a byte-order mark",
             self.settings_file(bom=True), {}, "", 0, whole_run),
            # No settings file: no restriction on plain links, and the run
            # stops where it needs the keys, as it always has.
            ("no settings file", "/nonexistent/gatehop.conf", {},
             FATAL.format("settings file /nonexistent/gatehop.conf cannot be read"), 1,
             ["/api/whoami"]),
        ]
        for what, settings, link_options, stdout, status, requests in rows:
            with self.subTest(what):
                before = len(vault.requests())
                rec = self.recorder()
                link = make_link(vault.url, account_id=7, plain=True, **link_options)
                r = run_launcher([link], self.home, env=rec.env(), settings=settings)
                if stdout is None:
                    self.assertTrue(r.stdout.startswith("ERROR! Error settings file " + settings),
                                    r.stdout)
                    self.assertIn("VAULT_ORIGINS" if "placeholder" in what else "chmod", r.stdout)
                    stdout = r.stdout
                self.assertEqual(r.stdout, stdout)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(api_paths(vault, before), requests)
                self.assertEqual(len(rec.runs()), 1 if status == 0 else 0)
                self.assertEqual(vault_state(vault)["checked_out"], {})

    def test_token_leaves_the_command_line(self):
        """A plain link holds the token in the clear; the running launcher's
        /proc/PID/cmdline, as its client sees it, no longer does."""
        vault = self.vault(http=True)
        rec = self.recorder()
        peek_dir = tempfile.mkdtemp(prefix="gatehop-peek-")
        self.addCleanup(shutil.rmtree, peek_dir, True)
        peek = os.path.join(peek_dir, "ssh")
        with open(peek, "w") as f:
            f.write("#!/usr/bin/python3\nimport os, sys\n"
                    "with open(f'/proc/{os.getppid()}/cmdline', 'rb') as f:\n"
                    "    parent = f.read()\n"
                    "with open(os.environ['GATEHOP_RECORD'] + '.peek', 'wb') as f:\n"
                    "    f.write(parent)\n"
                    f"os.execv({os.path.join(STAND_INS, 'ssh')!r}, ['ssh'] + sys.argv[1:])\n")
        os.chmod(peek, 0o755)
        env = rec.env()
        env["PATH"] = peek_dir + ":" + env["PATH"]
        r = run_launcher([make_link(vault.url, account_id=7, plain=True)], self.home, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(len(rec.runs()), 1)
        with open(rec.record + ".peek", "rb") as f:
            cmdline = f.read()
        self.assertTrue(cmdline.split(b"\0")[0].endswith(b"gatehop_linux"), cmdline)
        self.assertNotIn(TOKEN.encode(), cmdline)
        self.assertNotIn(b"vexo://", cmdline)


if __name__ == "__main__":
    import unittest
    unittest.main()
