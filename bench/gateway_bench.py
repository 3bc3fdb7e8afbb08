#!/usr/bin/env python3
"""The whole road under load, the gateway beside its limit: a device -> the gateway -> mosquitto
(TLS, client certificates) -> a subscriber, in a private mount and network namespace, all on
loopback; and, in the same run, on the same peers and loads, a bare relay (bench/relay.c) in the
gateway's place: the least a program can do on this road, the machine's limit. Every figure of
the gateway is given as a ratio to the relay's, with its target.

Each case starts a fresh gateway (or relay) and a device that sends data frames for a bounded
time, either back to back (as fast as the road takes them) or at a fixed rate. The devices use
devsim's counter pattern (frame k of n values holds k*n .. k*n+n-1), so every message identifies
its frame: the subscriber's messages are checked for frames lost, repeated, out of order or not
as sent (merged or cut). Measured per case: frames per second delivered, device-to-subscriber
latency (the scripted device records each frame's send time; the subscriber its arrival time;
one machine clock), CPU time per frame (the process's CPU clock, all threads), heap allocations
per frame (bench/alloc_count.c, loaded with LD_PRELOAD) and peak RSS (VmHWM).

Not a test: it prints the tables and exits 0 unless a case could not run or lost data.
"""

import argparse
import array
import contextlib
import ctypes
import json
import os
import select
import shlex
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402

DEFAULT_BUILD = os.path.join(REPO, "build", "release")
DEFAULT_BEFORE = os.path.join(REPO, "bench", "before.json")
CASE_LIMIT_S = 20  # sending, draining and stopping of one case
BACK_TO_BACK_S = 10  # the longest sending time of a back-to-back case
QUIET_S = 1.0  # no new message for this long: the road is drained
SUBJECTS = ("gateway", "relay")

# The site's settings, as ./config.json gives them to the gateway and the command line to the
# relay; the devices check that the configuration sequence carries them.
SETTINGS = dict(channel=1, enableDelayVal=5, sampleRangeVal=100, avgStepVal=2)
CONFIG_SEQUENCE = b"".join(harness.config_sequence(
    channel=SETTINGS["channel"], delay=SETTINGS["enableDelayVal"],
    sample_range=SETTINGS["sampleRangeVal"], step=SETTINGS["avgStepVal"]))

# devsim's heartbeats in the devsim case: a few at the start of the stream, so that devsim
# checks every reply of the gateway and of the relay alike.
HEARTBEATS = ["--heartbeat-ms", "10", "--heartbeats", "20", "--heartbeat-values", "3"]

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

# The targets: (figure key, the case it applies to or "burst" for every back-to-back case,
# comparison, limit, what is aimed at). Ratios are gateway / relay, per run, paired.
TARGETS = [
    ("fps", "burst", ">=", 0.9, None),
    ("cpu_us_per_frame", "burst", "<=", 2.5, 1.5),
    ("cpu_us_per_frame", "scripted, 100/s", "<=", 2.0, None),
    ("p50_ms", "rates", "<=", 1.2, None),
]
# Peak RSS: the highest of the gateway's runs against the highest of the relay's.
RSS_LIMIT = 1.5


# ---------------------------------------------------------------------------------------------
# Scripted device (a process of its own, so that its sending and the subscriber's receiving do
# not take turns on one interpreter)


def frame_bytes(k, values):
    words = [harness.STX, 20 + 4 * values, 1, 1, harness.CLASS_DATA, 0,
             *range(k * values, k * values + values), harness.ETX]
    return struct.pack(f"<{len(words)}I", *words)


def device_process(values, times_path):
    """Talks to the bench on stdin/stdout: "port P" once listening, "warm" once the
    configuration is read (and was as expected) and frame 0 sent; then "go RATE SECONDS COUNT"
    sends frames 1, 2, ... at RATE frames/s (0: back to back) until SECONDS have passed or COUNT
    frames are sent in all, and answers "sent N" with the send times of frames 1 .. N-1 in
    times_path."""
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
    while len(got) < len(CONFIG_SEQUENCE):
        chunk = conn.recv(len(CONFIG_SEQUENCE) - len(got))
        if not chunk:
            sys.exit("device: the link closed during the configuration")
        got += chunk
    if got != CONFIG_SEQUENCE:
        print("config-differs", got.hex(), flush=True)
        sys.exit(1)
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
    sys.stdin.readline()  # the bench is done with the road; the link may close now
    conn.close()


class ScriptedDevice:
    def __init__(self, values, directory, cpus):
        self.times_path = os.path.join(directory, "send-times")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--device-process", str(values),
             self.times_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=child_setup(cpus))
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
# Processes: CPU placement, CPU time, memory, allocations

_libc = ctypes.CDLL(None, use_errno=True)


def child_setup(cpus):
    """preexec_fn of a child: it dies with the bench (PR_SET_PDEATHSIG, so an interrupted bench
    leaves nothing) and runs on cpus (None: anywhere), it and every thread it makes."""
    def setup():
        _libc.prctl(1, signal.SIGKILL)
        if cpus:
            os.sched_setaffinity(0, cpus)
    return setup


def pin(pid, cpus):
    """Puts every thread of a running process on cpus (None: leaves it where it is)."""
    if not cpus:
        return
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            os.sched_setaffinity(int(tid), cpus)


def cpu_seconds(pid):
    """The process's CPU time (all its threads, user and system), from its CPU clock: to the
    nanosecond, where /proc/<pid>/stat counts 10 ms ticks."""
    return time.clock_gettime(((~pid) << 3) | 2)  # CPUCLOCK_SCHED of the process


def context_switches(pid):
    """Voluntary and forced context switches of all the process's threads so far: each
    voluntary one is a sleep and a wake-up."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                total += sum(int(line.split()[1]) for line in f
                             if line.startswith(("voluntary_ctxt_switches",
                                                 "nonvoluntary_ctxt_switches")))
    return total


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmHWM in /proc/{pid}/status")


class AllocCounts:
    """The counts that bench/alloc_count.c keeps in a shared file: slots of 64 bytes, each
    (calls, bytes) as two little-endian 64-bit numbers, one slot a thread; added up here."""

    SLOTS, SLOT = 64, 64

    def __init__(self, shim, directory, name):
        self.shim = shim
        self.path = os.path.join(directory, name + ".allocs") if shim else None

    def env(self):
        return {"LD_PRELOAD": self.shim, "QOV_ALLOC_COUNTS": self.path} if self.shim else {}

    def calls(self):
        """Allocation calls so far, or None (no shim, or the file is not mapped yet)."""
        if not self.shim or not os.path.exists(self.path):
            return None
        with open(self.path, "rb") as f:
            data = f.read(self.SLOTS * self.SLOT)
        if len(data) < self.SLOTS * self.SLOT:
            return None
        return sum(struct.unpack_from("<Q", data, i * self.SLOT)[0] for i in range(self.SLOTS))


def descendant_running(pid, binary):
    """The pid of the process below pid (pid itself included) that runs binary, or None."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError, IndexError, ValueError):
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
    for candidate in sorted(parents):
        p = candidate
        while p and p != pid:
            p = parents.get(p)
        if p == pid:
            with contextlib.suppress(OSError):
                if os.path.realpath(f"/proc/{candidate}/exe") == os.path.realpath(binary):
                    return candidate
    return None


class Subject:
    """The program on the road between the device and the broker, with its output in a file:
    a pipe that the bench reads would pace it. wrap: a command that runs it (a profiler); the
    figures are then those of the program itself, found below the wrapper."""

    name = None

    def __init__(self, argv, cwd, env, directory, cpus, wrap, run):
        wrap = shlex.split(wrap.replace("{run}", run)) if wrap else None
        self.out_path = os.path.join(directory, self.name + ".out")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen((wrap or []) + argv, cwd=cwd, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, preexec_fn=child_setup(cpus))
        self.pid = self.proc.pid
        if wrap:
            self.pid = harness.wait_until(
                lambda: self.proc.poll() is None and descendant_running(self.proc.pid, argv[0]),
                f"{argv[0]} under {wrap[0]}")

    def lines(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def stop(self):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGINT)
        try:
            self.proc.wait(harness.WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        return self.proc.returncode


class Gateway(Subject):
    name = "gateway"

    def __init__(self, args, site, device_port, allocs, directory, cpus, run):
        super().__init__([args.gateway], site.workdir, harness.clean_env(**allocs.env()),
                         directory, cpus, args.wrap, run)


class Relay(Subject):
    """bench/relay.c with the site's certificates, client id, topic and settings."""
    name = "relay"

    def __init__(self, args, site, device_port, allocs, directory, cpus, run):
        cert = site.projectcode or "P100"
        argv = [args.relay, "127.0.0.1", str(device_port), harness.BROKER_HOST,
                str(harness.BROKER_PORT), site.qov_path("cert", "AmazonRootCA1.pem"),
                site.qov_path("cert", f"{cert}-certificate.pem"),
                site.qov_path("cert", f"{cert}-private.pem"), harness.CLIENT_ID, harness.TOPIC,
                str(SETTINGS["channel"]), str(SETTINGS["enableDelayVal"]),
                str(SETTINGS["sampleRangeVal"]), str(SETTINGS["avgStepVal"])]
        super().__init__(argv, None, harness.clean_env(**allocs.env()), directory, cpus,
                         args.wrap, run)


class Subscriber(harness.Subscriber):
    """The harness's subscriber, reading whole chunks: byte-wise reads would make it the slowest
    part of the road. Calls on_first(time) at the first message."""

    def __init__(self, on_first):
        self.on_first = on_first
        super().__init__(topic=harness.TOPIC, client_id="bench-subscriber")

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
    for _, topic, payload, qos, retain in messages:
        try:
            got = json.loads(payload)
            k = got[0] // values
            ok = got == list(range(k * values, k * values + width)) and 0 <= k < sent \
                and topic == harness.TOPIC and qos == 0 and not retain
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


def run_case(args, site, broker_pid, case, subject, rep):
    """case: name, device ("devsim" or "scripted"), rate (None: back to back), the longest
    sending time and the most frames to send; subject: "gateway" or "relay"; rep: the run's
    number from 0."""
    name, device, rate, seconds, count = case
    directory = tempfile.mkdtemp(prefix="case-", dir=harness.base_dir())
    start = time.monotonic()
    limit = start + CASE_LIMIT_S
    first = {}
    allocs = AllocCounts(args.alloc_shim, directory, subject)

    with contextlib.ExitStack() as stack:
        if device == "devsim":
            dev = harness.Proc("devsim", [args.devsim, "--listen", "127.0.0.1:0",
                                          "--data-ms", "0", *HEARTBEATS,
                                          "--count", str(count), "--duration-s", str(seconds),
                                          "--values", str(args.values), "--pattern", "counter",
                                          "--expect", "channel={channel},delay={enableDelayVal},"
                                          "range={sampleRangeVal},step={avgStepVal}"
                                          .format(**SETTINGS)])
            stack.callback(dev.stop)
            pin(dev.pid, args.cpus.get("device"))
            i = dev.wait_line(lambda l: l.startswith("devsim: listening on "))
            port = int(dev.lines()[i].rsplit(":", 1)[1])
        else:
            dev = ScriptedDevice(args.values, directory, args.cpus.get("device"))
            stack.callback(dev.stop)
            port = dev.port
        site.write_all(port, **SETTINGS)

        proc = None

        def on_first(t):
            first["t"], first["cpu"] = t, cpu_seconds(proc.pid)
            first["broker_cpu"], first["bench_cpu"] = cpu_seconds(broker_pid), time.process_time()
            first["allocs"] = allocs.calls()
            first["switches"] = context_switches(proc.pid)

        sub = Subscriber(on_first)
        stack.callback(sub.close)
        run = f"{name.replace(', ', '-').replace(' ', '-').replace('/', '')}-{rep + 1}-{subject}"
        proc = (Gateway if subject == "gateway" else Relay)(
            args, site, port, allocs, directory, args.cpus.get("subject"), run)
        stack.callback(proc.stop)

        if device == "devsim":
            dev.wait_line("devsim: schedule done", timeout=seconds + harness.WAIT)
        else:
            dev.expect("warm")
            sub.wait_messages(1)  # the subject is connected and has published frame 0
            dev.go(rate, seconds, count)
            dev.expect("sent", timeout=seconds + harness.WAIT)
        drained = wait_drained(sub, limit)
        end_cpu, peak, end_allocs = cpu_seconds(proc.pid), peak_rss_kib(proc.pid), allocs.calls()
        end_broker_cpu, end_bench_cpu = cpu_seconds(broker_pid), time.process_time()
        end_switches = context_switches(proc.pid)
        code = proc.stop()
        lines = proc.lines()
        device_result = None
        if device == "devsim":
            dev.wait_line(lambda l: l.startswith("devsim: summary: result"))
            summary = harness.DevSim.summary(dev)
            sent = summary["sent"]["data"]
            device_result = summary["result"]
            send_times = None
        else:
            send_times = dev.send_times()
            sent = len(send_times) + 1  # and frame 0
        messages = list(sub.messages)

    row = dict(name=name, subject=subject, sent=sent, delivered=len(messages), drained=drained,
               exit=code, device_result=device_result, peak_rss_kib=peak,
               **check_frames(messages, args.values, sent))
    if subject == "gateway":
        row.update(data_lines=sum(l.startswith("[DATA] ") for l in lines),
                   publish_errors=sum(l.startswith("[MQTT] Error") for l in lines))
    else:
        row["output"] = lines[-3:]
    n = len(messages)
    if n >= 2:
        span = messages[-1][0] - messages[0][0]
        row["fps"] = (n - 1) / span if span > 0 else None
        # From the first message on: the start-up (TLS handshake, configuration) is not counted.
        row["cpu_us_per_frame"] = (end_cpu - first["cpu"]) / (n - 1) * 1e6
        row["switches_per_frame"] = (end_switches - first["switches"]) / (n - 1)
        # The peers' share, to tell which part of the road limits the rate.
        row["broker_cpu_us_per_frame"] = (end_broker_cpu - first["broker_cpu"]) / (n - 1) * 1e6
        row["bench_cpu_us_per_frame"] = (end_bench_cpu - first["bench_cpu"]) / (n - 1) * 1e6
        if first.get("allocs") is not None and end_allocs is not None:
            row["allocs_per_frame"] = (end_allocs - first["allocs"]) / (n - 1)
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


def row_problems(row):
    """What went wrong in a run (data lost or altered, a failed device check, a bad exit)."""
    problems = []
    if row["delivered"] != row["sent"] or any(
            row[k] for k in ("lost", "repeated", "disordered", "corrupt")):
        problems.append(f"{row['delivered']} of {row['sent']} delivered, lost/rep/ord/bad "
                        f"{row['lost']}/{row['repeated']}/{row['disordered']}/{row['corrupt']}")
    if row["exit"] != 0:
        problems.append(f"exit status {row['exit']}")
    if row["device_result"] not in (None, "ok"):
        problems.append(f"devsim: {row['device_result']}")
    if row["subject"] == "gateway" and (row["publish_errors"] or row["data_lines"] != row["sent"]):
        problems.append(f"{row['data_lines']} [DATA] lines, {row['publish_errors']} publish "
                        "errors")
    if row["subject"] == "relay" and row["exit"] != 0:
        problems.append("relay: " + " | ".join(row["output"]))
    return problems


# ---------------------------------------------------------------------------------------------
# Figures: medians and ranges over the runs, ratios to the relay


def median_range(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def ratios(rows, name, key):
    """gateway / relay of one figure, run by run (run i of the gateway with run i of the relay,
    which ran just before or after it)."""
    by_rep = {}
    for r in rows:
        if r["name"] == name and r.get(key) is not None:
            by_rep.setdefault(r["rep"], {})[r["subject"]] = r[key]
    return [p["gateway"] / p["relay"] for p in by_rep.values()
            if "gateway" in p and "relay" in p and p["relay"]]


def case_names(rows):
    return list(dict.fromkeys(r["name"] for r in rows))


def intact(rows, name):
    return all(not row_problems(r) for r in rows if r["name"] == name and r["subject"] == "gateway")


def evaluate(rows, before_rss_kib):
    """One entry per figure and case: the gateway's and the relay's medians, the ratio, the
    target and PASS/MISS."""
    names = case_names(rows)
    burst = [n for n in names if "back to back" in n]
    rates = [n for n in names if n not in burst]
    out = []

    def of(subject, name, key):
        return median_range(r.get(key) for r in rows
                            if r["name"] == name and r["subject"] == subject)

    def entry(key, name, op=None, limit=None, aim=None):
        g, rl, q = of("gateway", name, key), of("relay", name, key), \
            median_range(ratios(rows, name, key))
        verdict = None
        if op and q:
            ok = q[0] >= limit if op == ">=" else q[0] <= limit
            if key == "fps" and not intact(rows, name):
                ok = False  # every frame once, in order, unaltered: or it is no throughput
            verdict = "PASS" if ok else "MISS"
            if ok and aim is not None and not q[0] <= aim:
                verdict = "PASS (aim missed)"
        out.append(dict(key=key, case=name, gateway=g, relay=rl, ratio=q,
                        target=f"{op} {limit:g}x" + (f" (aim {aim:g}x)" if aim else "")
                        if op else None, verdict=verdict))

    for key, where, op, limit, aim in TARGETS:
        for name in burst if where == "burst" else rates if where == "rates" else \
                [where] if where in names else []:
            entry(key, name, op, limit, aim)
    for name in names:
        entry("allocs_per_frame", name)
    rss = [r["peak_rss_kib"] for r in rows if r["subject"] == "gateway"]
    relay_rss = [r["peak_rss_kib"] for r in rows if r["subject"] == "relay"]
    if rss:
        q = (max(rss) / max(relay_rss),) * 3 if relay_rss else None
        verdict = None if q is None else "PASS" if q[0] <= RSS_LIMIT else "MISS"
        # The gateway before the rework is shown beside the target, for comparison.
        before = "" if before_rss_kib is None else f" (before {before_rss_kib / 1024:.2f} MiB)"
        out.append(dict(key="peak_rss_kib", case="all cases (highest)",
                        gateway=(max(rss),) * 3, relay=(max(relay_rss),) * 3 if relay_rss else None,
                        ratio=q, target=f"<= {RSS_LIMIT:g}x{before}" if q else None,
                        verdict=verdict))
    return out


# ---------------------------------------------------------------------------------------------
# Tables

FIGURES = {
    "fps": ("delivered/s", ".0f"),
    "cpu_us_per_frame": ("CPU us/frame", ".2f"),
    "p50_ms": ("p50 latency ms", ".3f"),
    "allocs_per_frame": ("allocations/frame", ".2f"),
    "peak_rss_kib": ("peak RSS MiB", None),
}


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def fmt_range(mr, spec, scale=1):
    """median [lowest-highest]; one figure when all runs agree."""
    if mr is None:
        return "-"
    m, lo, hi = (v / scale for v in mr)
    if format(lo, spec) == format(hi, spec):
        return format(m, spec)
    return f"{format(m, spec)} [{format(lo, spec)}-{format(hi, spec)}]"


def print_rows(table):
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for j, row in enumerate(table):
        print("  ".join(c.ljust(w) if i < 2 else c.rjust(w)
                        for i, (c, w) in enumerate(zip(row, widths))).rstrip())
        if j == 0:
            print("  ".join("-" * w for w in widths))


def print_details(rows):
    head = ("case", "subject", "runs", "lost/rep/ord/bad", "offered/s", "delivered/s",
            "p50 ms", "p99 ms", "max ms", "CPU us/frame", "allocs/frame", "switches/frame",
            "peak RSS MiB", "broker us/fr", "subscr. us/fr")
    table = [head]
    for name in case_names(rows):
        for subject in SUBJECTS:
            rs = [r for r in rows if r["name"] == name and r["subject"] == subject]
            if not rs:
                continue

            def col(key, spec, rs=rs):
                return fmt_range(median_range(r.get(key) for r in rs), spec)
            table.append((
                name, subject, str(len(rs)),
                "/".join(str(sum(r[k] for r in rs))
                         for k in ("lost", "repeated", "disordered", "corrupt")),
                col("offered_fps", ".0f"), col("fps", ".0f"), col("p50_ms", ".3f"),
                col("p99_ms", ".2f"), col("max_ms", ".2f"), col("cpu_us_per_frame", ".2f"),
                col("allocs_per_frame", ".2f"), col("switches_per_frame", ".2f"),
                fmt_range(median_range(r["peak_rss_kib"] for r in rs), ".1f", 1024),
                col("broker_cpu_us_per_frame", ".1f"), col("bench_cpu_us_per_frame", ".1f")))
    print_rows(table)


def print_targets(entries):
    table = [("figure", "case", "gateway", "relay", "gateway/relay", "target", "")]
    for e in entries:
        label, spec = FIGURES[e["key"]]
        scale = 1024 if e["key"] == "peak_rss_kib" else 1
        spec = spec or ".2f"
        table.append((label, e["case"], fmt_range(e["gateway"], spec, scale),
                      fmt_range(e["relay"], spec, scale), fmt_range(e["ratio"], ".2f") + "x"
                      if e["ratio"] else "-", e["target"] or "(reported)", e["verdict"] or ""))
    print_rows(table)


# ---------------------------------------------------------------------------------------------
# Namespace and main


class _Owner:
    def __init__(self, stack):
        self.addCleanup = stack.callback


ROLES = ("subject", "broker", "device", "bench")


def parse_cpu_list(text):
    """"3", "3-4" or "3,5-6" as a set of CPU numbers."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def parse_cpus(text, p):
    """--cpus: "none", "auto", or SUBJECT:BROKER:DEVICE:BENCH, each a CPU list ("10-11:12:13:14").
    auto: the last five CPUs this process may run on, two of them for the subject, so that a
    program of several threads may spread over two cores as it would on a board."""
    allowed = sorted(os.sched_getaffinity(0))
    if text == "none":
        return {}
    if text == "auto":
        if len(allowed) < 5:
            return {}
        return dict(zip(ROLES, ({allowed[-5], allowed[-4]}, {allowed[-3]}, {allowed[-2]},
                                {allowed[-1]})))
    try:
        sets = [parse_cpu_list(part) if part else set() for part in text.split(":")]
    except ValueError:
        p.error("--cpus: SUBJECT:BROKER:DEVICE:BENCH, each a CPU list such as 3 or 3-4 (empty: "
                "not pinned); or auto, or none")
    if len(sets) != 4 or any(not c <= set(allowed) for c in sets):
        p.error(f"--cpus: four CPU lists among {allowed[0]}-{allowed[-1]}")
    return {role: c for role, c in zip(ROLES, sets) if c}


def cpu_list_text(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Device -> gateway -> mosquitto (TLS) -> subscriber under load, in a "
        "private namespace, beside a bare relay in the gateway's place on the same peers. "
        "Prints the runs and the gateway's figures as ratios to the relay's, with targets.")
    p.add_argument("--seconds", type=float, default=5,
                   help="sending time of each fixed-rate case (default 5, at most 15)")
    p.add_argument("--rates", default="100,1000,5000",
                   help="fixed rates in frames per second (default 100,1000,5000; empty: none)")
    p.add_argument("--frames", type=int, default=50000,
                   help="frames of each back-to-back case (default 50000)")
    p.add_argument("--values", type=int, default=4,
                   help="values per data frame (default 4: the gateway publishes 3)")
    p.add_argument("--repeat", type=int, default=3,
                   help="runs of every case and subject, alternating (default 3)")
    p.add_argument("--subjects", default="gateway,relay",
                   help="what runs between device and broker: gateway, relay or both "
                   "(default gateway,relay)")
    p.add_argument("--cpus", default="auto",
                   help="SUBJECT:BROKER:DEVICE:BENCH, the CPUs of each as lists such as 10-11 "
                   "(default auto: the last five CPUs, two for the subject; none: no pinning)")
    p.add_argument("--build", default=DEFAULT_BUILD,
                   help="the build whose programs run (default build/release)")
    p.add_argument("--gateway", help="default: BUILD/src/gateway/gateway")
    p.add_argument("--devsim", help="default: BUILD/tools/devsim/devsim")
    p.add_argument("--relay", help="default: BUILD/bench/relay")
    p.add_argument("--alloc-shim", help="the allocation counter loaded into the subject "
                   "(default: BUILD/bench/liballoc_count.so; '' for none)")
    p.add_argument("--wrap", metavar="CMD",
                   help="run the gateway and the relay under CMD, a profiler such as "
                   "'heaptrack -o /tmp/hp/{run}' ({run}: case, run and subject, such as "
                   "scripted-100s-1-gateway); the figures stay the program's own")
    p.add_argument("--label", default="",
                   help="what the gateway is (such as its commit), for the heading and --json")
    p.add_argument("--before", default=DEFAULT_BEFORE, metavar="PATH",
                   help="--json of a run of the gateway before the rework: its peak RSS is the "
                   "limit (default bench/before.json; '' for none)")
    p.add_argument("--json", metavar="PATH", help="also write the runs and figures to PATH")
    args = p.parse_args(argv)
    if not 0 < args.seconds <= 15:
        p.error("--seconds must be more than 0 and at most 15")
    if not 2 <= args.values <= 4089:
        p.error("--values must be between 2 and 4089")
    if not 1 <= args.frames <= 200000:
        p.error("--frames must be between 1 and 200000")
    if not 1 <= args.repeat <= 20:
        p.error("--repeat must be between 1 and 20")
    try:
        args.rates = [float(r) for r in args.rates.split(",") if r.strip()]
    except ValueError:
        p.error("--rates: comma-separated numbers")
    if any(r <= 0 for r in args.rates):
        p.error("--rates must be more than 0")
    args.subjects = [s.strip() for s in args.subjects.split(",") if s.strip()]
    if not args.subjects or any(s not in SUBJECTS for s in args.subjects):
        p.error("--subjects: gateway, relay or gateway,relay")
    args.cpus = parse_cpus(args.cpus, p)
    for name, path in (("gateway", "src/gateway/gateway"), ("devsim", "tools/devsim/devsim"),
                       ("relay", "bench/relay"), ("alloc_shim", "bench/liballoc_count.so")):
        if getattr(args, name) is None:
            setattr(args, name, os.path.join(args.build, path))
    for name in ("gateway", "devsim", "relay", "alloc_shim", "before", "json"):
        value = getattr(args, name)
        setattr(args, name, os.path.abspath(value) if value else None)
    needed = [args.devsim] + [getattr(args, s) for s in args.subjects]
    for path in needed:
        if not os.access(path, os.X_OK):
            p.error(f"{path} is not an executable (build the release configuration first)")
    if args.alloc_shim and not os.path.isfile(args.alloc_shim):
        p.error(f"{args.alloc_shim} is missing (build the release configuration, or "
                "--alloc-shim '')")
    if args.before and not os.path.isfile(args.before):
        args.before = None if args.before == DEFAULT_BEFORE else \
            p.error(f"--before: {args.before} is missing")
    return args


def shown_path(path):
    """A path as the repository's files show it: relative to the repository when inside it."""
    rel = os.path.relpath(path, REPO)
    return path if rel.startswith("..") else rel


def before_rss_kib(path):
    """The highest peak RSS of the gateway in the runs of a --json file."""
    if not path:
        return None
    with open(path) as f:
        doc = json.load(f)
    rows = doc["runs"] if isinstance(doc, dict) else doc
    rss = [r["peak_rss_kib"] for r in rows if r.get("subject", "gateway") == "gateway"]
    return max(rss) if rss else None


def main(argv):
    if argv[:1] == ["--device-process"]:
        device_process(int(argv[1]), argv[2])
        return 0
    args = parse_args(argv)
    with harness.private_namespace("bench", user_namespace=True):
        return measure(args)


def measure(args):
    # Back to back a case is bounded by its frames (the socket buffers alone hold tens of
    # thousands, so time would mostly measure their draining); at a rate, by its time.
    cases = [("devsim, back to back", "devsim", None, BACK_TO_BACK_S, args.frames),
             ("scripted, back to back", "scripted", None, BACK_TO_BACK_S, args.frames)]
    cases += [(f"scripted, {r:g}/s", "scripted", r, args.seconds, int(r * args.seconds) + 1)
              for r in args.rates]
    rows, failed = [], False
    before = before_rss_kib(args.before)
    with contextlib.ExitStack() as stack:
        site = harness.Site(_Owner(stack))
        harness.pki()
        site.write_all(1, **SETTINGS)
        broker = harness.Broker(site.root, extra=BROKER_EXTRA)
        stack.callback(broker.stop)
        pin(broker.proc.pid, args.cpus.get("broker"))
        if args.cpus:
            os.sched_setaffinity(0, args.cpus["bench"])
        placement = ", ".join(f"{role} on CPU {cpu_list_text(c)}"
                              for role, c in args.cpus.items()) or "not pinned"
        print(f"gateway {args.gateway}{' (' + args.label + ')' if args.label else ''}\n"
              f"relay   {args.relay}\n{args.values} values per frame "
              f"(published: {args.values - 1}); back to back {args.frames} frames, "
              f"at a rate {args.seconds:g} s; {args.repeat} runs of each; "
              f"{os.cpu_count()} CPUs, {placement}; load average "
              f"{os.getloadavg()[0]:.1f}\n", flush=True)
        for rep in range(args.repeat):
            for case in cases:
                # Alternating order, so that a change in the machine's load between the two
                # runs of a pair counts against each subject in turn.
                order = args.subjects if rep % 2 == 0 else args.subjects[::-1]
                for subject in order:
                    try:
                        row = run_case(args, site, broker.proc.pid, case, subject, rep)
                    except (RuntimeError, AssertionError, OSError) as e:
                        print(f"  {case[0]}, {subject}: could not run: {e}", flush=True)
                        failed = True
                        continue
                    row["rep"] = rep
                    rows.append(row)
                    print(f"  run {rep + 1}, {row['name']}, {subject}: {row['delivered']} "
                          f"of {row['sent']} frames delivered in {row['seconds']:.1f} s, "
                          f"{fmt(row.get('fps'), '.0f')}/s, "
                          f"{fmt(row.get('cpu_us_per_frame'), '.2f')} us CPU/frame"
                          + ("" if row["drained"] else " (stopped at the time limit)"),
                          flush=True)
                    problems = row_problems(row)
                    if problems:
                        print("    " + "; ".join(problems), flush=True)
                        failed = True
        dropped = [l for l in broker.lines() if "dropped" in l]
        if dropped:
            print("broker: " + "\n".join(dropped))
    print()
    print_details(rows)
    print("\nMedians of the runs, [lowest-highest]. lost/rep/ord/bad: frames lost, repeated, out "
          "of order, not as sent (all runs). Latency: from the device's write to the "
          "subscriber's read (scripted device only; back to back it is mostly time queued in "
          "the socket buffers). CPU, allocations and context switches (of all the subject's "
          "threads; each voluntary one a sleep and a wake-up) from the first message on. "
          "broker, subscr.: the CPU of mosquitto and of the bench's subscriber a frame, which "
          "show what limits the relay.\n")
    entries = evaluate(rows, before)
    print_targets(entries)
    print("\ngateway/relay: the median of the per-run ratios (each gateway run against the relay "
          "run beside it), [lowest-highest]. Throughput passes only if every gateway run "
          "delivered every frame once, in order, unaltered. Peak RSS: the highest of the gateway's "
          "runs against the highest of the relay's"
          + (f"; beside it the gateway before the rework ({shown_path(args.before)})."
             if before else "."))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(gateway=shown_path(args.gateway), label=args.label,
                           relay=shown_path(args.relay), values=args.values,
                           cpus={k: cpu_list_text(v) for k, v in args.cpus.items()}, runs=rows,
                           figures=entries), f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
