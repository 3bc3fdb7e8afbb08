#!/usr/bin/env python3
"""Where a program's heap allocations come from, per frame of the road: reads a heaptrack
recording (gateway_bench.py --gateway-wrap 'heaptrack -o DIR/{run}') and prints every call
path that allocates at least once every --every frames, grouped by the innermost function of
our own sources (src/, tools/) on it, with what it calls to allocate.

  python3 bench/alloc_sites.py DIR/scripted-back-to-back-1.zst --frames 20001
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def own_files():
    """Base names of our source files: a frame "(name.cpp)" in one of them is ours."""
    names = set()
    for top in ("src", "tools"):
        for directory, _, files in os.walk(os.path.join(REPO, top)):
            names.update(f for f in files if f.endswith((".cpp", ".h")))
    return names


NOTABLE = re.compile(r"(^|[ :])(SSL_\w+|async_\w+)(<>)?(\(\))?$")
FRAME = re.compile(r"^(.*) \(([^()]*)\)$")


def split_frame(frame):
    """(function, file) of one flame graph frame "function (file)"; file may be empty."""
    m = FRAME.match(frame)
    return (m.group(1), m.group(2)) if m else (frame, "")


def short(function, width=110):
    """A function's name without its argument list and template arguments."""
    out, depth = [], 0
    for c in function:
        if c in "<(":
            if depth == 0:
                out.append("<>" if c == "<" else "()")
            depth += 1
        elif c in ">)":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(c)
    text = "".join(out).replace("<><>", "<>")
    return text if len(text) <= width else text[:width - 3] + "..."


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("recording", help="a heaptrack file (.zst or .gz)")
    p.add_argument("--frames", type=int, required=True,
                   help="frames the run carried (the gateway's [DATA] lines)")
    p.add_argument("--every", type=float, default=20,
                   help="leave out paths that allocate less than once every N frames "
                   "(default 20)")
    args = p.parse_args(argv)
    mine = own_files()
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as out:
        subprocess.run(["heaptrack_print", "-f", args.recording, "--print-peaks", "0",
                        "--print-allocators", "0", "--print-temporary", "0", "--print-leaks",
                        "0", "--flamegraph-cost-type", "allocations", "-F", out.name],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines = out.read().splitlines()

    # our innermost function -> what it calls (the next frame towards the allocation) -> count
    sites = collections.defaultdict(collections.Counter)
    total = 0
    for line in lines:
        stack, _, count = line.rpartition(" ")
        count = int(count)
        total += count
        if count * args.every < args.frames:
            continue
        # Outermost first, the allocation last.
        frames = [split_frame(f) for f in stack.split(";") if f.strip()]
        inner = max((i for i, (_, f) in enumerate(frames) if f in mine), default=None)
        if inner is None:
            sites["(no frame of ours)"][short(frames[-1][0])] += count
            continue
        below = [short(fn, 60) for fn, _ in frames[inner + 1:]]
        # The call that started the allocating operation, when the loop resumed it: the last
        # TLS call or Asio operation on the path.
        started = [f for f in below if NOTABLE.search(f)]
        how = "directly" if not below else below[0] if len(below) == 1 else \
            " ... ".join(dict.fromkeys([below[0]] + started[-1:] + [below[-1]]))
        sites[f"{short(frames[inner][0])} ({frames[inner][1]})"][how] += count

    print(f"{total} allocations in the recording, {total / args.frames:.2f} a frame over "
          f"{args.frames} frames (start-up included)\n")
    shown = 0
    for site, callees in sorted(sites.items(), key=lambda kv: -sum(kv[1].values())):
        n = sum(callees.values())
        shown += n
        print(f"{n / args.frames:6.2f}/frame  {site}")
        for callee, c in callees.most_common():
            print(f"{'':14}{c / args.frames:6.2f}  -> {callee}")
    print(f"\n{shown / args.frames:.2f} a frame in the paths shown")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
