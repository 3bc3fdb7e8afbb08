"""Pieces for end-to-end tests of the real gateway binary.

How to run and write these tests: CONTRIBUTING.md.

Every test file calls main() instead of unittest.main(): the file then runs in a private mount
and network namespace, where /etc/qov is a temporary directory, /etc/hosts names broker.test,
names resolve from /etc/hosts alone and port 8883 belongs to the test. Several test files can
so run side by side.

Peers: the device simulator (DevSim), a scripted device for byte-exact chunks (ScriptedDevice),
mosquitto with TLS and client certificates (Broker), a subscriber that records what the
broker delivers (Subscriber) and a SOCKS5 proxy (Socks5Proxy, microsocks). Processes keep their
output line by line with timestamps.

The pieces live in modules by job; `import harness` gives all of them:
  namespace   the private namespace (private_namespace(), main()), the machine's /etc/qov left
              alone
  procs       child processes (Proc), the binaries under test, waits
  net         free ports, the namespace's TCP socket table, small TCP buffers, black-holed
              routes
  frames      the tests' own frame encoder and the configuration sequence
  gateway     the gateway's process and the lines it must print
  certs       a throwaway PKI (Pki)
  sitefiles   the site's files (Site)
  peers       devsim, the scripted device, mosquitto, microsocks
  subscriber  the MQTT subscriber
  case        GatewayTest, the base of the test cases
"""

from .case import GatewayTest
from .certs import Pki, pki
from .frames import (CLASS_DATA, CLASS_HEARTBEAT, CLASS_SET, ETX, GATEWAY_ID, GATEWAY_SERIAL,
                     STX, config_sequence, decimal_bytes, frame, words)
from .gateway import (CLOUD_PREFIXES, EOF_LINE, HEARTBEAT_LINE, INTERRUPT_LINE, STARTUP_LINES,
                      Gateway, startup_lines)
from .namespace import (BROKER_HOST, BROKER_PORT, CONFIG_ROOT, NAMESPACE_ENV, base_dir,
                        config_root_snapshot, main, prefer_ipv4, private_namespace, run_checked,
                        set_hosts)
from .net import (BLACK_HOLE_V4, BLACK_HOLE_V6, REFUSING_V6, black_hole, free_port,
                  small_tcp_buffers, tcp_sockets, wait_listening, wait_tcp_gone)
from .peers import Broker, DevSim, ScriptedDevice, Socks5Proxy
from .procs import WAIT, Proc, binary, clean_env, wait_until
from .sitefiles import CLIENT_ID, TOPIC, Site
from .subscriber import Subscriber

__all__ = [
    "BLACK_HOLE_V4", "BLACK_HOLE_V6", "REFUSING_V6", "BROKER_HOST", "BROKER_PORT", "CLASS_DATA",
    "CLASS_HEARTBEAT", "CLASS_SET", "CLIENT_ID", "CLOUD_PREFIXES", "CONFIG_ROOT", "EOF_LINE",
    "ETX", "GATEWAY_ID", "GATEWAY_SERIAL", "HEARTBEAT_LINE", "INTERRUPT_LINE", "NAMESPACE_ENV",
    "STARTUP_LINES", "STX", "TOPIC", "WAIT", "Broker", "DevSim", "Gateway", "GatewayTest", "Pki",
    "Proc", "ScriptedDevice", "Site", "Socks5Proxy", "Subscriber", "base_dir", "binary",
    "black_hole", "clean_env", "config_root_snapshot", "config_sequence", "decimal_bytes", "frame",
    "free_port", "main", "pki", "prefer_ipv4", "private_namespace", "run_checked", "set_hosts",
    "small_tcp_buffers", "startup_lines", "tcp_sockets", "wait_listening", "wait_tcp_gone",
    "wait_until", "words",
]
