#!/usr/bin/python3
"""How long the launcher's link argument stays readable in /proc/PID/cmdline.

A spy of another user (nobody, through setpriv) is handed each launcher's pid
the moment it is started and reads /proc/PID/cmdline in a tight loop until the
link is gone. Per run it notes whether it read the link at all and when it
first read the blanked command line, counted from just before the spawn: that
is the most the link can have been readable. Needs root (for setpriv); the
vault is a closed port, so each run ends at once with a console line.

    bench/argument_window.py --launcher build/gatehop_linux [--runs 40]
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

SPY = r"""
import json, os, sys, time
marker = sys.argv[1].encode()
print("ready", flush=True)
for line in sys.stdin:
    pid = int(line)
    path = f"/proc/{pid}/cmdline"
    token_seen = 0
    blank_at = None
    while True:
        try:
            with open(path, "rb") as f:
                text = f.read()
        except OSError:
            break
        now = time.monotonic()
        if marker in text:
            token_seen += 1
        elif text:
            blank_at = now
            break
        else:
            break  # ended (a zombie's command line is empty)
    print(json.dumps({"token_reads": token_seen, "blank_at": blank_at}), flush=True)
"""


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--spy-user", default="nobody")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("argument_window: needs root to run the spy as another user")

    marker = "token=spy-marker-" + os.urandom(6).hex()
    link = f"vexo://{marker}+keystow_url=http://127.0.0.1:{closed_port()}+account_id=7"
    spy = subprocess.Popen(["setpriv", f"--reuid={args.spy_user}", "--regid=nogroup",
                            "--clear-groups", sys.executable, "-c", SPY, marker],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert spy.stdout.readline().strip() == "ready"
    env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C"}
    null = os.open(os.devnull, os.O_RDWR)
    caught, windows = 0, []
    for _ in range(args.runs):
        started = time.monotonic()
        pid = os.posix_spawn(args.launcher, [args.launcher, link], env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 0),
                                           (os.POSIX_SPAWN_DUP2, null, 1),
                                           (os.POSIX_SPAWN_DUP2, null, 2)])
        spy.stdin.write(f"{pid}\n")
        spy.stdin.flush()
        seen = json.loads(spy.stdout.readline())
        os.waitpid(pid, 0)
        caught += seen["token_reads"] > 0
        if seen["blank_at"] is not None:
            windows.append((seen["blank_at"] - started) * 1000)
    spy.stdin.close()
    spy.wait()
    print(f"runs: {args.runs}; the spy read the link in {caught}")
    if windows:
        print(f"blanked command line first read after the spawn call (ms): "
              f"median {statistics.median(windows):.2f}, max {max(windows):.2f}")


if __name__ == "__main__":
    main()
