#!/usr/bin/env python3
"""The whole road under load: a device -> the gateway -> mosquitto (TLS, client certificates) ->
a subscriber, in a private mount and network namespace, all on loopback.

Each case starts a fresh gateway and a device that sends data frames for a bounded time, either
back to back (as fast as the gateway takes them) or at a fixed rate. The devices use devsim's
counter pattern (frame k of n values holds k*n .. k*n+n-1), so every message identifies its
frame: the subscriber's messages are checked for frames lost, repeated, out of order or not
as sent (merged or cut). Measured per case: frames per second delivered, device-to-subscriber
latency (the scripted device records each frame's send time; the subscriber its arrival time;
one machine clock), the gateway's CPU time per frame (utime + stime from /proc/<pid>/stat) and
its peak RSS (VmHWM from /proc/<pid>/status).

Not a test: it prints a table and exits 0 unless a case could not run or lost data.
"""

import argparse
import array
import contextlib
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402

DEFAULT_BUILD = os.path.join(REPO, "build", "release")
TOPIC = "svc/P100/A-17/app/app-9/data"  # the codes and app id harness.Site writes
CLK_TCK = os.sysconf("SC_CLK_TCK")
CASE_LIMIT_S = 20  # sending, draining and stopping of one case
BACK_TO_BACK_S = 10  # the longest sending time of a back-to-back case
QUIET_S = 1.0  # no new message for this long: the road is drained

# mosquitto without its per-message debug log (it would slow the broker down), and without a
# cap on the messages it holds for the subscriber: QoS 0 messages over the cap are dropped,
# which would count against the gateway.
BROKER_EXTRA = """log_type none
log_type error
log_type warning
log_type notice
log_type information
max_queued_messages 0
"""


# ---------------------------------------------------------------------------------------------
# Scripted device (a process of its own, so that its sending and the subscriber's receiving do
# not take turns on one interpreter)


def frame_bytes(k, values):
    words = [harness.STX, 20 + 4 * values, 1, 1, harness.CLASS_DATA, 0,
             *range(k * values, k * values + values), harness.ETX]
    return struct.pack(f"<{len(words)}I", *words)


def device_process(values, times_path):
    """Talks to the bench on stdin/stdout: "port P" once listening, "warm" once the
    configuration is read and frame 0 sent; then "go RATE SECONDS COUNT" sends frames 1, 2, ...
    at RATE frames/s (0: back to back) until SECONDS have passed or COUNT frames are sent in
    all, and answers "sent N" with the send times of frames 1 .. N-1 in times_path."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # Ctrl-C reaches the bench as well
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port", listener.getsockname()[1], flush=True)
    listener.settimeout(harness.WAIT)
    conn, _ = listener.accept()
    listener.close()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    got = b""
    while len(got) < 248:  # the configuration sequence
        chunk = conn.recv(248 - len(got))
        if not chunk:
            sys.exit("device: the gateway closed the link during the configuration")
        got += chunk
    conn.sendall(frame_bytes(0, values))
    print("warm", flush=True)
    _, rate, seconds, count = sys.stdin.readline().split()
    rate, seconds, count = float(rate), float(seconds), int(count)
    sent = array.array("d")
    k, start = 1, time.monotonic()
    end = start + seconds
    while k < count:
        now = time.monotonic()
        if now >= end:
            break
        if rate:
            due = start + (k - 1) / rate
            if due > now:
                # Sleep most of the wait, spin the rest: sleep alone overshoots by tens of us.
                if due - now > 0.0003:
                    time.sleep(due - now - 0.0002)
                continue
        data = frame_bytes(k, values)
        sent.append(time.monotonic())
        conn.sendall(data)
        k += 1
    with open(times_path, "wb") as f:
        sent.tofile(f)
    print("sent", k, flush=True)  # frames 0 .. k-1
    sys.stdin.readline()  # the bench is done with the gateway; the link may close now
    conn.close()


class ScriptedDevice:
    def __init__(self, values, directory):
        self.times_path = os.path.join(directory, "send-times")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--device-process", str(values),
             self.times_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=die_with_parent)
        self.port = int(self.expect("port")[0])

    def expect(self, word, timeout=harness.WAIT):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline().split() if ready else []
        if not line or line[0] != word:
            raise RuntimeError(f"scripted device: expected {word!r}, got {line or 'nothing'}")
        return line[1:]

    def go(self, rate, seconds, count):
        self.proc.stdin.write(f"go {rate or 0} {seconds} {count}\n")
        self.proc.stdin.flush()

    def send_times(self):
        with open(self.times_path, "rb") as f:
            times = array.array("d")
            times.frombytes(f.read())
        return times

    def stop(self):
        with contextlib.suppress(OSError, ValueError):
            self.proc.stdin.write("done\n")
            self.proc.stdin.close()
        try:
            self.proc.wait(harness.WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------------------------------------
# Processes, broker, subscriber

_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: an interrupted bench leaves nothing


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmHWM in /proc/{pid}/status")


class Gateway:
    """The gateway with its output in files: a pipe that the bench reads would pace it."""

    def __init__(self, binary, site, directory):
        self.out_path = os.path.join(directory, "gateway.out")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([binary], cwd=site.workdir, env=harness.clean_env(),
                                     stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.pid = self.proc.pid

    def lines(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(harness.WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        return self.proc.returncode


class Subscriber(harness.Subscriber):
    """The harness's subscriber, reading whole chunks: byte-wise reads would make it the slowest
    part of the road. Calls on_first(time) at the first message."""

    def __init__(self, on_first):
        self.on_first = on_first
        super().__init__(topic=TOPIC, client_id="bench-subscriber")

    def _loop(self):
        buf = bytearray()
        first = True
        try:
            while True:
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    raise EOFError("broker closed the subscriber's connection")
                now = time.monotonic()
                buf += chunk
                got, used = [], 0
                while True:
                    packet = self._packet_at(buf, used)
                    if packet is None:
                        break
                    kind, body, used = packet
                    if kind >> 4 == 3:
                        tlen = struct.unpack_from(">H", body)[0]
                        qos = (kind >> 1) & 3
                        payload = body[2 + tlen + (2 if qos else 0):]
                        got.append((now, body[2:2 + tlen].decode(), payload, qos, kind & 1))
                del buf[:used]
                if got:
                    if first:
                        first = False
                        self.on_first(now)
                    with self._cond:
                        self.messages += got
                        self._cond.notify_all()
        except (OSError, EOFError, ssl.SSLError) as e:
            with self._cond:
                self._error = e
                self._cond.notify_all()

    @staticmethod
    def _packet_at(buf, at):
        """(first byte, body, end) of the whole packet at offset at, or None."""
        if len(buf) < at + 2:
            return None
        length, shift, i = 0, 0, at + 1
        while True:
            if i >= len(buf):
                return None
            b = buf[i]
            length |= (b & 0x7F) << shift
            shift += 7
            i += 1
            if not b & 0x80:
                break
        if len(buf) < i + length:
            return None
        return buf[at], bytes(buf[i:i + length]), i + length

    def count(self):
        with self._cond:
            return len(self.messages)

    def error(self):
        return self._error


# ---------------------------------------------------------------------------------------------
# One case


def check_frames(messages, values, sent):
    """Counts of frames lost, repeated, out of order and not as sent (merged, cut, other)."""
    width = values - 1
    seen, last = set(), -1
    result = dict(lost=0, repeated=0, disordered=0, corrupt=0)
    for _, _, payload, _, _ in messages:
        try:
            got = json.loads(payload)
            k = got[0] // values
            ok = got == list(range(k * values, k * values + width)) and 0 <= k < sent
        except (ValueError, TypeError, IndexError, KeyError):
            ok = False
        if not ok:
            result["corrupt"] += 1
            continue
        if k in seen:
            result["repeated"] += 1
        elif k < last:
            result["disordered"] += 1
        seen.add(k)
        last = max(last, k)
    result["lost"] = sent - len(seen)
    return result


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    i = min(len(sorted_values) - 1, max(0, round(p / 100 * len(sorted_values)) - 1))
    return sorted_values[i]


def wait_drained(sub, limit):
    """Waits until no message came for QUIET_S seconds: True; False at the limit."""
    last_count, last_change = sub.count(), time.monotonic()
    while time.monotonic() < limit:
        time.sleep(0.05)
        if sub.error():
            raise RuntimeError(f"subscriber: {sub.error()}")
        n = sub.count()
        if n != last_count:
            last_count, last_change = n, time.monotonic()
        elif time.monotonic() - last_change >= QUIET_S:
            return True
    return False


def run_case(args, site, case):
    """case: name, device ("devsim" or "scripted"), rate (None: back to back), the longest
    sending time and the most frames to send."""
    name, device, rate, seconds, count = case
    directory = tempfile.mkdtemp(prefix="case-", dir=harness.base_dir())
    start = time.monotonic()
    limit = start + CASE_LIMIT_S
    first = {}

    with contextlib.ExitStack() as stack:
        if device == "devsim":
            dev = harness.Proc("devsim", [args.devsim, "--listen", "127.0.0.1:0",
                                          "--heartbeat-ms", "0", "--data-ms", "0",
                                          "--count", str(count), "--duration-s", str(seconds),
                                          "--values", str(args.values), "--pattern", "counter"])
            stack.callback(dev.stop)
            i = dev.wait_line(lambda l: l.startswith("devsim: listening on "))
            port = int(dev.lines()[i].rsplit(":", 1)[1])
        else:
            dev = ScriptedDevice(args.values, directory)
            stack.callback(dev.stop)
            port = dev.port
        site.write_all(port)

        gw = None

        def on_first(t):
            first["t"], first["cpu"] = t, cpu_seconds(gw.pid)

        sub = Subscriber(on_first)
        stack.callback(sub.close)
        gw = Gateway(args.gateway, site, directory)
        stack.callback(gw.stop)

        if device == "devsim":
            dev.wait_line("devsim: schedule done", timeout=seconds + harness.WAIT)
        else:
            dev.expect("warm")
            sub.wait_messages(1)  # the gateway is connected and has published frame 0
            dev.go(rate, seconds, count)
            dev.expect("sent", timeout=seconds + harness.WAIT)
        drained = wait_drained(sub, limit)
        end_cpu, peak = cpu_seconds(gw.pid), peak_rss_kib(gw.pid)
        gw_code = gw.stop()
        gw_lines = gw.lines()
        if device == "devsim":
            dev.wait_line(lambda l: l.startswith("devsim: summary: result"))
            sent = harness.DevSim.summary(dev)["sent"]["data"]
            send_times = None
        else:
            send_times = dev.send_times()
            sent = len(send_times) + 1  # and frame 0
        messages = list(sub.messages)

    row = dict(name=name, sent=sent, delivered=len(messages), drained=drained,
               gateway_exit=gw_code, data_lines=sum(l.startswith("[DATA] ") for l in gw_lines),
               publish_errors=sum(l.startswith("[MQTT] Error") for l in gw_lines),
               peak_rss_kib=peak, **check_frames(messages, args.values, sent))
    n = len(messages)
    if n >= 2:
        span = messages[-1][0] - messages[0][0]
        row["fps"] = (n - 1) / span if span > 0 else None
        # From the first message on: the start-up (TLS handshake, configuration) is not counted.
        row["cpu_us_per_frame"] = (end_cpu - first["cpu"]) / (n - 1) * 1e6
    if send_times is not None:
        if len(send_times) >= 2:
            row["offered_fps"] = (len(send_times) - 1) / (send_times[-1] - send_times[0])
        arrival = {}
        for t, _, payload, _, _ in messages:
            with contextlib.suppress(ValueError, IndexError, TypeError):
                arrival.setdefault(json.loads(payload)[0] // args.values, t)
        lat = sorted((arrival[k + 1] - t) * 1e3 for k, t in enumerate(send_times)
                     if k + 1 in arrival)
        row.update(p50_ms=percentile(lat, 50), p99_ms=percentile(lat, 99),
                   max_ms=lat[-1] if lat else None)
    row["seconds"] = time.monotonic() - start
    return row


# ---------------------------------------------------------------------------------------------
# Table


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def print_table(rows):
    head = ("case", "sent", "delivered", "lost/rep/ord/bad", "offered/s", "delivered/s",
            "p50 ms", "p99 ms", "max ms", "CPU us/frame", "peak RSS")
    table = [head]
    for r in rows:
        table.append((
            r["name"], str(r["sent"]), str(r["delivered"]),
            f"{r['lost']}/{r['repeated']}/{r['disordered']}/{r['corrupt']}",
            fmt(r.get("offered_fps"), ".0f"), fmt(r.get("fps"), ".0f"),
            fmt(r.get("p50_ms"), ".2f"), fmt(r.get("p99_ms"), ".2f"), fmt(r.get("max_ms"), ".2f"),
            fmt(r.get("cpu_us_per_frame"), ".1f"), f"{r['peak_rss_kib'] / 1024:.1f} MiB"))
    widths = [max(len(row[i]) for row in table) for i in range(len(head))]
    for j, row in enumerate(table):
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                        for i, (c, w) in enumerate(zip(row, widths))))
        if j == 0:
            print("  ".join("-" * w for w in widths))


# ---------------------------------------------------------------------------------------------
# Namespace and main


def enter_namespace():
    if os.environ.get(harness.NAMESPACE_ENV) == "1":
        harness._enter_namespace()  # lo up, /etc/hosts naming broker.test, /etc/qov mount point
        return
    # Without root, a user namespace in which the bench is root gives the same powers there.
    flags = ["--mount", "--net"] if os.geteuid() == 0 else \
        ["--user", "--map-root-user", "--mount", "--net"]
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        sys.exit(f"bench: cannot make a private namespace (unshare {' '.join(flags)}: "
                 f"{probe.stderr.strip()}); run it as root or enable user namespaces")
    env = dict(os.environ, **{harness.NAMESPACE_ENV: "1"})
    sys.stdout.flush()
    os.execvpe("unshare", ["unshare", *flags, "--propagation", "private", "--", sys.executable,
                           os.path.abspath(__file__), *sys.argv[1:]], env)


class _Owner:
    def __init__(self, stack):
        self.addCleanup = stack.callback


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Device -> gateway -> mosquitto (TLS) -> subscriber under load, in a "
        "private namespace. Prints one row per case.")
    p.add_argument("--seconds", type=float, default=5,
                   help="sending time of each fixed-rate case (default 5, at most 15)")
    p.add_argument("--rates", default="100,1000,5000",
                   help="fixed rates in frames per second (default 100,1000,5000; empty: none)")
    p.add_argument("--frames", type=int, default=50000,
                   help="frames of each back-to-back case (default 50000)")
    p.add_argument("--values", type=int, default=4,
                   help="values per data frame (default 4: the gateway publishes 3)")
    p.add_argument("--gateway", default=os.path.join(DEFAULT_BUILD, "src", "gateway", "gateway"))
    p.add_argument("--devsim", default=os.path.join(DEFAULT_BUILD, "tools", "devsim", "devsim"))
    p.add_argument("--json", metavar="PATH", help="also write the rows as JSON to PATH")
    args = p.parse_args(argv)
    if not 0 < args.seconds <= 15:
        p.error("--seconds must be more than 0 and at most 15")
    if not 2 <= args.values <= 4089:
        p.error("--values must be between 2 and 4089")
    if not 1 <= args.frames <= 200000:
        p.error("--frames must be between 1 and 200000")
    try:
        args.rates = [float(r) for r in args.rates.split(",") if r.strip()]
    except ValueError:
        p.error("--rates: comma-separated numbers")
    if any(r <= 0 for r in args.rates):
        p.error("--rates must be more than 0")
    args.gateway, args.devsim = os.path.abspath(args.gateway), os.path.abspath(args.devsim)
    if args.json:
        args.json = os.path.abspath(args.json)
    for path in (args.gateway, args.devsim):
        if not os.access(path, os.X_OK):
            p.error(f"{path} is not an executable (build the release configuration first)")
    return args


def main(argv):
    if argv[:1] == ["--device-process"]:
        device_process(int(argv[1]), argv[2])
        return 0
    args = parse_args(argv)
    enter_namespace()
    # Back to back a case is bounded by its frames (the socket buffers alone hold tens of
    # thousands, so time would mostly measure their draining); at a rate, by its time.
    cases = [("devsim, back to back", "devsim", None, BACK_TO_BACK_S, args.frames),
             ("scripted, back to back", "scripted", None, BACK_TO_BACK_S, args.frames)]
    cases += [(f"scripted, {r:g}/s", "scripted", r, args.seconds, int(r * args.seconds) + 1)
              for r in args.rates]
    rows, failed = [], False
    try:
        with contextlib.ExitStack() as stack:
            site = harness.Site(_Owner(stack))
            harness.pki()
            site.write_all(1)
            broker = harness.Broker(site.root, extra=BROKER_EXTRA)
            stack.callback(broker.stop)
            print(f"gateway {args.gateway}\n{args.values} values per frame "
                  f"(the gateway publishes {args.values - 1}); back to back {args.frames} frames, "
                  f"at a rate {args.seconds:g} s; {os.cpu_count()} CPUs\n", flush=True)
            for case in cases:
                try:
                    row = run_case(args, site, case)
                except (RuntimeError, AssertionError, OSError) as e:
                    print(f"  {case[0]}: could not run: {e}", flush=True)
                    failed = True
                    continue
                rows.append(row)
                print(f"  {row['name']}: {row['delivered']} of {row['sent']} frames delivered "
                      f"in {row['seconds']:.1f} s"
                      + ("" if row["drained"] else " (stopped at the time limit)"), flush=True)
                if row["publish_errors"] or row["gateway_exit"] != 0 \
                        or row["data_lines"] != row["sent"]:
                    print(f"    gateway: {row['data_lines']} [DATA] lines, "
                          f"{row['publish_errors']} publish errors, exit status "
                          f"{row['gateway_exit']}", flush=True)
                    failed = True
                if row["delivered"] != row["sent"] or any(
                        row[k] for k in ("lost", "repeated", "disordered", "corrupt")):
                    failed = True
            dropped = [l for l in broker.lines() if "dropped" in l]
            if dropped:
                print("broker: " + "\n".join(dropped))
    finally:
        if harness._base_dir:
            subprocess.run(["umount", "-l", harness.CONFIG_ROOT], capture_output=True)
            shutil.rmtree(harness._base_dir, ignore_errors=True)
    print()
    print_table(rows)
    print("\nlost/rep/ord/bad: frames lost, repeated, out of order, not as sent. Latency: from "
          "the device's write to the subscriber's read (scripted device only; back to back it "
          "is mostly time queued in the socket buffers). CPU from the first message on.")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
