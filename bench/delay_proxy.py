#!/usr/bin/python3
"""A TCP proxy on loopback that holds every chunk for a fixed delay in each
direction, as a network link with that one-way latency would.

The kernel here has no netem, so the latency is added in user space. A
connection made to the proxy completes at once, where a real one takes a
round trip; so the client's first bytes are held one extra round trip, which
is what the TCP handshake would have cost them. Chunks keep their order.

Threads rather than asyncio: time.sleep waits with nanosecond precision,
where an event loop's timers wake up to a millisecond late on each leg, and
a request crosses the proxy twice.

It serves a bounded number of connections and stops by itself after
--max-seconds, or when its parent goes away."""

import argparse
import collections
import ctypes
import os
import signal
import socket
import sys
import threading
import time

PR_SET_TIMERSLACK = 29


class Leg:
    """One direction of one connection: received chunks wait in a queue
    until their time has come."""

    def __init__(self, source, sink, delay, hold_until):
        self.source, self.sink = source, sink
        self.delay, self.hold_until = delay, hold_until
        self.queue = collections.deque()
        self.ready = threading.Condition()

    def receive(self):
        last_due = 0.0
        while True:
            try:
                data = self.source.recv(65536)
            except OSError:
                data = b""
            last_due = max(time.monotonic() + self.delay, self.hold_until, last_due)
            with self.ready:
                self.queue.append((last_due, data))
                self.ready.notify()
            if not data:
                return

    def deliver(self):
        while True:
            with self.ready:
                while not self.queue:
                    self.ready.wait()
                due, data = self.queue.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if not data:
                    self.sink.shutdown(socket.SHUT_WR)
                    return
                self.sink.sendall(data)
            except OSError:
                return

    def start(self):
        threads = [threading.Thread(target=f, daemon=True) for f in (self.receive, self.deliver)]
        for t in threads:
            t.start()
        return threads


def serve_connection(client, upstream_port, delay):
    accepted = time.monotonic()
    try:
        upstream = socket.create_connection(("127.0.0.1", upstream_port))
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threads = Leg(client, upstream, delay, accepted + 3 * delay).start()
    threads += Leg(upstream, client, delay, 0.0).start()
    for t in threads:
        t.join()
    client.close()
    upstream.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--port-file", required=True, help="written with the listening port")
    parser.add_argument("--delay", type=float, default=0.020, help="one-way delay in seconds")
    parser.add_argument("--max-seconds", type=float, default=120.0)
    parser.add_argument("--max-connections", type=int, default=1000)
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    # Sleeps may overshoot by the timer slack (50 us by default) on each leg;
    # threads started from here inherit the tighter setting.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.5)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(args.port_file + ".tmp", args.port_file)

    parent = os.getppid()
    deadline = time.monotonic() + args.max_seconds
    connections = []
    while os.getppid() == parent and time.monotonic() < deadline:
        if len(connections) >= args.max_connections:
            # No more connections taken; the ones open may finish.
            if not any(t.is_alive() for t in connections):
                break
            time.sleep(0.1)
            continue
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        t = threading.Thread(target=serve_connection,
                             args=(client, args.upstream_port, args.delay), daemon=True)
        t.start()
        connections.append(t)
    if time.monotonic() >= deadline:
        print("delay_proxy: --max-seconds reached, stopping", file=sys.stderr)
    os._exit(0)


if __name__ == "__main__":
    main()
