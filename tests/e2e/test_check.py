#!/usr/bin/env python3
"""gateway-check against a real mosquitto: a table of broken sites, each one fault, with the
line and the exit status it must give; --json lines that parse; no key material and no proxy
password in any output.

Rows run side by side: each runs the check in a mount namespace of its own, where its site is
/etc/qov. They share one PKI and the brokers (the site's on broker.test, one whose certificate
comes from another root on wrongroot.test)."""

import concurrent.futures
import datetime
import json
import os
import re
import shutil
import subprocess
import unittest

import harness
from harness import CLIENT_ID, WAIT

CHECK_WAIT = 3 * WAIT
# Names of the brokers' addresses, besides broker.test (127.0.0.1, the site's broker):
HOSTS = {
    "alias.test": "127.0.0.1",      # the site's broker, under a name its certificate lacks
    "wrongroot.test": "127.0.0.2",  # a broker whose certificate comes from another root
    "down.test": "127.0.0.3",       # nothing listens there
}
KEY_PATH = "/etc/qov/cert/P100-private.pem"
CHAIN_PATH = "/etc/qov/cert/P100-certificate.pem"
ROOT_PATH = "/etc/qov/cert/AmazonRootCA1.pem"
PROXY_PASSWORD = "wr0ng-s3cret"

# The lines of a good site, in order (the clock may warn on a machine without time sync).
GOOD = [
    r"^ok   \./config\.json: device 127\.0\.0\.1:5001, channel 1, enable delay 5, sample range "
    r"100, step 2$",
    r'^ok   \./framework\.yaml: app name "edge-app"$',
    r'^ok   /etc/qov/device\.config/config\.json: asset "A-17", project "P100", service "svc"$',
    r'^ok   broker broker\.test:8883 \("brokerhost" of /etc/qov/device\.config/config\.json\)$',
    r'^ok   app id "app-9" for app "edge-app" \(/etc/qov/device\.config/app\.json\)$',
    r"^ok   topic svc/P100/A-17/app/app-9/data$",
    r"^ok   root file /etc/qov/cert/AmazonRootCA1\.pem: 1 certificate \(CN=e2e test root CA\)$",
    r"^ok   certificate chain /etc/qov/cert/P100-certificate\.pem: 1 certificate, leaf "
    r"CN=gateway e2e client, issued by CN=e2e test root CA$",
    r"^ok   private key /etc/qov/cert/P100-private\.pem: RSA 2048 bits, matches the leaf$",
    r"^ok   key file /etc/qov/cert/P100-private\.pem: mode 0600, readable by its owner and "
    r"group only$",
    r"^ok   client certificate CN=gateway e2e client: chain verifies to a root of "
    r"/etc/qov/cert/AmazonRootCA1\.pem$",
    r"^ok   client certificate CN=gateway e2e client: valid until \d{4}-\d\d-\d\d "
    r"\d\d:\d\d:\d\d UTC \(400 days left\)$",
    r"^ok   client certificate CN=gateway e2e client: may be used for client authentication$",
    r"^(ok   clock synchronized|warn clock: not synchronized .*)$",
    r"^ok   proxy: none \(all_proxy not set\), direct to broker\.test:8883$",
    r"^ok   addresses of broker\.test: 127\.0\.0\.1$",
    r"^ok   TCP 127\.0\.0\.1:8883 \(broker\.test\): connected in \d+\.\d ms$",
    r"^ok   TLS broker\.test:8883: TLSv1\.3 \S+, broker certificate CN=broker\.test \(issuer "
    r"CN=e2e test root CA\) verified against the site's root file, name broker\.test matches, "
    r"in \d+\.\d ms$",
    rf"^ok   MQTT CONNECT as {CLIENT_ID}: CONNACK accepted \(MQTT 3\.1\.1\) in \d+\.\d ms, "
    r"DISCONNECT sent$",
]


def utc_days(days):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return now + datetime.timedelta(days=days)


class Certs:
    """The certificates the rows need besides the PKI's own, made once."""

    def __init__(self):
        p = harness.pki()
        client = ["extendedKeyUsage=clientAuth"]
        self.expired = p.issue_window("expired", "/CN=expired client", client, utc_days(-30),
                                      utc_days(-2))
        self.ten_days = p.issue_window("ten-days", "/CN=ten-day client", client, utc_days(-1),
                                       utc_days(10))
        self.stranger_key, _ = p.issue_window("stranger", "/CN=stranger", client, utc_days(-1),
                                              utc_days(300))
        other_key, other = p.other_root("other-root")
        self.other_root = other
        self.foreign_client = p.issue_window("foreign", "/CN=foreign client", client,
                                             utc_days(-1), utc_days(300), ca=other,
                                             ca_key=other_key)
        self.foreign_broker = p.issue_window(
            "foreign-broker", "/CN=wrongroot.test",
            ["subjectAltName=DNS:wrongroot.test", "extendedKeyUsage=serverAuth"],
            utc_days(-1), utc_days(300), ca=other, ca_key=other_key)


class Run:
    """One run of gateway-check on a site: exit status, stdout lines, stderr."""

    def __init__(self, site, args=(), env=None, drop_caps=False, service_user=False):
        """drop_caps: as root without capabilities, which file modes bind as they bind others;
        service_user: the machine has the service's user qov-gateway (else it has none)."""
        check = harness.binary("GATEWAY_CHECK")
        inner = ([check] if not drop_caps else
                 ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--", check])
        # The machine's users as the row needs them, whatever this machine's own are.
        users = os.path.join(site.root, "passwd")
        groups = os.path.join(site.root, "group")
        with open(users, "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n" +
                    ("qov-gateway:x:990:990::/nonexistent:/usr/sbin/nologin\n"
                     if service_user else ""))
        with open(groups, "w") as f:
            f.write("root:x:0:\n" + ("qov-gateway:x:990:\n" if service_user else ""))
        # The site on /etc/qov in a mount namespace of the run's own.
        argv = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                'mount --bind "$0" /etc/qov && mount --bind "$1" /etc/passwd && '
                'mount --bind "$2" /etc/group && shift 2 && exec "$@"', site.qov, users, groups,
                *inner, *args]
        r = subprocess.run(argv, cwd=site.workdir, env=env or harness.clean_env(),
                           capture_output=True, timeout=CHECK_WAIT)
        self.code = r.returncode
        self.raw = r.stdout + r.stderr
        self.out = r.stdout.decode()
        self.lines = self.out.splitlines()
        self.err = r.stderr.decode()

    def __str__(self):
        return f"exit {self.code}\n" + "\n".join("  | " + l for l in self.lines) + \
            ("\n  stderr: " + self.err if self.err else "")


class CheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.set_hosts([("127.0.0.1", harness.BROKER_HOST)] +
                          [(a, n) for n, a in HOSTS.items()])
        cls.certs = Certs()
        cls.dir = os.path.join(harness.base_dir(), "brokers")
        os.makedirs(os.path.join(cls.dir, "site"))
        os.makedirs(os.path.join(cls.dir, "wrongroot"))
        cls.broker = harness.Broker(os.path.join(cls.dir, "site"))
        cls.addClassCleanup(cls.broker.stop)
        cls.wrongroot = harness.Broker(os.path.join(cls.dir, "wrongroot"),
                                       key_and_cert=cls.certs.foreign_broker,
                                       address="127.0.0.2")
        cls.addClassCleanup(cls.wrongroot.stop)
        cls.proxy = harness.Socks5Proxy(user="gw", password="right-one")
        cls.addClassCleanup(cls.proxy.stop)

    def site(self):
        """A good site, not mounted: each run mounts it for itself."""
        s = harness.Site(self, mount=False)
        s.write_all(5001)
        os.chmod(s.qov_path("cert", "P100-private.pem"), 0o600)
        return s

    def install(self, site, key=None, cert=None, root=None):
        if key:
            shutil.copy(key, site.qov_path("cert", "P100-private.pem"))
        if cert:
            shutil.copy(cert, site.qov_path("cert", "P100-certificate.pem"))
        if root:
            shutil.copy(root, site.qov_path("cert", "AmazonRootCA1.pem"))

    def assert_no_secrets(self, run, site):
        """Nothing of any private key, nor the proxy's password, in the output."""
        keys = [harness.pki().client_key, self.certs.expired[0], self.certs.ten_days[0],
                self.certs.stranger_key, self.certs.foreign_client[0]]
        out = run.raw.decode("utf-8", "replace")
        self.assertNotIn("PRIVATE KEY", out, run)
        self.assertNotIn(PROXY_PASSWORD, out, run)
        for key in keys:
            with open(key) as f:
                body = [l for l in f.read().splitlines() if l and not l.startswith("-----")]
            for line in body:
                self.assertNotIn(line[:24], out, run)

    def test_good_site(self):
        site = self.site()
        logged = len(self.broker.lines())
        run = Run(site)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(len(run.lines), len(GOOD), run)
        for line, pattern in zip(run.lines, GOOD):
            self.assertRegex(line, pattern, run)
        self.assertEqual(run.err, "")
        # The broker saw the site's client id come (MQTT 3.1.1, which mosquitto logs as p2) and
        # leave with a DISCONNECT.
        i = self.broker.wait_log(re.compile(rf"as {re.escape(CLIENT_ID)} \(p2, c1, k30\)"),
                                 start=logged)
        self.broker.wait_log(re.compile(rf"Client {re.escape(CLIENT_ID)} disconnected\."),
                             start=i)
        self.assert_no_secrets(run, site)

        # The same as JSON: one object a line, with the figures.
        run = Run(site, ["--json"])
        self.assertEqual(run.code, 0, run)
        objects = [json.loads(l) for l in run.lines]
        self.assertEqual(len(objects), len(GOOD), run)
        for o in objects:
            self.assertIn(o["result"], ("ok", "warn"), o)
            self.assertTrue(o["check"] and o["detail"], o)
        by_check = {o["check"]: o for o in objects}
        self.assertEqual(by_check["validity"]["days_left"], 400, run)
        self.assertEqual(by_check["roots"]["certificates"], 1, run)
        self.assertEqual(by_check["resolve"]["addresses"], ["127.0.0.1"], run)
        self.assertEqual(by_check["mqtt"]["level"], "3.1.1", run)
        self.assertTrue(by_check["tls"]["protocol"].startswith("TLSv1"), run)
        self.assert_no_secrets(run, site)

    def test_broken_sites(self):
        """One fault a row: the line it must give and the exit status."""
        c = self.certs

        def expired(s):
            self.install(s, *c.expired)

        def ten_days(s):
            self.install(s, *c.ten_days)

        def stranger_key(s):
            self.install(s, key=c.stranger_key)

        def foreign_chain(s):
            self.install(s, *c.foreign_client)

        def foreign_broker(s):
            s.write_identity(brokerhost="wrongroot.test")

        def alias(s):
            s.write_identity(brokerhost="alias.test")

        def down(s):
            s.write_identity(brokerhost="down.test")

        def no_app(s):
            s.write_apps([("other-app", "app-1", "v")])

        def bad_settings(s):
            s.write_config_text('{"ip": "127.0.0.1", "port": "5001"}')

        def unreadable_key(s):
            os.chown(s.qov_path("cert", "P100-private.pem"), 4242, 4242)

        def key_for_root_only(s):
            os.chmod(s.qov_path("cert", "P100-private.pem"), 0o600)

        def key_for_all(s):
            os.chmod(s.qov_path("cert", "P100-private.pem"), 0o644)

        def proxy(s):
            with open(s.work("proxy.env"), "w") as f:
                f.write(f"# as in /etc/default/qov-gateway\nall_proxy="
                        f"\"{self.proxy.url(credentials='gw:' + PROXY_PASSWORD + '@')}\"\n")

        rows = [
            # name, change, arguments, exit status, patterns of lines that must be there
            ("expired client certificate", expired, [], 1,
             [r"^FAIL client certificate CN=expired client: expired \d{4}-\d\d-\d\d "
              r"\d\d:\d\d:\d\d UTC \(2 days ago\); mend: install a renewed certificate and key$",
              r"^FAIL MQTT CONNECT as \S+: MQTT 3\.1\.1: network Error : .*certificate expired"]),
            ("client certificate that expires in 10 days", ten_days, [], 0,
             [r"^warn client certificate CN=ten-day client: expires \d{4}-\d\d-\d\d "
              r"\d\d:\d\d:\d\d UTC \(10 days\); mend: renew it before then$",
              r"^ok   private key \S+: EC 256 bits, matches the leaf$",
              r"^ok   MQTT CONNECT as \S+: CONNACK accepted"]),
            ("key of another certificate", stranger_key, [], 1,
             [rf"^FAIL private key {KEY_PATH}: EC 256 bits, does not match the leaf of "
              rf"{CHAIN_PATH}; mend: install the key that was made with this certificate"]),
            ("chain that does not verify to the root", foreign_chain, [], 1,
             [r"^ok   certificate chain \S+: 1 certificate, leaf CN=foreign client, issued by "
              r"CN=e2e other-root$",
              rf"^warn client certificate CN=foreign client: chain does not verify to a root of "
              rf"{ROOT_PATH}: unable to get local issuer certificate \(at certificate 1 of the "
              r"chain\); the broker must know its issuer",
              r"^FAIL MQTT CONNECT as \S+: "]),
            ("broker certificate from another root", foreign_broker, [], 1,
             [r"^FAIL TLS wrongroot\.test:8883: TLS handshake with wrongroot\.test:8883 failed: "
              r"certificate verify failed \(.*\); mend: AmazonRootCA1\.pem must hold the root"]),
            ("broker name not in its certificate", alias, [], 1,
             [r"^FAIL TLS alias\.test:8883: TLS handshake with alias\.test:8883 failed: "
              r"certificate verify failed \(hostname mismatch\); mend: \"brokerhost\" must be a "
              r"name in the broker's certificate"]),
            ("broker down", down, [], 1,
             [r"^FAIL TCP 127\.0\.0\.3:8883 \(down\.test\): dial tcp 127\.0\.0\.3:8883: "
              r"connect: connection refused; mend: is the broker up"]),
            ("proxy that refuses", proxy, ["--env-file", "proxy.env"], 1,
             [r"^ok   proxy SOCKS5 127\.0\.0\.1:\d+ as user \"gw\" for broker\.test:8883$",
              r"^ok   TCP 127\.0\.0\.1:\d+: connected in",
              r"^FAIL SOCKS5 proxy 127\.0\.0\.1:\d+ to broker\.test:8883: .*authentication "
              r"failed for user \"gw\""]),
            ("missing app id", no_app, [], 1,
             [r'^FAIL app id for "edge-app": no entry of "AppInfoList" in '
              r'/etc/qov/device\.config/app\.json has this "AppName"']),
            ("malformed ./config.json", bad_settings, [], 1,
             [r'^FAIL \./config\.json: \./config\.json: key "port": expected an integer']),
            ("unreadable key file", unreadable_key, [], 1,
             [rf"^FAIL private key {KEY_PATH}: open {KEY_PATH}: permission denied$"]),
            ("key the service's user cannot read", key_for_root_only, [], 1,
             [rf"^FAIL key file {KEY_PATH}: the service's user qov-gateway cannot read it \(mode "
              rf"0600\); mend: chgrp qov-gateway {KEY_PATH} && chmod 640 {KEY_PATH}$"]),
            ("key every user can read", key_for_all, [], 0,
             [rf"^warn key file {KEY_PATH}: readable by every user \(mode 0644\); mend: chmod "
              rf"640 {KEY_PATH}$"]),
        ]

        def run(row):
            name, change, args, _, _ = row
            site = self.site()
            change(site)
            return Run(site, args, drop_caps=change is unreadable_key,
                       service_user=change is key_for_root_only), site

        with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
            runs = list(pool.map(run, rows))
        for (name, _, _, code, patterns), (result, site) in zip(rows, runs):
            with self.subTest(name):
                self.assertEqual(result.code, code, result)
                for pattern in patterns:
                    self.assertTrue(any(re.search(pattern, l) for l in result.lines),
                                    f"no line matching {pattern!r}\n{result}")
                # Every line is a verdict, and a failed run has a FAIL line.
                for line in result.lines:
                    self.assertRegex(line, r"^(ok   |warn |FAIL )\S", result)
                self.assertEqual(code == 1, any(l.startswith("FAIL ") for l in result.lines))
                self.assert_no_secrets(result, site)

    def test_a_running_service_keeps_its_session(self):
        site = harness.Site(self)  # mounted: the gateway reads it too
        dev = harness.DevSim("--heartbeat-ms", "50")
        self.addCleanup(dev.stop)
        site.write_all(dev.port)
        gw = harness.Gateway(site)
        self.addCleanup(gw.stop)
        self.broker.wait_client(CLIENT_ID)
        run = Run(site)
        self.assertEqual(run.code, 0, run)
        self.assertRegex(run.lines[-1],
                         rf"^warn MQTT CONNECT as {CLIENT_ID}: skipped: a gateway \(pid "
                         rf"{gw.pid}\) runs in this working directory; the broker would end the "
                         r"service's session", run)
        self.assertTrue(any(l.startswith("ok   TLS broker.test:8883: ") for l in run.lines), run)
        self.assertTrue(gw.running(), gw.transcript())
        # --connect does it anyway.
        run = Run(site, ["--connect"])
        self.assertRegex(run.lines[-1], rf"^ok   MQTT CONNECT as {CLIENT_ID}: CONNACK accepted")

    def test_the_device_only_when_asked(self):
        site = self.site()
        dev = harness.DevSim()
        self.addCleanup(dev.stop)
        site.write_config(ip="127.0.0.1", port=dev.port)
        run = Run(site, ["--device"])
        self.assertEqual(run.code, 0, run)
        self.assertRegex(run.lines[-1], rf"^ok   device 127\.0\.0\.1:{dev.port}: TCP connected "
                                        r"in \d+\.\d ms, closed at once, nothing sent$")
        free = harness.free_port()
        site.write_config(ip="127.0.0.1", port=free)
        run = Run(site, ["--device"])
        self.assertEqual(run.code, 1, run)
        self.assertRegex(run.lines[-1], rf"^FAIL device 127\.0\.0\.1:{free}: dial tcp "
                                        rf"127\.0\.0\.1:{free}: connect: connection refused")
        self.assertFalse(any(l.startswith(("ok   device", "FAIL device")) for l in
                             Run(site).lines))

    def test_usage(self):
        site = self.site()
        for args in (["--bogus"], ["--env-file"]):
            with self.subTest(args):
                run = Run(site, args)
                self.assertEqual(run.code, 2, run)
                self.assertEqual(run.lines, [], run)
                self.assertIn("Usage: gateway-check", run.err)
        run = Run(site, ["--help"])
        self.assertEqual(run.code, 0, run)
        self.assertTrue(run.lines[0].startswith("Usage: gateway-check"), run)


if __name__ == "__main__":
    harness.main()
