#!/usr/bin/env python3
"""The gateway and its service manager: what it sends to NOTIFY_SOCKET (a unix datagram socket
of the test's own, as systemd gives one to a Type=notify service): READY=1 once start-up is over,
a STATUS= line that follows the device link and the broker connection, and WATCHDOG=1 pings at
half of WATCHDOG_USEC from the loop, which stop when the process is stopped."""

import datetime
import os
import re
import shutil
import signal
import socket
import tempfile
import threading
import time

import harness
from harness import CLIENT_ID, EOF_LINE, HEARTBEAT_LINE, WAIT, startup_lines
from harness import STARTUP_LINES as STARTUP

RECONNECT_WAIT = 3 * WAIT
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


class NotifySocket:
    """A unix datagram socket that keeps every message it receives, with its arrival time."""

    def __init__(self, abstract=False, read=True):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            # NOTIFY_SOCKET's "@" stands for the leading NUL of an abstract name.
            name = f"notify-test-{os.getpid()}-{id(self)}"
            self.path = "@" + name
            self.sock.bind("\0" + name)
        else:
            self.dir = tempfile.mkdtemp(prefix="notify-", dir=harness.base_dir())
            self.path = os.path.join(self.dir, "notify")
            self.sock.bind(self.path)
        self.messages = []  # (time, {key: value})
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        if read:
            self._thread.start()

    def full(self):
        """Whether the socket's queue takes no more datagrams."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as probe:
            try:
                probe.sendto(b"X=1", socket.MSG_DONTWAIT, self.sock.getsockname())
            except BlockingIOError:
                return True
        return False

    def start_reading(self):
        self._thread.start()

    def _loop(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            fields = dict(l.split("=", 1) for l in data.decode().split("\n") if "=" in l)
            with self._cond:
                self.messages.append((time.monotonic(), fields))
                self._cond.notify_all()

    def all(self):
        with self._cond:
            return [m for _, m in self.messages]

    def timed(self, key):
        """(time, value) of every message that holds key."""
        with self._cond:
            return [(t, m[key]) for t, m in self.messages if key in m]

    def wait(self, condition, what, timeout=WAIT):
        """Waits until condition(messages) is true; returns its value."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = condition([m for _, m in self.messages])
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{what}: not within {timeout} s; got {self.messages}")
                self._cond.wait(left)

    def wait_status(self, pattern, timeout=WAIT, after=0):
        """The first STATUS from message `after` on that matches pattern; returns (index, text)."""
        def find(messages):
            for i, m in enumerate(messages[after:], after):
                if "STATUS" in m and re.search(pattern, m["STATUS"]):
                    return i, m["STATUS"]
            return None
        return self.wait(find, f"a STATUS matching {pattern!r}", timeout)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        if self._thread.is_alive():
            self._thread.join(WAIT)


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class ServiceTest(harness.GatewayTest):
    def listener(self, **kw):
        n = NotifySocket(**kw)
        self.addCleanup(n.close)
        return n

    def test_ready_after_start_up_and_status_through_an_outage(self):
        broker = self.start_broker()
        notify = self.listener()
        dev = self.start_devsim("--heartbeat-ms", "50", "--values", "4", "--data-ms", "20",
                                "--reply-timeout-ms", "30000")
        self.site.write_all(dev.port)
        gw = self.start_gateway(env=harness.clean_env(NOTIFY_SOCKET=notify.path))
        device = re.escape(f"device 127.0.0.1:{dev.port} connected; broker broker.test:8883")

        # READY comes first, with the status of the connection it waited for.
        notify.wait(lambda ms: ms, "a first message")
        first = notify.all()[0]
        self.assertEqual(first.get("READY"), "1", notify.all())
        self.assertRegex(first.get("STATUS", ""), rf"^{device} connected since {TIME}; "
                                                  r"published 0$")
        # Messages counted, with the time of the last.
        i, _ = notify.wait_status(rf"^{device} connected since {TIME}; published [1-9]\d*, "
                                  rf"last {TIME}$")
        started = time.monotonic()

        broker.stop()
        i, status = notify.wait_status(
            rf"^{device} reconnecting, next attempt {TIME}, last cause: \S", after=i)
        self.assertIn("broker.test:8883", status)  # the cause says where
        # The failed attempts that follow: each with the next attempt's time and its cause.
        i, _ = notify.wait_status(rf"^{device} reconnecting, next attempt {TIME}, last cause: "
                                  r"network Error : .*broker\.test:8883", after=i,
                                  timeout=RECONNECT_WAIT)
        broker.start()
        broker.wait_client(CLIENT_ID, timeout=RECONNECT_WAIT)
        i, _ = notify.wait_status(rf"^{device} connected since {TIME}; published [1-9]\d*, last",
                                  timeout=RECONNECT_WAIT, after=i)
        published = [int(re.search(r"published (\d+)", s).group(1))
                     for _, s in notify.timed("STATUS")]
        self.assertEqual(published, sorted(published), "the count never goes back")
        # Frames that came while the broker was away were dropped (QoS 0), not published.
        away = {int(re.search(r"published (\d+)", s).group(1)) for _, s in notify.timed("STATUS")
                if " reconnecting, " in s}
        self.assertEqual(len(away), 1, notify.all())

        # At most one STATUS a second, however many frames go by (some 50 a second here).
        statuses = [t for t, _ in notify.timed("STATUS") if t >= started]
        elapsed = time.monotonic() - started
        self.assertLessEqual(len(statuses), elapsed + 2, notify.all())

        dev.send_signal(signal.SIGINT)  # devsim closes the link
        self.assert_exit(gw, 1)
        notify.wait_status(rf"^device 127\.0\.0\.1:{dev.port} failed: EOF; broker ")
        # Nothing but READY and STATUS without a watchdog; READY once.
        self.assertEqual({k for m in notify.all() for k in m}, {"READY", "STATUS"})
        self.assertEqual(sum("READY" in m for m in notify.all()), 1)
        # stdout is that of a gateway without a service manager.
        lines = gw.lines()
        self.assertEqual(lines[:STARTUP], startup_lines(dev.port), gw.transcript())
        self.assertEqual(lines[-1], EOF_LINE)
        for line in lines[STARTUP:-1]:
            self.assertTrue(line == HEARTBEAT_LINE or line.startswith(("[DATA] [", "TOPIC: ")),
                            f"unexpected line {line!r}\n{gw.transcript()}")
        self.assertEqual(gw.lines("err"), [], gw.transcript())

    def test_ready_after_a_failed_first_connection(self):
        notify = self.listener()
        dev = self.start_devsim("--heartbeat-ms", "50", "--values", "4", "--data-ms", "50",
                                "--reply-timeout-ms", "30000")
        self.site.write_all(dev.port)
        gw = self.start_gateway(env=harness.clean_env(NOTIFY_SOCKET=notify.path))
        gw.wait_line(re.compile(r"^Failed to connect to MQTT broker: "))
        notify.wait(lambda ms: ms, "a first message")
        first = notify.all()[0]
        self.assertEqual(first.get("READY"), "1", notify.all())
        self.assertRegex(first.get("STATUS", ""),
                         rf"; broker broker\.test:8883 reconnecting, next attempt {TIME}, "
                         r"last cause: network Error : .*broker\.test:8883.*; published 0$")
        # The first connection is retried; its success shows.
        broker = self.start_broker()
        broker.wait_client(CLIENT_ID, timeout=RECONNECT_WAIT)
        notify.wait_status(rf"broker\.test:8883 connected since {TIME}; published [1-9]",
                           timeout=RECONNECT_WAIT)

    def install_client_cert(self, name, days):
        """A client certificate of the site's root that ends `days` days from now; returns its
        end as the gateway writes it."""
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        end = now + datetime.timedelta(days=days)
        key, cert = harness.pki().issue_window(name, "/CN=gateway e2e client",
                                               ["extendedKeyUsage=clientAuth"],
                                               now - datetime.timedelta(days=1), end)
        shutil.copy(key, self.site.qov_path("cert", "P100-private.pem"))
        shutil.copy(cert, self.site.qov_path("cert", "P100-certificate.pem"))
        return end.strftime("%Y-%m-%d %H:%M:%S UTC")

    def test_a_client_certificate_near_its_end_is_told_at_start(self):
        self.start_broker()
        dev = self.start_devsim("--heartbeat-ms", "50", "--values", "4", "--data-ms", "50",
                                "--reply-timeout-ms", "30000")
        self.site.write_all(dev.port)
        end = self.install_client_cert("expiry-line", 10)
        gw = self.start_gateway()
        warning = f"[MQTT] Warning: client certificate expires {end} (10 days)"
        i = gw.wait_line(warning)
        # At start, before the receive loop's lines, and once (the next is a day later).
        self.assertEqual(gw.lines()[:i], startup_lines(dev.port), gw.transcript())
        gw.wait_count(re.compile(r"^TOPIC: "), 3)
        self.assertEqual(gw.lines().count(warning), 1, gw.transcript())
        self.assertFalse([l for l in gw.lines() if l.startswith("[MQTT] Error")], gw.transcript())

    def test_status_tells_a_client_certificate_near_its_end_until_it_is_renewed(self):
        broker = self.start_broker()
        notify = self.listener()
        dev = self.start_devsim("--heartbeat-ms", "50", "--values", "4", "--data-ms", "50",
                                "--reply-timeout-ms", "30000")
        self.site.write_all(dev.port)
        end = self.install_client_cert("expiry-status", 10)
        self.start_gateway(env=harness.clean_env(NOTIFY_SOCKET=notify.path))
        i, _ = notify.wait_status(rf"connected since {TIME}; published \d+(, last {TIME})?; "
                                  rf"client certificate expires {re.escape(end)} \(10 days\)$")
        # Renewed: the next connection takes the new certificate, and STATUS follows it.
        self.site.install_certs()
        broker.restart()
        broker.wait_client(CLIENT_ID, timeout=RECONNECT_WAIT)
        notify.wait_status(rf"connected since {TIME}; published \d+(, last {TIME})?$", after=i,
                           timeout=RECONNECT_WAIT)

    def test_watchdog_pings_from_the_loop_stop_while_it_is_stopped(self):
        self.start_broker()
        notify = self.listener()
        dev = self.start_devsim("--heartbeat-ms", "50", "--values", "4", "--data-ms", "50",
                                "--reply-timeout-ms", "30000")
        self.site.write_all(dev.port)
        period = 0.2  # half of WATCHDOG_USEC
        gw = self.start_gateway(env=harness.clean_env(NOTIFY_SOCKET=notify.path,
                                                      WATCHDOG_USEC=str(int(2 * period * 1e6))))

        def pings():
            return len(notify.timed("WATCHDOG"))

        notify.wait(lambda ms: any("READY" in m for m in ms), "READY")
        start = pings()
        notify.wait(lambda ms: pings() >= start + 5, "five pings after READY")
        self.assertTrue(all(v == "1" for _, v in notify.timed("WATCHDOG")))
        # At the pace of half the period, not faster.
        times = [t for t, _ in notify.timed("WATCHDOG")]
        self.assertLessEqual(len(times), (times[-1] - times[0]) / period + 2, times)

        # A stopped loop sends nothing: the service manager would restart it.
        gw.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: gw.running() and gw.send_signal(signal.SIGCONT))
        harness.wait_until(lambda: process_state(gw.pid) == "T", "the gateway stopped")
        time.sleep(period)  # a ping on its way when the process stopped
        stopped = pings()
        time.sleep(5 * period)
        self.assertEqual(pings(), stopped, "pings while the process was stopped")

        gw.send_signal(signal.SIGCONT)
        notify.wait(lambda ms: pings() >= stopped + 3, "pings again after SIGCONT")
        dev.send_signal(signal.SIGINT)
        self.assert_exit(gw, 1)

    def test_abstract_socket(self):
        self.start_broker()
        notify = self.listener(abstract=True)
        dev = self.start_devsim("--heartbeat-ms", "50", "--values", "4", "--data-ms", "50",
                                "--reply-timeout-ms", "30000")
        self.site.write_all(dev.port)
        gw = self.start_gateway(env=harness.clean_env(NOTIFY_SOCKET=notify.path,
                                                      WATCHDOG_USEC="400000"))
        notify.wait(lambda ms: any(m.get("READY") == "1" for m in ms), "READY")
        notify.wait_status(rf"^device 127\.0\.0\.1:{dev.port} connected; broker broker\.test:8883 "
                           rf"connected since {TIME}; published [1-9]")
        notify.wait(lambda ms: sum("WATCHDOG" in m for m in ms) >= 2, "two pings")
        dev.send_signal(signal.SIGINT)
        self.assert_exit(gw, 1)

    def test_watchdog_times_that_would_spin_are_bounded(self):
        # 1 and 2 us were pinged in a busy loop; from 18447000000000000 on the period overflowed
        # into the past and spun the same way. Pings come at most every 50 ms, or once for a time
        # longer than any run.
        self.start_broker()
        cases = [("1", True), ("2", True), ("18447000000000000", False),
                 ("18446744073709551614", False)]
        for usec, pinged in cases:
            with self.subTest(WATCHDOG_USEC=usec):
                notify = NotifySocket()
                dev = self.start_devsim("--heartbeat-ms", "50", "--values", "4", "--data-ms",
                                        "20", "--reply-timeout-ms", "30000")
                self.site.write_all(dev.port)
                gw = self.start_gateway(env=harness.clean_env(NOTIFY_SOCKET=notify.path,
                                                              WATCHDOG_USEC=usec))
                notify.wait(lambda ms: any("READY" in m for m in ms), "READY")
                start = time.monotonic()
                # A while of the road's own pace: 50 data frames, a second at least.
                count = len(gw.data_lines())
                harness.wait_until(lambda: len(gw.data_lines()) >= count + 50, "50 data frames")
                harness.wait_until(lambda: time.monotonic() - start >= 1, "a second")
                times = [t for t, _ in notify.timed("WATCHDOG")]
                if pinged:
                    self.assertGreaterEqual(len(times), 2, notify.all())
                    self.assertLessEqual(len(times), (times[-1] - times[0]) / 0.05 + 3, times)
                else:
                    self.assertEqual(len(times), 1, times)
                dev.send_signal(signal.SIGINT)
                self.assert_exit(gw, 1)
                notify.close()

    def test_a_manager_that_stops_reading_holds_up_nothing(self):
        # Nobody reads: the socket's queue is full within a few pings, and every datagram after
        # that would wait for room if it were sent blocking.
        self.start_broker()
        sub = self.start_subscriber()
        notify = self.listener(read=False)
        dev = self.start_devsim("--heartbeat-ms", "50", "--values", "4", "--data-ms", "20",
                                "--reply-timeout-ms", "2000")
        self.site.write_all(dev.port)
        gw = self.start_gateway(env=harness.clean_env(NOTIFY_SOCKET=notify.path,
                                                      WATCHDOG_USEC="100000"))
        harness.wait_until(notify.full, "the notify socket's queue full")
        # The road goes on: data frames reach the broker, heartbeats are answered (devsim ends
        # the link when a reply is 2 s late).
        sub.wait_messages(len(sub.messages) + 100, timeout=3 * WAIT)
        self.assertTrue(gw.running(), gw.transcript())
        # Read again: what the gateway sends now arrives; READY and STATUS were made up.
        notify.start_reading()
        notify.wait(lambda ms: any("READY" in m for m in ms), "READY once the socket is read")
        notify.wait(lambda ms: sum("WATCHDOG" in m for m in ms) >= 12,
                    "pings once the socket is read")
        dev.send_signal(signal.SIGINT)
        self.assert_exit(gw, 1)


if __name__ == "__main__":
    harness.main()
