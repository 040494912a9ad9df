"""Processes and files of the test scaffolding: reading the process table so
that what is read of one process belongs to one program image, ending a
process tree without signalling a pid that has since been reused, stopping
a server politely and then for good, and reading logs that may not exist
yet. Imported by the end-to-end tests and by the benchmark."""

import ctypes
import json
import os
import signal
import subprocess
from typing import NamedTuple, Optional

# What chooses the vault's proxy outside the settings file: libcurl's
# variables, and the desktop session whose proxy settings the launcher reads.
# Tests and the benchmark run without them unless they set them, so that a
# developer's desktop with https_proxy set runs them as CI does.
NETWORK_ENVIRONMENT = ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                       "no_proxy", "NO_PROXY", "XDG_CURRENT_DESKTOP")


def without_network_environment(env):
    """A copy of `env` without NETWORK_ENVIRONMENT."""
    return {k: v for k, v in env.items() if k not in NETWORK_ENVIRONMENT}


class Image(NamedTuple):
    """One process as it was read: `cmdline` and `environ` are the raw
    NUL-separated bytes, None when not asked for, unreadable, or when the
    process called exec while being read."""
    parent: int
    started: int  # clock ticks after boot; tells a process from a later one with its pid
    argv: list
    cmdline: Optional[bytes]
    environ: Optional[bytes]


def _stat(pid):
    """(parent, start time, state letter) of `pid`."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    # The command name in the parentheses may hold spaces and ")".
    fields = stat[stat.rindex(b")") + 2:].split()
    return int(fields[1]), int(fields[19]), fields[0]


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def read_image(pid, environment=False):
    """The Image of `pid`, or None when it has gone (or its pid now belongs
    to a newer process). With `environment`, the command line is read before
    and after the environment and both are kept only when the two reads
    agree: a process that called exec in between is never judged by the
    command line of the program it was before. It still comes with its
    parent, and the next look finds it settled."""
    try:
        parent, started, _ = _stat(pid)
        cmdline = _read(f"/proc/{pid}/cmdline")
    except OSError:
        return None
    argv = [a.decode(errors="replace") for a in cmdline.split(b"\0")[:-1]]
    if not environment:
        return Image(parent, started, argv, cmdline, None)
    try:
        environ = _read(f"/proc/{pid}/environ")
        settled = _read(f"/proc/{pid}/cmdline") == cmdline
    except OSError:
        settled = False
    try:
        if _stat(pid)[1] != started:
            return None  # the pid was taken by another process while being read
    except OSError:
        pass  # it has ended since; what was read is still its own
    if not settled:
        return Image(parent, started, argv, None, None)
    return Image(parent, started, argv, cmdline, environ)


def process_table(environment=False):
    """{pid: Image} of every process that could be read."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            image = read_image(int(name), environment)
            if image is not None:
                table[int(name)] = image
    return table


def still_runs(pid, started):
    """Whether the process `pid` that started at `started` still runs: not
    when it has gone, ended unreaped, or its pid belongs to a newer one."""
    try:
        _, now_started, state = _stat(pid)
    except OSError:
        return False
    return now_started == started and state != b"Z"


def descendants(pid, table=None):
    """The pids below `pid` in the process tree."""
    table = process_table() if table is None else table
    children = {}
    for child, image in table.items():
        children.setdefault(image.parent, []).append(child)
    found, todo = set(), [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def _pidfd(pid, started):
    """A pidfd of `pid` if it is still the process that started at
    `started`, else None. The check after the open proves the descriptor
    holds that process and not one that took its pid later."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return None
    try:
        if _stat(pid)[1] == started:
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def _signal(fd, sig):
    try:
        signal.pidfd_send_signal(fd, sig)
    except ProcessLookupError:
        pass


def stop_tree(proc):
    """Ends a process the test started and everything below it, for a test
    that failed half way. The tree is frozen from the top until a look finds
    no process it has not frozen yet, so nothing can start a process after
    the last look; then all of it is killed."""
    if proc.poll() is not None:
        return
    held = {}
    try:
        os.kill(proc.pid, signal.SIGSTOP)  # an unreaped child of ours: its pid is still its own
        while True:
            table = process_table()
            new = [pid for pid in descendants(proc.pid, table) if pid not in held]
            if not new:
                break
            for pid in new:
                held[pid] = _pidfd(pid, table[pid].started)
                if held[pid] is not None:
                    _signal(held[pid], signal.SIGSTOP)
        for fd in held.values():
            if fd is not None:
                _signal(fd, signal.SIGKILL)
    finally:
        for fd in held.values():
            if fd is not None:
                os.close(fd)
        proc.kill()
        proc.wait()


def listens(pid, port):
    """Whether `pid` or a process below it holds the socket that listens on
    127.0.0.1:`port`. A connection that succeeds proves less: another
    program may have taken the port between its choice and our server's
    bind, and would answer while our server fails."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            # 127.0.0.1 in the kernel's byte order; 0A is LISTEN.
            if fields[1] == f"0100007F:{port:04X}" and fields[3] == "0A":
                inodes.add(f"socket:[{fields[9]}]")
    for holder in {pid} | descendants(pid):
        try:
            descriptors = os.listdir(f"/proc/{holder}/fd")
        except OSError:
            continue
        for fd in descriptors:
            try:
                if os.readlink(f"/proc/{holder}/fd/{fd}") in inodes:
                    return True
            except OSError:
                pass
    return False


def stop_process(proc, grace=5):
    """SIGTERM, then SIGKILL if it has not ended within `grace` seconds;
    reaped either way."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_or_empty(path):
    """A file's text so far (a log, a client's output); empty before
    anything has written it."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read_json_lines(path):
    """The records of a JSON-lines log, oldest first; none before it exists."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def libcurl_keeps_tls_sessions():
    """(whether the system's libcurl exports and imports TLS sessions, its
    version). 8.12 and later have the functions, but do their work only when
    built with session export; Debian 13's 8.14 answers CURLE_NOT_BUILT_IN."""
    try:
        curl = ctypes.CDLL("libcurl.so.4")
    except OSError:
        return False, "not found"
    curl.curl_version.restype = ctypes.c_char_p
    version = curl.curl_version().decode().split()[0]
    if not hasattr(curl, "curl_easy_ssls_export"):
        return False, version
    curl.curl_easy_init.restype = ctypes.c_void_p
    curl.curl_share_init.restype = ctypes.c_void_p
    curl.curl_easy_setopt.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    curl.curl_share_setopt.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_long]
    export_fn = ctypes.CFUNCTYPE(ctypes.c_int, *([ctypes.c_void_p] * 11))(lambda *a: 0)
    curl.curl_easy_ssls_export.argtypes = [ctypes.c_void_p, type(export_fn), ctypes.c_void_p]
    handle, share = curl.curl_easy_init(), curl.curl_share_init()
    curl.curl_share_setopt(share, 1, 5)  # CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION
    curl.curl_easy_setopt(handle, 10100, share)  # CURLOPT_SHARE
    CURLE_NOT_BUILT_IN = 4
    works = curl.curl_easy_ssls_export(handle, export_fn, None) != CURLE_NOT_BUILT_IN
    return works, version


# poll(2) on x86_64; ppoll(2) where the C library has no poll call.
_POLL, _PPOLL = 7, 271


def waits_without_time_limit(pid):
    """Whether `pid`'s main thread sleeps in poll(2) with no time limit: the
    launcher's wait for its client's end alone, once nothing it watches for
    has a time-out left (the password dialogue's watch after the password
    included). Needs the right to trace `pid` (root, or its own user)."""
    try:
        fields = _read(f"/proc/{pid}/syscall").split()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return False
    if len(fields) < 4 or not fields[0].isdigit():
        return False  # "running", or not in a system call
    number, timeout = int(fields[0]), int(fields[3], 16)
    if number == _POLL:
        return timeout & 0xffffffff == 0xffffffff  # an int -1
    return number == _PPOLL and timeout == 0  # no timespec


def wait_until_waiting_without_time_limit(pid, timeout=30.0):
    """Waits until waits_without_time_limit(pid) holds, seen twice in a row a
    little apart so that a passing call does not count; False after
    `timeout` seconds or when the process ends."""
    import time
    deadline = time.monotonic() + timeout
    seen = 0
    while time.monotonic() < deadline:
        if not os.path.exists(f"/proc/{pid}"):
            return False
        seen = seen + 1 if waits_without_time_limit(pid) else 0
        if seen == 2:
            return True
        time.sleep(0.05)
    return False
