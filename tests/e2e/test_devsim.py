#!/usr/bin/env python3
"""The device simulator on its own, against a scripted gateway: what it sends, what it finds
wrong in a configuration sequence or in the replies, its command line and its exit status.
The gateway tests trust devsim's verdicts, so these make sure the verdicts can say no."""

import re
import signal
import socket
import struct
import subprocess
import threading
import time

import harness
from harness import CLASS_DATA, CLASS_HEARTBEAT, WAIT, config_sequence, frame, words

DEVSIM_FLAGS = [
    "--listen", "--config-timeout-ms", "--expect", "--log-config", "--heartbeat-ms",
    "--heartbeats", "--heartbeat-command", "--heartbeat-values", "--data-ms", "--count",
    "--values", "--data-command", "--pattern", "--burst", "--device-id", "--serial",
    "--duration-s", "--close-after", "--reply-timeout-ms", "--log-replies", "--help",
]


def gateway_reply(f):
    """What a correct gateway answers to heartbeat frame f: its own header, and with command 0
    the values up to the last two words."""
    w = words(f)
    return frame(w[4], w[5], w[6:-2] if w[5] == 0 else [])


class ScriptedGateway:
    """Connects to devsim, writes a configuration sequence, then answers heartbeats by a rule."""

    def __init__(self, port, sequence=None, answer=gateway_reply):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.answer = answer
        self.frames = []  # (class, command, device id, serial, values) as received
        self.reads = []  # byte counts of the reads that held frames
        self.eof = threading.Event()
        self._cond = threading.Condition()
        self.sock.sendall(b"".join(config_sequence(1, 5, 100, 2)) if sequence is None
                          else sequence)
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        buf = b""
        try:
            self.sock.settimeout(None)
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                self.reads.append(len(data))
                buf += data
                while len(buf) >= 8:
                    length = struct.unpack_from("<I", buf, 4)[0]
                    if len(buf) < length + 8:
                        break
                    f, buf = buf[:length + 8], buf[length + 8:]
                    w = words(f)
                    with self._cond:
                        self.frames.append((w[4], w[5], w[2], w[3], w[6:-1]))
                        self._cond.notify_all()
                    if w[4] == CLASS_HEARTBEAT and self.answer:
                        reply = self.answer(f)
                        if reply:
                            self.sock.sendall(reply)
        except OSError:
            pass
        self.close()  # as a gateway does at the end of the stream
        self.eof.set()
        with self._cond:
            self._cond.notify_all()

    def wait_frames(self, count, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.frames) < count and not self.eof.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self.frames)

    def data(self):
        return [f[4] for f in self.frames if f[0] == CLASS_DATA]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class DevsimTest(harness.GatewayTest):
    def session(self, *args, sequence=None, answer=gateway_reply):
        dev = self.start_devsim(*args)
        gw = ScriptedGateway(dev.port, sequence, answer)
        self.addCleanup(gw.close)
        return dev, gw

    def assert_result(self, dev, code, fragment=None):
        self.assert_exit(dev, code)
        summary = dev.summary()
        if code == 0:
            self.assertEqual(summary.get("result"), "ok", dev.transcript())
        else:
            self.assertTrue(summary.get("result", "").startswith("FAILED: "), dev.transcript())
            if fragment:
                self.assertIn(fragment, summary["result"], dev.transcript())
        return summary


class CommandLineTest(DevsimTest):
    def test_bad_flags_name_the_flag_and_the_value(self):
        cases = [
            (["--values", "abc"], "--values: bad value 'abc'"),
            (["--values", "4090"], "--values: bad value '4090'"),
            (["--heartbeat-ms", "-5"], "--heartbeat-ms: bad value '-5'"),
            (["--pattern", "sine"], "--pattern: bad value 'sine'"),
            (["--pattern", "fixed:4294967296"], "--pattern: bad value 'fixed:4294967296'"),
            (["--pattern", "random:"], "--pattern: bad value 'random:'"),
            (["--listen", "localhost"], "--listen: bad value 'localhost'"),
            (["--listen", "127.0.0.1:70000"], "--listen: bad value '127.0.0.1:70000'"),
            (["--expect", "channel=1,colour=2"], "unknown key 'colour'"),
            (["--expect", "delay=five"], "--expect: bad value 'delay=five'"),
            (["--burst", "0"], "--burst: bad value '0'"),
            (["--duration-s", "soon"], "--duration-s: bad value 'soon'"),
            (["--count=x"], "--count: bad value 'x'"),
            (["--close-after=yes"], "--close-after takes no value"),
            (["--heartbeat-ms"], "--heartbeat-ms needs a value"),
            (["--frobnicate"], "unknown option '--frobnicate'"),
        ]
        for args, fragment in cases:
            with self.subTest(" ".join(args)):
                r = subprocess.run([harness.binary("DEVSIM"), *args], capture_output=True,
                                   text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("devsim: "), r.stderr)
                self.assertIn(fragment, r.stderr)

    def test_help_documents_every_flag_and_the_exit_status(self):
        r = subprocess.run([harness.binary("DEVSIM"), "--help"], capture_output=True, text=True,
                           timeout=WAIT)
        self.assertEqual(r.returncode, 0)
        for flag in DEVSIM_FLAGS:
            self.assertIn(flag, r.stdout)
        # No flag the table lacks: the table stays the list that the next test holds devsim to.
        self.assertEqual(set(re.findall(r"--[a-z][a-z-]*", r.stdout)), set(DEVSIM_FLAGS))
        for pattern in ("counter", "ramp", "fixed:V", "random:SEED"):
            self.assertIn(pattern, r.stdout)
        for code in ("0 ", "1 ", "2 ", "64 "):
            self.assertIn("\n    " + code, r.stdout)

    def test_every_documented_flag_is_known(self):
        # "FLAG=?" is a bad value or a value a switch does not take, never an unknown option.
        for flag in DEVSIM_FLAGS:
            with self.subTest(flag):
                r = subprocess.run([harness.binary("DEVSIM"), flag + "=?"], capture_output=True,
                                   text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertTrue(r.stderr.startswith(f"devsim: {flag}"), r.stderr)
                self.assertNotIn("unknown option", r.stderr)

    def test_a_port_in_use_cannot_be_listened_on(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            r = subprocess.run([harness.binary("DEVSIM"), "--listen", f"127.0.0.1:{port}"],
                               capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"cannot listen on 127.0.0.1:{port}", r.stderr)


class ScheduleTest(DevsimTest):
    def test_patterns_give_the_documented_values(self):
        cases = [
            ("counter", 3, lambda k: [3 * k, 3 * k + 1, 3 * k + 2]),
            ("ramp", 3, lambda k: [k, k + 1, k + 2]),
            ("fixed:4294967295", 2, lambda k: [4294967295, 4294967295]),
        ]
        for pattern, n, values in cases:
            with self.subTest(pattern):
                dev, gw = self.session("--heartbeat-ms", "0", "--data-ms", "1", "--count", "4",
                                       "--values", str(n), "--pattern", pattern,
                                       "--device-id", "9", "--serial", "77", "--close-after")
                self.assert_result(dev, 0)
                gw.eof.wait(WAIT)
                self.assertEqual(gw.data(), [values(k) for k in range(4)])
                self.assertEqual({f[1:4] for f in gw.frames}, {(0, 9, 77)})
                self.assertEqual(dev.summary()["sent"],
                                 dict(heartbeats=0, data=4, values=4 * n, bytes=4 * (28 + 4 * n)))
                dev.stop()

    def test_random_values_repeat_with_their_seed(self):
        runs = {}
        for seed in ("7", "7", "8"):
            dev, gw = self.session("--heartbeat-ms", "0", "--data-ms", "0", "--count", "3",
                                   "--values", "50", "--pattern", "random:" + seed,
                                   "--close-after")
            self.assert_result(dev, 0)
            gw.eof.wait(WAIT)
            runs.setdefault(seed, []).append(gw.data())
            dev.stop()
        self.assertEqual(runs["7"][0], runs["7"][1])
        self.assertNotEqual(runs["7"][0], runs["8"][0])
        values = sum(runs["7"][0], [])
        self.assertGreater(len(set(values)), 140, "values should look random")
        self.assertGreater(max(values), 1 << 31, "values should use all 32 bits")

    def test_burst_hands_the_frames_over_in_one_write(self):
        dev, gw = self.session("--heartbeat-ms", "0", "--data-ms", "60000", "--count", "5",
                               "--burst", "5", "--values", "2", "--close-after")
        self.assert_result(dev, 0)
        gw.eof.wait(WAIT)
        self.assertEqual(gw.reads, [5 * 36])
        self.assertEqual(len(gw.data()), 5)

    def test_heartbeats_carry_their_number_and_command(self):
        dev, gw = self.session("--count", "0", "--heartbeat-ms", "1", "--heartbeats", "3",
                               "--heartbeat-values", "2", "--heartbeat-command", "4",
                               "--close-after")
        self.assert_result(dev, 0)
        gw.eof.wait(WAIT)
        self.assertEqual([f[:2] + (f[4],) for f in gw.frames],
                         [(CLASS_HEARTBEAT, 4, [k, k + 1]) for k in (1, 2, 3)])

    def test_the_schedule_ends_after_its_duration(self):
        dev, gw = self.session("--heartbeat-ms", "5", "--data-ms", "5", "--duration-s", "0.2",
                               "--close-after")
        start = time.monotonic()
        self.assert_result(dev, 0)
        self.assertLess(time.monotonic() - start, WAIT)
        sent = dev.summary()["sent"]
        self.assertGreater(sent["heartbeats"], 2)
        self.assertGreater(sent["data"], 2)
        self.assertEqual(dev.summary()["replies"]["matched"], sent["heartbeats"])

    def test_without_close_after_the_link_stays_open_until_a_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                dev, gw = self.session("--heartbeat-ms", "1", "--heartbeats", "3", "--count", "1")
                dev.wait_line("devsim: schedule done")
                gw.wait_frames(4)
                self.assertFalse(gw.eof.is_set())
                dev.send_signal(sig)
                summary = self.assert_result(dev, 0)
                self.assertEqual(summary["link"], "open at " + sig.name)
                self.assertEqual(summary["replies"],
                                 dict(received=3, matched=3, wrong=0, unanswered=0))
                dev.stop()


class VerdictTest(DevsimTest):
    def test_configuration_differences_name_the_frame_and_the_word(self):
        good = config_sequence(1, 5, 100, 2)

        def seq(**changes):
            frames = list(good)
            for index, f in changes.items():
                frames[int(index[1:])] = f
            return b"".join(frames)

        cases = [
            ("enable delay not increased by 10", seq(f2=frame(0x53, 0x30, [0, 5])),
             "channel=1,delay=5,range=100,step=2",
             "frame 3 (averaging enable delay 0x30) word 7 (enable delay + 10): got 5 "
             "(0x00000005), expected 15 (0x0000000f)"),
            ("sample range not the one asked for", seq(), "range=99",
             "frame 4 (averaging sample range 0x31) word 7 (sample range): got 100 "
             "(0x00000064), expected 99 (0x00000063)"),
            ("foreign device id", seq(f0=frame(0x53, 0x10, [1], device_id=6)), None,
             "frame 1 (system reset 0x10) word 2 (device id): got 6 (0x00000006), "
             "expected 5 (0x00000005)"),
            ("channel changes between frames", seq(f4=frame(0x53, 0x32, [2, 2])), None,
             "frame 5 (averaging step 0x32) word 6 (channel): got 2 (0x00000002), "
             "expected 1 (0x00000001)"),
            ("timer tick", seq(f6=frame(0x53, 0x34, [0, 99999999])), None,
             "frame 7 (averaging timer tick 0x34) word 7 (tick): got 99999999"),
            ("frames out of order", seq(f3=good[4], f4=good[3]), None,
             "frame 4 (averaging sample range 0x31) word 5 (command): got 50 (0x00000032), "
             "expected 49 (0x00000031)"),
            ("an extra value", seq(f0=frame(0x53, 0x10, [1, 0])), None,
             "frame 1 (system reset 0x10): 36 bytes, expected 32"),
            ("wrong end marker", seq()[:-4] + b"\x04\x00\x00\x00", None,
             "frame 7 (averaging timer tick 0x34) word 8 (ETX): got 4"),
        ]
        for name, sequence, expect, problem in cases:
            with self.subTest(name):
                args = ["--heartbeat-ms", "0", "--count", "0", "--close-after"]
                if expect:
                    args += ["--expect", expect]
                dev, gw = self.session(*args, sequence=sequence)
                summary = self.assert_result(dev, 1, "configuration sequence not as expected")
                self.assertTrue(summary["configuration"].startswith("NOT as expected"))
                self.assertIn("devsim: configuration differs: " + problem,
                              "\n".join(dev.lines()))
                dev.stop()

    def test_a_short_sequence_is_incomplete(self):
        dev, gw = self.session("--heartbeat-ms", "0", "--count", "0", "--close-after",
                               "--config-timeout-ms", "200",
                               sequence=b"".join(config_sequence(1, 5, 100, 2)[:6]))
        summary = self.assert_result(dev, 1, "configuration sequence incomplete")
        self.assertTrue(summary["configuration"].startswith("incomplete (6 of 7 frames)"))

    def test_the_right_sequence_is_reported_with_its_settings(self):
        dev, gw = self.session("--heartbeat-ms", "0", "--count", "0", "--close-after",
                               "--expect", "channel=1,delay=5,range=100,step=2",
                               sequence=b"".join(config_sequence(1, 5, 100, 2)))
        summary = self.assert_result(dev, 0)
        self.assertEqual(summary["configuration"],
                         "as expected: channel 1, enable delay 5 (sent 15), sample range 100, "
                         "step 2")

    def test_wrong_and_missing_replies_fail_the_run(self):
        def foreign_id(f):
            w = words(f)
            return frame(w[4], w[5], w[6:-2], device_id=9)

        def every_value(f):  # echoes the last value too
            w = words(f)
            return frame(w[4], w[5], w[6:-1])

        def twice(f):
            return gateway_reply(f) * 2

        cases = [
            ("device id of the device", foreign_id,
             dict(received=3, matched=0, wrong=3, unanswered=0), "word 2 (device id)"),
            ("the last value echoed", every_value,
             dict(received=3, matched=0, wrong=3, unanswered=0), "40 bytes, expected 36"),
            ("no replies", lambda f: None,
             dict(received=0, matched=0, wrong=0, unanswered=3), None),
            ("two replies for each heartbeat", twice,
             dict(received=6, matched=3, wrong=3, unanswered=0),
             "no heartbeat waits for a reply"),
        ]
        for name, answer, replies, detail in cases:
            with self.subTest(name):
                # Heartbeats far enough apart that each reply comes before the next heartbeat.
                dev, gw = self.session("--count", "0", "--heartbeat-ms", "50", "--heartbeats",
                                       "3", "--heartbeat-values", "3", "--close-after",
                                       "--reply-timeout-ms", "300", answer=answer)
                summary = self.assert_result(dev, 1)
                self.assertEqual(summary["replies"], replies, dev.transcript())
                if detail:
                    self.assertIn(detail, "\n".join(dev.lines()))
                dev.stop()

    def test_a_gateway_that_leaves_early_fails_a_finite_schedule(self):
        dev, gw = self.session("--count", "0", "--heartbeat-ms", "20", "--heartbeats", "50")
        gw.wait_frames(2)
        gw.close()
        summary = self.assert_result(dev, 1, "ended the link before the schedule was done")
        self.assertRegex(summary["link"], r"^(closed|reset) by the gateway$")


if __name__ == "__main__":
    harness.main()
