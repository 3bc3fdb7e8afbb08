"""Scenarios of one fault each: a broker name that resolves only later, brokers that never
answer, a broker that stops reading, and the device's network cut."""

import contextlib
import re
import signal
import time

import harness
import rules
from checks import flat, heartbeats, reply_times, road
from peers import ScriptedBroker
from road import POST, PRE, Road, set_hosts

FAILED_LINE = "Failed to connect to MQTT broker: network Error : "
NOT_CONNECTED = "[MQTT] Error: not Connected"
WHERE = f"{harness.BROKER_HOST}:{harness.BROKER_PORT}"


def _line_times(gw, match):
    return [(t, l) for t, l in gw.timed_lines() if match(l)]


def _sleep_until(t):
    if t > time.monotonic():
        time.sleep(t - time.monotonic())


# ---------------------------------------------------------------------------------------------
# A broker name that resolves only later


def late_name(net, args, rng, report):
    after = args.name_after_s
    report.title = (f"the broker's name is in /etc/hosts only {after:g} s after "
                    "the start")
    with contextlib.ExitStack() as stack:
        # The feed subscribes while the name resolves; the gateway starts without it.
        set_hosts(net.broker_link.far_ip)
        r = Road(net, stack, data_ms=args.data_ms, heartbeat_ms=args.heartbeat_ms)
        r.start_broker()
        set_hosts(None)
        r.start_device()
        gw = r.start_gateway()
        i = gw.wait_line(lambda l: l.startswith("Failed to connect to MQTT broker:"))
        t_failed, failed = gw.timed_lines()[i]
        report.check("the first attempt fails naming the broker and the cause",
                     failed.startswith(FAILED_LINE) and WHERE in failed and
                     "no such host" in failed, failed)
        pid = gw.pid
        t_name = r.started + after
        _sleep_until(t_name)
        set_hosts(net.broker_link.far_ip)
        t_name = time.monotonic()
        bound = rules.FIRST_AFTER_LOSS + rules.longest_wait_at(t_name - t_failed) + rules.SLACK
        whole = r.wait_road(t_name, bound + harness.WAIT, "the road once the name resolves")
        connects = r.broker.connects(harness.CLIENT_ID)
        t_conn = connects[0][0] if connects else None
        report.check("picked up without a restart", t_conn is not None and gw.running() and
                     gw.pid == pid and whole is not None,
                     "never connected" if t_conn is None else "")
        if t_conn is not None:
            report.check("connected once the name resolved, within the back-off bound",
                         t_name - 0.05 <= t_conn <= t_name + bound,
                         f"{t_conn - t_name:.1f} s after the name appeared (bound {bound:.1f})")
        time.sleep(3)
        lines = gw.timed_lines()
        report.check("one failure line, nothing about the later attempts",
                     sum(l.startswith("Failed to connect") for _, l in lines) == 1, "")
        before = [(t, l) for t, l in lines if t_conn and t < t_conn - 0.5
                  and l.startswith("[MQTT] ")]
        after_lines = [l for t, l in lines if t_conn and t > t_conn + POST and
                       l.startswith("[MQTT] ")]
        data_before = sum(1 for t, l in lines if t_conn and l.startswith("[DATA] ") and
                          r.started < t < t_conn - 0.5)
        report.check("publishes before the connection fail with 'not Connected'",
                     len(before) >= data_before - 1 and
                     all(l == NOT_CONNECTED for _, l in before),
                     f"{len(before)} error lines for {data_before} frames: "
                     f"{sorted({l for _, l in before})}")
        report.check("no publish fails once connected", not after_lines, f"{after_lines[:3]}")
        r.finish(report)
        windows = [(r.started - 1, (t_conn or time.monotonic()) + POST)]
        counts, lost = road(report, gw, r.feed.messages(), r.values, windows)
        heartbeats(report, r.dev, args.reply_gap_s)
        report.columns = [("name after s", "after"), ("first failure s", "failed"),
                          ("connected s", "conn"), ("bound s", "bound"),
                          ("lost before", "lost"), ("delivered", "delivered")]
        report.rows = [dict(after=after, failed=t_failed - r.started,
                            conn=None if t_conn is None else t_conn - r.started,
                            bound=t_name - r.started + bound, lost=len(lost[0]),
                            delivered=counts["delivered"])]
        report.note(f"first failure: {failed}")
    return report


# ---------------------------------------------------------------------------------------------
# Brokers that never answer

UNANSWERED = [
    # (mode, what, the failure's cause, how long the first connection holds the device,
    #  the CONNECT packets the broker sees in that time as (protocol name, level))
    ("silent", "TCP taken, TLS never answered", f"no connection to {WHERE} within 30 s",
     rules.CONNECT_TIMEOUT, []),
    ("mute", "TLS taken, CONNECT never answered", f"no CONNACK from {WHERE} within 30 s",
     2 * rules.CONNECT_TIMEOUT, [("MQTT", 4), ("MQIsdp", 3)]),
]


def unanswered(net, args, rng, report):
    report.title = ("brokers that never answer: " +
                    "; ".join(what for _, what, _, _, _ in UNANSWERED))
    report.columns = [("broker", "mode"), ("held s", "held"), ("expected s", "hold"),
                      ("connections", "conns"), ("CONNECTs", "connects"),
                      ("retry after s", "retry"), ("failure line", "line")]
    for mode, what, cause, hold, connects in UNANSWERED:
        with contextlib.ExitStack() as stack:
            set_hosts(net.broker_link.far_ip)
            peer = ScriptedBroker(net.broker_ns, net.broker_link.far_ip, mode)
            stack.callback(peer.close)
            r = Road(net, stack, data_ms=args.data_ms, heartbeat_ms=args.heartbeat_ms)
            r.start_device()
            gw = r.start_gateway()
            i = gw.wait_line(lambda l: l.startswith("Failed to connect to MQTT broker:"),
                             timeout=hold + 2 * rules.SLACK + harness.WAIT)
            t_line, line = gw.timed_lines()[i]
            conns = peer.connections()
            first = conns[0]["accepted"] if conns else r.started
            held = t_line - first
            label = f"{mode} ({what})"
            report.check(f"{label}: the failure line", line == FAILED_LINE + cause,
                         f"got {line!r}")
            report.check(f"{label}: the device is held {hold:g} s at start",
                         hold - rules.SLACK <= held <= hold + 2 * rules.SLACK,
                         f"held {held:.1f} s")
            during = [c for c in conns if c["accepted"] < t_line]
            seen = [c["connect"][:2] for c in during if c["connect"]]
            ids = {c["connect"][2] for c in during if c["connect"]}
            report.check(f"{label}: connections and CONNECTs in that time",
                         len(during) == max(1, len(connects)) and seen == connects and
                         ids <= {harness.CLIENT_ID},
                         f"{len(during)} connections, CONNECTs {seen}, ids {ids}")
            hb_before = [t for t, l in gw.timed_lines() if l == harness.HEARTBEAT_LINE
                         and t < t_line]
            report.check(f"{label}: no heartbeat answered while held", not hb_before,
                         f"{len(hb_before)} answered")
            # Afterwards the device is served and the gateway goes on trying.
            time.sleep(rules.wait_bounds(0)[1] + rules.SLACK + 1)
            later = [c for c in peer.connections() if c["accepted"] > t_line]
            retry = later[0]["accepted"] - t_line if later else None
            report.check(f"{label}: tries again after the back-off's first wait",
                         retry is not None and retry <= rules.wait_bounds(0)[1] + rules.SLACK,
                         f"next connection {retry if retry is None else round(retry, 2)} s "
                         "after the failure")
            replies = [t for t in reply_times(r.dev) if t > t_line]
            report.check(f"{label}: heartbeats answered once the start is over",
                         len(replies) >= 2, f"{len(replies)} replies since")
            data = [l for t, l in gw.timed_lines() if t > t_line + 0.2]
            publishes = [l for l in data if l.startswith("[DATA] ")]
            errors = [l for l in data if l.startswith("[MQTT] ")]
            report.check(f"{label}: publishes meanwhile fail with 'not Connected'",
                         publishes and len(errors) >= len(publishes) - 1 and
                         set(errors) == {NOT_CONNECTED}, f"{sorted(set(errors))}")
            r.finish(report, label)
            heartbeats(report, r.dev, None, label=label)
            report.rows.append(dict(mode=mode, held=held, hold=hold, conns=len(during),
                                    connects=",".join(f"{n}/{v}" for n, v in seen) or "-",
                                    retry=retry, line=line[len("Failed to connect to MQTT "
                                                               "broker: "):]))
    return report


# ---------------------------------------------------------------------------------------------
# A broker that stops reading

STALL_LINES = {
    # what a publish stuck in a stalled broker's connection ends with
    f"[MQTT] Error: no PINGRESP from {WHERE} within 10 s",
    # a publish the writer did not take within 30 s
    "[MQTT] Error: publish was broken by timeout",
}


STALL_RSS_KIB = 512


def _small_buffers(ns_call, size):
    """Caps the TCP buffers of a namespace (new sockets) and returns the old settings."""
    def swap():
        old = {}
        for name in ("tcp_wmem", "tcp_rmem"):
            path = "/proc/sys/net/ipv4/" + name
            with open(path) as f:
                old[name] = f.read().strip()
            with open(path, "w") as f:
                f.write(f"4096 {size // 2} {size}")
        return old
    return ns_call(swap)


def _restore_buffers(ns_call, old):
    def put():
        for name, value in old.items():
            with open("/proc/sys/net/ipv4/" + name, "w") as f:
                f.write(value)
    ns_call(put)


def stalled(net, args, rng, report):
    stall = args.stall_s
    report.title = (f"the broker stops reading for {stall:g} s (SIGSTOP) under a "
                    "steady flood, with small TCP buffers")
    with contextlib.ExitStack() as stack:
        def here(fn):
            return fn()
        for call in (here, net.broker_ns.call):
            old = _small_buffers(call, 16384)
            stack.callback(_restore_buffers, call, old)
        set_hosts(net.broker_link.far_ip)
        r = Road(net, stack, values=400, data_ms=10, heartbeat_ms=args.heartbeat_ms)
        r.start()
        gw, broker, watch = r.gw, r.broker, r.watch
        deadline = time.monotonic() + args.steady_s
        while time.monotonic() < deadline:
            c = watch.connection_at(time.monotonic())
            if c and time.monotonic() - c[0] >= args.steady_s:
                break
            time.sleep(0.2)
        before = r.sample()
        t_stop = time.monotonic()
        broker.signal(signal.SIGSTOP)
        _sleep_until(t_stop + stall)
        broker.signal(signal.SIGCONT)
        t_back = time.monotonic()
        conn = watch.connection_at(t_stop)
        left = watch.left_after(conn[0], t_stop) if conn else None
        noticed = left if left is not None and left <= t_back + 1 else None
        last = broker.last_sent_to(harness.CLIENT_ID, t_stop) or t_stop
        lo, hi = rules.keepalive_notice(last)
        bound = rules.resume_bound(t_back - (noticed or t_back), True)
        whole = r.wait_road(t_back, bound + harness.WAIT, "the road after the stall")
        connects = [t for t, _ in broker.connects(harness.CLIENT_ID, since=t_stop)]
        t_conn = connects[0] if connects else None
        if t_back > hi + rules.SLACK:
            report.check("the stalled broker noticed within the keep-alive",
                         noticed is not None and lo - rules.SLACK <= noticed <= hi + rules.SLACK,
                         f"noticed {noticed - last:.1f} s after the broker's last packet "
                         f"(rule {lo - last:.0f}..{hi - last:.0f})" if noticed else
                         "not noticed")
        report.check("back once the broker reads again, within the back-off bound",
                     whole is not None and t_conn is not None and t_conn - t_back <= bound,
                     "never" if t_conn is None else f"{t_conn - t_back:.1f} s (bound "
                     f"{bound:.1f})")
        time.sleep(2)
        after = r.sample()
        errors = [(t, l) for t, l in gw.timed_lines() if l.startswith("[MQTT] ")]
        odd = sorted({l for _, l in errors} - STALL_LINES)
        report.check("only the documented lines for a stuck publish", not odd, f"{odd}")
        stuck = [t for t, l in errors if l in STALL_LINES]
        report.check("the publish stuck in the stalled connection ends with an error line",
                     len(stuck) >= 1 and (noticed is None or
                                          any(abs(t - noticed) < rules.SLACK for t in stuck)),
                     f"{len(stuck)} lines: {sorted({l for _, l in errors})}")
        r.finish(report)
        end = whole or time.monotonic()
        counts, lost = road(report, gw, r.feed.messages(), r.values,
                            [(t_stop - PRE, max(end, t_conn or 0) + POST)])
        gap_limit = (hi - t_stop) + rules.SLACK if t_back > hi else stall + rules.SLACK
        gap = heartbeats(report, r.dev, gap_limit)
        # Whatever the stall held up is given back: memory within STALL_RSS_KIB of before it
        # (the first reconnection allocates once), descriptors and threads as before.
        flat(report, [before, after], 0, dict(rss=STALL_RSS_KIB))
        report.columns = [("stall s", "stall"), ("noticed s", "noticed"), ("rule s", "rule"),
                          ("back in s", "back"), ("bound s", "bound"), ("lost", "lost"),
                          ("reply gap s", "gap"), ("stuck publish line", "line")]
        report.rows = [dict(stall=stall, noticed=None if noticed is None else noticed - t_stop,
                            rule=f"{lo - t_stop:.0f}..{hi - t_stop:.0f}",
                            back=None if t_conn is None else t_conn - t_back, bound=bound,
                            lost=len(lost[0]), gap=gap,
                            line=errors[0][1] if errors else None)]
    return report


# ---------------------------------------------------------------------------------------------
# The device's network cut


def _device_fault(net, args, report, name, title, apply, heartbeat_ms, replies_after=False):
    limit = args.device_limit_s
    report.title = (f"{title}; the gateway must end with status 1 within {limit:g} s")
    with contextlib.ExitStack() as stack:
        set_hosts(net.broker_link.far_ip)
        r = Road(net, stack, data_ms=args.data_ms, heartbeat_ms=heartbeat_ms, device_ns=True)
        r.start()
        gw = r.gw
        time.sleep(5)
        t_cut = time.monotonic()
        apply(net.device_link)
        stack.callback(net.device_link.restore)
        try:
            code = gw.wait_exit(limit + harness.WAIT)
        except AssertionError:
            code = None
        t_end = time.monotonic()
        ended = t_end - t_cut if code is not None else None
        last = gw.lines()[-1] if gw.lines() else ""
        report.check(f"ends with status 1 within {limit:g} s of the cut",
                     code == 1 and ended <= limit,
                     f"status {code}" + (f" after {ended:.1f} s" if ended is not None else
                                         f", still running after {limit + harness.WAIT:g} s"))
        report.check("its last line is the device link's error",
                     code is None or (last.startswith("Error: ") and
                                      sum(l.startswith("Error: ") for l in gw.lines()) == 1),
                     last)
        errors = gw.lines("err")
        report.check("nothing on standard error", not errors, f"{errors[:3]}")
        if replies_after:
            answered = [t for t, l in gw.timed_lines() if l == harness.HEARTBEAT_LINE and
                        t > t_cut + 0.01]
            report.check("heartbeats were answered into the dead link (the case it is)",
                         answered, f"{len(answered)} answered after the cut")
        r.watch.stop()
        r.check_broker(report)
        net.device_link.restore()
        if r.dev.running():
            r.dev.send_signal(signal.SIGINT)
        r.dev.wait_exit(harness.WAIT + 10)
        counts, lost = road(report, gw, r.feed.messages(), r.values,
                            [(t_cut - PRE, t_end + limit)])
        times = [t for t in reply_times(r.dev) if t < t_cut]
        gap = max((b - a for a, b in zip(times, times[1:])), default=None)
        report.check("heartbeats answered until the cut", gap is not None and
                     gap <= args.reply_gap_s, f"longest gap {gap}")
        report.columns = [("cut", "cut"), ("ended after s", "ended"), ("limit s", "limit"),
                          ("status", "code"), ("frames delivered", "delivered"),
                          ("last line", "last")]
        report.rows = [dict(cut=name, ended=ended, limit=limit, code=code,
                            delivered=counts["delivered"], last=last)]
    return report


# Heartbeats often enough that some reach the gateway after the black hole opens, before the
# device's own retransmission timer (200 ms at least) stops it sending anything new.
ONEWAY_HEARTBEAT_MS = 40


def device_cut(net, args, rng, report):
    return _device_fault(net, args, report, "device-cut",
                         "the device's network cut (veth down: no FIN, no RST)",
                         lambda link: link.cut(), args.heartbeat_ms)


def device_oneway(net, args, rng, report):
    return _device_fault(net, args, report, "device-oneway",
                         "what the gateway sends to the device is lost (heartbeat replies "
                         "written into a dead link), what the device sends still arrives",
                         lambda link: link.blackhole_outbound(), ONEWAY_HEARTBEAT_MS,
                         replies_after=True)
