#!/usr/bin/python3
"""Benchmark of the launcher against curl making the same vault calls.

Runs the built launcher against the development vault (HTTPS, self-signed,
verify_cert=0) with a stand-in client that exits at once, and curl making the
same requests in the same order over one reused connection (one process,
`--next`), on loopback and through a proxy that delays each direction.
Three kinds of link: a plain SSH link (four calls: whoami, account, target,
settings); one with transparent credentials whose checkout adds a fifth call
and the key's hand-over to the (stand-in) ssh-add; and the same on an
"exclusive only" target, whose check-in after the client is the sixth call.

What is timed, by this script, for both programs alike:
- curl: from just before it is started to just after it has been reaped.
- the launcher: from just before it is started to the moment its client
  starts (the stand-in's first instruction, CLOCK_MONOTONIC), the wait a user
  sees. This leaves out the launcher's exit but holds the client's exec; curl's
  figure holds its own exit. The launcher's whole run (start to reaped, which
  also holds starting, waiting for and reaping the client) is shown too.
- the whole run against curl's whole run plus two client starts (ssh-add and
  ssh, each timed as this script starting the stand-in): what a user waits
  for from the click to the end, and what a timer or an extra connection on
  the path shows in first.
- a client's exit noticed: from the stand-in's last instruction to the
  launcher reaped by this script: the launcher's reaction and exit, plus the
  check-in's round trip on the exclusive target.

HTTP/2: the same three links against the development vault behind its
HTTP/2 front (nghttpx, tools/devvault/h2front.py), through a delay proxy of
its own. The launcher sends the reads that need the link alone together
(who am I, the account, the settings; then the account's target; then the
checkout), curl makes the same calls one after another on its one HTTP/2
connection. Shown: start to client start against the floor, (2 + rounds)
round trips; and the whole run against curl's plus the client starts, goal
0.80 for the key login (five calls). Connections are counted in the front's
log (by client port), each request must have come over h2.

`--short` is the CI gate: a few pairs, and wide margins over the goals, so
that a timer poll, a sleep or an extra connection on the hot path fails it
while a loaded machine's noise does not.
- peak resident memory: GNU time's %M, median of a few runs.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEVVAULT_DIR = os.path.join(ROOT, "tools", "devvault")
DEVVAULT = os.path.join(DEVVAULT_DIR, "devvault.py")
SETTINGS = os.path.join(DEVVAULT_DIR, "dev-settings.conf")
PYTHON = "/usr/bin/python3"
sys.path.insert(0, DEVVAULT_DIR)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import vexocrypto  # noqa: E402
from h2front import Http2Front  # noqa: E402
from processes import (libcurl_keeps_tls_sessions, read_json_lines, stop_process,  # noqa: E402
                       without_network_environment)

TOKEN = "bench-token-alice"
ACCOUNT_PATH = "/api/accounts/7?_expand_target=false&_expand_effective_acl=false"
ACCOUNT_BODY = '{"_expand_effective_acl":false}'
CHECKOUT_PATH = "/api/jobs/LoginCheckoutCredentials"
CHECKIN_PATH = "/api/jobs/CheckinCredentials"
# Not a key: the stand-in ssh-add only reads it.
BENCH_KEY = "benchmark stand-in key material\n"


def fixture():
    return {
        "tokens": {TOKEN: "alice"},
        "users": {"alice": {"username": "alice", "provider": "local", "domain": "CORP",
                            "upn": "alice@local"}},
        "accounts": {"7": {"id": 7, "name": "benchuser", "target": 3},
                     "8": {"id": 8, "name": "benchuser", "target": 4}},
        # "multiple": a checkout is not exclusive, so no check-in follows.
        "targets": {"3": {"name": "ssh.example.test", "target_type": "linux",
                          "use_brelt": "default", "permitted_checkout_types": "multiple"},
                    "4": {"name": "ssh.example.test", "target_type": "linux",
                          "use_brelt": "default", "permitted_checkout_types": "exclusive only",
                          "max_exclusive_duration": 60}},
        "settings": {"USE_BRELT": "no"},
        "credentials": {"7": [["private key", BENCH_KEY]], "8": [["private key", BENCH_KEY]]},
    }


def ms(ns):
    return ns / 1e6


class Scratch:
    """Temporary files of this run, removed at the end."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="gatehop-bench-")
        self.procs = []
        self.fronts = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, cmd, port_file, what):
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(proc)
        deadline = time.monotonic() + 20
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{what} did not start: "
                                   + proc.stderr.read().decode(errors="replace"))
            time.sleep(0.02)
        return int(open(port_file).read().strip())

    def close(self):
        for front in self.fronts:
            front.stop()
        for proc in self.procs:
            stop_process(proc)
            proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class VaultLog:
    """The development vault's request log; a connection is the client's
    address and port."""

    def __init__(self, path):
        self.path = path

    def mark(self):
        return log_length(self.path)

    def used(self, since, expected):
        return connections_used(self.path, since)


class FrontLog:
    """The HTTP/2 front's log (the vault behind it sees the front's own
    connections); a connection is the client's port, and every request
    must have come over h2."""

    def __init__(self, front):
        self.front = front

    def mark(self):
        return len(self.front.requests())

    def used(self, since, expected):
        # The front logs a request when its stream has closed, which may be
        # a moment after the client had the answer and ended.
        deadline = time.monotonic() + 5
        while len(self.front.requests()) - since < expected and time.monotonic() < deadline:
            time.sleep(0.005)
        entries = self.front.requests()[since:]
        if any(e["alpn"] != "h2" for e in entries):
            raise RuntimeError("a request did not come over HTTP/2: " + repr(entries))
        return len({e["conn"] for e in entries}), len(entries)


class Case:
    """One set of vault calls, made by the launcher and by curl."""

    def __init__(self, scratch, name, transparent, stand_in_dir, launcher, vault_log,
                 exclusive=False, http2=False):
        self.name = name
        self.vault_log = vault_log
        self.http2 = http2
        self.transparent = transparent or exclusive
        self.exclusive = exclusive
        self.account = 8 if exclusive else 7
        self.target = 4 if exclusive else 3
        self.launcher = launcher
        self.keys = vexocrypto.load_keys(SETTINGS)
        self.home = scratch.path(f"home-{name}")
        os.makedirs(self.home)
        self.stamp = scratch.path(f"stamp-{name}")
        self.curl_config = scratch.path(f"curl-{name}.conf")
        self.env = {k: v for k, v in without_network_environment(os.environ).items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH")}
        # The runtime folder where a run keeps its TLS sessions for the next.
        self.runtime = scratch.path(f"runtime-{name}")
        os.makedirs(self.runtime, mode=0o700)
        self.env.update({"HOME": self.home, "GATEHOP_SETTINGS": SETTINGS,
                         "GATEHOP_BENCH_STAMP": self.stamp, "XDG_RUNTIME_DIR": self.runtime,
                         "PATH": stand_in_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})

    @property
    def calls(self):
        return 4 + self.transparent + self.exclusive

    @property
    def rounds(self):
        """Round trips of requests before the client starts when the reads
        overlap: who am I, the account and the settings; the account's
        target; the checkout."""
        return 2 + self.transparent

    @property
    def label(self):
        if self.exclusive:
            return f"{self.calls} calls incl. exclusive checkout and check-in"
        return f"{self.calls} calls" + (" incl. checkout" if self.transparent else "")

    def link(self, url):
        items = [f"token={TOKEN}", f"keystow_url={url}", f"account_id={self.account}",
                 "verify_cert=0"]
        if self.transparent:
            items.append("transparent_credential=true")
        return "vexo://" + vexocrypto.encrypt_link_payload(self.keys, "+".join(items)) + "/"

    def write_curl_config(self, url):
        # A config file rather than arguments: the bearer token and the agent
        # token stay out of argv, as the launcher keeps them.
        def section(path, agent_auth="null", body=None, method=None):
            lines = ["insecure", "silent", "show-error", 'output = "/dev/null"',
                     *(["http2"] if self.http2 else []),
                     f'header = "Authorization: Bearer {TOKEN}"',
                     f'header = "Agent-auth: {agent_auth}"']
            if body is not None:
                lines += ['header = "Content-Type: application/json"',
                          "data-binary = " + json.dumps(body)]
            if method:
                lines.append(f"request = {method}")
            lines.append("url = " + json.dumps(url + path))
            return "\n".join(lines) + "\n"

        sections = [section("/api/whoami"),
                    section(ACCOUNT_PATH.replace("/7?", f"/{self.account}?"),
                            body=ACCOUNT_BODY, method="GET"),
                    section(f"/api/targets/{self.target}"),
                    section("/api/vexo_settings")]
        if self.transparent:
            # A fresh agent token each time: the vault refuses old ones.
            agent = vexocrypto.make_agent_token(self.keys, "alice", "local", "CORP")
            body = {"account": self.account}
            if self.exclusive:
                body["exclusive_duration"] = 60
            sections.append(section(CHECKOUT_PATH, agent_auth=agent,
                                    body=json.dumps(body, separators=(",", ":"))))
        if self.exclusive:
            sections.append(section(CHECKIN_PATH, body=json.dumps({"account": str(self.account)},
                                                                   separators=(",", ":"))))
        with open(self.curl_config, "w") as f:
            f.write("next\n".join(sections))
        os.chmod(self.curl_config, 0o600)

    def run_launcher(self, url, wrap=()):
        if os.path.exists(self.stamp):
            os.unlink(self.stamp)
        mark = self.vault_log.mark()
        cmd = list(wrap) + [self.launcher, self.link(url)]
        t0 = time.monotonic_ns()
        proc = subprocess.run(cmd, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        t1 = time.monotonic_ns()
        stamps = open(self.stamp).read().split() if os.path.exists(self.stamp) else []
        if proc.returncode != 0 or len(stamps) != 2:
            raise RuntimeError(f"launcher run failed ({proc.returncode}): "
                               + proc.stdout.decode(errors="replace"))
        client_start, client_end = (int(s) for s in stamps)
        used = self.vault_log.used(mark, self.calls)
        if used != (1, self.calls):
            raise RuntimeError(f"expected {self.calls} requests on one connection, "
                               f"got {used[1]} on {used[0]}")
        return {"wall": t1 - t0, "to_client": client_start - t0, "exit_noticed": t1 - client_end}

    def forget_tls_sessions(self):
        shutil.rmtree(os.path.join(self.runtime, "vexo"), ignore_errors=True)

    def run_curl(self, url, wrap=()):
        self.write_curl_config(url)
        cmd = list(wrap) + ["curl", "-K", self.curl_config]
        t0 = time.monotonic_ns()
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        t1 = time.monotonic_ns()
        if proc.returncode != 0:
            raise RuntimeError("curl failed: " + proc.stdout.decode(errors="replace"))
        return {"wall": t1 - t0}


def warm_up(case, url):
    """One run of each, untimed: warms the page cache and the vault, and
    checks that each side keeps to one connection."""
    mark = case.vault_log.mark()
    case.run_launcher(url)
    launcher_conns = case.vault_log.used(mark, case.calls)
    mark = case.vault_log.mark()
    case.run_curl(url)
    curl_conns = case.vault_log.used(mark, case.calls)
    if launcher_conns != (1, case.calls) or curl_conns != (1, case.calls):
        raise RuntimeError(f"expected {case.calls} requests on one connection each, got "
                           f"launcher {launcher_conns}, curl {curl_conns}")


def paired(case, url, pairs):
    """Launcher and curl runs in pairs, the order alternating."""
    launcher, curl = [], []
    for i in range(pairs):
        if i % 2:
            curl.append(case.run_curl(url))
            launcher.append(case.run_launcher(url))
        else:
            launcher.append(case.run_launcher(url))
            curl.append(case.run_curl(url))
    return launcher, curl


def resumed_against_full(case, url, runs):
    """Launcher runs in pairs: one without a kept TLS session (the store
    removed), one right after with the session the run before kept."""
    full, resumed = [], []
    for _ in range(runs):
        case.forget_tls_sessions()
        full.append(case.run_launcher(url))
        resumed.append(case.run_launcher(url))
    return full, resumed


def client_start_ns(stand_in, runs=15):
    """What starting and reaping one client costs this script: the part of
    the launcher's whole run that curl's run has no counterpart for."""
    env = {"PATH": "/usr/bin:/bin"}
    samples = []
    for _ in range(runs):
        t0 = time.monotonic_ns()
        subprocess.run([stand_in], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        samples.append(time.monotonic_ns() - t0)
    return statistics.median(samples)


def peak_rss_kb(run, scratch):
    out = scratch.path("time.out")
    run(("/usr/bin/time", "-f", "%M", "-o", out))
    return int(open(out).read().split()[-1])


def connections_used(log_path, since):
    """The number of connections and requests logged after line `since`."""
    entries = read_json_lines(log_path)[since:]
    return len({e["conn"] for e in entries}), len(entries)


def log_length(log_path):
    return len(read_json_lines(log_path))


def echo_round_trip(scratch, delay_ms):
    """The round trip through a proxy of its own to a local echo server:
    the emulated link's real round trip, proxy overhead included."""
    server = socket.create_server(("127.0.0.1", 0))

    def echo():
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            while data := conn.recv(4096):
                conn.sendall(data)

    threading.Thread(target=echo, daemon=True).start()
    port_file = scratch.path("echo-proxy.port")
    port = scratch.start(
        [PYTHON, os.path.join(HERE, "delay_proxy.py"), "--upstream-port",
         str(server.getsockname()[1]), "--port-file", port_file, "--delay", str(delay_ms / 1000),
         "--max-seconds", "30", "--max-connections", "1"], port_file, "echo proxy")
    samples = []
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(21):
            t0 = time.monotonic_ns()
            sock.sendall(b"x" * 200)
            sock.recv(4096)
            if i:  # the first also waits out the emulated TCP handshake
                samples.append(time.monotonic_ns() - t0)
    server.close()
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", required=True, help="the built gatehop_linux")
    parser.add_argument("--stand-in", required=True, help="the compiled stand-in client")
    parser.add_argument("--pairs", type=int, default=30, help="paired runs on loopback")
    parser.add_argument("--delay-pairs", type=int, default=12,
                        help="paired runs through the delay proxy")
    parser.add_argument("--memory-runs", type=int, default=5)
    parser.add_argument("--delay-ms", type=float, default=20.0, help="one-way proxy delay")
    parser.add_argument("--json", help="also write the figures here")
    parser.add_argument("--short", action="store_true",
                        help="CI's gate: few pairs, wide margins (see the module's text)")
    args = parser.parse_args()
    if args.short:
        args.pairs, args.delay_pairs, args.memory_runs = 6, 3, 1

    scratch = Scratch()
    try:
        stand_ins = scratch.path("bin")
        os.makedirs(stand_ins)
        for name in ("ssh", "ssh-add"):
            shutil.copy(args.stand_in, os.path.join(stand_ins, name))

        with open(scratch.path("fixture.json"), "w") as f:
            json.dump(fixture(), f)
        vault_log = scratch.path("requests.log")
        vault_port = scratch.start(
            [PYTHON, DEVVAULT, "--fixture", scratch.path("fixture.json"), "--settings", SETTINGS,
             "--port", "0", "--port-file", scratch.path("vault.port"), "--log", vault_log,
             "--state-dir", scratch.dir], scratch.path("vault.port"), "development vault")
        proxy_port = scratch.start(
            [PYTHON, os.path.join(HERE, "delay_proxy.py"), "--upstream-port", str(vault_port),
             "--port-file", scratch.path("proxy.port"), "--delay", str(args.delay_ms / 1000),
             "--max-seconds", "170"], scratch.path("proxy.port"), "delay proxy")
        direct = f"https://127.0.0.1:{vault_port}"
        delayed = f"https://127.0.0.1:{proxy_port}"
        rtt = 2 * args.delay_ms
        measured_rtt = ms(echo_round_trip(scratch, args.delay_ms))
        load_before = os.getloadavg()[0]

        rows, figures = [], {"round_trip_ms": rtt, "measured_round_trip_ms": measured_rtt}

        def row(what, launcher, curl, goal="", ok=None):
            verdict = "" if ok is None else ("pass" if ok else "MISS")
            rows.append((what, launcher, curl, goal, verdict))

        start_cost = client_start_ns(os.path.join(stand_ins, "ssh"))
        figures["client_start_ms"] = ms(start_cost)
        gates = []

        def gate(what, value, limit, unit=""):
            gates.append((what, value, limit, unit, value <= limit))

        cases = [("plain", False, False), ("checkout", True, False), ("exclusive", True, True)]
        for name, transparent, exclusive in cases:
            case = Case(scratch, name, transparent, stand_ins, args.launcher,
                        VaultLog(vault_log), exclusive)
            label = case.label
            # Two clients on the key paths (ssh-add and ssh), one on the plain.
            clients = 2 if case.transparent else 1
            warm_up(case, direct)

            launcher, curl = paired(case, direct, args.pairs)
            to_client = statistics.median(r["to_client"] for r in launcher)
            lw = statistics.median(r["wall"] for r in launcher)
            cw = statistics.median(r["wall"] for r in curl)
            ratio = statistics.median(a["to_client"] / b["wall"] for a, b in zip(launcher, curl))
            wall_ratio = statistics.median(a["wall"] / b["wall"] for a, b in zip(launcher, curl))
            row(f"[{label}] loopback: start to client start (launcher) / whole run (curl)",
                f"{ms(to_client):.1f} ms", f"{ms(cw):.1f} ms",
                "ratio <= 1.15", ratio <= 1.15)
            row("    ratio, median of pairs", f"{ratio:.2f}", "")
            whole = statistics.median(a["wall"] / (b["wall"] + clients * start_cost)
                                      for a, b in zip(launcher, curl))
            row(f"    whole run / (curl + {clients} client start{'s' * (clients > 1)})",
                f"{ms(lw):.1f} ms", f"{ms(cw):.1f} + {clients} x {ms(start_cost):.1f} ms",
                "ratio <= 1.15", whole <= 1.15)
            row("    ratio, median of pairs", f"{whole:.2f}", "")
            gate(f"[{case.name}] whole run / (curl + client starts), loopback", whole, 3.0)

            slow_l, slow_c = paired(case, delayed, args.delay_pairs)
            # Two round trips more than calls: the TCP and the TLS handshakes.
            goal = (case.calls + 2) * rtt + 15
            measured_goal = (case.calls + 2) * measured_rtt + 15
            sl = statistics.median(r["to_client"] for r in slow_l)
            sc = statistics.median(r["wall"] for r in slow_c)
            row(f"[{label}] +{args.delay_ms:g} ms each way: start to client start / whole run",
                f"{ms(sl):.1f} ms", f"{ms(sc):.1f} ms",
                f"<= {goal:g} ms ({measured_goal:.1f} on the measured round trip)",
                ms(sl) <= goal)
            if ms(sl) > goal and ms(sl) <= measured_goal:
                rows[-1] = rows[-1][:4] + ("MISS (pass on the measured round trip)",)
            slw = statistics.median(r["wall"] for r in slow_l)
            slow_whole = statistics.median(a["wall"] / (b["wall"] + clients * start_cost)
                                           for a, b in zip(slow_l, slow_c))
            row("    whole run / (curl + client starts)", f"{ms(slw):.1f} ms",
                f"{ms(sc):.1f} ms", "ratio <= 1.02", slow_whole <= 1.02)
            row("    ratio, median of pairs", f"{slow_whole:.2f}", "")

            # On loopback the check-in's round trip is next to nothing; through
            # the proxy it is one measured round trip.
            exits = sorted(r["exit_noticed"] for r in launcher)
            exit_median = statistics.median(exits)
            row(f"[{label}] client's exit to launcher reaped, loopback, {len(exits)} runs",
                f"median {ms(exit_median):.2f} ms, max {ms(exits[-1]):.2f} ms", "",
                "median <= 10 ms", exit_median <= 10e6)
            gate(f"[{case.name}] client's exit noticed, loopback (median)", ms(exit_median), 50,
                 " ms")
            slow_exits = sorted(r["exit_noticed"] for r in slow_l)
            slow_exit = statistics.median(slow_exits)
            exit_goal = 10 + (measured_rtt if case.exclusive else 0)
            row(f"    +{args.delay_ms:g} ms each way, {len(slow_exits)} runs",
                f"median {ms(slow_exit):.2f} ms, max {ms(slow_exits[-1]):.2f} ms", "",
                f"median <= {exit_goal:.1f} ms", ms(slow_exit) <= exit_goal)

            figures[case.name] = {
                "calls": case.calls, "ratio": ratio, "launcher_to_client_ms": ms(to_client),
                "launcher_wall_ms": ms(lw), "curl_wall_ms": ms(cw), "wall_ratio": wall_ratio,
                "delayed_launcher_to_client_ms": ms(sl), "delayed_curl_ms": ms(sc),
                "delayed_goal_ms": goal, "delayed_goal_measured_rtt_ms": measured_goal,
                "whole_ratio": whole, "delayed_whole_ratio": slow_whole,
                "exit_noticed_median_ms": ms(exit_median), "exit_noticed_max_ms": ms(exits[-1]),
                "delayed_exit_noticed_median_ms": ms(slow_exit)}

            if name == "plain":
                mem_l = statistics.median(
                    peak_rss_kb(lambda w: case.run_launcher(direct, w), scratch)
                    for _ in range(args.memory_runs))
                mem_c = statistics.median(
                    peak_rss_kb(lambda w: case.run_curl(direct, w), scratch)
                    for _ in range(args.memory_runs))
                row(f"[{label}] peak resident memory (no dialog), median of {args.memory_runs}",
                    f"{mem_l / 1024:.1f} MB", f"{mem_c / 1024:.1f} MB",
                    "<= curl + 2 MB", mem_l <= mem_c + 2048)
                figures["memory_kb"] = {"launcher": mem_l, "curl": mem_c}

        # HTTP/2: the development vault behind its HTTP/2 front, through a
        # delay proxy of its own. The launcher sends the reads that need the
        # link alone at once; curl makes the same calls one after another
        # on its one HTTP/2 connection. Floor: the TCP and TLS handshakes and
        # one round trip per round of requests.
        h2_log = scratch.path("requests-h2.log")
        h2_vault_port = scratch.start(
            [PYTHON, DEVVAULT, "--fixture", scratch.path("fixture.json"), "--settings", SETTINGS,
             "--http", "--port", "0", "--port-file", scratch.path("vault-h2.port"),
             "--log", h2_log, "--state-dir", scratch.path("h2-state")],
            scratch.path("vault-h2.port"), "development vault behind the HTTP/2 front")
        front = Http2Front(h2_vault_port, state_dir=scratch.path("h2-state"))
        scratch.fronts.append(front)
        h2_proxy_port = scratch.start(
            [PYTHON, os.path.join(HERE, "delay_proxy.py"), "--upstream-port", str(front.port),
             "--port-file", scratch.path("proxy-h2.port"), "--delay", str(args.delay_ms / 1000),
             "--max-seconds", "600"], scratch.path("proxy-h2.port"), "delay proxy (HTTP/2)")
        h2_url = f"https://127.0.0.1:{h2_proxy_port}"
        for name, transparent, exclusive in cases:
            case = Case(scratch, "h2-" + name, transparent, stand_ins, args.launcher,
                        FrontLog(front), exclusive, http2=True)
            label = "HTTP/2, " + case.label
            clients = 2 if case.transparent else 1
            warm_up(case, h2_url)
            h2_l, h2_c = paired(case, h2_url, args.delay_pairs)
            floor = (2 + case.rounds) * rtt
            measured_floor = (2 + case.rounds) * measured_rtt
            h2_to_client = statistics.median(r["to_client"] for r in h2_l)
            h2_curl = statistics.median(r["wall"] for r in h2_c)
            h2_wall = statistics.median(r["wall"] for r in h2_l)
            h2_whole = statistics.median(a["wall"] / (b["wall"] + clients * start_cost)
                                         for a, b in zip(h2_l, h2_c))
            row(f"[{label}] +{args.delay_ms:g} ms each way: start to client start / whole run",
                f"{ms(h2_to_client):.1f} ms", f"{ms(h2_curl):.1f} ms",
                f"floor (2 + {case.rounds} rounds) x RTT = {floor:g} ms "
                f"({measured_floor:.1f} measured)")
            row("    over the floor (measured round trip)",
                f"{ms(h2_to_client) - measured_floor:.1f} ms", "")
            # The goal is the key login's (five calls): what a user of a
            # vault 40 ms away waits for, against calls one after another.
            goal = 0.80 if case.transparent and not case.exclusive else None
            row("    whole run / (curl + client starts)", f"{ms(h2_wall):.1f} ms",
                f"{ms(h2_curl):.1f} ms", f"ratio <= {goal:.2f}" if goal else "",
                None if goal is None else h2_whole <= goal)
            row("    ratio, median of pairs", f"{h2_whole:.2f}", "")
            # Wide: the reads overlapping at all, not the goal, on a loaded
            # machine; one connection per run is checked on every run.
            gate(f"[{case.name}] HTTP/2 +{args.delay_ms:g} ms: whole run / (curl + client starts)",
                 h2_whole, 0.95)
            figures["http2_" + case.name] = {
                "calls": case.calls, "rounds": case.rounds,
                "launcher_to_client_ms": ms(h2_to_client), "launcher_wall_ms": ms(h2_wall),
                "curl_wall_ms": ms(h2_curl), "whole_ratio": h2_whole, "floor_ms": floor,
                "floor_measured_rtt_ms": measured_floor}

        keeps, curl_version = libcurl_keeps_tls_sessions()
        # A TLS 1.2 front, as a load balancer that has not moved on: a full
        # handshake takes two round trips, a resumed one one. Where libcurl
        # can export and import sessions, the next click resumes the one
        # the last kept, a round trip less; elsewhere both columns match.
        # CI's gate skips it where there is nothing to show.
        if keeps or not args.short:
            tls12_log = scratch.path("requests-tls12.log")
            tls12_port = scratch.start(
                [PYTHON, DEVVAULT, "--fixture", scratch.path("fixture.json"), "--settings", SETTINGS,
                 "--tls-max", "1.2", "--port", "0", "--port-file", scratch.path("vault-tls12.port"),
                 "--log", tls12_log, "--state-dir", scratch.dir],
                scratch.path("vault-tls12.port"), "development vault (TLS 1.2)")
            tls12_front = Http2Front(h2_vault_port, state_dir=scratch.path("h2-state"), tls_max="1.2")
            scratch.fronts.append(tls12_front)
            tls12_urls = []
            for what, port in (("HTTP/1.1", tls12_port), ("HTTP/2", tls12_front.port)):
                proxy = scratch.start(
                    [PYTHON, os.path.join(HERE, "delay_proxy.py"), "--upstream-port", str(port),
                     "--port-file", scratch.path(f"proxy-tls12-{len(tls12_urls)}.port"),
                     "--delay", str(args.delay_ms / 1000), "--max-seconds", "600"],
                    scratch.path(f"proxy-tls12-{len(tls12_urls)}.port"), f"delay proxy ({what}, TLS 1.2)")
                tls12_urls.append((what, f"https://127.0.0.1:{proxy}"))
            for what, url in tls12_urls:
                http2 = what == "HTTP/2"
                case = Case(scratch, "tls12-" + ("h2" if http2 else "h1"), False, stand_ins,
                            args.launcher, FrontLog(tls12_front) if http2 else VaultLog(tls12_log),
                            False, http2=http2)
                warm_up(case, url)
                full, resumed = resumed_against_full(case, url, args.delay_pairs)
                t_full = statistics.median(r["to_client"] for r in full)
                t_resumed = statistics.median(r["to_client"] for r in resumed)
                row(f"[TLS 1.2, {what}, {case.label}] +{args.delay_ms:g} ms each way: start to "
                    "client start, no kept session / the last run's session",
                    f"{ms(t_full):.1f} / {ms(t_resumed):.1f} ms", "",
                    f"a round trip ({measured_rtt:.1f} ms) less where libcurl keeps sessions")
                row("    saved", f"{ms(t_full - t_resumed):.1f} ms", "")
                figures["tls12_" + ("http2" if http2 else "http1")] = {
                    "no_kept_session_ms": ms(t_full), "kept_session_ms": ms(t_resumed),
                    "libcurl_keeps_sessions": keeps, "libcurl": curl_version}

        header = ("", "launcher", "curl", "goal", "")
        widths = [max(len(r[i]) for r in rows + [header]) for i in range(5)]
        for r in [header] + rows:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        print(f"\n{args.pairs} loopback pairs and {args.delay_pairs} delayed pairs per case, "
              f"order alternating. Round trip through the delay proxy: nominal {rtt:g} ms, "
              f"measured {measured_rtt:.2f} ms (echo). Load average: {load_before:.2f} at the "
              f"start, {os.getloadavg()[0]:.2f} at the end.")
        print(f"Starting and reaping one stand-in client from this script: "
              f"{ms(start_cost):.2f} ms (median).")
        print(f"libcurl {curl_version}: TLS sessions kept across runs: "
              f"{'yes' if keeps else 'no (8.12 and later, built with session export)'}.")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=2)
        if args.short:
            # The goals above are for a quiet machine; CI holds the launcher
            # to these gates, each one connection per run included (checked
            # before any timing).
            print("\nCI gates (every case used exactly one connection per run):")
            for what, value, limit, unit, ok in gates:
                print(f"  {'pass' if ok else 'FAIL'}  {what}: {value:.2f}{unit} (gate <= {limit:g}{unit})")
            return 0 if all(g[4] for g in gates) else 1
        return 0 if all(not r[4].startswith("MISS") for r in rows) else 1
    finally:
        scratch.close()


if __name__ == "__main__":
    sys.exit(main())
