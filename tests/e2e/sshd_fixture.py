"""Real SSH parts for the end-to-end tests: a private sshd on loopback with
host keys and a configuration of its own, throwaway local users, and an
ssh-agent. The system's sshd, its configuration and its host keys are never
touched; everything here needs root."""

import fcntl
import os
import pwd
import select
import shutil
import socket
import subprocess
import tempfile
import time

import processes

SSHD = "/usr/sbin/sshd"  # sshd re-executes itself and insists on an absolute path
SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"
# Held while the throwaway users exist, so that two runs of the suite (two
# build folders, say) never create or delete them under each other's feet.
USERS_LOCK = os.path.join(tempfile.gettempdir(), "gatehop-e2e-ssh-users.lock")


def readable_sanitizer_options(folder):
    """The sanitizer options of a sanitizer build's test run, with any
    suppressions file copied into `folder` so the desktop user can read it."""
    options = {}
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        if name not in os.environ:
            continue
        items = os.environ[name].split(":")
        for i, item in enumerate(items):
            if item.startswith("suppressions="):
                copy = shutil.copy(item.split("=", 1)[1], os.path.join(folder, name + ".supp"))
                os.chmod(copy, 0o644)
                items[i] = "suppressions=" + copy
        options[name] = ":".join(items)
    return options


def launcher_copy(scratch, launcher, settings):
    """A copy of the built launcher, its modules (dialogs, session bus) and the settings file in
    `scratch`/bin, readable by the throwaway desktop user (the build folder may
    sit where that user cannot read, a clone under /root for one). Returns the
    launcher's path, the settings' path and the sanitizer options to run it with."""
    bin_dir = os.path.join(scratch, "bin")
    os.mkdir(bin_dir, 0o755)
    modules = [os.path.join(os.path.dirname(launcher), name)
               for name in ("gatehop_gui.so", "gatehop_bus.so")]
    for path in [launcher] + modules:
        if os.path.exists(path):
            shutil.copy2(path, bin_dir)
    settings_copy = shutil.copy(settings, os.path.join(bin_dir, "gatehop.conf"))
    os.chmod(settings_copy, 0o644)
    return (os.path.join(bin_dir, os.path.basename(launcher)), settings_copy,
            readable_sanitizer_options(bin_dir))


def run(cmd, **kwargs):
    kwargs.setdefault("check", True)
    kwargs.setdefault("stdout", subprocess.DEVNULL)
    return subprocess.run(cmd, **kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(interval)


def lock_users():
    """An exclusive lock for the lifetime of the returned file."""
    f = open(USERS_LOCK, "a")
    fcntl.flock(f, fcntl.LOCK_EX)
    return f


# The comment of every user made here: a user of the same name without it
# is someone's real account and is left alone.
THROWAWAY = "gatehop e2e throwaway"


def ensure_user(name, home=None, password=None):
    """Creates `name` with bash as its shell, or takes over a user of that name
    left behind by an interrupted run. `home` (a folder this process made)
    becomes its password-database home; without it useradd makes one under
    /home. The password goes to chpasswd on its standard input."""
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        cmd = ["useradd", "-s", "/bin/bash", "-c", THROWAWAY]
        cmd += ["-M", "-d", home] if home else ["-m"]
        run(cmd + [name])
    else:
        if entry.pw_gecos != THROWAWAY:
            raise RuntimeError(f"a user {name!r} exists that these tests did not make")
        if home:
            run(["usermod", "-d", home, name])
    entry = pwd.getpwnam(name)
    if home:
        os.makedirs(home, exist_ok=True)
        os.chown(home, entry.pw_uid, entry.pw_gid)
        os.chmod(home, 0o700)
    if password is not None:
        run(["chpasswd"], input=f"{name}:{password}\n".encode())
    return entry


def remove_user(name):
    """Deletes the user and, for a home under /home, that home."""
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        return
    if entry.pw_gecos != THROWAWAY:
        return
    remove_home = ["-r"] if entry.pw_dir.startswith("/home/") else []
    for _ in range(50):
        # A session that is still closing keeps the user busy for a moment.
        if run(["userdel"] + remove_home + [name], check=False,
               stderr=subprocess.DEVNULL).returncode in (0, 6):
            return
        time.sleep(0.1)
    run(["userdel", "-f"] + remove_home + [name], check=False, stderr=subprocess.DEVNULL)


def as_user(entry):
    """subprocess keyword arguments that run a child as that user."""
    return {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": [],
            "cwd": entry.pw_dir}


def write_owned(path, text, entry, mode=0o600):
    """Writes `path`, creating missing folders, all owned by the user."""
    parent = os.path.dirname(path)
    missing = []
    while not os.path.isdir(parent):
        missing.append(parent)
        parent = os.path.dirname(parent)
    for folder in reversed(missing):
        os.mkdir(folder, 0o700)
        os.chown(folder, entry.pw_uid, entry.pw_gid)
    with open(path, "w") as f:
        f.write(text)
    os.chown(path, entry.pw_uid, entry.pw_gid)
    os.chmod(path, mode)


def key_pair(folder, key_type="ed25519", comment="gatehop-e2e"):
    """(private key text, public key line) of a new key without passphrase."""
    path = os.path.join(folder, f"id_{key_type}")
    run(["ssh-keygen", "-q", "-N", "", "-C", comment, "-t", key_type, "-f", path])
    with open(path) as f:
        private = f.read()
    with open(path + ".pub") as f:
        public = f.read().strip()
    os.unlink(path)
    os.unlink(path + ".pub")
    return private, public


class Sshd:
    """sshd on 127.0.0.1 and a free port, admitting `allow_user` only, with
    its own ed25519 and RSA host keys, configuration, pid file and log."""

    KEY_TYPES = {"ed25519": "ssh-ed25519", "rsa": "ssh-rsa"}

    def __init__(self, allow_user):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # its privilege-separation folder
        self.dir = tempfile.mkdtemp(prefix="gatehop-sshd-")
        self.log_path = os.path.join(self.dir, "sshd.log")
        host_keys = []
        for kind in self.KEY_TYPES:
            path = os.path.join(self.dir, f"ssh_host_{kind}_key")
            run(["ssh-keygen", "-q", "-N", "", "-t", kind, "-f", path])
            host_keys.append(f"HostKey {path}")
        self.port = free_port()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                f"Port {self.port}",
                "ListenAddress 127.0.0.1",
                *host_keys,
                f"PidFile {self.dir}/sshd.pid",
                "UsePAM yes",
                "PasswordAuthentication yes",
                "KbdInteractiveAuthentication no",
                "PubkeyAuthentication yes",
                "AuthorizedKeysFile .ssh/authorized_keys",
                f"AllowUsers {allow_user}",
                "PermitRootLogin no",
                "PrintMotd no",
                "LogLevel INFO",
            ]) + "\n")
        self.proc = subprocess.Popen([SSHD, "-D", "-f", config, "-E", self.log_path],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        try:
            wait_for(self._listening, "sshd to listen")
        except RuntimeError:
            self.stop()
            raise

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError("sshd did not start: " + self.proc.stderr.read().decode(errors="replace"))
        return processes.listens(self.proc.pid, self.port)

    def host_key(self, kind):
        """The public host key as the vault holds it: [key type, base64]."""
        with open(os.path.join(self.dir, f"ssh_host_{kind}_key.pub")) as f:
            key_type, key = f.read().split()[:2]
        return [key_type, key]

    def log(self):
        return processes.read_or_empty(self.log_path)

    def stop(self):
        processes.stop_process(self.proc)
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Agent:
    """An ssh-agent of the user's own, its socket in a folder of its own."""

    def __init__(self, entry):
        self.entry = entry
        self.dir = tempfile.mkdtemp(prefix="gatehop-agent-")
        os.chown(self.dir, entry.pw_uid, entry.pw_gid)
        self.sock = os.path.join(self.dir, "agent.sock")
        self.proc = subprocess.Popen(["ssh-agent", "-D", "-a", self.sock],
                                     env={"PATH": SEARCH_PATH}, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     **as_user(entry))
        # It prints its SSH_AUTH_SOCK line once the socket listens; the
        # socket's file alone appears at bind, a moment before it does.
        if not (select.select([self.proc.stdout], [], [], 10)[0]
                and self.proc.stdout.readline().startswith(b"SSH_AUTH_SOCK=")):
            self.stop()
            raise RuntimeError("ssh-agent did not listen")

    def identities(self):
        """ssh-add -l: (status, output); status 1 means no identities."""
        r = subprocess.run(["ssh-add", "-l"], env={"PATH": SEARCH_PATH, "SSH_AUTH_SOCK": self.sock},
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           **as_user(self.entry))
        return r.returncode, r.stdout

    def stop(self):
        processes.stop_process(self.proc)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
