#!/usr/bin/python3
"""Many users on one machine: N local users (throwaway accounts made here,
each with its own HOME, runtime folder and ssh-agent) click a link within the
same second against one development vault over HTTPS, each on an exclusive
account of their own, with a private key the launcher hands to the user's
agent (real ssh-add) and the benchmark's stand-in as ssh.

    sudo bench/many_users.py --launcher build/gatehop_linux --users 1 10 50

Checked for each N: every session starts (the stand-in's stamp), every
check-in arrives (the vault's ledger, nothing held at the end), and each
user's files stay private (what the client sees in ~/.config/vexo is the
user's own and closed to others; another user's folder does not open; after
the run every file under each HOME belongs to its user and is closed to
others). Shown: click to client start (median, 95th percentile), the
launcher's CPU time per click (user + system, from wait4; ssh-add's and the
stand-in's share, measured alone, is taken out) against curl's for the same
six calls made the same way (N at once), total peak memory of the launchers
(sum of their peak RSS) and the vault's CPU time over the wave. With
`--vaults-per-user` each user gets a vault of their own, which shows what
the one vault costs.

Not part of the tests: root is needed for the accounts, and the figures
depend on what else the machine runs. The accounts and their homes are
removed at the end, also when the run fails."""

import argparse
import json
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEVVAULT = os.path.join(ROOT, "tools", "devvault", "devvault.py")
SETTINGS = os.path.join(ROOT, "tools", "devvault", "dev-settings.conf")
sys.path.insert(0, os.path.join(ROOT, "tools", "devvault"))
import vexocrypto  # noqa: E402

KEYS = vexocrypto.load_keys(SETTINGS)
CHECKOUT = "/api/jobs/LoginCheckoutCredentials"
CHECKIN = "/api/jobs/CheckinCredentials"
PREFIX = "ghmu"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered) + 0.5) - 1))]


class Users:
    """Throwaway local accounts, each with a private HOME and an ssh-agent."""

    def __init__(self, count, scratch):
        self.scratch = scratch
        self.users = []
        tag = f"{os.getpid() % 100000:05d}"
        try:
            for i in range(count):
                name = f"{PREFIX}{tag}x{i}"
                home = os.path.join(scratch, name)
                subprocess.run(["useradd", "-M", "-d", home, "-s", "/usr/sbin/nologin",
                                "-U", name], check=True, capture_output=True)
                entry = pwd.getpwnam(name)
                os.makedirs(home, mode=0o700)
                os.chown(home, entry.pw_uid, entry.pw_gid)
                runtime = os.path.join(home, ".run")
                user = {"name": name, "uid": entry.pw_uid, "gid": entry.pw_gid, "home": home,
                        "runtime": runtime, "token": f"mu-token-{name}",
                        "account": str(100 + i), "target": str(100 + i)}
                self.users.append(user)
                self.as_user(user, ["mkdir", "-m", "700", runtime])
                agent = os.path.join(runtime, "agent.sock")
                out = self.as_user(user, ["ssh-agent", "-a", agent, "-s"]).stdout
                user["agent"] = agent
                user["agent_pid"] = int(out.split("SSH_AGENT_PID=")[1].split(";")[0])
        except BaseException:
            self.remove()
            raise

    @staticmethod
    def as_user(user, cmd, **kwargs):
        return subprocess.run(cmd, user=user["uid"], group=user["gid"], extra_groups=[],
                              env={"HOME": user["home"], "PATH": "/usr/bin:/bin"},
                              capture_output=True, text=True, check=True, **kwargs)

    def remove(self):
        for user in self.users:
            pid = user.get("agent_pid")
            if pid:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for user in self.users:
            subprocess.run(["userdel", "-f", user["name"]], capture_output=True)
            # userdel -U: the group goes with the last member.
            subprocess.run(["groupdel", user["name"]], capture_output=True)
            shutil.rmtree(user["home"], ignore_errors=True)
        self.users = []


def fixture(users, key):
    fx = {"tokens": {}, "users": {}, "accounts": {}, "targets": {}, "credentials": {},
          "settings": {"USE_BRELT": "no"}, "faults": []}
    for u in users:
        fx["tokens"][u["token"]] = u["name"]
        fx["users"][u["name"]] = {"username": u["name"], "provider": "local", "domain": "CORP",
                                  "upn": u["name"] + "@local"}
        fx["accounts"][u["account"]] = {"id": int(u["account"]), "name": "benchuser",
                                        "target": int(u["target"])}
        fx["targets"][u["target"]] = {"name": "ssh.example.test", "target_type": "linux",
                                      "use_brelt": "default",
                                      "permitted_checkout_types": "exclusive only",
                                      "max_exclusive_duration": 60}
        fx["credentials"][u["account"]] = [["private key", key]]
    return fx


class Vault:
    def __init__(self, scratch, name, fx):
        self.dir = os.path.join(scratch, name)
        os.makedirs(self.dir)
        path = os.path.join(self.dir, "fixture.json")
        with open(path, "w") as f:
            json.dump(fx, f)
        port_file = os.path.join(self.dir, "port")
        self.ledger = os.path.join(self.dir, "ledger.jsonl")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", DEVVAULT, "--fixture", path, "--settings", SETTINGS,
             "--port", "0", "--port-file", port_file, "--ledger", self.ledger,
             "--state-dir", os.path.join(scratch, "certs")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the vault did not start")
            time.sleep(0.01)
        self.url = "https://127.0.0.1:" + open(port_file).read().strip()

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def entries(self):
        with open(self.ledger) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def link(user, url):
    text = (f"token={user['token']}+keystow_url={url}+account_id={user['account']}"
            "+transparent_credential=true+verify_cert=0")
    return "vexo://" + vexocrypto.encrypt_link_payload(KEYS, text) + "/"


def curl_config(user, url):
    def section(path, agent="null", body=None, method=None):
        lines = ["insecure", "silent", "show-error", 'output = "/dev/null"',
                 f'header = "Authorization: Bearer {user["token"]}"',
                 f'header = "Agent-auth: {agent}"']
        if body is not None:
            lines += ['header = "Content-Type: application/json"', "data-binary = " + json.dumps(body)]
        if method:
            lines.append(f"request = {method}")
        lines.append("url = " + json.dumps(url + path))
        return "\n".join(lines) + "\n"

    agent = vexocrypto.make_agent_token(KEYS, user["name"], "local", "CORP")
    account = user["account"]
    sections = [section("/api/whoami"),
                section(f"/api/accounts/{account}?_expand_target=false&_expand_effective_acl=false",
                        body='{"_expand_effective_acl":false}', method="GET"),
                section(f"/api/targets/{user['target']}"), section("/api/vexo_settings"),
                section(CHECKOUT, agent=agent,
                        body=json.dumps({"account": int(account), "exclusive_duration": 60},
                                        separators=(",", ":"))),
                section(CHECKIN, body=json.dumps({"account": account}, separators=(",", ":")))]
    path = os.path.join(user["home"], "curl.conf")
    with open(path, "w") as f:
        f.write("next\n".join(sections))
    os.chown(path, user["uid"], user["gid"])
    os.chmod(path, 0o600)
    return path


def spawn(user, argv, env):
    def drop():
        os.setgroups([])
        os.setgid(user["gid"])
        os.setuid(user["uid"])
    return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=drop, cwd=user["home"])


def reap(procs):
    """wait4 on each: (status, user + system seconds, peak RSS in KiB)."""
    out = {}
    for key, proc in procs.items():
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out[key] = (proc.returncode, usage.ru_utime + usage.ru_stime, usage.ru_maxrss)
    return out


def wave(users, launcher, stand_in_dir, vault_of):
    envs, starts, procs = {}, {}, {}
    for i, u in enumerate(users):
        stamp = os.path.join(u["home"], "stamp")
        if os.path.exists(stamp):
            os.unlink(stamp)
        other = users[(i + 1) % len(users)]
        envs[u["name"]] = {"HOME": u["home"], "XDG_RUNTIME_DIR": u["runtime"],
                           "GATEHOP_SETTINGS": SETTINGS, "GATEHOP_TERMINAL": "none",
                           "SSH_AUTH_SOCK": u["agent"], "GATEHOP_BENCH_STAMP": stamp,
                           "GATEHOP_BENCH_PEEK": os.path.join(u["home"], "peek"),
                           **({"GATEHOP_BENCH_OTHER": os.path.join(other["home"], ".config", "vexo")}
                              if other is not u else {}),
                           "PATH": stand_in_dir + ":/usr/bin:/bin", "LANG": "C.UTF-8"}
    links = {u["name"]: link(u, vault_of(u).url) for u in users}
    for u in users:
        starts[u["name"]] = time.monotonic_ns()
        procs[u["name"]] = spawn(u, [launcher, links[u["name"]]], envs[u["name"]])
    spread = (time.monotonic_ns() - min(starts.values())) / 1e9
    results = reap(procs)
    latencies = {}
    for u in users:
        stamp = os.path.join(u["home"], "stamp")
        if os.path.exists(stamp):
            latencies[u["name"]] = (int(open(stamp).read().split()[0]) - starts[u["name"]]) / 1e6
    return results, latencies, spread


def memory_wave(users, launcher, stand_in_dir, vault_of):
    """One more wave, not timed: the launchers' proportional set sizes
    (shared pages split among their users) read every few milliseconds while
    they run, summed; the largest sum, in KiB."""
    procs = {}
    for u in users:
        env = {"HOME": u["home"], "XDG_RUNTIME_DIR": u["runtime"], "GATEHOP_SETTINGS": SETTINGS,
               "GATEHOP_TERMINAL": "none", "SSH_AUTH_SOCK": u["agent"],
               "PATH": stand_in_dir + ":/usr/bin:/bin", "LANG": "C.UTF-8"}
        procs[u["name"]] = spawn(u, [launcher, link(u, vault_of(u).url)], env)
    peak = 0
    while any(p.poll() is None for p in procs.values()):
        total = 0
        for p in procs.values():
            try:
                with open(f"/proc/{p.pid}/smaps_rollup") as f:
                    total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
            except (OSError, StopIteration):
                pass
        peak = max(peak, total)
        time.sleep(0.002)
    return peak


def curl_wave(users, vault_of):
    procs = {}
    configs = {u["name"]: curl_config(u, vault_of(u).url) for u in users}
    for u in users:
        procs[u["name"]] = spawn(u, ["curl", "-K", configs[u["name"]]],
                                 {"HOME": u["home"], "PATH": "/usr/bin:/bin"})
    return reap(procs)


def helpers_cpu(users, key_path, stand_in):
    """ssh-add (real, into the user's agent) and the stand-in, run alone as
    the launcher runs them: their CPU time, which wait4 counts in the
    launcher's."""
    u = users[0]
    times = []
    for _ in range(5):
        env = {"HOME": u["home"], "SSH_AUTH_SOCK": u["agent"], "PATH": "/usr/bin:/bin"}
        with open(key_path) as key:
            p = subprocess.Popen(["ssh-add", "-"], stdin=key, env=env, user=u["uid"],
                                 group=u["gid"], extra_groups=[], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            _, _, add = os.wait4(p.pid, 0)
        p.returncode = 0
        q = subprocess.Popen([stand_in], env={}, stdout=subprocess.DEVNULL)
        _, _, client = os.wait4(q.pid, 0)
        q.returncode = 0
        times.append(add.ru_utime + add.ru_stime + client.ru_utime + client.ru_stime)
    subprocess.run(["ssh-add", "-D"], env={"SSH_AUTH_SOCK": u["agent"]}, user=u["uid"],
                   capture_output=True)
    return statistics.median(times)


def privacy_problems(users):
    problems = []
    for u in users:
        peek = os.path.join(u["home"], "peek")
        lines = open(peek).read().splitlines() if os.path.exists(peek) else []
        if not lines:
            problems.append(f"{u['name']}: the client saw nothing")
        for line in lines:
            fields = line.split()
            if fields[0] == "other":
                if fields[1] != "refused":
                    problems.append(f"{u['name']}: another user's folder opened")
                continue
            name, mode, uid = fields[0], int(fields[1], 8), int(fields[2])
            if uid != u["uid"] or mode & 0o077:
                problems.append(f"{u['name']}: {name} mode {mode:o} owner {uid}")
        for top, dirs, files in os.walk(u["home"]):
            for name in dirs + files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                if name in ("stamp", "peek", "pss", "curl.conf", "agent.sock"):
                    continue
                if st.st_uid != u["uid"] or (st.st_mode & 0o077 and not os.path.islink(path)):
                    problems.append(f"{u['name']}: {os.path.relpath(path, u['home'])} "
                                    f"mode {st.st_mode & 0o7777:o} owner {st.st_uid}")
        leftovers = [n for n in os.listdir(os.path.join(u["home"], ".config", "vexo"))
                     if n.startswith("known_hosts")] \
            if os.path.isdir(os.path.join(u["home"], ".config", "vexo")) else []
        if leftovers:
            problems.append(f"{u['name']}: files left: {leftovers}")
    return problems


def measure(n, args, scratch, key, key_path, stand_in_dir):
    folder = os.path.join(scratch, f"n{n}")
    os.makedirs(folder, mode=0o711)
    users = Users(n, folder)
    vaults = []
    try:
        if args.vaults_per_user:
            per = {u["name"]: Vault(folder, f"vault-{u['name']}", fixture([u], key)) for u in users.users}
            vaults = list(per.values())
            vault_of = lambda u: per[u["name"]]  # noqa: E731
        else:
            one = Vault(folder, "vault", fixture(users.users, key))
            vaults = [one]
            vault_of = lambda u: one  # noqa: E731
        helpers = helpers_cpu(users.users, key_path, os.path.join(stand_in_dir, "ssh"))
        rows = []
        for repeat in range(args.repeats):
            cpu_before = sum(v.cpu() for v in vaults)
            t0 = time.monotonic()
            results, latencies, spread = wave(users.users, args.launcher, stand_in_dir, vault_of)
            wall = time.monotonic() - t0
            vault_cpu = sum(v.cpu() for v in vaults) - cpu_before
            curl = curl_wave(users.users, vault_of)
            failed = [k for k, r in results.items() if r[0] != 0] + \
                [k for k in results if k not in latencies]
            ledger = [e for v in vaults for e in v.entries()]
            rows.append({"results": results, "latencies": latencies, "spread": spread,
                         "wall": wall, "vault_cpu": vault_cpu, "curl": curl, "failed": failed,
                         "privacy": privacy_problems(users.users), "ledger": ledger})
        # Every checkout granted is released by a check-in of the same user.
        ledger = rows[-1]["ledger"]
        granted = sum(1 for e in ledger if e["event"] == "checkout" and e["granted"])
        released = sum(1 for e in ledger if e["event"] == "checkin" and e["released"])
        lat = [v for r in rows for v in r["latencies"].values()]
        cpu = [r[1] for row in rows for r in row["results"].values()]
        curl_cpu = [r[1] for row in rows for r in row["curl"].values()]
        return {
            "n": n, "waves": len(rows),
            "failed": sorted({f for r in rows for f in r["failed"]}),
            "privacy": sorted({p for r in rows for p in r["privacy"]}),
            "checkouts": granted, "checkins": released,
            "spread_s": max(r["spread"] for r in rows),
            "p50_ms": statistics.median(lat) if lat else None,
            "p95_ms": percentile(lat, 95) if lat else None,
            "launcher_cpu_ms": statistics.median(cpu) * 1000,
            "helpers_cpu_ms": helpers * 1000,
            "launcher_net_cpu_ms": (statistics.median(cpu) - helpers) * 1000,
            "curl_cpu_ms": statistics.median(curl_cpu) * 1000,
            "memory_mb": memory_wave(users.users, args.launcher, stand_in_dir, vault_of) / 1024,
            "launcher_rss_mb": statistics.median(r[2] for row in rows for r in row["results"].values()) / 1024,
            "vault_cpu_s_per_wave": statistics.median(r["vault_cpu"] for r in rows),
            "wave_wall_s": statistics.median(r["wall"] for r in rows),
        }
    finally:
        for v in vaults:
            v.stop()
        users.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--users", type=int, nargs="+", default=[1, 10, 50])
    parser.add_argument("--repeats", type=int, default=3, help="waves per N")
    parser.add_argument("--vaults-per-user", action="store_true",
                        help="a vault for each user instead of one for all")
    parser.add_argument("--json", help="the figures as JSON")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("many_users: needs root to make the throwaway accounts", file=sys.stderr)
        return 2
    args.launcher = os.path.abspath(args.launcher)
    scratch = tempfile.mkdtemp(prefix="gatehop-many-")
    os.chmod(scratch, 0o711)
    try:
        stand_in_dir = os.path.join(scratch, "bin")
        os.makedirs(stand_in_dir)
        os.chmod(stand_in_dir, 0o755)
        subprocess.run(["cc", "-O2", "-static", "-o", os.path.join(stand_in_dir, "ssh"),
                        os.path.join(HERE, "stand_in_client.c")], check=True)
        key_path = os.path.join(scratch, "key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_path], check=True)
        key = open(key_path).read()
        figures = [measure(n, args, scratch, key, key_path, stand_in_dir) for n in args.users]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{'N':>4} {'start p50':>10} {'p95':>9} {'launcher CPU':>13} {'(net)':>8} "
          f"{'curl CPU':>9} {'ratio':>6} {'PSS peak':>9} {'RSS each':>9} {'vault CPU':>10} "
          f"{'spread':>7}  checks")
    for f in figures:
        ok = (not f["failed"] and not f["privacy"] and f["checkouts"] == f["checkins"])
        print(f"{f['n']:>4} {f['p50_ms']:>8.1f}ms {f['p95_ms']:>7.1f}ms "
              f"{f['launcher_cpu_ms']:>11.2f}ms {f['launcher_net_cpu_ms']:>6.2f}ms "
              f"{f['curl_cpu_ms']:>7.2f}ms {f['launcher_net_cpu_ms'] / f['curl_cpu_ms']:>6.2f} "
              f"{f['memory_mb']:>7.1f}MB {f['launcher_rss_mb']:>7.1f}MB "
              f"{f['vault_cpu_s_per_wave']:>8.2f}s {f['spread_s']:>6.3f}s"
              f"  {'ok' if ok else 'FAILED'} (checkouts {f['checkouts']}, check-ins {f['checkins']})")
        for problem in f["failed"] + f["privacy"]:
            print("      " + str(problem))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=1)
    return 0 if all(not f["failed"] and not f["privacy"] and f["checkouts"] == f["checkins"]
                    for f in figures) else 1


if __name__ == "__main__":
    sys.exit(main())
