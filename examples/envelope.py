#!/usr/bin/env python3
"""Seal and open vorn-web-agent envelope files, so that other programs can join the message pool.

  [VWA_POOL_PASSWORD=PW] envelope.py seal --text TEXT [--kind task|message] [--target T]
                                          [--namespace N] [--source S] [--into DIR]
  [VWA_POOL_PASSWORD=PW] envelope.py open FILE...

seal builds a packet and prints its envelope: "aes-256-gcm" under the password in
VWA_POOL_PASSWORD when that is set and not empty, else "none". open uses the same password.
With --into DIR it writes the file DIR/pc-<ms>.sarn instead, the way a participant must: under a
temporary name first, then linked into place without ever replacing an existing file. DIR is
created with its missing parents (mode 0755 under the umask, as the service makes them).
open prints the packet JSON of each file, one per line; a file that does not open is reported on
standard error and makes the exit status 1.

Needs Python 3.9+ and the `cryptography` package (Debian: python3-cryptography).
"""

import argparse
import base64
import errno
import json
import os
import secrets
import sys
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

SALT = b"kq-zed-lumo-fnar-v7"  # fixed, shared by every participant
ITERATIONS = 100_000


def derive_key(password: str) -> bytes:
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=SALT, iterations=ITERATIONS)
    return kdf.derive(password.encode("utf-8"))


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def unb64(text: str) -> bytes:
    # Standard alphabet with padding; line breaks are allowed, anything else is not.
    return base64.b64decode(text.replace("\r", "").replace("\n", ""), validate=True)


# --- token: base64(nonce) ":" base64(tag) ":" base64(ciphertext), AES-256-GCM without AAD ---

def seal_token(password: str, plain: bytes) -> str:
    nonce = secrets.token_bytes(12)  # never reuse a nonce: draw a new one for every seal
    sealed = AESGCM(derive_key(password)).encrypt(nonce, plain, None)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    return f"{b64(nonce)}:{b64(tag)}:{b64(ciphertext)}"


def open_token(password: str, token: str) -> bytes:
    parts = token.split(":")
    if len(parts) != 3:
        raise ValueError("token does not have three parts")
    nonce, tag, ciphertext = (unb64(p) for p in parts)
    if len(nonce) != 12 or len(tag) != 16:
        raise ValueError("nonce or tag has the wrong length")
    try:
        return AESGCM(derive_key(password)).decrypt(nonce, ciphertext + tag, None)
    except InvalidTag:
        raise ValueError("authentication failed: wrong password, or the file was altered") from None


# --- JSON as every participant writes it: compact, members in a fixed order, <>& escaped ---

def to_json(value) -> str:
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def make_packet(source: str, kind: str, text: str, target: str, namespace: str, at: int) -> dict:
    payload = {"kind": kind, "namespace": namespace or "default"}
    if target:
        payload["target"] = target
    payload["text"] = text
    # The order of the members is part of the format: id, source, kind, payload, at.
    return {"id": f"pc-{at}-{secrets.token_hex(8)}", "source": source, "kind": kind,
            "payload": payload, "at": at}


def seal_envelope(packet: dict, password: str) -> str:
    packet_json = to_json(packet).encode("utf-8")
    if password:
        alg, ct = "aes-256-gcm", seal_token(password, packet_json)
    else:
        alg, ct = "none", b64(packet_json)
    return to_json({"v": 1, "alg": alg, "ct": ct})


def member(obj: dict, name: str):
    """Member names match exactly, or failing that without regard to letter case."""
    if name in obj:
        return obj[name]
    return next((v for k, v in obj.items() if k.lower() == name), None)


def open_envelope(text: str, password: str) -> bytes:
    env = json.loads(text.strip())
    if not isinstance(env, dict) or member(env, "v") != 1:
        raise ValueError("not an envelope of version 1")
    alg, ct = member(env, "alg"), member(env, "ct") or ""
    if alg == "none":
        packet_json = unb64(ct)
    elif alg == "aes-256-gcm":
        packet_json = open_token(password, ct)
    else:
        raise ValueError(f"unknown alg {alg!r}")
    packet = json.loads(packet_json)
    if not isinstance(packet, dict) or not all(member(packet, k) for k in ("id", "source", "kind")) \
            or not isinstance(member(packet, "payload"), dict):
        raise ValueError("packet lacks id/source/kind/payload")
    return packet_json


def make_directories(path: str) -> None:
    """Creates path and its missing parents, each with mode 0755 under the umask."""
    if os.path.isdir(path):
        return
    parent = os.path.dirname(os.path.normpath(path))
    if parent and parent != path:
        make_directories(parent)
    try:
        os.mkdir(path, 0o755)
    except FileExistsError:
        if not os.path.isdir(path):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), path) from None


def drop_into(directory: str, packet: dict, password: str) -> str:
    """Writes <directory>/pc-<at>.sarn complete and durable before the name appears; never replaces."""
    make_directories(directory)
    at = packet["at"]
    envelope = seal_envelope(packet, password)
    while True:
        final = os.path.join(directory, f"pc-{at}.sarn")
        tmp = f"{final}.{secrets.token_hex(6)}.tmp"  # readers list only names ending in .sarn
        with open(tmp, "x", encoding="utf-8") as f:
            f.write(envelope + "\n")
            f.flush()
            os.fsync(f.fileno())
        try:
            os.link(tmp, final)  # unlike a rename, a link refuses to replace an existing name
            return final
        except FileExistsError:
            # Name taken in this millisecond: take the next one, and keep id and at in step.
            at += 1
            packet["at"], packet["id"] = at, f"pc-{at}-{secrets.token_hex(8)}"
            envelope = seal_envelope(packet, password)
        finally:
            os.unlink(tmp)


def main() -> int:
    p = argparse.ArgumentParser(description="Seal and open vorn-web-agent envelope files.")
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("seal", help="build a packet and seal it into an envelope")
    s.add_argument("--text", required=True)
    s.add_argument("--kind", default="task", choices=["task", "message"])
    s.add_argument("--target", default="")
    s.add_argument("--namespace", default="")
    s.add_argument("--source", default="envelope.py")
    s.add_argument("--into", metavar="DIR", help="write DIR/pc-<ms>.sarn instead of printing")
    o = sub.add_parser("open", help="print the packet JSON of envelope files")
    o.add_argument("files", nargs="+")
    args = p.parse_args()
    # From the environment, not the command line, so that the process list does not show it.
    password = os.environ.get("VWA_POOL_PASSWORD", "")

    if args.command == "seal":
        packet = make_packet(args.source, args.kind, args.text, args.target, args.namespace,
                             time.time_ns() // 1_000_000)
        if args.into:
            try:
                print(drop_into(args.into, packet, password))
            except OSError as e:
                print(f"envelope.py: cannot write into {args.into}: {e}", file=sys.stderr)
                return 1
        else:
            print(seal_envelope(packet, password))
        return 0

    status = 0
    for name in args.files:
        try:
            with open(name, encoding="utf-8") as f:
                print(open_envelope(f.read(), password).decode("utf-8"))
        except Exception as e:  # one bad file does not stop the others
            print(f"{name}: {e}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
