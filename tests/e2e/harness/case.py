"""The base of the gateway's test cases: a fresh site for each case, and every process the case
starts ended when it ends."""

import unittest

from .gateway import Gateway
from .peers import Broker, DevSim, ScriptedDevice, Socks5Proxy
from .procs import WAIT
from .sitefiles import Site
from .subscriber import Subscriber


class GatewayTest(unittest.TestCase):
    """Each case gets a fresh site; processes it starts are ended when it ends."""

    def setUp(self):
        self.site = Site(self)

    def _own(self, proc):
        self.addCleanup(proc.stop)
        return proc

    def start_devsim(self, *args):
        return self._own(DevSim(*args))

    def start_gateway(self, env=None, hold_stdout=False, nonblocking_stdout=False):
        return self._own(Gateway(self.site, env, hold_stdout, nonblocking_stdout))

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
