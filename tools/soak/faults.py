"""Broker faults in a row, and cuts of the broker's network: for each, what was lost, how soon
the gateway noticed, how it tried again, how soon it was back, and what it cost."""

import contextlib
import math
import signal
import time

import harness
import rules
from checks import describe_lost, flat, heartbeats, road, spread
from road import POST, PRE, Road, set_hosts

KINDS = ("SIGTERM", "SIGKILL", "SIGSTOP")
FALLBACK_GAP = 0.25  # a second connect this soon after the first is the attempt's 3.1 retry
POLL_TOLERANCE = 0.15  # attempts are seen by polling /proc
# The gateway draws its first attempt after a loss within BACKOFF_MIN (a standard deviation of
# some 0.3 s) and each wait within SPREAD of its step (0.12 of it): well above what polling
# adds to fixed times.
FIRST_SPREAD = 0.15  # s
WAIT_SPREAD = 0.04  # of the step
FEWEST = 5  # values to judge a spread by
# Some refused faults come after a connection shorter than the back-off's reset time: the
# series of the last outage must go on there.
SHORT_SESSION = (15.0, 25.0)


def schedule(rng, count, shortest, longest, steady):
    """count faults as (kind, outage seconds, steady seconds before it): kinds mixed evenly in
    a shuffled order, outages spread evenly on a log scale between shortest and longest (so
    short blips and long outages both come often), steady times a little above steady."""
    kinds = [KINDS[i % len(KINDS)] for i in range(count)]
    rng.shuffle(kinds)
    out = []
    for i, kind in enumerate(kinds):
        outage = math.exp(rng.uniform(math.log(shortest), math.log(longest)))
        # Every third refused fault after the first comes soon after the last reconnection.
        short = kind != "SIGSTOP" and i > 0 and rng.random() < 1 / 3
        wait = rng.uniform(*SHORT_SESSION) if short else steady + rng.uniform(0, 5)
        out.append((kind, round(outage, 2), round(wait, 1)))
    return out


class Cycle:
    """One fault and what the gateway did about it."""

    def __init__(self, index, kind, outage):
        self.index, self.kind, self.outage = index, kind, outage
        self.fault = self.back = self.sub_ready = self.reconnected = None
        self.noticed = self.whole = None
        self.attempts = []
        self.last_received = None
        self.problems = {}

    def window(self):
        end = max(t for t in (self.back, self.sub_ready, self.reconnected, self.fault) if t)
        return self.fault - PRE, end + POST

    def row(self):
        f = self.fault
        return dict(n=self.index + 1, kind=self.kind, outage=self.outage,
                    noticed=None if self.noticed is None else self.noticed - f,
                    rule=getattr(self, "rule", None),
                    attempts=len(self.attempts) if self.noticed else None,
                    resume=None if self.reconnected is None else self.reconnected - self.back,
                    bound=getattr(self, "bound", None), lost=getattr(self, "lost", None))


def _wait_until(t):
    left = t - time.monotonic()
    if left > 0:
        time.sleep(left)


class FaultRun:
    """The driver shared by broker faults and network cuts."""

    def __init__(self, net, stack, args, report):
        self.net, self.args, self.report = net, args, report
        set_hosts(net.broker_link.far_ip)
        self.road = Road(net, stack, data_ms=args.data_ms, heartbeat_ms=args.heartbeat_ms)
        self.road.start()
        self.cycles = []
        self.steady_samples = []
        self.series = 0  # failed attempts of the back-off series under way (at most)
        self.next_low = 0  # the least step a loss after a short connection may wait for
        self.firsts = []  # first attempts after losses of long connections, s after the loss
        self.waits = []  # waits between attempts as a part of their step, less 1

    def connection_up_since(self):
        c = self.road.watch.connection_at(time.monotonic())
        return c[0] if c else None

    def wait_steady(self, seconds):
        """Waits until the road has been whole and the gateway's connection up for seconds (so
        the back-off has restarted, also after a fault the connection lived through), and
        samples its resources."""
        since = self.cycles[-1].whole if self.cycles and self.cycles[-1].whole else 0.0
        deadline = time.monotonic() + seconds + rules.resume_bound(seconds, True)
        while time.monotonic() < deadline:
            up = self.connection_up_since()
            if up is not None and time.monotonic() - max(up, since) >= seconds:
                break
            time.sleep(0.1)
        s = self.road.sample()
        if s:
            self.steady_samples.append(s)

    def apply(self, c):
        """Applies fault c; returns when the broker is back."""
        broker, feed = self.road.broker, self.road.feed
        c.fault = time.monotonic()
        if c.kind == "SIGSTOP":
            broker.signal(signal.SIGSTOP)
            _wait_until(c.fault + c.outage)
            broker.signal(signal.SIGCONT)
            c.back = time.monotonic()
        elif c.kind == "cut":
            self.net.broker_link.cut()
            _wait_until(c.fault + c.outage)
            self.net.broker_link.restore()
            c.back = time.monotonic()
        else:
            broker.end(getattr(signal, c.kind))
            _wait_until(c.fault + c.outage)
            c.back = broker.start()
            c.sub_ready = feed.connect()

    def observe(self, c):
        """Waits for the road to be whole again and reads what happened from the outside."""
        gw, broker, watch = self.road.gw, self.road.broker, self.road.watch
        stalled = c.kind in ("SIGSTOP", "cut")
        # Long enough for any series the back-off may be in, and for the keep-alive.
        limit = rules.resume_bound(c.back - c.fault, stalled, self.series + 1) + rules.KEEP_ALIVE
        c.whole = self.road.wait_road(c.back, limit, f"the road after fault {c.index + 1}")
        connects = [t for t, _ in broker.connects(harness.CLIENT_ID, since=c.fault)]
        c.reconnected = connects[0] if connects else None
        before = watch.connection_at(c.fault)
        if before:
            left = watch.left_after(before[0], c.fault)
            if left is not None and (c.reconnected is None or left <= c.reconnected + 0.5):
                c.noticed = left
        c.last_received = broker.last_sent_to(harness.CLIENT_ID, c.fault)
        if c.noticed is not None:
            c.attempts = watch.opens_between(c.noticed - 0.05, (c.reconnected or c.whole) + 0.05)
        return c.whole is not None

    def judge(self, c):
        """The rule checks of one cycle; problems go into c.problems by check."""
        f = c.fault
        if c.whole is None:
            c.problems["road whole again"] = "not within the bound after the broker came back"
            return
        if c.kind in ("SIGTERM", "SIGKILL"):
            if c.noticed is None or c.noticed - f > rules.SLACK:
                c.problems["loss noticed at once"] = (
                    f"noticed {None if c.noticed is None else round(c.noticed - f, 2)} s after")
        else:
            ref = c.last_received or f  # the broker's last packet to the gateway
            lo, hi = rules.keepalive_notice(ref)
            c.rule = f"{lo - f:.0f}..{hi - f:.0f}"
            if c.noticed is None:
                if c.back > hi + rules.SLACK:
                    c.problems["silent broker noticed within the keep-alive"] = (
                        f"not noticed though silent {c.back - ref:.1f} s after its last packet")
            elif not lo - rules.SLACK <= c.noticed <= hi + rules.SLACK:
                c.problems["silent broker noticed within the keep-alive"] = (
                    f"noticed {c.noticed - ref:.1f} s after the last packet the broker sent "
                    f"(rule {lo - ref:.0f}..{hi - ref:.0f})")
        if c.noticed is None:
            return
        if c.reconnected is None:
            c.problems["connected again"] = "the connection was lost and never made again"
            return
        # A connection up long enough restarts the back-off: a fresh series. One lost sooner
        # counts as a failed attempt of the series it came from, which goes on.
        before = self.road.watch.connection_at(f)
        fresh = before is not None and f - before[0] >= rules.BACKOFF_RESET_AFTER + rules.SLACK
        series = 0 if fresh else self.series + 1
        elapsed = c.reconnected - c.noticed
        allowed = rules.most_attempts(elapsed)
        if not 1 <= len(c.attempts) <= allowed:
            c.problems["no more attempts than the back-off allows"] = (
                f"{len(c.attempts)} attempts in {elapsed:.1f} s (at most {allowed})")
        c.bound = rules.resume_bound(c.back - c.noticed, c.kind in ("SIGSTOP", "cut"), series)
        resume = c.reconnected - max(c.back, c.noticed)
        if resume > c.bound:
            c.problems["back within the back-off bound"] = (
                f"connected {resume:.1f} s after the broker was back (bound {c.bound:.1f} s)")
        starts = [c.attempts[0]] if c.attempts else []
        for t in c.attempts[1:]:
            if t - starts[-1] > FALLBACK_GAP:
                starts.append(t)
        self.series = series + max(len(starts) - 1, 0)  # at most; less if it restarted
        if c.kind in ("SIGTERM", "SIGKILL") and starts:
            # Refused at once: the attempts' starts show the waits themselves.
            first = starts[0] - c.noticed
            gaps = [b - a for a, b in zip(starts, starts[1:])]
            # A fresh series: the first attempt within a second, then the steps from the
            # first. After a connection that was not up long enough the series may also go
            # on where it was (the first wait one of its steps).
            # A fresh series: the first attempt within a second, then the steps from the
            # first. After a connection that was not up long enough the series goes on where
            # the last one left off: its first wait is the next step, never a restart.
            if fresh:
                if first > rules.FIRST_AFTER_LOSS + POLL_TOLERANCE:
                    c.problems["first attempt within the first second"] = f"after {first:.2f} s"
                n = rules.match_series(gaps, POLL_TOLERANCE, 0, 0)
                waits = gaps
                self.firsts.append(first)
            else:
                lowest = min(self.next_low, series)
                n = rules.match_series([first] + gaps, POLL_TOLERANCE, lowest, series)
                waits = [first] + gaps
            if n is None:
                c.problems["waits between attempts follow the back-off"] = (
                    ("" if fresh else f"series going on (step {lowest} to {series}): ")
                    + "waits " + ", ".join(f"{g:.2f}" for g in waits) + " s")
            else:
                self.waits += [g / rules.step(n + i) - 1 for i, g in enumerate(waits)]
            # The step the next loss of a short connection waits for at the least: one more
            # for every attempt that failed.
            self.next_low = (0 if fresh else (n or 0) + 1) + len(starts) - 1
        elif c.noticed is not None:
            self.next_low = 0

    def run(self, plan):
        for i, (kind, outage, steady) in enumerate(plan):
            if self.out_of_time():
                self.report.note(f"time is up after {i} of {len(plan)} faults (--minutes)")
                break
            self.wait_steady(steady)
            c = Cycle(i, kind, outage)
            self.cycles.append(c)
            self.apply(c)
            ok = self.observe(c)
            self.judge(c)
            if self.args.verbose:
                r = c.row()
                print(f"  fault {r['n']}: {kind} {outage:g} s, noticed {_s(r['noticed'])}, "
                      f"{r['attempts']} attempts, back in {_s(r['resume'])}"
                      + (f"; {c.problems}" if c.problems else ""), flush=True)
            if not ok:
                break
        self.wait_steady(self.args.steady_s if self.cycles else 1)

    def out_of_time(self):
        return self.args.deadline is not None and time.monotonic() > self.args.deadline

    def conclude(self, per_kind_title):
        report, r = self.report, self.road
        r.finish(report)
        windows = [c.window() for c in self.cycles]
        counts, lost_in = road(report, r.gw, r.feed.messages(), r.values, windows,
                               settled=[c.reconnected for c in self.cycles])
        for c, lost in zip(self.cycles, lost_in):
            c.lost = len(lost)
            if self.args.verbose and lost:
                report.note(f"fault {c.index + 1} ({c.kind}, {c.outage:g} s): lost "
                            + describe_lost(lost, c.fault))
            if c.noticed is None and c.reconnected is None and lost:
                c.problems["nothing lost while the connection held"] = describe_lost(lost, c.fault)
        report.figures.update(counts)
        # Per-cycle checks, one line each over all cycles.
        names = []
        for c in self.cycles:
            for name in c.problems:
                if name not in names:
                    names.append(name)
        standard = ["road whole again", "loss noticed at once",
                    "silent broker noticed within the keep-alive", "connected again",
                    "no more attempts than the back-off allows", "back within the back-off bound",
                    "first attempt within the first second",
                    "waits between attempts follow the back-off",
                    "nothing lost while the connection held"]
        for name in standard + [n for n in names if n not in standard]:
            bad = [(c.index + 1, c.kind, c.problems[name]) for c in self.cycles
                   if name in c.problems]
            report.check(f"{name} (every fault)", not bad,
                         "; ".join(f"fault {n} ({k}): {p}" for n, k, p in bad[:4])
                         + (f"; and {len(bad) - 4} more" if len(bad) > 4 else ""))
        ok, detail = spread(self.firsts, FIRST_SPREAD, FEWEST)
        report.check("first attempts after a loss spread over the first second", ok, detail)
        ok, detail = spread(self.waits, WAIT_SPREAD, FEWEST)
        report.check("waits between attempts spread within their steps", ok, detail)
        heartbeats(report, r.dev, self.args.reply_gap_s)
        # The first reconnection allocates once what every later one reuses: the warm-up lasts
        # until the sample after it (and a few cycles in a long run).
        once = next((i for i, c in enumerate(self.cycles) if c.reconnected), 0)
        warmup = max(once + 1, min(3, len(self.steady_samples) // 4))
        rises = flat(report, self.steady_samples, warmup)
        peaks = r.watch.samples
        if self.steady_samples:
            s0, s1 = self.steady_samples[0], self.steady_samples[-1]
            report.note(
                f"gateway: RSS {s0['rss']} -> {s1['rss']} KiB (at most "
                f"{rises.get('rss', 0):+} KiB after {warmup} warm-up cycles), fds {s0['fds']} -> "
                f"{s1['fds']}, threads {s0['threads']} -> {s1['threads']}; peaks while faulted: "
                f"RSS {max(s['rss'] for _, s in peaks)} KiB, "
                f"fds {max(s['fds'] for _, s in peaks)}, "
                f"threads {max(s['threads'] for _, s in peaks)}")
        connected = r.broker.connects(harness.CLIENT_ID)
        first = connected[0][0] if connected else float("inf")
        errors = [l for t, l in r.gw.timed_lines() if t > first and l.startswith("[MQTT] ")]
        report.check("no 'not Connected' once a connection was made (a publish while "
                     "reconnecting is dropped silently)",
                     "[MQTT] Error: not Connected" not in errors,
                     f"{errors.count('[MQTT] Error: not Connected')} lines")
        if errors:
            report.note("publish errors: " + "; ".join(f"{errors.count(l)} x {l}"
                                                       for l in sorted(set(errors))))
        report.note(f"frames: {counts['taken']} taken, {counts['delivered']} delivered, "
                    f"{counts['lost']} lost within fault windows, {counts['lost_outside']} "
                    f"outside, {counts['dups']} twice, {counts['disorder']} out of order")
        self.summarise(per_kind_title)

    def summarise(self, title):
        report = self.report
        if self.args.verbose:
            report.columns = [("fault", "n"), ("kind", "kind"), ("outage s", "outage"),
                              ("noticed s", "noticed"), ("keep-alive rule s", "rule"),
                              ("attempts", "attempts"),
                              ("back in s", "resume"), ("bound s", "bound"), ("lost", "lost")]
            report.rows = [c.row() for c in self.cycles]
            return
        report.columns = [(title, "kind"), ("faults", "count"), ("outage s", "outage"),
                          ("noticed s", "noticed"), ("reconnected", "reconnected"),
                          ("attempts max", "attempts"), ("back in s max", "resume"),
                          ("worst of bound", "ratio"), ("lost", "lost"), ("failed", "failed")]
        for kind in sorted({c.kind for c in self.cycles}, key=lambda k: (k not in KINDS, k)):
            cs = [c for c in self.cycles if c.kind == kind]
            rows = [c.row() for c in cs]
            noticed = [r["noticed"] for r in rows if r["noticed"] is not None]
            resumes = [r["resume"] for r in rows if r["resume"] is not None]
            ratios = [r["resume"] / r["bound"] for r in rows
                      if r["resume"] is not None and r.get("bound")]
            report.rows.append(dict(
                kind=kind, count=len(cs),
                outage=f"{min(c.outage for c in cs):g}-{max(c.outage for c in cs):g}",
                noticed=f"{min(noticed):.1f}-{max(noticed):.1f}" if noticed else None,
                reconnected=sum(c.reconnected is not None for c in cs),
                attempts=max((r["attempts"] for r in rows if r["attempts"] is not None),
                             default=None),
                resume=max(resumes) if resumes else None,
                ratio=f"{max(ratios):.2f}" if ratios else None,
                lost=sum(c.lost or 0 for c in cs), failed=sum(bool(c.problems) for c in cs)))


def _s(v):
    return "-" if v is None else f"{v:.2f} s"


def broker_faults(net, args, rng, report):
    plan = schedule(rng, args.faults, args.shortest_s, args.longest_s, args.steady_s)
    report.title = (f"{len(plan)} broker faults in a row (SIGTERM, SIGKILL, "
                    f"SIGSTOP/SIGCONT; outages {args.shortest_s:g}-{args.longest_s:g} s)")
    with contextlib.ExitStack() as stack:
        run = FaultRun(net, stack, args, report)
        try:
            run.run(plan)
        finally:
            run.conclude("kind")
    return report


def broker_cuts(net, args, rng, report):
    lengths = args.cuts
    report.title = (f"{len(lengths)} cuts of the broker's network (no FIN, no "
                    f"RST): " + ", ".join(f"{s:g} s" for s in lengths))
    with contextlib.ExitStack() as stack:
        run = FaultRun(net, stack, args, report)
        try:
            run.run([("cut", s, args.steady_s + rng.uniform(0, 5)) for s in lengths])
        finally:
            run.conclude("kind")
    return report
