#!/usr/bin/env python3
"""The test peers themselves: the broker takes only clients with a certificate of the test root,
and the subscriber records exactly what the broker delivers. Uplink tests rely on both."""

import re
import subprocess

import harness


class BrokerTest(harness.GatewayTest):
    def publish(self, *tls_args, payload="[1,0,4294967295]"):
        return subprocess.run(
            ["mosquitto_pub", "-h", harness.BROKER_HOST, "-p", str(harness.BROKER_PORT),
             "-t", harness.TOPIC, "-m", payload, *tls_args],
            capture_output=True, text=True, timeout=harness.WAIT)

    def test_a_client_with_the_site_certificate_reaches_the_subscriber(self):
        self.start_broker()
        sub = self.start_subscriber()
        p = harness.pki()
        r = self.publish("--cafile", p.ca, "--cert", p.client_cert, "--key", p.client_key)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sub.wait_messages(1),
                         [(harness.TOPIC, b"[1,0,4294967295]")])
        self.assertEqual(sub.messages[0][3:], (0, 0))  # QoS 0, not retained

    def test_a_client_without_a_certificate_is_refused(self):
        broker = self.start_broker()
        r = self.publish("--cafile", harness.pki().ca)
        self.assertNotEqual(r.returncode, 0)
        broker.proc.wait_line(re.compile("did not return a certificate"), stream="err")

    def test_the_broker_can_be_restarted(self):
        broker = self.start_broker()
        broker.restart()
        sub = self.start_subscriber()
        p = harness.pki()
        r = self.publish("--cafile", p.ca, "--cert", p.client_cert, "--key", p.client_key,
                         payload="null")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sub.wait_messages(1)[0][1], b"null")


if __name__ == "__main__":
    harness.main()
