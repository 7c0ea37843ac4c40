#!/usr/bin/env python3
"""The parts of scripts/tidy.py that decide without running a tool: which files, in which
batches, under which key, and when a batch goes one by one."""

import hashlib
import shlex
import os
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tidy  # noqa: E402

ROOT = "/home/dev/orvelvpn"
SRC = ROOT + "/src/"


def entry(path, flags=("-O2",), directory=ROOT + "/build"):
    return {"directory": directory, "file": path, "arguments": ["clang++", *flags, "-c", path]}


def by_file(entries):
    out = {}
    for e in entries:
        out.setdefault(e["file"], []).append(e)
    return out


class PlanTest(unittest.TestCase):
    def test_batches(self):
        common = [SRC + "common/%02d.cpp" % i for i in range(17)]
        app = [SRC + "app/%d.cpp" % i for i in range(3)]
        cases = [
            # (name, entries, folders with a .clang-tidy of their own, batch, unit sizes)
            ("eight make one batch", [entry(p) for p in common[:8]], [], 8, [8]),
            ("nine make two of five and four", [entry(p) for p in common[:9]], [], 8, [5, 4]),
            ("seventeen make three", [entry(p) for p in common], [], 8, [6, 6, 5]),
            ("a batch of one is each alone", [entry(p) for p in common[:3]], [], 1, [1, 1, 1]),
            ("other flags, other batch",
             [entry(p) for p in common[:3]] + [entry(p, ("-O2", "-fPIC")) for p in app], [], 8,
             [3, 3]),
            ("an own .clang-tidy keeps its files alone",
             [entry(p) for p in common[:3] + app], [SRC + "app/"], 8, [3, 1, 1, 1]),
            ("a file compiled twice stays alone",
             [entry(p) for p in common[:3]] + [entry(common[0], ("-O0",))], [], 8, [1, 2]),
            ("a file named twice in its command stays alone",
             [entry(p) for p in common[1:3]] + [entry(common[0], (common[0],))], [], 8, [1, 2]),
        ]
        for name, entries, own, batch, sizes in cases:
            with self.subTest(name):
                units = tidy.plan_units(by_file(entries), own, batch)
                self.assertEqual(sorted(map(len, units)), sorted(sizes))
                # Every file once, and a batch's files in path order.
                self.assertEqual(sorted(p for u in units for p in u),
                                 sorted({e["file"] for e in entries}))
                for u in units:
                    self.assertEqual(u, sorted(u))

    def test_derived_commands(self):
        db = [
            {"directory": ROOT + "/build", "file": "../src/common/text.cpp",
             "command": "/usr/bin/c++ -I/x -MD -MT t.o -MF t.d -o t.o -c ../src/common/text.cpp"},
            {"directory": ROOT + "/build", "file": ROOT + "/tests/t.cpp",
             "arguments": ["c++", "-c", ROOT + "/tests/t.cpp"]},
        ]
        entries = tidy.derive_entries(db, SRC, "/llvm/clang++", ["--target=t"], ["-isystem", "/i"],
                                      False)
        self.assertEqual(entries, [{
            "directory": ROOT + "/build", "file": SRC + "common/text.cpp",
            "arguments": ["/llvm/clang++", "--target=t", "-I/x", SRC + "common/text.cpp",
                          "-isystem", "/i"]}])

    def test_commands_split_as_a_shell_would(self):
        for command in ["c++  -DA=1\t-c a.cpp", 'c++ -DNAME="a b" -c a.cpp', "c++ -DA=a\\ b a.cpp"]:
            with self.subTest(command):
                self.assertEqual(tidy.command_of({"command": command}),
                                 shlex.split(command))

    def test_only_files_that_differ_on_windows(self):
        with tempfile.TemporaryDirectory() as d:
            src = d + "/src/"
            files = {
                "platform/win32/paths.cpp": "int a;\n",
                "common/text.cpp": "int b;\n",
                "common/url.cpp": "#if defined(_WIN32)\n#endif\n",
                "net/client.cpp": '#include "net/sockets.hpp"\n',
                "net/sockets.hpp": "#ifdef __MINGW64__\n#endif\n",
                "net/plain.cpp": '#include "net/plain.hpp"\n#include <windows_like.h>\n',
                "net/plain.hpp": "// WIN32_LEAN_AND_MEAN is not the target\n",
            }
            for name, text in files.items():
                os.makedirs(os.path.dirname(src + name), exist_ok=True)
                with open(src + name, "w") as f:
                    f.write(text)
            differ = {name for name in files if name.endswith(".cpp") and
                      tidy.differs_on_windows(src + name, src)}
            self.assertEqual(differ, {"platform/win32/paths.cpp", "common/url.cpp",
                                      "net/client.cpp"})


class KeyTest(unittest.TestCase):
    WORK = "/tmp/run1"

    def batch(self, root=ROOT, work=WORK):
        name = work + "/batch/UnifiedSource-0003.cpp"
        return tidy.Unit(name, [{"directory": root + "/build", "file": name,
                                 "arguments": ["clang++", "-I" + root + "/src", name]}],
                         parts=[tidy.Unit(root + "/src/a.cpp", [])])

    @staticmethod
    def preprocessor(text, pieces=1):
        def preprocess(entry, feed):
            step = -(-len(text) // pieces)
            for i in range(0, len(text), step):
                feed(text[i:i + step])
            return True
        return preprocess

    def test_layout_is_the_one_warm_caches_hold(self):
        out = b'# 1 "/tmp/run1/batch/UnifiedSource-0003.cpp"\n# 1 "/home/dev/orvelvpn/src/a.cpp"\n'
        key = tidy.unit_key(self.batch(), "g" * 64, ROOT, self.WORK, self.preprocessor(out))
        expected = hashlib.sha256(
            b"g" * 64 + b"\n" +
            b"%/batch/UnifiedSource-0003.cpp\0@/build\0clang++\0-I@/src\0"
            b"%/batch/UnifiedSource-0003.cpp\0-E\0-C\0-o\0-\0\0" +
            b'# 1 "%/batch/UnifiedSource-0003.cpp"\n# 1 "@/src/a.cpp"\n').hexdigest()
        self.assertEqual(key, expected)

    def test_same_key_from_another_checkout_and_run(self):
        def key(root, work, pieces):
            text = ('# 1 "%s/batch/UnifiedSource-0003.cpp"\n# 1 "%s/src/a.cpp"\nint a;\n' %
                    (work, root)).encode()
            return tidy.unit_key(self.batch(root, work), "g", root, work,
                                 self.preprocessor(text, pieces))

        first = key(ROOT, self.WORK, 1)
        for root, work, pieces in [("/srv/ci/checkout", "/tmp/run2", 1),
                                   (ROOT, self.WORK, 7),  # paths cut between pieces
                                   (ROOT, self.WORK, 200)]:
            with self.subTest(root=root, pieces=pieces):
                self.assertEqual(key(root, work, pieces), first)

    def test_what_changes_the_key(self):
        base = tidy.unit_key(self.batch(), "g", ROOT, self.WORK, self.preprocessor(b"int a;\n"))
        for name, global_hex, text in [("a NOLINT", "g", b"int a; // NOLINT\n"),
                                       ("the settings or tools", "h", b"int a;\n")]:
            with self.subTest(name):
                self.assertNotEqual(tidy.unit_key(self.batch(), global_hex, ROOT, self.WORK,
                                                  self.preprocessor(text)), base)

    def test_no_key_when_a_command_does_not_preprocess(self):
        self.assertIsNone(tidy.unit_key(self.batch(), "g", ROOT, self.WORK,
                                        lambda entry, feed: False))


class ResultTest(unittest.TestCase):
    def test_when_a_batch_goes_one_by_one(self):
        batch = tidy.Unit("/tmp/r/batch/UnifiedSource-0000.cpp", [], [tidy.Unit("a.cpp", [])])
        single = tidy.Unit("a.cpp", [])
        error = "a.cpp:3:5: error: redefinition of 'helper' [clang-diagnostic-error]"
        warning = "a.cpp:3:5: error: 's' used after it was moved [bugprone-use-after-move]"
        cases = [
            (batch, None, None, True),  # does not preprocess as one
            (batch, "k", None, False),
            (batch, "k", error, True),  # does not compile as one
            (batch, None, error, True),
            (batch, "k", warning, False),  # a finding of the batch is its files'
            (single, None, None, False),
            (single, "k", error, False),
        ]
        for unit, key, text, expected in cases:
            with self.subTest(unit=unit.file, key=key, text=text):
                self.assertEqual(tidy.goes_one_by_one(unit, key, text), expected)

    def test_findings_text(self):
        raw = (b"\x1b[1m/s/a.cpp:1:2: \x1b[0m\x1b[0;1;31merror: \x1b[0mbad [x]\n\n"
               b"3 warnings generated.\n1 warning and 2 errors generated.\n  int a;\n")
        self.assertEqual(tidy.findings_text(raw), "/s/a.cpp:1:2: error: bad [x]\n  int a;")
        self.assertEqual(tidy.findings_text(b"12 warnings generated.\n\n"), "")

    def test_a_header_finding_shows_once(self):
        header = "/s/h.hpp:4:1: error: bad [x]\n  code\n  ^"
        texts = [header + "\n/s/a.cpp:1:1: warning: other [y]", "Error while processing b\n" +
                 header, header]
        self.assertEqual(tidy.unique_blocks(texts),
                         header + "\n/s/a.cpp:1:1: warning: other [y]\nError while processing b\n")

    def test_search_dirs(self):
        verbose = ("Using built-in specs.\n"
                   '#include "..." search starts here:\n'
                   " /quoted/only\n"
                   "#include <...> search starts here:\n"
                   " /usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++\n"
                   " /usr/lib/gcc/x86_64-w64-mingw32/12-posix/include\n"
                   "End of search list.\n"
                   " COLLECT_GCC_OPTIONS='-v'\n")
        self.assertEqual(tidy.search_dirs(verbose),
                         ["/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++",
                          "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include"])

    def test_prune_spares_a_month(self):
        with tempfile.TemporaryDirectory() as cache:
            now = time.time()
            for name, days in [("fresh", 0), ("month", 30.9), ("old", 31.1)]:
                path = os.path.join(cache, name)
                open(path, "wb").close()
                os.utime(path, (now - days * 86400,) * 2)
            tidy.prune(cache)
            self.assertEqual(sorted(os.listdir(cache)), ["fresh", "month"])


if __name__ == "__main__":
    unittest.main()
