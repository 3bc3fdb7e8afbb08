"""The namespace's own network as the tests look at it: free ports, the kernel's TCP socket
table, and small TCP buffers for tests that need a peer to block soon."""

import socket
import time

from .procs import WAIT, wait_until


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
    (the kernel's hex code: 01 established, 0A listening) and the bytes queued to send (tx) and
    received but not yet read (rx)."""
    out = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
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
                            state=cols[3], tx=tx, rx=rx))
    return out


def wait_listening(port, timeout=WAIT):
    """Waits until something listens on TCP port (without connecting to it)."""
    wait_until(lambda: any(s["state"] == "0A" and s["local"][1] == port for s in tcp_sockets()),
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
