#!/usr/bin/env python3
"""clang-tidy with the root .clang-tidy over the src/ files of a build's compile_commands.json.

scripts/tidy BUILD_DIR [--windows]   (BUILD_DIR relative to the checkout)

Prints the findings and fails on any, or on no file to analyse; ends with how many files it
checked.
--windows: BUILD_DIR is the MinGW-w64 cross build (scripts/build-windows); clang parses it for
that target, against that compiler's own C++ and Windows headers. Only the files whose code
differs between the targets are analysed there (win32/, and files or their own headers that
test _WIN32 and the like); the Linux pass has seen the rest as the same text.

Files that share a command go in batches of ORVELVPN_TIDY_BATCH (8; 1 analyses each alone),
each one translation unit that includes them, so the Qt, standard and other headers they share
are parsed and matched once per batch, not once per file: that was five sixths of the matching
checks' time, and the whole pass takes half as long. A batch that does not preprocess or
compile as one is analysed file by file.

A unit is analysed again only when what clang sees of it changed: its key hashes its
preprocessed text (comments kept, so a NOLINT counts), its command, the .clang-tidy files and
the tools' versions, with the checkout's path taken out. A clean result leaves an empty marker
in the cache, a finding leaves nothing. ORVELVPN_JOBS units run at a time (one per core).
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

PROG = "scripts/tidy"
USAGE = "usage: scripts/tidy BUILD_DIR [--windows]"


class Failure(Exception):
    """A run that cannot go on, with the message for the user and the exit status."""

    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


# --- Which files, with which commands ----------------------------------------------------

# No output and no dependency files: -E must not touch the build's files.
WITH_ARG = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD"}

TARGET_MACRO = re.compile(r"\b(_WIN32|WIN32|_MSC_VER|__MINGW32__|__MINGW64__)\b")
QUOTED_INCLUDE = re.compile(r'#\s*include\s+"([^"]+)"')


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def differs_on_windows(path, src):
    """Whether a file's code is not the text the Linux pass checked: a win32/ file, or one
    that, or whose own headers, branch on the target. Analysing the others twice would double
    the cost on a small machine."""
    if "/win32/" in path:
        return True
    text = read_text(path)
    if TARGET_MACRO.search(text):
        return True
    for header in QUOTED_INCLUDE.findall(text):
        h = os.path.join(src, header)
        if os.path.isfile(h) and TARGET_MACRO.search(read_text(h)):
            return True
    return False


def command_of(entry):
    if "arguments" in entry:
        return entry["arguments"]
    command = entry["command"]
    # Without quotes or backslashes shlex would only split at white space, ten times slower.
    if any(c in command for c in "\"'\\"):
        return shlex.split(command)
    return command.split()


def derive_entries(db, src, clang, front, back, windows):
    """The database clang-tidy is given: src/ files only, clang as the compiler, the target's
    flags around the build's own."""
    entries = []
    for e in db:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if not path.startswith(src):
            continue
        if windows and not differs_on_windows(path, src):
            continue
        kept, skip = [], False
        for a in command_of(e)[1:]:
            if skip:
                skip = False
            elif a in WITH_ARG:
                skip = True
            elif a not in DROPPED:
                kept.append(os.path.normpath(os.path.join(e["directory"], a))
                            if a == e["file"] else a)
        entries.append({"directory": e["directory"], "file": path,
                        "arguments": [clang] + front + kept + back})
    return entries


def even_split(paths, batch):
    """At most `batch` paths a part, in as few parts as that allows, their sizes within one."""
    n = -(-len(paths) // batch)
    k, m = divmod(len(paths), n)
    return [paths[i * k + min(i, m):(i + 1) * k + min(i + 1, m)] for i in range(n)]


def plan_units(by_file, own_config, batch):
    """The files of each unit, in path order within groups that share one command (the file
    itself aside). A batch is analysed with the root .clang-tidy, so a file under a folder
    with a .clang-tidy of its own stays on its own, as does a file compiled more than once."""
    groups = {}
    for path in sorted(by_file):
        es = by_file[path]
        key = None
        if len(es) == 1 and es[0]["arguments"].count(path) == 1 and \
                not any(path.startswith(d) for d in own_config):
            key = (es[0]["directory"], tuple("\0" if a == path else a for a in es[0]["arguments"]))
        groups.setdefault(key or path, []).append(path)
    units = []
    for key, paths in groups.items():
        if isinstance(key, str) or batch == 1:
            units += [[p] for p in paths]
        else:
            units += even_split(paths, batch)
    return units


def batch_text(paths):
    return "".join('#include "%s" // NOLINT(bugprone-suspicious-include)\n' % p
                   for p in sorted(paths))


@dataclass
class Unit:
    file: str  # what clang-tidy is handed: a source file, or a batch file
    entries: list  # its compile commands
    parts: list = field(default_factory=list)  # a batch's files, as units of their own

    @property
    def is_batch(self):
        return bool(self.parts)


def make_units(entries, by_file, groups, batch_dir):
    """The units, longest first, and the database that names them. The batch file's name
    holds "UnifiedSource", which makes clang's static analyser treat the sources it includes
    as its own code, path-sensitive checks and all."""
    db = list(entries)
    units = []
    for i, paths in enumerate(groups):
        if len(paths) == 1:
            units.append(Unit(paths[0], by_file[paths[0]]))
            continue
        name = os.path.join(batch_dir, "UnifiedSource-%04d.cpp" % i)
        with open(name, "w", encoding="utf-8") as f:
            f.write(batch_text(paths))
        one = by_file[paths[0]][0]
        e = {"directory": one["directory"], "file": name,
             "arguments": [name if a == paths[0] else a for a in one["arguments"]]}
        db.append(e)
        units.append(Unit(name, [e], [Unit(p, by_file[p]) for p in sorted(paths)]))
    # The longest units (batches, and the window's files, with Qt) first: they take longest.
    units.sort(key=lambda u: (-len(u.parts), -max(len(e["arguments"]) for e in u.entries)))
    return units, db


# --- The key -------------------------------------------------------------------------------

def preprocess_command(entry):
    return entry["arguments"] + ["-E", "-C", "-o", "-"]


def record(unit):
    """What the key holds of a unit besides its preprocessed text: its file, and each
    command's folder and -E command. The layout is the one the keys have always hashed, so
    a warm cache stays warm."""
    fields = [unit.file]
    for e in unit.entries:
        fields += [e["directory"]] + preprocess_command(e) + [""]
    return b"\0".join(x.encode() for x in fields) + b"\0"


def normalise(data, root, work):
    """Paths of this checkout read as "@", and those of this run's own folder (the batch
    files) as "%", so another checkout or run finds the same keys."""
    return data.replace(root.encode(), b"@").replace(work.encode(), b"%")


class LineNormaliser:
    """normalise() over text that comes in pieces: whole lines only, since no path spans
    one, so that a path cut between two pieces is still found."""

    def __init__(self, sink, root, work):
        self.sink, self.root, self.work, self.rest = sink, root, work, b""

    def feed(self, data):
        data = self.rest + data
        cut = data.rfind(b"\n") + 1
        self.rest = data[cut:]
        if cut:
            self.sink(normalise(data[:cut], self.root, self.work))

    def close(self):
        self.sink(normalise(self.rest, self.root, self.work))
        self.rest = b""


def unit_key(unit, global_hex, root, work, preprocess):
    """The key of a unit, or None when one of its commands does not preprocess.
    preprocess(entry, feed) hands the command's -E output to feed as it comes, and says
    whether the command succeeded; the output is hashed while the preprocessor runs."""
    h = hashlib.sha256()
    h.update(global_hex.encode() + b"\n")
    h.update(normalise(record(unit), root, work))
    for e in unit.entries:
        lines = LineNormaliser(h.update, root, work)
        if not preprocess(e, lines.feed):
            return None
        lines.close()
    return h.hexdigest()


def global_digest(config_texts, tidy_version, clang_version):
    """Everything every key shares: the .clang-tidy files (root first) and the tools'
    versions."""
    h = hashlib.sha256()
    for text in config_texts:
        h.update(text)
    h.update(tidy_version)
    h.update(clang_version)
    return h.hexdigest()


# --- Results -------------------------------------------------------------------------------

ANSI_COLOUR = re.compile(r"\x1b\[[0-9;]*m")
NOISE = re.compile(r"[0-9]+ warnings? (and [0-9]+ errors? )?generated\.|")
FINDING = re.compile(r": (warning|error): ")


def findings_text(raw):
    """clang-tidy's output without colours, blank lines and its "N warnings generated"."""
    lines = ANSI_COLOUR.sub("", raw.decode(errors="replace")).split("\n")
    return "\n".join(line for line in lines if not NOISE.fullmatch(line))


def goes_one_by_one(unit, key, findings=None):
    """Whether a batch is not what its files are alone: it does not preprocess as one
    (winsock2.h must come before windows.h, and an earlier file of the batch brought the
    latter), or it does not compile as one (two files define the same internal name, say)."""
    if not unit.is_batch:
        return False
    return key is None or (findings is not None and "[clang-diagnostic-error]" in findings)


def unique_blocks(texts):
    """A finding in a header comes once for every unit that includes it: each once. A block
    is a finding's line and the lines that follow it up to the next one."""
    seen, out = set(), []
    for text in texts:
        block = []
        for line in text.split("\n"):
            if FINDING.search(line) and block:
                out.append(block)
                block = []
            block.append(line)
        out.append(block)
    shown = []
    for block in out:
        b = "\n".join(block)
        if b and b not in seen:
            seen.add(b)
            shown.append(b + "\n")
    return "".join(shown)


def search_dirs(verbose):
    """The #include <...> folders in a GCC's -v output."""
    dirs, inside = [], False
    for line in verbose.splitlines():
        if not inside:
            inside = line.startswith("#include <...>")
        elif line.startswith("End of search"):
            inside = False
        elif line.startswith(" "):
            dirs.append(line[1:])
    return dirs


# --- Running -------------------------------------------------------------------------------

class Children:
    """The tools this run started, so that a stop ends them too."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()
        self.stopping = False

    def run(self, cmd, cwd=None, merge=False, feed=None):
        """(status, stdout) of cmd, or with feed its status, stdout going to feed as it
        comes; stderr is dropped, or merged into stdout."""
        with self.lock:
            if self.stopping:
                raise Failure("%s: stopped" % PROG, 1)
            p = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT if merge else subprocess.DEVNULL)
            self.running.add(p)
        try:
            if feed is None:
                out, _ = p.communicate()
                return p.returncode, out
            with p.stdout:
                for data in iter(lambda: p.stdout.read1(1 << 20), b""):
                    feed(data)
            return p.wait()
        finally:
            with self.lock:
                self.running.discard(p)

    def stop(self):
        with self.lock:
            self.stopping = True
            for p in self.running:
                p.terminate()


def tool_output(cmd, what, raw=False):
    """A tool's answer: its stripped text, or (raw) its bytes as they came."""
    try:
        out = subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL,
                             capture_output=True).stdout
        return out if raw else out.decode(errors="replace").strip()
    except (OSError, subprocess.CalledProcessError) as e:
        raise Failure("%s: %s does not answer (%s): %s" % (PROG, what, " ".join(cmd), e), 1)


def windows_flags(cxx, clang):
    """The MinGW build's compiler says where its headers are; clang's builtin headers stand
    in for GCC's (intrinsics and the like, which only GCC parses)."""
    what = "the build's compiler"
    gcc_include = os.path.realpath(tool_output([cxx, "-print-file-name=include"], what))
    front = ["--target=" + tool_output([cxx, "-dumpmachine"], what), "-nostdinc"]
    try:
        verbose = subprocess.run([cxx, "-v", "-E", "-x", "c++", os.devnull],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True).stderr
    except OSError as e:
        raise Failure("%s: %s does not answer (%s): %s" % (PROG, what, cxx, e), 1)
    resource = tool_output([clang, "-print-resource-dir"], "clang")
    back = []
    for d in search_dirs(verbose):
        d = os.path.realpath(d)
        if d == gcc_include:
            back += ["-isystem", os.path.join(resource, "include")]
        elif d != gcc_include + "-fixed":
            back += ["-isystem", d]
    return front, back


@dataclass
class Outcome:
    kind: str  # "cached", "clean", "split" (goes one by one) or "finding"
    text: str = ""


class Analysis:
    def __init__(self, root, work, tidy, cache, global_hex, children):
        self.root, self.work, self.tidy, self.cache = root, work, tidy, cache
        self.global_hex, self.children = global_hex, children

    def preprocess(self, entry, feed):
        try:
            return self.children.run(preprocess_command(entry), cwd=entry["directory"],
                                     feed=feed) == 0
        except OSError:
            return False

    def analyse(self, unit):
        key = unit_key(unit, self.global_hex, self.root, self.work, self.preprocess)
        if goes_one_by_one(unit, key):
            return Outcome("split")
        marker = key and os.path.join(self.cache, key)
        if marker and os.path.exists(marker):
            # Touched, so that the month-old sweep spares it.
            with open(marker, "ab"):
                pass
            os.utime(marker)
            return Outcome("cached")
        # A batch file lies outside the checkout: the checkout's settings are named for it.
        opts = ["--config-file=" + os.path.join(self.root, ".clang-tidy")] if unit.is_batch else []
        cmd = [self.tidy, "-p", os.path.join(self.work, "db"), "--quiet"] + opts + [unit.file]
        status, raw = self.children.run(cmd, cwd=self.root, merge=True)
        text = findings_text(raw)
        if goes_one_by_one(unit, key, text):
            return Outcome("split")
        if status == 0 and not text:
            if marker:
                # An empty marker: nothing in it can be half written.
                open(marker, "wb").close()
            return Outcome("clean")
        return Outcome("finding",
                       text or "clang-tidy failed on %s (status %d)" % (unit.file, status))


def run_all(units, analysis, jobs, root):
    """Analyses every unit, jobs at a time, a batch's files on their own when it splits.
    Returns (findings in plan order, how many top-level units the cache knew clean)."""
    findings, cached = {}, 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        pending = {pool.submit(analysis.analyse, u): ((n,), u) for n, u in enumerate(units)}
        try:
            while pending:
                done, _ = concurrent.futures.wait(
                    pending, return_when=concurrent.futures.FIRST_COMPLETED)
                for f in done:
                    place, unit = pending.pop(f)
                    try:
                        outcome = f.result()
                    except (OSError, Failure) as e:
                        outcome = Outcome("finding", "%s: could not analyse %s: %s" %
                                          (PROG, unit.file, e))
                    if outcome.kind == "cached" and len(place) == 1:
                        cached += 1
                    elif outcome.kind == "finding":
                        findings[place] = outcome.text
                    elif outcome.kind == "split":
                        # Said, since it costs the time batches save.
                        names = " ".join(os.path.relpath(p.file, root) for p in unit.parts)
                        print("%s: a batch does not build as one, its files go one by one: %s" %
                              (PROG, names), file=sys.stderr, flush=True)
                        for j, part in enumerate(unit.parts):
                            pending[pool.submit(analysis.analyse, part)] = (place + (j,), part)
        except BaseException:
            analysis.children.stop()
            pool.shutdown(cancel_futures=True)
            raise
    return [findings[p] for p in sorted(findings)], cached


def prune(cache, days=30):
    """Markers not hit for a month belong to sources long gone."""
    limit = time.time() - (days + 1) * 86400
    for folder, _, names in os.walk(cache):
        for name in names:
            path = os.path.join(folder, name)
            try:
                if os.lstat(path).st_mtime <= limit:
                    os.remove(path)
            except FileNotFoundError:
                pass  # another run swept it first


def checkout_root():
    """The checkout as the shell spells it, when it was run from there (the wrapper cds to
    it), so that its paths match the compile database's."""
    root = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    pwd = os.environ.get("PWD", "")
    if os.path.isabs(pwd) and os.path.isdir(pwd) and os.path.samefile(pwd, root):
        return pwd
    return root


def int_setting(name, default):
    value = os.environ.get(name) or str(default)
    try:
        n = int(value)
    except ValueError:
        raise Failure("%s: %s must be a whole number, not %r" % (PROG, name, value))
    return n


def is_entry(e):
    if not isinstance(e, dict) or not isinstance(e.get("directory"), str) or \
            not isinstance(e.get("file"), str):
        return False
    if "arguments" in e:
        args = e["arguments"]
        return isinstance(args, list) and bool(args) and all(isinstance(a, str) for a in args)
    return isinstance(e.get("command"), str) and bool(e["command"].strip())


def load_database(path):
    try:
        with open(path, encoding="utf-8") as f:
            db = json.load(f)
    except FileNotFoundError:
        raise Failure("%s: no %s" % (PROG, path))
    except (OSError, ValueError) as e:
        raise Failure("%s: %s cannot be read: %s" % (PROG, path, e))
    if not isinstance(db, list) or not all(map(is_entry, db)):
        raise Failure("%s: %s is not a compile database (a list of directory, file and "
                      "arguments or command)" % (PROG, path))
    return db


def main(argv):
    if len(argv) not in (1, 2) or argv[0] in ("", "-h", "--help"):
        raise Failure(USAGE)
    if len(argv) == 2 and argv[1] != "--windows":
        raise Failure("%s: unknown option %s" % (PROG, argv[1]))
    windows = len(argv) == 2
    root = checkout_root()
    os.chdir(root)
    if not os.path.isdir(argv[0]):
        raise Failure("%s: no build directory %s" % (PROG, argv[0]))
    build = os.path.abspath(argv[0])
    db_path = os.path.join(build, "compile_commands.json")
    db = load_database(db_path)

    # clang from the same LLVM as clang-tidy both preprocesses for the key and parses for the
    # checks (with the resource directory clang-tidy uses), so the key covers what is checked.
    found = shutil.which("clang-tidy")
    if not found:
        raise Failure("%s: no clang-tidy on PATH" % PROG, 1)
    tidy = os.path.realpath(found)
    clang = os.path.join(os.path.dirname(tidy), "clang++")
    if not os.access(clang, os.X_OK):
        raise Failure("%s: no %s beside %s" % (PROG, clang, tidy), 1)
    # Asked now, to be ready when the keys need them.
    asking = concurrent.futures.ThreadPoolExecutor(max_workers=2)
    versions = [asking.submit(tool_output, [t, "--version"], n, True)
                for t, n in ((tidy, "clang-tidy"), (clang, "clang"))]
    asking.shutdown(wait=False)
    batch = max(1, int_setting("ORVELVPN_TIDY_BATCH", 8))
    jobs = int_setting("ORVELVPN_JOBS", len(os.sched_getaffinity(0)))
    if jobs < 1:
        raise Failure("%s: ORVELVPN_JOBS must be 1 or more" % PROG)

    src = os.path.join(root, "src") + os.sep
    try:
        front, back = [], []
        if windows:
            if not db:
                raise Failure("%s: %s names no file to analyse" % (PROG, db_path), 1)
            front, back = windows_flags(command_of(db[0])[0], clang)
        entries = derive_entries(db, src, clang, front, back, windows)
    except ValueError as e:  # a command shlex cannot split
        raise Failure("%s: %s holds a command that cannot be read: %s" % (PROG, db_path, e))
    except OSError as e:
        raise Failure("%s: %s names a file that cannot be read: %s" % (PROG, db_path, e), 1)
    if not entries:
        raise Failure("%s: %s names no file of src/%s to analyse" %
                      (PROG, db_path, " whose code differs on Windows" if windows else ""), 1)
    by_file = {}
    for e in entries:
        by_file.setdefault(e["file"], []).append(e)
    configs = []
    own_config = []
    for folder, dirs, names in os.walk(src.rstrip(os.sep)):
        dirs.sort()
        if ".clang-tidy" in names:
            own_config.append(folder + os.sep)
            configs.append(os.path.join(folder, ".clang-tidy"))
    groups = plan_units(by_file, own_config, batch)

    cache = os.path.join(os.environ.get("ORVELVPN_CACHE_DIR") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
        "orvelvpn"), "tidy")
    os.makedirs(cache, exist_ok=True)
    prune(cache)

    config_texts = []
    for path in [os.path.join(root, ".clang-tidy")] + sorted(configs):
        with open(path, "rb") as f:
            config_texts.append(f.read())
    global_hex = global_digest(config_texts, versions[0].result(), versions[1].result())

    with tempfile.TemporaryDirectory(prefix="orvelvpn-tidy-") as work:
        os.mkdir(os.path.join(work, "batch"))
        os.mkdir(os.path.join(work, "db"))
        units, tidy_db = make_units(entries, by_file, groups, os.path.join(work, "batch"))
        with open(os.path.join(work, "db", "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(tidy_db, f, indent=1)
        analysis = Analysis(root, work, tidy, cache, global_hex, Children())
        findings, cached = run_all(units, analysis, jobs, root)

    if findings:
        sys.stdout.write(unique_blocks(findings))
        return 1
    print("%s: %d files of src/ clean, in %d units, %d of them known clean from the cache" %
          (PROG, len(by_file), len(units), cached))
    return 0


def on_term(signum, frame):
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_term)
    try:
        sys.exit(main(sys.argv[1:]))
    except Failure as e:
        print(e, file=sys.stderr)
        sys.exit(e.status)
    except KeyboardInterrupt:
        sys.exit(130)
