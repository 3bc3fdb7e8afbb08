#!/usr/bin/env python3
"""The installed manual pages: gateway(8), gateway-check(8) and devsim(1), gzip-compressed where
man looks for them, render without a warning from man/groff, and devsim(1) and gateway-check(8)
describe every option that their program's --help lists. Where man-db is not installed, the
pages are not rendered and the test ends skipped (status 77) once every other check has passed."""

import gzip
import os
import re
import shutil
import subprocess

import pkg
from pkg import check

PREFIX = "/usr"
PAGES = {"gateway": "share/man/man8/gateway.8.gz",
         "gateway-check": "share/man/man8/gateway-check.8.gz",
         "devsim": "share/man/man1/devsim.1.gz"}


def render_warnings(page):
    """What man and groff say about a page, as lintian checks it."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                       capture_output=True, text=True, env=env)
    check(r.returncode == 0, f"man -l {page} exited {r.returncode}: {r.stderr.strip()}")
    return [l for l in r.stderr.splitlines() if l.strip()]


def main():
    work = pkg.temp_dir("man")
    try:
        destdir = os.path.join(work, "root")
        pkg.install(destdir, PREFIX)
        texts = {}
        rendered = shutil.which("man") is not None
        for name, path in PAGES.items():
            page = pkg.under(destdir, os.path.join(PREFIX, path))
            check(os.path.isfile(page), f"{PREFIX}/{path} is not installed")
            with gzip.open(page, "rt") as f:
                texts[name] = f.read()
            check(re.search(r'^\.TH \S+ \d "[^"]+" "qov-gateway \d+\.\d+\.\d+"', texts[name], re.M),
                  f"{path}: no .TH line with the version: {texts[name][:80]!r}")
            if rendered:
                warnings = render_warnings(page)
                check(not warnings, f"{path}: man/groff warn:\n  " + "\n  ".join(warnings))

        # Each program's page describes every option its --help lists.
        for name, section, least in (("devsim", 1, 10), ("gateway-check", 8, 4)):
            program = pkg.under(destdir, os.path.join(PREFIX, "bin", name))
            r = subprocess.run(pkg.program_argv(program) + ["--help"], capture_output=True,
                               text=True)
            check(r.returncode == 0, f"{name} --help exited {r.returncode}: {r.stderr.strip()}")
            options = sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", r.stdout))) + ["--help"]
            check(len(options) > least, f"{name} --help lists almost no options:\n{r.stdout}")
            # In roff a minus is written \-.
            page = texts[name].replace("\\-", "-")
            missing = [o for o in options if not re.search(re.escape(o) + r"(?![\w-])", page)]
            check(not missing, f"{name}({section}) does not describe {missing}, which "
                               f"{name} --help lists")
        if not rendered:
            pkg.skip("man-db is not installed: the pages were not rendered; every other check "
                     "passed")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    pkg.run_test(main)
