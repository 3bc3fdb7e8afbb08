"""The gateway under test: its process, and the lines it must print."""

from .frames import config_sequence, decimal_bytes
from .procs import Proc, binary, clean_env

HEARTBEAT_LINE = "[HEARTBEAT] Send heartbeat to ZVK's server."
INTERRUPT_LINE = "[MAIN] Interrupt, exit."
EOF_LINE = "Error:  EOF"
# Connected, [Config], and two lines for each of the seven setting frames.
STARTUP_LINES = 2 + 2 * len(config_sequence())

# Lines of the cloud side, which device-side tests leave out.
CLOUD_PREFIXES = (
    "Failed to connect to MQTT broker:",
    "TOPIC: ",
    "[MQTT] ",
    "Error reading CA certificate file:",
    "Error reading client key file:",
    "Error Parse Certificate:",
)


def startup_lines(port, delay=5, sample_range=100, step=2, channel=1, ip="127.0.0.1"):
    """The gateway's first lines with the settings that Site.write_all writes by default."""
    lines = ["Connected to server.",
             f"[Config] {{{ip} {port} {delay} {sample_range} {step} {channel}}}"]
    for f in config_sequence(channel, delay, sample_range, step):
        lines += ["DATA:  " + decimal_bytes(f), "[VALUE] Send!! "]
    return lines


class Gateway(Proc):
    def __init__(self, site, env=None, hold_stdout=False, nonblocking_stdout=False):
        super().__init__("gateway", [binary("GATEWAY")], cwd=site.workdir,
                         env=env if env is not None else clean_env(), hold_stdout=hold_stdout,
                         nonblocking_stdout=nonblocking_stdout)

    def device_lines(self):
        """stdout without the lines of the cloud side."""
        return [l for l in self.lines() if not l.startswith(CLOUD_PREFIXES)]

    def data_lines(self):
        return [l for l in self.lines() if l.startswith("[DATA] ")]

    def wait_started(self):
        """Waits until the configuration sequence has been written (14 lines after Connected)."""
        return self.wait_count("[VALUE] Send!! ", 7)[-1]
