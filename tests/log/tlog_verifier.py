#!/usr/bin/python3
"""A verifier of tlog proof files written from the formats' texts alone.

Signed notes (c2sp.org/signed-note), checkpoints (c2sp.org/tlog-checkpoint),
Ed25519 cosignatures (c2sp.org/tlog-cosignature), proof files
(c2sp.org/tlog-proof) and RFC 6962 inclusion proofs, as those documents
write them, with nothing of the project's code: a second reading of the
formats that the project's own proofs must satisfy.

    tlog_verifier.py PROOF_FILE LOG_VKEY [WITNESS_VKEY...]

Prints "ok" and exits 0 when the proof holds, else prints why and exits 1.
"""
import base64
import hashlib
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


class Refused(Exception):
    pass


def b64(text):
    data = base64.b64decode(text, validate=True)
    if base64.b64encode(data).decode() != text:
        raise Refused("not canonical base64: %r" % text)
    return data


def parse_vkey(vkey):
    name, key_id, key = vkey.split("+", 2)
    material = b64(key)
    kind, public = material[0], material[1:]
    if kind not in (0x01, 0x04) or len(public) != 32:
        raise Refused("not an Ed25519 verifier key")
    derived = hashlib.sha256(name.encode() + b"\n" + bytes([kind]) + public).digest()[:4]
    if derived.hex() != key_id:
        raise Refused("the key id is not SHA-256(name || 0x0A || type || key)[:4]")
    return {"name": name, "id": derived, "type": kind, "key": Ed25519PublicKey.from_public_bytes(public)}


def open_note(note, keys):
    """The note's text, once a known key's signature verifies over it."""
    if not note.endswith("\n") or "\n\n" not in note:
        raise Refused("a note is text, a blank line and signature lines")
    cut = note.rindex("\n\n")
    text, lines = note[:cut + 1], note[cut + 2:].splitlines()
    verified = set()
    for line in lines:
        if not line.startswith("\u2014 "):
            raise Refused("a signature line starts with an em dash and a space")
        name, signature = line[2:].split(" ", 1)
        raw = b64(signature)
        for key in keys:
            if key["name"] != name or key["id"] != raw[:4]:
                continue
            body = raw[4:]
            message = text.encode()
            if key["type"] == 0x04:
                (timestamp,) = struct.unpack(">Q", body[:8])
                message = ("cosignature/v1\ntime %d\n" % timestamp).encode() + message
                body = body[8:]
            try:
                key["key"].verify(body, message)
            except InvalidSignature:
                raise Refused("the signature of %s does not verify" % name)
            verified.add(name)
    return text, verified


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def root_from_inclusion(index, size, leaf, proof):
    """RFC 9162, section 2.1.3.2."""
    if index >= size:
        raise Refused("the index is beyond the tree")
    fn, sn, r = index, size - 1, leaf
    for p in proof:
        if sn == 0:
            raise Refused("the inclusion path is too long")
        if fn & 1 or fn == sn:
            r = node(p, r)
            if not fn & 1:
                while fn and not fn & 1:
                    fn >>= 1
                    sn >>= 1
        else:
            r = node(r, p)
        fn >>= 1
        sn >>= 1
    if sn != 0:
        raise Refused("the inclusion path is too short")
    return r


def verify(proof_text, log_vkey, witness_vkeys):
    lines = proof_text.split("\n")
    if lines[0] != "c2sp.org/tlog-proof@v1":
        raise Refused("not a tlog proof")
    at = 1
    extra = None
    if lines[at].startswith("extra "):
        extra = b64(lines[at][6:])
        at += 1
    if not lines[at].startswith("index "):
        raise Refused("no index line")
    index = int(lines[at][6:])
    at += 1
    path = []
    while lines[at] != "":
        path.append(b64(lines[at]))
        at += 1
    note = "\n".join(lines[at + 1:])
    log_key = parse_vkey(log_vkey)
    witnesses = [parse_vkey(w) for w in witness_vkeys]
    text, verified = open_note(note, [log_key] + witnesses)
    if log_key["name"] not in verified:
        raise Refused("the checkpoint is not signed by the log")
    for witness in witnesses:
        if witness["name"] not in verified:
            raise Refused("the witness %s did not cosign" % witness["name"])
    origin, size, root = text.split("\n")[:3]
    if origin != log_key["name"]:
        raise Refused("the checkpoint is of another log")
    if extra is None:
        raise Refused("no record to check")
    leaf = hashlib.sha256(b"\x00" + extra).digest()
    if root_from_inclusion(index, int(size), leaf, path) != b64(root):
        raise Refused("the inclusion path does not lead to the checkpoint's root")
    return extra


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    with open(sys.argv[1]) as proof:
        text = proof.read()
    try:
        record = verify(text, sys.argv[2], sys.argv[3:])
    except (Refused, ValueError, IndexError) as why:
        print("refused: %s" % why)
        return 1
    print("ok: " + record.split(b"\n")[0].decode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
