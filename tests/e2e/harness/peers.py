"""The gateway's peers: the device simulator, a scripted device for byte-exact chunks,
mosquitto with TLS and client certificates, and a SOCKS5 proxy (microsocks)."""

import os
import re
import signal
import socket
import struct
import subprocess
import time

from .certs import pki
from .namespace import BROKER_PORT
from .net import free_port, wait_listening
from .procs import WAIT, Proc, binary


class DevSim(Proc):
    """The device simulator on a free port of 127.0.0.1."""

    def __init__(self, *args):
        super().__init__("devsim", [binary("DEVSIM"), "--listen", "127.0.0.1:0", *args])
        i = self.wait_line(re.compile(r"^devsim: listening on "))
        self.port = int(self.lines()[i].rsplit(":", 1)[1])

    def summary(self):
        """The summary lines as a dict: configuration, sent, replies (dicts of ints), link, result."""
        out = {}
        for line in self.lines():
            m = re.match(r"devsim: summary: (\w+) (.*)$", line)
            if not m:
                continue
            key, rest = m.groups()
            counts = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", rest))
            out[key] = counts if counts else rest
        return out


class ScriptedDevice:
    """A device that writes exactly the bytes a test chooses, in the writes it chooses."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.conn = None

    def accept(self, timeout=WAIT):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.listener.close()
        return self

    def recv_exact(self, n, timeout=WAIT):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"device got {len(data)} of {n} bytes: {data.hex()}")
            self.conn.settimeout(left)
            try:
                chunk = self.conn.recv(n - len(data))
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError(f"link closed after {len(data)} of {n} bytes: {data.hex()}")
            data += chunk
        return data

    def read_config(self):
        """The 248 bytes of the configuration sequence."""
        return self.recv_exact(248)

    def send(self, data):
        self.conn.sendall(data)

    def close(self, reset=False):
        if self.conn:
            if reset:  # RST instead of FIN
                self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.conn.close()
            self.conn = None
        try:
            self.listener.close()
        except OSError:
            pass


class Broker:
    """mosquitto on broker.test:8883 with TLS and client certificates required."""

    def __init__(self, directory, port=BROKER_PORT, extra="", key_and_cert=None, cafile=None,
                 address="127.0.0.1"):
        """key_and_cert: the broker's own key and certificate files instead of the PKI's;
        cafile: the root that client certificates must come from instead of the PKI's;
        address: the one address it listens on (the name stays broker.test)."""
        p = pki()
        self.port = port
        self.address = address
        key, cert = key_and_cert or (p.broker_key, p.broker_cert)
        self.conf = os.path.join(directory, f"mosquitto-{address}.conf")
        with open(self.conf, "w") as f:
            f.write(f"""per_listener_settings false
user root
allow_anonymous true
persistence false
log_dest stderr
log_type all
connection_messages true
listener {port} {address}
cafile {cafile or p.ca}
certfile {cert}
keyfile {key}
require_certificate true
{extra}
""")
        self.proc = None
        self.start()

    def start(self):
        self.proc = Proc("mosquitto", ["mosquitto", "-c", self.conf])
        # stderr: mosquitto buffers its log on stdout when that is a pipe.
        family = "ipv6" if ":" in self.address else "ipv4"
        self.proc.wait_line(re.compile(rf"Opening {family} listen socket on port {self.port}"),
                            stream="err")
        self.proc.wait_line(re.compile(r"mosquitto version .* running"), stream="err")

    def stop(self):
        if self.proc and self.proc.running():
            self.proc.send_signal(signal.SIGCONT)  # in case a test paused it
            # mosquitto loses a SIGTERM that comes just after its "running" line, before its
            # main loop starts: send it again until it ends.
            deadline = time.monotonic() + WAIT
            while self.proc.running() and time.monotonic() < deadline:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.popen.wait(0.5)
                except subprocess.TimeoutExpired:
                    pass
            self.proc.wait_exit()
        if self.proc:
            self.proc.stop()

    def restart(self):
        self.stop()
        self.start()

    def pause(self):
        """Stops the broker process where it is: it accepts nothing and reads nothing."""
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def lines(self):
        """The broker's log (connections, client ids, errors) since it was last started."""
        return self.proc.lines("err")

    def wait_log(self, pattern, timeout=WAIT, start=0):
        """Index of the first log line from start on that matches (text: equal; regex: search)."""
        return self.proc.wait_line(pattern, timeout=timeout, stream="err", start=start)

    # "New client connected from 127.0.0.1:40312 as ID (p2, c1, k30)."
    CONNECTED = re.compile(r"New client connected from (\S+):(\d+) as (.*) \(p(\d+), c(\d+), "
                           r"k(\d+)\)\.$")

    def wait_client(self, client_id, timeout=WAIT, start=0):
        """Waits until client_id has connected; returns (address, protocol, clean session,
        keep-alive) of that connection as the broker logs them."""
        i = self.wait_log(lambda l: (m := self.CONNECTED.search(l)) and m.group(3) == client_id,
                          timeout=timeout, start=start)
        m = self.CONNECTED.search(self.lines()[i])
        return m.group(1), int(m.group(4)), int(m.group(5)), int(m.group(6))

    def clients(self):
        """(address, client id) of every client connection since the broker was last started."""
        return [(m.group(1), m.group(3)) for m in map(self.CONNECTED.search, self.lines()) if m]


class Socks5Proxy(Proc):
    """microsocks on a free port of 127.0.0.1. bind: the address its connections onward come
    from, so that the broker's log shows which connections came through it."""

    def __init__(self, bind=None, user=None, password=None, address="127.0.0.1", port=None):
        """address, port: where it listens (port: a free one unless given)."""
        self.port = port or free_port()
        argv = ["microsocks", "-i", address, "-p", str(self.port)]
        if bind:
            argv += ["-b", bind]
        if user is not None:
            argv += ["-u", user, "-P", password]
        super().__init__("microsocks", argv)
        wait_listening(self.port, family=6 if ":" in address else 4)

    def url(self, scheme="socks5", credentials=""):
        return f"{scheme}://{credentials}127.0.0.1:{self.port}"

    def connections(self):
        """The targets microsocks reports having connected to, as "host:port"."""
        return [m.group(1) for m in
                (re.search(r"connected to (\S+)$", l) for l in self.lines("err")) if m]
