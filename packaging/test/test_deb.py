#!/usr/bin/env python3
"""cpack -G DEB of the build: the package's control data (name, dependencies, conffiles, maintainer
scripts that create the user but neither enable nor start the service) and its files, which must
form the same consistent tree as a /usr install. Skipped without cpack or dpkg-deb."""

import os
import re
import shutil
import subprocess
import time

import pkg
from pkg import check

UNIT_PATH = "/usr/lib/systemd/system/qov-gateway.service"
SITE_FILES = ["/etc/qov-gateway/config.json", "/etc/qov-gateway/framework.yaml",
              "/etc/default/qov-gateway"]
DEPENDS = ["libssl3", "libyaml-cpp0.7", "libstdc++6"]


def dpkg_deb(*args):
    r = subprocess.run(["dpkg-deb", *args], capture_output=True, text=True)
    check(r.returncode == 0, f"dpkg-deb {' '.join(args)} failed: {r.stderr.strip()}")
    return r.stdout


def main():
    cpack = os.environ.get("QOV_CPACK") or shutil.which("cpack")
    if not cpack or not shutil.which("dpkg-deb") or not shutil.which("dpkg-shlibdeps"):
        pkg.skip("cpack, dpkg-deb or dpkg-shlibdeps is missing")
    work = pkg.temp_dir("deb")
    try:
        out_dir = os.path.join(work, "out")
        config = os.path.join(pkg.env_path("QOV_BUILD_DIR"), "CPackConfig.cmake")
        started = time.monotonic()
        r = subprocess.run([cpack, "-G", "DEB", "--config", config, "-B", out_dir], cwd=work,
                           capture_output=True, text=True)
        check(r.returncode == 0, f"cpack -G DEB failed:\n{r.stdout}{r.stderr}")
        print(f"cpack -G DEB: {time.monotonic() - started:.1f} s")
        debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
        check(len(debs) == 1, f"expected one .deb in {out_dir}, found {debs}")
        deb = os.path.join(out_dir, debs[0])

        fields = dict(re.findall(r"^ (\S+): (.*)$", dpkg_deb("-I", deb), re.M))
        check(fields.get("Package") == "qov-gateway", f"Package: {fields.get('Package')}")
        depends = {d.split()[0] for d in fields.get("Depends", "").split(",") if d.strip()}
        missing = [d for d in DEPENDS if d not in depends]
        check(not missing, f"Depends: {fields.get('Depends')} lacks {missing}")

        control = os.path.join(work, "control")
        dpkg_deb("-e", deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            conffiles = f.read().split()
        check(sorted(conffiles) == sorted(SITE_FILES), f"conffiles: {conffiles}")
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            check(os.access(path, os.X_OK), f"{script} is missing or not executable")
            r = subprocess.run(["sh", "-n", path], capture_output=True, text=True)
            check(r.returncode == 0, f"{script}: {r.stderr.strip()}")
        with open(os.path.join(control, "postinst")) as f:
            postinst = f.read()
        check("systemd-sysusers qov-gateway.conf" in postinst, "postinst does not create the user")
        code = [l for l in postinst.splitlines() if not l.lstrip().startswith("#")]
        started_service = [l for l in code if re.search(r"\b(enable|start|restart)\b", l)]
        check(not started_service, f"postinst enables or starts the service: {started_service}")

        # Every entry root's, the proxy environment file private; then the tree as installed.
        listing = dpkg_deb("-c", deb).splitlines()
        not_root = [l for l in listing if l.split()[1] != "root/root"]
        check(not not_root, f"entries not owned by root: {not_root}")
        entries = {l.split()[-1].lstrip(".") : l.split()[0] for l in listing}
        check(entries.get("/etc/default/qov-gateway") == "-rw-------",
              f"/etc/default/qov-gateway is {entries.get('/etc/default/qov-gateway')}")
        for path in SITE_FILES + [UNIT_PATH, "/usr/bin/gateway", "/usr/bin/devsim",
                                  "/usr/lib/sysusers.d/qov-gateway.conf"]:
            check(path in entries, f"{path} is not in the package")
        root = os.path.join(work, "root")
        dpkg_deb("-x", deb, root)
        pkg.check_tree(root, UNIT_PATH)
        if pkg.systemd_analyze():
            problems = pkg.verify_unit(root, UNIT_PATH, os.path.join(work, "verify"))
            check(not problems, "systemd-analyze verify:\n  " + "\n  ".join(problems))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    pkg.run_test(main)
