"""The gateway's timing rules as the fault suite checks them, in one place.

These are the figures the README documents for a site (the MQTT client's defaults in
src/mqtt): every check of the suite derives its bounds from here, so a change of a rule is
one edit. The bounds are tolerant where the gateway is allowed to vary: waits between attempts
are spread by up to SPREAD either way, the first attempt after a loss may come at once or
within BACKOFF_MIN, and the back-off restarts only once a connection has stayed up for
BACKOFF_RESET_AFTER (the suite keeps every connection up longer than that between faults, so
each outage starts a fresh series; a series that goes on from the last one is accepted too).
"""

import math

# Reconnection: 1 s after a failed attempt, twice the last wait after each further failure,
# at most 10 minutes; each wait drawn within +-SPREAD of its step.
BACKOFF_MIN = 1.0
BACKOFF_FACTOR = 2.0
BACKOFF_MAX = 600.0
SPREAD = 0.2
FIRST_AFTER_LOSS = BACKOFF_MIN  # the first attempt after a loss: at once or within this
BACKOFF_RESET_AFTER = 60.0  # a connection up this long restarts the series

# MQTT keep-alive: a ping once KEEP_ALIVE has passed since the last packet sent or received,
# looked at every PING_LOOK; no PINGRESP within PING_TIMEOUT (seen at a look) loses the link.
KEEP_ALIVE = 30.0
PING_LOOK = 5.0
PING_TIMEOUT = 10.0

# One connection attempt (dial, TLS, CONNECT/CONNACK) on a direct connection; a made
# connection whose CONNECT exchange fails is tried once more with MQTT 3.1.
CONNECT_TIMEOUT = 30.0
# A publish the client's writer does not take within this fails.
PUBLISH_TIMEOUT = 30.0

# Device link: TCP keep-alive first probe after 15 s idle, then every 15 s, 9 probes (the
# kernel's default count); unacknowledged data is given up after the same time.
DEVICE_KEEPALIVE_IDLE = 15.0
DEVICE_KEEPALIVE_INTERVAL = 15.0
DEVICE_KEEPALIVE_PROBES = 9
DEVICE_DEAD_AFTER = DEVICE_KEEPALIVE_IDLE + DEVICE_KEEPALIVE_PROBES * DEVICE_KEEPALIVE_INTERVAL

# Measurement slack: /proc is polled, pipes are read by threads, the machine may be loaded.
SLACK = 1.0


def step(n):
    """The n-th step of a back-off series (n = 0: the first wait)."""
    return min(BACKOFF_MIN * BACKOFF_FACTOR ** n, BACKOFF_MAX)


def wait_bounds(n, tolerance=0.0):
    """The shortest and the longest wait the rule allows for step n."""
    s = step(n)
    return (1 - SPREAD) * s - tolerance, (1 + SPREAD) * s + tolerance


def most_attempts(elapsed, fallback=True):
    """The most connection attempts the rule allows within elapsed seconds of a loss: the first
    at once, then after the shortest waits of a fresh series; each attempt may be a pair when
    a made connection is tried again with MQTT 3.1."""
    attempts, spent, n = 1, 0.0, 0
    while True:
        shortest = wait_bounds(n)[0]
        if spent + shortest > elapsed:
            break
        spent += shortest
        attempts += 1
        n += 1
    return attempts * (2 if fallback else 1)


def longest_wait_at(elapsed, first_step=0):
    """The longest wait the rule allows for an attempt due after elapsed seconds of failed
    attempts of a series that began at first_step: the step reached at the earliest is the
    largest one possible by then."""
    spent, n = 0.0, first_step
    while spent + wait_bounds(n)[0] <= elapsed:
        spent += wait_bounds(n)[0]
        n += 1
    return wait_bounds(n)[1]


def resume_bound(outage, attempt_may_hang, first_step=0):
    """The latest the gateway may be connected again after the broker came back, outage
    seconds after the gateway lost it: the wait in force then, a first attempt that may come
    within FIRST_AFTER_LOSS (or after a step of a series that goes on from first_step), an
    attempt under way that may have to run out first (a dial into a stopped or unreachable
    broker, tried again with MQTT 3.1), and the slack."""
    hang = 2 * CONNECT_TIMEOUT if attempt_may_hang else 0.0
    first = FIRST_AFTER_LOSS if first_step == 0 else wait_bounds(first_step)[1]
    return first + longest_wait_at(max(outage, 0.0) + hang, first_step) + hang + SLACK


def match_series(gaps, tolerance, lowest=0, highest=None):
    """The first step n (lowest <= n <= highest) of a back-off series that the waits between
    attempts follow (gaps[i] within the bounds of step n + i), or None. A series may start past
    step 0 when the connection before it was not up long enough to restart the back-off."""
    if highest is None:
        highest = int(math.log(BACKOFF_MAX / BACKOFF_MIN, BACKOFF_FACTOR)) + 2
    for n in range(lowest, highest + 1):
        if all(lo <= g <= hi for g, (lo, hi) in
               ((g, wait_bounds(n + i, tolerance)) for i, g in enumerate(gaps))):
            return n
    return None


def keepalive_notice(last_received):
    """When a gateway whose broker went silent right after last_received (the last packet it
    got: CONNACK or PINGRESP) notices the loss, at the earliest and at the latest: a ping falls
    due KEEP_ALIVE after it (seen at the next look), and is given up PING_TIMEOUT later (seen at
    the next look)."""
    return (last_received + KEEP_ALIVE + PING_TIMEOUT,
            last_received + KEEP_ALIVE + PING_LOOK + PING_TIMEOUT + PING_LOOK)
