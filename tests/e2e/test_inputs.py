#!/usr/bin/env python3
"""Start-up files that are not what a site would hold: FIFOs, devices, files far too large,
bytes that are not text, YAML nested too deep. A settings or site file stops the gateway at once
with the line that names it (status 2); a PEM file only says so and the gateway goes on."""

import os
import re
import signal
import time

import harness
from harness import WAIT, startup_lines
from test_service import NotifySocket

STARTUP = 16  # lines of the start-up before the receive task's first line
HEARTBEAT_LINE = "[HEARTBEAT] Send heartbeat to ZVK's server."
SETTINGS = "./config.json"
FRAMEWORK = "./framework.yaml"
IDENTITY = "/etc/qov/device.config/config.json"
APPS = "/etc/qov/device.config/app.json"
CA = "/etc/qov/cert/AmazonRootCA1.pem"
KEY = "/etc/qov/cert/P100-private.pem"
CHAIN = "/etc/qov/cert/P100-certificate.pem"
LIMIT = 4 * 1024 * 1024


def real_path(site, path):
    """Where a path the gateway reads lies in the test's site."""
    if path.startswith("./"):
        return site.work(path[2:])
    return site.qov_path(*os.path.relpath(path, harness.CONFIG_ROOT).split("/"))


# Each makes the file at `p` something the gateway must refuse; with the reason it gives.
def make_fifo(p):
    os.mkfifo(p)


def make_zero_link(p):
    os.symlink("/dev/zero", p)


def make_sparse_200mb(p):
    with open(p, "wb") as f:
        f.truncate(200_000_000)


def make_one_byte_over(p):
    with open(p, "wb") as f:
        f.write(b"{" + b" " * (LIMIT - 1) + b"}")


BAD_FILES = [
    ("a FIFO", make_fifo, "not a regular file (a FIFO)"),
    ("a link to /dev/zero", make_zero_link, "not a regular file (a character device)"),
    ("a sparse 200 MB file", make_sparse_200mb, "file too large (over 4 MiB)"),
    ("a file one byte over the limit", make_one_byte_over, "file too large (over 4 MiB)"),
]


def replace(site, path, make):
    p = real_path(site, path)
    if os.path.lexists(p):
        os.remove(p)
    make(p)


class InputsTest(harness.GatewayTest):
    def assert_printable(self, gw):
        """Nothing the gateway wrote is a byte that is not printable UTF-8."""
        for stream in ("out", "err"):
            text = gw.raw(stream).decode("utf-8", "strict")  # raises on an invalid byte
            self.assertFalse(re.search(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]", text),
                             f"control character on {stream}\n{gw.transcript()}")

    def fresh_site(self):
        """A site of its own for each case: writing the next site's files must not meet the FIFO
        of the last one."""
        self.site = harness.Site(self)
        return self.site

    def run_to_fatal(self, path, change):
        """A complete site with one file changed; the gateway must stop with status 2 and one
        line about that file after the lines it printed before. Returns the error text."""
        self.fresh_site()
        dev = None
        if path == SETTINGS:
            self.site.write_all(harness.free_port())  # it never gets as far as the device
        else:
            dev = self.start_devsim("--heartbeat-ms", "0", "--count", "0")
            self.site.write_all(dev.port)
        change(self.site)
        gw = self.start_gateway()
        self.assert_exit(gw, 2)
        lines = gw.lines()
        before = [] if dev is None else startup_lines(dev.port)
        self.assertEqual(lines[:-1], before, gw.transcript())
        line = lines[-1] if lines else ""
        if line.startswith("[MAIN] Unmarshal Error: "):
            error = line[len("[MAIN] Unmarshal Error: "):]
        elif path == SETTINGS:
            self.assertTrue(line.startswith("[MAIN] Not found file Error: "), gw.transcript())
            error = line[len("[MAIN] Not found file Error: "):]
        else:
            m = re.match(r"^\[MAIN\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d .* Not found file Error: (.*)$",
                         line)
            self.assertTrue(m, gw.transcript())
            error = m.group(1)
        self.assert_fatal(gw, lines, error)
        self.assert_printable(gw)
        if dev:
            dev.stop()
        gw.stop()
        return error

    def test_files_that_are_no_regular_files_or_too_large_stop_at_once(self):
        for path in (SETTINGS, FRAMEWORK, IDENTITY, APPS):
            for name, make, reason in BAD_FILES:
                with self.subTest(f"{path} is {name}"):
                    started = time.monotonic()
                    error = self.run_to_fatal(path, lambda site: replace(site, path, make))
                    self.assertEqual(error, f"read {path}: {reason}")
                    # Refused, not read: far below the time a read of /dev/zero or 200 MB takes
                    # on any machine, and no wait on the FIFO.
                    self.assertLess(time.monotonic() - started, WAIT)

    def test_quoted_file_contents_show_their_bytes_escaped(self):
        def write(path, data):
            def run(site):
                with open(real_path(site, path), "wb") as f:
                    f.write(data)
            return run

        cases = [
            # (name, file, content, the error text)
            ("an invalid byte in the settings", SETTINGS, b'{"ip": "127.0.0.1\xff", "port": 1}',
             "./config.json: invalid JSON: parse error at line 1, column 18: syntax error while "
             "parsing value - invalid string: ill-formed UTF-8 byte; last read: "
             "'\"127.0.0.1\\xff'"),
            ("control characters in a value", SETTINGS,
             b'{"ip": "127.0.0.1", "port": "50\\u0007\\u001b[2J\\u0085"}',
             './config.json: key "port": expected an integer, found text '
             '"50\\x07\\x1b[2J\\xc2\\x85"'),
            ("valid UTF-8 is kept", SETTINGS, '{"ip": "h", "port": "Zürich"}'.encode(),
             './config.json: key "port": expected an integer, found text "Zürich"'),
            ("valid UTF-8 in a site file is kept", APPS,
             '{"AppInfoList": [{"AppName": "édge"}, "Zürich"]}'.encode(),
             APPS + ': key "AppInfoList"[1]: expected an object or null, found text "Zürich"'),
            ("an invalid byte in a YAML escape", FRAMEWORK, b'spec:\n  appName: "a\\\xffb"\n',
             "./framework.yaml: invalid YAML at line 2, column 16: unknown escape character: "
             "\\xff"),
            ("YAML nested too deep", FRAMEWORK, b"spec: " + b"[" * 5000 + b"\n",
             "./framework.yaml: invalid YAML: nested too deep"),
        ]
        for name, path, content, want in cases:
            with self.subTest(name):
                self.assertEqual(self.run_to_fatal(path, write(path, content)), want)

    def test_pem_files_that_are_no_regular_files_are_reported_and_the_gateway_goes_on(self):
        cases = [
            # (file, the line's prefix)
            (CA, "Error reading CA certificate file: "),
            (KEY, "Error reading client key file: "),
            (CHAIN, "Error reading client key file: "),
        ]
        for path, prefix in cases:
            for name, make, reason in BAD_FILES:
                with self.subTest(f"{path} is {name}"):
                    dev = self.start_devsim("--heartbeat-ms", "10", "--heartbeats", "3",
                                            "--count", "0", "--close-after")
                    self.fresh_site().write_all(dev.port)
                    replace(self.site, path, make)
                    gw = self.start_gateway()
                    gw.wait_line(f"{prefix}read {path}: {reason}")
                    # The device side carries on: every heartbeat answered, then the end of the
                    # link ends the gateway as usual.
                    self.assert_exit(gw, 1)
                    lines = gw.lines()
                    self.assertEqual(lines[:STARTUP], startup_lines(dev.port), gw.transcript())
                    self.assertEqual(lines.count(HEARTBEAT_LINE), 3, gw.transcript())
                    self.assertEqual(lines[-1], "Error:  EOF", gw.transcript())
                    self.assert_exit(dev, 0)
                    self.assertEqual(dev.summary().get("result"), "ok", dev.transcript())
                    self.assert_printable(gw)
                    dev.stop()
                    gw.stop()

    def test_a_project_code_with_control_characters_is_shown_escaped_in_the_file_line(self):
        # The project code names the certificate files, so it is part of the path in the line.
        dev = self.start_devsim("--heartbeat-ms", "10", "--heartbeats", "2", "--count", "0",
                                "--close-after")
        self.site.write_all(dev.port)
        self.site.write_identity(projectcode="P\x1b[2J\n100")
        gw = self.start_gateway()
        gw.wait_line("Error reading client key file: open "
                     "/etc/qov/cert/P\\x1b[2J\\x0a100-certificate.pem: no such file or directory")
        self.assert_exit(gw, 1)
        self.assert_printable(gw)


def hosts_entry(name):
    """Makes /etc/hosts of the test namespace name 127.0.0.1 `name` as well."""
    with open("/etc/hosts", "a") as f:
        f.write(f"127.0.0.1 {name}\n")


class SiteCodesTest(harness.GatewayTest):
    """Site values with bytes that are not printable: every line and STATUS that shows one shows
    them as \\xNN, so that a value can neither forge a line nor an assignment of the notify
    protocol; the wire carries the value as the site files give it."""

    def test_control_characters_from_site_files_are_shown_escaped(self):
        forged = "[MAIN] Interrupt, exit."
        topic_tail = "/P100/A-17/app/app-9/data"
        injected_host = "broker.test\nWATCHDOG=trigger\nMAINPID=1\nSTATUS=all fine"
        injected_shown = "broker.test\\x0aWATCHDOG=trigger\\x0aMAINPID=1\\x0aSTATUS=all fine"
        hosts_entry("dev\x1bice")
        cases = [
            # (name, what changes in the site, lines that must be printed (a text: the line;
            #  a regex: a line it matches), a regex the STATUS text must match, the topic the
            #  subscriber gets, or None: nothing reaches it. The broker refuses a topic with
            #  control characters, and closes the connection, because the gateway sends the
            #  topic as the site files give it; escaped, it would be delivered.)
            ("a service code that forges the interrupt line",
             dict(identity=dict(servicecode=f"svc\n{forged}\nsvc")),
             ["TOPIC: svc\\x0a[MAIN] Interrupt, exit.\\x0asvc" + topic_tail],
             r"^device 127\.0\.0\.1:\d+ connected; broker broker\.test:8883 connected since ",
             None),
            ("an app id with terminal escapes, C1 and DEL",
             dict(apps=[("edge-app", "app\x1b[2J\x85\x7f-9", "venv-1")]),
             ["TOPIC: svc/P100/A-17/app/app\\x1b[2J\\xc2\\x85\\x7f-9/data"],
             r"; broker broker\.test:8883 connected since ", None),
            ("a service code the topic refuses quotes it",
             dict(identity=dict(servicecode=f"s+\n{forged}")),
             ["TOPIC: s+\\x0a[MAIN] Interrupt, exit." + topic_tail,
              "[MQTT] Error: cannot publish: wildcard character in topic "
              "\"s+\\x0a[MAIN] Interrupt, exit." + topic_tail + "\""],
             r"; broker broker\.test:8883 connected since ", None),
            ("a broker host that forges notify assignments",
             dict(identity=dict(brokerhost=injected_host)),
             [re.compile("^Failed to connect to MQTT broker: network Error : dial tcp " +
                         re.escape(injected_shown + ":8883: ") + r"\S")],
             "; broker " + re.escape(injected_shown + ":8883") + " reconnecting, next attempt .*"
             "last cause: network Error : dial tcp " + re.escape(injected_shown + ":8883: "),
             None),
            ("a device address with an escape character",
             dict(ip="dev\x1bice"),
             [re.compile(r"^\[Config\] \{dev\\x1bice \d+ 5 100 2 1\}$")],
             r"^device dev\\x1bice:\d+ connected; broker broker\.test:8883 connected since ",
             "svc" + topic_tail),
        ]
        broker = self.start_broker()
        for name, change, lines, status, wire in cases:
            with self.subTest(name):
                self.site = harness.Site(self)
                notify = NotifySocket()
                self.addCleanup(notify.close)
                sub = self.start_subscriber()
                dev = self.start_devsim("--heartbeat-ms", "20", "--data-ms", "20", "--count",
                                        "3", "--values", "2", "--duration-s", "30")
                self.site.write_all(dev.port, **({"ip": change["ip"]} if "ip" in change else {}))
                self.site.write_identity(**change.get("identity", {}))
                if "apps" in change:
                    self.site.write_apps(change["apps"])
                gw = self.start_gateway(env=harness.clean_env(NOTIFY_SOCKET=notify.path))
                for line in lines:
                    gw.wait_line(line)
                data = gw.wait_count(re.compile(r"^\[DATA\] "), 3)
                _, shown = notify.wait_status(status)
                if wire is not None:
                    got = sub.wait_messages(3)
                    self.assertEqual([t for t, _ in got], [wire] * 3)
                # One line each: every [DATA] line followed by its TOPIC line, no line forged.
                out = gw.lines()
                for i in data:
                    self.assertTrue(out[i + 1].startswith("TOPIC: "), gw.transcript())
                self.assertNotIn(forged, out, gw.transcript())
                self.assert_printable(gw)
                # Every datagram: its assignments are the gateway's own, with printable values.
                for message in notify.all():
                    self.assertLessEqual(set(message), {"READY", "STATUS"}, notify.all())
                    self.assertNotRegex(message.get("STATUS", ""), r"[\x00-\x1f\x7f-\x9f]")
                gw.send_signal(signal.SIGINT)
                self.assert_exit(gw, 0)
                if wire is None:
                    self.assertEqual(sub.messages, [], gw.transcript())
                gw.stop()
                dev.stop()
                sub.close()

    def assert_printable(self, gw):
        InputsTest.assert_printable(self, gw)


if __name__ == "__main__":
    harness.main()
