#!/usr/bin/env python3
"""The shared libraries that the installed programs load, as the dynamic loader resolves them
(ldd; under the emulator in a cross build): none of libsystemd and what it would bring along
(libcap, libgcrypt, liblzma, libzstd, liblz4, libgpg-error). A network-facing process carries
only what it uses; the service notifications need no library."""

import os
import re
import shutil
import subprocess

import pkg
from pkg import check

PREFIX = "/usr"
PROGRAMS = ("bin/gateway", "bin/devsim")
UNWANTED = ("libsystemd", "libcap", "libgcrypt", "liblzma", "libzstd", "liblz4", "libgpg-error")


def loaded(path):
    """The sonames that the loader maps for the program at path."""
    if pkg.emulator():
        # The target's loader lists what it would map, as ldd does on the target.
        argv = pkg.program_argv(path)
        env = dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")
    else:
        argv, env = ["ldd", path], None
    r = subprocess.run(argv, capture_output=True, text=True, env=env)
    check(r.returncode == 0, f"{' '.join(argv)} exited {r.returncode}: {r.stderr.strip()}")
    names = [m.group(1) for m in re.finditer(r"^\s*(\S+\.so[.\d]*)\s", r.stdout, re.M)]
    # A listing this test cannot read must not pass for a clean one.
    check(any(n.startswith("libc.so") for n in names),
          f"{' '.join(argv)} lists no libc; its output:\n{r.stdout}")
    return names


def main():
    work = pkg.temp_dir("libraries")
    try:
        destdir = os.path.join(work, "root")
        pkg.install(destdir, PREFIX)
        for program in PROGRAMS:
            path = pkg.under(destdir, os.path.join(PREFIX, program))
            check(os.path.isfile(path), f"{PREFIX}/{program} is not installed")
            names = loaded(path)
            found = sorted(n for n in names if n.startswith(UNWANTED))
            check(not found, f"{PREFIX}/{program} loads {', '.join(found)}; all it loads: "
                             f"{', '.join(names)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    pkg.run_test(main)
