"""What a scenario found: its checks (each passed or failed, with what it saw), its figures, and
the analyses the scenarios share: the road's messages against devsim's counter frames, the
heartbeat replies, and the flatness of the gateway's resources."""

import json
import re

import harness

# Resources sampled once a cycle may rise at most this far above where they stood after the
# warm-up cycles: memory in KiB, descriptors, threads.
FLAT = dict(rss=80, fds=8, threads=4)
REPLY_LINE = re.compile(r"^devsim: reply (\d+) ok ")


class Report:
    def __init__(self, name, title):
        self.name, self.title = name, title
        self.checks = []  # (name, ok, detail)
        self.rows = []  # table rows (dicts) in order
        self.columns = []
        self.notes = []
        self.figures = {}
        self.error = None

    def check(self, name, ok, detail=""):
        self.checks.append((name, bool(ok), detail))
        return ok

    def failed(self):
        return self.error is not None or any(not ok for _, ok, _ in self.checks)

    def note(self, text):
        self.notes.append(text)

    def print(self, verbose=False, out=print):
        state = "FAILED" if self.failed() else "ok"
        out(f"\n== {self.name}: {self.title} [{state}]")
        if self.rows and self.columns:
            table = [[c for c, _ in self.columns]]
            for r in self.rows:
                table.append([_cell(r.get(key)) for _, key in self.columns])
            widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
            # Numbers to the right, text to the left.
            numeric = [i > 0 and all(_numeric(row[i]) for row in table[1:])
                       for i in range(len(widths))]
            for j, row in enumerate(table):
                out(("  " + "  ".join(c.rjust(w) if numeric[i] else c.ljust(w)
                                      for i, (c, w) in enumerate(zip(row, widths)))).rstrip())
                if j == 0:
                    out("  " + "  ".join("-" * w for w in widths))
        for text in self.notes:
            out("  " + text)
        for name, ok, detail in self.checks:
            if not ok or verbose:
                out(f"  {'ok  ' if ok else 'FAIL'} {name}" + (f": {detail}" if detail else ""))
        passed = sum(ok for _, ok, _ in self.checks)
        out(f"  {passed} of {len(self.checks)} checks passed")
        if self.error:
            out(f"  could not finish: {self.error}")


def _numeric(text):
    return all(ch in "0123456789.-+ " for ch in text)


def _cell(v):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.1f}"
    return str(v)


# ---------------------------------------------------------------------------------------------
# The road: devsim's counter frames through the gateway to the subscriber


def counter_frame(values, n):
    """The frame index k of values the gateway took from devsim's counter frame k of n values
    (it shows the first n - 1), or None when they are not such a frame."""
    if len(values) != n - 1 or not values or values[0] % n:
        return None
    k = values[0] // n
    return k if values == list(range(k * n, k * n + n - 1)) else None


def gateway_frames(gw, n):
    """(time, k) of every [DATA] line of the gateway, and the lines that are no counter frame."""
    frames, bad = [], []
    for t, line in gw.timed_lines():
        if not line.startswith("[DATA] ["):
            continue
        try:
            values = [int(v) for v in line[len("[DATA] ["):-1].split()]
        except ValueError:
            values = None
        k = counter_frame(values, n) if values is not None else None
        if k is None:
            bad.append(line)
        else:
            frames.append((t, k))
    return frames, bad


def road(report, gw, messages, n, windows, sent=None, settled=None):
    """Checks the road against the frames the gateway took:
      - every [DATA] line is devsim's next counter frame (none lost, merged or cut on the
        device side; when sent is given, all of devsim's frames);
      - every message is one of those frames, unaltered, at most once, in order;
      - every frame taken outside the windows (start, end) arrived.
    settled: for each window, when the gateway was connected again (or None): the window then
    ends, without slack, at the first frame taken after it that arrived; every later one must.
    Returns a dict of counts, and the frames lost within each window as (time taken, k)."""
    frames, bad = gateway_frames(gw, n)
    taken = [k for _, k in frames]
    report.check("device frames decoded as sent", not bad and taken == list(range(len(taken))),
                 f"{len(bad)} [DATA] lines are no counter frame (first: {bad[:1]}); "
                 f"frames {_first_gap(taken)}" if bad or taken != list(range(len(taken)))
                 else f"{len(taken)} frames")
    if sent is not None:
        report.check("every frame devsim sent was taken", len(taken) == sent,
                     f"devsim sent {sent}, the gateway showed {len(taken)}")
    when = dict((k, t) for t, k in frames)
    got, corrupt, dups, disorder = [], [], [], []
    seen, last = set(), -1
    for t, topic, payload, qos, retain in messages:
        try:
            values = json.loads(payload)
            k = counter_frame(values, n) if isinstance(values, list) else None
        except ValueError:
            k = None
        if k is None or k not in when or topic != harness.TOPIC or (qos, retain) != (0, 0):
            corrupt.append(payload[:60])
            continue
        if k in seen:
            dups.append(k)
        elif k < last:
            disorder.append((last, k))
        seen.add(k)
        last = max(last, k)
        got.append(k)

    windows = settle(windows, settled, frames, seen)

    def window_of(t):
        for i, (a, b) in enumerate(windows):
            if a <= t <= b:
                return i
        return None

    lost_in = [[] for _ in windows]
    lost_outside = []
    for t, k in frames:
        if k in seen:
            continue
        i = window_of(t)
        if i is None:
            lost_outside.append(k)
        else:
            lost_in[i].append((t, k))
    report.check("messages unaltered (each a frame the gateway took, QoS 0, retain clear)",
                 not corrupt, f"{len(corrupt)} not: {corrupt[:3]}")
    report.check("no message delivered twice", not dups, f"frames {dups[:10]}")
    report.check("messages in order", not disorder,
                 f"{len(disorder)} out of order, (newest before, frame): {disorder[:5]}")
    report.check("every frame taken outside the fault windows delivered", not lost_outside,
                 f"{len(lost_outside)} lost: frames {lost_outside[:10]}"
                 + (_near(when[lost_outside[0]], windows) if lost_outside else ""))
    return dict(taken=len(taken), delivered=len(got), lost=sum(map(len, lost_in)),
                lost_outside=len(lost_outside), dups=len(dups), disorder=len(disorder),
                corrupt=len(corrupt)), lost_in


def settle(windows, settled, frames, delivered):
    """The windows, each ending at the first frame taken at or after its settled time that was
    delivered (when there is one and it comes before the window's end)."""
    if not settled:
        return windows
    out = []
    for (a, b), since in zip(windows, settled):
        if since is not None:
            first = next((t for t, k in frames if t >= since and k in delivered), None)
            if first is not None and first < b:
                b = max(a, first)
        out.append((a, b))
    return out


def spread(values, least, fewest):
    """Whether values (seconds, or ratios) spread with a standard deviation of at least least,
    as drawn waits do and fixed ones do not; with fewer than fewest values there is nothing to
    judge. Returns (ok, detail)."""
    if len(values) < fewest:
        return True, f"{len(values)} values, too few to judge (at least {fewest})"
    mean = sum(values) / len(values)
    sd = (sum((v - mean) ** 2 for v in values) / (len(values) - 1)) ** 0.5
    return sd >= least, f"standard deviation {sd:.3f} over {len(values)} (at least {least:g})"


def _near(t, windows):
    """Where time t lies from the nearest window, for a message."""
    if not windows:
        return ""
    i, (a, b) = min(enumerate(windows), key=lambda w: min(abs(t - w[1][0]), abs(t - w[1][1])))
    return (f" (the first taken {a - t:.2f} s before window {i + 1} began)" if t < a else
            f" (the first taken {t - b:.2f} s after window {i + 1} ended)")


def describe_lost(lost, since):
    """Frames lost in one window as "frames a-b (taken -0.2..+1.1 s)", times from since."""
    if not lost:
        return "none"
    ks = [k for _, k in lost]
    runs, start = [], ks[0]
    for a, b in zip(ks, ks[1:] + [None]):
        if b != a + 1:
            runs.append(f"{start}" if start == a else f"{start}-{a}")
            start = b
    return (f"{len(ks)} frames {','.join(runs[:4])}{'...' if len(runs) > 4 else ''} (taken "
            f"{lost[0][0] - since:+.1f}..{lost[-1][0] - since:+.1f} s)")


def _first_gap(ks):
    for i, k in enumerate(ks):
        if k != i:
            return f"start to differ at position {i}: {ks[max(0, i - 2):i + 3]}"
    return "as expected"


# ---------------------------------------------------------------------------------------------
# Heartbeats


def reply_times(dev):
    """Arrival times of devsim's "reply N ok" lines (--log-replies), in order."""
    return [t for t, line in dev.timed_lines() if REPLY_LINE.match(line)]


def heartbeats(report, dev, gap_limit, start=None, end=None, label="heartbeats"):
    """devsim's verdict on the replies (after it has ended) and the longest time between two
    replies within (start, end). Returns the longest gap."""
    summary = dev.summary()
    replies = summary.get("replies", {})
    sent = summary.get("sent", {}).get("heartbeats")
    ok = isinstance(replies, dict) and replies.get("wrong") == 0 and \
        replies.get("matched") == replies.get("received") and \
        sent is not None and replies.get("matched", -1) >= sent - 1
    report.check(f"{label}: every heartbeat answered, every reply right", ok,
                 f"sent {sent}, replies {replies}")
    times = [t for t in reply_times(dev)
             if (start is None or t >= start) and (end is None or t <= end)]
    gap = max((b - a for a, b in zip(times, times[1:])), default=None)
    if gap_limit is not None:
        report.check(f"{label}: replies never stopped for more than {gap_limit:g} s",
                     gap is not None and gap <= gap_limit,
                     f"longest gap {gap if gap is None else round(gap, 2)} s")
    return gap


# ---------------------------------------------------------------------------------------------
# Resources


def flat(report, samples, warmup, limits=None):
    """Checks that no per-cycle sample after the first warmup + 1 of them rises more than FLAT
    (or limits) above the highest of those (a leak shows as growth; memory handed back and
    taken again does not); returns the rises."""
    rises = {}
    for key, limit in dict(FLAT, **(limits or {})).items():
        values = [s[key] for s in samples]
        if len(values) < 2:
            continue
        base, later = max(values[:warmup + 1]), values[warmup + 1:] or values[-1:]
        rise = max(later) - base
        rises[key] = rise
        unit = " KiB" if key == "rss" else ""
        report.check(f"{key} flat within {limit}{unit} over {len(values)} cycles", rise <= limit,
                     f"{values[0]} -> {values[-1]}{unit}, at most {rise:+}{unit} over "
                     f"{base}{unit} (the highest of the first {warmup + 1}); range "
                     f"{min(values)}..{max(values)}{unit}")
    return rises
