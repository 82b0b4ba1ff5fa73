#!/usr/bin/env python3
"""A second, independent implementation of the contact-channel wire formats, for interoperability.

It knows only the wire description: envelope {"v":1,"alg":...,"ct":...}; under "none" ct is the
Base64 of the packet JSON; under "aes-256-gcm" ct is the token
    base64(nonce[12]) ":" base64(tag[16]) ":" base64(ciphertext)
with AES-256-GCM (no associated data) under PBKDF2-HMAC-SHA-256(password, "kq-zed-lumo-fnar-v7",
100000 iterations, 32 bytes). It uses Python's `cryptography` package for PBKDF2 and AES-GCM.

Commands:
  fixtures DIR                      write the interop fixtures and their manifest into DIR
  seal-token PASSWORD [FILE]         plaintext -> token on stdout
  open-token PASSWORD [FILE]         token -> plaintext on stdout
  seal-envelope ALG PASSWORD [FILE]  packet JSON -> envelope text on stdout
  open-envelope PASSWORD [FILE]      envelope text -> packet JSON (as sealed) on stdout
The input is FILE, or standard input without it. Failures print one line on standard error and
exit with status 1.
"""

import base64
import json
import os
import re
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

SALT = b"kq-zed-lumo-fnar-v7"
ITERATIONS = 100000
NONCE_BYTES = 12
TAG_BYTES = 16

_B64 = re.compile(rb"\A(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?\Z")
# Unicode white space trimmed around an envelope text (the byte-order mark is not among it).
_SPACE = "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008" \
         "\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


class WireError(Exception):
    pass


def b64encode(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def b64decode_strict(text: bytes) -> bytes:
    """Standard alphabet with "=" padding; CR and LF are skipped anywhere, nothing else is."""
    text = text.replace(b"\r", b"").replace(b"\n", b"")
    if not _B64.match(text):
        raise WireError("invalid base64")
    return base64.b64decode(text, validate=True)


def derive_key(password: bytes) -> bytes:
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=SALT, iterations=ITERATIONS)
    return kdf.derive(password)


def seal_token(password: bytes, plain: bytes, nonce: bytes | None = None) -> str:
    nonce = os.urandom(NONCE_BYTES) if nonce is None else nonce
    sealed = AESGCM(derive_key(password)).encrypt(nonce, plain, None)
    ct, tag = sealed[:-TAG_BYTES], sealed[-TAG_BYTES:]
    return ":".join([b64encode(nonce), b64encode(tag), b64encode(ct)])


def open_token(password: bytes, token: bytes) -> bytes:
    parts = token.split(b":")
    if len(parts) != 3:
        raise WireError("token does not have three parts")
    nonce, tag, ct = (b64decode_strict(p) for p in parts)
    if len(nonce) != NONCE_BYTES or len(tag) != TAG_BYTES:
        raise WireError(f"nonce/tag lengths {len(nonce)}/{len(tag)}")
    try:
        return AESGCM(derive_key(password)).decrypt(nonce, ct + tag, None)
    except InvalidTag:
        raise WireError("authentication failed") from None


def encode_json(value) -> str:
    """Compact JSON with the escapes of the wire: < > & U+2028 U+2029 as \\uXXXX, others as UTF-8."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def packet_record(pid, source, kind, payload, at) -> dict:
    """A packet as an ordered dict in written member order, omitting the empty optional members."""
    rec_payload = None
    if payload is not None:
        rec_payload = {"kind": payload.get("kind", "")}
        for name in ("namespace", "target"):
            if payload.get(name):
                rec_payload[name] = payload[name]
        rec_payload["text"] = payload.get("text", "")
        if payload.get("via"):
            rec_payload["via"] = payload["via"]
    return {"id": pid, "source": source, "kind": kind, "payload": rec_payload, "at": at}


def seal_envelope(alg: str, password: bytes, packet_json: bytes) -> str:
    if alg == "none":
        ct = b64encode(packet_json)
    elif alg == "aes-256-gcm":
        if not password:
            raise WireError("aes-256-gcm needs a password")
        ct = seal_token(password, packet_json)
    else:
        raise WireError(f"unknown alg {alg!r}")
    return encode_json({"v": 1, "alg": alg, "ct": ct})


def member(obj: dict, name: str):
    if name in obj:
        return obj[name]
    for key, value in obj.items():  # json.loads keeps the last of duplicate names
        if key.lower() == name.lower():
            return value
    return None


def open_envelope(password: bytes, text: bytes) -> bytes:
    env = json.loads(text.decode("utf-8").strip(_SPACE))
    if env is None:
        env = {}
    if not isinstance(env, dict):
        raise WireError("envelope is not an object")
    v = member(env, "v")
    if v is not None and (not isinstance(v, int) or isinstance(v, bool)):
        raise WireError("v is not an integer")
    if v != 1:
        raise WireError(f"unsupported version {v}")
    alg, ct = member(env, "alg"), member(env, "ct") or ""
    if alg == "none":
        packet_json = b64decode_strict(ct.encode("ascii"))
    elif alg == "aes-256-gcm":
        packet_json = open_token(password, ct.encode("ascii"))
    else:
        raise WireError(f"unsupported alg {alg!r}")
    packet = json.loads(packet_json.decode("utf-8"))
    if not isinstance(packet, dict):
        raise WireError("packet is not an object")
    if not member(packet, "id") or not member(packet, "source") or not member(packet, "kind") \
            or not isinstance(member(packet, "payload"), dict):
        raise WireError("packet lacks id/source/kind/payload")
    return packet_json


def write_fixtures(directory: str) -> None:
    os.makedirs(os.path.join(directory, "tokens"), exist_ok=True)
    os.makedirs(os.path.join(directory, "envelopes"), exist_ok=True)
    long_password = "a password longer than one SHA-256 block, which HMAC hashes first: 0123456789"
    assert len(long_password.encode()) > 64
    multi_line_plain = "a plaintext long enough that its ciphertext part can be broken over lines. " * 2
    tokens = [
        ("hello", "pool-secret", "hello"),
        ("empty_plaintext", "pool-secret", ""),
        ("empty_password", "", "sealed under the empty password"),
        ("unicode", "密码-пароль-ünï", "中文 text, ümlauts, emoji \U0001f600 and <tags> & more"),
        ("long_password", long_password, "keyed with a hashed password"),
        ("line_breaks", "pool-secret", multi_line_plain),
    ]
    manifest = {"tokens": [], "envelopes": []}
    for name, password, plain in tokens:
        token = seal_token(password.encode(), plain.encode())
        if name == "line_breaks":
            nonce, tag, ct = token.split(":")
            token = ":".join([nonce[:8] + "\n" + nonce[8:], tag[:12] + "\r\n" + tag[12:],
                              "\r\n".join(ct[i:i + 64] for i in range(0, len(ct), 64))])
        path = f"tokens/{name}.txt"
        with open(os.path.join(directory, path), "w", encoding="ascii", newline="") as f:
            f.write(token)
        manifest["tokens"].append({"file": path, "password": password, "plaintext": plain})

    payload = {"kind": "task", "namespace": "default", "target": "<reviewer> & co",
               "text": "比较 a < b && b > c — naïve café ✓ \U0001f680", "via": "vorn-web-agent"}
    envelopes = [
        ("none", "", packet_record("pc-1765000000000-0123456789abcdef", "interop-tool", "task", payload,
                                   1765000000000)),
        ("aes-256-gcm", "pool-secret",
         packet_record("pc-1765000000001-fedcba9876543210", "interop-tool", "message",
                       {"kind": "message", "text": "<b>你好</b> & goodbye"}, 1765000000001)),
    ]
    for alg, password, packet in envelopes:
        packet_json = encode_json(packet).encode()
        text = seal_envelope(alg, password.encode(), packet_json)
        path = f"envelopes/{alg}.sarn"
        with open(os.path.join(directory, path), "w", encoding="utf-8", newline="") as f:
            f.write(text + "\n")
        manifest["envelopes"].append({"file": path, "alg": alg, "password": password,
                                      "packet_json": packet_json.decode()})
    with open(os.path.join(directory, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=2)
        f.write("\n")


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    command, args = argv[1], argv[2:]
    if command == "fixtures" and len(args) == 1:
        write_fixtures(args[0])
        return 0
    arity = {"seal-token": 1, "open-token": 1, "seal-envelope": 2, "open-envelope": 1}.get(command)
    if arity is None or len(args) not in (arity, arity + 1):
        sys.stderr.write(__doc__)
        return 2
    if len(args) > arity:
        with open(args[arity], "rb") as f:
            data = f.read()
    else:
        data = sys.stdin.buffer.read()
    try:
        if command == "seal-token":
            out = seal_token(args[0].encode(), data).encode()
        elif command == "open-token":
            out = open_token(args[0].encode(), data)
        elif command == "seal-envelope":
            out = seal_envelope(args[0], args[1].encode(), data).encode()
        else:
            out = open_envelope(args[0].encode(), data)
    except (WireError, ValueError, UnicodeDecodeError) as e:
        sys.stderr.write(f"{command}: {e}\n")
        return 1
    sys.stdout.buffer.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
