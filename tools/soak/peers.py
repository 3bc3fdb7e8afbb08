"""The peers of the fault suite: mosquitto and devsim in namespaces of their own, a subscriber
that goes on recording across broker restarts, and scripted brokers for the cases a real one
cannot show (TCP taken but TLS never answered; TLS taken but CONNECT never answered)."""

import re
import signal
import socket
import ssl
import struct
import threading
import time

import harness

CONNECT_LINE = re.compile(r"New client connected from (\S+):(\d+) as (.*) \(p(\d+), c(\d+), "
                          r"k(\d+)\)\.$")


class NsBroker(harness.Broker):
    """mosquitto with TLS and client certificates in namespace ns, listening on address:8883
    (and on 127.0.0.1 there), logging every packet. Each start is a new process whose log lines
    keep their arrival times."""

    def __init__(self, directory, ns, address, extra=""):
        self.ns = ns
        p = harness.pki()
        self.runs = []  # Proc of every start, oldest first
        # No cap on what waits for the feed: QoS 0 messages over it would be dropped by the
        # broker and counted against the gateway (dropped_lines() tells, should it happen).
        super().__init__(directory, extra=f"""max_queued_messages 0
listener {harness.BROKER_PORT} {address}
cafile {p.ca}
certfile {p.broker_cert}
keyfile {p.broker_key}
require_certificate true
{extra}""")

    def start(self):
        self.proc = harness.Proc("mosquitto", self.ns.argv("mosquitto", "-c", self.conf))
        self.runs.append(self.proc)
        self.proc.wait_line(re.compile(r"mosquitto version .* running"), stream="err")
        return time.monotonic()

    def signal(self, sig):
        self.proc.send_signal(sig)

    def end(self, sig):
        """Ends the broker with sig (SIGTERM sent again until it has gone: mosquitto loses one
        that comes before its main loop runs)."""
        deadline = time.monotonic() + harness.WAIT
        while self.proc.running() and time.monotonic() < deadline:
            self.proc.send_signal(sig)
            try:
                self.proc.popen.wait(0.5 if sig == signal.SIGTERM else harness.WAIT)
            except Exception:
                pass
        self.proc.wait_exit()
        self.proc.stop()  # its pipes; the lines stay

    def timed_log(self, since=0.0):
        """(time, line) of every log line of every run from since on."""
        out = []
        for run in self.runs:
            out += [(t, l) for t, l in run.timed_lines("err") if t >= since]
        return out

    def dropped_lines(self):
        """The broker's own word that it dropped messages for a slow subscriber."""
        return [l for _, l in self.timed_log() if "dropped" in l]

    def connects(self, client_id, since=0.0):
        """(time, protocol level) of every connection of client_id the broker accepted."""
        out = []
        for t, line in self.timed_log(since):
            m = CONNECT_LINE.search(line)
            if m and m.group(3) == client_id:
                out.append((t, int(m.group(4))))
        return out

    def last_sent_to(self, client_id, before):
        """When the broker last sent client_id a CONNACK or a PINGRESP before the time given."""
        pattern = re.compile(rf"Sending (CONNACK|PINGRESP) to {re.escape(client_id)}\b")
        times = [t for t, l in self.timed_log() if t < before and pattern.search(l)]
        return times[-1] if times else None


class Feed:
    """What the broker delivers on the data topic, recorded by a subscriber in the broker's
    namespace (so a cut of the gateway's link leaves it alone), connected again after each
    broker restart. Messages of all its connections in arrival order."""

    def __init__(self, ns, topic):
        self.ns, self.topic = ns, topic
        self.subs = []
        self.ready = []  # time each subscription was in place

    def connect(self):
        for old in self.subs:
            if old._error is not None and old.sock.fileno() >= 0:
                old.close()  # its broker has gone; its messages stay
        sub = self.ns.call(lambda: harness.Subscriber(topic=self.topic, client_id="soak-feed"))
        self.subs.append(sub)
        self.ready.append(time.monotonic())
        return self.ready[-1]

    def messages(self):
        out = []
        for sub in self.subs:
            with sub._cond:
                out += list(sub.messages)
        return sorted(out, key=lambda m: m[0])

    def count(self):
        return sum(len(s.messages) for s in self.subs)

    def close(self):
        for sub in self.subs:
            sub.close()


class NsDevSim(harness.DevSim):
    """devsim in namespace ns, listening on address."""

    def __init__(self, ns, address, *args):
        harness.Proc.__init__(self, "devsim", ns.argv(harness.binary("DEVSIM"), "--listen",
                                                       f"{address}:0", *args))
        i = self.wait_line(re.compile(r"^devsim: listening on "))
        self.port = int(self.lines()[i].rsplit(":", 1)[1])


# ---------------------------------------------------------------------------------------------
# Scripted brokers


def _read_packet(conn):
    """One MQTT packet from a TLS connection: (first byte, body), None at the end."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    head = exact(1)
    if head is None:
        return None
    length, shift = 0, 0
    while True:
        b = exact(1)
        if b is None:
            return None
        length |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80 or shift > 21:
            break
    body = exact(length)
    return None if body is None else (head[0], body)


def describe_connect(body):
    """(protocol name, level, client id) of a CONNECT packet's body."""
    n = struct.unpack_from(">H", body)[0]
    name = body[2:2 + n].decode("latin-1")
    level = body[2 + n]
    at = 2 + n + 4  # level, flags, keep-alive
    m = struct.unpack_from(">H", body, at)[0]
    return name, level, body[at + 2:at + 2 + m].decode("utf-8", "replace")


class ScriptedBroker:
    """A listener on address:8883 in namespace ns that plays one of these brokers to every
    connection:
      silent  takes the TCP connection and never says a word (TLS is never answered);
      mute    completes TLS with the broker's certificate (client certificate required), reads
              the CONNECT and never answers it.
    It records each connection as dict(accepted, tls, connect: (name, level, client id),
    connect_at, closed)."""

    def __init__(self, ns, address, mode):
        self.mode = mode
        self.conns = []
        self._lock = threading.Lock()
        self.listener = ns.call(lambda: socket.create_server((address, harness.BROKER_PORT),
                                                             backlog=16))
        p = harness.pki()
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(p.broker_cert, p.broker_key)
        self.ctx.load_verify_locations(p.ca)
        self.ctx.verify_mode = ssl.CERT_REQUIRED
        self._open = []
        self._thread = threading.Thread(target=self._accept, name="scripted-broker", daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            record = dict(accepted=time.monotonic(), tls=None, connect=None, connect_at=None,
                          closed=None)
            with self._lock:
                self.conns.append(record)
                self._open.append(conn)
            threading.Thread(target=self._serve, args=(conn, record), daemon=True).start()

    def _serve(self, conn, record):
        try:
            if self.mode == "silent":
                while conn.recv(4096):  # read and drop the ClientHello, answer nothing
                    pass
            else:
                tls = self.ctx.wrap_socket(conn, server_side=True)
                record["tls"] = time.monotonic()
                packet = _read_packet(tls)
                if packet and packet[0] >> 4 == 1:
                    record["connect"] = describe_connect(packet[1])
                    record["connect_at"] = time.monotonic()
                while _read_packet(tls):  # never answered; wait for the gateway to give up
                    pass
        except (OSError, ssl.SSLError, ValueError, struct.error):
            pass
        record["closed"] = time.monotonic()

    def connections(self):
        with self._lock:
            return [dict(c) for c in self.conns]

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.listener.close()
        self._thread.join(harness.WAIT)
        with self._lock:
            for conn in self._open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()
