"""Hostile peers: brokers and a SOCKS5 proxy that answer with garbage or with packets no sound
peer sends, and a device that sends garbage between its frames. The gateway must never crash
or grow, and must go on as before: trying the broker again on its back-off, answering the
device's heartbeats."""

import contextlib
import signal
import socket
import ssl
import struct
import threading
import time

import harness
import lab
import rules
from peers import ScriptedBroker, _read_packet
from road import Road, set_hosts

# The most memory a hostile peer may make the gateway take: its unit's MemoryHigh is 64 MiB,
# and it runs in about 11.
RSS_CEILING_KIB = 32 * 1024
CONNACK_OK = b"\x20\x02\x00\x00"


def _rest(tls, stop):
    """Reads (and drops) what the gateway sends until it closes or the case ends."""
    tls.settimeout(0.2)
    while not stop.is_set():
        try:
            if not tls.recv(4096):
                return
        except socket.timeout:
            continue


def _send(data, then_rest=True):
    def play(tls, rng, stop):
        tls.sendall(data(rng) if callable(data) else data)
        if then_rest:
            _rest(tls, stop)
    return play


def _dribble(head):
    """A packet header that announces a huge body, then the body a byte at a time."""
    def play(tls, rng, stop):
        tls.sendall(head)
        while not stop.wait(0.05):
            tls.sendall(b"\x00")
    return play


def _flood_publish(tls, rng, stop):
    """Accepts the gateway, then sends it what a publisher never asked for: PUBLISH packets
    of every QoS, a SUBACK, a PINGRESP nobody asked for, as fast as it takes them."""
    tls.sendall(CONNACK_OK)
    topic = b"\x00\x05x/y/z"
    packets = [b"\x30" + bytes([len(topic) + 3]) + topic + b"abc",
               b"\x32" + bytes([len(topic) + 5]) + topic + b"\x00\x07abc",
               b"\x90\x03\x00\x01\x00", b"\xd0\x00", b"\x40\x02\x00\x09"]
    tls.settimeout(0.5)
    sent = 0
    while not stop.is_set() and sent < 20000:
        try:
            tls.sendall(packets[sent % len(packets)] * 50)
        except socket.timeout:
            continue
        sent += 1


BROKERS = [
    # (name, what the broker does once TLS is up and the CONNECT read)
    ("garbage for a CONNACK", _send(lambda rng: rng.randbytes(4096))),
    ("a CONNACK with a refusal code no broker has", _send(b"\x20\x02\x00\x99")),
    ("a CONNACK that is too long", _send(b"\x20\x05\x00\x00\x00\x00\x00")),
    ("a packet of 256 MiB announced, sent a byte at a time", _dribble(b"\x20\xff\xff\xff\x7f")),
    ("a length that never ends", _send(b"\x20" + b"\xff" * 64)),
    ("accepted, then garbage", _send(lambda rng: CONNACK_OK + rng.randbytes(65536))),
    ("accepted, then a flood of packets a publisher never asked for", _flood_publish),
]


class HostileBroker(ScriptedBroker):
    """The scripted broker's TLS and CONNECT, then play(tls, rng, stop)."""

    def __init__(self, ns, address, play, rng):
        self.play, self.rng, self.stop_event = play, rng, threading.Event()
        super().__init__(ns, address, "mute")

    def _serve(self, conn, record):
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True)
            record["tls"] = time.monotonic()
            packet = _read_packet(tls)
            if packet and packet[0] >> 4 == 1:
                record["connect_at"] = time.monotonic()
                self.play(tls, self.rng, self.stop_event)
        except (OSError, ssl.SSLError, ValueError, struct.error):
            pass
        record["closed"] = time.monotonic()

    def close(self):
        self.stop_event.set()
        super().close()


class RawListener:
    """A TCP listener that plays play(conn, rng) to every connection (garbage for TLS, a
    SOCKS5 proxy that lies)."""

    def __init__(self, make_listener, play, rng):
        self.listener = make_listener()
        self.port = self.listener.getsockname()[1]
        self.play, self.rng = play, rng
        self.count = 0
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.count += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                self.play(conn, self.rng)
                conn.settimeout(2)
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def close(self):
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self._thread.join(harness.WAIT)


def _greeted(then):
    """A SOCKS5 proxy that reads the greeting and answers with then(rng)."""
    def play(conn, rng):
        conn.settimeout(harness.WAIT)
        conn.recv(512)
        conn.sendall(then(rng))
    return play


PROXIES = [
    ("garbage for the greeting", _greeted(lambda rng: rng.randbytes(64))),
    ("a reply that announces a 255-byte name and stops", _greeted(
        lambda rng: b"\x05\x00" + b"\x05\x00\x00\x03\xff" + b"a" * 20)),
    ("a method no client offered", _greeted(lambda rng: b"\x05\x7f")),
    ("another protocol's version", _greeted(lambda rng: b"\x04\x5a\x00\x00\x00\x00\x00\x00")),
]


def _frame(cls, command, values=(), length=None, etx=3):
    words = [2, 20 + 4 * len(values) if length is None else length, 1, 1, cls, command,
             *values, etx]
    return struct.pack(f"<{len(words)}I", *[w & 0xFFFFFFFF for w in words])


DEVICE_CHUNKS = [
    # (name, the bytes the device writes; random ones drawn from the scenario's seed)
    ("random bytes", lambda rng: rng.randbytes(3000)),
    ("a length word of 4 GiB", lambda rng: _frame(0x48, 0, length=0xFFFFFFFF)),
    ("the start of the longest frame, never finished",
     lambda rng: _frame(0x44, 0, length=16376)[:24]),
    ("a frame without its end marker", lambda rng: _frame(0x48, 1, [7, 7], etx=0x99)),
    ("a heartbeat cut short", lambda rng: _frame(0x48, 0, [1, 2, 3])[:13]),
    ("the longest data frame", lambda rng: _frame(0x44, 0, list(range(4094)))),
    ("a length that is no multiple of 4", lambda rng: _frame(0x44, 0, [1], length=23)),
    ("single bytes", lambda rng: b"\x02"),
]


def _check_alive(report, label, gw, samples):
    peak = max((s["rss"] for s in samples), default=None)
    report.check(f"{label}: still running, memory bounded",
                 gw.running() and peak is not None and peak < RSS_CEILING_KIB,
                 f"{'running' if gw.running() else f'ended, status {gw.popen.poll()}'}, "
                 f"peak RSS {peak} KiB")
    return peak


def _end(report, label, gw):
    if gw.running():
        gw.send_signal(signal.SIGINT)
    code = gw.wait_exit(harness.WAIT)
    report.check(f"{label}: SIGINT ends it with status 0, nothing on standard error",
                 code == 0 and not gw.lines("err"),
                 f"status {code}, stderr {gw.lines('err')[:2]}")


def _first_failure(gw):
    lines = [l for l in gw.lines() if l.startswith("Failed to connect to MQTT broker:")]
    return lines[0][len("Failed to connect to MQTT broker: "):] if lines else None


def hostile(net, args, rng, report):
    report.title = (f"{len(BROKERS) + 1} hostile brokers, {len(PROXIES)} hostile SOCKS5 proxies, "
                    f"a device that sends {len(DEVICE_CHUNKS)} kinds of garbage")
    report.columns = [("peer", "peer"), ("case", "case"), ("connections", "conns"),
                      ("peak RSS KiB", "peak"), ("what the gateway said", "said")]
    hold = rules.wait_bounds(0)[1] + rules.wait_bounds(1)[1] + 1.5  # room for 3 attempts
    cases = [("broker", name, play) for name, play in BROKERS]
    cases.append(("broker", "garbage instead of TLS",
                  lambda conn, rng: conn.sendall(rng.randbytes(4096))))
    cases += [("proxy", name, play) for name, play in PROXIES]
    for kind, name, play in cases:
        with contextlib.ExitStack() as stack:
            set_hosts(net.broker_link.far_ip)
            env = None
            if kind == "broker" and name != "garbage instead of TLS":
                peer = HostileBroker(net.broker_ns, net.broker_link.far_ip, play, rng)
                count = lambda: len(peer.connections())  # noqa: E731
            elif kind == "broker":
                peer = RawListener(lambda: net.broker_ns.call(lambda: socket.create_server(
                    (net.broker_link.far_ip, harness.BROKER_PORT))), play, rng)
                count = lambda: peer.count  # noqa: E731
            else:
                peer = RawListener(lambda: socket.create_server(("127.0.0.1", 0)), play, rng)
                env = harness.clean_env(all_proxy=f"socks5://127.0.0.1:{peer.port}")
                count = lambda: peer.count  # noqa: E731
            stack.callback(peer.close)
            r = Road(net, stack, data_ms=args.data_ms, heartbeat_ms=args.heartbeat_ms)
            r.start_device()
            gw = harness.Gateway(r.site, env)
            stack.callback(gw.stop)
            samples = []
            end = time.monotonic() + hold
            while time.monotonic() < end and gw.running():
                s = lab.read_status(gw.pid)
                if s:
                    samples.append(s)
                time.sleep(0.2)
            label = f"{kind}: {name}"
            peak = _check_alive(report, label, gw, samples)
            report.check(f"{label}: tries again on its back-off", count() >= 2,
                         f"{count()} connections in {hold:.1f} s")
            replies = len([l for l in r.dev.lines() if l.startswith("devsim: reply")])
            report.check(f"{label}: heartbeats answered meanwhile", replies >= 2,
                         f"{replies} replies")
            said = _first_failure(gw)
            if said is None:
                said = next((l for l in gw.lines() if l.startswith("[MQTT] ")), "-")
            _end(report, label, gw)
            r.dev.send_signal(signal.SIGINT)
            r.dev.wait_exit(harness.WAIT)
            report.rows.append(dict(peer=kind, case=name, conns=count(), peak=peak,
                                    said=said[:70]))
    _device(net, args, rng, report)
    return report


def _device(net, args, rng, report):
    """A device that sends garbage between its frames: afterwards a heartbeat on its own must
    still be answered exactly."""
    with contextlib.ExitStack() as stack:
        set_hosts(net.broker_link.far_ip)
        r = Road(net, stack)
        r.start_broker()
        dev = harness.ScriptedDevice()
        stack.callback(dev.close)
        r.site.write_all(dev.port)
        gw = harness.Gateway(r.site)
        stack.callback(gw.stop)
        dev.accept()
        dev.read_config()
        samples, answered = [], []
        for name, chunk in DEVICE_CHUNKS:
            dev.send(chunk(rng))
            time.sleep(0.05)
            # Bytes the gateway keeps for a frame still to come are completed (or given up)
            # by the zeros; then a heartbeat alone.
            dev.send(b"\x00" * 16392)
            time.sleep(0.3)
            command = 0x70 + len(answered)
            dev.send(_frame(0x48, command))
            want = struct.pack("<7I", 2, 20, 5, 0, 0x48, command, 3)
            got = b""
            deadline = time.monotonic() + harness.WAIT
            while want not in got and time.monotonic() < deadline:
                dev.conn.settimeout(0.2)
                try:
                    chunk_in = dev.conn.recv(65536)
                except socket.timeout:
                    continue
                if not chunk_in:
                    break
                got += chunk_in
            answered.append((name, want in got))
            s = lab.read_status(gw.pid)
            if s:
                samples.append(s)
        bad = [n for n, ok in answered if not ok]
        report.check("device: a heartbeat after each kind of garbage is answered exactly",
                     not bad, f"not after: {bad}")
        peak = _check_alive(report, "device: garbage between frames", gw, samples)
        dev.close()
        code = gw.wait_exit(harness.WAIT)
        lines = gw.lines()
        report.check("device: the link's end still ends it (status 1, 'Error:  EOF')",
                     code == 1 and lines and lines[-1] == harness.EOF_LINE and
                     not gw.lines("err"), f"status {code}, last line {lines[-1:]}")
        report.rows.append(dict(peer="device", case=f"{len(DEVICE_CHUNKS)} kinds of garbage",
                                conns=1, peak=peak,
                                said=f"{sum(ok for _, ok in answered)} of {len(answered)} "
                                     "heartbeats after them answered"))
