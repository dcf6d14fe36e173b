"""A ZOLT-MGMT/1 management client for the tests, written from the protocol description alone
with Python's `cryptography` package, so that it shares no code (and no mistake) with the broker.

Wire protocol: the broker sends one JSON greeting line {brokerPublicKey, challenge, type, version};
the client answers with one JSON login line {serviceId, timestamp, clientPublicKey, salt,
signature}, where the signature is Ed25519 over the transcript "ZOLT-MGMT/1", service id,
challenge, timestamp, client public key and salt joined by line feeds. Both sides derive 40 bytes
with HKDF-SHA256(salt, X25519 secret, info "ZOLT/1 management session" 0x00 challenge): the
AES-256-GCM key, the client's nonce prefix and the broker's. Frames: 4-byte big-endian length,
8-byte big-endian sequence, ciphertext, 16-byte tag; nonce = prefix || sequence; AAD = sequence.
"""
import base64
import json
import os
import re
import socket
import struct
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def b64(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64(text):
    if not re.fullmatch(r"[A-Za-z0-9_-]*", text) or len(text) % 4 == 1:
        raise ValueError("not unpadded base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def transcript(service_id, challenge, timestamp, client_public_key, salt):
    return "\n".join(["ZOLT-MGMT/1", service_id, challenge, str(timestamp), client_public_key,
                      salt]).encode()


def session_material(shared_secret, salt_bytes, challenge):
    info = b"ZOLT/1 management session\x00" + challenge.encode()
    return HKDF(algorithm=hashes.SHA256(), length=40, salt=salt_bytes, info=info).derive(
        shared_secret)


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


class Cipher:
    def __init__(self, material, role="client"):
        self.aead = AESGCM(material[:32])
        client, broker = material[32:36], material[36:40]
        self.send_prefix, self.receive_prefix = (client, broker) if role == "client" else (broker, client)
        self.send_seq = 1
        self.last_received = 0

    def seal(self, plaintext, seq=None, prefix=None):
        if seq is None:
            seq = self.send_seq
            self.send_seq += 1
        seq_bytes = struct.pack(">Q", seq)
        nonce = (prefix if prefix is not None else self.send_prefix) + seq_bytes
        return seq_bytes + self.aead.encrypt(nonce, plaintext, seq_bytes)

    def frame(self, value, **kwargs):
        body = self.seal(compact(value) if not isinstance(value, bytes) else value, **kwargs)
        return struct.pack(">I", len(body)) + body

    def open(self, body):
        seq = struct.unpack(">Q", body[:8])[0]
        if seq <= self.last_received:
            raise ValueError("replayed or reordered")
        plain = self.aead.decrypt(self.receive_prefix + body[:8], body[8:], body[:8])
        self.last_received = seq
        return seq, plain


def load_service_key(pem_path):
    """The Ed25519 key of a PKCS#8 PEM file (v1 or v2): the seed is the OCTET STRING inside the
    privateKey OCTET STRING."""
    text = open(pem_path).read()
    body = "".join(line.strip() for line in text.splitlines() if line and not line.startswith("-----"))
    der = base64.b64decode(body)
    at = der.index(bytes([0x04, 0x22, 0x04, 0x20]))
    return Ed25519PrivateKey.from_private_bytes(der[at + 4:at + 36])


def public_key_text(key):
    return b64(key.public_key().public_bytes(*RAW))


class Client:
    # `source`: the local address to connect from (another loopback address plays another peer).
    def __init__(self, port, host="127.0.0.1", timeout=10.0, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buffer = b""
        self.cipher = None
        self.greeting = None

    @property
    def local_port(self):
        return self.sock.getsockname()[1]

    def _recv(self):
        chunk = self.sock.recv(65536)
        self.buffer += chunk
        return chunk

    def read_line(self):
        while b"\n" not in self.buffer:
            if not self._recv():
                raise EOFError("closed before a line")
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line

    def read_exact(self, n):
        while len(self.buffer) < n:
            if not self._recv():
                raise EOFError("closed inside a frame")
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_greeting(self):
        self.greeting = json.loads(self.read_line())
        return self.greeting

    def login_request(self, service_id, key, timestamp=None, salt=None, ephemeral=None,
                      edit_texts=None, **overrides):
        """The login object and the 40 bytes of key material it agrees. `edit_texts` may change
        the client public key and salt texts before they are signed; `overrides` replace members
        after signing."""
        ephemeral = ephemeral or X25519PrivateKey.generate()
        salt = salt if salt is not None else os.urandom(32)
        timestamp = int(time.time()) if timestamp is None else timestamp
        client_public = b64(ephemeral.public_key().public_bytes(*RAW))
        salt_text = b64(salt)
        if edit_texts:
            client_public, salt_text = edit_texts(client_public, salt_text)
        challenge = self.greeting["challenge"]
        signature = b64(key.sign(transcript(service_id, challenge, timestamp, client_public,
                                            salt_text)))
        request = {"serviceId": service_id, "timestamp": timestamp,
                   "clientPublicKey": client_public, "salt": salt_text, "signature": signature}
        request.update(overrides)
        broker_public = X25519PublicKey.from_public_bytes(unb64(self.greeting["brokerPublicKey"]))
        material = session_material(ephemeral.exchange(broker_public), salt, challenge)
        return request, material

    def send(self, data):
        self.sock.sendall(data)

    def login(self, service_id, key, **kwargs):
        """Greeting, login line and the first frame; returns the first frame's object."""
        if self.greeting is None:
            self.read_greeting()
        request, material = self.login_request(service_id, key, **kwargs)
        self.send(compact(request) + b"\n")
        self.cipher = Cipher(material)
        first = self.read_frame()
        assert self.cipher.last_received == 1, "the first frame carries sequence 1"
        return first

    def read_frame(self):
        length = struct.unpack(">I", self.read_exact(4))[0]
        _, plain = self.cipher.open(self.read_exact(length))
        return json.loads(plain)

    def request(self, value):
        self.send(self.cipher.frame(value))
        return self.read_frame()

    def closed_without_reply(self):
        """True when the broker closes the connection without sending another byte."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return self.buffer == b""
                self.buffer += chunk
        except ConnectionResetError:
            return self.buffer == b""
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()
