#!/usr/bin/python3
"""A scripted stand-in for the RDP client, run under the dialogue's terminal.

The script comes from FAKE_CLIENT_STEPS, one step per line; what the client
saw goes to the file FAKE_CLIENT_LOG, one record per line:
  say:TEXT      write TEXT (no line end; "\\n" in TEXT is a line end, which
                the terminal turns into CR LF)
  ask:TEXT      discard pending input like FreeRDP 2's password prompt does,
                write TEXT, read one line and log "got:LINE"
  prompt:TEXT   the same without discarding what was typed before, as
                FreeRDP 3's prompts and the certificate question read
  sleep:SECONDS
  chatter:BYTES write that much output, then log "chatter done"
  ignore:SIG    ignore the named signal (HUP, TERM)
  hang          wait until a signal ends the process
  linger:SECONDS  leave a process behind that keeps the terminal open, deaf
                to hang-ups, for SECONDS; it logs "linger:PID" and, at its
                end, "linger done"
  exit:STATUS
Before the steps it logs "pid:PID" and "argv:" with its arguments as JSON,
and "args-env:" with GATEHOP_RDP_ARGUMENTS as JSON when that is set.
"""
import json, os, signal, sys, termios, time

log = open(os.environ["FAKE_CLIENT_LOG"], "a", buffering=1)
log.write("pid:%d\n" % os.getpid())
log.write("argv:%s\n" % json.dumps(sys.argv[1:]))
if "GATEHOP_RDP_ARGUMENTS" in os.environ:
    log.write("args-env:%s\n" % json.dumps(os.environ["GATEHOP_RDP_ARGUMENTS"]))

for step in os.environ.get("FAKE_CLIENT_STEPS", "").split("\n"):
    verb, _, arg = step.partition(":")
    if verb == "say":
        os.write(1, arg.replace("\\n", "\n").encode())
    elif verb in ("ask", "prompt"):
        if verb == "ask":
            termios.tcflush(0, termios.TCIFLUSH)
        os.write(1, arg.encode())
        line = b""
        while not line.endswith(b"\n"):
            chunk = os.read(0, 4096)
            if not chunk:
                break
            line += chunk
        log.write("got:%s\n" % line.rstrip(b"\n").decode())
    elif verb == "sleep":
        time.sleep(float(arg))
    elif verb == "chatter":
        signal.alarm(20)  # a stalled writer fails the case instead of hanging it
        block = b"session output line\r\n" * 512
        left = int(arg)
        while left > 0:
            left -= os.write(1, block[:left])
        log.write("chatter done\n")
    elif verb == "ignore":
        signal.signal(getattr(signal, "SIG" + arg), signal.SIG_IGN)
    elif verb == "linger":
        if os.fork() == 0:
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            log.write("linger:%d\n" % os.getpid())
            time.sleep(float(arg))
            log.write("linger done\n")
            os._exit(0)
    elif verb == "hang":
        while True:
            signal.pause()
    elif verb == "exit":
        sys.exit(int(arg))
