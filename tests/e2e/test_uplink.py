#!/usr/bin/env python3
"""The uplink end to end: devsim's data frames through the gateway to a real mosquitto with TLS
and client certificates, and on to a subscriber; the broker down, restarted and stalled; the
SOCKS5 proxy; broken credentials; the end of the device link; the site identity files."""

import base64
import datetime
import json
import os
import re
import signal
import time

import harness
from harness import (CLASS_DATA, CLASS_HEARTBEAT, CLIENT_ID, EOF_LINE, HEARTBEAT_LINE,
                     INTERRUPT_LINE, TOPIC, WAIT, frame, startup_lines)
from harness import STARTUP_LINES as STARTUP  # lines before the receive task's first line

NOT_CONNECTED = "[MQTT] Error: not Connected"
FAILED = re.compile(r"^Failed to connect to MQTT broker: network Error : \S")
# Reconnection waits 1 s, then 2 s, 4 s ...; a wait for data after an outage may need several
# of them on a slow build.
RECONNECT_WAIT = 3 * WAIT


def payload(values):
    """The message the broker must carry for a frame whose values the gateway shows."""
    return json.dumps(list(values), separators=(",", ":")).encode() if values else b"null"


def disconnected(client_id=CLIENT_ID):
    """The broker's log line for a client that sent DISCONNECT."""
    return re.compile(rf"^\d+: Client {re.escape(client_id)} disconnected\.$")


def counter_values(k, n=4):
    """What the gateway takes from devsim's counter frame k of n values."""
    return list(range(k * n, k * n + n - 1))


class UplinkTest(harness.GatewayTest):
    def uplink(self, *devsim_args, env=None, **settings):
        """devsim with these arguments, a complete site pointing at it, and the gateway."""
        dev = self.start_devsim(*devsim_args)
        self.site.write_all(dev.port, **settings)
        return dev, self.start_gateway(env=env)

    def publishes(self, gw):
        """(values, topic, error or None) of every data frame, once the gateway has ended; checks
        that each [DATA] line is followed by its TOPIC line and at most one error line."""
        lines = gw.lines()
        out = []
        for i, line in enumerate(lines):
            if line.startswith("[DATA] "):
                self.assertRegex(line, r"^\[DATA\] \[(\d+( \d+)*)?\]$", gw.transcript())
                values = [int(v) for v in line[len("[DATA] ["):-1].split()]
                self.assertLess(i + 1, len(lines), gw.transcript())
                self.assertTrue(lines[i + 1].startswith("TOPIC: "), gw.transcript())
                error = None
                if i + 2 < len(lines) and lines[i + 2].startswith("[MQTT] "):
                    self.assertTrue(lines[i + 2].startswith("[MQTT] Error: "), gw.transcript())
                    error = lines[i + 2][len("[MQTT] Error: "):]
                out.append((values, lines[i + 1][len("TOPIC: "):], error))
            elif line.startswith("TOPIC: "):
                self.assertTrue(lines[i - 1].startswith("[DATA] "), gw.transcript())
            elif line.startswith("[MQTT] "):
                self.assertTrue(lines[i - 1].startswith("TOPIC: "), gw.transcript())
        return out

    def assert_delivered(self, gw, sub, topic=TOPIC):
        """Every data frame of the gateway was published without an error and arrived at sub,
        in order; returns the payloads."""
        sent = self.publishes(gw)
        self.assertEqual([e for _, _, e in sent if e], [], gw.transcript())
        self.assertEqual({t for _, t, _ in sent}, {topic} if sent else set())
        got = sub.wait_messages(len(sent))
        self.assertEqual(got, [(topic, payload(v)) for v, _, _ in sent])
        self.assertEqual(len(sub.messages), len(sent), "messages the gateway did not send")
        self.assertTrue(all(m[3:] == (0, 0) for m in sub.messages), sub.messages)
        return [p for _, p in got]

    def assert_replies_ok(self, dev, count):
        dev.wait_exit()  # the summary comes after the gateway has gone, when devsim ends
        self.assertEqual(dev.summary().get("replies"),
                         dict(received=count, matched=count, wrong=0, unanswered=0),
                         dev.transcript())

    def received_publishes(self, broker, client_id=CLIENT_ID):
        """(dup, qos, retain, topic, size) of every PUBLISH the broker logged from client_id."""
        pattern = re.compile(r"Received PUBLISH from (.*) \(d(\d), q(\d), r(\d), m\d+, '(.*)', "
                             r"\.\.\. \((\d+) bytes\)\)$")
        out = []
        for line in broker.lines():
            m = pattern.search(line)
            if m and m.group(1) == client_id:
                out.append((int(m.group(2)), int(m.group(3)), int(m.group(4)), m.group(5),
                            int(m.group(6))))
        return out


class PublishTest(UplinkTest):
    def test_data_frames_arrive_as_json_on_the_data_topic_in_order(self):
        broker = self.start_broker()
        cases = [
            ("counter frames in bursts, heartbeats between them",
             ["--values", "4", "--count", "100", "--burst", "5", "--data-ms", "1",
              "--heartbeat-ms", "3", "--heartbeats", "10"], 10,
             [counter_values(k) for k in range(100)]),
            ("the largest word", ["--values", "3", "--count", "3", "--pattern",
                                  "fixed:4294967295"], 0, [[4294967295] * 2] * 3),
            ("zero", ["--values", "2", "--count", "2", "--pattern", "fixed:0"], 0, [[0]] * 2),
            ("one value is none: null", ["--values", "1", "--count", "2"], 0, [[]] * 2),
            ("no values: null", ["--values", "0", "--count", "2"], 0, [[]] * 2),
            ("a non-zero command: null", ["--values", "4", "--count", "2", "--data-command", "3"],
             0, [[]] * 2),
            ("many values", ["--values", "4089", "--count", "3", "--pattern", "ramp"], 0,
             [list(range(k, k + 4088)) for k in range(3)]),
        ]
        for name, args, heartbeats, expected in cases:
            with self.subTest(name):
                sub = self.start_subscriber()
                start = len(broker.lines())
                published = len(self.received_publishes(broker))
                dev, gw = self.uplink("--heartbeat-ms", "0", "--data-ms", "2", *args,
                                      "--close-after")
                self.assert_exit(gw, 1)
                lines = gw.lines()
                self.assertEqual(lines[:STARTUP], startup_lines(dev.port), gw.transcript())
                self.assertEqual(lines[-1], EOF_LINE, gw.transcript())
                # A complete site and a reachable broker: no line but the frames' own.
                rest = [l for l in lines[STARTUP:-1] if l != HEARTBEAT_LINE]
                self.assertEqual(len(rest), 2 * len(expected), gw.transcript())
                self.assertEqual(gw.lines("err"), [], gw.transcript())
                self.assertEqual([v for v, _, _ in self.publishes(gw)], expected)
                self.assertEqual(self.assert_delivered(gw, sub), [payload(v) for v in expected])
                self.assert_replies_ok(dev, heartbeats)
                # What the gateway itself sent: QoS 0, retain clear, never a duplicate.
                broker.wait_log(disconnected(), start=start)
                self.assertEqual(self.received_publishes(broker)[published:],
                                 [(0, 0, 0, TOPIC, len(payload(v))) for v in expected])
                sub.close()
                dev.stop()
                gw.stop()
        # One connection per run, as MQTT 3.1.1 (p2) with a clean session and a 30 s keep-alive.
        self.assertEqual(len(broker.clients()), 2 * len(cases), broker.lines())  # with the subs
        for address, client_id in broker.clients():
            if client_id == CLIENT_ID:
                self.assertEqual(address, "127.0.0.1")
        self.assertEqual(broker.wait_client(CLIENT_ID)[1:], (2, 1, 30))

    def test_values_keep_their_order_and_full_range(self):
        # Values devsim does not make: mixed extremes in one frame.
        broker = self.start_broker()
        sub = self.start_subscriber()
        dev = self.scripted_device()
        self.site.write_all(dev.port)
        gw = self.start_gateway()
        dev.accept()
        dev.read_config()
        broker.wait_client(CLIENT_ID)
        frames = [([1, 0, 4294967295, 9], b"[1,0,4294967295]"),
                  ([4294967295, 0, 1, 2147483648, 9], b"[4294967295,0,1,2147483648]"),
                  ([7], b"null"), ([], b"null"), ([42, 0], b"[42]")]
        for values, _ in frames:
            dev.send(frame(CLASS_DATA, 0, values, device_id=9, serial=3))
        # A heartbeat after them: once it is answered, every frame before it was taken.
        dev.send(frame(CLASS_HEARTBEAT, 0, []))
        dev.recv_exact(28)
        self.assertEqual(sub.wait_messages(len(frames)), [(TOPIC, p) for _, p in frames])
        dev.close()
        self.assert_exit(gw, 1)
        self.assert_delivered(gw, sub)

    def test_topic_levels_come_from_the_site(self):
        # (name, identity fields, apps as (AppName, AppId, AppVenv), app name, topic)
        apps = (("edge-app", "app-9", "v"),)
        cases = [
            ("the site's codes and app id", {}, apps, "edge-app", TOPIC),
            ("no app of that name: empty app id", {}, apps, "other-app",
             "svc/P100/A-17/app//data"),
            ("no apps at all", {}, (), "edge-app", "svc/P100/A-17/app//data"),
            ("the first of two apps of that name", {},
             (("a", "1", "v"), ("b", "2", "v"), ("b", "3", "v")), "b",
             "svc/P100/A-17/app/2/data"),
            ("names compare case and all", {},
             (("Edge-App", "X", "v"), ("edge-app ", "Y", "v"), ("edge-app", "Z", "v")),
             "edge-app", "svc/P100/A-17/app/Z/data"),
            ("empty codes give empty levels and an id ending in the hyphen",
             dict(servicecode="", projectcode="", assetcode=""), apps, "edge-app",
             "///app/app-9/data"),
            ("codes are taken as written", dict(servicecode="svc one", assetcode="Ä.17"), apps,
             "edge-app", "svc one/P100/Ä.17/app/app-9/data"),
        ]
        broker = self.start_broker()
        for name, identity, app_list, app_name, topic in cases:
            with self.subTest(name):
                sub = self.start_subscriber()
                dev = self.start_devsim("--heartbeat-ms", "0", "--values", "3", "--count", "2",
                                        "--data-ms", "2", "--close-after")
                self.site.write_all(dev.port)
                fields = dict(dict(assetcode="A-17", projectcode="P100", servicecode="svc"),
                              **identity)
                self.site.write_identity(**fields)
                self.site.install_certs(projectcode=fields["projectcode"])
                self.site.write_apps(app_list)
                self.site.write_framework(app_name)
                gw = self.start_gateway()
                self.assert_exit(gw, 1)
                client_id = "marloquin-client-quennelbrastow-" + fields["assetcode"]
                self.assertEqual(self.assert_delivered(gw, sub, topic),
                                 [payload(counter_values(k, 3)) for k in range(2)])
                self.assertEqual(broker.clients()[-1], ("127.0.0.1", client_id))
                sub.close()
                dev.stop()
                gw.stop()


class BrokerOutageTest(UplinkTest):
    def test_broker_down_at_start_then_up(self):
        dev, gw = self.uplink("--heartbeat-ms", "30", "--values", "4", "--data-ms", "30",
                              "--reply-timeout-ms", "30000")
        gw.wait_line(FAILED)
        gw.wait_count(NOT_CONNECTED, 2)
        gw.wait_count(HEARTBEAT_LINE, 2)
        broker = self.start_broker()
        sub = self.start_subscriber()
        broker.wait_client(CLIENT_ID, timeout=RECONNECT_WAIT)
        sub.wait_messages(3, timeout=RECONNECT_WAIT)
        dev.send_signal(signal.SIGINT)  # devsim closes the link
        self.assert_exit(gw, 1)
        lines = gw.lines()
        self.assertEqual(lines[:STARTUP], startup_lines(dev.port), gw.transcript())
        # The failure is the receive task's first line; nothing about the later connection.
        self.assertRegex(lines[STARTUP], FAILED)
        self.assertIn("broker.test:8883", lines[STARTUP],
                      "the error must say which broker it could not reach")
        self.assertEqual(sum(bool(FAILED.search(l)) for l in lines), 1, gw.transcript())
        self.assertEqual(lines[-1], EOF_LINE, gw.transcript())
        sent = self.publishes(gw)
        errors = [e for _, _, e in sent]
        first_ok = errors.index(None)
        self.assertGreaterEqual(first_ok, 2)
        self.assertEqual(errors[:first_ok], ["not Connected"] * first_ok, gw.transcript())
        self.assertEqual(errors[first_ok:], [None] * (len(sent) - first_ok), gw.transcript())
        # What arrived is a run of the frames published without an error, in order.
        ok = [payload(v) for v, _, e in sent if e is None]
        i = ok.index(sub.messages[0][2])
        self.assertEqual([p for _, p in sub.wait_messages(len(ok) - i)], ok[i:])
        # Heartbeats were answered before, during and after the failed connection.
        self.assert_exit(dev, 0)
        hb = dev.summary()["replies"]
        self.assertEqual((hb["wrong"], hb["unanswered"]), (0, 0), dev.transcript())
        self.assertEqual(hb["matched"], lines.count(HEARTBEAT_LINE))

    def test_broker_restarted_while_running(self):
        broker = self.start_broker()
        first = self.start_subscriber()
        dev, gw = self.uplink("--heartbeat-ms", "50", "--values", "4", "--data-ms", "50",
                              "--reply-timeout-ms", "30000")
        first.wait_messages(3)
        broker.restart()
        second = self.start_subscriber()
        broker.wait_client(CLIENT_ID, timeout=RECONNECT_WAIT)
        second.wait_messages(3, timeout=RECONNECT_WAIT)
        dev.send_signal(signal.SIGINT)
        self.assert_exit(gw, 1)
        lines = gw.lines()
        # No line about the outage or the reconnection: only the frames' own lines, and at most
        # one error for the publish that the writer held when the broker went away (it ends
        # with the connection; on a slow machine the restart may well catch one).
        self.assertEqual(lines[-1], EOF_LINE)
        held = [l for l in lines[STARTUP:-1] if l.startswith("[MQTT] Error: connection closed by ")]
        self.assertLessEqual(len(held), 1, gw.transcript())
        for line in lines[STARTUP:-1]:
            self.assertTrue(line == HEARTBEAT_LINE or line.startswith(("[DATA] [", "TOPIC: "))
                            or line in held, f"unexpected line {line!r}\n{gw.transcript()}")
        sent = [payload(v) for v, _, _ in self.publishes(gw)]
        got1 = [m[2] for m in first.messages]
        # Each subscriber saw a run of consecutive frames; frames in between were dropped.
        i, j = sent.index(got1[0]), sent.index(second.messages[0][2])
        self.assertEqual(got1, sent[i:i + len(got1)])
        got2 = [p for _, p in second.wait_messages(len(sent) - j)]
        self.assertEqual(got2, sent[j:])
        self.assertGreater(j, i + len(got1), "no frame was published during the outage")
        # The reconnection keeps the protocol level of the first connection.
        self.assertEqual(broker.wait_client(CLIENT_ID)[1:], (2, 1, 30))

    def test_interrupt_while_a_publish_waits_for_a_stalled_broker(self):
        harness.small_tcp_buffers(self)
        broker = self.start_broker()
        dev, gw = self.uplink("--heartbeat-ms", "0", "--values", "1000", "--data-ms", "0")
        broker.wait_client(CLIENT_ID)
        gw.wait_count(re.compile(r"^TOPIC: "), 3)
        broker.pause()

        def stalled():
            # The broker takes nothing, the gateway's bytes for it pile up, the device's bytes
            # pile up unread, and the gateway prints nothing more.
            socks = harness.tcp_sockets()
            to_broker = any(s["remote"][1] == harness.BROKER_PORT and s["tx"] > 0
                            for s in socks if s["state"] == "01")
            from_device = any(s["remote"][1] == dev.port and s["rx"] > 0
                              for s in socks if s["state"] == "01")
            if not (to_broker and from_device):
                return False
            seen = len(gw.lines())
            time.sleep(0.3)
            return len(gw.lines()) == seen and gw.lines()[-1].startswith("TOPIC: ")

        harness.wait_until(stalled, "the gateway waiting for a publish", timeout=WAIT)
        gw.send_signal(signal.SIGINT)
        # Within WAIT, well before the client's own 30 s limits could free the receive task.
        self.assert_exit(gw, 0)
        lines = gw.lines()
        i = lines.index(INTERRUPT_LINE)
        self.assertTrue(lines[i - 1].startswith("TOPIC: "), gw.transcript())
        self.assertFalse(any(l.startswith("[MQTT] ") for l in lines), gw.transcript())
        self.assertEqual(gw.lines("err"), [], gw.transcript())


class ProxyTest(UplinkTest):
    def test_the_proxy_variables_choose_the_road(self):
        broker = self.start_broker()
        # Connections onward from a proxy come from 127.0.0.5, direct ones from 127.0.0.1.
        proxy = self.start_proxy(bind="127.0.0.5")
        locked = self.start_proxy(bind="127.0.0.5", user="gw", password="s3cret pw")
        dead = f"socks5://127.0.0.1:{harness.free_port()}"  # nothing listens there
        cases = [
            # (name, environment, road: proxy / locked / direct / failed)
            ("all_proxy", dict(all_proxy=proxy.url()), "proxy"),
            ("all_proxy with socks5h", dict(all_proxy=proxy.url("socks5h")), "proxy"),
            ("ALL_PROXY comes first", dict(all_proxy=dead, ALL_PROXY=proxy.url()), "proxy"),
            ("all_proxy when ALL_PROXY is empty", dict(all_proxy=proxy.url(), ALL_PROXY=""),
             "proxy"),
            ("user name and password", dict(all_proxy=locked.url(credentials="gw:s3cret%20pw@")),
             "locked"),
            ("only ALL_PROXY: direct", dict(ALL_PROXY=dead), "direct"),
            ("empty all_proxy: direct", dict(all_proxy="", ALL_PROXY=dead), "direct"),
            ("another scheme: direct", dict(all_proxy=f"http://127.0.0.1:{proxy.port}"),
             "direct"),
            ("the broker in NO_PROXY", dict(all_proxy=dead, NO_PROXY="example.org, broker.test"),
             "direct"),
            ("its domain in no_proxy when NO_PROXY is empty",
             dict(all_proxy=dead, NO_PROXY="", no_proxy="*.test"), "direct"),
            ("another host in NO_PROXY", dict(all_proxy=dead, NO_PROXY="other.test"), "failed"),
            ("a proxy that is not there", dict(all_proxy=dead), "failed"),
        ]
        for name, env, road in cases:
            with self.subTest(name):
                sub = self.start_subscriber()
                through = {"proxy": proxy, "locked": locked}
                counts = {p: len(p.connections()) for p in (proxy, locked)}
                clients = len(broker.clients())
                dev, gw = self.uplink("--heartbeat-ms", "0", "--values", "3", "--count", "2",
                                      "--data-ms", "2", "--close-after",
                                      env=harness.clean_env(**env))
                self.assert_exit(gw, 1)
                self.assertEqual(gw.lines("err"), [], gw.transcript())
                self.assertFalse(any("s3cret" in l for l in gw.lines()), "password logged")
                if road == "failed":
                    self.assertRegex(gw.lines()[STARTUP], FAILED, gw.transcript())
                    self.assertIn(dead[len("socks5://"):], gw.lines()[STARTUP])
                    self.assertEqual([e for _, _, e in self.publishes(gw)],
                                     ["not Connected"] * 2)
                    self.assertEqual(len(broker.clients()), clients, broker.lines())
                else:
                    self.assert_delivered(gw, sub)
                    # The first connection since the subscriber's is the gateway's.
                    address, client_id = broker.clients()[clients]
                    self.assertEqual(client_id, CLIENT_ID)
                    self.assertEqual(address, "127.0.0.1" if road == "direct" else "127.0.0.5",
                                     broker.lines())
                for p in (proxy, locked):
                    want = counts[p] + (1 if through.get(road) is p else 0)
                    if want > counts[p]:
                        p.wait_count(re.compile(r"connected to "), want, stream="err")
                    self.assertEqual(len(p.connections()), want, p.transcript())
                    if want > counts[p]:
                        self.assertEqual(p.connections()[-1], f"{harness.BROKER_HOST}:8883")
                sub.close()
                dev.stop()
                gw.stop()


class CredentialsTest(UplinkTest):
    def test_broken_credentials_fail_the_connection_and_heartbeats_go_on(self):
        p = harness.pki()
        other_key, other_ca = p.other_root("other-root")
        cert_dir = "/etc/qov/cert/"
        foreign_client = p.issue("foreign-client", "/CN=foreign client",
                                 ["extendedKeyUsage=clientAuth"], ca=other_ca, ca_key=other_key)
        wrong_name = p.issue("wrong-name-broker", "/CN=other.test",
                             ["subjectAltName=DNS:other.test", "extendedKeyUsage=serverAuth"])

        def remove(name):
            return lambda site: os.remove(site.qov_path("cert", name))

        def copy(src, name):
            def run(site):
                with open(src, "rb") as f, open(site.qov_path("cert", name), "wb") as g:
                    g.write(f.read())
            return run

        def write(text, name):
            def run(site):
                with open(site.qov_path("cert", name), "w") as f:
                    f.write(text)
            return run

        def client_pair(key, cert):
            return lambda site: (copy(key, "P100-private.pem")(site),
                                 copy(cert, "P100-certificate.pem")(site))

        missing = ": no such file or directory"
        cases = [
            # (name, change of the site, lines before the failure, broker key and certificate)
            ("no CA file", remove("AmazonRootCA1.pem"),
             ["Error reading CA certificate file: open " + cert_dir + "AmazonRootCA1.pem" +
              missing], None),
            ("the CA file of another root", copy(other_ca, "AmazonRootCA1.pem"), [], None),
            ("a CA file without certificates", write("not a certificate\n", "AmazonRootCA1.pem"),
             [], None),
            ("no key file", remove("P100-private.pem"),
             ["Error reading client key file: open " + cert_dir + "P100-private.pem" + missing],
             None),
            ("no certificate file", remove("P100-certificate.pem"),
             ["Error reading client key file: open " + cert_dir + "P100-certificate.pem" +
              missing], None),
            ("a key that does not belong to the certificate",
             copy(p.broker_key, "P100-private.pem"),
             [re.compile(r"^Error reading client key file: .*" + cert_dir + "P100-private.pem")],
             None),
            ("a client certificate of another root", client_pair(*foreign_client), [], None),
            ("a broker certificate for another name", lambda site: None, [], wrong_name),
        ]
        broker, broker_cert = None, None
        for name, change, before, cert in cases:
            with self.subTest(name):
                if broker is None or cert != broker_cert:
                    if broker:
                        broker.stop()
                    broker, broker_cert = self.start_broker(key_and_cert=cert), cert
                # The replies may come late: the gateway reads the device once its first broker
                # attempt has failed, which takes long on a slow machine.
                dev = self.start_devsim("--heartbeat-ms", "10", "--heartbeats", "4", "--values",
                                        "3", "--count", "2", "--data-ms", "10", "--close-after",
                                        "--reply-timeout-ms", "30000")
                self.site.write_all(dev.port)
                change(self.site)
                gw = self.start_gateway()
                self.assert_exit(gw, 1)
                lines = gw.lines()
                self.assertEqual(lines[:STARTUP], startup_lines(dev.port), gw.transcript())
                for want, got in zip(before, lines[STARTUP:]):
                    if isinstance(want, str):
                        self.assertEqual(got, want, gw.transcript())
                    else:
                        self.assertRegex(got, want, gw.transcript())
                self.assertRegex(lines[STARTUP + len(before)], FAILED, gw.transcript())
                self.assertIn("broker.test:8883", lines[STARTUP + len(before)])
                self.assertEqual([e for _, _, e in self.publishes(gw)], ["not Connected"] * 2)
                self.assertEqual(lines.count(HEARTBEAT_LINE), 4, gw.transcript())
                self.assertEqual(len(lines), STARTUP + len(before) + 1 + 4 + 3 * 2 + 1,
                                 gw.transcript())
                self.assertEqual(lines[-1], EOF_LINE)
                self.assertFalse(any(CLIENT_ID in c for _, c in broker.clients()),
                                 broker.lines())
                self.assert_exit(dev, 0)
                self.assert_replies_ok(dev, 4)
                dev.stop()
                gw.stop()


class RenewalTest(UplinkTest):
    def test_renewed_certificates_are_taken_up_without_a_restart(self):
        p = harness.pki()
        cert = lambda name: self.site.qov_path("cert", name)

        def install(src, name):
            # As a site replaces a file: a new file renamed over the old one.
            with open(src, "rb") as f, open(cert(name) + ".new", "wb") as g:
                g.write(f.read())
            os.rename(cert(name) + ".new", cert(name))

        broker = self.start_broker()
        first = self.start_subscriber()
        dev, gw = self.uplink("--heartbeat-ms", "50", "--values", "4", "--data-ms", "50",
                              "--reply-timeout-ms", "30000")
        first.wait_messages(3)

        # A broken renewal, a key that is not the certificate's: told once with the start-up
        # line, and the set in use stays, so the gateway connects again and delivers.
        install(p.broker_key, "P100-private.pem")
        broker.restart()
        kept = self.start_subscriber()
        kept.wait_messages(3, timeout=RECONNECT_WAIT)
        broken = re.compile(r"^Error reading client key file: .*/etc/qov/cert/P100-private\.pem")
        gw.wait_line(broken)

        # The real renewal: a new root, a broker certificate and a client certificate under it;
        # the broker restarted with only the new root, so the old set is refused.
        new_ca_key, new_ca = p.other_root("renewed-root")
        new_broker = p.issue("renewed-broker", "/CN=" + harness.BROKER_HOST,
                             ["subjectAltName=DNS:" + harness.BROKER_HOST,
                              "extendedKeyUsage=serverAuth"], ca=new_ca, ca_key=new_ca_key)
        new_key, new_cert = p.issue("renewed-client", "/CN=gateway renewed client",
                                    ["extendedKeyUsage=clientAuth"], ca=new_ca,
                                    ca_key=new_ca_key)
        install(new_ca, "AmazonRootCA1.pem")
        install(new_cert, "P100-certificate.pem")
        install(new_key, "P100-private.pem")
        broker.stop()
        broker = self.start_broker(cafile=new_ca, key_and_cert=new_broker)
        renewed = self.start_subscriber(ca=new_ca, cert=new_cert, key=new_key)
        broker.wait_client(CLIENT_ID, timeout=RECONNECT_WAIT)
        renewed.wait_messages(3, timeout=RECONNECT_WAIT)
        self.assertTrue(gw.running(), gw.transcript())

        dev.send_signal(signal.SIGINT)
        self.assert_exit(gw, 1)
        lines = gw.lines()
        self.assertEqual(lines[-1], EOF_LINE)
        # The broken renewal's line once, however many attempts read it; nothing else but the
        # frames' own lines.
        self.assertEqual(sum(bool(broken.search(l)) for l in lines), 1, gw.transcript())
        for line in lines[STARTUP:-1]:
            self.assertTrue(line == HEARTBEAT_LINE or broken.search(line)
                            or line.startswith(("[DATA] [", "TOPIC: ")),
                            f"unexpected line {line!r}\n{gw.transcript()}")
        # What the renewed broker delivered is the run of the last frames, in order.
        sent = [payload(v) for v, _, _ in self.publishes(gw)]
        j = sent.index(renewed.messages[0][2])
        self.assertEqual([m for _, m in renewed.wait_messages(len(sent) - j)], sent[j:])
        self.assertEqual(gw.lines("err"), [], gw.transcript())


def many_roots(directory, count):
    """PEM text of `count` distinct small self-signed roots that sign nothing of the site: one
    made by openssl, the others copies of it with another name (their signatures no longer
    match, which nothing checks of a root no chain names)."""
    cnf, key, cert = (os.path.join(directory, n) for n in ("min.cnf", "many.key", "many.pem"))
    with open(cnf, "w") as f:
        f.write("[req]\ndistinguished_name=dn\n[dn]\n")
    harness.run_checked(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                         "-subj", "/CN=r000000", "-days", "2", "-config", cnf], "openssl req")
    with open(cert) as f:
        der = base64.b64decode("".join(l for l in f.read().splitlines() if "-----" not in l))
    assert der.count(b"r000000") == 2, "the name as issuer and as subject"
    out = []
    for i in range(count):
        body = base64.b64encode(der.replace(b"r000000", b"r%06d" % i)).decode()
        lines = [body[j:j + 64] for j in range(0, len(body), 64)]
        out.append("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) +
                   "\n-----END CERTIFICATE-----\n")
    return "".join(out)


class HeavyRootFileTest(UplinkTest):
    def test_a_root_file_of_thousands_stalls_no_reconnection(self):
        # Some 8 000 roots, the site's own last: just under the 4 MiB a site file may have.
        with open(harness.pki().ca) as f:
            ca = f.read()
        roots = many_roots(self.site.work(""), 7900) + ca
        self.assertLess(len(roots), 4 * 1024 * 1024)
        broker = self.start_broker()
        dev = self.scripted_device()
        self.site.write_all(dev.port)
        with open(self.site.qov_path("cert", "AmazonRootCA1.pem"), "w") as f:
            f.write(roots)
        gw = self.start_gateway()
        dev.accept()
        dev.read_config()
        broker.wait_client(CLIENT_ID, timeout=RECONNECT_WAIT)
        # Heartbeats every 50 ms through three reconnections: every reply comes at once, also
        # while the gateway connects again (reading and parsing the file took seconds each
        # time when it was read for every attempt).
        for round in range(3):
            broker.restart()
            deadline = time.monotonic() + RECONNECT_WAIT
            slowest = 0.0
            while not any(CLIENT_ID in c for _, c in broker.clients()):
                self.assertLess(time.monotonic(), deadline, gw.transcript())
                start = time.monotonic()
                dev.send(frame(CLASS_HEARTBEAT, 0, []))
                dev.recv_exact(28)
                slowest = max(slowest, time.monotonic() - start)
                time.sleep(0.05)
            self.assertLess(slowest, 1.0, f"round {round}: a heartbeat reply took {slowest:.2f} s")
            # Data flows on the connection made with the file.
            sub = self.start_subscriber()
            dev.send(frame(CLASS_DATA, 0, [round, 9]))
            self.assertEqual([m for _, m in sub.wait_messages(1)], [b"[%d]" % round])
        with open(f"/proc/{gw.popen.pid}/status") as f:
            peak = int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))
        with open(f"/proc/{gw.popen.pid}/maps") as f:
            sanitized = re.search(r"lib[at]san", f.read())
        # The unit's MemoryHigh is 64M (a sanitizer's shadow memory and quarantine count in its
        # RSS: the bound is the product's).
        if not sanitized:
            self.assertLess(peak, 64 * 1024, "peak RSS in KiB")
        dev.close()
        self.assert_exit(gw, 1)
        # The file is read once: nothing about it is told, and no attempt failed.
        self.assertEqual(sum(l.startswith("Error ") for l in gw.lines()), 0, gw.transcript())


class RefusedRenewalTest(UplinkTest):
    def install(self, root, chain, key):
        """As a site replaces its files: each new file renamed over the old one."""
        for src, name in ((root, "AmazonRootCA1.pem"), (chain, "P100-certificate.pem"),
                          (key, "P100-private.pem")):
            if src:
                path = self.site.qov_path("cert", name)
                with open(src, "rb") as f, open(path + ".new", "wb") as g:
                    g.write(f.read())
                os.rename(path + ".new", path)

    def assert_one_warning(self, dev, gw, reason):
        """The gateway's line for the refused renewal, once; then its end, and nothing else
        but the frames' own lines."""
        line = re.compile(r"^\[MQTT\] Warning: renewed certificates refused \(" + reason +
                          r"\), using the previous set$")
        gw.wait_line(line)
        dev.send_signal(signal.SIGINT)
        self.assert_exit(gw, 1)
        lines = gw.lines()
        self.assertEqual(lines[-1], EOF_LINE)
        self.assertEqual(sum(l.startswith("[MQTT] ") for l in lines), 1, gw.transcript())
        for l in lines[STARTUP:-1]:
            self.assertTrue(l == HEARTBEAT_LINE or line.search(l)
                            or l.startswith(("[DATA] [", "TOPIC: ")),
                            f"unexpected line {l!r}\n{gw.transcript()}")
        self.assertEqual(gw.lines("err"), [], gw.transcript())
        dev.stop()

    def connected_gateway(self):
        sub = self.start_subscriber()
        dev, gw = self.uplink("--heartbeat-ms", "50", "--values", "4", "--data-ms", "50",
                              "--reply-timeout-ms", "30000")
        sub.wait_messages(3)
        return dev, gw

    def test_each_kind_of_wrong_renewal_gives_way_to_the_previous_set(self):
        p = harness.pki()
        client = ["extendedKeyUsage=clientAuth"]
        other_key, other_ca = p.other_root("refused-root")
        other_client = p.issue("refused-client", "/CN=gateway other client", client,
                               ca=other_ca, ca_key=other_key)
        expired = p.issue_dated("expired-client", "/CN=gateway expired client", client,
                                "20200101000000Z", "20210101000000Z")
        future = p.issue_dated("future-client", "/CN=gateway future client", client,
                               "20991201000000Z", "21001201000000Z")
        # (kind, root, (key, chain), the reason the line gives); None keeps that file.
        cases = [
            ("a whole set from another CA", other_ca, other_client,
             r"certificate verify failed \([^()]+\)"),
            ("a root that does not verify the broker", other_ca, (None, None),
             r"certificate verify failed \([^()]+\)"),
            ("a client certificate from another CA", None, other_client,
             r"tlsv1 alert unknown ca"),
            ("an expired pair", None, expired, r"sslv3 alert certificate expired"),
            ("a pair not yet valid", None, future, r"sslv3 alert bad certificate"),
        ]
        broker = self.start_broker()
        for kind, root, (key, chain), reason in cases:
            with self.subTest(kind):
                # Connected with the site's set; then the renewal, and the broker restarted:
                # the data keeps flowing, on the previous set.
                dev, gw = self.connected_gateway()
                self.install(root, chain, key)
                broker.restart()
                self.start_subscriber().wait_messages(3, timeout=RECONNECT_WAIT)
                self.assert_one_warning(dev, gw, reason)

    def test_a_renewal_the_broker_takes_is_the_set_to_fall_back_to(self):
        p = harness.pki()
        other_key, other_ca = p.other_root("taken-root")
        other = dict(zip(("key", "cert"), p.issue(
            "taken-client", "/CN=gateway taken client", ["extendedKeyUsage=clientAuth"],
            ca=other_ca, ca_key=other_key)))
        both = self.site.work("both-cas.pem")
        with open(both, "w") as f, open(p.ca) as a, open(other_ca) as b:
            f.write(a.read() + b.read())
        # A broker that takes clients of both CAs takes the renewal to the other one.
        broker = self.start_broker(cafile=both)
        dev, gw = self.connected_gateway()
        self.install(None, other["cert"], other["key"])
        broker.restart()
        broker.wait_client(CLIENT_ID, timeout=RECONNECT_WAIT)
        self.start_subscriber().wait_messages(3, timeout=RECONNECT_WAIT)
        # Then the site's first pair comes back, which the broker now refuses: the renewal it
        # took, not the first pair, is what the gateway falls back to (the first would be
        # refused as well, and no data would flow).
        self.install(None, p.client_cert, p.client_key)
        broker.stop()
        broker = self.start_broker(cafile=other_ca)
        self.start_subscriber(**other).wait_messages(3, timeout=RECONNECT_WAIT)
        self.assert_one_warning(dev, gw, r"tlsv1 alert unknown ca")


class LinkEndTest(UplinkTest):
    def test_device_closing_the_link_disconnects_from_the_broker(self):
        broker = self.start_broker()
        sub = self.start_subscriber()
        dev, gw = self.uplink("--heartbeat-ms", "0", "--values", "4", "--count", "5",
                              "--burst", "5", "--close-after")
        self.assert_exit(gw, 1)
        lines = gw.lines()
        self.assertEqual(lines[-1], EOF_LINE, gw.transcript())
        self.assertEqual(len(lines), STARTUP + 5 * 2 + 1, gw.transcript())
        # Frames taken just before the end were still delivered.
        self.assertEqual(self.assert_delivered(gw, sub),
                         [payload(counter_values(k)) for k in range(5)])
        # A DISCONNECT, after the last publish, not a dropped connection.
        i = broker.wait_log(disconnected())
        received = [n for n, l in enumerate(broker.lines())
                    if f"Received PUBLISH from {CLIENT_ID} " in l]
        self.assertEqual(len(received), 5, broker.lines())
        self.assertLess(received[-1], i)
        self.assertFalse(any(CLIENT_ID in l and re.search(r"closed its connection|connection "
                                                          r"lost|exceeded timeout", l)
                             for l in broker.lines()), broker.lines())
        self.assertEqual(gw.lines("err"), [], gw.transcript())


class SiteIdentityTest(UplinkTest):
    def test_missing_or_malformed_site_files_stop_with_status_2(self):
        identity = "/etc/qov/device.config/config.json"
        apps = "/etc/qov/device.config/app.json"
        framework = "./framework.yaml"

        def path_of(site, name):
            return site.work("framework.yaml") if name == framework else \
                site.qov_path("device.config", os.path.basename(name))

        not_found = "Not found file Error: open {}: no such file or directory"
        unmarshal = "[MAIN] Unmarshal Error: {}: "
        cases = [
            # (name, file, content or None for missing, the line's prefix, what follows it)
            ("no site config.json", identity, None, not_found.format(identity), None),
            ("no framework.yaml", framework, None, not_found.format(framework), None),
            ("no app.json", apps, None, not_found.format(apps), None),
            ("config.json not JSON", identity, '{"assetcode": "A-17",',
             unmarshal.format(identity), None),
            ("config.json with a code as a number", identity, '{"assetcode": 17}',
             unmarshal.format(identity), "assetcode"),
            ("framework.yaml not YAML", framework, "spec: [edge-app\n",
             unmarshal.format(framework), None),
            ("framework.yaml with text for spec", framework, "spec: edge-app\n",
             unmarshal.format(framework), "spec"),
            ("app.json not JSON", apps, "{AppInfoList: []}", unmarshal.format(apps), None),
            ("app.json with a record for the list", apps,
             '{"AppInfoList": {"AppName": "edge-app"}}', unmarshal.format(apps), "AppInfoList"),
        ]
        broker = self.start_broker()
        zone = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
        for name, path, content, prefix, mentions in cases:
            with self.subTest(name):
                dev = self.start_devsim("--heartbeat-ms", "0", "--count", "0",
                                        "--expect", "channel=1,delay=5,range=100,step=2")
                self.site.write_all(dev.port)
                if content is None:
                    os.remove(path_of(self.site, path))
                else:
                    with open(path_of(self.site, path), "w") as f:
                        f.write(content)
                before = datetime.datetime.now(zone).replace(microsecond=0)
                gw = self.start_gateway(env=harness.clean_env(TZ="XYZ-5:30"))
                # The sequence went out first, then the failure, then nothing.
                dev.wait_line("devsim: configuration as expected")
                self.assert_exit(gw, 2)
                after = datetime.datetime.now(zone)
                lines = gw.lines()
                self.assertEqual(lines[:STARTUP], startup_lines(dev.port), gw.transcript())
                self.assertEqual(len(lines), STARTUP + 1, gw.transcript())
                line = lines[-1]
                if prefix.startswith("Not found"):
                    m = re.match(r"^\[MAIN\] (.+) (Not found file Error: .*)$", line)
                    self.assertTrue(m, gw.transcript())
                    stamp, rest = m.groups()
                    self.assertEqual(rest, prefix, gw.transcript())
                    # The local time, in the zone of TZ.
                    t = re.search(r"(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d)", stamp)
                    self.assertTrue(t and "+0530" in stamp, f"time stamp {stamp!r}")
                    when = datetime.datetime.strptime(" ".join(t.groups()), "%Y-%m-%d %H:%M:%S")
                    self.assertLessEqual(before.replace(tzinfo=None), when)
                    self.assertLessEqual(when, after.replace(tzinfo=None))
                    error = rest[len("Not found file Error: "):]
                else:
                    self.assertTrue(line.startswith(prefix) and len(line) > len(prefix),
                                    gw.transcript())
                    if mentions:
                        self.assertIn(mentions, line[len(prefix):], gw.transcript())
                    error = line[len("[MAIN] Unmarshal Error: "):]
                self.assert_fatal(gw, lines, error)
                dev.stop()
                gw.stop()
        # None of them got as far as the broker.
        self.assertEqual(broker.clients(), [], broker.lines())


if __name__ == "__main__":
    harness.main()
