"""The tests' own encoder of device frames, independent of the gateway and of devsim: 32-bit
little-endian words STX, length, device id, serial, class, command, values, ETX."""

import struct

STX, ETX = 2, 3
GATEWAY_ID, GATEWAY_SERIAL = 5, 0
CLASS_DATA, CLASS_SET, CLASS_HEARTBEAT = 0x44, 0x53, 0x48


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
