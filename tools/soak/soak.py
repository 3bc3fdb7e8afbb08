#!/usr/bin/env python3
"""The gateway's fault suite: real peers in a private namespace, faults applied from outside,
and the gateway measured from outside. scripts/soak builds the binaries and runs this;
`scripts/soak --help` lists the scenarios and options.

Not part of CI: a default run takes about fifteen minutes, a run of a hundred faults over an
hour. Exit status 0 when every check of every scenario that ran passed, 1 when one failed,
2 when the suite could not run.
"""

import argparse
import os
import random
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import lab  # noqa: E402
import rules  # noqa: E402
from checks import FLAT, Report  # noqa: E402

DEFAULT_BUILD = os.path.join(REPO, "build", "release")
OK, FAILED, CANNOT_RUN = 0, 1, 2


class Net:
    """The namespaces beside the suite's own: the broker's and the device's, each behind a
    veth link that a scenario can cut."""

    def __init__(self):
        self.broker_ns = lab.Netns("broker")
        self.broker_link = lab.Link(self.broker_ns, "bk", 1)
        self.device_ns = lab.Netns("device")
        self.device_link = lab.Link(self.device_ns, "dv", 2)

    def heal(self):
        for link in (self.broker_link, self.device_link):
            link.restore()

    def close(self):
        self.broker_ns.close()
        self.device_ns.close()


def scenarios():
    import faults
    import hostile
    import outages
    # name: (run(net, args, rng, report), in a default run, what it shows)
    return {
        "faults": (faults.broker_faults, True,
                   "N broker faults in a row from a seeded schedule: SIGTERM, SIGKILL, "
                   "SIGSTOP/SIGCONT, outages --shortest-s..--longest-s"),
        "broker-cut": (faults.broker_cuts, True,
                       "the broker's network cut (veth down: no FIN, no RST) for each of --cuts"),
        "late-name": (outages.late_name, True,
                      "the broker's name resolves only --name-after-s after the start"),
        "unanswered": (outages.unanswered, True,
                       "a broker that takes TCP and never answers TLS; one that takes TLS and "
                       "never answers CONNECT"),
        "stalled": (outages.stalled, True,
                    "a broker that stops reading (SIGSTOP, small TCP buffers, a steady flood) "
                    "for --stall-s"),
        "hostile": (hostile.hostile, True,
                    "brokers and SOCKS5 proxies that answer with garbage, a device that sends "
                    "garbage between its frames"),
        "device-cut": (outages.device_cut, False,
                       "the device's network cut: the gateway must end (status 1) within "
                       "--device-limit-s"),
        "device-oneway": (outages.device_oneway, False,
                          "the device's link black-holed one way: heartbeat replies written "
                          "into a dead link; the gateway must end within --device-limit-s"),
    }


HELP_EPILOG = """\
scenarios (a default run takes those marked *; --only picks, 'all' for every one):
{table}

Every scenario starts a fresh site, mosquitto (TLS, client certificates) in a namespace of
its own behind a veth link, devsim with its counter pattern (every message names its frame)
and the gateway, and checks from outside: frames lost (only within a fault's window, from
its start to the road being whole again, or once connected again to the first frame after it
that arrived), delivered twice, out of order or altered; how soon a loss was noticed and the
gateway was back, against the back-off and keep-alive rules (tools/soak/rules.py), with the
spread of its drawn waits; heartbeats answered; the gateway's RSS, descriptors and threads
sampled once a cycle (flat within {rss} KiB, {fds} fds, {threads} threads after warm-up).

exit status: 0 every check passed; 1 a check failed (the tables say which); 2 the suite
could not run. Needs root (namespaces, veth links).
"""


def parse_args(argv):
    table = "\n".join(f"  {'*' if on else ' '} {name:<14} {what}"
                      for name, (_, on, what) in scenarios().items())
    p = argparse.ArgumentParser(
        prog="scripts/soak", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="The gateway's fault suite: broker, network and device faults with real "
        "peers in a private namespace, measured from outside.",
        epilog=HELP_EPILOG.format(table=table, **FLAT))
    p.add_argument("--only", metavar="LIST", help="comma-separated scenarios to run, or 'all'")
    p.add_argument("--faults", type=int, default=6, metavar="N",
                   help="broker faults of the faults scenario (default 6)")
    p.add_argument("--minutes", type=float, metavar="M",
                   help="start no fault and no scenario after M minutes (default: no limit)")
    p.add_argument("--seed", type=int, help="seed of the fault schedule (default: drawn and "
                   "printed, so a run can be repeated)")
    p.add_argument("--gateway", metavar="PATH",
                   default=os.path.join(DEFAULT_BUILD, "src", "gateway", "gateway"))
    p.add_argument("--devsim", metavar="PATH",
                   default=os.path.join(DEFAULT_BUILD, "tools", "devsim", "devsim"))
    p.add_argument("--shortest-s", type=float, default=0.1, metavar="S",
                   help="shortest broker outage (default 0.1)")
    p.add_argument("--longest-s", type=float, default=40, metavar="S",
                   help="longest broker outage (default 40)")
    p.add_argument("--steady-s", type=float, default=rules.BACKOFF_RESET_AFTER + 3, metavar="S",
                   help="the connection is up at least this long before each fault (default "
                   f"{rules.BACKOFF_RESET_AFTER + 3:g}: longer than the gateway needs to restart "
                   "its back-off)")
    p.add_argument("--cuts", default="6,60", metavar="LIST",
                   help="lengths in seconds of the broker-side network cuts (default 6,60)")
    p.add_argument("--name-after-s", type=float, default=20, metavar="S",
                   help="the broker's name appears in /etc/hosts S seconds after the start "
                   "(default 20)")
    p.add_argument("--stall-s", type=float, default=45, metavar="S",
                   help="how long the stalled broker reads nothing (default 45)")
    p.add_argument("--device-limit-s", type=float, default=rules.DEVICE_DEAD_AFTER + 10,
                   metavar="S", help="a cut device link must end the gateway within S seconds "
                   f"(default {rules.DEVICE_DEAD_AFTER + 10:g})")
    p.add_argument("--data-ms", type=int, default=100, metavar="MS",
                   help="devsim sends a data frame every MS ms (default 100)")
    p.add_argument("--heartbeat-ms", type=int, default=500, metavar="MS",
                   help="devsim sends a heartbeat every MS ms (default 500)")
    p.add_argument("--reply-gap-s", type=float, default=3, metavar="S",
                   help="longest time without a heartbeat reply while the broker is faulted "
                   "(default 3)")
    p.add_argument("--verbose", "-v", action="store_true",
                   help="a line per fault as it happens, a row per fault, every check")
    args = p.parse_args(argv)
    known = scenarios()
    if args.only in (None, ""):
        args.selected = [n for n, (_, on, _) in known.items() if on]
    elif args.only == "all":
        args.selected = list(known)
    else:
        args.selected = [n.strip() for n in args.only.split(",") if n.strip()]
        unknown = [n for n in args.selected if n not in known]
        if unknown:
            p.error(f"--only: no scenario {', '.join(unknown)} (known: {', '.join(known)})")
    try:
        args.cuts = [float(s) for s in args.cuts.split(",") if s.strip()]
    except ValueError:
        p.error("--cuts: comma-separated seconds")
    if args.faults < 1 or not 0 < args.shortest_s <= args.longest_s:
        p.error("--faults must be at least 1, and 0 < --shortest-s <= --longest-s")
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 1 << 31)
    args.gateway, args.devsim = os.path.abspath(args.gateway), os.path.abspath(args.devsim)
    for path in (args.gateway, args.devsim):
        if not os.access(path, os.X_OK):
            p.error(f"{path} is not an executable (build first, or give --gateway/--devsim)")
    return args


def suite_commit():
    r = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                       text=True)
    return r.stdout.strip() or "unknown"


def built(path):
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(os.stat(path).st_mtime))


def main(argv):
    args = parse_args(argv)
    # Root only: the veth links need the real CAP_NET_ADMIN of a namespace the suite made.
    with harness.private_namespace("soak", cannot_run_status=CANNOT_RUN):
        return run(args)


def run(args):
    os.environ["GATEWAY"], os.environ["DEVSIM"] = args.gateway, args.devsim
    start = time.monotonic()
    args.deadline = start + args.minutes * 60 if args.minutes else None
    print(f"soak: gateway {args.gateway} (built {built(args.gateway)}), suite at "
          f"{suite_commit()}, seed {args.seed}, scenarios {', '.join(args.selected)}", flush=True)
    reports, skipped, status = [], [], OK
    known = scenarios()
    try:
        harness.pki()
        net = Net()
        try:
            for name in args.selected:
                if args.deadline and time.monotonic() > args.deadline:
                    skipped.append(name)
                    continue
                run = known[name][0]
                began = time.monotonic()
                print(f"soak: {name} ...", flush=True)
                rng = random.Random(f"{args.seed}:{name}")
                report = Report(name, known[name][2])
                try:
                    run(net, args, rng, report)
                except Exception as e:  # a scenario that breaks is a failed one, not the end
                    report.error = f"{type(e).__name__}: {e}"
                    if args.verbose:
                        traceback.print_exc()
                net.heal()
                report.figures["seconds"] = time.monotonic() - began
                reports.append(report)
                report.print(args.verbose)
                print(f"  ({report.figures['seconds']:.0f} s)", flush=True)
        finally:
            net.close()
    except (RuntimeError, OSError) as e:
        print(f"soak: cannot run: {e}", file=sys.stderr)
        return CANNOT_RUN
    print(f"\nsoak: {len(reports)} scenarios in {(time.monotonic() - start) / 60:.1f} min, seed "
          f"{args.seed}", flush=True)
    for r in reports:
        print(f"  {'FAILED' if r.failed() else 'ok    '} {r.name}: "
              f"{sum(ok for _, ok, _ in r.checks)} of {len(r.checks)} checks passed"
              + (f" (could not finish: {r.error})" if r.error else ""))
    for name in skipped:
        print(f"  skipped {name} (--minutes)")
    if any(r.failed() for r in reports):
        status = FAILED
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
