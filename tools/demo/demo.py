#!/usr/bin/env python3
"""The whole road on this machine: devsim as the device -> gateway -> mosquitto over TLS with
client certificates -> a subscriber, in a private mount and network namespace.

Shows what the gateway logs and what the broker delivers, line by line with a common clock,
until Ctrl-C, SIGTERM or --seconds, then a summary. Everything it makes (PKI, site files,
/etc/qov and /etc/hosts as the gateway sees them, port 8883) lives in the namespace and a
temporary directory, both gone when it ends.
"""

import argparse
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402

DEFAULT_BUILD = os.path.join(REPO, "build", "release")
SETTINGS = dict(channel=1, delay=5, sample_range=100, step=2)  # what the site's config.json holds
TOOLS = ("unshare", "setsid", "ip", "mount", "umount", "mosquitto", "openssl")

# Exit status
OK, FAILED, CANNOT_RUN = 0, 1, 2

HELP_EPILOG = """\
output, one line per event, seconds since the demo started on the left:
  gateway | ...    what the gateway prints (gateway ! ...: its standard error)
  broker  | T P    a message the broker delivered to the demo's subscriber: topic and payload
  broker  * ...    the broker's log of client connections
  devsim  | ...    the device simulator's events and its summary

exit status: 0 the road worked (messages delivered, each one a frame devsim sent, devsim's
verdict ok); 1 it did not (the summary says what); 2 the demo could not run.

The namespace needs root, or unprivileged user namespaces (then /etc/qov must already exist
as an empty directory, the mount point for the demo's site files).
"""


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="scripts/demo",
        description="Runs devsim -> gateway -> mosquitto (TLS, client certificates) in a "
        "private namespace and shows the gateway's log next to what the broker delivers.",
        epilog=HELP_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, metavar="N",
                   help="stop after N seconds (default: run until Ctrl-C or SIGTERM)")
    p.add_argument("--interval-ms", type=int, default=500, metavar="MS",
                   help="devsim sends a heartbeat and a data frame every MS ms (default 500)")
    p.add_argument("--values", type=int, default=4, metavar="N",
                   help="values per data frame, counting up over all frames; the gateway "
                   "publishes the first N-1 (default 4)")
    p.add_argument("--gateway", metavar="PATH",
                   default=os.path.join(DEFAULT_BUILD, "src", "gateway", "gateway"),
                   help="the gateway binary (default: build/release)")
    p.add_argument("--devsim", metavar="PATH",
                   default=os.path.join(DEFAULT_BUILD, "tools", "devsim", "devsim"),
                   help="the device simulator binary (default: build/release)")
    args = p.parse_args(argv)
    # The gateway runs in its site directory: relative paths must not depend on that.
    args.gateway, args.devsim = os.path.abspath(args.gateway), os.path.abspath(args.devsim)
    if args.seconds is not None and args.seconds <= 0:
        p.error("--seconds must be more than 0")
    if args.interval_ms < 1:
        p.error("--interval-ms must be at least 1")
    if not 2 <= args.values <= 4089:
        p.error("--values must be between 2 and 4089")
    return args


def say(text):
    print("demo: " + text, flush=True)


def die(text):
    print("demo: " + text, file=sys.stderr, flush=True)
    sys.exit(CANNOT_RUN)


# ---------------------------------------------------------------------------------------------
# Before the namespace: everything that can be checked without it, with what to do about it


def check_prerequisites(args):
    for name, path in (("gateway", args.gateway), ("devsim", args.devsim)):
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            die(f"the {name} binary {path} does not exist or is not executable "
                f"(scripts/demo builds it; or give --{name} PATH)")
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        die(f"missing programs: {' '.join(missing)} (scripts/deps installs them)")


# ---------------------------------------------------------------------------------------------
# Peers. Each runs in a session of its own: Ctrl-C reaches the demo only, which then stops them
# in order (gateway first, so devsim sees the link closed and gives its verdict).


class _Owner:
    """What harness.Site wants of a test: somewhere to register its clean-ups."""

    def __init__(self, stack):
        self.addCleanup = stack.callback


class DemoBroker(harness.Broker):
    def start(self):
        self.proc = harness.Proc("mosquitto", ["setsid", "mosquitto", "-c", self.conf])
        self.proc.wait_line(re.compile(rf"Opening ipv4 listen socket on port {self.port}"),
                            stream="err")
        self.proc.wait_line(re.compile(r"mosquitto version .* running"), stream="err")


class DemoDevSim(harness.Proc):
    summary = harness.DevSim.summary

    def __init__(self, path, *args):
        super().__init__("devsim", ["setsid", path, "--listen", "127.0.0.1:0", *args])
        i = self.wait_line(re.compile(r"^devsim: listening on "))
        self.port = int(self.lines()[i].rsplit(":", 1)[1])


def stop_proc(proc, sig, timeout):
    """Sends sig (if still running) and waits; kills what does not end in time."""
    if proc.running() and sig is not None:
        proc.send_signal(sig)
    try:
        proc.popen.wait(timeout)
    except subprocess.TimeoutExpired:
        pass
    proc.stop()
    return proc.popen.returncode


# ---------------------------------------------------------------------------------------------
# Output


class Stream:
    """New lines of one source, with their arrival times."""

    def __init__(self, label, mark, fetch, shape=lambda text: text):
        self.label, self.mark, self.fetch, self.shape = label, mark, fetch, shape
        self.seen = 0

    def take(self, final=False):
        items = self.fetch()
        new, self.seen = items[self.seen:], len(items)
        out = []
        for t, text in new:
            text = self.shape(text)
            if text is not None:
                out.append((t, f"{self.label:<7} {self.mark} {text}"))
        return out


class Display:
    def __init__(self, t0):
        self.t0 = t0
        self.streams = []

    def add(self, *streams):
        self.streams += streams

    def flush(self, final=False):
        items = [item for s in self.streams for item in s.take(final)]
        items.sort(key=lambda item: item[0])  # stable: one source keeps its own order
        for t, text in items:
            print(f"{max(t - self.t0, 0.0):7.3f} {text}")
        sys.stdout.flush()


class Deliveries:
    """The subscriber's messages, each shown after the gateway's lines for its frame. The two
    arrive on different threads here, so their arrival times alone may show a delivery before
    the gateway logged the frame; a message waits (up to HOLD_S) for its "[DATA]" and "TOPIC:"
    lines and is shown no earlier than they are."""

    HOLD_S = 1.0

    def __init__(self, sub, gw):
        self.sub, self.gw = sub, gw
        self.seen = 0
        self.pending = []
        self.cursor = 0  # gateway lines before it are matched to earlier messages

    @staticmethod
    def data_line(payload):
        try:
            values = json.loads(payload)
        except ValueError:
            return None
        if values is None:
            return "[DATA] []"
        if isinstance(values, list):
            return "[DATA] [" + " ".join(str(v) for v in values) + "]"
        return None

    def take(self, final=False):
        messages = list(self.sub.messages)
        self.pending += [(t, topic, payload_text(p)) for t, topic, p, _, _ in
                         messages[self.seen:]]
        self.seen = len(messages)
        lines = self.gw.timed_lines("out")
        out, now = [], time.monotonic()
        while self.pending:
            t, topic, payload = self.pending[0]
            want, shown_at = self.data_line(payload), t
            waiting = not final and now - t < self.HOLD_S
            match = next((i for i in range(self.cursor, len(lines)) if lines[i][1] == want),
                         None) if want else None
            if match is None:
                if want and waiting:
                    break
            else:
                has_topic = match + 1 < len(lines) and lines[match + 1][1].startswith("TOPIC: ")
                if not has_topic and waiting:
                    break  # its TOPIC line is still on the way
                end = match + (2 if has_topic else 1)
                shown_at = max(t, lines[end - 1][0])
                self.cursor = end
            self.pending.pop(0)
            out.append((shown_at, f"{'broker':<7} | {topic} {payload}"))
        return out


def devsim_shape(text):
    return text[len("devsim: "):] if text.startswith("devsim: ") else text


# Of the broker's log: who connects and leaves, and what goes wrong. The gateway ends at once on
# SIGINT, without a TLS close; mosquitto reports that as an OpenSSL "unexpected eof" right before
# "closed its connection", which says the same.
BROKER_LOG = re.compile(r"^\d+: (New client connected .*|Client .*|.*(?:[Ee]rror|refused|denied).*)$")
BROKER_LOG_SAME = re.compile(r"OpenSSL Error.*unexpected eof while reading")


def broker_log_shape(text):
    m = BROKER_LOG.match(text)
    if not m or BROKER_LOG_SAME.search(m.group(1)):
        return None
    return m.group(1)


def payload_text(payload):
    return payload.decode("utf-8", "replace")


# ---------------------------------------------------------------------------------------------
# The run


def expected_payloads(values, frames):
    """What the broker must deliver for devsim's counter pattern: frame k holds k*n .. k*n+n-1
    and the gateway publishes all but the last value."""
    return [json.dumps(list(range(k * values, k * values + values - 1)), separators=(",", ":"))
            for k in range(frames)]


def check_delivery(payloads, values, sent):
    """(ok, text): every payload is one of devsim's frames, in the order sent, none twice."""
    if not payloads:
        return False, "no message delivered"
    expected = expected_payloads(values, sent)
    index = {p: k for k, p in enumerate(expected)}
    last = -1
    for i, p in enumerate(payloads):
        k = index.get(p)
        if k is None:
            return False, f"message {i + 1} ({p}) is not a frame devsim sent"
        if k <= last:
            return False, f"message {i + 1} ({p}) is out of order or repeated"
        last = k
    skipped = last + 1 - len(payloads)
    text = "each one a frame devsim sent, as JSON, in order"
    if skipped:
        text += f"; {skipped} frames before the last one delivered are missing"
        return False, text
    return True, text


class StopRequest:
    def __init__(self):
        self.signal = None
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self._handle)

    def _handle(self, sig, _frame):
        if self.signal is None:
            self.signal = signal.Signals(sig).name
            print()  # after the terminal's ^C

    def __bool__(self):
        return self.signal is not None


def run(args, stop):
    t0 = time.monotonic()
    base = harness.base_dir()
    say(f"private mount and network namespace; temporary files in {base}")
    with contextlib.ExitStack() as stack:
        say("making a throwaway PKI: root CA, broker certificate for "
            f"{harness.BROKER_HOST}, client certificate")
        site = harness.Site(_Owner(stack))
        harness.pki()

        broker = DemoBroker(site.root)
        stack.callback(stop_proc, broker.proc, signal.SIGTERM, 5)
        say(f"mosquitto on {harness.BROKER_HOST}:{harness.BROKER_PORT} (127.0.0.1 in this "
            "namespace): TLS, client certificate required")
        sub = harness.Subscriber(topic="#", client_id="demo-subscriber")
        stack.callback(sub.close)

        expect = "channel={channel},delay={delay},range={sample_range},step={step}".format(
            **SETTINGS)
        dev = DemoDevSim(args.devsim, "--expect", expect, "--heartbeat-ms", str(args.interval_ms),
                         "--data-ms", str(args.interval_ms), "--values", str(args.values),
                         "--pattern", "counter")
        stack.callback(stop_proc, dev, signal.SIGTERM, 5)
        site.write_all(dev.port, enableDelayVal=SETTINGS["delay"],
                       sampleRangeVal=SETTINGS["sample_range"], avgStepVal=SETTINGS["step"],
                       channel=SETTINGS["channel"])
        topic = "svc/P100/A-17/app/app-9/data"  # the codes and app id harness.Site writes
        say(f"devsim on 127.0.0.1:{dev.port}: a heartbeat and a data frame every "
            f"{args.interval_ms} ms, {args.values} values counting up")
        say(f"site: {site.workdir}/{{config.json,framework.yaml}},")
        say("      /etc/qov/device.config/{config.json,app.json}, /etc/qov/cert/*.pem")
        say(f"topic: {topic}")
        say("stops after %g s" % args.seconds if args.seconds else "Ctrl-C stops it")
        print(flush=True)

        gw = harness.Proc("gateway", ["setsid", args.gateway], cwd=site.workdir,
                          env=harness.clean_env())
        started = time.monotonic()
        stack.callback(stop_proc, gw, signal.SIGINT, 5)

        display = Display(t0)
        display.add(
            Stream("gateway", "|", lambda: gw.timed_lines("out")),
            Stream("gateway", "!", lambda: gw.timed_lines("err")),
            Stream("devsim", "|", lambda: dev.timed_lines("out"), devsim_shape),
            Stream("devsim", "!", lambda: dev.timed_lines("err")),
            Stream("broker", "*", lambda: broker.proc.timed_lines("err"), broker_log_shape),
            Deliveries(sub, gw))

        ended_by = None
        while ended_by is None:
            display.flush()
            time.sleep(0.05)
            if stop:
                ended_by = stop.signal
            elif args.seconds and time.monotonic() - started >= args.seconds:
                ended_by = f"{args.seconds:g} s"
            elif not gw.running():
                ended_by = "the gateway's exit"
            elif not dev.running():
                ended_by = "devsim's exit"
            elif not broker.proc.running():
                ended_by = "the broker's exit"

        gw_running = gw.running()
        # SIGINT is how a supervisor stops the gateway; devsim then sees the link closed.
        gw_code = stop_proc(gw, signal.SIGINT, 5)
        try:
            dev.popen.wait(3)
        except subprocess.TimeoutExpired:
            pass
        dev_code = stop_proc(dev, signal.SIGTERM, 3)
        time.sleep(0.2)  # messages already on their way to the subscriber
        display.flush(final=True)

        summary = dev.summary()
        payloads = [payload_text(p) for _, _, p, _, _ in list(sub.messages)]
        topics = sorted({t for _, t, _, _, _ in list(sub.messages)})
        sent = summary.get("sent", {})
        replies = summary.get("replies", {})
        gw_lines = gw.lines()
        delivered_ok, delivery = check_delivery(payloads, args.values, sent.get("data", 0))
        if topics and topics != [topic]:
            delivered_ok, delivery = False, f"messages on other topics: {', '.join(topics)}"
        verdict = summary.get("result", "no summary")

        print()
        print(f"summary (stopped by {ended_by})")
        rows = [
            ("devsim sent", f"{sent.get('data', '?')} data frames, "
             f"{sent.get('heartbeats', '?')} heartbeats"),
            ("gateway", f"{sum(l.startswith('[DATA] ') for l in gw_lines)} data frames logged, "
             f"{sum(l.startswith('[HEARTBEAT] ') for l in gw_lines)} heartbeats answered "
             f"(devsim matched {replies.get('matched', '?')} replies), "
             f"{sum(l.startswith('[MQTT] Error') for l in gw_lines)} publish errors, "
             f"exit status {gw_code}"),
            ("broker delivered", f"{len(payloads)} messages on {topic}: {delivery}"),
            ("configuration", str(summary.get("configuration", "no summary"))),
            ("devsim verdict", f"{verdict} (exit status {dev_code})"),
        ]
        for name, text in rows:
            print(f"  {name:<17} {text}")
        ok = (delivered_ok and verdict == "ok" and dev_code == 0 and gw_running
              and gw_code == 0)
        print("result: " + ("ok" if ok else "FAILED"), flush=True)
        return OK if ok else FAILED


def main(argv):
    args = parse_args(argv)
    check_prerequisites(args)
    try:
        with harness.private_namespace("demo", user_namespace=True, cannot_run_status=CANNOT_RUN):
            return run(args, StopRequest())
    except (RuntimeError, AssertionError, OSError) as e:
        print(f"demo: could not run the demo: {e}", file=sys.stderr, flush=True)
        return CANNOT_RUN


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
