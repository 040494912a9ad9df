"""The launcher's conversation with the development vault: the requests, one
connection for the whole run, TLS verification, and every vault failure in
its fixed words."""

import json
import time
import unittest

from harness import LauncherTestCase, base_fixture, make_link, run_launcher

CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
CHECKIN = "/api/jobs/CheckinCredentials"


class Conversation(LauncherTestCase):
    def test_vault_urls_users_write(self):
        """A scheme in capitals, and an IPv6 vault whose port the link's
        keystow_port gives: the whole run reaches the vault."""
        whole_run = ["/api/whoami", "/api/accounts/7?_expand_target=false&_expand_effective_acl=false",
                     "/api/targets/3", "/api/vexo_settings"]
        v4 = self.vault(http=True)
        v6 = self.vault(http=True, bind="::1")
        rows = [
            ("HTTP:// in capitals", v4, v4.url.replace("http://", "HTTP://"), []),
            ("IPv6 vault, port from keystow_port", v6, "http://[::1]:1",
             [f"keystow_port={v6.port}"]),
            ("IPv6 vault without a port in the URL", v6, "http://[::1]", [f"keystow_port={v6.port}"]),
        ]
        for what, vault, url, extra in rows:
            with self.subTest(what):
                before = len(vault.requests())
                rec = self.recorder()
                r = run_launcher([make_link(url, account_id=7, plain=True, extra=extra)],
                                 self.home, env=rec.env())
                self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
                self.assertEqual([q["path"] for q in vault.requests()[before:]], whole_run)
                self.assertEqual(len(rec.runs()), 1)

    def test_requests_in_order_over_one_connection(self):
        vault = self.vault()
        rec = self.recorder()
        r = run_launcher([make_link(vault.url, account_id=7, transparent=True, verify_cert=0)],
                         self.home, env=rec.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        reqs = vault.requests()
        self.assertEqual([(q["method"], q["path"]) for q in reqs], [
            ("GET", "/api/whoami"),
            ("GET", "/api/accounts/7?_expand_target=false&_expand_effective_acl=false"),
            ("GET", "/api/targets/3"),
            ("GET", "/api/vexo_settings"),
            ("POST", CHECKOUT),
            ("POST", CHECKIN),
        ])
        self.assertEqual(json.loads(reqs[1]["body"]), {"_expand_effective_acl": False})
        self.assertEqual(json.loads(reqs[4]["body"]), {"account": 7, "exclusive_duration": 60})
        self.assertEqual(json.loads(reqs[5]["body"]), {"account": "7"})
        self.assertTrue(all(q["authorization"] == "ok" for q in reqs))
        self.assertEqual([q["agent_auth"] for q in reqs],
                         ["null", "null", "null", "null", "valid", "null"])
        for q in reqs:
            if q["body"]:
                self.assertEqual(q["headers"].get("Content-Type"), "application/json")
        self.assertEqual({q["conn"] for q in reqs}, {reqs[0]["conn"]},
                         "every call of a run shares one connection")
        self.assertEqual([q["conn_seq"] for q in reqs], list(range(1, 7)))

    def test_plain_http_and_numeric_target_from_the_account(self):
        fixture = base_fixture()
        fixture["targets"]["42"] = dict(fixture["targets"]["3"])
        fixture["accounts"]["7"]["target"] = 42
        vault = self.vault(fixture=fixture, http=True)
        r = run_launcher([make_link(vault.url, account_id=7)], self.home, env=self.recorder().env())
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(("GET", "/api/targets/42"), vault.paths())

    def test_certificate_verification(self):
        vault = self.vault()
        rec = self.recorder()
        r = run_launcher([make_link(vault.url, account_id=7)], self.home, env=rec.env())
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith("ERROR! Error get user data failed, exception: "), r.stdout)
        self.assertEqual(rec.runs(), [])
        r = run_launcher([make_link(vault.url, account_id=7, verify_cert=0)], self.home, env=rec.env())
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout + r.stderr, "", "nothing is printed about an unverified vault")

    def test_url_with_trailing_slash_gives_double_slash_paths(self):
        vault = self.vault(http=True)
        run_launcher([make_link(vault.url + "/", account_id=7)], self.home,
                     env=self.recorder().env())
        self.assertEqual(vault.paths()[0], ("GET", "//api/whoami"))


class VaultFailures(LauncherTestCase):
    """Each vault failure ends the run with its message and status 1, with
    nothing after it: no client, no check-in."""

    def run_with_fault(self, fault, transparent=True, fixture=None):
        vault = self.vault(faults=[fault], http=True, fixture=fixture)
        rec = self.recorder()
        r = run_launcher([make_link(vault.url, account_id=7, transparent=transparent)],
                         self.home, env=rec.env(), timeout=60)
        return vault, rec, r

    def test_status_failures(self):
        cases = [
            ("/api/whoami", 201, "get user data"),
            ("/api/accounts/7", 204, "get account"),
            ("/api/targets/3", 500, "get target"),
            (CHECKOUT, 403, "checkout"),
            ("/api/vexo_settings", 404, "get brelt settings"),
        ]
        for path, status, what in cases:
            with self.subTest(path=path):
                body = "" if status == 204 else "nope"
                vault, rec, r = self.run_with_fault({"path": path, "status": status, "body": body})
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, f"ERROR! Error {what} failed, status_code: {status}, error: {body}\n")
                self.assertEqual(rec.runs(), [])
                self.assertNotIn(CHECKIN, [p for _, p in vault.paths()])

    def test_bodies_that_are_not_usable(self):
        cases = [
            ({"path": "/api/whoami", "status": 200, "body": "<html>"}, "get user data failed, exception: "),
            ({"path": "/api/vexo_settings", "status": 200, "body": "[1]"}, "get brelt settings failed, exception: "),
            ({"path": "/api/vexo_settings", "status": 200, "body": '{"USE_BRELT": 1}'}, "get brelt settings failed, exception: "),
            ({"path": CHECKOUT, "status": 200, "body": '{"results": {}}'}, "checkout failed, exception: "),
        ]
        for fault, prefix in cases:
            with self.subTest(body=fault["body"]):
                vault, rec, r = self.run_with_fault(fault)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stdout.startswith("ERROR! Error " + prefix), r.stdout)
                self.assertEqual(rec.runs(), [])

    def test_connection_refused_and_no_answer(self):
        rec = self.recorder()
        r = run_launcher([make_link("http://127.0.0.1:9", account_id=7)], self.home, env=rec.env())
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith("ERROR! Error get user data failed, exception: "))

        start = time.monotonic()
        vault, rec, r = self.run_with_fault({"path": "/api/targets/3", "status": 200, "delay": 8})
        elapsed = time.monotonic() - start
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith("ERROR! Error get target failed, exception: "), r.stdout)
        self.assertLess(elapsed, 8, "the 5-second time-out ends the wait")

    def test_failed_checkin_is_shown_and_the_run_goes_on(self):
        vault, rec, r = self.run_with_fault({"path": CHECKIN, "status": 500, "body": "busy"})
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "ERROR! Error checkin failed, status_code: 500, error: busy\n")
        self.assertEqual(len(rec.runs()), 1)


if __name__ == "__main__":
    unittest.main()
