"""The suite's network: more namespaces beside the one the suite runs in, veth links into them
that can be cut without a FIN or a RST, and what /proc tells about a process and its sockets.

The suite itself runs in a private mount and network namespace (harness); the gateway runs
there. A peer that a fault must be able to cut off (the broker, devsim) runs in a namespace of
its own, joined to the suite's by a veth pair. A namespace is held by a sleeping child process
and entered with nsenter (commands) or setns in a thread of its own (sockets of the suite's
Python peers), so nothing is named in /run/netns and nothing outside the suite's namespace
changes.
"""

import ctypes
import os
import signal
import subprocess
import threading
import time

import harness

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: a killed suite leaves nothing running


class Netns:
    """A network namespace of its own with lo up, held by a sleeping child process."""

    def __init__(self, name):
        self.name = name
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                                       stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.path = f"/proc/{self.holder.pid}/ns/net"
        mine = os.readlink("/proc/self/ns/net")
        harness.wait_until(lambda: self._entered(mine), f"namespace {name} made")
        self.run("ip", "link", "set", "lo", "up")

    def _entered(self, mine):
        try:
            return os.readlink(self.path) != mine
        except OSError:
            return False

    @property
    def pid(self):
        return self.holder.pid

    def argv(self, *command):
        """command run inside this namespace (nsenter execs it: the pid is the command's)."""
        return ["nsenter", f"--net={self.path}", "--", *command]

    def run(self, *command):
        return harness.run_checked(self.argv(*command), f"{' '.join(command)} in {self.name}")

    def call(self, fn):
        """fn() in a thread that has entered this namespace: sockets it makes belong here."""
        out = {}

        def body():
            try:
                fd = os.open(self.path, os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), f"setns into {self.name}")
                finally:
                    os.close(fd)
                out["value"] = fn()
            except BaseException as e:  # handed to the caller
                out["error"] = e

        t = threading.Thread(target=body, name=f"in-{self.name}", daemon=True)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["value"]

    def proc_net(self, name):
        return f"/proc/{self.pid}/net/{name}"

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()


class Link:
    """A veth pair from the suite's namespace (near end) into ns (far end), on a /30 of its own:
    near .1, far .2."""

    def __init__(self, ns, tag, subnet):
        self.ns = ns
        self.near_dev, self.far_dev = f"v{tag}0", f"v{tag}1"
        self.near_ip, self.far_ip = f"10.200.{subnet}.1", f"10.200.{subnet}.2"
        harness.run_checked(["ip", "link", "add", self.near_dev, "type", "veth", "peer", "name",
                             self.far_dev, "netns", str(ns.pid)], "making a veth pair")
        harness.run_checked(["ip", "addr", "add", self.near_ip + "/30", "dev", self.near_dev],
                            "addressing " + self.near_dev)
        harness.run_checked(["ip", "link", "set", self.near_dev, "up"], "link up")
        ns.run("ip", "addr", "add", self.far_ip + "/30", "dev", self.far_dev)
        ns.run("ip", "link", "set", self.far_dev, "up")
        self.state = "up"

    def cut(self):
        """The far end goes down: what either side sends is lost, neither sees a FIN or a RST;
        a new connection from the near side ends in "no route to host" once ARP gives up."""
        self.ns.run("ip", "link", "set", self.far_dev, "down")
        self.state = "cut"

    def blackhole_outbound(self):
        """What the near side sends goes to a hardware address nobody has, so the far side
        drops it; what the far side sends still arrives. A reply written into such a link is
        never acknowledged."""
        harness.run_checked(["ip", "neigh", "replace", self.far_ip, "lladdr", "02:00:00:00:00:01",
                             "dev", self.near_dev, "nud", "permanent"], "black-holing the link")
        self.state = "black hole"

    def restore(self):
        if self.state == "cut":
            self.ns.run("ip", "link", "set", self.far_dev, "up")
        elif self.state == "black hole":
            harness.run_checked(["ip", "neigh", "del", self.far_ip, "dev", self.near_dev],
                                "ending the black hole")
        self.state = "up"


# ---------------------------------------------------------------------------------------------
# /proc


def read_status(pid):
    """RSS in KiB, thread count and open descriptors of pid, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, ValueError):
        return None
    return dict(rss=int(fields["VmRSS"].split()[0]), threads=int(fields["Threads"]), fds=fds)


def tcp_counters(pid):
    """The TCP counters of the network namespace pid lives in (ActiveOpens: connect() calls
    that sent a SYN), or None."""
    try:
        with open(f"/proc/{pid}/net/snmp") as f:
            rows = [line.split() for line in f if line.startswith("Tcp:")]
    except OSError:
        return None
    return dict(zip(rows[0][1:], (int(v) for v in rows[1][1:])))


def tcp_table(pid):
    """The IPv4 TCP sockets of pid's namespace as (local port, remote ip, remote port, state)."""
    out = []
    try:
        with open(f"/proc/{pid}/net/tcp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return out
    for row in rows:
        cols = row.split()
        (_, lport), (raddr, rport) = (c.split(":") for c in cols[1:3])
        ip = ".".join(str(int(raddr[i:i + 2], 16)) for i in (6, 4, 2, 0))
        out.append((int(lport, 16), ip, int(rport, 16), cols[3]))
    return out


ESTABLISHED, CLOSE_WAIT = "01", "08"


class Watch(threading.Thread):
    """Watches the gateway from outside, every interval seconds:
      - its RSS, threads and descriptors (samples);
      - its connection attempts (ActiveOpens of its namespace);
      - its TCP connections to (ip, port): when each was seen established and when it left
        that state (closed by the gateway, or given up).
    """

    def __init__(self, pid, ip, port, interval=0.02, sample_every=1.0):
        super().__init__(name="watch", daemon=True)
        self.pid, self.ip, self.port = pid, ip, port
        self.interval, self.sample_every = interval, sample_every
        self._lock = threading.Lock()
        self._halt = threading.Event()
        self.samples = []  # (time, status dict)
        self.opens = []  # time of each connect() seen (ActiveOpens went up), one entry each
        self.conns = []  # dict(port, seen, up, left) of each connection, oldest first
        self._live = {}  # local port -> the connection on it that has not left yet
        self.target = (ip, port)
        self.start()

    def set_target(self, ip, port):
        with self._lock:
            self.target = (ip, port)

    def run(self):
        last_opens, last_sample = None, 0.0
        while not self._halt.is_set():
            now = time.monotonic()
            counters = tcp_counters(self.pid)
            if counters is None:
                break
            opens = counters.get("ActiveOpens", 0)
            table = tcp_table(self.pid)
            with self._lock:
                if last_opens is not None and opens > last_opens:
                    self.opens += [now] * (opens - last_opens)
                last_opens = opens
                ip, port = self.target
                present = {}
                for lport, rip, rport, state in table:
                    if (rip, rport) == (ip, port):
                        present[lport] = state
                for lport, state in present.items():
                    c = self._live.get(lport)
                    if c is None:  # a new connection (a local port may come round again)
                        if state not in (ESTABLISHED, CLOSE_WAIT, "02"):  # 02: SYN_SENT
                            continue  # the end of one that has already left
                        c = self._live[lport] = dict(port=lport, seen=now, up=None, left=None)
                        self.conns.append(c)
                    if state in (ESTABLISHED, CLOSE_WAIT):
                        if c["up"] is None:
                            c["up"] = now
                    elif c["up"] is not None or state != "02":
                        c["left"] = now
                        del self._live[lport]
                for lport in [p for p in self._live if p not in present]:
                    self._live.pop(lport)["left"] = now
            if now - last_sample >= self.sample_every:
                s = read_status(self.pid)
                if s is None:
                    break
                with self._lock:
                    self.samples.append((now, s))
                last_sample = now
            self._halt.wait(self.interval)

    def opens_between(self, start, end):
        with self._lock:
            return [t for t in self.opens if start <= t <= end]

    def connection_at(self, t):
        """(up, left) of the connection that was established at time t, or None."""
        with self._lock:
            for c in reversed(self.conns):
                if c["up"] is not None and c["up"] <= t and (c["left"] is None or c["left"] > t):
                    return c["up"], c["left"]
        return None

    def left_after(self, up, t):
        """When the connection established at up left, if it did after t."""
        with self._lock:
            for c in reversed(self.conns):
                if c["up"] == up:
                    return c["left"] if c["left"] is not None and c["left"] >= t else None
        return None

    def samples_between(self, start, end):
        with self._lock:
            return [s for t, s in self.samples if start <= t <= end]

    def stop(self):
        self._halt.set()
        self.join(5)
