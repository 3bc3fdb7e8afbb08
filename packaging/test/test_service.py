#!/usr/bin/env python3
"""The packaged service under a real systemd: a container (systemd-nspawn) boots this machine's
own system from a throwaway overlay of its root, with a network of its own, and inside it

- the package of the version before is installed with dpkg (its maintainer scripts create the
  user, nothing starts);
- mosquitto (TLS, client certificates) on broker.test:8883, devsim as the device on port 5001,
  microsocks as a SOCKS5 proxy, all run as transient units;
- the unit qov-gateway.service, with its whole sandbox and a drop-in that turns a blocked system
  call from an error into a kill (so that any call the filter refuses shows), is started: the
  device gets its configuration, heartbeats are answered, the broker delivers the data frames;
  the process really is confined (seccomp, no capability, its own user namespace);
- the same through the proxy (all_proxy in /etc/default/qov-gateway);
- upgrading to this build's package restarts the running service once, onto the new programs;
  installing it again over a stopped service leaves it stopped;
- a stray SIGHUP, and a SIGPIPE once the reader of its stdout has gone, end the gateway and the
  unit starts it again;
- "systemctl stop" ends it with "[MAIN] Interrupt, exit." and status 0;
- with the shipped drop-in encrypted-key.conf, the private key kept as an encrypted credential
  (systemd-creds, host key) and only an empty file at its path: the gateway reads it there and
  reaches the broker;
- removing the package stops a running service; purging it keeps the site's files in /etc/qov.

Nothing is written outside the overlay and the test's directory. Needs root, systemd-nspawn
(systemd-container), overlayfs, mosquitto, microsocks and openssl; skipped otherwise. Where this
machine's own init is not systemd, the container runs in a cgroup of the test's own, removed at
the end."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pkg
from pkg import check

IN_NAMESPACE = "QOV_PKG_SERVICE_IN_NAMESPACE"
UNIT = "qov-gateway.service"
WAIT = float(os.environ.get("QOV_SERVICE_WAIT", "30"))
DEVICE_PORT = 5001
PROXY_PORT = 1080
SITE = {"assetcode": "A-7", "projectcode": "P7", "servicecode": "svc", "organzation": "org",
        "devicetype": "gw", "brokerhost": "broker.test"}
APP_ID = "app-7"
TOPIC = f"{SITE['servicecode']}/{SITE['projectcode']}/{SITE['assetcode']}/app/{APP_ID}/data"
TARGET = """[Unit]
Description=qov packaging test: the base system only
Requires=basic.target
After=basic.target
AllowIsolate=yes
"""
# A site's address list as the README shows it (in force where systemd has cgroup v2 and BPF);
# blocked calls kill the gateway here (SIGSYS, status=31/SYS), so that none goes unnoticed; and
# how the gateway ended goes to the journal (systemd forgets it once the unit is inactive).
DROP_IN = """[Service]
IPAddressDeny=any
IPAddressAllow=localhost
SystemCallErrorNumber=
ExecStopPost=+/bin/sh -c 'echo "qov-test: $SERVICE_RESULT $EXIT_CODE $EXIT_STATUS"'
"""


def run(argv, what, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    check(r.returncode == 0, f"{what} failed ({' '.join(argv)}): {(r.stdout + r.stderr).strip()}")
    return r.stdout


def enter_namespace():
    if os.environ.get(IN_NAMESPACE) == "1":
        return
    if os.environ.get("QOV_SANITIZE"):
        pkg.skip("a sanitizer build; the service is tested with the programs sites run")
    if os.geteuid() != 0:
        pkg.skip("needs root (a container and a private mount namespace)")
    for tool in ("systemd-nspawn", "unshare", "nsenter", "mosquitto", "microsocks", "openssl",
                 "dpkg-deb"):
        if not shutil.which(tool):
            pkg.skip(f"{tool} is not installed")
    if not os.path.exists("/lib/systemd/systemd"):
        pkg.skip("this machine's system has no systemd to boot in a container")
    sys.stdout.flush()
    argv = ["unshare", "--mount", "--propagation", "private", "--",
            sys.executable, os.path.abspath(__file__)]
    os.execvpe("unshare", argv, dict(os.environ, **{IN_NAMESPACE: "1"}))


class OwnCgroup:
    """A cgroup of the test's own in every hierarchy that systemd uses (the unified one and, on a
    hybrid system, name=systemd), which the container is started in and which is emptied and
    removed at the end. Only needed where this machine's init is not systemd."""

    def __init__(self):
        self.dirs = []
        self.unified = None
        mounts = {}
        with open("/proc/self/mountinfo") as f:
            for line in f:
                fields = line.split()
                sep = fields.index("-")
                fstype, options = fields[sep + 1], fields[sep + 3]
                if fstype == "cgroup2":
                    mounts["0"] = fields[4]
                elif fstype == "cgroup" and "name=systemd" in options:
                    mounts["name=systemd"] = fields[4]
        if "0" not in mounts:
            pkg.skip("no cgroup v2 hierarchy is mounted; the container cannot be started")
        own = {}
        with open("/proc/self/cgroup") as f:
            for line in f:
                number, controllers, path = line.rstrip("\n").split(":", 2)
                key = "0" if number == "0" else controllers
                own[key] = path
        self.back = {}
        name = f"qov-pkg-service-{os.getpid()}"
        for key, mount in mounts.items():
            parent = os.path.join(mount, own.get(key, "/").lstrip("/"))
            d = os.path.join(parent, name)
            os.mkdir(d)
            self.dirs.append(d)
            self.back[d] = os.path.join(parent, "cgroup.procs")
            if key == "0":
                self.unified = d
        for d in self.dirs:
            with open(os.path.join(d, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    def remove(self):
        for d in self.dirs:
            try:
                with open(self.back[d], "w") as f:
                    f.write(str(os.getpid()))
            except OSError:
                pass
        if self.unified and os.path.exists(os.path.join(self.unified, "cgroup.kill")):
            with open(os.path.join(self.unified, "cgroup.kill"), "w") as f:
                f.write("1")
        deadline = time.monotonic() + 10
        for d in self.dirs:
            while os.path.isdir(d):
                for sub, _, _ in sorted(os.walk(d), key=lambda w: -w[0].count("/")):
                    try:
                        os.rmdir(sub)
                    except OSError:
                        pass
                if os.path.isdir(d):
                    if time.monotonic() > deadline:
                        print(f"note: could not remove the cgroup {d}")
                        break
                    time.sleep(0.1)


class Container:
    """This machine's system booted in systemd-nspawn over an overlay of its root."""

    def __init__(self, work, binds):
        self.work = work
        self.layer = os.path.join(work, "layer")
        os.mkdir(self.layer)
        run(["mount", "-t", "tmpfs", "tmpfs", self.layer], "mounting a tmpfs")
        for d in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.layer, d))
        self.root = os.path.join(self.layer, "root")
        run(["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir=/,upperdir={self.layer}/upper,workdir={self.layer}/work", self.root],
            "laying an overlay over /")
        self.write("/etc/systemd/system/qov-test.target", TARGET)
        self.cgroup = None if os.path.isdir("/run/systemd/system") else OwnCgroup()
        argv = ["systemd-nspawn", "-D", self.root, "--register=no", "--link-journal=no",
                "--private-network", "--console=pipe", "-q", "--boot"]
        if self.cgroup:
            argv.insert(1, "--keep-unit")
        for host, inside in binds:
            argv.insert(1, f"--bind-ro={host}:{inside}")
        self.log = open(os.path.join(work, "container.log"), "w")
        self.nspawn = subprocess.Popen(argv + ["--", "systemd.unit=qov-test.target"],
                                       stdin=subprocess.DEVNULL, stdout=self.log,
                                       stderr=subprocess.STDOUT)
        self.leader = None
        deadline = time.monotonic() + WAIT
        state = ""
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                raise pkg.Failure(f"systemd-nspawn exited {self.nspawn.returncode}:\n"
                                  + self.console())
            if self.leader is None:
                self.leader = self._leader()
            if self.leader is not None:
                state = self.run(["systemctl", "is-system-running"], check_status=False).strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.2)
        raise pkg.Failure(f"the container did not boot within {WAIT} s (state {state!r}):\n"
                          + self.console())

    def _leader(self):
        try:
            with open(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def console(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()[-4000:]

    def run(self, argv, check_status=True, timeout=None):
        r = subprocess.run(["nsenter", "-t", str(self.leader), "-a", *argv],
                           capture_output=True, text=True, timeout=timeout or WAIT)
        if check_status:
            check(r.returncode == 0, f"in the container: {' '.join(argv)} exited {r.returncode}:"
                                     f"\n{(r.stdout + r.stderr).strip()}")
        return r.stdout

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def write(self, inside, text, mode=0o644):
        path = self.path(inside)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def cursor(self):
        """A mark in the journal: journal(after=...) leaves out everything before it."""
        out = self.run(["journalctl", "--no-pager", "-n", "0", "--show-cursor"])
        return re.search(r"^-- cursor: (.+)$", out, re.M).group(1)

    def journal(self, unit, after=None):
        # The unit's entries are picked here rather than with "-u": journalctl 252 given both
        # "-u" and "--after-cursor" skips the first entry of the unit when the cursor's own entry
        # is another unit's.
        argv = ["journalctl", "--no-pager", "-o", "json"]
        if after:
            argv.append(f"--after-cursor={after}")
        lines = []
        for text in self.run(argv, check_status=False).splitlines():
            entry = json.loads(text)
            if (entry.get("_SYSTEMD_UNIT") == unit
                    or (entry.get("UNIT") == unit and entry.get("_PID") == "1")):
                message = entry.get("MESSAGE", "")
                if isinstance(message, list):  # not UTF-8: journalctl gives the bytes
                    message = bytes(message).decode("utf-8", "replace")
                lines.extend(message.splitlines() or [""])
        return lines

    def wait_journal(self, unit, test, what, after=None):
        deadline = time.monotonic() + WAIT
        while True:
            lines = self.journal(unit, after)
            found = [l for l in lines if test(l)]
            if found:
                return found
            if time.monotonic() > deadline:
                status = self.run(["systemctl", "status", "--no-pager", "-n", "0", unit],
                                  check_status=False)
                raise pkg.Failure(f"no {what} in the journal of {unit} within {WAIT} s:\n  "
                                  + "\n  ".join(lines[-40:]) + f"\n{status}")
            time.sleep(0.2)

    def show(self, unit, *props):
        out = self.run(["systemctl", "show", unit] + [f"-p{p}" for p in props])
        return dict(l.split("=", 1) for l in out.splitlines() if "=" in l)

    def stop(self):
        if self.nspawn.poll() is None:
            # The first SIGTERM asks the container to shut down, a second one ends it at once.
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.nspawn.send_signal(signal.SIGTERM)
                try:
                    self.nspawn.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.nspawn.kill()
                    self.nspawn.wait()
        self.log.close()
        if self.cgroup:
            self.cgroup.remove()
        for mount in (self.root, self.layer):
            subprocess.run(["umount", "-l", mount], capture_output=True)


def make_pki(c):
    """A CA, the broker's certificate for broker.test, the site's client certificate and key
    (the key root's and readable by the service's group only), and a subscriber's."""
    d = c.path("/etc/qov-test/pki")
    os.makedirs(d)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def sign(name, cn, ext=None):
        run(["openssl", "req", *ec, "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.csr",
             "-subj", f"/CN={cn}"], f"making the key of {name}")
        argv = ["openssl", "x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.pem",
                "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/{name}.pem",
                "-days", "400"]  # beyond the gateway's warning of a certificate's end
        if ext:
            with open(f"{d}/{name}.ext", "w") as f:
                f.write(ext)
            argv += ["-extfile", f"{d}/{name}.ext"]
        run(argv, f"signing the certificate of {name}")

    run(["openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
         "-subj", "/CN=qov service test CA", "-days", "2"], "making the CA")
    sign("broker", "broker.test", "subjectAltName=DNS:broker.test\n")
    sign("client", SITE["assetcode"])
    sign("subscriber", "subscriber")
    # mosquitto reads its key after it has dropped root for its own user.
    for name in ("broker.key", "subscriber.key"):
        os.chmod(f"{d}/{name}", 0o644)
    cert = c.path("/etc/qov/cert")
    os.makedirs(cert)
    shutil.copy(f"{d}/ca.pem", f"{cert}/AmazonRootCA1.pem")
    shutil.copy(f"{d}/client.pem", f"{cert}/{SITE['projectcode']}-certificate.pem")
    shutil.copy(f"{d}/client.key", f"{cert}/{SITE['projectcode']}-private.pem")
    for f in os.listdir(cert):
        os.chmod(os.path.join(cert, f), 0o644)
    key = f"/etc/qov/cert/{SITE['projectcode']}-private.pem"
    c.run(["chgrp", "qov-gateway", key])
    c.run(["chmod", "0640", key])


def write_site(c, app_name):
    c.write("/etc/qov/device.config/config.json", json.dumps(SITE))
    c.write("/etc/qov/device.config/app.json", json.dumps(
        {"AppInfoList": [{"AppName": "other", "AppId": "app-0", "AppVenv": ""},
                         {"AppName": app_name, "AppId": APP_ID, "AppVenv": ""}]}))
    with open(c.path("/etc/hosts"), "a") as f:
        f.write("\n127.0.0.1 broker.test\n")
    with open(c.path("/etc/qov-gateway/config.json")) as f:
        config = json.load(f)
    config.update(ip="127.0.0.1", port=DEVICE_PORT)
    c.write("/etc/qov-gateway/config.json", json.dumps(config))
    c.write("/etc/qov-test/mosquitto.conf", f"""per_listener_settings false
allow_anonymous true
listener 8883 127.0.0.1
cafile /etc/qov-test/pki/ca.pem
certfile /etc/qov-test/pki/broker.pem
keyfile /etc/qov-test/pki/broker.key
require_certificate true
""")
    return config


def start_unit(c, name, argv, properties=()):
    c.run(["systemd-run", f"--unit={name}", "--collect"] + [f"--property={p}" for p in properties]
          + ["--", *argv])


DEVICE_LOG = "/var/tmp/qov-test-device.log"


def device_lines(c):
    return c.run(["cat", DEVICE_LOG], check_status=False).splitlines()


def wait_device(c, line, what):
    """devsim's output (in a file of its own, so that it does not depend on the journal's
    timing) holds line."""
    deadline = time.monotonic() + WAIT
    while line not in device_lines(c) and not any(l.startswith(line) for l in device_lines(c)):
        check(time.monotonic() < deadline, f"no {what} from devsim within {WAIT} s:\n  "
              + "\n  ".join(device_lines(c) + c.journal("qov-test-device")[-10:]))
        time.sleep(0.2)


def start_device(c, expect):
    """devsim as the device. One devsim serves one gateway connection and ends when the gateway
    goes; the unit starts it again at once, for a gateway that systemd restarts. Returns a
    journal cursor from before the start."""
    c.run(["systemctl", "stop", "qov-test-device"], check_status=False)
    c.run(["systemctl", "reset-failed", "qov-test-device"], check_status=False)
    since = c.cursor()
    start_unit(c, "qov-test-device", ["/usr/bin/devsim", "--listen", f"127.0.0.1:{DEVICE_PORT}",
                                      "--expect", expect, "--heartbeat-ms", "200",
                                      "--data-ms", "100"],
               [f"StandardOutput=truncate:{DEVICE_LOG}", "StandardError=inherit",
                "Restart=always", "RestartSec=100ms"])
    wait_device(c, "devsim: listening on", "listen line")
    return since


def subscribe(c, count):
    """count messages that the broker delivers on the site's topic (topic and payload)."""
    pki = "/etc/qov-test/pki"
    argv = ["mosquitto_sub", "-h", "broker.test", "-p", "8883", "--cafile", f"{pki}/ca.pem",
            "--cert", f"{pki}/subscriber.pem", "--key", f"{pki}/subscriber.key", "-t", TOPIC,
            "-v", "-C", str(count), "-W", str(int(WAIT))]
    r = subprocess.run(["nsenter", "-t", str(c.leader), "-a", *argv], capture_output=True,
                       text=True, timeout=WAIT + 5)
    out = r.stdout
    check(r.returncode == 0, f"mosquitto_sub exited {r.returncode}: {r.stderr.strip()}\n"
          "--- broker\n" + "\n".join(c.journal("qov-test-broker")[-20:])
          + "\n--- gateway\n" + "\n".join(c.journal(UNIT)[-30:]))
    messages = [l.split(" ", 1) for l in out.splitlines() if l.strip()]
    check(len(messages) == count, f"the broker delivered {len(messages)} of {count} messages:"
                                  f"\n{out}\n" + "\n".join(c.journal(UNIT)[-30:]))
    for topic, payload in messages:
        check(topic == TOPIC, f"message on {topic!r}, expected {TOPIC!r}")
        values = json.loads(payload)
        check(isinstance(values, list) and values and all(type(v) is int for v in values),
              f"payload {payload!r} is not a JSON array of integers")
    return messages


def main_pid(c):
    pid = c.show(UNIT, "MainPID")["MainPID"]
    check(pid != "0", f"{UNIT} has no main process:\n" + "\n".join(c.journal(UNIT)[-30:]))
    return pid


def check_confined(c, pid):
    status = dict(l.split(":", 1) for l in c.run(["cat", f"/proc/{pid}/status"]).splitlines()
                  if ":" in l)
    status = {k: v.strip() for k, v in status.items()}
    check(status.get("Seccomp") == "2", f"the gateway runs without a seccomp filter: {status}")
    check(status.get("NoNewPrivs") == "1", "the gateway may gain privileges (NoNewPrivs 0)")
    check(int(status.get("CapEff", "1"), 16) == 0 and int(status.get("CapBnd", "1"), 16) == 0,
          f"the gateway has capabilities: CapEff {status.get('CapEff')}, "
          f"CapBnd {status.get('CapBnd')}")
    uid = c.run(["id", "-u", "qov-gateway"]).strip()
    check(status.get("Uid", "").split()[0] == uid, f"the gateway runs as {status.get('Uid')}")
    # In its own user namespace only root and the service's user are mapped, each to itself.
    uid_map = [l.split() for l in c.run(["cat", f"/proc/{pid}/uid_map"]).splitlines()]
    check(sorted(m[0] for m in uid_map) == sorted(["0", uid]) and all(m[2] == "1" for m in uid_map),
          f"uid_map of the gateway is {uid_map}, expected root and {uid} alone")


def check_running(c, what, since):
    """The service, started after the journal cursor since, runs and uses the road: device
    configured, heartbeats answered, data on the broker."""
    deadline = time.monotonic() + WAIT
    while c.show(UNIT, "ActiveState")["ActiveState"] != "active":
        check(time.monotonic() < deadline, f"{what}: {UNIT} is not active:\n  "
              + "\n  ".join(c.journal(UNIT)[-30:]))
        time.sleep(0.2)
    c.wait_journal(UNIT, lambda l: l == "Connected to server.", f"{what}: device link", since)
    c.wait_journal(UNIT, lambda l: l.startswith("[HEARTBEAT] "), f"{what}: heartbeat answer",
                   since)
    c.wait_journal(UNIT, lambda l: l == f"TOPIC: {TOPIC}", f"{what}: data frame", since)
    subscribe(c, 3)
    pid = main_pid(c)
    check_confined(c, pid)
    # "Error reading client key file" would mean that the user namespace hid the key from its
    # group.
    bad = [l for l in c.journal(UNIT, since) if "status=31/SYS" in l or "not permitted" in l
           or "Not found file" in l or "Unmarshal Error" in l or "Failed to connect" in l
           or l.startswith("Error reading") or l.startswith("Error Parse")]
    check(not bad, f"{what}: the journal shows failures:\n  " + "\n  ".join(bad))
    return pid


def peer_of(c, pid):
    """The remote ports of the TCP connections of a process."""
    out = c.run(["ss", "-Htnp", "state", "established"])
    return sorted({int(re.search(r":(\d+)\s", l.split(None, 3)[3]).group(1))
                   for l in out.splitlines() if f"pid={pid}," in l})


def previous_package(deb, work):
    """The package of the version before: the same tree under a lower version (<version>~prev).
    What an upgrade does is decided by the old package's prerm ("upgrade": leaves the service
    running) and the new one's postinst, and the old prerm is the one every release so far has
    had; a build of an older commit would take minutes and test the same scripts."""
    tree = os.path.join(work, "previous")
    run(["dpkg-deb", "-R", deb, tree], "dpkg-deb -R")
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    version = re.search(r"^Version: (\S+)$", text, re.M).group(1)
    old = f"{version}~prev"
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: .*$", f"Version: {old}", text, flags=re.M))
    out = os.path.join(os.path.dirname(deb), f"qov-gateway_{old}_previous.deb")
    run(["dpkg-deb", "--root-owner-group", "-b", tree, out], "dpkg-deb -b")
    return out, old, version


def installed_version(c):
    return c.run(["dpkg-query", "-W", "-f=${Version}", "qov-gateway"]).strip()


def count(lines, line):
    return sum(1 for l in lines if l == line)


def wait_restarted(c, old_pid, what):
    """The service is active again under a main process other than old_pid; returns its pid."""
    deadline = time.monotonic() + WAIT
    while True:
        props = c.show(UNIT, "ActiveState", "MainPID")
        if props["ActiveState"] == "active" and props["MainPID"] not in ("0", old_pid):
            return props["MainPID"]
        check(time.monotonic() < deadline, f"{what}: {UNIT} did not come back within {WAIT} s "
              f"({props}):\n  " + "\n  ".join(c.journal(UNIT)[-30:]))
        time.sleep(0.2)


def check_upgrade(c, deb, old_version, new_version, expect):
    """dpkg -i of the newer package over the running older one: the service is restarted once,
    onto the new programs, and works."""
    check(installed_version(c) == old_version, f"installed: {installed_version(c)}")
    old_pid = main_pid(c)
    since = c.cursor()
    c.run(["sh", "-c", f"DEBIAN_FRONTEND=noninteractive dpkg -i /qov-deb/{os.path.basename(deb)}"])
    check(installed_version(c) == new_version, f"after the upgrade: {installed_version(c)}")
    pid = wait_restarted(c, old_pid, "upgrade")
    check_running(c, "after the upgrade", since)
    lines = c.journal(UNIT, since)
    stops = count(lines, "[MAIN] Interrupt, exit.")
    check(stops == 1, f"the upgrade stopped the gateway {stops} times, expected once:\n  "
          + "\n  ".join(lines))
    exe = c.run(["readlink", f"/proc/{pid}/exe"]).strip()
    check(exe == "/usr/bin/gateway", f"after the upgrade the gateway runs {exe}")
    print(f"upgrade {old_version} -> {new_version}: restarted once, running")


def check_signal_restart(c, expect):
    """A stray SIGHUP, and a SIGPIPE from a stdout whose reader went away, end the gateway; the
    unit brings it back."""
    since = c.cursor()
    old_pid = main_pid(c)
    c.run(["systemctl", "kill", "--kill-who=main", "--signal=SIGHUP", UNIT])
    # systemd counts SIGHUP as a clean end ("success"), which Restart=on-failure alone would
    # leave at that.
    c.wait_journal(UNIT, lambda l: l == "qov-test: success killed HUP", "the end by SIGHUP", since)
    wait_restarted(c, old_pid, "after SIGHUP")
    check_running(c, "after SIGHUP", since)
    print("SIGHUP: restarted")

    # stdout into a FIFO whose reader the test kills; systemd opens it for the service, waiting
    # for a reader. ExecStopPost= is left out here: its output would go to the same FIFO.
    fifo = "/run/qov-test/stdout"
    c.run(["mkdir", "-p", "/run/qov-test"])
    c.run(["mkfifo", "-m", "0600", fifo])
    c.write(f"/etc/systemd/system/{UNIT}.d/zz-stdout.conf",
            f"[Service]\nStandardOutput=file:{fifo}\nExecStopPost=\n")
    c.run(["systemctl", "daemon-reload"])

    def reader(n):
        log = f"/var/tmp/qov-test-stdout-{n}.log"
        start_unit(c, f"qov-test-reader-{n}", ["cat", fifo], [f"StandardOutput=truncate:{log}"])
        return log

    def wait_output(log, line, what):
        deadline = time.monotonic() + WAIT
        while line not in c.run(["cat", log], check_status=False).splitlines():
            check(time.monotonic() < deadline, f"no {what} on the gateway's stdout within "
                  f"{WAIT} s:\n" + c.run(["tail", "-n", "20", log], check_status=False))
            time.sleep(0.2)

    log = reader(1)
    start_device(c, expect)
    c.run(["systemctl", "restart", UNIT])
    wait_output(log, "Connected to server.", "device link")
    old_pid = main_pid(c)
    restarts = int(c.show(UNIT, "NRestarts")["NRestarts"])
    c.run(["systemctl", "stop", "qov-test-reader-1"])
    # systemd logs the end by a signal it counts as clean only at debug level; what the main
    # process ended with stays in the unit's properties until the restart (RestartSec= later).
    deadline = time.monotonic() + WAIT
    while True:
        ended = c.show(UNIT, "ExecMainPID", "ExecMainCode", "ExecMainStatus", "MainPID")
        if ended["ExecMainPID"] == old_pid and ended["MainPID"] == "0":
            break
        check(ended["ExecMainPID"] == old_pid and time.monotonic() < deadline,
              f"the gateway did not end once stdout's reader had gone: {ended}")
        time.sleep(0.1)
    # CLD_KILLED by signal 13.
    check((ended["ExecMainCode"], ended["ExecMainStatus"]) == ("2", str(int(signal.SIGPIPE))),
          f"the gateway ended otherwise than by SIGPIPE: {ended}")
    log = reader(2)
    pid = wait_restarted(c, old_pid, "after SIGPIPE")
    wait_output(log, "Connected to server.", "device link after the restart")
    now = int(c.show(UNIT, "NRestarts")["NRestarts"])
    check(now == restarts + 1, f"systemd restarted the gateway {now - restarts} times, expected "
                               "once")
    os.remove(c.path(f"/etc/systemd/system/{UNIT}.d/zz-stdout.conf"))
    c.run(["systemctl", "daemon-reload"])
    c.run(["systemctl", "stop", UNIT])
    # The reader ends by itself once the gateway has closed the FIFO, and --collect unloads it
    # at once: stopping it then may find no such unit.
    c.run(["systemctl", "stop", "qov-test-reader-2"], check_status=False)
    print("SIGPIPE (stdout's reader gone): restarted")


def check_encrypted_key(c, expect):
    """The private key as an encrypted credential (the shipped drop-in, encrypted-key.conf):
    no plain key on disk, the gateway reads it at its usual path and reaches the broker."""
    key = f"/etc/qov/cert/{SITE['projectcode']}-private.pem"
    with open(c.path(key)) as f:
        plain = f.read()
    c.run(["install", "-d", "-m", "0700", "/etc/credstore.encrypted"])
    c.run(["systemd-creds", "encrypt", "--name=qov-gateway-key", key,
           "/etc/credstore.encrypted/qov-gateway-key"])
    c.run(["rm", key])
    c.run(["install", "-m", "0600", "/dev/null", key])
    with open(c.path("/usr/share/qov-gateway/encrypted-key.conf")) as f:
        drop_in = f.read().replace("<projectcode>", SITE["projectcode"])
    c.write(f"/etc/systemd/system/{UNIT}.d/encrypted-key.conf", drop_in)
    c.run(["systemctl", "daemon-reload"])
    with open(c.path("/etc/credstore.encrypted/qov-gateway-key"), "rb") as f:
        stored = f.read()
    check(plain.encode() not in stored and b"PRIVATE KEY" not in stored,
          "the credential store holds the key in the clear")
    since = start_device(c, expect)
    c.run(["systemctl", "start", UNIT])
    pid = check_running(c, "with the encrypted key", since)
    check(os.path.getsize(c.path(key)) == 0, f"{key} is not empty on disk")
    seen = c.run(["nsenter", "-t", pid, "-m", "cat", key])
    check(seen == plain, f"the gateway sees at {key} something else than the key")
    c.run(["systemctl", "stop", UNIT])
    print("encrypted key: decrypted for the service only, data delivered")


def main():
    enter_namespace()
    work = pkg.temp_dir("service")
    container = None
    try:
        deb, _ = pkg.make_packages(work)
        out_dir = os.path.dirname(deb)
        arch = run(["dpkg-deb", "-f", deb, "Architecture"], "dpkg-deb -f").strip()
        host = run(["dpkg", "--print-architecture"], "dpkg --print-architecture").strip()
        if arch != host:
            pkg.skip(f"the package is for {arch}; the container runs this machine's {host}")
        previous, old_version, new_version = previous_package(deb, work)

        container = c = Container(work, [(out_dir, "/qov-deb")])
        print(f"container up: {c.run(['systemctl', 'is-system-running'], False).strip()}")
        # An image built for containers may forbid maintainer scripts to touch services (a
        # policy-rc.d that says 101); a board has none.
        if os.path.lexists(c.path("/usr/sbin/policy-rc.d")):
            os.remove(c.path("/usr/sbin/policy-rc.d"))
        c.run(["sh", "-c", "DEBIAN_FRONTEND=noninteractive dpkg -i /qov-deb/"
               + os.path.basename(previous)])
        check(c.show(UNIT, "ActiveState", "UnitFileState") ==
              {"ActiveState": "inactive", "UnitFileState": "disabled"},
              f"after dpkg -i: {c.show(UNIT, 'ActiveState', 'UnitFileState')}")
        make_pki(c)
        with open(c.path("/etc/qov-gateway/framework.yaml")) as f:
            app_name = re.search(r"appName:\s*(\S+)", f.read()).group(1)
        sample = write_site(c, app_name)
        c.write(f"/etc/systemd/system/{UNIT}.d/test.conf", DROP_IN)
        c.run(["systemctl", "daemon-reload"])

        start_unit(c, "qov-test-broker", ["mosquitto", "-c", "/etc/qov-test/mosquitto.conf"])
        expect = (f"channel={sample['channel']},delay={sample['enableDelayVal']},"
                  f"range={sample['sampleRangeVal']},step={sample['avgStepVal']}")
        start_unit(c, "qov-test-proxy", ["microsocks", "-i", "127.0.0.1", "-p", str(PROXY_PORT)])

        since = start_device(c, expect)
        c.run(["systemctl", "start", UNIT])
        pid = check_running(c, "direct", since)
        wait_device(c, "devsim: configuration as expected", "check of the sample's settings")
        check(8883 in peer_of(c, pid), f"the gateway is not connected to the broker's port "
                                       f"8883 directly: {peer_of(c, pid)}")
        print(f"direct ({old_version}): running, confined, data delivered")

        check_upgrade(c, deb, old_version, new_version, expect)

        c.write("/etc/default/qov-gateway",
                f"all_proxy=socks5h://127.0.0.1:{PROXY_PORT}\n", mode=0o600)
        c.run(["systemctl", "stop", UNIT])
        since = start_device(c, expect)
        c.run(["systemctl", "start", UNIT])
        pid = check_running(c, "through the proxy", since)
        ports = peer_of(c, pid)
        check(PROXY_PORT in ports and 8883 not in ports,
              f"through the proxy, the gateway's connections go to ports {ports}")
        print("through the proxy: running, confined, data delivered")
        c.write("/etc/default/qov-gateway", "", mode=0o600)

        check_signal_restart(c, expect)

        since = start_device(c, expect)
        c.run(["systemctl", "start", UNIT])
        check_running(c, "before stop", since)
        # Counted over the unit's whole journal: a cursor taken just before the stop may order
        # after lines that the gateway's stream delivers a moment later.
        before = c.journal(UNIT)
        c.run(["systemctl", "stop", UNIT])
        deadline = time.monotonic() + WAIT
        while True:
            lines = c.journal(UNIT)
            ends = [l for l in lines if l.startswith("qov-test: ")]
            new_ends = ends[len([l for l in before if l.startswith("qov-test: ")]):]
            interrupts = count(lines, "[MAIN] Interrupt, exit.") - count(before,
                                                                         "[MAIN] Interrupt, exit.")
            if new_ends and interrupts:
                break
            check(time.monotonic() < deadline, f"systemctl stop: no interrupt line or no end "
                  f"within {WAIT} s:\n  " + "\n  ".join(lines[-30:]))
            time.sleep(0.2)
        check(new_ends == ["qov-test: success exited 0"] and interrupts == 1,
              f"systemctl stop: {new_ends}, {interrupts} interrupt lines; expected status 0 after "
              "one:\n  " + "\n  ".join(lines[-30:]))
        print("stop: SIGINT, status 0")

        # Installing again over a stopped service (the configure step of an upgrade) leaves it
        # stopped.
        c.run(["sh", "-c", f"DEBIAN_FRONTEND=noninteractive dpkg -i /qov-deb/{os.path.basename(deb)}"])
        state = c.show(UNIT, "ActiveState")["ActiveState"]
        check(state == "inactive", f"an upgrade over the stopped service left it {state}")
        print("upgrade of a stopped service: stays stopped")

        check_encrypted_key(c, expect)

        since = start_device(c, expect)
        c.run(["systemctl", "start", UNIT])
        check_running(c, "before removal", since)
        c.run(["dpkg", "-r", "qov-gateway"])
        state = c.show(UNIT, "ActiveState")["ActiveState"]
        left = c.run(["pgrep", "-x", "gateway"], check_status=False).split()
        check(state in ("inactive", "failed") and not left,
              f"after dpkg -r the service is {state}, gateway processes {left}")
        print("dpkg -r: the service was stopped")
        site = [f"/etc/qov/device.config/{n}" for n in ("config.json", "app.json")] + [
            f"/etc/qov/cert/{SITE['projectcode']}-certificate.pem", "/etc/qov/cert/AmazonRootCA1.pem",
            "/etc/credstore.encrypted/qov-gateway-key"]
        c.run(["dpkg", "-P", "qov-gateway"])
        gone = [p for p in site if not os.path.isfile(c.path(p))]
        check(not gone, f"dpkg -P removed the site's files {gone}")
        print("dpkg -P: the site's files under /etc/qov are kept")
    finally:
        if container:
            container.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    pkg.run_test(main)
