#!/usr/bin/env python3
"""The road on a site's own network: names with several addresses, of which some never answer
(a black-holed IPv6 route) or refuse. Every connection of the gateway (the broker, the SOCKS5
proxy, the device) races the addresses of its name, so a dead first address costs a fraction
of a second, not the whole attempt; a broker cluster behind one name is reached on its other
node when the one in use goes away."""

import os
import signal
import socket
import sys
import time

import harness
from harness import (BLACK_HOLE_V6, BROKER_HOST, CLIENT_ID, REFUSING_V6, TOPIC, WAIT,
                     startup_lines)

BH = [BLACK_HOLE_V6 + str(i) for i in (1, 2, 3)]  # SYNs leave, nothing answers
# How much slower than a healthy run this one may be (E2E_WAIT raised for a slow build, such as
# one under emulation).
SLOW = max(1.0, WAIT / 10)
# How soon a name whose first addresses are dead must be connected: the race's stagger is
# 250 ms an address. The gateway's own start-up (TLS, the device, the first frame) is in it too.
# However slow the build, far below what trying one address after the other costs: the attempt
# limit of 30 s for the broker, the system's SYN retries (about two minutes) for the device.
RACE_BOUND = min(5.0 * SLOW, 20.0)
FAILED = "Failed to connect to MQTT broker:"

# (row, the name's addresses in the resolver's order, IPv4 first, the address that answers)
ROWS = [
    ("black-holed IPv6, then IPv4", [BH[0], "127.0.0.1"], False, "127.0.0.1"),
    ("three black-holed IPv6, then IPv4", [*BH, "127.0.0.1"], False, "127.0.0.1"),
    ("refused IPv6, then IPv4", [REFUSING_V6, "127.0.0.1"], False, "127.0.0.1"),
    ("refused IPv4, then IPv6", ["127.0.0.3", "::1"], True, "::1"),
    ("the working address alone", ["127.0.0.1"], False, "127.0.0.1"),
]


def report(what, row, seconds):
    """The figure of a row, in the test's output (the README's table of timings comes from it)."""
    print(f"  {what}: {row}: {seconds:.2f} s", file=sys.stderr, flush=True)


def first_time(proc, pattern, stream, start=0):
    """When the first line from start on that matches was printed (monotonic seconds)."""
    i = proc.wait_line(pattern, stream=stream, start=start)
    return proc.timed_lines(stream)[i][0]


class RaceTest(harness.GatewayTest):
    @classmethod
    def setUpClass(cls):
        harness.black_hole()

    def tearDown(self):
        harness.set_hosts([("127.0.0.1", BROKER_HOST)])
        harness.prefer_ipv4(False)

    def name_is(self, name, addresses, ipv4_first, others=()):
        """Gives name these addresses, in this order as the C library returns them; others:
        more (address, name) lines."""
        harness.prefer_ipv4(ipv4_first)
        harness.set_hosts([(a, name) for a in addresses] + list(others))
        got = []
        for *_, where in socket.getaddrinfo(name, 1, type=socket.SOCK_STREAM):
            got.append(where[0])
        self.assertEqual(got, addresses, "the premise: the resolver's order of " + name)

    def start_brokers(self):
        """One broker on 127.0.0.1 and one on ::1, both broker.test, each with a subscriber."""
        subs = {}
        for address in ("127.0.0.1", "::1"):
            self.start_broker(address=address)
            subs[address] = self.start_subscriber(address=address)
        return subs

    def assert_road(self, gw, sub, start, what, row):
        """The gateway connected without a failed attempt and a frame reached sub; reports the
        time from start to the first frame delivered."""
        sub.wait_messages(1, timeout=RACE_BOUND + WAIT)
        took = sub.messages[0][0] - start
        report(what, row, took)
        self.assertLess(took, RACE_BOUND, f"{row}\n{gw.transcript()}")
        self.assertEqual(sub.messages[0][1], TOPIC)
        self.assertFalse([l for l in gw.lines() if l.startswith(FAILED)], gw.transcript())


class BrokerRaceTest(RaceTest):
    def test_broker_addresses(self):
        subs = self.start_brokers()
        for row, addresses, ipv4_first, answers in ROWS:
            with self.subTest(row):
                self.name_is(BROKER_HOST, addresses, ipv4_first)
                dev = harness.DevSim("--data-ms", "100")
                self.site.write_all(dev.port)
                for sub in subs.values():
                    sub.messages.clear()
                start = time.monotonic()
                gw = harness.Gateway(self.site)
                try:
                    self.assert_road(gw, subs[answers], start, "broker", row)
                finally:
                    gw.stop()
                    dev.stop()


class ProxyRaceTest(RaceTest):
    def test_proxy_addresses(self):
        self.start_broker()
        sub = self.start_subscriber()
        v6 = self.start_proxy(address="::1")
        v4 = self.start_proxy(port=v6.port)
        env = harness.clean_env(all_proxy=f"socks5h://proxy.test:{v6.port}")
        for row, addresses, ipv4_first, answers in ROWS:
            with self.subTest(row):
                self.name_is("proxy.test", addresses, ipv4_first,
                             others=[("127.0.0.1", BROKER_HOST)])
                dev = harness.DevSim("--data-ms", "100")
                self.site.write_all(dev.port)
                sub.messages.clear()
                used = {p: len(p.connections()) for p in (v4, v6)}
                start = time.monotonic()
                gw = harness.Gateway(self.site, env)
                try:
                    self.assert_road(gw, sub, start, "SOCKS5 proxy", row)
                    proxy = v6 if answers == "::1" else v4
                    self.assertEqual(proxy.connections()[used[proxy]:][:1],
                                     [f"{BROKER_HOST}:8883"], proxy.transcript())
                finally:
                    gw.stop()
                    dev.stop()


class DeviceRaceTest(RaceTest):
    """The device link has no limit of its own: without the race a black-holed first address
    would hold it for the system's SYN retries (about two minutes)."""

    def test_device_addresses(self):
        for row, addresses, ipv4_first, answers in ROWS:
            with self.subTest(row):
                self.name_is("device.test", addresses, ipv4_first)
                listen = f"[{answers}]:0" if ":" in answers else f"{answers}:0"
                dev = harness.DevSim("--listen", listen)
                self.site.write_all(dev.port, ip="device.test")
                start = time.monotonic()
                gw = harness.Gateway(self.site)
                try:
                    connected = first_time(gw, "Connected to server.", "out")
                    report("device", row, connected - start)
                    self.assertLess(connected - start, RACE_BOUND, gw.transcript())
                    gw.wait_started()
                    want = startup_lines(dev.port, ip="device.test")
                    self.assertEqual(gw.device_lines()[:len(want)], want, gw.transcript())
                finally:
                    gw.stop()
                    dev.stop()


class ClusterTest(RaceTest):
    """Two brokers behind one name (a cluster's nodes): when the node in use goes away, the
    next attempt reaches the other through the same race."""

    def test_the_other_node_takes_over(self):
        nodes = {a: self.start_broker(address=a) for a in ("127.0.0.1", "127.0.0.2")}
        subs = {a: self.start_subscriber(address=a) for a in nodes}
        self.name_is(BROKER_HOST, ["127.0.0.1", "127.0.0.2"], False)
        dev = self.start_devsim("--data-ms", "50")
        self.site.write_all(dev.port)
        gw = self.start_gateway()
        in_use, other = "127.0.0.1", "127.0.0.2"  # the first address wins the race
        nodes[in_use].wait_client(CLIENT_ID)
        subs[in_use].wait_messages(5)

        killed = time.monotonic()
        nodes[in_use].proc.send_signal(signal.SIGKILL)
        took_over = first_time(nodes[other].proc,
                               lambda l: (m := nodes[other].CONNECTED.search(l)) and
                               m.group(3) == CLIENT_ID, "err")
        report("cluster", "the node in use killed, on the other after", took_over - killed)
        # The loss is seen at once (the node closes the connection); the back-off's first
        # step is 1 s (at most 1.2 s); the dead node's address refuses at once and the race goes
        # on to the other. Not the 30 s attempt limit, not a second back-off step (2 s more).
        self.assertLess(took_over - killed, 1.2 + 1.8 * SLOW, gw.transcript())
        subs[other].wait_messages(5)
        gw.send_signal(signal.SIGINT)
        self.assert_exit(gw, 0)

        # Every frame published without an error until just before the kill reached the first
        # node, and every one from the first that reached the second node on reached it too:
        # only those in the outage window may be lost (QoS 0 written to a connection that was
        # going away, or dropped by the client while it had none).
        sent = []  # (time of its [DATA] line, payload)
        lines = gw.timed_lines()
        for i, (t, line) in enumerate(lines):
            if not line.startswith("[DATA] "):
                continue
            if not (i + 2 < len(lines) and lines[i + 2][1].startswith("[MQTT] Error:")):
                sent.append((t, "[" + ",".join(line[len("[DATA] ["):-1].split()) + "]"))
        got = {a: [p.decode() for _, _, p, _, _ in subs[a].messages] for a in nodes}
        before = [p for t, p in sent if t < killed - 0.2]
        self.assertEqual(got[in_use][:len(before)], before, "frames lost before the kill")
        after = [p for t, p in sent if t > killed]
        resumed = after.index(got[other][0])
        self.assertEqual(got[other], after[resumed:], "frames lost after the take-over")
        window = [t for t, p in sent if p == after[resumed]][0] - killed
        report("cluster", "outage window (kill to the first frame delivered again)", window)

class StatusTest(RaceTest):
    def test_status_names_ipv6_peers_in_brackets(self):
        """What "systemctl status" shows for a device and a broker given as IPv6 addresses:
        [::1]:port, as the connection errors write them."""
        path = os.path.join(harness.base_dir(), "notify-ipv6")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(path)
        notify.settimeout(WAIT)
        self.addCleanup(notify.close)
        dev = self.start_devsim("--listen", "[::1]:0")
        self.site.write_all(dev.port, ip="::1")
        self.site.write_identity(brokerhost="::1")  # nothing listens there
        gw = self.start_gateway(env=harness.clean_env(NOTIFY_SOCKET=path))
        status = None
        while status is None or " reconnecting, " not in status:
            fields = dict(l.split("=", 1) for l in notify.recv(65536).decode().split("\n")
                          if "=" in l)
            status = fields.get("STATUS", status)
        self.assertRegex(status, rf"^device \[::1\]:{dev.port} connected; broker \[::1\]:8883 "
                                 r"reconnecting, next attempt .*, last cause: network Error : "
                                 r".*\[::1\]:8883.*; published 0$", gw.transcript())


if __name__ == "__main__":
    harness.main()
