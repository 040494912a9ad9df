"""A vault (or any server a link names) that answers with hostile bodies:
deep nesting, huge bodies, ids that climb out of their path, line breaks.
Each row gives what the user sees, the exit status and what the vault
holds afterwards; none may crash the launcher or grow its memory with the
body."""

import json
import os
import subprocess
import tempfile
import urllib.request

from harness import LAUNCHER, SETTINGS, LauncherTestCase, base_fixture, make_link

ACCOUNT = "/api/accounts/7"
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
DEEP = "[" * 100000 + "]" * 100000
MIB = 1024 * 1024


def api_paths(vault):
    return [q["path"].split("?")[0] for q in vault.requests() if q["path"].startswith("/api/")]


def vault_state(vault):
    with urllib.request.urlopen(vault.url + "/_control/state", timeout=10) as answer:
        return json.loads(answer.read())


def run_measured(args, home, env):
    """Runs the launcher like harness.run_launcher, and also returns its own
    peak resident memory in kB, from the resource usage of its exit."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    full_env.update(env, GATEHOP_SETTINGS=SETTINGS, HOME=home.path)
    full_env.pop("LD_LIBRARY_PATH", None)
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen([LAUNCHER] + args, env=full_env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, text=True)
        # Reaped here rather than by Popen, for this one child's usage. The
        # launcher's own 5-second time-outs bound the wait.
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())
    return result, usage.ru_maxrss


class HostileAnswers(LauncherTestCase):
    def run_row(self, faults=(), fixture=None):
        fixture = fixture or base_fixture()
        fixture["faults"] = list(faults)
        vault = self.vault(fixture=fixture, http=True)
        rec = self.recorder()
        r, peak_kb = run_measured([make_link(vault.url, account_id=7, transparent=True)],
                                  self.home, rec.env())
        self.assertNotIn("AddressSanitizer", r.stderr)
        self.assertNotIn("runtime error", r.stderr)
        self.assertEqual(rec.runs(), [], "no client starts")
        self.assertEqual(vault_state(vault)["checked_out"], {}, "no account is held")
        return vault, r, peak_kb

    def test_bodies(self):
        whoami = ["/api/whoami"]
        rows = [
            ("an account whose target nests 100,000 arrays",
             [{"path": ACCOUNT, "status": 200, "body": '{"id": 7, "target": ' + DEEP + "}"}],
             "get account failed, exception: the answer nests JSON deeper than 64 levels",
             whoami + [ACCOUNT]),
            ("a checkout answer that nests 100,000 arrays",
             [{"path": CHECKOUT, "status": 200, "body": '{"result": ' + DEEP + "}"}],
             "checkout failed, exception: the answer nests JSON deeper than 64 levels",
             # The vault may have registered it: the clean-up checks in.
             whoami + [ACCOUNT, "/api/targets/3", "/api/vexo_settings", CHECKOUT,
                       "/api/jobs/CheckinCredentials"]),
            ("a whoami answer of 100 MB",
             [{"path": "/api/whoami", "status": 200, "body": "1" * 1000, "repeat": 100000}],
             f"get user data failed, exception: the answer is larger than {MIB} bytes", whoami),
            ("a target answer one byte over 1 MiB",
             [{"path": "/api/targets/3", "status": 200, "body": " " * (MIB - 1) + "{}"}],
             f"get target failed, exception: the answer is larger than {MIB} bytes",
             whoami + [ACCOUNT, "/api/targets/3"]),
        ]
        for what, faults, message, requests in rows:
            with self.subTest(what):
                vault, r, peak_kb = self.run_row(faults)
                self.assertEqual(r.stdout, f"ERROR! Error {message}\n")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(api_paths(vault), requests)
                # Before the limits a 100 MB whoami took 454 MB; now the
                # launcher never holds more than 1 MiB of any answer.
                self.assertLess(peak_kb, 100 * 1024, f"peak memory {peak_kb} kB")

    def test_error_body_of_20_mb_is_quoted_in_part(self):
        vault, r, _ = self.run_row([{"path": "/api/whoami", "status": 500, "body": "e" * 1000,
                                     "repeat": 20000}])
        self.assertEqual(r.stdout, "ERROR! Error get user data failed, status_code: 500, error: "
                         + "e" * 2000 + "\u2026\n")
        self.assertEqual(r.returncode, 1)

    def test_target_ids_that_leave_their_path(self):
        rows = [
            ("../../jobs/CheckinCredentials?", "the target id is not a plain id"),
            ("3\r\nX-Evil: 1", "the target id is not a plain id"),
            ("3#", "the target id is not a plain id"),
            (3.5, "the target id is neither a text nor an integer"),
            ([3], "the target id is neither a text nor an integer"),
        ]
        for target, failure in rows:
            with self.subTest(target=target):
                fixture = base_fixture()
                fixture["accounts"]["7"]["target"] = target
                vault, r, _ = self.run_row(fixture=fixture)
                self.assertEqual(r.stdout, f"Exception {failure}\nENTER to continue")
                self.assertEqual(r.returncode, 0)
                self.assertEqual(api_paths(vault), ["/api/whoami", ACCOUNT])


if __name__ == "__main__":
    import unittest
    unittest.main()
