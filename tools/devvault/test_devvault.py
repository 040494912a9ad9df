"""Self-test of the development vault and the link maker.

Run: /usr/bin/python3 -m unittest tools/devvault/test_devvault.py
"""

import argparse
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import devvault  # noqa: E402
import vexocrypto  # noqa: E402

PYTHON = "/usr/bin/python3"
SETTINGS = os.path.join(HERE, "dev-settings.conf")
KEYS = vexocrypto.load_keys(SETTINGS)

ALICE = {"username": "alice", "provider": "local", "domain": "CORP", "upn": "alice@local"}
BOB = {"username": "bob", "provider": "ldap", "domain": "CORP", "upn": "bob@corp"}
FIXTURE = {
    "tokens": {"tok-alice": "alice", "tok-bob": "bob"},
    "users": {"alice": ALICE, "bob": BOB},
    "accounts": {
        "7": {"id": 7, "name": "gatehoptest", "target": 3},
        "9": {"id": 9, "name": "shared", "target": 4},
    },
    "targets": {
        "3": {"name": "127.0.0.1:2222", "target_type": "linux",
              "permitted_checkout_types": "exclusive only", "max_exclusive_duration": 60},
        "4": {"name": "127.0.0.1:3389", "target_type": "windows", "permitted_checkout_types": "multiple"},
    },
    "settings": {"USE_BRELT": "no", "VEXO_EXPLICIT_LOCALHOST": False},
    "credentials": {
        "7": [["password", "pw-seven"]],
        "9": [["password", "pw-first"], ["private key", "KEY-NINE"], ["password", "pw-second"]],
    },
}
SECRETS_NEVER_LOGGED = ["tok-alice", "tok-bob", "pw-seven", "pw-first", "pw-second", "KEY-NINE"]


def agent_token(user=ALICE, now=None):
    return vexocrypto.make_agent_token(KEYS, user["username"], user["provider"], user["domain"], now)



def wait_for_port(server, port_file, timeout=20):
    """The port that devvault, started as `server`, writes to `port_file` once
    it listens (the file is renamed into place whole)."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(port_file):
        if server.poll() is not None:
            errors = server.stderr.read() if server.stderr else ""
            raise RuntimeError("devvault exited during start-up: " + errors)
        if time.monotonic() > deadline:
            raise RuntimeError("devvault did not write its port file")
        time.sleep(0.02)
    with open(port_file) as f:
        return int(f.read())

class VaultTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        fixture_path = os.path.join(cls.dir.name, "fixture.json")
        with open(fixture_path, "w") as f:
            json.dump(FIXTURE, f)
        cls.log_path = os.path.join(cls.dir.name, "requests.log")
        cls.ledger_path = os.path.join(cls.dir.name, "ledger.jsonl")
        port_file = os.path.join(cls.dir.name, "port")
        cls.server = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "devvault.py"), "--fixture", fixture_path, "--settings", SETTINGS,
             "--port", "0", "--port-file", port_file, "--log", cls.log_path, "--state-dir", cls.dir.name,
             "--ledger", cls.ledger_path],
            stderr=subprocess.DEVNULL)
        cls.port = wait_for_port(cls.server, port_file)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(5)
        cls.dir.cleanup()

    def connect(self, context=None):
        if context is None:
            context = ssl._create_unverified_context()
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=5)
        self.addCleanup(conn.close)
        return conn

    def call(self, conn, method, path, token="tok-alice", agent="null", body=None):
        headers = {}
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        if agent is not None:
            headers["Agent-auth"] = agent
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, response.read().decode()

    def control(self, conn, method, path, body=None):
        return self.call(conn, method, path, token=None, agent=None, body=body)

    def log_of(self, conn):
        host, port = conn.sock.getsockname()[:2]
        with open(self.log_path) as f:
            entries = [json.loads(line) for line in f]
        return [e for e in entries if e["conn"] == f"{host}:{port}"]

    def checkout(self, conn, account, token="tok-alice", agent=None, **extra):
        return self.call(conn, "POST", devvault.CHECKOUT_PATH, token=token,
                         agent=agent_token() if agent is None else agent, body={"account": account, **extra})


class ServerTest(VaultTestCase):
    def test_get_with_body_keeps_the_connection_for_later_calls(self):
        # The generated certificate must be usable as the client's trust anchor.
        cert = os.path.join(self.dir.name, "devvault-cert.pem")
        conn = self.connect(ssl.create_default_context(cafile=cert))
        account_path = "/api/accounts/7?_expand_target=false&_expand_effective_acl=false"
        status, text = self.call(conn, "GET", account_path, body={"_expand_effective_acl": False})
        self.assertEqual((status, json.loads(text)), (200, FIXTURE["accounts"]["7"]))
        first_socket = conn.sock

        for path, expected in [("/api/whoami", ALICE), ("/api/targets/3", FIXTURE["targets"]["3"]),
                               ("/api/vexo_settings", FIXTURE["settings"])]:
            status, text = self.call(conn, "GET", path)
            self.assertEqual((status, json.loads(text)), (200, expected), path)
        self.assertIs(conn.sock, first_socket)

        log = self.log_of(conn)
        self.assertEqual([e["conn_seq"] for e in log], [1, 2, 3, 4])
        self.assertEqual((log[0]["path"], log[0]["body"]), (account_path, '{"_expand_effective_acl": false}'))
        self.assertTrue(all(e["authorization"] == "ok" and e["agent_auth"] == "null" for e in log))
        self.assertTrue(all({"authorization", "agent-auth"}.isdisjoint(map(str.lower, e["headers"])) for e in log))

    def test_refused_calls(self):
        cases = [
            # method, path, token, agent, status, logged authorization, logged agent_auth
            ("GET", "/api/whoami", None, "null", 401, "missing", "null"),
            ("GET", "/api/whoami", "", "null", 401, "bad", "null"),
            ("GET", "/api/whoami", "tok-nobody", "null", 401, "ok-format-but-unknown", "null"),
            ("GET", "/api/whoami", "tok-alice", agent_token(), 400, "ok", "other"),
            ("GET", "/api/whoami", "tok-alice", None, 400, "ok", "missing"),
            ("GET", "/api/accounts/99", "tok-alice", "null", 404, "ok", "null"),
            ("GET", "/api/targets/99", "tok-alice", "null", 404, "ok", "null"),
            ("POST", "/api/whoami", "tok-alice", "null", 405, "ok", "null"),
        ]
        conn = self.connect()
        for method, path, token, agent, status, auth_state, agent_state in cases:
            with self.subTest(path=path, token=token, agent=agent):
                got, text = self.call(conn, method, path, token=token, agent=agent)
                self.assertEqual(got, status)
                self.assertIn("error", json.loads(text))
                entry = self.log_of(conn)[-1]
                self.assertEqual((entry["authorization"], entry["agent_auth"], entry["status"]),
                                 (auth_state, agent_state, status))

    def test_checkout_checks_the_agent_token(self):
        other_keys = vexocrypto.DeploymentKeys(b"0" * 16, b"1" * 16, KEYS.nonce, KEYS.agent_identifier)
        cases = [
            # agent token, status, text in the error and in the log
            (agent_token(), 200, None),
            ("null", 403, "null"),
            ("X" + agent_token()[1:], 403, "identifier"),
            (KEYS.agent_identifier + "zz", 403, "hexadecimal"),
            (vexocrypto.make_agent_token(other_keys, "alice", "local", "CORP"), 403, None),
            (agent_token(BOB), 403, "username"),
            (agent_token(dict(ALICE, provider="ldap")), 403, "provider"),
            (agent_token(now=time.time() - 301), 403, "rt"),
        ]
        conn = self.connect()
        for token, status, reason in cases:
            with self.subTest(reason=reason, status=status):
                got, text = self.checkout(conn, 9, agent=token)
                self.assertEqual(got, status, text)
                logged = self.log_of(conn)[-1]["agent_auth"]
                if status == 200:
                    self.assertEqual(text, '{"result": {"password": "pw-first", '
                                           '"private key": "KEY-NINE", "password": "pw-second"}}')
                    self.assertEqual(logged, "valid")
                else:
                    self.assertNotEqual(logged, "valid")
                    if reason:
                        self.assertIn(reason, json.loads(text)["error"])
                        self.assertIn(reason, logged)
        with open(self.log_path) as f:
            log_text = f.read()
        for secret in SECRETS_NEVER_LOGGED + [KEYS.agent_identifier]:
            self.assertNotIn(secret, log_text)

    def test_checkout_body_must_match_the_records(self):
        cases = [
            ({"account": "7", "exclusive_duration": 60}, 404),   # the record id is a number
            ({"account": 7}, 400),                               # exclusive target needs the duration
            ({"account": 7, "exclusive_duration": "60"}, 400),   # duration not as the record gives it
            ({"account": 9, "exclusive_duration": 60}, 400),     # not an exclusive target
            ({"account": 9, "reason": "x"}, 400),
        ]
        conn = self.connect()
        for body, status in cases:
            with self.subTest(body=body):
                got, _ = self.checkout(conn, **body)
                self.assertEqual(got, status)

    def test_exclusive_checkout_belongs_to_one_user_until_checkin(self):
        conn = self.connect()
        _, before = self.control(conn, "GET", "/_control/ledger")
        since = len(json.loads(before))
        bob = agent_token(BOB)
        steps = [
            ("alice checks out", lambda: self.checkout(conn, 7, exclusive_duration=60), 200),
            ("alice again", lambda: self.checkout(conn, 7, exclusive_duration=60), 200),
            ("bob is refused", lambda: self.checkout(conn, 7, "tok-bob", bob, exclusive_duration=60), 409),
            ("bob cannot check in", lambda: self.call(conn, "POST", devvault.CHECKIN_PATH, "tok-bob",
                                                     body={"account": "7"}), 409),
            ("alice checks in", lambda: self.call(conn, "POST", devvault.CHECKIN_PATH, body={"account": "7"}), 200),
            ("bob checks out", lambda: self.checkout(conn, 7, "tok-bob", bob, exclusive_duration=60), 200),
        ]
        for name, step, status in steps:
            self.assertEqual(step()[0], status, name)
        _, state = self.control(conn, "GET", "/_control/state")
        self.assertEqual(json.loads(state)["checked_out"], {"7": "bob"})
        self.assertEqual(self.call(conn, "POST", devvault.CHECKIN_PATH, "tok-bob", body={"account": "7"})[0], 200)
        self.assertEqual(self.call(conn, "POST", devvault.CHECKIN_PATH, "tok-bob", body={"account": "7"})[0], 200)

        # The ledger of holds: each registered checkout and each check-in, by whom.
        _, text = self.control(conn, "GET", f"/_control/ledger?since={since}")
        ledger = json.loads(text)
        self.assertEqual(
            [(e["event"], e["user"], e.get("granted"), e.get("joined"), e.get("released"),
              e.get("refused")) for e in ledger],
            [("checkout", "alice", True, False, None, None),
             ("checkout", "alice", True, True, None, None),
             ("checkout", "bob", False, False, None, None),
             ("checkin", "bob", None, None, False, True),
             ("checkin", "alice", None, None, True, False),
             ("checkout", "bob", True, False, None, None),
             ("checkin", "bob", None, None, True, False),
             ("checkin", "bob", None, None, False, False)])
        self.assertEqual({e["account"] for e in ledger}, {"7"})
        with open(self.ledger_path) as f:
            self.assertEqual([json.loads(line) for line in f][since:], ledger)

    def test_faults_answer_late_once_or_drop_the_connection(self):
        conn = self.connect()
        faults = [{"path": "/api/whoami", "status": 503, "body": "vault down", "delay": 0.3, "times": 1},
                  {"path": "/api/vexo_settings", "method": "GET", "close": True}]
        self.assertEqual(self.control(conn, "POST", "/_control/faults", faults)[0], 200)
        self.addCleanup(lambda: self.control(self.connect(), "POST", "/_control/faults", []))

        started = time.monotonic()
        self.assertEqual(self.call(conn, "GET", "/api/whoami?x=1"), (503, "vault down"))
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(self.call(conn, "GET", "/api/whoami")[0], 200)
        self.assertEqual([e["status"] for e in self.log_of(conn)][-2:], [503, 200])
        with self.assertRaises(http.client.RemoteDisconnected):
            self.call(conn, "GET", "/api/vexo_settings")

    def test_repeated_fault_body_is_streamed_whole(self):
        conn = self.connect()
        faults = [{"path": "/api/whoami", "status": 500, "body": "abc", "repeat": 100000}]
        self.assertEqual(self.control(conn, "POST", "/_control/faults", faults)[0], 200)
        self.addCleanup(lambda: self.control(self.connect(), "POST", "/_control/faults", []))
        self.assertEqual(self.call(conn, "GET", "/api/whoami"), (500, "abc" * 100000))


class StateDirTest(unittest.TestCase):
    def test_missing_state_dir_is_made_and_shared_by_vaults_starting_at_once(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        with open(os.path.join(scratch.name, "fixture.json"), "w") as f:
            json.dump(FIXTURE, f)
        state = os.path.join(scratch.name, "not", "yet", "there")
        servers = []
        for i in range(3):
            port_file = os.path.join(scratch.name, f"port{i}")
            server = subprocess.Popen(
                [PYTHON, os.path.join(HERE, "devvault.py"), "--fixture",
                 os.path.join(scratch.name, "fixture.json"), "--settings", SETTINGS,
                 "--port", "0", "--port-file", port_file, "--state-dir", state],
                stderr=subprocess.PIPE, text=True)
            self.addCleanup(lambda s=server: (s.terminate(), s.wait(5), s.stderr.close()))
            servers.append((server, port_file))
        ports = [wait_for_port(server, port_file) for server, port_file in servers]
        self.assertEqual(os.stat(state).st_mode & 0o777, 0o700)  # it keeps a private key
        # Each one serves the pair kept in the folder: the one certificate
        # there verifies every one of them.
        context = ssl.create_default_context(cafile=os.path.join(state, "devvault-cert.pem"))
        for port in ports:
            conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=5)
            self.addCleanup(conn.close)
            conn.request("GET", "/api/whoami", headers={"Authorization": "Bearer tok-alice",
                                                         "Agent-auth": "null"})
            self.assertEqual(conn.getresponse().status, 200)



class FaultOptionTest(unittest.TestCase):
    def test_forms(self):
        cases = [
            ("/api/whoami=500", devvault.Fault("/api/whoami", status=500)),
            ("/api/whoami=200:not json", devvault.Fault("/api/whoami", status=200, body="not json")),
            ("/a=502:x:y", devvault.Fault("/a", status=502, body="x:y")),
            ('{"path": "/a", "method": "post", "delay": 6.0, "times": 2}',
             devvault.Fault("/a", method="POST", delay=6.0, times=2)),
            ('{"path": "/a", "status": 200, "body": "x", "repeat": 3}',
             devvault.Fault("/a", status=200, body="x", repeat=3)),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(devvault.parse_fault_option(text), expected)
        for text in ["/api/whoami", "/api/whoami=abc", "api/whoami=500", '{"path": "/a"}',
                     '{"path": "/a", "status": 500, "colour": 1}',
                     '{"path": "/a", "status": 200, "repeat": 3}',
                     '{"path": "/a", "status": 200, "body": "x", "repeat": 0}']:
            with self.subTest(text=text), self.assertRaises(argparse.ArgumentTypeError):
                devvault.parse_fault_option(text)


class LinkTest(unittest.TestCase):
    def test_keystream_equals_gcm_without_its_tag(self):
        message = "un:alice iss:local dom:CORP ua:vexo rt:1765700000.0 ".encode() * 3
        gcm = AESGCM(KEYS.agent_key).encrypt(KEYS.nonce, message, None)[:-16]
        self.assertEqual(vexocrypto.keystream_xor(KEYS.agent_key, KEYS.nonce, message), gcm)

    def test_make_link(self):
        base = "token=T+keystow_url=https://127.0.0.1:8443"
        cases = [
            (["--token", "T", "--account-id", "7", "--target-id", "3", "--transparent", "--verify-cert", "0"],
             base + "+account_id=7+target_id=3+transparent_credential=true+verify_cert=0", False),
            (["--token", "T", "--port", "9443", "--extra", "x=1", "--extra", "bad", "--trailing-slash"],
             base + "+keystow_port=9443+x=1+bad", True),
        ]
        script = os.path.join(HERE, "..", "make_link.py")
        for args, text, slash in cases:
            with self.subTest(args=args):
                run = lambda *more: subprocess.run([PYTHON, script, *args, *more], check=True,
                                                   capture_output=True, text=True).stdout.strip()
                self.assertEqual(run("--plain"), "vexo://" + text + ("/" if slash else ""))
                link = run("--settings", SETTINGS)
                self.assertTrue(link.startswith("vexo://"))
                payload = link[len("vexo://"):].removesuffix("/" if slash else "")
                self.assertRegex(payload, "^[0-9a-f]+$")
                self.assertEqual(vexocrypto.decrypt_link_payload(KEYS, payload), text)


if __name__ == "__main__":
    unittest.main()
