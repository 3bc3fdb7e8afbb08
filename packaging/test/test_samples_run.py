#!/usr/bin/env python3
"""The installed gateway runs on the installed sample files: the installed devsim, as the device,
receives the configuration sequence with the sample's settings; the gateway reads the sample
framework.yaml with the site files and goes on to the broker; SIGINT (the unit's KillSignal) then
ends it with "[MAIN] Interrupt, exit." and status 0. The gateway runs under strace, and every
system call it made must be one that the unit's system call filter allows (where strace or
systemd-analyze is missing, the test ends skipped once every other check has passed; under an
emulator, which strace would trace instead, that check is left out).

Only the device address is changed (to devsim's). /etc/qov is a temporary site in a private mount
and network namespace, so this needs root (CAP_SYS_ADMIN); skipped otherwise."""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

import pkg
from pkg import check, under

IN_NAMESPACE = "QOV_PKG_IN_NAMESPACE"
SITE_ROOT = "/etc/qov"
PREFIX = "/usr"
UNIT_PATH = "/usr/lib/systemd/system/qov-gateway.service"
# Under a cross build's emulator everything takes several times longer.
WAIT = 30.0 if pkg.emulator() else 10.0
INTERRUPT_LINE = "[MAIN] Interrupt, exit."
BROKER_FAILED = "Failed to connect to MQTT broker:"


def run(argv, what):
    r = subprocess.run(argv, capture_output=True, text=True)
    check(r.returncode == 0, f"{what} failed ({' '.join(argv)}): {r.stderr.strip()}")


def enter_namespace():
    if os.environ.get(IN_NAMESPACE) == "1":
        return
    if not shutil.which("unshare"):
        pkg.skip("unshare (util-linux) is missing")
    probe = subprocess.run(["unshare", "--mount", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pkg.skip("cannot make a private mount and network namespace (needs root): "
                 + probe.stderr.strip())
    argv = ["unshare", "--mount", "--net", "--propagation", "private", "--",
            sys.executable, os.path.abspath(__file__)]
    sys.stdout.flush()
    os.execvpe("unshare", argv, dict(os.environ, **{IN_NAMESPACE: "1"}))


def private_site_root(work, mounts):
    """Makes /etc/qov an empty temporary directory, in this namespace only. Appends what it mounts
    to mounts."""
    run(["ip", "link", "set", "lo", "up"], "bringing lo up")
    site = os.path.join(work, "site")
    os.mkdir(site)
    if not os.path.isdir(SITE_ROOT):
        # No mount point to cover: lay a throwaway layer over /etc, so that nothing is created in
        # the machine's own /etc.
        layer = os.path.join(work, "etc-layer")
        os.mkdir(layer)
        run(["mount", "-t", "tmpfs", "tmpfs", layer], "mounting a tmpfs")
        mounts.append(layer)
        for d in ("upper", "work"):
            os.mkdir(os.path.join(layer, d))
        run(["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir=/etc,upperdir={layer}/upper,workdir={layer}/work", "/etc"],
            "laying an overlay over /etc")
        mounts.append("/etc")
        os.mkdir(SITE_ROOT)
    run(["mount", "--bind", site, SITE_ROOT], "mounting " + SITE_ROOT)
    mounts.append(SITE_ROOT)


def write_site(app_name):
    """A complete site under /etc/qov: its codes, the app list naming the sample's app, and a
    throwaway PKI. The broker is 127.0.0.1, where nothing listens in this namespace."""
    os.makedirs(f"{SITE_ROOT}/device.config")
    os.makedirs(f"{SITE_ROOT}/cert")
    with open(f"{SITE_ROOT}/device.config/config.json", "w") as f:
        json.dump({"assetcode": "A-1", "projectcode": "P1", "servicecode": "svc",
                   "organzation": "org", "devicetype": "gw", "brokerhost": "127.0.0.1"}, f)
    with open(f"{SITE_ROOT}/device.config/app.json", "w") as f:
        json.dump({"AppInfoList": [{"AppName": app_name, "AppId": "app-1", "AppVenv": ""}]}, f)
    cert = f"{SITE_ROOT}/cert"
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", f"{cert}/ca.key", "-out",
         f"{cert}/AmazonRootCA1.pem", "-subj", "/CN=qov test CA", "-days", "1"], "making a CA")
    run(["openssl", "req", *ec, "-keyout", f"{cert}/P1-private.pem", "-out", f"{cert}/P1.csr",
         "-subj", "/CN=A-1"], "making a client key")
    run(["openssl", "x509", "-req", "-in", f"{cert}/P1.csr", "-CA", f"{cert}/AmazonRootCA1.pem",
         "-CAkey", f"{cert}/ca.key", "-CAcreateserial", "-out", f"{cert}/P1-certificate.pem",
         "-days", "400"], "signing the client certificate")  # beyond the gateway's warning


class Proc:
    """A child whose stdout lines are collected as they come."""

    def __init__(self, argv, cwd=None, env=None):
        self.argv = argv
        self.p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        self.lines, self.err = [], []
        self.q = queue.Queue()
        for stream, into in ((self.p.stdout, self.lines), (self.p.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, into), daemon=True).start()

    def _read(self, stream, into):
        for line in stream:
            into.append(line.rstrip("\n"))
            self.q.put(None)

    def wait_line(self, test, what):
        deadline = time.monotonic() + WAIT
        while True:
            for line in list(self.lines):
                if test(line):
                    return line
            if self.p.poll() is not None:
                time.sleep(0.1)  # let the reader threads take the last lines
                if any(test(l) for l in self.lines):
                    return next(l for l in self.lines if test(l))
                raise pkg.Failure(f"{self.argv[0]} exited {self.p.returncode} before {what}\n"
                                  + self.transcript())
            if time.monotonic() > deadline:
                raise pkg.Failure(f"no {what} within {WAIT} s\n" + self.transcript())
            try:
                self.q.get(timeout=0.1)
            except queue.Empty:
                pass

    def transcript(self):
        return (f"--- {' '.join(self.argv)}\n" + "\n".join(self.lines)
                + ("\n--- stderr\n" + "\n".join(self.err) if self.err else ""))

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


def main():
    enter_namespace()
    work = pkg.temp_dir("run")
    procs, mounts = [], []
    try:
        destdir = os.path.join(work, "root")
        pkg.install(destdir, PREFIX)
        unit = pkg.check_tree(destdir, UNIT_PATH)
        gateway = under(destdir, pkg.unit_value(unit, "Service", "ExecStart").split()[0])
        devsim = os.path.join(os.path.dirname(gateway), "devsim")
        check(pkg.unit_value(unit, "Service", "KillSignal") == "SIGINT",
              "the unit must stop the gateway with SIGINT")
        workdir = under(destdir, pkg.unit_value(unit, "Service", "WorkingDirectory"))

        framework_text = open(os.path.join(workdir, "framework.yaml")).read()
        app_name = next(l.split(":", 1)[1].strip() for l in framework_text.splitlines()
                        if l.strip().startswith("appName:"))
        private_site_root(work, mounts)
        write_site(app_name)

        with open(os.path.join(workdir, "config.json")) as f:
            sample = json.load(f)
        expect = (f"channel={sample['channel']},delay={sample['enableDelayVal']},"
                  f"range={sample['sampleRangeVal']},step={sample['avgStepVal']}")
        dev = Proc(pkg.program_argv(devsim) + ["--listen", "127.0.0.1:0", "--expect", expect,
                                               "--heartbeat-ms", "0", "--count", "0"])
        procs.append(dev)
        listening = dev.wait_line(lambda l: l.startswith("devsim: listening on "), "listen line")
        host, port = listening.rsplit(" ", 1)[1].rsplit(":", 1)
        site_config = dict(sample, ip=host, port=int(port))
        with open(os.path.join(workdir, "config.json"), "w") as f:
            json.dump(site_config, f)

        env = {k: v for k, v in os.environ.items() if k.lower() not in ("all_proxy", "no_proxy")}
        trace = None
        if pkg.emulator():
            # strace would see the emulator's own calls, not the target's.
            print("note: emulated, the system calls are not checked")
            gw = Proc(pkg.program_argv(gateway), cwd=workdir, env=env)
        elif shutil.which("strace") and pkg.systemd_analyze():
            os.mkdir(os.path.join(work, "trace"))
            trace = os.path.join(work, "trace", "gateway")
            gw = Proc(pkg.traced_argv([gateway], trace), cwd=workdir, env=env)
        else:
            print("note: strace or systemd-analyze missing, the system calls are not checked")
            gw = Proc([gateway], cwd=workdir, env=env)
        procs.append(gw)
        config_line = (f"[Config] {{{host} {port} {sample['enableDelayVal']} "
                       f"{sample['sampleRangeVal']} {sample['avgStepVal']} {sample['channel']}}}")
        gw.wait_line(lambda l: l == config_line, f"line {config_line!r}")
        dev.wait_line(lambda l: l == "devsim: configuration as expected",
                      "the sample's settings at the device")
        # The receive task has read the site files and the sample framework.yaml once it tries
        # the broker; an unusable framework.yaml would have ended the gateway with status 2.
        gw.wait_line(lambda l: l.startswith(BROKER_FAILED), "attempt to reach the broker")

        gw.p.send_signal(signal.SIGINT)
        try:
            status = gw.p.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise pkg.Failure("the gateway did not end on SIGINT\n" + gw.transcript())
        time.sleep(0.1)
        check(status == 0, f"SIGINT ended the gateway with status {status}\n" + gw.transcript())
        check(INTERRUPT_LINE in gw.lines, f"no {INTERRUPT_LINE!r} after SIGINT\n" + gw.transcript())
        bad = [l for l in gw.lines if "Unmarshal Error" in l or "Not found file" in l]
        check(not bad, "the gateway rejected a file:\n" + gw.transcript())

        if trace:
            calls = pkg.traced_calls(trace, gateway)
            allowed = pkg.syscalls_allowed(unit)
            print(f"system calls made: {' '.join(sorted(calls))}")
            blocked = sorted(c for c in calls if c not in allowed)
            check(not blocked, f"the unit's SystemCallFilter= blocks calls the gateway makes: "
                               f"{blocked}")
        elif not pkg.emulator():
            pkg.skip("strace or systemd-analyze is missing: the system calls were not checked; "
                     "every other check passed")
    finally:
        for p in procs:
            p.stop()
        for mount in reversed(mounts):
            subprocess.run(["umount", "-l", mount], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    pkg.run_test(main)
