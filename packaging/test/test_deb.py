#!/usr/bin/env python3
"""cpack -G DEB of the build: the package's control data (name, version, dependencies, conffiles,
maintainer scripts that create the user but neither enable nor start the service) and its files,
which must form the same consistent tree as a /usr install, with stripped programs, manual pages,
the Debian changelog and copyright file; the debug symbol package beside it, which must
symbolize the stripped programs; then lintian on both, which must report no error and no warning
that the package's overrides do not justify. Skipped without dpkg-deb; the lintian step
is skipped (status 77 at the end) where lintian is not installed."""

import filecmp
import gzip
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
PROGRAMS = ["/usr/bin/gateway", "/usr/bin/gateway-check", "/usr/bin/devsim"]
DOC_DIR = "/usr/share/doc/qov-gateway"
MAN_PAGES = ["/usr/share/man/man8/gateway.8.gz", "/usr/share/man/man8/gateway-check.8.gz",
             "/usr/share/man/man1/devsim.1.gz"]
OVERRIDES = "/usr/share/lintian/overrides/qov-gateway"
# Where a symbolized address points: the source tree as the build names it (whatever directory it
# was built in), a file and a line.
SOURCE_LINE = r"/usr/src/qov-gateway/(src|tools)/[\w/]+\.cpp:\d+"
HERE = os.path.dirname(os.path.abspath(__file__))


def unstripped_sections(path):
    """The symbol table and debug sections a program still carries."""
    r = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True)
    check(r.returncode == 0, f"readelf -S {path} failed: {r.stderr.strip()}")
    return sorted(set(re.findall(r"\s(\.symtab|\.debug_\w+)\s", r.stdout)))


def unexplained_overrides(path):
    """Overrides in the file at path that no comment right above explains."""
    bare, comment = [], False
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                comment = True
            elif line:
                if not comment:
                    bare.append(line)
                comment = False
            else:
                comment = False
    return bare


def lintian_findings(deb):
    """(tags that fail the package, all tag lines) from lintian -E --pedantic: errors and
    warnings fail it; the overrides shipped in the package silence the justified ones."""
    r = subprocess.run(["lintian", "-E", "--pedantic", "--show-overrides", "--fail-on", "none",
                        deb], capture_output=True, text=True)
    check(r.returncode == 0, f"lintian {deb} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    tags = [l for l in r.stdout.splitlines() if re.match(r"^[EWIPXCO]: ", l)]
    return [l for l in tags if l[0] in "EW"], tags


def dpkg_deb(*args):
    r = subprocess.run(["dpkg-deb", *args], capture_output=True, text=True)
    check(r.returncode == 0, f"dpkg-deb {' '.join(args)} failed: {r.stderr.strip()}")
    return r.stdout


def check_debug_symbols(dbgsym, root, version, work):
    """The debug symbol package: Debian's -dbgsym form, one debug file per program of the
    package, named by the program's build id, that turns an address of the stripped program
    into its function and source line."""
    fields = dict(re.findall(r"^ (\S+): (.*)$", dpkg_deb("-I", dbgsym), re.M))
    expected = {"Package": "qov-gateway-dbgsym", "Version": version, "Section": "debug",
                "Auto-Built-Package": "debug-symbols",
                "Depends": f"qov-gateway (= {version})"}
    wrong = {k: fields.get(k) for k, v in expected.items() if fields.get(k) != v}
    check(not wrong, f"{os.path.basename(dbgsym)}: fields {wrong}, expected {expected}")
    symbols = os.path.join(work, "dbgsym")
    dpkg_deb("-x", dbgsym, symbols)
    programs = pkg.elf_programs(root)
    check(set(PROGRAMS) <= set(programs),
          f"programs in the package: {programs}")
    ids = []
    addr2line = os.environ.get("QOV_ADDR2LINE") or "addr2line"
    for program in programs:
        build_id = pkg.build_id(pkg.under(root, program))
        check(build_id, f"{program} has no build id")
        ids.append(build_id)
        debug = pkg.under(symbols, f"/usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug")
        check(os.path.isfile(debug), f"no debug file for {program} (build id {build_id}) in "
                                     f"{os.path.basename(dbgsym)}")
        check(pkg.build_id(debug) == build_id, f"{debug} has another build id")
        sections = unstripped_sections(debug)
        check({".debug_info", ".debug_line", ".symtab"} <= set(sections),
              f"the debug file of {program} lacks debug sections: it has {sections}")
        # main's address in the stripped program, as a trace from a board would give it.
        r = subprocess.run(["nm", "--defined-only", debug], capture_output=True, text=True)
        address = next((l.split()[0] for l in r.stdout.splitlines()
                        if l.split()[-1:] == ["main"]), None)
        check(address, f"no symbol main in the debug file of {program}")
        r = subprocess.run([addr2line, "-f", "-e", debug, f"0x{address}"], capture_output=True,
                           text=True)
        lines = r.stdout.split()
        check(r.returncode == 0 and lines[:1] == ["main"] and re.fullmatch(SOURCE_LINE, lines[1]),
              f"{addr2line} -f -e {debug} 0x{address}: {r.stdout}{r.stderr}")
    check(sorted(fields.get("Build-Ids", "").split()) == sorted(ids),
          f"Build-Ids: {fields.get('Build-Ids')}, the programs' build ids {ids}")


def main():
    if not shutil.which("dpkg-deb") or not shutil.which("dpkg-shlibdeps"):
        pkg.skip("dpkg-deb or dpkg-shlibdeps is missing")
    work = pkg.temp_dir("deb")
    lintian_skipped = False
    try:
        started = time.monotonic()
        deb, dbgsym = pkg.make_packages(work)
        print(f"cpack -G DEB: {time.monotonic() - started:.1f} s")
        # Packaging the same build again, later, with the package's tree made anew, gives the
        # same bytes: every time stamp is the changelog's.
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        again = pkg.make_packages(work, "again", env=env)
        for first, second in zip((deb, dbgsym), again):
            check(filecmp.cmp(first, second, shallow=False),
                  f"packaging twice gave two different {os.path.basename(first)}")
        # Under a strict umask the package's files and directories keep their modes (0755
        # directories): a 0700 /etc/qov-gateway would hide the service's working directory from
        # it. (The modes of the .deb's own ar members follow the umask; dpkg ignores them.)
        umask = os.umask(0o077)
        try:
            strict = pkg.make_packages(work, "strict", env=env)
        finally:
            os.umask(umask)
        for first, second in zip((deb, dbgsym), strict):
            check(dpkg_deb("-c", first) == dpkg_deb("-c", second),
                  f"{os.path.basename(first)} packaged under umask 077 differs:\n"
                  + dpkg_deb("-c", second))

        fields = dict(re.findall(r"^ (\S+): (.*)$", dpkg_deb("-I", deb), re.M))
        check(fields.get("Package") == "qov-gateway", f"Package: {fields.get('Package')}")
        maintainer = fields.get("Maintainer", "")
        check(re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[^@<>\s]+>", maintainer)
              and "localhost" not in maintainer and "<root@" not in maintainer,
              f"Maintainer: {maintainer!r} is not a project address")
        depends = {d.split()[0] for d in fields.get("Depends", "").split(",") if d.strip()}
        missing = [d for d in DEPENDS if d not in depends]
        check(not missing, f"Depends: {fields.get('Depends')} lacks {missing}")
        # The service notifications need no library (test_libraries checks the programs).
        check("libsystemd0" not in depends, f"Depends: {fields.get('Depends')} names libsystemd0")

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
        # It never starts a stopped service: an upgrade only restarts a running one.
        started_service = [l for l in code if re.search(r"\b(enable|start|restart)\b", l)
                           and "try-restart qov-gateway.service" not in l]
        check(not started_service, f"postinst enables or starts the service: {started_service}")
        check(re.search(r'if \[ -n "\$2" \].*\n\s*deb-systemd-invoke try-restart '
                        r'qov-gateway\.service', postinst),
              "postinst does not restart a running service on upgrade (try-restart, when $2 "
              "names the old version)")

        # Every entry root's, the proxy environment file private; then the tree as installed.
        listing = dpkg_deb("-c", deb).splitlines()
        not_root = [l for l in listing if l.split()[1] != "root/root"]
        check(not not_root, f"entries not owned by root: {not_root}")
        entries = {l.split()[-1].lstrip(".") : l.split()[0] for l in listing}
        check(entries.get("/etc/default/qov-gateway") == "-rw-------",
              f"/etc/default/qov-gateway is {entries.get('/etc/default/qov-gateway')}")
        for path in SITE_FILES + PROGRAMS + MAN_PAGES + [
                UNIT_PATH, "/usr/lib/sysusers.d/qov-gateway.conf", f"{DOC_DIR}/copyright",
                f"{DOC_DIR}/changelog.Debian.gz", OVERRIDES]:
            check(path in entries, f"{path} is not in the package")
        root = os.path.join(work, "root")
        dpkg_deb("-x", deb, root)
        pkg.check_tree(root, UNIT_PATH)
        if pkg.systemd_analyze():
            problems = pkg.verify_unit(root, UNIT_PATH, os.path.join(work, "verify"))
            check(not problems, "systemd-analyze verify:\n  " + "\n  ".join(problems))

        for program in PROGRAMS:
            left = unstripped_sections(pkg.under(root, program))
            check(not left, f"{program} is not stripped: it has {left}")
        check_debug_symbols(dbgsym, root, fields.get("Version"), work)
        # The package's version is the newest changelog entry's, which names the project's.
        with gzip.open(pkg.under(root, f"{DOC_DIR}/changelog.Debian.gz"), "rt") as f:
            head = f.readline()
        m = re.match(r"^qov-gateway \(([^)]+)\) \S+; urgency=\S+$", head)
        check(m, f"changelog.Debian.gz does not begin with an entry: {head!r}")
        check(m.group(1) == fields.get("Version"),
              f"the newest changelog entry is {m.group(1)}, the package {fields.get('Version')}")
        with open(pkg.under(root, f"{DOC_DIR}/copyright")) as f:
            check(f.readline().startswith(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
                "the copyright file is not in the machine-readable format")

        bare = unexplained_overrides(pkg.under(root, OVERRIDES))
        check(not bare, f"lintian overrides without a comment that says why: {bare}")
        if not shutil.which("lintian"):
            lintian_skipped = True
            return
        failing, tags = lintian_findings(deb)
        failing_symbols, symbol_tags = lintian_findings(dbgsym)
        failing += failing_symbols
        tags += symbol_tags
        print("lintian:\n  " + "\n  ".join(tags or ["(nothing)"]))
        check(not failing, "lintian reports errors or warnings without an override:\n  "
              + "\n  ".join(failing))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if lintian_skipped:
            pkg.skip("lintian is not installed; every other check passed")


if __name__ == "__main__":
    pkg.run_test(main)
