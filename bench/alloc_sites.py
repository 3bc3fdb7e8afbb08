#!/usr/bin/env python3
"""Where a program's heap allocations come from, per frame of the road: reads a heaptrack
recording (gateway_bench.py --wrap 'heaptrack -o DIR/{run}') and prints every call path that
allocates at least once every --every frames, grouped by the innermost function of our own
sources (src/, tools/) on it and its line, with what allocates (and the TLS call or Asio
operation on the way, when the loop resumed it).

  python3 bench/alloc_sites.py DIR/scripted-back-to-back-1-gateway.zst --frames 20001
"""

import argparse
import collections
import os
import re
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def own_files():
    """Base names of our source files: a frame at "name.cpp:LINE" in one of them is ours."""
    names = set()
    for top in ("src", "tools"):
        for directory, _, files in os.walk(os.path.join(REPO, top)):
            names.update(f for f in files if f.endswith((".cpp", ".h")))
    return names


NOTABLE = re.compile(r"(^|[ :])(SSL_\w+|async_\w+)(<>)?(\(\))?$")
ENTRY = re.compile(r"^(\d+) calls to allocation functions with .* from$")


def entries(text):
    """(calls, [(function, "file:line" or "")...]) per call path, the allocation first."""
    out, frames, calls = [], None, 0
    for line in text.splitlines():
        m = ENTRY.match(line)
        if m:
            if frames is not None:
                out.append((calls, frames))
            calls, frames = int(m.group(1)), []
        elif frames is not None and line.startswith("  ") and not line.startswith("   "):
            frames.append([line.strip(), ""])
        elif frames and line.startswith("    at "):
            frames[-1][1] = line[len("    at "):].strip()
        elif frames is not None and not line.strip():
            out.append((calls, frames))
            frames = None
    if frames is not None:
        out.append((calls, frames))
    return out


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


def ours(location, mine):
    """A location in our sources, as src/.../file.cpp:LINE, or None."""
    path = location.rsplit(":", 1)[0]
    if os.path.basename(path) not in mine:
        return None
    for top in ("/src/", "/tools/"):
        if top in path:
            return top[1:] + location.split(top, 1)[1]
    return None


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
    text = subprocess.run(["heaptrack_print", "-f", args.recording, "--merge-backtraces", "0",
                           "--print-peaks", "0",
                           "--print-temporary", "0", "--print-leaks", "0", "-n", "100000"],
                          check=True, capture_output=True, text=True).stdout
    section = text.split("MOST CALLS TO ALLOCATION FUNCTIONS", 1)[-1]
    section = re.split(r"\n[A-Z][A-Z ]+\n", section, maxsplit=1)[0]
    total = sum(int(m) for m in re.findall(r"^(\d+) calls to allocation", section, re.M))

    # our innermost frame -> how it allocates -> calls
    sites = collections.defaultdict(collections.Counter)
    for calls, frames in entries(section):
        if calls * args.every < args.frames:
            continue
        inner = next((i for i, (_, at) in enumerate(frames) if ours(at, mine)), None)
        if inner is None:
            sites["(no frame of ours)"][short(frames[0][0], 60)] += calls
            continue
        # What allocates (the first frame), and the TLS call or Asio operation on the way.
        between = [short(f, 60) for f, _ in frames[:inner]]
        started = [f for f in between if NOTABLE.search(f)]
        how = "directly" if not between else \
            " <- ".join(dict.fromkeys([between[0]] + started[:1]))
        sites[f"{short(frames[inner][0])} ({ours(frames[inner][1], mine)})"][how] += calls

    print(f"{total} allocations in the recording, {total / args.frames:.2f} a frame over "
          f"{args.frames} frames (start-up included)\n")
    shown = 0
    for site, hows in sorted(sites.items(), key=lambda kv: (-sum(kv[1].values()), kv[0])):
        n = sum(hows.values())
        shown += n
        print(f"{n / args.frames:6.2f}/frame  {site}")
        for how, c in hows.most_common():
            print(f"{'':14}{c / args.frames:6.2f}  {how}")
    print(f"\n{shown / args.frames:.2f} a frame in the paths shown")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
