"""Pieces for end-to-end tests of the real gateway binary.
# Contributors: read CONTRIBUTING.md (the house rules of this repository) before changing the tests.

Every test file calls main() instead of unittest.main(): the file then runs in a private mount
and network namespace, where /etc/qov is a temporary directory, /etc/hosts names broker.test,
and port 8883 belongs to the test. Several test files can so run side by side.

Peers: the device simulator (DevSim), a scripted device for byte-exact chunks (ScriptedDevice),
mosquitto with TLS and client certificates (Broker), a subscriber that records what the
broker delivers (Subscriber) and a SOCKS5 proxy (Socks5Proxy, microsocks). Processes keep their
output line by line with timestamps.
"""

import ctypes
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

NAMESPACE_ENV = "QOV_E2E_IN_NAMESPACE"
CONFIG_ROOT = "/etc/qov"
BROKER_HOST = "broker.test"
BROKER_PORT = 8883
# Seconds for any one expected event; a healthy run needs a small part of it. Slow builds
# (sanitizers, loaded machines) may raise it with E2E_WAIT.
WAIT = float(os.environ.get("E2E_WAIT", "10"))

# Device protocol words.
STX, ETX = 2, 3
GATEWAY_ID, GATEWAY_SERIAL = 5, 0
CLASS_DATA, CLASS_SET, CLASS_HEARTBEAT = 0x44, 0x53, 0x48

# Lines of the cloud side, which device-side tests leave out.
CLOUD_PREFIXES = (
    "Failed to connect to MQTT broker:",
    "TOPIC: ",
    "[MQTT] ",
    "Error reading CA certificate file:",
    "Error reading client key file:",
    "Error Parse Certificate:",
)

_base_dir = None


# ---------------------------------------------------------------------------------------------
# Namespace


def _run(argv, what):
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"e2e: {what} failed ({' '.join(argv)}): {r.stderr.strip()}")
    return r


def _enter_namespace():
    """Re-runs this script in a new mount and network namespace, or prepares the one it is in."""
    if os.environ.get(NAMESPACE_ENV) == "1":
        _prepare_namespace()
        return
    if shutil.which("unshare") is None:
        sys.exit("e2e: 'unshare' (util-linux) is missing; the tests need a private namespace")
    probe = subprocess.run(["unshare", "--mount", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        sys.exit(
            "e2e: cannot make a private mount and network namespace "
            f"(unshare --mount --net: {probe.stderr.strip() or 'exit ' + str(probe.returncode)}); "
            "run the e2e tests as root or with CAP_SYS_ADMIN"
        )
    env = dict(os.environ, **{NAMESPACE_ENV: "1"})
    script = os.path.abspath(sys.argv[0])
    argv = ["unshare", "--mount", "--net", "--propagation", "private", "--",
            sys.executable, script, *sys.argv[1:]]
    sys.stdout.flush()
    os.execvpe("unshare", argv, env)


def _prepare_namespace():
    global _base_dir
    _run(["mount", "--make-rprivate", "/"], "making mounts private")
    _run(["ip", "link", "set", "lo", "up"], "bringing lo up")
    _base_dir = tempfile.mkdtemp(prefix="qov-e2e-")
    hosts = os.path.join(_base_dir, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n::1 localhost ip6-localhost\n127.0.0.1 {BROKER_HOST}\n")
    _run(["mount", "--bind", hosts, os.path.realpath("/etc/hosts")], "mounting /etc/hosts")
    # The mount point only; nothing is ever written below the machine's own /etc/qov.
    if not os.path.isdir(CONFIG_ROOT):
        os.makedirs(CONFIG_ROOT, exist_ok=True)
    empty = os.path.join(_base_dir, "qov-empty")
    os.mkdir(empty)
    _run(["mount", "--bind", empty, CONFIG_ROOT], "mounting " + CONFIG_ROOT)


def base_dir():
    if _base_dir is None:
        raise RuntimeError("e2e: not in the test namespace; run the file through harness.main()")
    return _base_dir


def main():
    """Entry point of every e2e test file."""
    _enter_namespace()
    try:
        unittest.main(verbosity=2)
    finally:
        if _base_dir:
            subprocess.run(["umount", "-l", CONFIG_ROOT], capture_output=True)
            shutil.rmtree(_base_dir, ignore_errors=True)


def binary(name):
    path = os.environ.get(name)
    if not path or not os.access(path, os.X_OK):
        # An error, not a skip: a suite that cannot find its binary must not pass.
        raise RuntimeError(f"e2e: {name} must name the executable under test (got {path!r})")
    return os.path.abspath(path)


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


def wait_until(condition, what, timeout=WAIT, interval=0.01):
    """Polls condition() until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(interval)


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


# ---------------------------------------------------------------------------------------------
# Frames (the tests' own encoder, independent of the gateway and of devsim)


def frame(cls, command, values=(), device_id=GATEWAY_ID, serial=GATEWAY_SERIAL):
    words = [STX, 20 + 4 * len(values), device_id, serial, cls, command, *values, ETX]
    return struct.pack(f"<{len(words)}I", *[w & 0xFFFFFFFF for w in words])


def words(data):
    """The little-endian words of data (whose length is a multiple of 4)."""
    return list(struct.unpack(f"<{len(data) // 4}I", data))


def decimal_bytes(data):
    """Bytes as the gateway logs them: [2 0 0 0 24 ...]."""
    return "[" + " ".join(str(b) for b in data) + "]"


def config_sequence(channel=0, delay=0, sample_range=0, step=0):
    """The seven setting frames the gateway must send for these settings."""
    return [
        frame(CLASS_SET, 0x10, [1]),
        frame(CLASS_SET, 0x33, [channel, 0]),
        frame(CLASS_SET, 0x30, [0, delay + 10]),
        frame(CLASS_SET, 0x31, [0, sample_range]),
        frame(CLASS_SET, 0x32, [channel, step]),
        frame(CLASS_SET, 0x33, [channel, 1]),
        frame(CLASS_SET, 0x34, [0, 100000000]),
    ]


def startup_lines(port, delay=5, sample_range=100, step=2, channel=1, ip="127.0.0.1"):
    """The gateway's first lines with the settings that Site.write_all writes by default."""
    lines = ["Connected to server.",
             f"[Config] {{{ip} {port} {delay} {sample_range} {step} {channel}}}"]
    for f in config_sequence(channel, delay, sample_range, step):
        lines += ["DATA:  " + decimal_bytes(f), "[VALUE] Send!! "]
    return lines


# ---------------------------------------------------------------------------------------------
# Processes


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A test run that is killed (ctest time-out) must not leave its peers running.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Proc:
    """A child process whose stdout and stderr are kept line by line, with arrival times."""

    def __init__(self, name, argv, cwd=None, env=None, hold_stdout=False):
        """hold_stdout: start with the stdout pipe full, so the process blocks at its first
        line until release_stdout() is called."""
        self.name = name
        self.argv = argv
        self._release = threading.Event()
        self._held = 0
        stdout = subprocess.PIPE
        if hold_stdout:
            r, w = os.pipe()
            fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
            self._held = fcntl.fcntl(w, fcntl.F_GETPIPE_SZ)
            os.write(w, b"\0" * self._held)
            stdout = w
        else:
            self._release.set()
        self.popen = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                      stdout=stdout, stderr=subprocess.PIPE,
                                      preexec_fn=_die_with_parent)
        if hold_stdout:
            os.close(w)
            self.popen.stdout = os.fdopen(r, "rb")
        self._cond = threading.Condition()
        self._lines = {"out": [], "err": []}
        self._raw = {"out": bytearray(), "err": bytearray()}
        self._closed = {"out": False, "err": False}
        self._readers = [
            threading.Thread(target=self._read, args=("out", self.popen.stdout), daemon=True),
            threading.Thread(target=self._read, args=("err", self.popen.stderr), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def release_stdout(self):
        self._release.set()

    def _read(self, stream, pipe):
        if stream == "out":
            self._release.wait()
            while self._held:  # the filler written by hold_stdout
                chunk = pipe.read(self._held)
                if not chunk:
                    break
                self._held -= len(chunk)
        for raw in iter(pipe.readline, b""):
            text = raw.decode("utf-8", "replace")
            if text.endswith("\n"):
                text = text[:-1]
            with self._cond:
                self._raw[stream] += raw
                self._lines[stream].append((time.monotonic(), text))
                self._cond.notify_all()
        with self._cond:
            self._closed[stream] = True
            self._cond.notify_all()

    # Output -----------------------------------------------------------------------------------

    def lines(self, stream="out"):
        with self._cond:
            return [text for _, text in self._lines[stream]]

    def timed_lines(self, stream="out"):
        with self._cond:
            return list(self._lines[stream])

    def raw(self, stream="out"):
        with self._cond:
            return bytes(self._raw[stream])

    def transcript(self):
        out = "\n".join("  | " + line for line in self.lines("out"))
        err = "\n".join("  ! " + line for line in self.lines("err"))
        return f"{self.name} {self.argv}\n  stdout:\n{out}\n  stderr:\n{err}"

    @staticmethod
    def _matcher(pattern):
        if callable(pattern):
            return pattern
        if isinstance(pattern, re.Pattern):
            return lambda line: pattern.search(line) is not None
        return lambda line: line == pattern

    def wait_line(self, pattern, timeout=WAIT, stream="out", start=0):
        """Index of the first line from start on that matches (text: equal; regex: search)."""
        match = self._matcher(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                lines = self._lines[stream]
                for i in range(start, len(lines)):
                    if match(lines[i][1]):
                        return i
                left = deadline - time.monotonic()
                if self._closed[stream] or left <= 0:
                    break
                self._cond.wait(left)
        raise AssertionError(f"no line matching {pattern!r} on {stream} of {self.name} "
                             f"within {timeout} s\n{self.transcript()}")

    def wait_count(self, pattern, count, timeout=WAIT, stream="out"):
        """Waits until count lines match; returns their indices."""
        match = self._matcher(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [i for i, (_, l) in enumerate(self._lines[stream]) if match(l)]
                left = deadline - time.monotonic()
                if len(found) >= count or self._closed[stream] or left <= 0:
                    break
                self._cond.wait(left)
        if len(found) < count:
            raise AssertionError(f"{len(found)} of {count} lines matching {pattern!r} on "
                                 f"{stream} of {self.name} within {timeout} s\n"
                                 f"{self.transcript()}")
        return found

    # Life -------------------------------------------------------------------------------------

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def send_signal(self, sig):
        self.popen.send_signal(sig)

    def wait_exit(self, timeout=WAIT):
        """The exit status (negative: ended by that signal), once both streams are read."""
        try:
            code = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} still running after {timeout} s\n"
                                 f"{self.transcript()}") from None
        for t in self._readers:
            t.join(timeout)
        return code

    def stop(self):
        """Ends the process if it still runs (used by clean-ups)."""
        self._release.set()
        if self.popen.poll() is None:
            self.popen.kill()
        try:
            self.popen.wait(WAIT)
        except subprocess.TimeoutExpired:
            pass
        for t in self._readers:
            t.join(1)
        self.popen.stdout.close()
        self.popen.stderr.close()


def clean_env(**extra):
    """The environment for the gateway: no proxy settings unless a test gives them."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("all_proxy", "no_proxy", "http_proxy", "https_proxy")
           and k != NAMESPACE_ENV}
    env.update(extra)
    return env


class Gateway(Proc):
    def __init__(self, site, env=None, hold_stdout=False):
        super().__init__("gateway", [binary("GATEWAY")], cwd=site.workdir,
                         env=env if env is not None else clean_env(), hold_stdout=hold_stdout)

    def device_lines(self):
        """stdout without the lines of the cloud side."""
        return [l for l in self.lines() if not l.startswith(CLOUD_PREFIXES)]

    def data_lines(self):
        return [l for l in self.lines() if l.startswith("[DATA] ")]

    def wait_started(self):
        """Waits until the configuration sequence has been written (14 lines after Connected)."""
        return self.wait_count("[VALUE] Send!! ", 7)[-1]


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


# ---------------------------------------------------------------------------------------------
# Scripted device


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


# ---------------------------------------------------------------------------------------------
# PKI, site files, broker, subscriber


class Pki:
    """A throwaway PKI: a root CA, the broker's certificate for broker.test, a client certificate."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.ca_key, self.ca = self._path("ca.key"), self._path("ca.pem")
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key,
                      "-out", self.ca, "-days", "2", "-subj", "/CN=e2e test root CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.broker_key, self.broker_cert = self.issue(
            "broker", "/CN=" + BROKER_HOST,
            ["subjectAltName=DNS:" + BROKER_HOST, "extendedKeyUsage=serverAuth"])
        self.client_key, self.client_cert = self.issue(
            "client", "/CN=gateway e2e client", ["extendedKeyUsage=clientAuth"])

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _openssl(self, *args):
        _run(["openssl", *args], "openssl " + args[0])

    def other_root(self, name):
        """Key and certificate of another self-signed root CA, which signs nothing of the site."""
        key, cert = self._path(name + ".key"), self._path(name + ".pem")
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                      "-out", cert, "-days", "2", "-subj", f"/CN=e2e {name}",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return key, cert

    def issue(self, name, subject, extensions, ca=None, ca_key=None, days=2):
        """Key and certificate signed by the root (or by ca/ca_key); returns their paths."""
        key, csr, cert, ext = (self._path(name + s) for s in (".key", ".csr", ".pem", ".ext"))
        with open(ext, "w") as f:
            f.write("\n".join(extensions) + "\n")
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                      "-subj", subject)
        self._openssl("x509", "-req", "-in", csr, "-CA", ca or self.ca, "-CAkey",
                      ca_key or self.ca_key, "-CAcreateserial", "-out", cert, "-days", str(days),
                      "-extfile", ext)
        return key, cert


_pki = None


def pki():
    """One PKI per test file: making keys is the slow part."""
    global _pki
    if _pki is None:
        _pki = Pki(os.path.join(base_dir(), "pki"))
    return _pki


class Site:
    """The files of one installation: ./config.json and ./framework.yaml in a fresh working
    directory, and a fresh directory mounted on /etc/qov for the identity files and certificates.
    """

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="site-", dir=base_dir())
        self.workdir = os.path.join(self.root, "work")
        self.qov = os.path.join(self.root, "qov")  # what /etc/qov shows while the test runs
        os.makedirs(self.workdir)
        os.makedirs(os.path.join(self.qov, "device.config"))
        os.makedirs(os.path.join(self.qov, "cert"))
        _run(["mount", "--bind", self.qov, CONFIG_ROOT], "mounting the site on " + CONFIG_ROOT)
        test.addCleanup(_run, ["umount", CONFIG_ROOT], "unmounting " + CONFIG_ROOT)
        self.projectcode = None

    def _write(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        return path

    def work(self, name):
        return os.path.join(self.workdir, name)

    def qov_path(self, *parts):
        return os.path.join(self.qov, *parts)

    # ./config.json
    def write_config(self, **fields):
        return self.write_config_text(json.dumps(fields))

    def write_config_text(self, text):
        return self._write(self.work("config.json"), text)

    # ./framework.yaml
    def write_framework(self, app_name="edge-app"):
        return self.write_framework_text(f"spec:\n  appName: {app_name}\n")

    def write_framework_text(self, text):
        return self._write(self.work("framework.yaml"), text)

    # /etc/qov/device.config/config.json
    def write_identity(self, assetcode="A-17", projectcode="P100", organzation="org-1",
                       devicetype="zvk", servicecode="svc", brokerhost=BROKER_HOST, **more):
        fields = dict(assetcode=assetcode, projectcode=projectcode, organzation=organzation,
                      devicetype=devicetype, servicecode=servicecode, brokerhost=brokerhost,
                      **more)
        self.projectcode = projectcode
        return self.write_identity_text(json.dumps(fields))

    def write_identity_text(self, text):
        return self._write(self.qov_path("device.config", "config.json"), text)

    # /etc/qov/device.config/app.json
    def write_apps(self, apps=(("edge-app", "app-9", "venv-1"),)):
        doc = {"AppInfoList": [{"AppName": n, "AppId": i, "AppVenv": v} for n, i, v in apps]}
        return self.write_apps_text(json.dumps(doc))

    def write_apps_text(self, text):
        return self._write(self.qov_path("device.config", "app.json"), text)

    # /etc/qov/cert
    def install_certs(self, projectcode="P100", ca=True, client=True):
        p = pki()
        if ca:
            shutil.copy(p.ca, self.qov_path("cert", "AmazonRootCA1.pem"))
        if client:
            shutil.copy(p.client_key, self.qov_path("cert", f"{projectcode}-private.pem"))
            shutil.copy(p.client_cert, self.qov_path("cert", f"{projectcode}-certificate.pem"))

    def write_all(self, device_port, **config):
        """A complete site whose settings point at the device on device_port."""
        settings = dict(ip="127.0.0.1", port=device_port, enableDelayVal=5, sampleRangeVal=100,
                        avgStepVal=2, channel=1)
        settings.update(config)
        self.write_config(**settings)
        self.write_framework()
        self.write_identity()
        self.write_apps()
        self.install_certs()


class Broker:
    """mosquitto on broker.test:8883 with TLS and client certificates required."""

    def __init__(self, directory, port=BROKER_PORT, extra="", key_and_cert=None):
        """key_and_cert: the broker's own key and certificate files instead of the PKI's."""
        p = pki()
        self.port = port
        key, cert = key_and_cert or (p.broker_key, p.broker_cert)
        self.conf = os.path.join(directory, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"""per_listener_settings false
user root
allow_anonymous true
persistence false
log_dest stderr
log_type all
connection_messages true
listener {port} 127.0.0.1
cafile {p.ca}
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
        self.proc.wait_line(re.compile(rf"Opening ipv4 listen socket on port {self.port}"),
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

    def __init__(self, bind=None, user=None, password=None):
        self.port = free_port()
        argv = ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)]
        if bind:
            argv += ["-b", bind]
        if user is not None:
            argv += ["-u", user, "-P", password]
        super().__init__("microsocks", argv)
        wait_listening(self.port)

    def url(self, scheme="socks5", credentials=""):
        return f"{scheme}://{credentials}127.0.0.1:{self.port}"

    def connections(self):
        """The targets microsocks reports having connected to, as "host:port"."""
        return [m.group(1) for m in
                (re.search(r"connected to (\S+)$", l) for l in self.lines("err")) if m]


class Subscriber:
    """A small MQTT 3.1.1 subscriber over TLS that records every message the broker delivers."""

    def __init__(self, topic="#", host=BROKER_HOST, port=BROKER_PORT, client_id=None):
        p = pki()
        ctx = ssl.create_default_context(cafile=p.ca)
        ctx.load_cert_chain(p.client_cert, p.client_key)
        raw = socket.create_connection((host, port), timeout=WAIT)
        self.sock = ctx.wrap_socket(raw, server_hostname=host)
        self.messages = []  # (time, topic, payload bytes, qos, retain)
        self._cond = threading.Condition()
        self._error = None
        client_id = client_id or f"e2e-sub-{os.getpid()}"
        cid = client_id.encode()
        body = (b"\x00\x04MQTT\x04\x02\x00\x00"  # level 4, clean session, keep-alive off
                + struct.pack(">H", len(cid)) + cid)
        self._send(0x10, body)
        kind, body = self._read_packet()
        if kind >> 4 != 2 or body[1] != 0:
            raise AssertionError(f"subscriber refused by the broker: {kind:#x} {body.hex()}")
        t = topic.encode()
        self._send(0x82, struct.pack(">H", 1) + struct.pack(">H", len(t)) + t + b"\x00")
        kind, body = self._read_packet()
        if kind >> 4 != 9 or body[2] == 0x80:
            raise AssertionError(f"subscription refused: {kind:#x} {body.hex()}")
        self.sock.settimeout(None)
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _send(self, header, body):
        n, length = len(body), b""
        while True:
            byte, n = n % 128, n // 128
            length += bytes([byte | (0x80 if n else 0)])
            if not n:
                break
        self.sock.sendall(bytes([header]) + length + body)

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("broker closed the subscriber's connection")
            data += chunk
        return data

    def _read_packet(self):
        kind = self._read_exact(1)[0]
        length, shift = 0, 0
        while True:
            b = self._read_exact(1)[0]
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return kind, self._read_exact(length)

    def _loop(self):
        try:
            while True:
                kind, body = self._read_packet()
                if kind >> 4 != 3:
                    continue
                qos, retain = (kind >> 1) & 3, kind & 1
                tlen = struct.unpack_from(">H", body)[0]
                topic = body[2:2 + tlen].decode()
                payload = body[2 + tlen + (2 if qos else 0):]
                with self._cond:
                    self.messages.append((time.monotonic(), topic, payload, qos, retain))
                    self._cond.notify_all()
        except (OSError, EOFError, ssl.SSLError) as e:
            with self._cond:
                self._error = e
                self._cond.notify_all()

    def wait_messages(self, count, timeout=WAIT):
        """The first count messages as (topic, payload) once they have arrived."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.messages) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self._error:
                    raise AssertionError(f"{len(self.messages)} of {count} messages arrived "
                                         f"(error: {self._error}): {self.messages}")
                self._cond.wait(left)
            return [(t, p) for _, t, p, _, _ in self.messages[:count]]

    def close(self):
        # Shut down before closing: the reader thread must see the end of this connection, not
        # go on reading from a descriptor that the next socket may get.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(WAIT)
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------------------------------------
# Test case base


class GatewayTest(unittest.TestCase):
    """Each case gets a fresh site; processes it starts are ended when it ends."""

    def setUp(self):
        self.site = Site(self)

    def _own(self, proc):
        self.addCleanup(proc.stop)
        return proc

    def start_devsim(self, *args):
        return self._own(DevSim(*args))

    def start_gateway(self, env=None, hold_stdout=False):
        return self._own(Gateway(self.site, env, hold_stdout))

    def start_broker(self, **kw):
        broker = Broker(self.site.root, **kw)
        self.addCleanup(broker.stop)
        return broker

    def start_subscriber(self, **kw):
        sub = Subscriber(**kw)
        self.addCleanup(sub.close)
        return sub

    def start_proxy(self, **kw):
        return self._own(Socks5Proxy(**kw))

    def scripted_device(self):
        dev = ScriptedDevice()
        self.addCleanup(dev.close)
        return dev

    def assert_exit(self, proc, code, timeout=WAIT):
        got = proc.wait_exit(timeout)
        self.assertEqual(got, code, f"exit status of {proc.name}\n{proc.transcript()}")

    def assert_fatal(self, gateway, stdout_lines, error_text=None):
        """The fatal stop: exactly these stdout lines, stderr "panic: <error>", a blank line and
        a trace, exit status 2."""
        self.assert_exit(gateway, 2)
        self.assertEqual(gateway.device_lines(), stdout_lines, gateway.transcript())
        err = gateway.lines("err")
        self.assertGreaterEqual(len(err), 3, gateway.transcript())
        if error_text is None:
            self.assertTrue(err[0].startswith("panic: ") and len(err[0]) > len("panic: "),
                            gateway.transcript())
        else:
            self.assertEqual(err[0], "panic: " + error_text, gateway.transcript())
        self.assertEqual(err[1], "", gateway.transcript())
        self.assertTrue(any(l.strip() for l in err[2:]), "no trace\n" + gateway.transcript())
