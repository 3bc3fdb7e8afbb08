#!/usr/bin/env python3
"""The sandbox of the installed unit, as "systemd-analyze security" rates it (offline: no running
systemd is needed): the overall exposure must stay at or below MAX_EXPOSURE. The same rating of a
copy without the system call filter and the user namespace must be worse, so that a tool or a
parser that rates nothing cannot pass. Skipped where systemd-analyze is missing."""

import os
import re
import shutil
import subprocess

import pkg
from pkg import check

UNIT_PATH = "/usr/lib/systemd/system/qov-gateway.service"
MAX_EXPOSURE = 1.5
# Settings whose loss must show in the rating.
WEAKENED = ("SystemCallFilter", "SystemCallErrorNumber", "PrivateUsers")


def exposure(unit_file):
    """(overall exposure, the lines of the settings that are not met) of a unit file."""
    r = subprocess.run([pkg.systemd_analyze(), "security", "--offline=yes", "--no-pager",
                        unit_file], capture_output=True, text=True)
    out = r.stdout + r.stderr
    m = re.search(r"^\S+ Overall exposure level for \S+: ([0-9.]+) ", out, re.M)
    check(m, f"systemd-analyze security {unit_file} (status {r.returncode}) gave no overall "
             f"exposure:\n{out}")
    # "✗" marks a setting that is not met; "-" in a locale without UTF-8.
    unmet = [re.sub(r"\s{2,}", "  ", l.strip()) for l in out.splitlines()
             if l.startswith(("✗", "- "))]
    return float(m.group(1)), unmet


def main():
    if not pkg.systemd_analyze():
        pkg.skip("systemd-analyze is not installed")
    work = pkg.temp_dir("security")
    try:
        destdir = os.path.join(work, "root")
        pkg.install(destdir, "/usr")
        unit_file = pkg.under(destdir, UNIT_PATH)
        score, unmet = exposure(unit_file)
        print(f"exposure {score} (at most {MAX_EXPOSURE}); not met:\n  " + "\n  ".join(unmet))
        check(score <= MAX_EXPOSURE,
              f"the unit's exposure is {score}, more than {MAX_EXPOSURE}; not met:\n  "
              + "\n  ".join(unmet))

        weak_dir = os.path.join(work, "weak")
        os.mkdir(weak_dir)
        weak_file = os.path.join(weak_dir, pkg.UNIT)
        with open(unit_file) as src, open(weak_file, "w") as dst:
            dst.writelines(l for l in src if l.split("=", 1)[0].strip() not in WEAKENED)
        weak_score, _ = exposure(weak_file)
        print(f"without {', '.join(WEAKENED)}: exposure {weak_score}")
        check(weak_score > MAX_EXPOSURE,
              f"a unit without {', '.join(WEAKENED)} is rated {weak_score}, not above "
              f"{MAX_EXPOSURE}: the rating does not see the sandbox")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    pkg.run_test(main)
