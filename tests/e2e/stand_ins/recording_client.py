#!/usr/bin/python3
"""A stand-in client: records how it was started, then exits with the next
status of GATEHOP_STANDIN_STATUSES (a negative one kills it with that signal).
Statuses are counted per program name, so an ssh-add run does not use up
one of ssh's."""
import json
import os
import signal
import sys

record = os.environ.get("GATEHOP_RECORD")
name = os.path.basename(sys.argv[0])
statuses = os.environ.get("GATEHOP_STANDIN_STATUSES", "0").split(",")
runs = 0
if record:
    if os.path.exists(record):
        with open(record) as f:
            runs = sum(1 for line in f
                       if line.strip() and json.loads(line)["argv"][0] == name)
    stdin = None
    if name == "ssh-add":
        stdin = sys.stdin.read()
    with open(record, "a") as f:
        f.write(json.dumps({"argv": [name] + sys.argv[1:],
                            "env": dict(os.environ), "stdin": stdin}) + "\n")
# Signals the launcher would get from its terminal while the client runs
# (Ctrl-C, Ctrl-\\, a closed terminal window).
for sig in filter(None, os.environ.get("GATEHOP_STANDIN_SIGNAL_PARENT", "").split(",")):
    if name != "ssh-add":
        os.kill(os.getppid(), getattr(signal, "SIG" + sig))
status = int(statuses[min(runs, len(statuses) - 1)]) if name != "ssh-add" else 0
sys.stdout.flush()
if status < 0:
    os.kill(os.getpid(), -status)
sys.exit(status)
