#!/usr/bin/python3
"""An HTTP/2 front for the development vault.

nghttpx (Debian package nghttp2-proxy) listens on loopback with TLS and
offers "h2" and "http/1.1" by ALPN, and passes each request on to a
development vault served over plain HTTP (`devvault.py --http`). The
launcher meets a vault that speaks HTTP/2 on one connection, many streams
side by side; the vault behind it sees ordinary HTTP/1.1 requests (nghttpx
opens as many backend connections as there are streams in flight).

The front logs one line per request (client port, ALPN, status, method,
path); the client port tells the client's connections apart, which the
vault's own log cannot once nghttpx stands between.

As a module: `Http2Front(backend_port, state_dir)` (the tests and the
benchmark). As a program:

    h2front.py --backend-port 8080 --port-file /tmp/front.port --state-dir /tmp/vault

runs until SIGTERM or SIGINT, and nghttpx ends with it.
"""

import argparse
import ctypes
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devvault import ensure_self_signed  # noqa: E402

NGHTTPX = shutil.which("nghttpx") or "/usr/sbin/nghttpx"
PR_SET_PDEATHSIG = 1
ACCESS_FORMAT = "$remote_port $alpn $status $method $path"
WAITED_SIGNALS = {signal.SIGTERM, signal.SIGINT, signal.SIGCHLD}


def _die_with_parent():
    """Runs in the child before nghttpx starts: a front whose starter is
    killed outright ends with it instead of staying behind; and the signals
    the program below waits for are not left blocked for nghttpx."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, WAITED_SIGNALS)
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class Http2Front:
    """nghttpx in front of a vault on `backend_port` (plain HTTP, loopback).
    `url` is the front's https URL; `requests()` the logged requests."""

    def __init__(self, backend_port, state_dir=None, bind="127.0.0.1", port=0, tls_max=None):
        if not os.access(NGHTTPX, os.X_OK):
            raise RuntimeError("nghttpx is missing: apt-get install nghttp2-proxy")
        self.dir = tempfile.mkdtemp(prefix="gatehop-front-")
        cert, key = ensure_self_signed(state_dir or self.dir)
        self.access_log = os.path.join(self.dir, "access.log")
        self.error_log = os.path.join(self.dir, "error.log")
        # The socket is made here and handed over (nghttpx takes listening
        # sockets from its environment), so the port is known and taken
        # before nghttpx starts: no free port is guessed and raced for.
        # The listening socket stays open here for the front's life: a
        # front started again on it (goaway) takes over without a moment in
        # which a connection would be refused.
        self.listener = socket.create_server((bind, port))
        self.port = self.listener.getsockname()[1]
        self.backend_port = backend_port
        self.tls_max = tls_max
        self.key, self.cert = key, cert
        self.bind = bind
        self.retired = []
        try:
            self.proc = self._start_nghttpx()
        except BaseException:
            self.listener.close()
            raise
        host = f"[{bind}]" if ":" in bind else bind
        self.url = f"https://{host}:{self.port}"
        try:
            self._wait_ready(bind)
        except BaseException:
            self.stop()
            raise

    def _start_nghttpx(self):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
               "NGHTTPX_ACCEPT_1": f"tcp,{self.listener.fileno()}"}
        cmd = [NGHTTPX, "--conf=/dev/null", "--single-process", "--workers=1", "--no-ocsp",
               f"--frontend={self.bind},{self.port}",
               f"--backend=127.0.0.1,{self.backend_port};;proto=http/1.1", "--no-via",
               f"--accesslog-file={self.access_log}", f"--accesslog-format={ACCESS_FORMAT}",
               f"--errorlog-file={self.error_log}",
               *([f"--tls-max-proto-version=TLSv{self.tls_max}"] if self.tls_max else []),
               self.key, self.cert]
        return subprocess.Popen(cmd, env=env, pass_fds=(self.listener.fileno(),),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)

    def goaway(self):
        """A front that rolls over: the running nghttpx shuts down gracefully
        (an HTTP/2 GOAWAY on each of its connections, the streams in flight
        answered), and a new one takes the connections that come after, on
        the same listening socket."""
        old = self.proc
        old.send_signal(signal.SIGQUIT)
        self.retired.append(old)
        self.proc = self._start_nghttpx()
        self.retired = [p for p in self.retired if p.poll() is None]

    def _wait_ready(self, bind, timeout=20):
        """Until a TLS handshake with the front chooses h2 (no request is
        made, so nothing is logged)."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2", "http/1.1"])
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("nghttpx did not start: " + self._error_text())
            try:
                with socket.create_connection((bind, self.port), timeout=2) as raw:
                    with context.wrap_socket(raw) as tls:
                        if tls.selected_alpn_protocol() == "h2":
                            return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("nghttpx did not answer: " + self._error_text())
            time.sleep(0.05)

    def _error_text(self):
        try:
            with open(self.error_log, errors="replace") as f:
                return f.read()[-2000:]
        except FileNotFoundError:
            return ""

    def requests(self):
        """[{"conn", "alpn", "status", "method", "path"}] in the order the
        answers finished."""
        try:
            with open(self.access_log, errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            fields = line.split(" ", 4)
            if len(fields) == 5:
                out.append(dict(zip(("conn", "alpn", "status", "method", "path"), fields)))
        return out

    def stop(self):
        for proc in [self.proc] + self.retired:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.listener.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--backend-port", type=int, required=True,
                        help="the development vault's port (started with --http)")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free one")
    parser.add_argument("--port-file", help="written (atomically) with the port once ready")
    parser.add_argument("--state-dir", help="where the self-signed certificate is kept")
    args = parser.parse_args()

    # Blocked and waited for: a signal that comes early is not lost.
    signal.pthread_sigmask(signal.SIG_BLOCK, WAITED_SIGNALS)
    front = Http2Front(args.backend_port, args.state_dir, args.bind, args.port)
    try:
        if args.port_file:
            with open(args.port_file + ".tmp", "w") as f:
                f.write(str(front.port))
            os.replace(args.port_file + ".tmp", args.port_file)
        print(f"h2front: {front.url} -> http://127.0.0.1:{args.backend_port}", flush=True)
        while front.proc.poll() is None:
            if signal.sigwait(WAITED_SIGNALS) != signal.SIGCHLD:
                break
    finally:
        front.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
