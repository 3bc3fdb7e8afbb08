#!/usr/bin/env python3
"""cmake --install into a temporary DESTDIR, for the prefixes a site uses: every file lands where
systemd and the unit look for it, the samples are valid for the gateway, and installing again
keeps what the site has edited."""

import filecmp
import json
import os
import shutil
import subprocess

import pkg
from pkg import check, under

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.dirname(HERE)

# prefix -> where the unit must find everything. /usr is the .deb's layout (configuration in /etc);
# /usr/local is the default of a plain "cmake --install" (systemd searches /usr/local/lib too).
CASES = [
    {
        "prefix": "/usr",
        "unit": "/usr/lib/systemd/system/qov-gateway.service",
        "sysusers": "/usr/lib/sysusers.d/qov-gateway.conf",
        "ExecStart": "/usr/bin/gateway",
        "WorkingDirectory": "/etc/qov-gateway",
        "EnvironmentFile": "-/etc/default/qov-gateway",
        "samples": "/usr/share/qov-gateway",
    },
    {
        "prefix": "/usr/local",
        "unit": "/usr/local/lib/systemd/system/qov-gateway.service",
        "sysusers": "/usr/local/lib/sysusers.d/qov-gateway.conf",
        "ExecStart": "/usr/local/bin/gateway",
        "WorkingDirectory": "/usr/local/etc/qov-gateway",
        "EnvironmentFile": "-/usr/local/etc/default/qov-gateway",
        "samples": "/usr/local/share/qov-gateway",
    },
    {
        "prefix": "/opt/qov/",  # a trailing slash must not double up in the unit's paths
        "unit": "/opt/qov/lib/systemd/system/qov-gateway.service",
        "sysusers": "/opt/qov/lib/sysusers.d/qov-gateway.conf",
        "ExecStart": "/opt/qov/bin/gateway",
        "WorkingDirectory": "/opt/qov/etc/qov-gateway",
        "EnvironmentFile": "-/opt/qov/etc/default/qov-gateway",
        "samples": "/opt/qov/share/qov-gateway",
    },
]

SEARCHED_UNIT_DIRS = {"/etc/systemd/system", "/usr/local/lib/systemd/system",
                      "/lib/systemd/system", "/usr/lib/systemd/system"}
SEARCHED_SYSUSERS_DIRS = {"/etc/sysusers.d", "/usr/local/lib/sysusers.d", "/usr/lib/sysusers.d"}


def systemd_unit_dirs():
    """The unit search path of the systemd on this machine, when there is one."""
    tool = pkg.systemd_analyze()
    if not tool:
        return SEARCHED_UNIT_DIRS
    r = subprocess.run([tool, "unit-paths"], capture_output=True, text=True)
    dirs = {l.strip() for l in r.stdout.splitlines() if l.strip()}
    return dirs or SEARCHED_UNIT_DIRS


def check_case(case, destdir):
    pkg.install(destdir, case["prefix"])
    unit = pkg.check_tree(destdir, case["unit"])
    for key in ("ExecStart", "WorkingDirectory", "EnvironmentFile"):
        got = pkg.unit_value(unit, "Service", key)
        check(got == case[key], f"prefix {case['prefix']}: {key}={got}, expected {case[key]}")
    check(os.path.isfile(under(destdir, case["sysusers"])),
          f"prefix {case['prefix']}: no sysusers file at {case['sysusers']}")
    # man looks in <prefix>/share/man for every prefix whose bin directory is on the PATH.
    for page in ("man8/gateway.8.gz", "man8/gateway-check.8.gz", "man1/devsim.1.gz"):
        path = os.path.join(case["prefix"], "share/man", page)
        check(os.path.isfile(under(destdir, path)), f"prefix {case['prefix']}: no {path}")
    if case["prefix"] in ("/usr", "/usr/local"):
        unit_dir = os.path.dirname(case["unit"])
        check(unit_dir in systemd_unit_dirs(), f"systemd does not look for units in {unit_dir}")
        check(os.path.dirname(case["sysusers"]) in SEARCHED_SYSUSERS_DIRS,
              f"systemd-sysusers does not read {case['sysusers']}")

    # Pristine samples, and on a first install the site's copies are the same files.
    samples = under(destdir, case["samples"])
    workdir = under(destdir, case["WorkingDirectory"])
    envfile = under(destdir, case["EnvironmentFile"].lstrip("-"))
    for name in ("config.json", "framework.yaml"):
        check(filecmp.cmp(os.path.join(SOURCES, name), os.path.join(samples, name), shallow=False),
              f"{case['samples']}/{name} differs from the source sample")
        check(filecmp.cmp(os.path.join(samples, name), os.path.join(workdir, name), shallow=False),
              f"{case['WorkingDirectory']}/{name} is not the sample on a first install")
    check(filecmp.cmp(os.path.join(samples, "qov-gateway.default"), envfile, shallow=False),
          "the environment file is not the sample on a first install")
    check(filecmp.cmp(os.path.join(SOURCES, "encrypted-key.conf"),
                      os.path.join(samples, "encrypted-key.conf"), shallow=False),
          f"{case['samples']}/encrypted-key.conf differs from the source drop-in")
    check(pkg.mode(os.path.join(workdir, "config.json")) == 0o644, "config.json must be 0644")


def check_reinstall_keeps_site_files(case, destdir):
    """A second install (a newer build) over a commissioned site keeps its files and refreshes
    the pristine samples."""
    workdir = under(destdir, case["WorkingDirectory"])
    samples = under(destdir, case["samples"])
    envfile = under(destdir, case["EnvironmentFile"].lstrip("-"))
    site_config = {"ip": "10.1.2.3", "port": 6001, "enableDelayVal": 7, "sampleRangeVal": 50,
                   "avgStepVal": 3, "channel": 2}
    edits = {
        os.path.join(workdir, "config.json"): json.dumps(site_config) + "\n",
        os.path.join(workdir, "framework.yaml"): "spec:\n  appName: site-app\n",
        envfile: "all_proxy=socks5h://proxy.site:1080\n",
    }
    for path, text in edits.items():
        with open(path, "w") as f:
            f.write(text)
    with open(os.path.join(samples, "config.json"), "w") as f:
        f.write("{}\n")

    out = pkg.install(destdir, case["prefix"])
    for path, text in edits.items():
        with open(path) as f:
            check(f.read() == text, f"a second install replaced the site's {path}")
        check(f"Keeping: {path}" in out, f"the install does not say that it kept {path}:\n{out}")
    check(filecmp.cmp(os.path.join(SOURCES, "config.json"), os.path.join(samples, "config.json"),
                      shallow=False), "a second install did not refresh the sample config.json")


def check_strict_umask(case):
    """Installed by someone whose umask is 077, the service's working directory and the samples
    are still 0755: the service reads them as its own user."""
    destdir = pkg.temp_dir("install-umask")
    umask = os.umask(0o077)
    try:
        pkg.install(destdir, case["prefix"])
    finally:
        os.umask(umask)
    try:
        for key in ("WorkingDirectory", "samples"):
            path = under(destdir, case[key])
            check(pkg.mode(path) == 0o755,
                  f"under umask 077, {case[key]} is installed {pkg.mode(path):o}, not 755")
    finally:
        shutil.rmtree(destdir, ignore_errors=True)


def main():
    for case in CASES:
        destdir = pkg.temp_dir("install")
        try:
            check_case(case, destdir)
            check_reinstall_keeps_site_files(case, destdir)
        finally:
            shutil.rmtree(destdir, ignore_errors=True)
        check_strict_umask(case)
        print(f"prefix {case['prefix']}: ok", flush=True)


if __name__ == "__main__":
    pkg.run_test(main)
