"""The namespace's own network as the tests look at it: free ports, the kernel's TCP socket
table, and small TCP buffers for tests that need a peer to block soon."""

import socket
import subprocess
import time

from .procs import WAIT, wait_until

# Addresses that a connect can only wait for once black_hole() has made them: the SYNs leave
# on a link towards a next hop that does not exist, and nothing ever answers (an IPv6 route that
# a site's router hands out without routing it). BLACK_HOLE_V6 + "1", + "2" ... and
# BLACK_HOLE_V4 + "1" ... are such addresses; REFUSING_V6 is this end of that link, where
# nothing listens: a connect to it is refused at once.
BLACK_HOLE_V6 = "2001:db8:1::"
BLACK_HOLE_V4 = "192.0.2."
REFUSING_V6 = "2001:db8::2"
_black_hole_made = False


def black_hole():
    """Makes the black-holed routes of BLACK_HOLE_V6 and BLACK_HOLE_V4 in this namespace (once):
    a veth pair, an address on one end, a permanent neighbour entry for a next hop that does
    not exist and the routes through it. No dummy device is needed."""
    global _black_hole_made
    if _black_hole_made:
        return
    for argv in (["ip", "link", "add", "bh0", "type", "veth", "peer", "name", "bh1"],
                 ["ip", "link", "set", "bh0", "up"],
                 ["ip", "link", "set", "bh1", "up"],
                 ["ip", "addr", "add", REFUSING_V6 + "/64", "dev", "bh0", "nodad"],
                 ["ip", "-6", "neigh", "add", "2001:db8::1", "lladdr", "02:00:00:00:00:01",
                  "dev", "bh0", "nud", "permanent"],
                 ["ip", "-6", "route", "add", BLACK_HOLE_V6 + "/64", "via", "2001:db8::1",
                  "dev", "bh0"],
                 ["ip", "addr", "add", "10.53.0.2/24", "dev", "bh0"],
                 ["ip", "neigh", "add", "10.53.0.1", "lladdr", "02:00:00:00:00:01", "dev", "bh0",
                  "nud", "permanent"],
                 ["ip", "route", "add", BLACK_HOLE_V4 + "0/24", "via", "10.53.0.1", "dev",
                  "bh0"]):
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"e2e: making the black-holed routes failed ({' '.join(argv)}): "
                               f"{r.stderr.strip()}")
    _black_hole_made = True


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on (the namespace is ours alone)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_tcp_gone(remote_port, timeout=WAIT):
    """Waits until no established TCP connection to remote_port is left in this namespace (for
    example once a reset has reached the other end)."""
    deadline = time.monotonic() + timeout
    while any(s["remote"][1] == remote_port and s["state"] == "01" for s in tcp_sockets()):
        if time.monotonic() > deadline:
            raise AssertionError(f"a connection to port {remote_port} is still established")
        time.sleep(0.005)


def tcp_sockets():
    """The TCP sockets of this namespace as dicts: local and remote (address, port), state
    (the kernel's hex code: 01 established, 0A listening), the bytes queued to send (tx) and
    received but not yet read (rx), and the family (4 or 6)."""
    out = []
    for family, table in ((4, "/proc/net/tcp"), (6, "/proc/net/tcp6")):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) < 5:
                continue
            (laddr, lport), (raddr, rport) = (c.split(":") for c in cols[1:3])
            tx, rx = (int(x, 16) for x in cols[4].split(":"))
            out.append(dict(local=(laddr, int(lport, 16)), remote=(raddr, int(rport, 16)),
                            state=cols[3], tx=tx, rx=rx, family=family))
    return out


def wait_listening(port, timeout=WAIT, family=None):
    """Waits until something listens on TCP port (without connecting to it); family: on an
    address of that family (4 or 6)."""
    wait_until(lambda: any(s["state"] == "0A" and s["local"][1] == port
                           and family in (None, s["family"]) for s in tcp_sockets()),
               f"nothing listens on port {port}", timeout)


def _write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def small_tcp_buffers(test, size=16384):
    """Caps the TCP buffers of this namespace for the rest of test, so that a peer that stops
    reading soon blocks its writer."""
    for name in ("tcp_wmem", "tcp_rmem"):
        path = "/proc/sys/net/ipv4/" + name
        with open(path) as f:
            old = f.read().strip()
        _write_text(path, f"4096 {size // 2} {size}")
        test.addCleanup(_write_text, path, old)
