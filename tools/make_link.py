#!/usr/bin/python3
"""Prints a vexo:// launch link for the launcher, encrypted with the link key
from a deployment settings file, or as plain parameter text with --plain."""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "devvault"))
import vexocrypto  # noqa: E402

SCHEME = "vexo://"


def parameter_text(args) -> str:
    items = [("token", args.token), ("keystow_url", args.url)]
    optional = [("keystow_port", args.port), ("account_id", args.account_id),
                ("target_id", args.target_id),
                ("transparent_credential", "true" if args.transparent else None),
                ("verify_cert", args.verify_cert)]
    items += [(name, value) for name, value in optional if value is not None]
    # --extra items go in raw, so a test can also write malformed ones.
    return "+".join([f"{name}={value}" for name, value in items] + args.extra)


def make_link(text: str, keys: vexocrypto.DeploymentKeys | None, trailing_slash: bool = False) -> str:
    payload = text if keys is None else vexocrypto.encrypt_link_payload(keys, text)
    return SCHEME + payload + ("/" if trailing_slash else "")


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--settings", help="deployment settings file (VEXO_SECRET, AGENT_NONCE)")
    parser.add_argument("--url", default="https://127.0.0.1:8443", help="keystow_url")
    parser.add_argument("--port", help="keystow_port")
    parser.add_argument("--token", default="dev-token-alice")
    parser.add_argument("--account-id")
    parser.add_argument("--target-id")
    parser.add_argument("--transparent", action="store_true", help="transparent_credential=true")
    parser.add_argument("--verify-cert", metavar="N")
    parser.add_argument("--extra", action="append", default=[], metavar="NAME=VALUE",
                        help="appended as given; repeatable")
    parser.add_argument("--plain", action="store_true", help="no encryption")
    parser.add_argument("--trailing-slash", action="store_true")
    args = parser.parse_args(argv)
    if not args.plain and not args.settings:
        parser.error("--settings is required unless --plain is given")
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    text = parameter_text(args)
    if args.plain:
        if "+" not in text:
            print("make_link: a plain payload without '+' is read as hexadecimal", file=sys.stderr)
        keys = None
    else:
        try:
            keys = vexocrypto.load_keys(args.settings)
        except (OSError, ValueError) as exc:
            print(f"make_link: {exc}", file=sys.stderr)
            return 2
    print(make_link(text, keys, args.trailing_slash))
    return 0


if __name__ == "__main__":
    sys.exit(main())
