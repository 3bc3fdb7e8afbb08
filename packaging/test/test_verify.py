#!/usr/bin/env python3
"""systemd-analyze verify of the installed unit (skipped where systemd-analyze is missing)."""

import os
import shutil

import pkg
from pkg import check

UNIT_PATH = "/usr/lib/systemd/system/qov-gateway.service"


def main():
    if not pkg.systemd_analyze():
        pkg.skip("systemd-analyze is not installed")
    work = pkg.temp_dir("verify")
    try:
        destdir = os.path.join(work, "root")
        pkg.install(destdir, "/usr")
        problems = pkg.verify_unit(destdir, UNIT_PATH, os.path.join(work, "clean"))
        check(not problems, "systemd-analyze verify:\n  " + "\n  ".join(problems))

        # The same check must see a fault: a unit with a misspelt key and a binary that is not
        # there. Otherwise a tool that verifies nothing (no systemd here) would pass any unit.
        with open(pkg.under(destdir, UNIT_PATH), "a") as f:
            f.write("\n[Service]\nRestartSecs=5s\n")
        os.remove(pkg.under(destdir, "/usr/bin/gateway"))
        problems = pkg.verify_unit(destdir, UNIT_PATH, os.path.join(work, "broken"))
        check(problems, "systemd-analyze verify reported nothing about a broken unit")
        print("verify of a broken unit, as expected:\n  " + "\n  ".join(problems))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    pkg.run_test(main)
