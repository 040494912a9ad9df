"""TLS sessions kept from one click to the next, where libcurl can export
and import them (8.12 and later, built with session export; neither Debian
12's 7.88 nor Debian 13's 8.14 can, and this file is then skipped): the second run resumes the first run's session, the file
that keeps it is private and holds no secret of the run, and a run without
it makes a full handshake."""

import os
import stat
import unittest

from harness import TOKEN, LauncherTestCase, make_link, run_launcher
from processes import libcurl_keeps_tls_sessions


@unittest.skipUnless(libcurl_keeps_tls_sessions()[0],
                     "libcurl does not export and import TLS sessions (8.12 and later, built "
                     "with session export)")
class KeptTlsSessions(LauncherTestCase):
    def login(self, vault):
        rec = self.recorder()
        r = run_launcher([make_link(vault.url, account_id=7, target_id=3, transparent=True,
                                    verify_cert=0)], self.home, rec.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return [q.get("tls_resumed") for q in vault.requests()]

    def test_the_next_click_resumes_the_session_of_the_last(self):
        vault = self.vault()
        store = os.path.join(self.home.runtime(), "vexo", "tls-sessions")
        first = self.login(vault)
        self.assertFalse(first[0], first)
        self.assertTrue(os.path.exists(store))
        info = os.stat(store)
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(store)).st_mode), 0o700)
        with open(store, "rb") as f:
            kept = f.read()
        for secret in (TOKEN, "Pw-ssh-7"):
            self.assertNotIn(secret.encode(), kept)
            self.assertNotIn(secret.encode().hex().encode(), kept)

        second = self.login(vault)[len(first):]
        self.assertTrue(second[0], second)

        os.unlink(store)
        third = self.login(vault)[len(first) + len(second):]
        self.assertFalse(third[0], third)
