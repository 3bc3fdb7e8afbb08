"""Pieces of the packaging tests: installing the build into a temporary DESTDIR, reading the unit
and the sysusers file, and checking that an installed tree is complete and consistent (the unit's
paths exist, its user is created, the site files are valid for the gateway)."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
UNIT = "qov-gateway.service"
CONFIG_KEYS = ("ip", "port", "enableDelayVal", "sampleRangeVal", "avgStepVal", "channel")


class Failure(Exception):
    pass


def run_test(main):
    """Runs main(); an assertion (Failure) ends the test with status 1 and its message."""
    try:
        main()
    except Failure as e:
        print(f"FAIL: {e}", flush=True)
        sys.exit(1)
    print("ok", flush=True)


def skip(why):
    print(f"SKIP: {why}", flush=True)
    sys.exit(SKIP)


def check(condition, message):
    if not condition:
        raise Failure(message)


def env_path(name):
    value = os.environ.get(name)
    if not value:
        raise Failure(f"{name} must be set (ctest sets it)")
    return value


def temp_dir(tag):
    d = tempfile.mkdtemp(prefix=f"qov-pkg-{tag}-")
    return d


def install(destdir, prefix):
    """cmake --install of the build into destdir with the given prefix."""
    cmd = [env_path("QOV_CMAKE"), "--install", env_path("QOV_BUILD_DIR"), "--prefix", prefix]
    r = subprocess.run(cmd, env=dict(os.environ, DESTDIR=destdir), capture_output=True, text=True)
    check(r.returncode == 0,
          f"{' '.join(cmd)} (DESTDIR={destdir}) failed:\n{r.stdout}{r.stderr}")
    return r.stdout


def under(root, path):
    """path (absolute on the target system) inside the tree at root."""
    return os.path.join(root, path.lstrip("/"))


def read_unit(path):
    """{section: {key: [values]}} of a unit file (comments and blank lines left out)."""
    sections, current = {}, None
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
                continue
            check(current is not None and "=" in line, f"{path}:{number}: not a unit line: {raw!r}")
            key, value = line.split("=", 1)
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


def unit_value(unit, section, key):
    values = unit.get(section, {}).get(key, [])
    check(len(values) == 1, f"[{section}] {key}= must be set exactly once, found {values}")
    return values[0]


def read_sysusers(path):
    """(users, groups) that a sysusers.d file creates."""
    users, groups = set(), set()
    with open(path) as f:
        for raw in f:
            fields = raw.split()
            if not fields or fields[0].startswith("#"):
                continue
            kind, name = fields[0], fields[1]
            if kind == "u":
                users.add(name)
                groups.add(name)  # a "u" line creates the group of the same name too
            elif kind == "g":
                groups.add(name)
            elif kind == "m":
                groups.add(fields[2])
    return users, groups


def sample_problems(config_path, framework_path):
    """What in config.json / framework.yaml the gateway would reject or silently read as empty."""
    problems = []
    try:
        with open(config_path) as f:
            config = json.load(f)
    except (OSError, ValueError) as e:
        return [f"{config_path}: {e}"]
    if not isinstance(config, dict):
        return [f"{config_path}: not a JSON object"]
    # Unknown keys are ignored by the gateway, so a misspelt key would quietly become 0.
    if set(config) != set(CONFIG_KEYS):
        problems.append(f"{config_path}: keys {sorted(config)}, expected {sorted(CONFIG_KEYS)}")
    ip = config.get("ip")
    if not isinstance(ip, str) or not ip:
        problems.append(f"{config_path}: \"ip\" must be a non-empty string, got {ip!r}")
    for key in CONFIG_KEYS[1:]:
        value = config.get(key)
        # Types are strict: text, a fraction or true/false is an error for an integer key.
        if type(value) is not int or value < 0:
            problems.append(f"{config_path}: \"{key}\" must be a non-negative integer, got {value!r}")
    port = config.get("port")
    if type(port) is int and not 0 < port < 65536:
        problems.append(f"{config_path}: \"port\" {port} is not a TCP port")

    try:
        import yaml
    except ImportError:
        print(f"note: PyYAML missing, {framework_path} is left to the gateway itself "
              "(packaging_samples_run)")
        return problems
    try:
        with open(framework_path) as f:
            framework = yaml.safe_load(f)
    except (OSError, yaml.YAMLError) as e:
        return problems + [f"{framework_path}: {e}"]
    spec = framework.get("spec") if isinstance(framework, dict) else None
    app_name = spec.get("appName") if isinstance(spec, dict) else None
    if not isinstance(app_name, str) or not app_name:
        problems.append(f"{framework_path}: spec/appName must be a non-empty string, "
                        f"got {app_name!r}")
    return problems


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def check_tree(root, unit_path):
    """Checks an installed tree through its unit: every path the unit names exists in the tree, its
    user and group are created by a sysusers.d file, the working directory holds valid site files,
    the proxy environment file is private and sets nothing. Returns the parsed unit."""
    check(os.path.isfile(under(root, unit_path)), f"no unit at {unit_path}")
    unit = read_unit(under(root, unit_path))
    service = "Service"

    exec_start = unit_value(unit, service, "ExecStart")
    binary = exec_start.split()[0]
    check(os.path.isabs(binary), f"ExecStart= {exec_start!r} is not an absolute path")
    check(os.access(under(root, binary), os.X_OK), f"ExecStart= {binary} is not installed")
    for tool in ("devsim", "gateway-check"):
        path = os.path.join(os.path.dirname(binary), tool)
        check(os.access(under(root, path), os.X_OK), f"{path} is not installed beside the gateway")

    workdir = unit_value(unit, service, "WorkingDirectory")
    check(os.path.isabs(workdir), f"WorkingDirectory= {workdir!r} is not absolute")
    for name in ("config.json", "framework.yaml"):
        check(os.path.isfile(under(root, os.path.join(workdir, name))),
              f"{name} is not in the working directory {workdir}")
    problems = sample_problems(under(root, os.path.join(workdir, "config.json")),
                               under(root, os.path.join(workdir, "framework.yaml")))
    check(not problems, "site files in the working directory:\n  " + "\n  ".join(problems))

    envfile = unit_value(unit, service, "EnvironmentFile").lstrip("-")
    envpath = under(root, envfile)
    check(os.path.isfile(envpath), f"EnvironmentFile= {envfile} is not installed")
    check(mode(envpath) & 0o077 == 0,
          f"{envfile} is mode {mode(envpath):o}; it may hold a proxy password (0600 expected)")
    with open(envpath) as f:
        active = [l for l in f.read().splitlines() if l.strip() and not l.lstrip().startswith("#")]
    check(not active, f"{envfile} must ship with every setting commented out, has {active}")

    user = unit_value(unit, service, "User")
    group = unit_value(unit, service, "Group")
    sysusers_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(unit_path))),
                                "sysusers.d")
    users, groups = set(), set()
    found = []
    if os.path.isdir(under(root, sysusers_dir)):
        for name in sorted(os.listdir(under(root, sysusers_dir))):
            if name.endswith(".conf"):
                found.append(name)
                u, g = read_sysusers(under(root, os.path.join(sysusers_dir, name)))
                users |= u
                groups |= g
    check(user in users, f"User={user} is created by no file in {sysusers_dir} ({found})")
    check(group in groups, f"Group={group} is created by no file in {sysusers_dir} ({found})")
    check(user != "root", "the service must not run as root")
    return unit


def systemd_analyze():
    return shutil.which("systemd-analyze")


def verify_unit(root, unit_path, scratch):
    """systemd-analyze verify of the unit at unit_path in the tree at root. The tool insists that
    ExecStart exists on this machine, so a copy of the unit whose absolute paths point into the
    tree is verified, and man looks for the manual page of Documentation= in the tree's
    <prefix>/share/man. Returns the diagnostics about the unit (empty: clean)."""
    check(os.path.isfile(under(root, unit_path)), f"no unit at {unit_path}")
    os.makedirs(scratch, exist_ok=True)
    copy = os.path.join(scratch, UNIT)
    rooted = ("ExecStart", "WorkingDirectory", "EnvironmentFile")
    with open(under(root, unit_path)) as src, open(copy, "w") as dst:
        for line in src:
            key, sep, value = line.partition("=")
            if sep and key in rooted:
                optional = value.startswith("-")
                value = under(root, value.lstrip("-"))
                line = f"{key}={'-' if optional else ''}{value}"
            dst.write(line)
    prefix = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(unit_path))))
    return verify_file(copy, manpath=under(root, os.path.join(prefix, "share/man")))


def verify_file(path, manpath=None):
    argv, env = [systemd_analyze(), "verify"], None
    if not shutil.which("man"):
        argv.append("--man=no")  # no man-db: the manual pages cannot be looked for
    elif manpath:
        env = dict(os.environ, MANPATH=manpath)
    r = subprocess.run(argv + [path], capture_output=True, text=True, env=env)
    # Warnings (unknown keys, bad values) leave the status 0: every line about the unit counts.
    ours = [l for l in (r.stdout + r.stderr).splitlines()
            if path in l or UNIT in l or os.path.basename(path) in l]
    if r.returncode != 0 and not ours:
        ours = [f"systemd-analyze verify exited {r.returncode}: {r.stdout}{r.stderr}".strip()]
    return ours


def syscall_group(name, _cache={}):
    """The system calls of a systemd group (@name, nested groups expanded) or the call itself."""
    if not name.startswith("@"):
        return {name}
    if name not in _cache:
        r = subprocess.run([systemd_analyze(), "syscall-filter", "--no-pager", name],
                           capture_output=True, text=True)
        check(r.returncode == 0, f"systemd-analyze syscall-filter {name}: {r.stderr.strip()}")
        calls = set()
        for line in r.stdout.splitlines()[1:]:  # the first line is the group's own name
            word = line.strip()
            if word and not word.startswith("#"):
                calls |= syscall_group(word)
        check(calls, f"systemd-analyze syscall-filter {name} lists no calls")
        _cache[name] = calls
    return _cache[name]


def syscalls_allowed(unit):
    """The calls that the unit's SystemCallFilter= lines allow: an allow list first, then lines
    with "~" that take calls away. systemd always allows @default besides."""
    lines = unit.get("Service", {}).get("SystemCallFilter", [])
    check(lines and not lines[0].startswith("~"),
          f"SystemCallFilter= must start with an allow list, found {lines}")
    allowed = set(syscall_group("@default"))
    for line in lines:
        deny = line.startswith("~")
        names = set()
        for word in line.lstrip("~").split():
            names |= syscall_group(word)
        allowed = allowed - names if deny else allowed | names
    return allowed


# Runs a binary with strace attached before the exec, so that the traced process is the one the
# caller starts and signals: $1 is the trace file prefix (one file per thread), $2 the binary.
_TRACED = r'''
prefix=$1; shift
( strace -ff -qq -o "$prefix" -p $$ >/dev/null 2>"$prefix.err" & echo $! >"$prefix.pid" )
i=0
until grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/$$/status; do
  i=$((i + 1)); [ $i -lt 1000 ] || { echo "strace did not attach" >&2; exit 99; }
  sleep 0.01
done
exec "$@"
'''


def traced_argv(argv, prefix):
    return ["sh", "-c", _TRACED, "sh", prefix, *argv]


def traced_calls(prefix, binary):
    """{call: count} of the system calls the traced binary made (its threads included, the
    wrapper's own before the exec left out), once strace has ended."""
    with open(prefix + ".pid") as f:
        tracer = int(f.read())
    deadline = time.monotonic() + 10
    while os.path.exists(f"/proc/{tracer}") and time.monotonic() < deadline:
        with open(f"/proc/{tracer}/status") as f:
            if "\nState:\tZ" in f.read():
                break
        time.sleep(0.05)
    directory, base = os.path.split(prefix)
    calls = {}
    for name in os.listdir(directory):
        if not name.startswith(base + ".") or name.endswith((".pid", ".err")):
            continue
        with open(os.path.join(directory, name), errors="replace") as f:
            lines = f.read().splitlines()
        execs = [i for i, l in enumerate(lines) if l.startswith("execve(")]
        if execs and not lines[execs[-1]].startswith(f'execve("{binary}"'):
            continue  # a helper of the wrapper (grep, sleep)
        for line in lines[execs[-1] if execs else 0:]:
            m = re.match(r"([a-z0-9_]+)\(", line)
            if m:
                calls[m.group(1)] = calls.get(m.group(1), 0) + 1
    check(calls, f"strace recorded no calls of {binary} under {prefix}")
    return calls


def emulator():
    """The emulator of a cross build (QOV_EMULATOR: CMake's CROSSCOMPILING_EMULATOR, its words
    separated by blanks), [] for a native build."""
    return os.environ.get("QOV_EMULATOR", "").split()


def program_argv(path):
    """The command that runs an installed program of the build (under the emulator in a cross
    build)."""
    return emulator() + [path]


def make_packages(work, out="out", env=None):
    """cpack -G DEB of the build into work/<out>: (the program package, its debug symbol
    package)."""
    cpack = os.environ.get("QOV_CPACK") or shutil.which("cpack")
    check(cpack, "cpack is not installed")
    out_dir = os.path.join(work, out)
    config = os.path.join(env_path("QOV_BUILD_DIR"), "CPackConfig.cmake")
    r = subprocess.run([cpack, "-G", "DEB", "--config", config, "-B", out_dir], cwd=work,
                       capture_output=True, text=True, env=env)
    check(r.returncode == 0, f"cpack -G DEB failed:\n{r.stdout}{r.stderr}")
    debs = sorted(f for f in os.listdir(out_dir) if f.endswith(".deb"))
    programs = [f for f in debs if f.startswith("qov-gateway_")]
    symbols = [f for f in debs if f.startswith("qov-gateway-dbgsym_")]
    check(len(programs) == 1 and len(symbols) == 1 and len(debs) == 2,
          f"expected qov-gateway_*.deb and qov-gateway-dbgsym_*.deb in {out_dir}, found {debs}")
    return os.path.join(out_dir, programs[0]), os.path.join(out_dir, symbols[0])


def build_id(path):
    """The build id of an ELF file (hex), None without one."""
    r = subprocess.run(["readelf", "-n", path], capture_output=True, text=True)
    check(r.returncode == 0, f"readelf -n {path} failed: {r.stderr.strip()}")
    m = re.search(r"Build ID: ([0-9a-f]+)", r.stdout)
    return m.group(1) if m else None


def elf_programs(root):
    """Paths (inside the tree at root) of the ELF files in its /usr/bin."""
    found = []
    bindir = under(root, "/usr/bin")
    for name in sorted(os.listdir(bindir)) if os.path.isdir(bindir) else []:
        with open(os.path.join(bindir, name), "rb") as f:
            if f.read(4) == b"\x7fELF":
                found.append(f"/usr/bin/{name}")
    return found
