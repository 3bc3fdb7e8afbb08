#!/usr/bin/env python3
"""A fast check of the fault suite's own judgement, without namespaces or peers: the back-off
and keep-alive bounds, and the analysis of the road, on made-up cases whose verdict is known.
Run: python3 tools/soak/selftest.py (a second or so)."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "e2e")]
import checks  # noqa: E402
import harness  # noqa: E402
import rules  # noqa: E402


class RulesTest(unittest.TestCase):
    def test_waits_match_a_series(self):
        cases = [
            # (waits between attempts, lowest and highest first step, the step found)
            ("exact doubling from 1 s", [1, 2, 4, 8], 0, None, 0),
            ("spread within 20 %", [0.85, 2.3, 3.3, 9.5], 0, None, 0),
            ("a series going on from step 2", [4.1, 7.9, 16.2], 0, None, 2),
            ("capped at 10 min", [480, 600, 700], 9, None, 9),
            ("too fast", [1, 1, 1], 0, None, None),
            ("too slow", [1, 5, 4], 0, None, None),
            ("going on, but not allowed to", [4, 8], 0, 0, None),
            # After a connection shorter than the reset time the series must go on from the
            # step the last outage reached: a restart (first attempt within a second) is not.
            ("going on after a short connection", [2.1, 3.9, 8.3], 1, 3, 1),
            ("restarted after a short connection", [0.4, 1.1, 2.0], 1, 3, None),
            ("restarted where the series stood at its first step", [0.5, 1.0], 0, 1, None),
            ("no waits at all", [], 0, 0, 0),
        ]
        for name, gaps, lo, hi, want in cases:
            with self.subTest(name):
                self.assertEqual(rules.match_series(gaps, 0.05, lo, hi), want)

    def test_most_attempts_grows_with_the_outage(self):
        # Within 0.5 s: the first attempt only (and its 3.1 retry); by 0.8 s a second one.
        self.assertEqual(rules.most_attempts(0.5, fallback=False), 1)
        self.assertEqual(rules.most_attempts(0.8, fallback=False), 2)
        self.assertEqual(rules.most_attempts(0.8 * 7, fallback=False), 4)  # 0.8 + 1.6 + 3.2
        self.assertEqual(rules.most_attempts(0.5), 2)

    def test_resume_bound(self):
        # Lost and back 10 s later: attempts are due by 0.8 * (1 + 2 + 4) = 5.6 s at the
        # earliest, so the wait in force may be step 3 (8 s, at most 9.6 s).
        self.assertAlmostEqual(rules.resume_bound(10, False),
                               rules.FIRST_AFTER_LOSS + 9.6 + rules.SLACK)
        self.assertGreater(rules.resume_bound(10, True), rules.resume_bound(10, False))
        self.assertGreater(rules.resume_bound(10, False, first_step=3),
                           rules.resume_bound(10, False))

    def test_keepalive_notice(self):
        self.assertEqual(rules.keepalive_notice(100.0), (140.0, 150.0))


class FakeGateway:
    def __init__(self, lines):
        self._lines = lines

    def timed_lines(self):
        return list(self._lines)


def frame_line(k, n=4):
    return "[DATA] [" + " ".join(str(v) for v in range(k * n, k * n + n - 1)) + "]"


def message(t, k, n=4, payload=None):
    body = payload if payload is not None else \
        json.dumps(list(range(k * n, k * n + n - 1)), separators=(",", ":")).encode()
    return (t, harness.TOPIC, body, 0, 0)


class RoadTest(unittest.TestCase):
    def judge(self, taken, delivered, windows):
        gw = FakeGateway([(float(k), frame_line(k)) for k in taken])
        report = checks.Report("t", "t")
        counts, lost = checks.road(report, gw, delivered, 4, windows)
        return {name: ok for name, ok, _ in report.checks}, counts, lost

    def test_verdicts(self):
        ten = list(range(10))
        cases = [
            # (name, delivered, windows, the checks that must fail)
            ("all delivered", [message(k + 0.1, k) for k in ten], [], set()),
            ("lost inside a window", [message(k + 0.1, k) for k in ten if k not in (4, 5)],
             [(3.5, 5.5)], set()),
            ("lost outside every window", [message(k + 0.1, k) for k in ten if k != 7],
             [(3.5, 5.5)], {"every frame taken outside the fault windows delivered"}),
            ("twice", [message(k + 0.1, k) for k in ten] + [message(11, 9)], [],
             {"no message delivered twice"}),
            ("out of order", [message(1, 0), message(2, 2), message(3, 1)] +
             [message(k + 0.1, k) for k in range(3, 10)], [], {"messages in order"}),
            ("merged frames", [message(k + 0.1, k) for k in ten if k != 3] +
             [message(12, 0, payload=b"[12,13,14,16,17,18]")], [(2.5, 3.5)],
             {"messages unaltered (each a frame the gateway took, QoS 0, retain clear)"}),
        ]
        for name, delivered, windows, failing in cases:
            with self.subTest(name):
                verdicts, _, _ = self.judge(ten, sorted(delivered, key=lambda m: m[0]), windows)
                self.assertEqual({n for n, ok in verdicts.items() if not ok}, failing)

    def test_losses_after_the_first_frame_delivered_after_a_reconnection(self):
        # Connected again at 3.0: frames 3 and 4 taken meanwhile may be lost; once frame 5
        # (the first taken after it) has arrived, every later one must, window or not.
        ten = list(range(10))
        cases = [
            ("lost before the reconnection", {2, 3}, True),
            ("the first frames after it dropped until one arrives", {3, 4}, True),
            ("one dropped after the first that arrived", {6}, False),
        ]
        for name, lost, ok in cases:
            with self.subTest(name):
                gw = FakeGateway([(float(k), frame_line(k)) for k in ten])
                report = checks.Report("t", "t")
                delivered = [message(k + 0.1, k) for k in ten if k not in lost]
                checks.road(report, gw, delivered, 4, [(1.5, 8.5)], settled=[3.0 + 0.5])
                verdicts = {n: v for n, v, _ in report.checks}
                self.assertEqual(verdicts["every frame taken outside the fault windows delivered"],
                                 ok)

    def test_a_frame_missing_on_the_device_side(self):
        verdicts, _, _ = self.judge([0, 1, 3], [message(0, 0), message(1, 1), message(3, 3)], [])
        self.assertFalse(verdicts["device frames decoded as sent"])

    def test_lost_frames_are_counted_per_window(self):
        _, counts, lost = self.judge(list(range(10)), [message(k, k) for k in (0, 1, 5, 9)],
                                     [(1.5, 4.5), (5.5, 8.5)])
        self.assertEqual([[k for _, k in w] for w in lost], [[2, 3, 4], [6, 7, 8]])
        self.assertEqual((counts["lost"], counts["lost_outside"]), (6, 0))


class FlatTest(unittest.TestCase):
    def rises(self, rss, warmup):
        report = checks.Report("t", "t")
        samples = [dict(rss=v, fds=9, threads=3) for v in rss]
        rises = checks.flat(report, samples, warmup)
        return rises["rss"], all(ok for _, ok, _ in report.checks)

    def test_memory(self):
        cases = [
            ("flat", [100, 100, 120, 110], 0, True),
            ("handed back and taken again", [200, 100, 190, 200], 0, True),
            ("a leak after the warm-up", [100, 100] + [100 + 10 * i for i in range(12)], 1, False),
            ("the first reconnection's allocation is warm-up", [100, 190, 190, 195], 1, True),
        ]
        for name, rss, warmup, ok in cases:
            with self.subTest(name):
                self.assertEqual(self.rises(rss, warmup)[1], ok)


class SpreadTest(unittest.TestCase):
    def test_drawn_waits_spread_and_fixed_ones_do_not(self):
        cases = [
            # (name, values, least, judged ok)
            ("first attempts drawn within a second", [0.1, 0.9, 0.45, 0.7, 0.2, 0.6], 0.15, True),
            ("first attempts all at once, seen by polling", [0.02, 0.05, 0.0, 0.08, 0.03, 0.01],
             0.15, False),
            ("first attempts all at one second", [1.0, 1.05, 0.98, 1.1, 1.02], 0.15, False),
            ("waits drawn within 20 % of their steps", [-0.15, 0.12, 0.02, -0.08, 0.18, -0.01],
             0.04, True),
            ("waits on their steps exactly", [0.01, -0.02, 0.0, 0.03, -0.01, 0.02], 0.04, False),
            ("too few to judge", [0.0, 0.0], 0.15, True),
        ]
        for name, values, least, ok in cases:
            with self.subTest(name):
                self.assertEqual(checks.spread(values, least, 5)[0], ok)


if __name__ == "__main__":
    unittest.main(verbosity=1)
