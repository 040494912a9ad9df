"""Two launchers at the same moment, for the same desktop user: two links to
two targets on the same private sshd, each target's host key pinned in a
file of that launcher's own. Both must log in and leave no pinned file of
theirs behind, and neither may read or delete a file that another run left.
Their support log blocks, written at once, stay whole."""

import os
import unittest

import processes
import rdp_fixture
import sshd_fixture as real
from harness import Vault, base_fixture, make_link

CHECKIN = "/api/jobs/CheckinCredentials"
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
# Rounds that start with nothing pinned, as usual, and rounds that start with
# a pinned file that a killed run left behind, with a wildcard line that
# would vouch for any key: no later run may trust it, nor delete it.
ROUNDS = [("nothing pinned yet", 0), ("a file left behind", 3000)] * 2
LEFT_BEHIND = "known_hosts.Crash1"
# The login shell notes the session and stays a second, so the two sessions
# overlap.
PROFILE = 'echo "$$" >> "$HOME/sessions"\nsleep 1\n'


@unittest.skipUnless(os.geteuid() == 0, "needs root: makes local users and runs sshd")
class TwoLaunchersAtOnce(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ssh = rdp_fixture.RealSsh(PROFILE, cls.addClassCleanup)
        cls.sessions = os.path.join(cls.ssh.target.pw_dir, "sessions")

    def vault(self, name, host_key):
        fixture = base_fixture()
        fixture["targets"]["3"].update(
            name=f"{name}:{self.ssh.sshd.port}",
            target_data={"host_key": self.ssh.sshd.host_key(host_key)})
        fixture["credentials"]["7"] = [["password", self.ssh.password]]
        vault = Vault(fixture=fixture)
        self.addCleanup(vault.stop)
        return vault

    def test_both_log_in_and_the_pinned_file_goes(self):
        self.ssh.empty_home()
        agent = real.Agent(self.ssh.client)
        self.addCleanup(agent.stop)
        vexo = os.path.join(self.ssh.home, ".config", "vexo")
        for round_number, (start, left_behind) in enumerate(ROUNDS):
            with self.subTest(round=round_number, start=start):
                if os.path.exists(self.sessions):
                    os.unlink(self.sessions)
                left = []
                if left_behind:
                    real.write_owned(os.path.join(vexo, LEFT_BEHIND), "* ssh-ed25519 AAAAx\n" + "".join(
                        f"old{i}.example.test ssh-ed25519 AAAA{i}\n" for i in range(left_behind)),
                        self.ssh.client)
                    left = [LEFT_BEHIND]
                log_start = len(self.ssh.sshd.log())
                # Two names for the same server, each with a host key type of
                # its own: the pinned file needs both lines at once.
                vaults = [self.vault("127.0.0.1", "ed25519"), self.vault("localhost", "rsa")]
                links = [make_link(v.url, account_id=7, transparent=True, verify_cert=0)
                         for v in vaults]
                procs = [self.ssh.start_launcher(link, agent) for link in links]
                for proc in procs:
                    self.addCleanup(processes.stop_tree, proc)
                results = [proc.communicate(timeout=60) + (proc.returncode,) for proc in procs]

                for (out, err, status), v in zip(results, vaults):
                    shown = "".join(line for line in out.splitlines(True)
                                    if line.startswith(("ERROR!", "Exception ")))
                    self.assertEqual((status, shown), (0, ""), err)
                    # Each vault heard one whole run, and only one.
                    paths = [p.split("?")[0] for _, p in v.paths()]
                    self.assertEqual(paths, ["/api/whoami", "/api/accounts/7", "/api/targets/3",
                                             "/api/vexo_settings", CHECKOUT, CHECKIN])
                log = self.ssh.sshd.log()[log_start:]
                self.assertEqual(log.count(f"Accepted password for {rdp_fixture.TARGET_USER}"), 2,
                                 log)
                with open(self.sessions) as f:
                    self.assertEqual(len(f.read().split()), 2)
                self.assertEqual(sorted(os.listdir(vexo)), left,
                                 "a pinned file of the run or a copy of it is left")
                if left:
                    os.unlink(os.path.join(vexo, LEFT_BEHIND))
        log = os.path.join(self.ssh.home, ".local", "state", "vexo", "gatehop.log")
        with open(log) as f:
            blocks = [b for b in f.read().split("\n\n") if b]
        self.assertEqual(len(blocks), 2 * len(ROUNDS))
        for block in blocks:
            lines = block.splitlines()
            self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT[0-9:.]+Z gatehop_linux ")
            self.assertEqual([l for l in lines if l.startswith("  status: ")],
                             ["  status: 0 (finished)"], block)
            self.assertEqual(lines[-1], "  status: 0 (finished)")


if __name__ == "__main__":
    unittest.main()
