"""The vault over HTTP/1.1 and over HTTP/2 (the development vault behind its
nghttpx front). On HTTP/2 the reads that need the link alone (who am I, the
account, the link's target, the settings) go out together on the run's one
connection; on HTTP/1.1 they go one after another. Either way the vault
gets the same requests, the checkout only after every read, and the user
the same messages: a failing read, a hostile answer or a signal is met
where today's order meets it."""

import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import threading
import unittest
import urllib.request

import sshd_fixture as real
from harness import (LAUNCHER, SETTINGS, LauncherTestCase, base_fixture, make_link,
                     run_launcher)

ACCOUNT = "/api/accounts/7?_expand_target=false&_expand_effective_acl=false"
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
CHECKIN = "/api/jobs/CheckinCredentials"
READS = {"whoami": "/api/whoami", "account": ACCOUNT, "target": "/api/targets/3",
         "settings": "/api/vexo_settings"}
# In the order a run reads them, with the words of their failure.
ORDER = ["whoami", "account", "target", "settings"]
WHAT = {"whoami": "get user data", "account": "get account", "target": "get target",
        "settings": "get brelt settings"}
MIB = 1024 * 1024
DEEP = "[" * 100000 + "]" * 100000


def vault_state(vault):
    # The HTTP/1.1 vault's certificate is its own, self-signed.
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with urllib.request.urlopen(vault.backend_url + "/_control/state", timeout=10,
                                context=context) as answer:
        return json.loads(answer.read())


def seen(vault):
    """What the vault got of each request, as the launcher sent it."""
    return [(r["method"], r["path"], r["body"], r["authorization"], r["agent_auth"])
            for r in vault.requests() if r["path"].startswith("/api/")]


class ConnectionDropper:
    """A TCP relay on loopback in front of `port`: counts the connections it
    accepts, and on drop() resets those open then, as a vault's front that
    goes away while streams are on their way. Later connections pass."""

    def __init__(self, port):
        self.upstream_port = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.pairs = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            with self.lock:
                self.connections += 1
                self.pairs.append((client, upstream))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def drop(self):
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for client, upstream in pairs:
            # A reset, not an orderly close; shut down first, so that the
            # pumps blocked on the sockets let go of them.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            for sock in (client, upstream):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()

    def stop(self):
        self.listener.close()
        self.drop()


class Http2TestCase(LauncherTestCase):
    PROTOCOLS = ("HTTP/1.1", "HTTP/2")

    def vault_for(self, protocol, **kwargs):
        if protocol == "HTTP/2":
            return self.http2_vault(**kwargs)
        return self.vault(**kwargs)

    def run_link(self, vault, rec, **link):
        return run_launcher([make_link(vault.url, verify_cert=0, **link)], self.home, rec.env())

    def run_with_faults(self, protocol, faults):
        """A transparent key login (account 7, target 3) against a vault of
        `protocol` with `faults`: the vault, the recorder and the run."""
        fixture = base_fixture()
        fixture["faults"] = faults
        vault = self.vault_for(protocol, fixture=fixture)
        rec = self.recorder()
        return vault, rec, self.run_link(vault, rec, account_id=7, target_id=3, transparent=True)

    def launcher_env(self, rec):
        """The environment run_launcher gives, for a launcher started here."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH", "XDG_STATE_HOME")}
        env.update(rec.env(), GATEHOP_SETTINGS=SETTINGS, HOME=self.home.path)
        return env

    def assert_one_http2_connection(self, vault, complete=True):
        """Every request the front logged came on one HTTP/2 connection.
        The front logs a request once its stream has closed, which may be
        just after the launcher had the answer: with `complete`, waited for
        until it has logged as many as the vault answered; else until one."""
        answered = len([r for r in vault.requests() if r["status"] is not None
                         and r["path"].startswith("/api/")]) if complete else 1
        real.wait_for(lambda: len(vault.front_requests()) >= answered, "the front's log")
        front = vault.front_requests()
        self.assertEqual(len({r["conn"] for r in front}), 1, front)
        self.assertEqual({r["alpn"] for r in front}, {"h2"}, front)


class SameRunsOnBothProtocols(Http2TestCase):
    def test_links_make_the_same_requests_and_runs(self):
        rows = [
            # name, link
            ("account and transparent credentials (target from the account)",
             {"account_id": 7, "transparent": True}),
            ("account and target", {"account_id": 7, "target_id": 3}),
            ("target alone", {"target_id": 3}),
            ("empty account, target", {"account_id": "", "target_id": 3}),
            ("account, empty target", {"account_id": 7, "target_id": ""}),
            # Refused before any request, on either protocol.
            ("neither account nor target", {}),
        ]
        for name, link in rows:
            with self.subTest(name):
                runs = {}
                for protocol in self.PROTOCOLS:
                    vault = self.vault_for(protocol)
                    rec = self.recorder()
                    r = self.run_link(vault, rec, **link)
                    runs[protocol] = (r.returncode, r.stdout, [x["argv"][1:] for x in rec.runs()],
                                      seen(vault), vault_state(vault)["checked_out"])
                    if protocol == "HTTP/2" and seen(vault):
                        self.assert_one_http2_connection(vault)
                h1, h2 = runs["HTTP/1.1"], runs["HTTP/2"]
                self.assertEqual(h1[:3], h2[:3], "status, output and client runs")
                self.assertEqual(h1[4], h2[4], "what the vault still holds")
                # The same requests; on HTTP/2 the reads in any order, but
                # the checkout and the check-in where they were.
                self.assertCountEqual(h1[3], h2[3])
                posts = [i for i, q in enumerate(h1[3]) if q[0] == "POST"]
                self.assertEqual([q for q in h2[3] if q[0] == "POST"],
                                 [h1[3][i] for i in posts])
                self.assertEqual([i for i, q in enumerate(h2[3]) if q[0] == "POST"], posts)

    def test_reads_overlap_on_http2_only(self):
        # Who am I answers a second late: on HTTP/2 the other reads have
        # been answered by then (the vault logs each as it answers).
        for protocol in self.PROTOCOLS:
            with self.subTest(protocol):
                vault = self.vault_for(protocol, faults=[{"path": "/api/whoami", "delay": 1.0}])
                rec = self.recorder()
                r = self.run_link(vault, rec, account_id=7, target_id=3)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                paths = [p for _, p in vault.paths()]
                if protocol == "HTTP/2":
                    self.assertEqual(paths[-1], "/api/whoami")
                    self.assertCountEqual(paths, READS.values())
                    self.assert_one_http2_connection(vault)
                else:
                    self.assertEqual(paths, [READS[name] for name in ORDER])


class FailuresWithOtherReadsInFlight(Http2TestCase):
    def test_the_first_failing_read_in_order_gives_the_message(self):
        rows = [["whoami"], ["account"], ["target"], ["settings"], ["account", "settings"],
                ["whoami", "target"], ["target", "settings"]]
        for failing in rows:
            first = min(failing, key=ORDER.index)
            # The reads that do not fail answer late, so that on HTTP/2
            # they are still on their way when the failure comes in.
            faults = [{"path": READS[name].split("?")[0], "status": 500,
                       "body": f'{{"error": "{name} broken"}}'} for name in failing]
            faults += [{"path": READS[name].split("?")[0], "delay": 0.5}
                       for name in ORDER if name not in failing]
            for protocol in self.PROTOCOLS:
                with self.subTest(failing=failing, protocol=protocol):
                    vault, rec, r = self.run_with_faults(protocol, faults)
                    self.assertEqual(r.stdout, f"ERROR! Error {WHAT[first]} failed, status_code: "
                                     f'500, error: {{"error": "{first} broken"}}\n')
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(rec.runs(), [])
                    paths = [p for _, p in vault.paths()]
                    self.assertNotIn(CHECKOUT, paths)
                    if protocol == "HTTP/1.1":
                        # Today's order, up to the failure and no further.
                        self.assertEqual(paths, [READS[n] for n in ORDER[:ORDER.index(first) + 1]])
                    else:
                        self.assertLessEqual(set(paths), set(READS.values()))
                        self.assertIn(READS[first], paths)
                        self.assert_one_http2_connection(vault, complete=False)

    def test_a_hostile_answer_in_one_stream(self):
        rows = [
            ("whoami", {"status": 200, "body": '{"username": ' + DEEP + "}"},
             "the answer nests JSON deeper than 64 levels"),
            ("account", {"status": 200, "body": '{"id": 7, "target": ' + DEEP + "}"},
             "the answer nests JSON deeper than 64 levels"),
            ("target", {"status": 200, "body": "1" * 1000, "repeat": 100000},
             f"the answer is larger than {MIB} bytes"),
            ("settings", {"status": 200, "body": " " * MIB + "{}"},
             f"the answer is larger than {MIB} bytes"),
        ]
        for name, fault, failure in rows:
            faults = [dict(fault, path=READS[name].split("?")[0])]
            faults += [{"path": READS[other].split("?")[0], "delay": 0.3}
                       for other in ORDER if other != name]
            for protocol in self.PROTOCOLS:
                with self.subTest(name, protocol=protocol):
                    vault, _, r = self.run_with_faults(protocol, faults)
                    self.assertEqual(r.stdout, f"ERROR! Error {WHAT[name]} failed, exception: "
                                     f"{failure}\n")
                    self.assertEqual(r.returncode, 1)
                    self.assertNotIn(CHECKOUT, [p for _, p in vault.paths()])
                    if protocol == "HTTP/2":
                        self.assert_one_http2_connection(vault, complete=False)

    def test_a_signal_while_the_reads_are_on_their_way(self):
        for protocol in self.PROTOCOLS:
            with self.subTest(protocol):
                fixture = base_fixture()
                fixture["faults"] = [{"path": READS[name].split("?")[0], "delay": 30}
                                     for name in ORDER]
                vault = self.vault_for(protocol, fixture=fixture)
                rec = self.recorder()
                proc = subprocess.Popen(
                    [LAUNCHER, make_link(vault.url, account_id=7, target_id=3, transparent=True,
                                         verify_cert=0)],
                    env=self.launcher_env(rec), stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                # All four on their way on HTTP/2, who am I alone on HTTP/1.1.
                arrived = 4 if protocol == "HTTP/2" else 1
                real.wait_for(lambda: vault_state(vault)["requests"] >= arrived
                              or proc.poll() is not None, "the reads")
                proc.send_signal(signal.SIGTERM)
                # Well before any answer (30 s away): the signal ended the run.
                out, err = proc.communicate(timeout=15)
                self.assertEqual(proc.returncode, 143, out + err)
                self.assertEqual(vault_state(vault)["requests"], arrived)
                self.assertEqual(rec.runs(), [])


class ALostConnection(Http2TestCase):
    def test_reads_lost_with_the_connection_are_sent_again_on_a_new_one(self):
        """The connection goes away while the prefetched reads wait at the
        vault: each is sent again as an ordinary call on one new connection,
        the run finishes, and the checkout goes out once. So is the who-am-I
        call that shares the connection with them, when its answer was
        still on its way."""
        for waiting in (["account", "target", "settings"], ORDER):
            with self.subTest(waiting_at_the_vault=waiting):
                self.lose_the_connection_while_waiting(waiting)

    def lose_the_connection_while_waiting(self, waiting):
        slow = [{"path": READS[name].split("?")[0], "delay": 1.0} for name in waiting]
        vault = self.http2_vault(faults=slow)
        dropper = ConnectionDropper(vault.front.port)
        self.addCleanup(dropper.stop)
        rec = self.recorder()
        proc = subprocess.Popen(
            [LAUNCHER, make_link(f"https://127.0.0.1:{dropper.port}", account_id=7, target_id=3,
                                 transparent=True, verify_cert=0)],
            env=self.launcher_env(rec), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        real.wait_for(lambda: vault_state(vault)["requests"] >= 4 or proc.poll() is not None,
                      "the four reads at the vault")
        dropper.drop()
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out), (0, ""), err)
        self.assertEqual(dropper.connections, 2)
        paths = [p for _, p in vault.paths()]
        self.assertEqual(paths.count(CHECKOUT), 1)
        self.assertLessEqual(set(READS.values()), set(paths))
        self.assertEqual([r["argv"][0] for r in rec.runs()], ["ssh"])


if __name__ == "__main__":
    unittest.main()
