"""One whole run with a stand-in client: the client's command line and
environment, how its exit status is shown, SSH's second chance with the
other credential, and the check-in at the end."""

import os
import unittest

from harness import STAND_INS, LauncherTestCase, base_fixture, make_link, run_launcher

CHECKIN = "/api/jobs/CheckinCredentials"
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
KEY = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n-----END OPENSSH PRIVATE KEY-----"


def rdp_config(extra=""):
    return f"[RDP CLIENT]\nFullpath = {STAND_INS}/xfreerdp\n{extra}"


class LoginRuns(LauncherTestCase):
    def launch(self, vault, rec, env=None, **link):
        link.setdefault("account_id", 7)
        full_env = rec.env()
        full_env.update(env or {})
        return run_launcher([make_link(vault.url, **link)], self.home, env=full_env)

    def checkins(self, vault):
        return [p for _, p in vault.paths()].count(CHECKIN)

    def assert_no_password_in_environment(self, runs, password):
        for run in runs:
            with self.subTest(client=run["argv"][0]):
                self.assertEqual([name for name, value in run["env"].items() if password in value],
                                 [])

    def test_ssh_status_shown_with_its_meaning(self):
        cases = [
            (5, "ERROR! ssh error! Error code: 5, message: Invalid/incorrect password (sshpass)\n"),
            (130, "ERROR! ssh error! Error code: 130, message: \n"),
            (-15, "ERROR! ssh error! Error code: -15, message: \n"),
            (0, ""),
        ]
        for status, shown in cases:
            with self.subTest(status=status):
                vault = self.vault(http=True)
                rec = self.recorder([status])
                r = self.launch(vault, rec)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, shown)
                self.assertEqual([run["argv"] for run in rec.runs()],
                                 [["ssh", "gatehoptest@ssh.example.test"]])

    def test_ssh_second_chance_with_the_other_credential(self):
        fixture = base_fixture()
        fixture["credentials"]["7"] = [["password", "Pw-ssh-7"], ["private key", KEY]]
        vault = self.vault(fixture=fixture, http=True)
        rec = self.recorder([255, 5])
        r = self.launch(vault, rec, transparent=True)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout,
                         "ERROR! ssh error! Error code: 255, message: Permission denied (publickey)\n"
                         "ERROR! ssh error! Error code: 5, message: Invalid/incorrect password (sshpass)\n")
        runs = rec.runs()
        self.assertEqual([run["argv"] for run in runs], [
            ["ssh-add", "-t", "10", "-"],
            ["ssh", "gatehoptest@ssh.example.test", "-o", "PasswordAuthentication=no"],
            ["ssh", "gatehoptest@ssh.example.test", "-o",
             "PreferredAuthentications=password,keyboard-interactive"],
        ])
        self.assertEqual(runs[0]["stdin"], KEY + "\n")
        # The password went to sshpass, which keeps it from ssh: sshpass 1.09
        # overwrites the variable once it has read it, 1.10 removes it.
        self.assert_no_password_in_environment(runs, "Pw-ssh-7")
        self.assertEqual(self.checkins(vault), 1)

    def test_one_credential_gets_one_run(self):
        vault = self.vault(http=True)
        rec = self.recorder([5])
        r = self.launch(vault, rec, transparent=True)
        self.assertEqual(r.stdout.count("ERROR! ssh error!"), 1)
        self.assertEqual(len(rec.runs()), 1)
        self.assert_no_password_in_environment(rec.runs(), "Pw-ssh-7")
        self.assertEqual(self.checkins(vault), 1)

    def test_rdp_status_has_no_second_run_and_11_is_silent(self):
        for status, shown in [(131, "ERROR! rdp error! Error code: 131, message: Conn failed\n"),
                              (11, "")]:
            with self.subTest(status=status):
                self.home.write_config("gatehop_rdp.example.test.conf", rdp_config())
                vault = self.vault(http=True)
                rec = self.recorder([status])
                r = self.launch(vault, rec, account_id=8)
                self.assertEqual(r.stdout, shown)
                self.assertEqual([run["argv"] for run in rec.runs()],
                                 [["xfreerdp", "/v:rdp.example.test", "/u:Administrator"]])

    def test_rdp_library_path_rule(self):
        cases = [("[OTHER]\nld_library_path = /opt/rdp/lib\n", "/opt/rdp/lib"),
                 ("[OTHER]\nsomething = else\n", None),
                 ("", None)]
        for other, expected in cases:
            with self.subTest(other=other):
                self.home.write_config("gatehop_rdp.example.test.conf", rdp_config() + other)
                vault = self.vault(http=True)
                rec = self.recorder()
                self.launch(vault, rec, account_id=8, env={"LD_LIBRARY_PATH": "/from/launcher"})
                self.assertEqual(rec.runs()[0]["env"].get("LD_LIBRARY_PATH"), expected)

    def test_ssh_keeps_the_launchers_library_path(self):
        vault = self.vault(http=True)
        rec = self.recorder()
        self.launch(vault, rec, env={"LD_LIBRARY_PATH": "/from/launcher"})
        self.assertEqual(rec.runs()[0]["env"].get("LD_LIBRARY_PATH"), "/from/launcher")

    def test_rdp_second_checkout_and_one_checkin(self):
        fixture = base_fixture()
        fixture["targets"]["4"]["permitted_checkout_types"] = "exclusive only"
        fixture["targets"]["4"]["max_exclusive_duration"] = 30
        fixture["credentials"]["8"] = []  # no password: the client asks itself
        self.home.write_config("gatehop_default.conf", rdp_config())
        vault = self.vault(fixture=fixture, http=True)
        rec = self.recorder()
        r = self.launch(vault, rec, account_id=8, transparent=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        paths = [p for _, p in vault.paths()]
        self.assertEqual(paths.count(CHECKOUT), 2)
        self.assertEqual(paths[-1], CHECKIN)
        self.assertEqual(self.checkins(vault), 1)

    def test_checkin_after_a_failure_or_fatal_error_only_after_a_checkout(self):
        # The target is exclusive only: a run that checked out and then
        # failed checks in, so the account is not held for everyone else.
        fixture = base_fixture()
        fixture["credentials"]["7"] = [["private key", KEY]]
        cases = [
            ("invalid configuration", {"gatehop_default.conf": "key = before any section\n"}, {}, 0),
            ("ssh-add not found", {}, {"PATH": "/nonexistent"}, 1),
        ]
        for name, files, env, checkins in cases:
            with self.subTest(name):
                for file, text in files.items():
                    self.home.write_config(file, text)
                vault = self.vault(fixture=fixture, http=True)
                rec = self.recorder()
                r = self.launch(vault, rec, transparent=True, env=env)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith("Exception "), r.stdout)
                self.assertEqual(self.checkins(vault), checkins)
                for file in files:
                    os.unlink(os.path.join(self.home.vexo, file))

        fixture = base_fixture()
        fixture["credentials"]["7"] = []
        vault = self.vault(fixture=fixture, http=True)
        rec = self.recorder()
        r = self.launch(vault, rec, transparent=True)
        self.assertEqual((r.returncode, r.stdout), (1, "ERROR! Error account has no credentials!\n"))
        self.assertEqual(self.checkins(vault), 1)
        self.assertEqual(rec.runs(), [])

    def test_terminal_signals_while_the_client_runs_do_not_stop_the_launcher(self):
        fixture = base_fixture()
        fixture["credentials"]["7"] = [["private key", KEY]]
        vault = self.vault(fixture=fixture, http=True)
        rec = self.recorder([0])
        r = self.launch(vault, rec, transparent=True,
                        env={"GATEHOP_STANDIN_SIGNAL_PARENT": "INT,QUIT,HUP"})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.checkins(vault), 1, "the run still finishes after the client")

    def test_invalid_configuration_fails_before_any_checkout(self):
        self.home.write_config("gatehop_default.conf", "[RDP CLIENT]\nfullscreen = yes\n")
        vault = self.vault(http=True)
        rec = self.recorder()
        r = self.launch(vault, rec, account_id=8, transparent=True)
        self.assertEqual(r.stdout, "Exception Invalid fullscreen! Valid options are "
                                   "True, true, 1, False, false, 0\nENTER to continue")
        self.assertEqual(rec.runs(), [])


if __name__ == "__main__":
    unittest.main()
