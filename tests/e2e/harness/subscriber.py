"""A small MQTT 3.1.1 subscriber over TLS with the site's client certificate: what the broker
delivers, as the tests see it."""

import os
import socket
import ssl
import struct
import threading
import time

from .certs import pki
from .namespace import BROKER_HOST, BROKER_PORT
from .procs import WAIT


class Subscriber:
    """A small MQTT 3.1.1 subscriber over TLS that records every message the broker delivers."""

    def __init__(self, topic="#", host=BROKER_HOST, port=BROKER_PORT, client_id=None, ca=None,
                 cert=None, key=None, address=None):
        """ca, cert, key: a root and client pair of their own instead of the PKI's; address: the
        broker's address to connect to instead of host's (host stays the name checked)."""
        p = pki()
        ctx = ssl.create_default_context(cafile=ca or p.ca)
        ctx.load_cert_chain(cert or p.client_cert, key or p.client_key)
        raw = socket.create_connection((address or host, port), timeout=WAIT)
        self.sock = ctx.wrap_socket(raw, server_hostname=host)
        self.messages = []  # (time, topic, payload bytes, qos, retain)
        self._cond = threading.Condition()
        self._error = None
        client_id = client_id or f"e2e-sub-{os.getpid()}"
        cid = client_id.encode()
        body = (b"\x00\x04MQTT\x04\x02\x00\x00"  # level 4, clean session, keep-alive off
                + struct.pack(">H", len(cid)) + cid)
        self._send(0x10, body)
        kind, body = self._read_packet()
        if kind >> 4 != 2 or body[1] != 0:
            raise AssertionError(f"subscriber refused by the broker: {kind:#x} {body.hex()}")
        t = topic.encode()
        self._send(0x82, struct.pack(">H", 1) + struct.pack(">H", len(t)) + t + b"\x00")
        kind, body = self._read_packet()
        if kind >> 4 != 9 or body[2] == 0x80:
            raise AssertionError(f"subscription refused: {kind:#x} {body.hex()}")
        self.sock.settimeout(None)
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _send(self, header, body):
        n, length = len(body), b""
        while True:
            byte, n = n % 128, n // 128
            length += bytes([byte | (0x80 if n else 0)])
            if not n:
                break
        self.sock.sendall(bytes([header]) + length + body)

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("broker closed the subscriber's connection")
            data += chunk
        return data

    def _read_packet(self):
        kind = self._read_exact(1)[0]
        length, shift = 0, 0
        while True:
            b = self._read_exact(1)[0]
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return kind, self._read_exact(length)

    def _loop(self):
        try:
            while True:
                kind, body = self._read_packet()
                if kind >> 4 != 3:
                    continue
                qos, retain = (kind >> 1) & 3, kind & 1
                tlen = struct.unpack_from(">H", body)[0]
                topic = body[2:2 + tlen].decode()
                payload = body[2 + tlen + (2 if qos else 0):]
                with self._cond:
                    self.messages.append((time.monotonic(), topic, payload, qos, retain))
                    self._cond.notify_all()
        except (OSError, EOFError, ssl.SSLError) as e:
            with self._cond:
                self._error = e
                self._cond.notify_all()

    def wait_messages(self, count, timeout=WAIT):
        """The first count messages as (topic, payload) once they have arrived."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.messages) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self._error:
                    raise AssertionError(f"{len(self.messages)} of {count} messages arrived "
                                         f"(error: {self._error}): {self.messages}")
                self._cond.wait(left)
            return [(t, p) for _, t, p, _, _ in self.messages[:count]]

    def close(self):
        # Shut down before closing: the reader thread must see the end of this connection, not
        # go on reading from a descriptor that the next socket may get.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(WAIT)
        try:
            self.sock.close()
        except OSError:
            pass
