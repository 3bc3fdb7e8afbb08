#!/usr/bin/env python3
"""The hardening of every program the package ships, as a Debian maintainer checks it:
hardening-check (devscripts) on the stripped programs of the .deb, and the compiler's own record
of its options (DW_AT_producer) in the debug symbol package, for every compilation unit of our
sources. hardening-check must say "yes" on every line, except where it cannot see the measure on
this architecture (the table below says why); there the compiler's record must show it."""

import os
import re
import shutil
import subprocess

import pkg
from pkg import check

# Options every compilation unit of ours must have been compiled with, by ELF machine, besides an
# optimisation level: the fortified libc calls (_FORTIFY_SOURCE) need the optimiser; their use
# shows in hardening-check.
COMMON = ["-fstack-protector-strong", "-fstack-clash-protection"]
OPTIMISED = re.compile(r"-O[1-3sz]?|-Ofast")
FLAGS = {
    "Advanced Micro Devices X86-64": COMMON + ["-fcf-protection=full"],
    "AArch64": COMMON + ["-mbranch-protection=standard"],
    "ARM": COMMON,
}
# hardening-check lines that cannot say "yes" on a machine, and why; anything else must be "yes".
STACK_CLASH = ("hardening-check recognises stack clash probes only in x86 code, and only in a "
               "function whose frame exceeds a page; the compiler's record shows the option")
BLIND = {
    "Advanced Micro Devices X86-64": {
        "Stack clash protection": STACK_CLASH,
        # Every object of ours carries the IBT/SHSTK property, but the linker marks a program
        # only if all its inputs do, and Debian 12's C library start files (Scrt1.o, crti.o,
        # crtn.o) carry none: no program linked against it, Debian's own included, is marked.
        "Control flow integrity": "the C library's start files carry no CET property",
    },
    "AArch64": {
        "Stack clash protection": STACK_CLASH,
        "Control flow integrity": "hardening-check looks for the x86 CET property only; "
                                  "pointer authentication and BTI show in the compiler's record",
    },
    "ARM": {
        "Stack clash protection": STACK_CLASH,
        "Control flow integrity": "32-bit ARM has no control-flow protection",
    },
}
LINES = ["Position Independent Executable", "Stack protected", "Fortify Source functions",
         "Read-only relocations", "Immediate binding", "Stack clash protection",
         "Control flow integrity"]


def machine(path):
    r = subprocess.run(["readelf", "-h", path], capture_output=True, text=True)
    check(r.returncode == 0, f"readelf -h {path}: {r.stderr.strip()}")
    m = re.search(r"^\s*Machine:\s*(.+?)\s*$", r.stdout, re.M)
    check(m and m.group(1) in FLAGS, f"{path}: machine {m and m.group(1)!r} is not one of "
                                     f"{sorted(FLAGS)}")
    return m.group(1)


def hardening_lines(path):
    """{line: result} of hardening-check for a program."""
    r = subprocess.run(["hardening-check", path], capture_output=True, text=True)
    results = dict(re.findall(r"^ (\S[^:]*): (.*)$", r.stdout, re.M))
    check(sorted(results) == sorted(LINES),
          f"hardening-check {path} gave the lines {sorted(results)}:\n{r.stdout}{r.stderr}")
    return results


def compile_units(debug):
    """[(source file, producer)] of the compilation units of our own sources in a debug file."""
    r = subprocess.run(["readelf", "--debug-dump=info", "--dwarf-depth=1", debug],
                       capture_output=True, text=True)
    check(r.returncode == 0, f"readelf --debug-dump=info {debug}: {r.stderr.strip()}")
    units, producer = [], None
    for line in r.stdout.splitlines():
        m = re.search(r"DW_AT_(producer|name)\s*:\s*(?:\([^)]*\):\s*)?(.*)$", line)
        if not m:
            continue
        if m.group(1) == "producer":
            producer = m.group(2)
        elif producer is not None:
            if m.group(2).startswith("/usr/src/qov-gateway/"):
                units.append((m.group(2), producer))
            producer = None
    return units


def main():
    if os.environ.get("QOV_SANITIZE"):
        pkg.skip("a sanitizer build; the hardening is checked on the programs sites run")
    if os.environ.get("QOV_BUILD_TYPE") == "Debug":
        pkg.skip("a Debug build: fortified calls need an optimised build (RelWithDebInfo)")
    if not shutil.which("hardening-check"):
        raise pkg.Failure("hardening-check is not installed (devscripts; scripts/deps installs it)")
    work = pkg.temp_dir("hardening")
    try:
        deb, dbgsym = pkg.make_packages(work)
        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        subprocess.run(["dpkg-deb", "-x", dbgsym, root], check=True)
        programs = pkg.elf_programs(root)
        check(programs, f"no programs in /usr/bin of {os.path.basename(deb)}")
        problems = []
        for program in programs:
            path = pkg.under(root, program)
            arch = machine(path)
            for line, result in hardening_lines(path).items():
                if result.startswith("yes"):
                    continue
                why = BLIND[arch].get(line)
                if why:
                    print(f"{program}: {line}: {result} ({why})")
                else:
                    problems.append(f"{program}: {line}: {result}")
            build_id = pkg.build_id(path)
            check(build_id, f"{program} has no build id")
            units = compile_units(pkg.under(
                root, f"/usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug"))
            check(units, f"{program}: no compilation unit of our sources in its debug file")
            unhardened = []
            for source, producer in units:
                words = producer.split()
                missing = [f for f in FLAGS[arch] if f not in words]
                if not any(OPTIMISED.fullmatch(w) for w in words):
                    missing.append("-O")
                if missing:
                    unhardened.append(f"{program}: {source} compiled without {missing}: {producer}")
            if not unhardened:
                print(f"{program} ({arch}): {len(units)} compilation units, all optimised and "
                      f"with {' '.join(FLAGS[arch])}")
            problems += unhardened
        check(not problems, "hardening:\n  " + "\n  ".join(problems))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    pkg.run_test(main)
