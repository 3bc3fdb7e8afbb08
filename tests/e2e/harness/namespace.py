"""The private mount and network namespace every e2e test file runs in.

main() re-runs the test file under `unshare --mount --net` (private_namespace(), which the demo,
the fault suite and the benchmark use too); inside, lo is up, /etc/hosts names broker.test,
names resolve from /etc/hosts alone, and /etc/qov is a mount point for each case's site files.
None of it is visible outside, so port 8883 and the fixed paths belong to the test and several
test files can run side by side.
"""

import contextlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

NAMESPACE_ENV = "QOV_E2E_IN_NAMESPACE"
CONFIG_ROOT = "/etc/qov"
BROKER_HOST = "broker.test"
BROKER_PORT = 8883
NSSWITCH = "/etc/nsswitch.conf"

_base_dir = None


def run_checked(argv, what):
    """Runs argv; a failure raises an error that names what was being done and the command."""
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"e2e: {what} failed ({' '.join(argv)}): {r.stderr.strip()}")
    return r


def _cannot_enter(text, status):
    print(text, file=sys.stderr, flush=True)
    sys.exit(status)


def _namespace_flags(tool, user_namespace, status):
    """unshare's options for a private mount and network namespace here, or an exit with status
    and a message that says what is needed."""
    if shutil.which("unshare") is None:
        _cannot_enter(f"{tool}: 'unshare' (util-linux) is missing; it needs a private namespace",
                      status)
    root = os.geteuid() == 0
    # Without root, a user namespace in which the script is root gives the same powers there.
    flags = ["--mount", "--net"] if root or not user_namespace else \
        ["--user", "--map-root-user", "--mount", "--net"]
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        why = probe.stderr.strip() or f"exit {probe.returncode}"
        if root or not user_namespace:
            _cannot_enter(f"{tool}: cannot make a private mount and network namespace (unshare "
                          f"{' '.join(flags)}: {why}); run it as root or with CAP_SYS_ADMIN",
                          status)
        _cannot_enter(f"{tool}: cannot make a private namespace without root (unshare "
                      f"{' '.join(flags)}: {why}); run it as root or enable unprivileged user "
                      "namespaces", status)
    if not root and not os.path.isdir(CONFIG_ROOT):
        _cannot_enter(f"{tool}: {CONFIG_ROOT} does not exist and only root can create it; create "
                      f"the empty directory once (sudo mkdir {CONFIG_ROOT}) or run it as root; "
                      "site files are mounted on it inside the namespace only", status)
    return flags


@contextlib.contextmanager
def private_namespace(tool="e2e", user_namespace=False, cannot_run_status=1):
    """The private mount and network namespace, for a script that runs in one (the e2e files
    through main(), the demo, the fault suite, the benchmark).

    Outside it, entering runs the script again inside a new one, with the same arguments (this
    process ends there; where no namespace can be made it exits with cannot_run_status and a
    message that starts with tool). Inside, entering makes it ready (lo up, /etc/hosts naming broker.test, names from
    /etc/hosts alone, /etc/qov a mount point) and gives its temporary directory (base_dir());
    leaving unmounts /etc/qov and removes that directory, whatever ended the block.

    user_namespace: without root, run in a user namespace where the script is root; otherwise
    root (or CAP_SYS_ADMIN) is needed, as for veth links, which need the real CAP_NET_ADMIN."""
    if os.environ.get(NAMESPACE_ENV) != "1":
        flags = _namespace_flags(tool, user_namespace, cannot_run_status)
        env = dict(os.environ, **{NAMESPACE_ENV: "1"})
        argv = ["unshare", *flags, "--propagation", "private", "--",
                sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]]
        sys.stdout.flush()
        sys.stderr.flush()
        os.execvpe("unshare", argv, env)
    try:
        _prepare_namespace()
        yield _base_dir
    finally:
        _leave_namespace()


def _leave_namespace():
    """The namespace takes its mounts along when it ends; the temporary files are on the
    machine's own file system."""
    global _base_dir
    if _base_dir:
        subprocess.run(["umount", "-l", CONFIG_ROOT], capture_output=True)
        shutil.rmtree(_base_dir, ignore_errors=True)
        _base_dir = None


def _hosts_from_files_only(nsswitch_text):
    """nsswitch.conf text with its hosts line replaced by "hosts: files"."""
    kept = [line for line in nsswitch_text.splitlines() if not re.match(r"\s*hosts\s*:", line)]
    return "\n".join(kept + ["hosts: files"]) + "\n"


def _mount_file(text, name, target):
    """Shows text at target inside the namespace (a bind mount of a file of our own)."""
    path = os.path.join(_base_dir, name)
    with open(path, "w") as f:
        f.write(text)
    run_checked(["mount", "--bind", path, os.path.realpath(target)], "mounting " + target)


def _prepare_namespace():
    global _base_dir
    run_checked(["mount", "--make-rprivate", "/"], "making mounts private")
    run_checked(["ip", "link", "set", "lo", "up"], "bringing lo up")
    _base_dir = tempfile.mkdtemp(prefix="qov-e2e-")
    _mount_file(_LOCALHOST + f"127.0.0.1 {BROKER_HOST}\n", "hosts", "/etc/hosts")
    # Names come from /etc/hosts alone, so that a name it lacks is "no such host" at once, the
    # same on a machine with a DNS server and on one without (where the namespace's lookups
    # would otherwise end in a temporary failure).
    try:
        with open(NSSWITCH) as f:
            _mount_file(_hosts_from_files_only(f.read()), "nsswitch.conf", NSSWITCH)
    except FileNotFoundError:
        print(f"e2e: {NSSWITCH} is missing; the C library's default sends the tests' name "
              "lookups to DNS as well", file=sys.stderr)
    # The mount point only; nothing is ever written below the machine's own /etc/qov.
    if not os.path.isdir(CONFIG_ROOT):
        os.makedirs(CONFIG_ROOT, exist_ok=True)
    empty = os.path.join(_base_dir, "qov-empty")
    os.mkdir(empty)
    run_checked(["mount", "--bind", empty, CONFIG_ROOT], "mounting " + CONFIG_ROOT)


_LOCALHOST = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n"


def set_hosts(entries):
    """Makes the namespace's /etc/hosts localhost's lines and then entries, (address, name)
    pairs in order (broker.test included: it has no address but those given). The C library
    reads the file at every lookup."""
    with open(os.path.join(base_dir(), "hosts"), "w") as f:  # the mounted file itself
        f.write(_LOCALHOST + "".join(f"{a} {n}\n" for a, n in entries))


# The precedence table of RFC 6724 with IPv4 above every IPv6 address (::1 included). Once
# gai.conf names one precedence, the C library's own table is gone, so it names them all.
# "reload yes": a process that has looked a name up before reads the file again when it changed.
_RELOAD = "reload yes\n"
_IPV4_FIRST = _RELOAD + """precedence ::1/128 50
precedence ::/0 40
precedence 2002::/16 30
precedence ::/96 20
precedence ::ffff:0:0/96 100
"""
_GAI_CONF = "/etc/gai.conf"


def prefer_ipv4(on):
    """Orders a name's addresses IPv4 first (on) or as the C library does by default (IPv6
    first, ::1 above all) for the lookups that follow, through a private /etc/gai.conf."""
    path = os.path.join(base_dir(), "gai.conf")
    if not os.path.exists(path):
        if not os.path.exists(_GAI_CONF):
            raise RuntimeError(f"e2e: {_GAI_CONF} is missing: the address order cannot be set")
        _mount_file(_RELOAD, "gai.conf", _GAI_CONF)
    with open(path, "w") as f:
        f.write(_IPV4_FIRST if on else _RELOAD)


def base_dir():
    if _base_dir is None:
        raise RuntimeError("e2e: not in the test namespace; run the file through harness.main()")
    return _base_dir


SKIPPED = 77  # the exit status of a file that skipped a case (ctest's SKIP_RETURN_CODE)


def main():
    """Entry point of every e2e test file. Exits 1 when a case failed, SKIPPED when none failed
    but one was skipped (ctest would otherwise count the file as passed, the skip unseen)."""
    with private_namespace("e2e"):
        result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        for case, why in result.skipped:
            print(f"e2e: skipped {case.id()}: {why}", flush=True)
        sys.exit(SKIPPED)


def config_root_snapshot(root=CONFIG_ROOT):
    """What the machine's /etc/qov holds, for a check that something left it alone: every entry
    below it as (path, type, size, modification time). An absent /etc/qov counts as an empty
    one: the harness of any test file running at the same time may create the empty mount
    point, and that is no change to the machine's files."""
    if not os.path.isdir(root):
        return []
    entries = []
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            entries.append((os.path.relpath(path, root), stat.S_IFMT(st.st_mode), st.st_size,
                            st.st_mtime_ns))
    return sorted(entries)
