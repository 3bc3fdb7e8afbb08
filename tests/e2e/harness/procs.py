"""Child processes for the tests: output kept line by line with arrival times, waits with a
time-out that says what did not happen, and an end with the test run."""

import ctypes
import fcntl
import os
import re
import signal
import subprocess
import threading
import time

from .namespace import NAMESPACE_ENV

# Seconds for any one expected event; a healthy run needs a small part of it. Slow builds
# (sanitizers, loaded machines) may raise it with E2E_WAIT.
WAIT = float(os.environ.get("E2E_WAIT", "10"))

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def binary(name):
    path = os.environ.get(name)
    if not path or not os.access(path, os.X_OK):
        # An error, not a skip: a suite that cannot find its binary must not pass.
        raise RuntimeError(f"e2e: {name} must name the executable under test (got {path!r})")
    return os.path.abspath(path)


def clean_env(**extra):
    """The environment for the gateway: no proxy settings and no service manager (the tests'
    own may run under one) unless a test gives them."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("all_proxy", "no_proxy", "http_proxy", "https_proxy")
           and k not in (NAMESPACE_ENV, "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
    env.update(extra)
    return env


def wait_until(condition, what, timeout=WAIT, interval=0.01):
    """Polls condition() until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(interval)


def _die_with_parent():
    # A test run that is killed (ctest time-out) must not leave its peers running.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _child_setup(nonblocking_stdout=False):
    """What a child does before it runs its program."""
    if not nonblocking_stdout:
        return _die_with_parent

    def setup():
        _die_with_parent()
        os.set_blocking(1, False)
    return setup


class Proc:
    """A child process whose stdout and stderr are kept line by line, with arrival times."""

    def __init__(self, name, argv, cwd=None, env=None, hold_stdout=False,
                 nonblocking_stdout=False):
        """hold_stdout: start with the stdout pipe full, so the process blocks at its first
        line until release_stdout() is called. nonblocking_stdout: the process gets its stdout
        with O_NONBLOCK set on the pipe's file description, as some parents leave it."""
        self.name = name
        self.argv = argv
        self._release = threading.Event()
        self._held = 0
        stdout = subprocess.PIPE
        if hold_stdout:
            r, w = os.pipe()
            fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
            self._held = fcntl.fcntl(w, fcntl.F_GETPIPE_SZ)
            os.write(w, b"\0" * self._held)
            stdout = w
        else:
            self._release.set()
        self.popen = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                      stdout=stdout, stderr=subprocess.PIPE,
                                      preexec_fn=_child_setup(nonblocking_stdout))
        if hold_stdout:
            os.close(w)
            self.popen.stdout = os.fdopen(r, "rb")
        self._cond = threading.Condition()
        self._lines = {"out": [], "err": []}
        self._raw = {"out": bytearray(), "err": bytearray()}
        self._closed = {"out": False, "err": False}
        self._readers = [
            threading.Thread(target=self._read, args=("out", self.popen.stdout), daemon=True),
            threading.Thread(target=self._read, args=("err", self.popen.stderr), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def release_stdout(self):
        self._release.set()

    def _read(self, stream, pipe):
        if stream == "out":
            self._release.wait()
            while self._held:  # the filler written by hold_stdout
                chunk = pipe.read(self._held)
                if not chunk:
                    break
                self._held -= len(chunk)
        for raw in iter(pipe.readline, b""):
            text = raw.decode("utf-8", "replace")
            if text.endswith("\n"):
                text = text[:-1]
            with self._cond:
                self._raw[stream] += raw
                self._lines[stream].append((time.monotonic(), text))
                self._cond.notify_all()
        with self._cond:
            self._closed[stream] = True
            self._cond.notify_all()

    # Output -----------------------------------------------------------------------------------

    def lines(self, stream="out"):
        with self._cond:
            return [text for _, text in self._lines[stream]]

    def timed_lines(self, stream="out"):
        with self._cond:
            return list(self._lines[stream])

    def raw(self, stream="out"):
        with self._cond:
            return bytes(self._raw[stream])

    def transcript(self):
        out = "\n".join("  | " + line for line in self.lines("out"))
        err = "\n".join("  ! " + line for line in self.lines("err"))
        return f"{self.name} {self.argv}\n  stdout:\n{out}\n  stderr:\n{err}"

    @staticmethod
    def _matcher(pattern):
        if callable(pattern):
            return pattern
        if isinstance(pattern, re.Pattern):
            return lambda line: pattern.search(line) is not None
        return lambda line: line == pattern

    def wait_line(self, pattern, timeout=WAIT, stream="out", start=0):
        """Index of the first line from start on that matches (text: equal; regex: search)."""
        match = self._matcher(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                lines = self._lines[stream]
                for i in range(start, len(lines)):
                    if match(lines[i][1]):
                        return i
                left = deadline - time.monotonic()
                if self._closed[stream] or left <= 0:
                    break
                self._cond.wait(left)
        raise AssertionError(f"no line matching {pattern!r} on {stream} of {self.name} "
                             f"within {timeout} s\n{self.transcript()}")

    def wait_count(self, pattern, count, timeout=WAIT, stream="out"):
        """Waits until count lines match; returns their indices."""
        match = self._matcher(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [i for i, (_, l) in enumerate(self._lines[stream]) if match(l)]
                left = deadline - time.monotonic()
                if len(found) >= count or self._closed[stream] or left <= 0:
                    break
                self._cond.wait(left)
        if len(found) < count:
            raise AssertionError(f"{len(found)} of {count} lines matching {pattern!r} on "
                                 f"{stream} of {self.name} within {timeout} s\n"
                                 f"{self.transcript()}")
        return found

    # Life -------------------------------------------------------------------------------------

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def send_signal(self, sig):
        self.popen.send_signal(sig)

    def wait_exit(self, timeout=WAIT):
        """The exit status (negative: ended by that signal), once both streams are read."""
        try:
            code = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} still running after {timeout} s\n"
                                 f"{self.transcript()}") from None
        for t in self._readers:
            t.join(timeout)
        return code

    def stop(self):
        """Ends the process if it still runs (used by clean-ups)."""
        self._release.set()
        if self.popen.poll() is None:
            self.popen.kill()
        try:
            self.popen.wait(WAIT)
        except subprocess.TimeoutExpired:
            pass
        for t in self._readers:
            t.join(1)
        self.popen.stdout.close()
        self.popen.stderr.close()
