#!/usr/bin/python3
"""Development vault: a small REST server that answers the launcher's calls.

It serves records from a JSON fixture, checks the bearer token and the agent
token of checkouts, keeps track of exclusive checkouts, injects faults on
request and writes one JSON line per request for tests to inspect.
"""

import argparse
import datetime
import fcntl
import ipaddress
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse
from dataclasses import asdict, dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vexocrypto  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT_PATH = "/api/jobs/LoginCheckoutCredentials"
CHECKIN_PATH = "/api/jobs/CheckinCredentials"
AGENT_TOKEN_MAX_AGE = 300.0
SECRET_HEADERS = {"authorization", "agent-auth"}
_ACCOUNT_PATH = re.compile(r"/api/accounts/([^/]+)")
_TARGET_PATH = re.compile(r"/api/targets/([^/]+)")


def error_body(message: str) -> str:
    return json.dumps({"error": message})


def same_json(a, b) -> bool:
    # Python's == says 1 == 1.0 == True; the launcher must send ids exactly as
    # the records give them, so compare the JSON texts instead.
    return json.dumps(a, sort_keys=True) == json.dumps(b, sort_keys=True)


# ---------------------------------------------------------------- faults

@dataclass
class Fault:
    path: str
    method: str | None = None
    status: int | None = None   # None: only delay, then answer normally
    body: str | None = None
    delay: float = 0.0
    times: int | None = None    # None: unlimited
    close: bool = False
    repeat: int | None = None   # body sent this many times over, streamed
    acted: bool = False         # the vault does the call's work first (a checkout is held)
    cut: bool = False           # the answer's body stops half way, then the connection closes

    @classmethod
    def from_json(cls, obj) -> "Fault":
        if not isinstance(obj, dict):
            raise ValueError("a fault must be a JSON object")
        unknown = set(obj) - set(cls.__dataclass_fields__)
        if unknown:
            raise ValueError(f"unknown fault fields: {sorted(unknown)}")
        if "path" not in obj:
            raise ValueError("a fault needs a path")
        fault = cls(**obj)
        fault._check()
        return fault

    def _check(self):
        if not isinstance(self.path, str) or not self.path.startswith("/"):
            raise ValueError("fault path must start with /")
        if self.method is not None:
            self.method = str(self.method).upper()
        if self.status is not None and not (isinstance(self.status, int) and 100 <= self.status <= 599):
            raise ValueError("fault status must be an HTTP status number")
        if self.body is not None and (not isinstance(self.body, str) or self.status is None):
            raise ValueError("fault body must be text and needs a status")
        if not isinstance(self.delay, (int, float)) or self.delay < 0:
            raise ValueError("fault delay must be a non-negative number")
        if self.times is not None and not (isinstance(self.times, int) and self.times >= 1):
            raise ValueError("fault times must be a positive whole number")
        if self.repeat is not None and not (isinstance(self.repeat, int) and self.repeat >= 1
                                            and self.body is not None):
            raise ValueError("fault repeat must be a positive whole number and needs a body")
        if self.status is None and not self.close and not self.delay:
            raise ValueError("a fault needs a status, a delay or close")
        if self.cut and (self.status is None or self.body is None):
            raise ValueError("fault cut needs a status and a body")

    def matches(self, method: str, path: str) -> bool:
        return self.path == path and self.method in (None, method)


def parse_fault_option(text: str) -> Fault:
    """`PATH=STATUS`, `PATH=STATUS:BODY` or a JSON object."""
    try:
        if text.lstrip().startswith("{"):
            return Fault.from_json(json.loads(text))
        path, sep, rest = text.partition("=")
        status, colon, body = rest.partition(":")
        if not sep:
            raise ValueError("expected PATH=STATUS[:BODY]")
        fault = Fault(path=path, status=int(status), body=body if colon else None)
        fault._check()
        return fault
    except ValueError as exc:
        raise argparse.ArgumentTypeError(f"bad fault {text!r}: {exc}") from None


# ---------------------------------------------------------------- fixture

FIXTURE_SECTIONS = ("tokens", "users", "accounts", "targets", "settings", "credentials")


def load_fixture(path: str) -> dict:
    with open(path, encoding="utf-8") as fixture_file:
        fixture = json.load(fixture_file)
    if not isinstance(fixture, dict):
        raise ValueError("the fixture must be a JSON object")
    for section in FIXTURE_SECTIONS:
        fixture.setdefault(section, {})
        if not isinstance(fixture[section], dict):
            raise ValueError(f"fixture section {section!r} must be an object")
    for account, pairs in fixture["credentials"].items():
        if not all(isinstance(p, list) and len(p) == 2 and all(isinstance(x, str) for x in p) for p in pairs):
            raise ValueError(f"credentials of account {account!r} must be [type, value] text pairs")
    fixture["faults"] = [Fault.from_json(f) for f in fixture.get("faults", [])]
    return fixture


def checkout_answer(pairs: list) -> str:
    # Written by hand so that two entries of the same type both reach the
    # launcher, in fixture order; a dict would merge them.
    entries = ", ".join(f"{json.dumps(kind)}: {json.dumps(value)}" for kind, value in pairs)
    return '{"result": {' + entries + "}}"


# ---------------------------------------------------------------- vault

@dataclass
class Request:
    method: str
    path: str           # without the query string
    user: str | None    # user key of a known bearer token
    agent_claims: object  # AgentClaims, or the refusal reason text
    body: bytes


class Vault:
    """The REST logic and its state, apart from HTTP plumbing."""

    def __init__(self, fixture: dict, keys: vexocrypto.DeploymentKeys, faults: list):
        self.fixture = fixture
        self.keys = keys
        self._lock = threading.Lock()
        self._faults = list(faults)
        self._checked_out = {}   # account key -> user key
        self._requests = 0
        # Every exclusive hold the vault registered and every check-in it
        # received, in order: what a test compares a run's ends against.
        self._ledger = []
        self._ledger_file = None

    def keep_ledger_in(self, path: str):
        """Each ledger entry also goes, as one JSON line flushed at once, to
        `path` (read without asking the vault)."""
        self._ledger_file = open(path, "a", encoding="utf-8")

    def _note(self, entry: dict):
        # Called with the lock held.
        entry = dict(entry, seq=len(self._ledger), t=time.time())
        self._ledger.append(entry)
        if self._ledger_file is not None:
            self._ledger_file.write(json.dumps(entry) + "\n")
            self._ledger_file.flush()

    # --- state shared between connections

    def count_request(self):
        with self._lock:
            self._requests += 1

    def take_fault(self, method: str, path: str) -> Fault | None:
        with self._lock:
            for fault in self._faults:
                if fault.matches(method, path):
                    if fault.times is not None:
                        fault.times -= 1
                        if fault.times == 0:
                            self._faults.remove(fault)
                    return fault
        return None

    def replace_faults(self, faults: list):
        with self._lock:
            self._faults = faults

    def state(self) -> dict:
        with self._lock:
            return {"checked_out": dict(self._checked_out), "requests": self._requests,
                    "faults": [asdict(f) for f in self._faults]}

    def ledger(self, since: int = 0) -> list:
        with self._lock:
            return self._ledger[since:]

    # --- authentication

    def user_for_token(self, token: str) -> str | None:
        return self.fixture["tokens"].get(token)

    def check_agent_token(self, token: str, user: str | None) -> vexocrypto.AgentClaims:
        claims = vexocrypto.read_agent_token(self.keys, token)
        record = self.fixture["users"].get(user) if user is not None else None
        if record is None:
            raise vexocrypto.AgentTokenError("no known user to compare with")
        for field, claimed in (("username", claims.username), ("provider", claims.provider),
                               ("domain", claims.domain)):
            if record.get(field) != claimed:
                raise vexocrypto.AgentTokenError(f"{field} does not match the token owner")
        if abs(time.time() - claims.issued_at) > AGENT_TOKEN_MAX_AGE:
            raise vexocrypto.AgentTokenError("rt is more than 300 s from now")
        return claims

    # --- API

    def answer(self, request: Request) -> tuple[int, str]:
        routes = [
            ("GET", "/api/whoami", self._whoami),
            ("GET", "/api/vexo_settings", lambda r: (200, json.dumps(self.fixture["settings"]))),
            ("POST", CHECKOUT_PATH, self._checkout),
            ("POST", CHECKIN_PATH, self._checkin),
        ]
        for method, path, handler in routes:
            if request.path == path:
                return handler(request) if request.method == method else (405, error_body("method not allowed"))
        for pattern, section in ((_ACCOUNT_PATH, "accounts"), (_TARGET_PATH, "targets")):
            match = pattern.fullmatch(request.path)
            if match:
                if request.method != "GET":
                    return 405, error_body("method not allowed")
                return self._record(section, urllib.parse.unquote(match.group(1)))
        return 404, error_body(f"no such endpoint: {request.path}")

    def _whoami(self, request: Request):
        record = self.fixture["users"].get(request.user)
        if record is None:
            return 404, error_body("the token's user has no record")
        return 200, json.dumps(record)

    def _record(self, section: str, key: str):
        record = self.fixture[section].get(key)
        if record is None:
            return 404, error_body(f"no {section[:-1]} {key}")
        return 200, json.dumps(record)

    def _account_key_by_record_id(self, record_id) -> str | None:
        for key, record in self.fixture["accounts"].items():
            if isinstance(record, dict) and "id" in record and same_json(record["id"], record_id):
                return key
        return None

    def _target_of(self, account_key: str) -> dict | None:
        target_id = self.fixture["accounts"][account_key].get("target")
        return self.fixture["targets"].get(str(target_id)) if target_id is not None else None

    def _checkout(self, request: Request):
        if not isinstance(request.agent_claims, vexocrypto.AgentClaims):
            return 403, error_body(f"Agent-auth refused: {request.agent_claims}")
        body = _json_object(request.body)
        if body is None:
            return 400, error_body("the checkout body must be a JSON object")
        unexpected = set(body) - {"account", "exclusive_duration"}
        if unexpected or "account" not in body:
            return 400, error_body(f"the checkout body needs 'account' and allows 'exclusive_duration' only, got {sorted(body)}")
        account_key = self._account_key_by_record_id(body["account"])
        if account_key is None:
            return 404, error_body(f"no account with id {json.dumps(body['account'])}")
        problem = self._check_duration(self._target_of(account_key), body)
        if problem:
            return 400, error_body(problem)
        if "exclusive_duration" in body:
            with self._lock:
                before = self._checked_out.get(account_key)
                holder = self._checked_out.setdefault(account_key, request.user)
                # "joined": the user held it already (another run of theirs).
                self._note({"event": "checkout", "account": account_key, "user": request.user,
                            "granted": holder == request.user, "joined": before == request.user})
            if holder != request.user:
                return 409, error_body(f"account {account_key} is checked out by another user")
        return 200, checkout_answer(self.fixture["credentials"].get(account_key, []))

    @staticmethod
    def _check_duration(target: dict | None, body: dict) -> str | None:
        if target is None:
            return None  # the account names no known target: either form is accepted
        if target.get("permitted_checkout_types") == "exclusive only":
            if "exclusive_duration" not in body:
                return "an exclusive-only target needs 'exclusive_duration'"
            if not same_json(body["exclusive_duration"], target.get("max_exclusive_duration")):
                return "'exclusive_duration' differs from the target's max_exclusive_duration"
        elif "exclusive_duration" in body:
            return "'exclusive_duration' sent for a target without exclusive checkouts"
        return None

    def _checkin(self, request: Request):
        body = _json_object(request.body)
        if body is None or not isinstance(body.get("account"), str):
            return 400, error_body("the check-in body must be a JSON object with 'account' as text")
        account_key = body["account"]
        if account_key not in self.fixture["accounts"]:
            return 404, error_body(f"no account {account_key}")
        with self._lock:
            holder = self._checked_out.get(account_key)
            self._note({"event": "checkin", "account": account_key, "user": request.user,
                        "released": holder == request.user,
                        "refused": holder not in (None, request.user)})
            if holder not in (None, request.user):
                return 409, error_body(f"account {account_key} is checked out by another user")
            self._checked_out.pop(account_key, None)
        return 200, "{}"


def _json_object(raw: bytes) -> dict | None:
    try:
        value = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


# ---------------------------------------------------------------- request log

class RequestLog:
    def __init__(self, path: str | None):
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()

    def write(self, entry: dict):
        if self._file is None:
            return
        line = json.dumps(entry, ensure_ascii=False)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()

    def close(self):
        if self._file is not None:
            self._file.close()


def classify_authorization(header: str | None, vault: Vault) -> tuple[str, str | None]:
    if header is None:
        return "missing", None
    if not header.startswith("Bearer ") or not header[len("Bearer "):]:
        return "bad", None
    user = vault.user_for_token(header[len("Bearer "):])
    return ("ok", user) if user is not None else ("ok-format-but-unknown", None)


# ---------------------------------------------------------------- HTTP

class VaultRequestHandler(BaseHTTPRequestHandler):
    # One handler object serves one connection, request after request.
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # else every answer waits for the peer's delayed ACK
    timeout = 300
    server_version = "devvault"

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()
        self.conn_seq = 0

    def log_message(self, format, *args):
        pass  # the JSON request log replaces the default stderr lines

    def do_GET(self):
        self._handle()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def _handle(self):
        self.conn_seq += 1
        body = self._read_body()
        if body is None:
            self.close_connection = True
            self._log(b"", "missing", "missing", 400)
            self._send(400, error_body("unreadable request body length"))
            return
        path = urllib.parse.urlsplit(self.path).path
        vault: Vault = self.server.vault
        auth_state, user = classify_authorization(self.headers.get("Authorization"), vault)
        agent_state, agent_claims = self._classify_agent_auth(path, user)

        if path == "/api/health" or path.startswith("/_control/"):
            status, text = self._unauthenticated(path, body)
            self._log(body, auth_state, agent_state, status)
            self._send(status, text)
            return

        vault.count_request()
        fault = vault.take_fault(self.command, path)
        if fault is not None and fault.acted:
            # The vault's own work is done (and logged) before the answer goes wrong.
            status, _ = self._authenticated(path, auth_state, user, agent_state, agent_claims,
                                            body)
            self._log(body, auth_state, agent_state, status, fault=True)
            body_logged = True
        else:
            body_logged = False
        if fault is not None:
            time.sleep(fault.delay)
            if fault.close:
                if not body_logged:
                    self._log(body, auth_state, agent_state, None, fault=True)
                self.close_connection = True
                return
            if fault.status is not None:
                if not body_logged:
                    self._log(body, auth_state, agent_state, fault.status, fault=True)
                if fault.cut:
                    self._send_cut(fault.status, fault.body)
                    return
                if fault.repeat is not None:
                    self._send_repeated(fault.status, fault.body, fault.repeat)
                    return
                self._send(fault.status, fault.body if fault.body is not None
                           else error_body(f"injected fault {fault.status}"))
                return

        if fault is not None and fault.acted:
            # Acted, delayed, and now answered after all.
            status, text = 200, "{}"
        else:
            status, text = self._authenticated(path, auth_state, user, agent_state, agent_claims,
                                                body)
            self._log(body, auth_state, agent_state, status, fault=fault is not None)
        self._send(status, text)

    def _authenticated(self, path, auth_state, user, agent_state, agent_claims, body):
        if auth_state != "ok":
            return 401, error_body(f"bearer token {auth_state}")
        if path != CHECKOUT_PATH and agent_state != "null":
            return 400, error_body("Agent-auth must be the text null on this call")
        return self.server.vault.answer(Request(self.command, path, user, agent_claims, body))

    def _unauthenticated(self, path, body):
        vault: Vault = self.server.vault
        if path == "/api/health" and self.command == "GET":
            return 200, "{}"
        if path == "/_control/state" and self.command == "GET":
            return 200, json.dumps(vault.state())
        if path == "/_control/ledger" and self.command == "GET":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            try:
                since = int(query.get("since", ["0"])[0])
            except ValueError:
                return 400, error_body("since must be a whole number")
            return 200, json.dumps(vault.ledger(max(0, since)))
        if path == "/_control/faults" and self.command == "POST":
            try:
                listed = json.loads(body.decode("utf-8"))
                if not isinstance(listed, list):
                    raise ValueError("expected a JSON list of faults")
                vault.replace_faults([Fault.from_json(f) for f in listed])
            except (UnicodeDecodeError, ValueError, TypeError) as exc:
                return 400, error_body(f"bad faults: {exc}")
            return 200, "{}"
        return 404, error_body(f"no such endpoint: {self.command} {path}")

    def _classify_agent_auth(self, path: str, user: str | None) -> tuple[str, object]:
        header = self.headers.get("Agent-auth")
        if header is None or header == "null":
            state = "missing" if header is None else "null"
            return state, f"Agent-auth is {state}"
        if path != CHECKOUT_PATH:
            return "other", None
        try:
            claims = self.server.vault.check_agent_token(header, user)
        except vexocrypto.AgentTokenError as exc:
            return f"invalid: {exc}", str(exc)
        return "valid", claims

    def _read_body(self) -> bytes | None:
        # Every method may carry a body (the account GET does); leaving any of
        # it unread would corrupt the next request on the kept-alive connection.
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            return self._read_chunked()
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            size = int(length)
        except ValueError:
            return None
        return self.rfile.read(size) if size >= 0 else None

    def _read_chunked(self) -> bytes | None:
        parts = []
        while True:
            try:
                size = int(self.rfile.readline(1024).split(b";")[0].strip(), 16)
            except ValueError:
                return None
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return b"".join(parts)
            parts.append(self.rfile.read(size))
            self.rfile.readline(1024)

    def _send(self, status: int, text: str):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def _send_cut(self, status: int, text: str):
        """Announces the whole body, sends its first half, and hangs up."""
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        self.close_connection = True

    def _send_repeated(self, status: int, text: str, times: int):
        """A huge body without holding it in memory; a client that stops
        reading (as it should, past its own limit) just ends the answer."""
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data) * times))
        self.end_headers()
        chunk_times = max(1, 65536 // max(1, len(data)))
        try:
            sent = 0
            while sent < times:
                n = min(chunk_times, times - sent)
                self.wfile.write(data * n)
                sent += n
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def _raw_path(self) -> str:
        # http.server folds a run of leading slashes into one; the log keeps
        # the path exactly as the client sent it.
        parts = self.requestline.split(" ")
        return parts[1] if len(parts) == 3 else self.path

    def _log(self, body: bytes, auth_state: str, agent_state: str, status: int | None, fault=False):
        host, port = self.client_address[:2]
        entry = {
            "t": time.time(),
            "conn": f"{host}:{port}",
            "conn_seq": self.conn_seq,
            "method": self.command,
            "path": self._raw_path(),
            "headers": {k: v for k, v in self.headers.items() if k.lower() not in SECRET_HEADERS},
            "authorization": auth_state,
            "agent_auth": agent_state,
            "body": body.decode("utf-8", errors="replace"),
            "status": status,
        }
        if fault:
            entry["fault"] = True
        if isinstance(self.connection, ssl.SSLSocket):
            # Whether the client resumed a TLS session of an earlier connection.
            entry["tls_resumed"] = self.connection.session_reused
        self.server.request_log.write(entry)


class VaultServer(ThreadingHTTPServer):
    # Kept-alive connections must not hold up the exit.
    daemon_threads = True
    block_on_close = False
    # socketserver's default backlog is 5: fifty launchers connecting in the
    # same moment would see SYNs dropped and retried a second later.
    request_queue_size = 128

    def server_bind(self):
        # HTTPServer.server_bind looks up the host's FQDN, which can take
        # seconds without DNS; nothing here needs it.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        print(f"devvault: connection {client_address[0]}:{client_address[1]}: {exc!r}",
              file=sys.stderr, flush=True)


# ---------------------------------------------------------------- TLS

def ensure_self_signed(state_dir: str) -> tuple[str, str]:
    """A certificate for 127.0.0.1, ::1 and localhost, kept in `state_dir` so
    that a test can trust it and later starts reuse it. The folder is made
    when missing; vaults starting at once on the same folder take turns, so
    that none pairs one's certificate with the other's key."""
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(state_dir, "devvault-cert.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _self_signed_in(state_dir)


def _self_signed_in(state_dir: str) -> tuple[str, str]:
    cert_path = os.path.join(state_dir, "devvault-cert.pem")
    key_path = os.path.join(state_dir, "devvault-key.pem")
    if os.path.exists(cert_path) and os.path.exists(key_path):
        return cert_path, key_path

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "devvault localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    alt_names = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                 x509.IPAddress(ipaddress.ip_address("::1"))]
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
            # Self-signed and marked as a CA so that clients can take this one
            # file as their trust anchor.
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as key_file:
        key_file.write(key_pem)
    with open(cert_path, "wb") as cert_file:
        cert_file.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_path, key_path


def tls_context(cert_path: str, key_path: str, tls_max: str | None = None) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    if tls_max == "1.2":
        # As a load balancer that has not moved on: a full handshake costs
        # two round trips, a resumed one one.
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    return context


# ---------------------------------------------------------------- main

def parse_args(argv):
    parser = argparse.ArgumentParser(description="Development vault for the launcher.")
    parser.add_argument("--fixture", default=os.path.join(HERE, "fixture.json"))
    parser.add_argument("--settings", default=os.path.join(HERE, "dev-settings.conf"),
                        help="deployment settings file with the agent-token keys")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8443, help="0 picks a free port")
    parser.add_argument("--port-file", help="written with the port once the server listens")
    parser.add_argument("--http", action="store_true", help="plain HTTP instead of HTTPS")
    parser.add_argument("--cert", help="PEM certificate (default: self-signed in --state-dir)")
    parser.add_argument("--key", help="PEM private key for --cert")
    parser.add_argument("--state-dir", help="where the self-signed certificate is kept (made when missing)")
    parser.add_argument("--tls-max", choices=["1.2"], help="the newest TLS version offered")
    parser.add_argument("--log", help="JSON-lines request log")
    parser.add_argument("--ledger", help="JSON-lines file of exclusive holds and check-ins")
    parser.add_argument("--fault", action="append", default=[], type=parse_fault_option,
                        metavar="FAULT", help="PATH=STATUS, PATH=STATUS:BODY or a JSON fault object; repeatable")
    args = parser.parse_args(argv)
    if not _is_loopback(args.bind):
        parser.error("--bind must be a loopback address: this vault is for development only")
    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    return args


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def write_port_file(path: str, port: int):
    # Written whole and renamed, so a waiting reader never sees a partial number.
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as port_file:
        port_file.write(f"{port}\n")
    os.replace(temporary, path)


def _stop(signum, frame):
    raise SystemExit(0)


def main(argv=None) -> int:
    args = parse_args(argv)
    try:
        fixture = load_fixture(args.fixture)
        keys = vexocrypto.load_keys(args.settings)
    except (OSError, ValueError) as exc:
        print(f"devvault: {exc}", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory(prefix="devvault-") as scratch:
        # An IPv6 loopback address needs a socket of its family.
        VaultServer.address_family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
        server = VaultServer((args.bind, args.port), VaultRequestHandler)
        server.vault = Vault(fixture, keys, fixture["faults"] + args.fault)
        server.request_log = RequestLog(args.log)
        if args.ledger:
            server.vault.keep_ledger_in(args.ledger)
        if not args.http:
            cert, key = (args.cert, args.key) if args.cert else ensure_self_signed(args.state_dir or scratch)
            # The handshake runs in the connection's thread (setup), not in accept.
            server.socket = tls_context(cert, key, args.tls_max).wrap_socket(
                server.socket, server_side=True, do_handshake_on_connect=False)
        port = server.server_address[1]
        signal.signal(signal.SIGTERM, _stop)
        signal.signal(signal.SIGINT, _stop)
        if args.port_file:
            write_port_file(args.port_file, port)
        print(f"devvault: listening on {'http' if args.http else 'https'}://{args.bind}:{port}",
              file=sys.stderr, flush=True)
        try:
            server.serve_forever(poll_interval=0.2)
        except SystemExit:
            pass
        finally:
            server.server_close()
            server.request_log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
