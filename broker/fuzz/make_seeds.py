#!/usr/bin/env python3
"""Writes the generated part of the seed corpora: records of every type, unsealed and sealed
with the fixed key of record_open_fuzz.cpp, flat and nested headers, topics, day names, log
lines and Ed25519 keys. Run from anywhere; the files it writes are committed. Hand-picked seeds
(the golden configuration) sit beside them and are left alone."""
import base64
import hashlib
import json
import os
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = bytes(range(32))
SEND_PREFIX = bytes([1, 2, 3, 4])  # the client's: the fuzz target's receive prefix

TYPES = {
    1: {"requestId": "1"},
    2: {"requestId": "1", "encryptionRequired": True, "tlsRequired": False, "maxPayloadBytes": 1048576},
    3: {"requestId": "2", "clientId": "sensor-1", "username": "alice", "password": "secret"},
    4: {"requestId": "2", "sessionId": "s-1", "principal": "alice"},
    5: {"requestId": "2", "code": "AUTH_FAILED", "error": "invalid credentials"},
    6: {"requestId": "3", "clientKeyAgreementPublicKey": "A" * 43, "clientKeyAgreementSalt": "B" * 43},
    7: {"requestId": "3", "serverKeyAgreementPublicKey": "C" * 43},
    8: {"requestId": "4"},
    9: {"requestId": "4"},
    10: {"requestId": "5", "code": "INVALID_TOPIC", "error": "invalid topic name"},
    11: {"requestId": "6"},
    20: {"requestId": "7", "filter": "sensors/+/temp", "subscriptionId": "sub-1", "from": "latest",
         "shareGroup": "workers", "workerID": "w-1"},
    21: {"requestId": "7", "subscriptionId": "sub-1", "deliveryMode": "shared", "resume": {"sensors/a/temp": 4}},
    22: {"requestId": "8", "subscriptionId": "sub-1"},
    23: {"requestId": "8", "subscriptionId": "sub-1"},
    24: {"requestId": "9", "topic": "sensors/a/temp", "publisherSessionId": "p-1", "publisherSequence": 12,
         "metadata": {"unit": "C", "n": [1, 2.5, None, False]}},
    25: {"requestId": "9", "topic": "sensors/a/temp", "topicSequence": 41, "duplicate": False},
    26: {"subscriptionId": "sub-1", "topic": "sensors/a/temp", "topicSequence": 41, "timestamp": 1765843200000,
         "metadata": {}},
    27: {"subscriptionId": "sub-1", "topic": "sensors/a/temp", "topicSequence": 41},
    28: {"subscriptionId": "sub-1", "topic": "sensors/a/temp", "earliestSequence": 50, "latestSequence": 60},
    40: {"requestId": "10", "udpAssociationToken": "D" * 43},
    41: {"requestId": "10"},
}


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def header_text(header):
    return json.dumps(header, separators=(",", ":")).encode()


def record(magic, rtype, header, payload, seq=None):
    if seq is not None:
        header = dict(header, seq=seq)
    h = header_text(header)
    flags = 1 if seq is not None else 0
    prefix = magic + struct.pack(">BBBHI", 1, rtype, flags, len(h), len(payload))
    if seq is None:
        return prefix + h + payload
    nonce = SEND_PREFIX + struct.pack(">Q", seq)
    sealed = AESGCM(KEY).encrypt(nonce, payload, prefix + h)  # ciphertext || tag
    return prefix + h + sealed


def records():
    for rtype, header in TYPES.items():
        payload = b"21.5" if rtype in (24, 26) else b""
        write("record_decode", f"stream-{rtype}", record(b"ZQ", rtype, header, payload))
        write("record_decode", f"datagram-{rtype}", record(b"ZU", rtype, header, payload))
        write("record_open", f"stream-{rtype}", record(b"ZQ", rtype, header, payload, seq=1))
    write("record_open", "datagram-24", record(b"ZU", 24, TYPES[24], b"21.5", seq=7))
    write("record_open", "stream-large-seq", record(b"ZQ", 26, TYPES[26], b"x" * 64, seq=2**64 - 2))
    write("record_decode", "nested-deep", record(b"ZQ", 24, {"metadata": [[[[[[[[1]]]]]]]]}, b""))
    write("record_decode", "escaped", record(b"ZQ", 24, {"topic": "a\\u00e9/\\n", "x": -1.5e3}, b"p"))
    write("record_decode", "header-array", b"ZQ\x01\x08\x00\x00\x02\x00\x00\x00\x00[]")


def flat_headers():
    for rtype, header in TYPES.items():
        write("flat_header", f"type-{rtype}", header_text(header))
    samples = {
        "spaces": '{ "a" : 1 , "b" : true , "c" : null }',
        "empty": "{}",
        "max-u64": '{"n":18446744073709551615}',
        "over-u64": '{"n":18446744073709551616}',
        "dup": '{"a":1,"a":2}',
        "escape": '{"a":"x\\"y"}',
        "utf8": '{"t":"caf\u00e9"}',
        "neg": '{"n":-0}',
    }
    for name, text in samples.items():
        write("flat_header", name, text)


def topics():
    pairs = [("sensors/+/temp", "sensors/a/temp"), ("#", "a/b/c"), ("a/#", "a"), ("/a", "/a"),
             ("+/+", "x/y"), ("caf\u00e9/+", "caf\u00e9/1"), ("a/../b", "a/b"), ("a/#/b", "a/x/b")]
    for i, (f, t) in enumerate(pairs):
        write("topics", f"pair-{i}", f.encode() + b"\0" + t.encode())


def configs():
    golden = open(os.path.join(HERE, "corpus", "config_toml", "golden.toml")).read()
    plain = golden.replace("[encryption]\nenabled = true", "[encryption]\nenabled = false").replace(
        "allow_insecure_tcp_udp = false", "allow_insecure_tcp_udp = true")
    write("config_toml", "plaintext.toml", plain)
    write("config_toml", "management.toml", golden.replace(
        "[management]\nenabled = false", "[management]\nenabled = true").replace(
        "encryption_enabled = false\n# static_private_key = \"generated-secret\"",
        "encryption_enabled = true\nstatic_private_key = \"" + "A" * 43 + "\""))
    write("config_toml", "minimal.toml", '[listener]\ntcp_bind = "127.0.0.1:0"\nudp_bind = "127.0.0.1:0"\n'
          '[transport]\nallow_insecure_tcp_udp = true\n[encryption]\nenabled = false\n')
    import tomllib
    document = tomllib.loads(golden)
    document["storage"].setdefault("unix_owner_user", None)
    document["storage"].setdefault("unix_owner_group", None)
    document["management"].setdefault("static_private_key", None)
    write("config_json", "golden.json", json.dumps(document, indent=2))
    document["encryption"]["enabled"] = False
    document["transport"]["allow_insecure_tcp_udp"] = True
    write("config_json", "plaintext.json", json.dumps(document, separators=(",", ":")))
    write("config_json", "partial.json", '{"limits":{"max_connections":10},"portal":{"tls":{"enabled":true}}}')


def log_days():
    for i, text in enumerate(["2026-12-15", "2024-02-29", "0000-01-01", "-0001-12-31", "9999-12-31",
                              "broker-2026-12-15.ndjson", "broker-2023-02-29.ndjson", "10000-01-01"]):
        write("log_day", f"day-{i}", text)


def log_lines():
    lines = [
        {"timestampMs": 1765843200123, "level": "INFO", "target": "zolt::broker",
         "message": "client connected", "fields": {"connectionId": "c-1", "remoteIp": "127.0.0.1"}},
        {"timestampMs": 0, "level": "ERROR", "target": "zolt::log_store", "message": "caf\u00e9 \"x\"\n",
         "fields": {}},
        {"timestampMs": 18446744073709551615, "level": "TRACE", "target": "t", "message": "m",
         "fields": {"a": "", "b\u0001": "\u2028"}},
    ]
    for i, line in enumerate(lines):
        write("log_line", f"line-{i}", json.dumps(line, separators=(",", ":"), ensure_ascii=False))


def keys():
    seed = hashlib.sha256(b"zolt fuzz seed").digest()
    key = Ed25519PrivateKey.from_private_bytes(seed)
    v1 = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption())
    write("ed25519_pem", "pkcs8-v1", v1)
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    # PKCS#8 v2 (RFC 5958): version 1 and the public key as [1] IMPLICIT BIT STRING.
    der = (bytes.fromhex("3051020101300506032b657004220420") + seed + bytes.fromhex("812100") + public)
    body = base64.b64encode(der).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    pem = "-----BEGIN PRIVATE KEY-----\r\n" + "\r\n".join(lines) + "\r\n-----END PRIVATE KEY-----\r\n"
    write("ed25519_pem", "pkcs8-v2", pem)


if __name__ == "__main__":
    records()
    flat_headers()
    topics()
    configs()
    log_days()
    log_lines()
    keys()
