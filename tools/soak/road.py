"""One scenario's road: devsim -> gateway -> mosquitto (TLS, client certificates) -> a feed,
with the broker in its namespace behind a veth link, the site's files in place and the gateway
watched from outside."""

import json
import signal
import time

import harness
import lab
from checks import gateway_frames
from peers import Feed, NsBroker, NsDevSim

# A frame taken this long before a fault began, or this long after the road was whole again
# (broker back, gateway connected, feed subscribed), may still fall into the fault.
PRE, POST = 0.5, 0.5


class Owner:
    """What harness.Site wants of a test case: somewhere to leave its clean-ups."""

    def __init__(self, stack):
        self.addCleanup = stack.callback


def set_hosts(broker_ip):
    """The namespace's /etc/hosts: localhost, and broker.test at broker_ip unless None (the
    file the harness mounted there, rewritten in place so the mount shows it at once)."""
    harness.set_hosts([(broker_ip, harness.BROKER_HOST)] if broker_ip else [])


class Road:
    def __init__(self, net, stack, values=4, data_ms=100, heartbeat_ms=500, device_ns=False,
                 devsim_args=()):
        self.net, self.stack = net, stack
        self.values = values
        self.site = harness.Site(Owner(stack))
        self.devsim_args = ["--values", str(values), "--data-ms", str(data_ms),
                            "--heartbeat-ms", str(heartbeat_ms), "--log-replies",
                            "--reply-timeout-ms", "5000", *devsim_args]
        self.device_ns = device_ns
        self.broker = self.feed = self.dev = self.gw = self.watch = None

    # Peers ------------------------------------------------------------------------------------

    def start_broker(self, extra=""):
        link = self.net.broker_link
        self.broker = NsBroker(self.site.root, self.net.broker_ns, link.far_ip, extra=extra)
        self.stack.callback(self.broker.stop)
        self.feed = Feed(self.net.broker_ns, harness.TOPIC)
        self.stack.callback(self.feed.close)
        self.feed.connect()
        return self.broker

    def start_device(self):
        if self.device_ns:
            link = self.net.device_link
            self.dev = NsDevSim(self.net.device_ns, link.far_ip, *self.devsim_args)
            ip = link.far_ip
        else:
            self.dev = harness.DevSim(*self.devsim_args)
            ip = "127.0.0.1"
        self.stack.callback(self.dev.stop)
        self.site.write_all(self.dev.port, ip=ip)
        return self.dev

    def start_gateway(self):
        self.gw = harness.Gateway(self.site)
        self.stack.callback(self.gw.stop)
        self.started = time.monotonic()
        self.watch = lab.Watch(self.gw.pid, self.net.broker_link.far_ip, harness.BROKER_PORT)
        self.stack.callback(self.watch.stop)
        return self.gw

    def start(self, extra=""):
        self.start_broker(extra)
        self.start_device()
        self.start_gateway()
        self.wait_road(self.started, harness.WAIT * 3, "the first message")
        return self

    # The road ---------------------------------------------------------------------------------

    def taken_after(self, t):
        """The frames the gateway took after time t (their indices)."""
        return {k for when, k in gateway_frames(self.gw, self.values)[0] if when > t}

    def road_whole_after(self, t):
        """True once a frame the gateway took after t has reached the feed."""
        if not self.feed.subs:
            return False
        sub = self.feed.subs[-1]
        with sub._cond:
            recent = [m[2] for m in sub.messages[-20:]]
        if not recent:
            return False
        after = self.taken_after(t)
        for payload in recent:
            try:
                values = json.loads(payload)
            except ValueError:
                continue
            if isinstance(values, list) and values and values[0] // self.values in after:
                return True
        return False

    def wait_road(self, t, timeout, what):
        """Waits until a frame taken after t has been delivered; the time, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.gw.running():
                raise RuntimeError(f"the gateway ended (status {self.gw.popen.poll()}) "
                                   f"waiting for {what}\n{self.gw.transcript()[-3000:]}")
            if self.road_whole_after(t):
                return time.monotonic()
            time.sleep(0.1)
        return None

    def sample(self):
        return lab.read_status(self.gw.pid)

    # The end ----------------------------------------------------------------------------------

    def check_broker(self, report, label=""):
        """What the broker dropped itself is no loss of the gateway's; none must be."""
        if self.broker:
            dropped = self.broker.dropped_lines()
            report.check((label + ": " if label else "") + "the broker dropped nothing for the "
                         "feed", not dropped, f"{len(dropped)} lines: {dropped[:2]}")

    def finish(self, report, label=""):
        """Checks that the gateway still runs and ends in order at SIGINT, then ends devsim
        (whose summary then holds the replies)."""
        label = label + ": " if label else ""
        alive = self.gw.running()
        report.check(label + "the gateway ran throughout", alive,
                     f"ended with status {self.gw.popen.poll()}" if not alive else "")
        if alive:
            self.gw.send_signal(signal.SIGINT)
        code = self.gw.wait_exit(harness.WAIT)
        lines = self.gw.lines()
        if alive:
            report.check(label + "SIGINT ends it in order (status 0, the interrupt line)",
                         code == 0 and harness.INTERRUPT_LINE in lines[-2:],
                         f"status {code}, last lines {lines[-2:]}")
        err = self.gw.lines("err")
        report.check(label + "nothing on standard error", not err, f"{err[:3]}")
        self.check_broker(report)
        self.watch.stop()
        if self.dev.running():
            self.dev.send_signal(signal.SIGINT)
        self.dev.wait_exit(harness.WAIT)
