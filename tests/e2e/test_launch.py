"""The launcher's first steps: its argument, the link, the deployment
settings, and how failures reach the user without a display."""

import os
import re
import tempfile
import unittest

from harness import LauncherTestCase, make_link, read_text, run_launcher, SETTINGS


class ArgumentsAndLinks(LauncherTestCase):
    def test_wrong_argument_count_is_a_fatal_error(self):
        for args in ([], ["vexo://a", "vexo://b"]):
            with self.subTest(args=args):
                r = run_launcher(args, self.home)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "ERROR! Error invalid argument\n")

    def test_link_without_marker_reports_and_waits_for_enter(self):
        for link in ["https://vault/x", "VEXO://token=a+keystow_url=b+account_id=1", "vexo://"]:
            with self.subTest(link=link):
                r = run_launcher([link], self.home)
                self.assertEqual(r.returncode, 0)
                self.assertRegex(r.stdout, r"^Exception .+\nENTER to continue$")

    def test_malformed_payloads_reach_the_handler(self):
        cases = [
            "vexo://abc",                       # odd number of hex digits
            "vexo://zz",                        # not hexadecimal
            "vexo://token=a+keystow_url=b+account_id=1+broken",  # item without "="
            "vexo://token=a+keystow_url=b+account_id=1+x=y=z",   # two "="
            "vexo://token=a+keystow_url=b+account_id=1+verify_cert=",
            "vexo://" + "ff" * 40,              # decrypts to bytes that are not UTF-8
            "vexo://" + "a+" * 50000,           # very long link of empty-ish items
        ]
        for link in cases:
            with self.subTest(link=link[:60]):
                r = run_launcher([link], self.home)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("Exception "), r.stdout[:200])
                self.assertTrue(r.stdout.endswith("ENTER to continue"))

    def test_missing_parameters_are_fatal_in_order(self):
        cases = [
            ("vexo:///", "token missing"),
            ("vexo://keystow_url=x+account_id=1", "token missing"),
            ("vexo://token=t+account_id=1", "keystow url missing"),
            ("vexo://token=t+keystow_url=+account_id=1", "keystow url missing"),
            ("vexo://token=t+keystow_url=x", "At least one of account id or target_id has to be present"),
            ("vexo://token=t+keystow_url=x+target_id=3+transparent_credential=true",
             "Target login requires direct authentication"),
            (make_link("x", account_id=None, target_id=None), "At least one of account id or target_id has to be present"),
        ]
        for link, message in cases:
            with self.subTest(link=link):
                r = run_launcher([link], self.home)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, f"ERROR! Error {message}\n")

    def test_target_of_type_software_has_no_client_here(self):
        from harness import base_fixture
        fixture = base_fixture()
        fixture["targets"]["3"]["target_type"] = "software"
        vault = self.vault(fixture=fixture)
        r = run_launcher([make_link(vault.url, account_id=7, verify_cert=0)], self.home)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "Exception \nENTER to continue")
        self.assertNotIn("/api/jobs/CheckinCredentials", [p for _, p in vault.paths()])


class DeploymentSettingsFile(LauncherTestCase):
    def write(self, text):
        fd, path = tempfile.mkstemp(prefix="gatehop-settings-")
        with os.fdopen(fd, "w") as f:
            f.write(text)
        self.addCleanup(os.unlink, path)
        return path

    def test_bad_settings_are_fatal_and_never_show_a_key(self):
        good = read_text(SETTINGS)
        cases = [
            ("/nonexistent/gatehop.conf", "cannot be read"),
            (self.write(good.replace("VEXO_SECRET", "#VEXO_SECRET")), "VEXO_SECRET is missing"),
            (self.write(re.sub(r"AGENT_NONCE=\w+", "AGENT_NONCE=00112233", good)),
             "AGENT_NONCE must be 24 hexadecimal digits"),
            (self.write(re.sub(r"AGENT_SECRET=\w+", "AGENT_SECRET=way-too-long-secret-value", good)),
             "AGENT_SECRET must be 16 ASCII characters"),
            # A second value is refused, not taken, and not shown.
            (self.write(good + "\nAGENT_SECRET=way-too-long-secret-value\n"),
             "sets AGENT_SECRET again"),
        ]
        link = make_link("https://127.0.0.1:1", account_id=7)
        for path, message in cases:
            with self.subTest(message=message):
                r = run_launcher([link], self.home, settings=path)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stdout.startswith("ERROR! Error settings file " + path), r.stdout)
                self.assertIn(message, r.stdout)
                self.assertNotIn("way-too-long-secret-value", r.stdout)

    def test_plain_link_checks_parameters_before_reading_settings(self):
        r = run_launcher(["vexo://keystow_url=x+account_id=1"], self.home,
                         settings="/nonexistent/gatehop.conf")
        self.assertEqual(r.stdout, "ERROR! Error token missing\n")


if __name__ == "__main__":
    unittest.main()
