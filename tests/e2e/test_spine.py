#!/usr/bin/env python3
"""The gateway's device side end to end: start-up, configuration sequence, heartbeat replies,
data frames, the frame stream, the end of the link and signals. The device is devsim; the
scripted device is used only where exact chunk boundaries matter."""

import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import termios
import threading
import time

import harness
from test_service import NotifySocket
from harness import (CLASS_DATA, CLASS_HEARTBEAT, CLASS_SET, EOF_LINE, HEARTBEAT_LINE,
                     INTERRUPT_LINE, STARTUP_LINES, config_sequence, decimal_bytes, frame,
                     startup_lines)


def data_line(values):
    return "[DATA] [" + " ".join(str(v) for v in values) + "]"


class SpineTest(harness.GatewayTest):
    def devsim_and_gateway(self, *devsim_args, **settings):
        dev = self.start_devsim(*devsim_args)
        self.site.write_all(dev.port, **settings)
        return dev, self.start_gateway()

    def after_startup(self, gw, port, **settings):
        """The device-side lines after start-up, once start-up was exactly as it must be."""
        lines = gw.device_lines()
        self.assertEqual(lines[:STARTUP_LINES], startup_lines(port, **settings), gw.transcript())
        return lines[STARTUP_LINES:]

    def assert_devsim_ok(self, dev, link=None):
        self.assert_exit(dev, 0)
        summary = dev.summary()
        self.assertEqual(summary.get("result"), "ok", dev.transcript())
        if link:
            self.assertEqual(summary.get("link"), link, dev.transcript())
        return summary


class StartupTest(SpineTest):
    def test_startup_prints_exactly_the_settings_and_frames(self):
        self.start_broker()  # with the broker up the cloud side adds no line
        dev, gw = self.devsim_and_gateway("--expect", "channel=1,delay=5,range=100,step=2",
                                          "--heartbeat-ms", "0", "--count", "0", "--log-config")
        dev.wait_line("devsim: configuration as expected")
        gw.wait_started()
        gw.send_signal(signal.SIGINT)
        self.assert_exit(gw, 0)

        port = dev.port
        expected = startup_lines(port) + [INTERRUPT_LINE]
        lines = gw.lines()
        self.assertEqual(lines[:len(expected)], expected, gw.transcript())
        # The receive task may still report the read that the shutdown broke.
        self.assertTrue(all(l.startswith("Error: ") for l in lines[len(expected):]),
                        gw.transcript())
        self.assertLessEqual(len(lines) - len(expected), 1, gw.transcript())
        self.assertTrue(gw.raw().endswith(b"\n"), "the last line has no newline")
        self.assertEqual(gw.lines("err"), [], gw.transcript())
        # The frames as the device must see them, written down byte by byte.
        self.assertEqual(lines[2], "DATA:  [2 0 0 0 24 0 0 0 5 0 0 0 0 0 0 0 83 0 0 0 16 0 0 0 "
                                   "1 0 0 0 3 0 0 0]")
        frame3 = bytes.fromhex("02000000 1C000000 05000000 00000000 53000000 30000000 "
                               "00000000 0F000000 03000000")
        self.assertEqual(lines[6], "DATA:  " + decimal_bytes(frame3))
        # What reached the device: the seven frames, 248 bytes, as devsim took them off the link
        # (a byte more or less would put its frames out of step and fail its verdict).
        wire = b"".join(bytes.fromhex(l.rsplit(": ", 1)[1]) for l in dev.lines()
                        if l.startswith("devsim: config frame "))
        self.assertEqual(wire, b"".join(config_sequence(1, 5, 100, 2)), dev.transcript())
        self.assertEqual(len(wire), 248)
        self.assert_devsim_ok(dev, link="closed by the gateway")

    def test_settings_reach_the_device(self):
        # (settings file, what the [Config] line and the frames carry, what devsim must find)
        cases = [
            ("only ip, port and channel",
             lambda p: {"ip": "127.0.0.1", "port": p, "channel": 3},
             dict(delay=0, sample_range=0, step=0, channel=3),
             "channel=3,delay=0,range=0,step=0",
             "channel 3, enable delay 0 (sent 10), sample range 0, step 0"),
            ("keys in other letter case",
             lambda p: {"IP": "127.0.0.1", "Port": p, "CHANNEL": 2, "EnableDelayVal": 7,
                        "SAMPLERANGEVAL": 50, "avgstepval": 4},
             dict(delay=7, sample_range=50, step=4, channel=2),
             "channel=2,delay=7,range=50,step=4",
             "channel 2, enable delay 7 (sent 17), sample range 50, step 4"),
            ("negative values are sent as their low 32 bits",
             lambda p: {"ip": "127.0.0.1", "port": p, "enableDelayVal": -3,
                        "sampleRangeVal": 100, "avgStepVal": -1, "channel": 1},
             dict(delay=-3, sample_range=100, step=-1, channel=1),
             "channel=1,delay=-3,range=100,step=-1",
             "channel 1, enable delay 4294967293 (-3) (sent 7), sample range 100, "
             "step 4294967295 (-1)"),
            ("unknown keys are ignored",
             lambda p: {"ip": "127.0.0.1", "port": p, "site": "north", "enableDelayVal": 5,
                        "sampleRangeVal": 100, "avgStepVal": 2, "channel": 1, "extra": [1]},
             dict(delay=5, sample_range=100, step=2, channel=1),
             "channel=1,delay=5,range=100,step=2",
             "channel 1, enable delay 5 (sent 15), sample range 100, step 2"),
        ]
        for name, settings, shown, expect, report in cases:
            with self.subTest(name):
                dev = self.start_devsim("--expect", expect, "--heartbeat-ms", "0", "--count", "0",
                                        "--close-after")
                self.site.write_all(dev.port)
                self.site.write_config_text(json.dumps(settings(dev.port)))
                gw = self.start_gateway()
                self.assert_exit(gw, 1)
                self.assertEqual(self.after_startup(gw, dev.port, **shown), [EOF_LINE])
                self.assert_devsim_ok(dev)
                self.assertIn("devsim: configuration received: " + report, dev.lines())
                dev.stop()
                gw.stop()


class FatalStopTest(SpineTest):
    def test_bad_settings_file_stops_with_status_2(self):
        not_found = "open ./config.json: no such file or directory"
        cases = [
            # (name, content of ./config.json or None, stdout prefix, check of the error text)
            ("missing", None, "[MAIN] Not found file Error: ", lambda e: e == not_found),
            ("a directory", "DIR", "[MAIN] Not found file Error: ",
             lambda e: "./config.json" in e),
            ("invalid JSON", '{"ip": "127.0.0.1", "port": ', "[MAIN] Unmarshal Error: ",
             lambda e: e.startswith("./config.json: ")),
            ("port as text", '{"ip": "127.0.0.1", "port": "5001", "channel": 1}',
             "[MAIN] Unmarshal Error: ", lambda e: re.search(r"\bport\b", e)),
            ("port with a fraction", '{"ip": "127.0.0.1", "port": 5001.5}',
             "[MAIN] Unmarshal Error: ", lambda e: re.search(r"\bport\b", e)),
            ("ip as a number", '{"ip": 127, "port": 5001}', "[MAIN] Unmarshal Error: ",
             lambda e: re.search(r"\bip\b", e)),
            ("top level is a list", '[{"ip": "127.0.0.1", "port": 5001}]',
             "[MAIN] Unmarshal Error: ", lambda e: "./config.json" in e),
        ]
        for name, content, prefix, check in cases:
            with self.subTest(name):
                path = self.site.work("config.json")
                if os.path.isdir(path):
                    os.rmdir(path)
                elif os.path.exists(path):
                    os.remove(path)
                if content == "DIR":
                    os.mkdir(path)
                elif content is not None:
                    self.site.write_config_text(content)
                gw = self.start_gateway()
                self.assert_exit(gw, 2)
                lines = gw.lines()
                self.assertEqual(len(lines), 1, gw.transcript())
                self.assertTrue(lines[0].startswith(prefix), gw.transcript())
                error = lines[0][len(prefix):]
                self.assertTrue(check(error), f"error text {error!r}\n{gw.transcript()}")
                self.assert_fatal(gw, lines, error)
                gw.stop()

    def test_unreachable_device_stops_with_status_2(self):
        cases = [
            ("nothing listens on the port", "127.0.0.1", harness.free_port()),
            ("the host name does not resolve", "device.invalid", 5001),
        ]
        for name, host, port in cases:
            with self.subTest(name):
                self.site.write_all(port, ip=host)
                gw = self.start_gateway()
                self.assert_exit(gw, 2)
                lines = gw.lines()
                self.assertEqual(len(lines), 1, gw.transcript())
                self.assertTrue(lines[0].startswith("Error connecting: "), gw.transcript())
                error = lines[0][len("Error connecting: "):]
                self.assertTrue(error.strip(), gw.transcript())
                self.assertIn(host, error, "the error must say which device it could not reach")
                self.assert_fatal(gw, lines)
                self.assertIn(host, gw.lines("err")[0], gw.transcript())
                gw.stop()


class ReceiveTest(SpineTest):
    def test_heartbeats_are_answered_with_the_gateway_header(self):
        # devsim sends heartbeats with device id 9 and serial 77; replies carry 5 and 0.
        cases = [
            # Values run up to the last two words: the one before ETX is not echoed.
            ("command 0 keeps the values but the last", "0", 3,
             lambda k: frame(CLASS_HEARTBEAT, 0, [k, k + 1])),
            ("command 0 with one value", "0", 1, lambda k: frame(CLASS_HEARTBEAT, 0, [])),
            ("command 0 without values", "0", 0, lambda k: frame(CLASS_HEARTBEAT, 0, [])),
            ("a non-zero command drops the values", "1", 3,
             lambda k: frame(CLASS_HEARTBEAT, 1, [])),
        ]
        for name, command, nvalues, reply in cases:
            with self.subTest(name):
                dev, gw = self.devsim_and_gateway(
                    "--heartbeat-ms", "5", "--heartbeats", "4", "--heartbeat-command", command,
                    "--heartbeat-values", str(nvalues), "--count", "0", "--device-id", "9",
                    "--serial", "77", "--close-after", "--log-replies")
                self.assert_exit(gw, 1)
                self.assertEqual(self.after_startup(gw, dev.port),
                                 [HEARTBEAT_LINE] * 4 + [EOF_LINE])
                summary = self.assert_devsim_ok(dev)
                self.assertEqual(summary["replies"],
                                 dict(received=4, matched=4, wrong=0, unanswered=0))
                replies = [l.split()[-1] for l in dev.lines()
                           if re.match(r"devsim: reply \d+ ", l)]
                self.assertEqual(replies, [reply(k).hex() for k in range(1, 5)])
                dev.stop()
                gw.stop()

    def test_data_frames_are_printed(self):
        # The values are words 6 up to the last two words: a frame of n values shows n - 1.
        cases = [
            ("counter values", ["--values", "4", "--count", "4", "--pattern", "counter"],
             [data_line([4 * k, 4 * k + 1, 4 * k + 2]) for k in range(4)]),
            ("largest word", ["--values", "3", "--count", "2", "--pattern", "fixed:4294967295"],
             [data_line([4294967295, 4294967295])] * 2),
            ("non-zero command shows no values",
             ["--values", "4", "--count", "3", "--data-command", "2"], ["[DATA] []"] * 3),
            ("one value is too few", ["--values", "1", "--count", "2"], ["[DATA] []"] * 2),
            ("no values", ["--values", "0", "--count", "2"], ["[DATA] []"] * 2),
            ("many values", ["--values", "1000", "--count", "2", "--pattern", "ramp"],
             [data_line(range(k, k + 999)) for k in range(2)]),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                dev, gw = self.devsim_and_gateway("--heartbeat-ms", "0", "--data-ms", "2",
                                                  *args, "--close-after")
                self.assert_exit(gw, 1)
                self.assertEqual(self.after_startup(gw, dev.port), expected + [EOF_LINE])
                self.assert_devsim_ok(dev)
                dev.stop()
                gw.stop()

    def test_bursts_larger_than_one_read_come_out_whole_and_in_order(self):
        cases = [
            # 3000 frames of 44 bytes in one write: about eight reads, most of them cut a frame.
            ("one write of 3000 data frames", ["--burst", "3000", "--count", "3000"], 0),
            ("bursts of 700 frames with heartbeats between them",
             ["--burst", "700", "--count", "3000", "--data-ms", "2", "--heartbeat-ms", "1",
              "--heartbeats", "20"], 20),
        ]
        for name, args, heartbeats in cases:
            with self.subTest(name):
                dev, gw = self.devsim_and_gateway(
                    "--heartbeat-ms", "0", "--values", "4", "--data-ms", "0", "--pattern",
                    "counter", *args, "--close-after", "--reply-timeout-ms", "30000")
                self.assert_exit(gw, 1, timeout=30)
                lines = self.after_startup(gw, dev.port)
                self.assertEqual(lines[-1], EOF_LINE)
                data = [l for l in lines if l.startswith("[DATA]")]
                expected = [data_line([4 * k, 4 * k + 1, 4 * k + 2]) for k in range(3000)]
                self.assertEqual(len(data), len(expected), "data frames lost or added")
                self.assertEqual(data, expected)
                self.assertEqual(lines.count(HEARTBEAT_LINE), heartbeats)
                self.assertEqual(len(lines), 3000 + heartbeats + 1, "unexpected lines")
                summary = self.assert_devsim_ok(dev)
                self.assertEqual(summary["replies"]["matched"], heartbeats)
                dev.stop()
                gw.stop()

    def test_chunks_are_decoded_frame_by_frame(self):
        foreign = dict(device_id=9, serial=7)
        hb = frame(CLASS_HEARTBEAT, 0, [], **foreign)
        d1 = frame(CLASS_DATA, 0, [10, 11, 12], **foreign)
        d2 = frame(CLASS_DATA, 0, [20, 21, 22, 23], **foreign)
        hb_reply = frame(CLASS_HEARTBEAT, 0, [])
        hb2 = frame(CLASS_HEARTBEAT, 0, [7, 8], **foreign)  # 10 kept bytes + these: no ETX
        # Each case: writes of the device, each with the replies and lines it must cause.
        cases = [
            ("a lone 26-byte heartbeat chunk with command 1 is decoded as it came",
             [(frame(CLASS_HEARTBEAT, 1, [0xAABBCCDD], **foreign)[:26],
               frame(CLASS_HEARTBEAT, 1, []), [HEARTBEAT_LINE])]),
            ("a heartbeat with values keeps them under the gateway's own header",
             [(frame(CLASS_HEARTBEAT, 0, [0xDEADBEEF, 1, 2], device_id=9, serial=77),
               frame(CLASS_HEARTBEAT, 0, [0xDEADBEEF, 1]), [HEARTBEAT_LINE])]),
            ("two heartbeats in one write get two replies",
             [(hb + hb, hb_reply + hb_reply, [HEARTBEAT_LINE] * 2)]),
            ("two data frames in one write are two lines",
             [(d1 + d2, b"", [data_line([10, 11]), data_line([20, 21, 22])])]),
            ("a heartbeat and a data frame in one write",
             [(hb + d1, hb_reply, [HEARTBEAT_LINE, data_line([10, 11])])]),
            ("a frame cut twice is completed over three writes",
             [(d1 + d2[:10], b"", [data_line([10, 11])]),
              (d2[10:30], b"", []),
              (d2[30:] + hb, hb_reply, [data_line([20, 21, 22]), HEARTBEAT_LINE])]),
            ("kept bytes that a new write completes wrongly are dropped, the new write is read",
             [(d1 + d2[:10], b"", [data_line([10, 11])]),
              (hb2, frame(CLASS_HEARTBEAT, 0, [7]), [HEARTBEAT_LINE])]),
            ("a setting frame from the device is ignored",
             [(frame(CLASS_SET, 0x10, [1], **foreign), b"", [])]),
            ("an unknown class is ignored", [(frame(0x99, 0, [1, 2], **foreign), b"", [])]),
        ]
        # A read may end anywhere in a frame, also inside its first two words or before ETX.
        for cut in (2, 6, 10, 24, 40):
            cases.append((f"a frame cut at byte {cut} after a whole one is completed",
                          [(d1 + d2[:cut], b"", [data_line([10, 11])]),
                           (d2[cut:], b"", [data_line([20, 21, 22])])]))
        # A last heartbeat with a value of its own: its reply and line come after everything
        # the case caused, so nothing extra can hide behind the end of the case.
        probe = frame(CLASS_HEARTBEAT, 0, [0xC0FFEE, 0], **foreign)
        probe_reply = frame(CLASS_HEARTBEAT, 0, [0xC0FFEE])
        for name, writes in cases:
            with self.subTest(name):
                dev = self.scripted_device()
                self.site.write_all(dev.port)
                gw = self.start_gateway()
                dev.accept()
                self.assertEqual(dev.read_config(), b"".join(config_sequence(1, 5, 100, 2)))
                gw.wait_started()
                expected_lines = []
                for data, reply, lines in writes:
                    dev.send(data)
                    self.assertEqual(dev.recv_exact(len(reply)).hex(), reply.hex())
                    expected_lines += lines
                    gw.wait_count(lambda l: not l.startswith(harness.CLOUD_PREFIXES),
                                  STARTUP_LINES + len(expected_lines))
                dev.send(probe)
                self.assertEqual(dev.recv_exact(len(probe_reply)).hex(), probe_reply.hex())
                gw.wait_count(HEARTBEAT_LINE, expected_lines.count(HEARTBEAT_LINE) + 1)
                self.assertEqual(self.after_startup(gw, dev.port),
                                 expected_lines + [HEARTBEAT_LINE])
                gw.send_signal(signal.SIGINT)
                self.assert_exit(gw, 0)
                dev.close()
                gw.stop()


class LinkEndTest(SpineTest):
    def test_device_closing_the_link_ends_with_status_1(self):
        dev, gw = self.devsim_and_gateway("--heartbeat-ms", "0", "--count", "0", "--close-after")
        self.assert_exit(gw, 1)
        self.assertEqual(self.after_startup(gw, dev.port), [EOF_LINE])
        self.assertEqual(gw.lines("err"), [], gw.transcript())
        self.assert_devsim_ok(dev, link="closed by devsim")

    def test_failed_writes_are_reported_and_never_end_the_gateway(self):
        # The gateway is held at its first line while the device resets the link, so every
        # frame of the sequence meets a reset connection.
        dev = self.scripted_device()
        self.site.write_all(dev.port)
        gw = self.start_gateway(hold_stdout=True)
        dev.accept()
        dev.close(reset=True)
        harness.wait_tcp_gone(dev.port)
        gw.release_stdout()
        code = gw.wait_exit()
        self.assertNotEqual(code, -signal.SIGPIPE, "a write to the reset link raised SIGPIPE")
        self.assertEqual(code, 1, gw.transcript())
        lines = gw.device_lines()
        self.assertEqual(lines[:2], startup_lines(dev.port)[:2], gw.transcript())
        sequence = lines[2:2 + 3 * 7]
        for i, f in enumerate(config_sequence(1, 5, 100, 2)):
            self.assertEqual(sequence[3 * i], "DATA:  " + decimal_bytes(f), gw.transcript())
            self.assertRegex(sequence[3 * i + 1], r"^\[Reset\] Erorr:  \S", gw.transcript())
            self.assertEqual(sequence[3 * i + 2], "[VALUE] Send!! ", gw.transcript())
        rest = lines[2 + 3 * 7:]
        self.assertEqual(len(rest), 1, gw.transcript())
        self.assertRegex(rest[0], r"^Error:  \S", gw.transcript())


class StalledDeviceTest(SpineTest):
    def test_a_device_that_stops_reading_is_read_and_published_on(self):
        # The device never reads: its window closes after a few KiB, the gateway's small send
        # buffer fills, then its backlog of replies; from there replies are dropped. Its frames
        # must still be read and published, each one.
        harness.small_tcp_buffers(self)
        broker = self.start_broker()
        sub = self.start_subscriber()
        notify = NotifySocket()
        self.addCleanup(notify.close)
        dev = self.scripted_device()
        dev.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.site.write_all(dev.port)
        gw = self.start_gateway(env=harness.clean_env(NOTIFY_SOCKET=notify.path))
        dev.accept()
        broker.wait_client(harness.CLIENT_ID)
        frames = 150
        for k in range(frames):
            dev.send(frame(CLASS_HEARTBEAT, 0, [k] * 1000) + frame(CLASS_DATA, 0, [k, 0]))
            time.sleep(0.002)  # a device's pace, not a wait for the gateway
        got = sub.wait_messages(frames, timeout=3 * harness.WAIT)
        self.assertEqual(got, [(harness.TOPIC, f"[{k}]".encode()) for k in range(frames)])
        gw.wait_count(HEARTBEAT_LINE, frames)
        notify.wait_status(rf"^device 127\.0\.0\.1:{dev.port} connected, not reading since "
                           r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d; broker broker\.test:8883 connected")
        gw.send_signal(signal.SIGINT)
        self.assert_exit(gw, 0)
        lines = gw.lines()
        # One line for the replies dropped, not one a reply.
        self.assertEqual([l for l in lines if l.startswith("[Send] ")],
                         [f"[Send] Erorr:  write to 127.0.0.1:{dev.port}: the device is not "
                          "reading; heartbeat replies are dropped"], gw.transcript())
        self.assertEqual(lines[-1], INTERRUPT_LINE, gw.transcript())


class SignalTest(SpineTest):
    def test_interrupt_ends_with_status_0(self):
        cases = [
            ("while the receive task waits for the device", ["--heartbeat-ms", "0", "--count", "0"],
             0),
            ("while frames flow", ["--heartbeat-ms", "2", "--data-ms", "1"], 20),
        ]
        for name, args, wait_frames in cases:
            with self.subTest(name):
                dev, gw = self.devsim_and_gateway(*args)
                gw.wait_started()
                if wait_frames:
                    gw.wait_count(HEARTBEAT_LINE, wait_frames)
                    gw.wait_count(re.compile(r"^\[DATA\] "), wait_frames)
                gw.send_signal(signal.SIGINT)
                self.assert_exit(gw, 0)
                lines = gw.device_lines()
                i = lines.index(INTERRUPT_LINE)
                self.assertEqual(lines[:STARTUP_LINES], startup_lines(dev.port))
                frame_line = lambda l: l == HEARTBEAT_LINE or l.startswith("[DATA] [")
                self.assertTrue(all(frame_line(l) for l in lines[STARTUP_LINES:i]),
                                gw.transcript())
                # The receive task runs on while the process ends: it may finish the chunk at
                # hand and report the read that the closed link broke, nothing else.
                after = lines[i + 1:]
                self.assertTrue(all(frame_line(l) or l.startswith("Error: ") for l in after),
                                gw.transcript())
                self.assertLessEqual(sum(l.startswith("Error: ") for l in after), 1,
                                     gw.transcript())
                self.assertEqual(gw.lines("err"), [], gw.transcript())
                self.assert_devsim_ok(dev)
                self.assertRegex(dev.summary()["link"], r"^(closed|reset) by the gateway$")
                dev.stop()
                gw.stop()

    def test_terminating_signals_end_at_once_without_a_line(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                dev, gw = self.devsim_and_gateway("--heartbeat-ms", "2", "--count", "0")
                gw.wait_count(HEARTBEAT_LINE, 3)
                gw.send_signal(sig)
                self.assert_exit(gw, -sig)
                self.assertNotIn(INTERRUPT_LINE, gw.lines(), gw.transcript())
                self.assertEqual(gw.lines("err"), [], gw.transcript())
                dev.wait_line(re.compile(r"^devsim: link (closed|reset) by the gateway$"))
                dev.stop()
                gw.stop()

    def test_other_signals_are_ignored(self):
        dev, gw = self.devsim_and_gateway("--heartbeat-ms", "2", "--count", "0")
        gw.wait_count(HEARTBEAT_LINE, 3)
        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
            gw.send_signal(sig)
        # Heartbeats that devsim sends after the signals are still answered.
        seen = len(gw.lines())
        gw.wait_line(HEARTBEAT_LINE, start=seen)
        gw.wait_count(HEARTBEAT_LINE, gw.lines().count(HEARTBEAT_LINE) + 3)
        self.assertTrue(gw.running(), gw.transcript())
        gw.send_signal(signal.SIGINT)
        self.assert_exit(gw, 0)
        self.assertIn(INTERRUPT_LINE, gw.lines())
        self.assert_devsim_ok(dev, link="closed by the gateway")


class ShutdownTest(SpineTest):
    def test_nothing_is_printed_after_the_interrupt_line(self):
        # Heartbeats and bursts of data frames as fast as devsim sends them, so that the receive
        # task is in the middle of a chunk, a reply or a failed publish when the interrupt comes.
        for run in range(5):
            with self.subTest(run=run):
                dev, gw = self.devsim_and_gateway("--heartbeat-ms", "1", "--data-ms", "0",
                                                  "--burst", "20", "--values", "4")
                gw.wait_count(HEARTBEAT_LINE, 3)
                gw.wait_count(re.compile(r"^\[DATA\] "), 100 + 200 * run)
                gw.send_signal(signal.SIGINT)
                self.assert_exit(gw, 0)
                lines = gw.lines()
                self.assertEqual(lines[-1], INTERRUPT_LINE, gw.transcript())
                self.assertEqual(lines.count(INTERRUPT_LINE), 1, gw.transcript())
                self.assertTrue(gw.raw().endswith(INTERRUPT_LINE.encode() + b"\n"))
                self.assertEqual(gw.lines("err"), [], gw.transcript())
                dev.stop()
                gw.stop()


class PausableGateway:
    """The gateway with a reader of its stdout that can stop reading, start again, or close the
    pipe; lines are kept as they are read."""

    def __init__(self, test, site, nonblocking_stdout=False):
        setup = (lambda: os.set_blocking(1, False)) if nonblocking_stdout else None
        self.popen = subprocess.Popen([harness.binary("GATEWAY")], cwd=site.workdir,
                                      env=harness.clean_env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      preexec_fn=setup)
        test.addCleanup(self.stop)
        self._reading = threading.Event()
        self._reading.set()
        self._parked = threading.Event()
        self._cond = threading.Condition()
        self._lines = []
        self._raw = bytearray()
        self._err = bytearray()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        while True:
            if not self._reading.is_set():
                self._parked.set()
                self._reading.wait()
                self._parked.clear()
                if self.popen.stdout.closed:
                    return
            raw = self.popen.stdout.readline()
            if not raw:
                return
            with self._cond:
                self._raw += raw
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def _read_err(self):
        self._err += self.popen.stderr.read()

    def pause(self):
        """Stops reading after the line at hand (returns once the reader has stopped)."""
        self._reading.clear()
        if not self._parked.wait(harness.WAIT):
            raise AssertionError("the stdout reader did not stop: no line came")

    def resume(self):
        self._reading.set()

    def close_stdout(self):
        """Stops reading and closes the read end of the pipe."""
        self.pause()
        self.popen.stdout.close()

    def unread_bytes(self):
        """What the gateway has written to the pipe that nobody has read yet."""
        buf = bytearray(4)
        fcntl.ioctl(self.popen.stdout.fileno(), termios.FIONREAD, buf)
        return int.from_bytes(buf, "little")

    def lines(self):
        with self._cond:
            return list(self._lines)

    def wait_count(self, match, count, timeout=harness.WAIT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(map(match, self._lines)) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fewer than {count} matching lines within {timeout} s:"
                                         f"\n{self.transcript()}")
                self._cond.wait(left)

    def wait_exit(self, timeout=harness.WAIT):
        try:
            code = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"gateway still running after {timeout} s\n"
                                 f"{self.transcript()}") from None
        self._err_reader.join(timeout)
        if self._reading.is_set():
            self._reader.join(timeout)
        return code

    def transcript(self):
        return ("gateway stdout:\n" + "\n".join("  | " + l for l in self.lines()) +
                "\ngateway stderr:\n  ! " + self._err.decode("utf-8", "replace"))

    def stop(self):
        if self.popen.poll() is None:
            self.popen.kill()
        self.popen.wait(harness.WAIT)
        self.resume()
        self._reader.join(harness.WAIT)
        self._err_reader.join(harness.WAIT)
        self.popen.stdout.close()
        self.popen.stderr.close()


def _proc_status(pid):
    """The fields of /proc/PID/status; empty once the process is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(l.rstrip("\n").split(":\t", 1) for l in f if ":\t" in l)
    except FileNotFoundError:
        return {}
    return {} if fields.get("State", "").startswith("Z") else fields


def interrupt_taken(pid):
    """The process has taken SIGINT from its pending set (or is gone)."""
    status = _proc_status(pid)
    return not status or not int(status["ShdPnd"], 16) & (1 << (signal.SIGINT - 1))


def asleep(pid):
    """The process sleeps (waits for something), or is gone."""
    status = _proc_status(pid)
    return not status or status["State"].startswith("S")


class StdoutTest(SpineTest):
    """What a reader of the gateway's stdout that stops, or goes away, does to the gateway."""

    def wait_stdout_full(self, gw):
        """Waits until the gateway writes nothing more to a pipe that is not read; returns the
        bytes it holds."""
        def full():
            held = gw.unread_bytes()
            time.sleep(0.3)
            return held if held >= 4096 and gw.unread_bytes() == held else None
        return harness.wait_until(full, "the gateway's stdout full")

    def test_a_stdout_that_is_not_read_holds_up_only_the_receive_task(self):
        # 200 values a frame: the pipe fills within a fraction of a second once nobody reads it.
        values = 200
        broker = self.start_broker()
        dev = self.start_devsim("--heartbeat-ms", "20", "--data-ms", "5", "--values",
                                str(values), "--pattern", "counter", "--reply-timeout-ms",
                                "60000")
        self.site.write_all(dev.port)
        gw = PausableGateway(self, self.site)
        broker.wait_client(harness.CLIENT_ID)
        is_data = lambda l: l.startswith("[DATA] ")
        gw.wait_count(is_data, 5)
        gw.pause()

        def stalled():
            # The pipe is full (the gateway writes nothing more to it) and the device's frames
            # pile up unread.
            held = gw.unread_bytes()
            time.sleep(0.3)
            if held < 4096 or gw.unread_bytes() != held:
                return None
            if not any(s["remote"][1] == dev.port and s["state"] == "01" and s["rx"] > 0
                       for s in harness.tcp_sockets()):
                return None
            return held

        held = harness.wait_until(stalled, "the gateway held up by its stdout")
        # The rest of the loop runs on: the MQTT client notices that the broker went away and
        # connects again, all while stdout is still not read.
        broker.restart()
        broker.wait_client(harness.CLIENT_ID, timeout=3 * harness.WAIT)
        self.assertEqual(gw.unread_bytes(), held, "the receive task went on printing")
        sub = self.start_subscriber()
        gw.resume()
        # The road goes on where it stopped: frames reach the broker again.
        sub.wait_messages(3, timeout=3 * harness.WAIT)
        dev.send_signal(signal.SIGINT)  # devsim closes the link
        self.assertEqual(gw.wait_exit(), 1, gw.transcript())

        lines = gw.lines()
        self.assertEqual(lines[:STARTUP_LINES], startup_lines(dev.port), gw.transcript())
        self.assertEqual(lines[-1], EOF_LINE, gw.transcript())
        # Every line whole, each [DATA] line followed by its TOPIC line.
        body = lines[STARTUP_LINES:-1]
        for i, line in enumerate(body):
            if line.startswith("TOPIC: "):
                self.assertEqual(line, "TOPIC: " + harness.TOPIC, gw.transcript())
                self.assertTrue(body[i - 1].startswith("[DATA] "), gw.transcript())
            elif line.startswith("[MQTT] Error: "):  # a publish the broker's restart broke
                self.assertTrue(body[i - 1].startswith("TOPIC: "), gw.transcript())
            else:
                self.assertTrue(line == HEARTBEAT_LINE or re.fullmatch(r"\[DATA\] \[[\d ]+\]",
                                                                       line), gw.transcript())
        # Every frame devsim sent, once and in order: the stall lost nothing on the device side.
        data = [l for l in body if is_data(l)]
        self.assertEqual(data, [data_line(range(values * k, values * k + values - 1))
                                for k in range(len(data))])
        self.assert_exit(dev, 0)
        replies = dev.summary()["replies"]
        self.assertEqual((replies["wrong"], replies["unanswered"]), (0, 0), dev.transcript())
        self.assertEqual(replies["matched"], lines.count(HEARTBEAT_LINE))
        self.assertEqual(gw._err, b"")

    def test_a_nonblocking_stdout_loses_no_line(self):
        # The parent leaves the pipe's file description non-blocking, which the gateway shares:
        # a full pipe then gives EAGAIN, and the main thread's lines must wait for room.
        with self.subTest("the start-up lines, then the interrupt line last"):
            dev = self.scripted_device()
            self.site.write_all(dev.port)
            gw = self.start_gateway(hold_stdout=True, nonblocking_stdout=True)
            dev.accept()
            harness.wait_until(lambda: asleep(gw.pid), "the gateway held at its first line")
            gw.send_signal(signal.SIGINT)  # taken once start-up is over
            gw.release_stdout()
            self.assert_exit(gw, 0)
            self.assertEqual(gw.device_lines()[:STARTUP_LINES], startup_lines(dev.port),
                             gw.transcript())
            self.assertEqual(gw.lines()[-1], INTERRUPT_LINE, gw.transcript())
            self.assertEqual(dev.read_config(), b"".join(config_sequence(1, 5, 100, 2)))
            gw.stop()
            dev.close()

        with self.subTest("the fatal stop's line"):
            os.remove(self.site.work("config.json"))
            gw = self.start_gateway(hold_stdout=True, nonblocking_stdout=True)
            harness.wait_until(lambda: asleep(gw.pid), "the gateway held at its line")
            gw.release_stdout()
            self.assert_fatal(gw, ["[MAIN] Not found file Error: open ./config.json: no such "
                                   "file or directory"])
            gw.stop()

        with self.subTest("the interrupt line while the loop's lines fill the pipe"):
            dev = self.start_devsim("--heartbeat-ms", "1", "--count", "0")
            self.site.write_all(dev.port)
            gw = PausableGateway(self, self.site, nonblocking_stdout=True)
            gw.wait_count(lambda l: l == HEARTBEAT_LINE, 3)
            gw.pause()
            self.wait_stdout_full(gw)
            gw.popen.send_signal(signal.SIGINT)
            harness.wait_until(lambda: interrupt_taken(gw.popen.pid), "SIGINT taken")
            gw.resume()
            self.assertEqual(gw.wait_exit(), 0, gw.transcript())
            lines = gw.lines()
            self.assertEqual(lines[-1], INTERRUPT_LINE, gw.transcript())
            self.assertEqual(lines.count(INTERRUPT_LINE), 1, gw.transcript())
            self.assertEqual(lines[:STARTUP_LINES], startup_lines(dev.port), gw.transcript())

    def test_a_closed_stdout_ends_the_gateway_by_sigpipe(self):
        dev = self.start_devsim("--heartbeat-ms", "5", "--count", "0")
        self.site.write_all(dev.port)
        gw = PausableGateway(self, self.site)
        gw.wait_count(lambda l: l == HEARTBEAT_LINE, 3)
        gw.close_stdout()
        self.assertEqual(gw.wait_exit(), -signal.SIGPIPE, gw.transcript())


if __name__ == "__main__":
    harness.main()
