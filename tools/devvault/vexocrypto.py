"""Launcher cipher, deployment settings and agent tokens.

Shared by the development vault (which checks agent tokens) and make_link.py
(which encrypts launch links). Nothing here touches the network or logs.
"""

import re
import time
from dataclasses import dataclass, field

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The launcher uses AES-128-GCM as a bare keystream without a tag. GCM keeps
# counter value 1 for the tag and encrypts the first block under value 2, so
# plain counter mode started at nonce || 2 produces the same bytes.
_FIRST_COUNTER = b"\x00\x00\x00\x02"

_AGENT_MESSAGE = re.compile(r"un:(.*) iss:(.*) dom:(.*) ua:vexo rt:(\d+\.\d+) ", re.DOTALL)


def keystream_xor(key: bytes, nonce: bytes, data: bytes) -> bytes:
    """Encrypts or decrypts `data`; the two are the same operation."""
    if len(key) != 16:
        raise ValueError("the key must be 16 bytes")
    if len(nonce) != 12:
        raise ValueError("the nonce must be 12 bytes")
    cipher = Cipher(algorithms.AES(key), modes.CTR(nonce + _FIRST_COUNTER))
    encryptor = cipher.encryptor()
    return encryptor.update(data) + encryptor.finalize()


def parse_settings(text: str) -> dict:
    """Reads `NAME=value` lines; blank lines and `#` comments are skipped.

    Errors name the line number only, never its content: the lines hold keys.
    """
    values = {}
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        name, sep, value = stripped.partition("=")
        if not sep or not name.strip():
            raise ValueError(f"settings line {number}: expected NAME=value")
        values[name.strip()] = value.strip()
    return values


def _ascii_setting(values: dict, name: str) -> bytes:
    raw = values.get(name)
    if raw is None:
        raise ValueError(f"setting {name} is missing")
    try:
        encoded = raw.encode("ascii")
    except UnicodeEncodeError:
        raise ValueError(f"setting {name} must be ASCII") from None
    if len(encoded) != 16:
        raise ValueError(f"setting {name} must be 16 characters")
    return encoded


def _nonce_setting(values: dict) -> bytes:
    raw = values.get("AGENT_NONCE")
    if raw is None:
        raise ValueError("setting AGENT_NONCE is missing")
    if not re.fullmatch(r"[0-9a-fA-F]{24}", raw):
        raise ValueError("setting AGENT_NONCE must be 24 hexadecimal digits")
    return bytes.fromhex(raw)


@dataclass(frozen=True)
class DeploymentKeys:
    # repr=False keeps the key material out of tracebacks and debug prints.
    link_key: bytes = field(repr=False)
    agent_key: bytes = field(repr=False)
    nonce: bytes = field(repr=False)
    agent_identifier: str = field(repr=False)

    @classmethod
    def from_settings(cls, values: dict) -> "DeploymentKeys":
        return cls(
            link_key=_ascii_setting(values, "VEXO_SECRET"),
            agent_key=_ascii_setting(values, "AGENT_SECRET"),
            nonce=_nonce_setting(values),
            agent_identifier=_ascii_setting(values, "AGENT_IDENTIFIER").decode("ascii"),
        )


def load_keys(path: str) -> DeploymentKeys:
    with open(path, encoding="utf-8") as settings_file:
        return DeploymentKeys.from_settings(parse_settings(settings_file.read()))


def encrypt_link_payload(keys: DeploymentKeys, parameter_text: str) -> str:
    return keystream_xor(keys.link_key, keys.nonce, parameter_text.encode("utf-8")).hex()


def decrypt_link_payload(keys: DeploymentKeys, payload: str) -> str:
    return keystream_xor(keys.link_key, keys.nonce, bytes.fromhex(payload)).decode("utf-8")


def format_agent_time(seconds: float) -> str:
    # repr gives the shortest text that reads back to the same double, with
    # ".0" for whole seconds; present-day times never reach exponent notation.
    return repr(float(seconds))


def make_agent_token(keys: DeploymentKeys, username: str, provider: str, domain: str,
                     now: float | None = None) -> str:
    when = time.time() if now is None else now
    message = f"un:{username} iss:{provider} dom:{domain} ua:vexo rt:{format_agent_time(when)} "
    return keys.agent_identifier + keystream_xor(keys.agent_key, keys.nonce, message.encode("utf-8")).hex()


@dataclass(frozen=True)
class AgentClaims:
    username: str
    provider: str
    domain: str
    issued_at: float


class AgentTokenError(ValueError):
    """The reason a token was refused, in words safe to log."""


def read_agent_token(keys: DeploymentKeys, token: str) -> AgentClaims:
    if not token.startswith(keys.agent_identifier):
        raise AgentTokenError("identifier does not match")
    payload = token[len(keys.agent_identifier):]
    if not re.fullmatch(r"(?:[0-9a-fA-F]{2})*", payload):
        raise AgentTokenError("not hexadecimal")
    try:
        message = keystream_xor(keys.agent_key, keys.nonce, bytes.fromhex(payload)).decode("utf-8")
    except UnicodeDecodeError:
        raise AgentTokenError("does not decrypt to UTF-8") from None
    match = _AGENT_MESSAGE.fullmatch(message)
    if match is None:
        raise AgentTokenError("message format")
    username, provider, domain, issued = match.groups()
    return AgentClaims(username, provider, domain, float(issued))
