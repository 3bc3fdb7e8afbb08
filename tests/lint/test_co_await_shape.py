#!/usr/bin/env python3
"""scripts/check-co-await-shape on shapes it must find and on look-alikes it must leave alone."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-co-await-shape")
_loader = importlib.machinery.SourceFileLoader("check_co_await_shape", SCRIPT)
_spec = importlib.util.spec_from_loader(_loader.name, _loader)
check = importlib.util.module_from_spec(_spec)
_loader.exec_module(check)

# The shape that released a shared_ptr reference twice (SIGBUS on arm64, use-after-free under
# ASan on amd64), as it stood in the MQTT client.
AWAIT_7C3EA80 = """\
// Completes with the outcome of state, on the awaiting coroutine's executor.
awaitable<std::optional<std::string>> Await(StatePtr state) {
  co_return co_await asio::async_initiate<decltype(use_awaitable),
                                          void(std::optional<std::string>)>(
      [state](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [state, shared, executor] {
          asio::post(executor, [state, shared] { (*shared)(state->error); });
        };
        state->on_done = resume;
      },
      use_awaitable);
}
"""

# (name, source, [(line, words the message holds)])
FOUND = [
    ("the 7c3ea80 shape", AWAIT_7C3EA80, [(5, "capturing by copy (state)")]),
    ("a {} argument", "x = co_await base::ConnectTcp(host, port, {});",
     [(1, "brace-built temporary ({})")]),
    ("an aggregate built from a copy", "co_await Send(Options{a, b}, token);",
     [(1, "(Options{...})")]),
    ("a template's brace temporary", "co_await Write(std::array<int, 2>{1, 2});",
     [(1, "(>{...})")]),
    ("capture all by copy", "co_await asio::post(ex, [=] { Run(); }, use_awaitable);",
     [(1, "by copy (=)")]),
    ("an init-capture", "co_await Spawn([p = std::move(q)]() -> task { co_return; });",
     [(1, "by copy (p = std :: move ( q ))")]),
    ("one copy among references", "co_await f([&a, b, this](int) {});", [(1, "by copy (b)")]),
    ("*this", "co_await f([*this] { Go(); });", [(1, "(* this)")]),
    ("co_yield a braced value", "co_yield {a, b};", [(1, "inside co_yield")]),
    ("inside a condition", "if (co_await Check({})) {\n  Go();\n}", [(1, "({})")]),
    ("after a nested call", "auto r = co_await Outer(Inner(a),\n    Opts{});",
     [(2, "(Opts{})")]),
    ("a mutable lambda", "co_await g([s]() mutable { s.reset(); });", [(1, "(s)")]),
    ("after a region left out", """\
// check-co-await-shape: off
co_await f({});
// check-co-await-shape: on
co_await g({});""", [(4, "({})")]),
    ("a region never closed is checked", "// check-co-await-shape: off\nco_await f({});",
     [(2, "({})")]),
]

CLEAN = [
    ("a named closure moved in", """\
auto init = [state](auto handler) { Keep(state, std::move(handler)); };
co_return co_await asio::async_initiate<decltype(use_awaitable), void()>(std::move(init),
                                                                         use_awaitable);"""),
    ("a named options object moved in",
     "TcpOptions options;\nauto c = co_await base::ConnectTcp(host, port, std::move(options));"),
    ("by-reference captures and this", "co_await f([&](int) { g(); }, [&x, this] { h(x); });"),
    ("a subscript", "co_await Send(frames[i], buffers[0][1]);"),
    ("a structured binding", "auto [ec, n] = co_await socket.async_read_some(buf, token);"),
    ("an attribute", "[[maybe_unused]] auto n = co_await Read();"),
    ("braces after the expression", "while (co_await Next()) {\n  Handle({});\n}"),
    ("a lambda body's braces", "co_await f([&] {\n  if (x) { y(); }\n  return T{1};\n});"),
    ("braces in a string or comment", """\
co_await Log("f({}) and [s]{}"); // co_await g({});
/* co_await h([v] {}); */
auto t = R"(co_await k({}))";"""),
    ("a digit separator", "co_await Wait(1'000'000, std::chrono::milliseconds(30'000));"),
    ("co_await as a word inside another", "my_co_await_count{3};"),
    ("a prvalue straight into a parameter", "co_await Take(Count(1), std::string(s));"),
    ("a brace initialiser outside the expression", "Options o{a, b};\nco_await Send(std::move(o));"),
    ("a preprocessor line", "#define AWAIT(x) co_await f({x})\nco_await g(a);"),
]


class Shapes(unittest.TestCase):
    def test_finds_each_shape_where_it_is(self):
        for name, source, want in FOUND:
            with self.subTest(name):
                finds = check.check_text(source)
                self.assertEqual([line for line, _ in finds], [line for line, _ in want], finds)
                for (_, what), (_, words) in zip(finds, want):
                    self.assertIn(words, what)

    def test_leaves_look_alikes_alone(self):
        for name, source in CLEAN:
            with self.subTest(name):
                self.assertEqual(check.check_text(source), [])


class Command(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as d:
            for name, text in files.items():
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            r = subprocess.run([sys.executable, SCRIPT, d], capture_output=True, text=True)
            return r.returncode, r.stdout.replace(d + os.sep, ""), r.stderr

    def test_status_and_file_line(self):
        code, out, _ = self.run_on({"client.cpp": AWAIT_7C3EA80, "ok.h": "co_await f(a);\n",
                                    "notes.txt": "co_await f({});\n"})
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines(), [
            "client.cpp:5: a lambda capturing by copy (state) inside co_await; build it as a "
            "named local and move it in"])
        code, out, _ = self.run_on({"ok.cpp": "co_await f(a);\n"})
        self.assertEqual((code, out), (0, ""))

    def test_nothing_to_check_is_an_error(self):
        code, _, err = self.run_on({"notes.txt": "co_await f({});\n"})
        self.assertEqual(code, 2, err)
        r = subprocess.run([sys.executable, SCRIPT, "/nonexistent/src"], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("/nonexistent/src", r.stderr)


if __name__ == "__main__":
    unittest.main()
