#!/usr/bin/env python3
"""scripts/demo's Python part against the built binaries: what it shows (the gateway's lines and
the broker's deliveries), its summary and exit status, and that it leaves nothing behind, also
when interrupted. The demo makes its own namespace, so this file runs outside one."""

import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import unittest

import harness
from harness import TOPIC

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "tools", "demo", "demo.py")
LINE = re.compile(r"^ *\d+\.\d{3} (gateway|broker |devsim ) ([|!*]) (.*)$")
TEMP = re.compile(r"temporary files in (\S+)$")
PR_SET_CHILD_SUBREAPER = 36
TIMEOUT = 60


def demo_env():
    return {k: v for k, v in os.environ.items() if k != harness.NAMESPACE_ENV}


def events(lines):
    """(source, mark, text) of the lines that show what a peer printed or delivered."""
    return [(m.group(1).strip(), m.group(2), m.group(3)) for m in map(LINE.match, lines) if m]


def orphans():
    """Processes that ended up as children of this test: peers the demo did not wait for.
    This process is their subreaper, so nothing the demo started can slip away to init."""
    me, found = os.getpid(), []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(l.split(":\t", 1) for l in f.read().splitlines() if ":\t" in l)
        except OSError:
            continue
        if fields.get("PPid", "").strip() == str(me):
            found.append(f"{pid} {fields.get('Name', '').strip()} {fields.get('State', '')}")
    return found


class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateway, cls.devsim = harness.binary("GATEWAY"), harness.binary("DEVSIM")
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    def setUp(self):
        self.qov_before = harness.config_root_snapshot()

    def argv(self, *args, gateway=None):
        return [sys.executable, DEMO, "--gateway", gateway or self.gateway,
                "--devsim", self.devsim, *args]

    def run_demo(self, *args, gateway=None):
        r = subprocess.run(self.argv(*args, gateway=gateway), capture_output=True, text=True,
                           timeout=TIMEOUT, env=demo_env())
        return r.returncode, r.stdout.splitlines(), r.stdout + r.stderr

    def assert_left_nothing(self, lines, transcript):
        temp = [m.group(1) for m in map(TEMP.search, lines) if m]
        self.assertEqual(len(temp), 1, transcript)
        self.assertFalse(os.path.exists(temp[0]), "temporary directory left behind")
        self.assertEqual(orphans(), [], "processes the demo did not stop\n" + transcript)
        self.assertEqual(harness.config_root_snapshot(), self.qov_before,
                         "the machine's /etc/qov changed")

    def summary(self, lines):
        rows = {}
        start = next(i for i, l in enumerate(lines) if l.startswith("summary (stopped by "))
        for l in lines[start + 1:]:
            m = re.match(r"^  (\S+(?: \S+)*?)\s{2,}(.*)$", l)
            if m:
                rows[m.group(1)] = m.group(2)
        return lines[start], rows

    def assert_road(self, lines, transcript, values):
        """The broker lines carry devsim's counter frames as JSON on the site's topic, in order,
        each after the gateway's lines for that frame, and the summary agrees."""
        ev = events(lines)
        delivered = [text for src, mark, text in ev if src == "broker" and mark == "|"]
        self.assertGreaterEqual(len(delivered), 3, transcript)
        gateway_out = [(i, text) for i, (src, mark, text) in enumerate(ev)
                       if src == "gateway" and mark == "|"]
        for k, text in enumerate(delivered):
            want = list(range(k * values, k * values + values - 1))
            topic, _, payload = text.partition(" ")
            self.assertEqual(topic, TOPIC, transcript)
            self.assertEqual(payload, json.dumps(want, separators=(",", ":")), transcript)
            data_line = "[DATA] [" + " ".join(map(str, want)) + "]"
            at = [i for i, t in gateway_out if t == data_line]
            self.assertEqual(len(at), 1, f"{data_line!r} not logged once\n{transcript}")
            delivery_at = [i for i, (s, m, t) in enumerate(ev) if s == "broker" and t == text]
            self.assertLess(at[0], delivery_at[0], transcript)
            topic_line = gateway_out[[i for i, _ in gateway_out].index(at[0]) + 1][1]
            self.assertEqual(topic_line, "TOPIC: " + TOPIC, transcript)
        self.assertIn(("devsim", "|", "configuration as expected"), ev, transcript)
        self.assertIn(("gateway", "|", "[MAIN] Interrupt, exit."), ev, transcript)

        _, rows = self.summary(lines)
        self.assertTrue(rows["broker delivered"].startswith(f"{len(delivered)} messages on "
                                                            f"{TOPIC}: each one"), transcript)
        sent = int(re.match(r"(\d+) data frames", rows["devsim sent"]).group(1))
        self.assertGreaterEqual(sent, len(delivered), transcript)
        self.assertLessEqual(sent - len(delivered), 1, "frames lost\n" + transcript)
        self.assertRegex(rows["configuration"], r"^as expected: channel 1, enable delay 5 ",
                         transcript)
        self.assertEqual(rows["devsim verdict"], "ok (exit status 0)", transcript)
        self.assertIn("exit status 0", rows["gateway"], transcript)
        self.assertEqual(lines[-1], "result: ok", transcript)

    def test_runs_for_the_given_time_and_shows_what_the_broker_delivers(self):
        cases = [
            # (name, demo options, values per frame, shortest and longest run of the road)
            ("defaults: every 500 ms, 4 values", ["--seconds", "5"], 4, 8),
            ("every 100 ms, 2 values", ["--seconds", "2", "--interval-ms", "100", "--values",
                                        "2"], 2, 15),
        ]
        for name, args, values, least in cases:
            with self.subTest(name):
                code, lines, transcript = self.run_demo(*args)
                self.assertEqual(code, 0, transcript)
                self.assert_road(lines, transcript, values)
                seconds = float(args[1])
                gateway_times = [float(l.split()[0]) for l in lines
                                 if re.match(r"^ *\d+\.\d{3} gateway \| ", l)]
                self.assertAlmostEqual(gateway_times[-1] - gateway_times[0], seconds, delta=1.0,
                                       msg=transcript)
                n = sum(1 for s, m, _ in events(lines) if s == "broker" and m == "|")
                self.assertGreaterEqual(n, least, transcript)
                self.assertEqual(self.summary(lines)[0], f"summary (stopped by {seconds:g} s)")
                self.assert_left_nothing(lines, transcript)

    def test_interrupted_it_stops_everything_and_still_sums_up(self):
        cases = [
            # Ctrl-C reaches the whole foreground process group; a supervisor signals the demo.
            ("Ctrl-C", lambda p: os.killpg(p.pid, signal.SIGINT), "SIGINT"),
            ("SIGTERM", lambda p: p.send_signal(signal.SIGTERM), "SIGTERM"),
        ]
        for name, interrupt, by in cases:
            with self.subTest(name):
                # A session of its own, as a shell job would be in a terminal.
                demo = harness.Proc("demo", ["setsid", *self.argv("--interval-ms", "100")],
                                    env=demo_env())
                try:
                    demo.wait_count(re.compile(r"^ *\d+\.\d{3} broker  \| "), 3, timeout=30)
                    interrupt(demo)
                    code = demo.wait_exit(TIMEOUT)
                finally:
                    demo.stop()
                lines, transcript = demo.lines(), demo.transcript()
                self.assertEqual(code, 0, transcript)
                self.assertEqual(self.summary(lines)[0], f"summary (stopped by {by})")
                self.assert_road(lines, transcript, 4)
                self.assert_left_nothing(lines, transcript)

    def test_a_road_that_fails_is_reported_as_failed(self):
        cases = [
            # (name, gateway binary, exit status, what the output must say)
            ("the gateway ends at once", "/bin/true", 1,
             ["summary (stopped by the gateway's exit)", "result: FAILED"]),
            ("the gateway does not exist", "/nonexistent/gateway", 2,
             ["demo: the gateway binary /nonexistent/gateway does not exist"]),
        ]
        for name, gateway, status, texts in cases:
            with self.subTest(name):
                code, lines, transcript = self.run_demo("--seconds", "3", gateway=gateway)
                self.assertEqual(code, status, transcript)
                for text in texts:
                    self.assertIn(text, transcript)
                if status == 1:
                    _, rows = self.summary(lines)
                    self.assertTrue(rows["broker delivered"].startswith("0 messages"), transcript)
                    self.assert_left_nothing(lines, transcript)
                self.assertEqual(orphans(), [], transcript)


if __name__ == "__main__":
    unittest.main(verbosity=2)
