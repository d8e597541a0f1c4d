#!/usr/bin/env python3
"""Crash safety through the real program: vorlan tracks a fixture repository that the test keeps
editing, and is killed with SIGKILL at a random moment of its start-up, of a snapshot, of a repack
of its packs or of an upload to the loopback test backend; then it starts again on the same
storage and state file. After every kill:

- a copy of the shadow repository, with HEAD on the snapshot reference and the blob stores and
  the fixture's objects as alternates, passes `git fsck --full --strict` (fsck.hasDotgit=warn),
  and every snapshot head seen before the kill is still reachable from the head;
- the codebase UUID state file parses and keeps every UUID handed out;
- the restart answers, its start-up snapshot equals `git add -A && git write-tree` of the fixture
  in a fresh git dir with the program's built-in excludes, nothing is left in the codebase's
  staging directory, an edit and a snapshot move the head, and a flushed upload reaches the
  server whole (length and SHA-256 of what it reassembled, `git index-pack` accepts it) with the
  registration mark on the head;
- after the restart's clean exit, no lock file other than the program's long-lived ones remains
  in what it opened.

Each run's kill point (phase, moment, what had answered, what the storage shows) and the checks
made after it go to standard output.

Usage: crash_test.py PATH_TO_VORLAN [unittest arguments]
Environment: VORLAN_CRASH_RUNS (kills, default 50), VORLAN_CRASH_SEED (random choices).
"""
import ast
import glob
import hashlib
import json
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_test as st  # noqa: E402
from upload_test import Backend  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

RUNS = int(os.environ.get("VORLAN_CRASH_RUNS", "50"))
SEED = int(os.environ.get("VORLAN_CRASH_SEED", str(random.SystemRandom().randrange(1 << 32))))
HEAD_REF = "refs/quokka/snapshots/head"
MARK_REF = "refs/quokka/snapshots/last-registered"
PHASES = ("start-up", "snapshot", "repack", "upload")
CREDENTIALS = {"authToken": "token-1", "requestHeaders": {"x-test": "crash"}}
CHUNK = 2048  # small chunks, so that a kill can fall between two of them
# Lock files the program keeps for its whole life and takes with advisory locks: their presence
# blocks nothing.
LONG_LIVED_LOCKS = re.compile(r"(^|/)(manager|init|baseline|maintenance)\.lock$")
HEX40 = re.compile(r"^[0-9a-f]{40}$")
NAMES = {1: "initialize", 2: "apply", 3: "snapshot", 4: "trigger_upload"}


def log(text):
    print(text, flush=True)


def default_patterns():
    """The program's built-in exclude patterns, read from the source that defines them."""
    with open(os.path.join(SOURCE_DIR, "src", "scan", "ignore_defaults.cc")) as f:
        source = f.read()
    body = source.split("kDefaultIgnorePatterns =", 1)[1].split(";", 1)[0]
    return "".join(ast.literal_eval(s) for s in re.findall(r'"(?:[^"\\]|\\.)*"', body))


def read_ref(repo, name):
    """A reference of a shadow repository as its files say, or None."""
    try:
        with open(os.path.join(repo, name)) as f:
            value = f.read().strip()
            return value if HEX40.match(value) else None
    except FileNotFoundError:
        pass
    try:
        with open(os.path.join(repo, "packed-refs")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[1] == name:
                    return parts[0]
    except FileNotFoundError:
        pass
    return None


def files_under(root, suffix):
    found = []
    for d, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(d, n), root) for n in names if n.endswith(suffix)]
    return sorted(found)


class Fixture:
    """The working tree the program tracks: a git repository with ignored files of both kinds
    (its own .gitignore and the program's defaults), an executable and a symbolic link, edited in
    bursts of random changes with an occasional commit."""

    def __init__(self, env, path, rng):
        self.env, self.path, self.rng = env, path, rng
        os.makedirs(path)
        env.git(path, "init", "-q")
        # No automatic gc: it would prune loose objects while fsck reads them as alternates.
        env.git(path, "config", "gc.auto", "0")
        self.files = []
        for d in range(40):
            for i in range(15):
                self.write("src%02d/f%03d.txt" % (d, i), "line %d of %d\n" % (i, d) * (1 + i % 7))
        self.write(".gitignore", "*.log\nbuild/\n")
        for rel in ("app.log", "build/out.o", ".env.local", "cache.tmp", "src00/x.bak"):
            with open(self.full(rel), "w") as f:
                f.write("ignored\n")
        self.write("run.sh", "#!/bin/sh\necho hi\n")
        os.chmod(self.full("run.sh"), 0o755)
        os.symlink("src00/f000.txt", self.full("link"))
        env.git(path, "add", "-A")
        env.git(path, "commit", "-q", "-m", "first")
        self.made = 0

    def full(self, rel):
        p = os.path.join(self.path, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def write(self, rel, text):
        with open(self.full(rel), "w") as f:
            f.write(text)
        if rel not in self.files:
            self.files.append(rel)

    def edit(self, count):
        """`count` random changes: appends, new files, removals, renames, mode flips."""
        for _ in range(count):
            op = self.rng.random()
            rel = self.rng.choice(self.files)
            if op < 0.5:
                with open(self.full(rel), "a") as f:
                    f.write("edit %d\n" % self.rng.randrange(1 << 30))
            elif op < 0.7 or len(self.files) < 100:
                self.made += 1
                self.write("src%02d/new%05d.txt" % (self.rng.randrange(40), self.made),
                           "new %d\n" % self.made)
            elif op < 0.85:
                os.unlink(self.full(rel))
                self.files.remove(rel)
            elif op < 0.95:
                self.made += 1
                to = "src%02d/moved%05d.txt" % (self.rng.randrange(40), self.made)
                os.rename(self.full(rel), self.full(to))
                self.files[self.files.index(rel)] = to
            else:
                mode = os.stat(self.full(rel)).st_mode
                os.chmod(self.full(rel), mode ^ 0o100)
        if self.rng.random() < 0.2:
            self.env.git(self.path, "add", "-A")
            self.env.git(self.path, "commit", "-q", "-m", "edit")


class Program(st.Session):
    """One run of the program; answers are collected as they arrive."""

    def __init__(self, env):
        super().__init__(env)
        self.answers = {}

    def collect_until(self, deadline, want=None):
        """Reads answers until `deadline` (monotonic seconds) or the answer to `want`."""
        while want not in self.answers:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.p.stdout], [], [], left)
            if not ready:
                return
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                return
            self.buf += chunk
            while len(self.buf) >= 4:
                n = int.from_bytes(self.buf[:4], "big")
                if len(self.buf) < 4 + n:
                    break
                body = json.loads(self.buf[4 : 4 + n])
                self.buf = self.buf[4 + n :]
                self.answers[body["id"]] = body

    def answer(self, id_):
        """Waits for the answer of request `id_`."""
        self.collect_until(time.monotonic() + st.TIMEOUT, id_)
        if id_ not in self.answers:
            raise AssertionError("no answer to %d: %s" % (id_, self.p.stderr.read()))
        return self.answers[id_]

    def call(self, id_, method, params):
        self.send(id_, method, params)
        return self.answer(id_)


class CrashSafety(unittest.TestCase):
    # A failed comparison shows the program's whole standard error (a sanitizer's report).
    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorlan-crash-")
        self.rng = random.Random(SEED)
        self.env = st.Env(self.tmp)
        self.base = os.path.join(self.tmp, "data", "snapshots")
        self.state = os.path.join(self.tmp, "state", "uuids.json")
        self.backend = Backend()
        self.fixture = Fixture(self.env, os.path.join(self.tmp, "fixture"), self.rng)
        self.oracle = os.path.join(self.tmp, "oracle.git")
        self.env.git(self.tmp, "init", "-q", "--bare", self.oracle)
        with open(os.path.join(self.oracle, "info", "exclude"), "w") as f:
            f.write(default_patterns())
        self.programs = []
        self.uuids = {}  # (path, kind) -> UUID the program answered
        self.tips = []  # every snapshot head seen so far
        self.durations = {phase: [] for phase in PHASES}
        self.uploads = 0

    def tearDown(self):
        for p in self.programs:
            p.kill()
        self.backend.stop()
        self.backend.p.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # The program.

    def start(self):
        p = Program(self.env)
        self.programs.append(p)
        p.send(1, "initialize", {"authId": "user-1", "codebaseUuidStatePath": self.state,
                                 "snapshotsBaseDir": self.base, "environment": 1,
                                 "backendUrl": self.backend.http})
        return p

    def apply(self, p, id_, extra=None):
        codebases = [[self.fixture.path, 1]] + ([[extra, 1]] if extra else [])
        p.send(id_, "apply_codebase_specs", {"codebases": codebases})

    def note_uuids(self, answer):
        self.assertTrue(answer["ok"], answer)
        for t in answer["result"]["state"]["tracked"]:
            key = (t["path"], t["kind"])
            self.assertEqual(self.uuids.setdefault(key, t["codebaseUuid"]), t["codebaseUuid"])

    @property
    def uuid(self):
        return self.uuids[(self.fixture.path, 1)]

    @property
    def shadow(self):
        return os.path.join(self.base, "codebases", self.uuid)

    def window(self, phase):
        """The span after a phase's request in which the kill falls: a little more than the
        phase took lately (the median of its last five)."""
        recent = sorted(self.durations[phase][-5:])
        if phase == "repack":
            # Measured once, on fewer packs than a killed run may find: a wider span.
            return max(recent[0] * 3, 0.02)
        return max(recent[len(recent) // 2] * 1.2 if recent else 0.05, 0.005)

    # Storage as git sees it.

    def view(self):
        """A git-readable copy of the shadow repository. The program may be running (its
        repack lanes write and delete packs meanwhile): temporary files are left out, a file that
        vanishes under the copy makes it start again, and a pack missing either half is dropped,
        as git itself would not use it."""
        view = os.path.join(self.tmp, "view.git")
        for attempt in range(20):
            shutil.rmtree(view, ignore_errors=True)
            try:
                shutil.copytree(self.shadow, view, symlinks=True,
                                ignore=shutil.ignore_patterns(".tmp*", "*.lock"))
                break
            except (shutil.Error, FileNotFoundError):
                if attempt == 19:
                    raise
        pack_dir = os.path.join(view, "objects", "pack")
        if os.path.isdir(pack_dir):
            names = set(os.listdir(pack_dir))
            for name in names:
                stem, ext = os.path.splitext(name)
                other = stem + (".idx" if ext == ".pack" else ".pack")
                if ext in (".pack", ".idx") and other not in names:
                    os.unlink(os.path.join(pack_dir, name))
        # Detached: fsck wants a symbolic HEAD under refs/heads/.
        with open(os.path.join(view, "HEAD"), "w") as f:
            f.write((read_ref(view, HEAD_REF) or "0" * 40) + "\n")
        alternates = glob.glob(os.path.join(self.base, "*", "*", "objects"))
        alternates.append(os.path.join(self.fixture.path, ".git", "objects"))
        os.makedirs(os.path.join(view, "objects", "info"), exist_ok=True)
        with open(os.path.join(view, "objects", "info", "alternates"), "w") as f:
            f.write("".join(a + "\n" for a in alternates if a != os.path.join(view, "objects")))
        return view

    def git_in(self, repo, *args):
        return self.env.git(self.tmp, "--git-dir=" + repo, *args).decode()

    def worktree_entries(self, repo, tree):
        """The root entries of a tree but the captured `.git`."""
        lines = self.git_in(repo, "ls-tree", tree).splitlines()
        return [line for line in lines if not line.endswith("\t.git")]

    def oracle_tree(self):
        index = os.path.join(self.oracle, "index")
        if os.path.exists(index):
            os.unlink(index)
        at = ["--git-dir=" + self.oracle, "--work-tree=" + self.fixture.path]
        self.env.git(self.fixture.path, *at, "add", "-A")
        return self.env.git(self.fixture.path, *at, "write-tree").decode().strip()

    def packs(self):
        shadow = files_under(os.path.join(self.shadow, "objects", "pack"), ".idx")
        blobs = []
        for store in glob.glob(os.path.join(self.base, "*", "*", "objects", "pack")):
            blobs += files_under(store, ".idx")
        return shadow, blobs

    def backdate_packs(self):
        """Makes every pack old enough for the repack lanes, which run once the start-up pass is
        done, to merge it."""
        old = time.time() - 3600
        for d in [os.path.join(self.shadow, "objects", "pack")] + glob.glob(
                os.path.join(self.base, "*", "*", "objects", "pack")):
            for name in os.listdir(d):
                os.utime(os.path.join(d, name), (old, old))

    def lock_files(self):
        found = files_under(self.base, ".lock")
        state_dir = os.path.dirname(self.state)
        found += [os.path.join("state", n) for n in files_under(state_dir, ".lock")]
        return found

    def chunked_uploads(self, upload_id):
        """Forgets the server's records; its next uploads take chunks of CHUNK bytes."""
        self.backend.reset()
        self.backend.rule("CreatePackfileUpload", {
            "create": {"uploadRequired": {"uploadId": upload_id, "chunkSize": CHUNK}}})

    # The checks.

    def check_after_kill(self, tip_before_kill):
        checks = []
        view = self.view()
        fsck = subprocess.run(["git", "-c", "fsck.hasDotgit=warn", "--git-dir=" + view, "fsck",
                               "--full", "--strict", "--no-progress"],
                              cwd=self.tmp, env=self.env.vars, capture_output=True)
        self.assertEqual(fsck.returncode, 0, fsck.stdout.decode() + fsck.stderr.decode())
        checks.append("fsck --full --strict passes")
        if tip_before_kill:
            self.tips.append(tip_before_kill)
        reachable = set(self.git_in(view, "rev-list", HEAD_REF).split())
        lost = [t for t in self.tips if t not in reachable]
        self.assertEqual(lost, [], "snapshot heads lost by the kill")
        checks.append("%d heads seen before still reachable (%d commits)"
                      % (len(set(self.tips)), len(reachable)))
        mark = read_ref(view, MARK_REF)
        if mark:
            self.assertIn(mark, reachable, "the registration mark left the chain")
        with open(self.state, "rb") as f:
            state = json.loads(f.read())
        self.assertEqual(set(state), {"version", "mappings"})
        self.assertEqual(state["version"], 1)
        kept = {(m["path"], m["kind"]): m["codebaseUuid"] for m in state["mappings"]}
        for key, uuid in self.uuids.items():
            self.assertEqual(kept.get(key), uuid, "UUID of %s lost" % (key,))
        self.assertEqual(len(set(kept.values())), len(kept))
        for uuid in kept.values():
            self.assertRegex(uuid, st.UUID4)
        checks.append("state file parses and keeps %d UUIDs" % len(self.uuids))
        return checks

    def restart(self, run):
        """The run after a kill: start-up, a snapshot, a flushed upload, a clean exit."""
        checks = []
        began = time.monotonic()
        p = self.start()
        self.apply(p, 2)
        self.assertTrue(p.answer(1)["ok"], p.answers[1])
        answer = p.answer(2)
        self.durations["start-up"].append(time.monotonic() - began)
        self.note_uuids(answer)
        self.assertEqual(answer["result"]["rejected"], [])
        staging = os.path.join(self.shadow, "staging")
        left = os.listdir(staging) if os.path.isdir(staging) else []
        self.assertEqual(left, [], "staging not cleared once the engine is open")
        checks.append("restart answers; staging empty")

        head = read_ref(self.shadow, HEAD_REF)
        expected = self.oracle_tree()
        # The restarted program's lanes may merge packs while the copy is made; a copy caught
        # between a new pack and the removal of the old ones is made again.
        for attempt in range(20):
            view = self.view()
            try:
                got = self.worktree_entries(view, HEAD_REF)
                break
            except AssertionError:  # git could not read the copy
                if attempt == 19:
                    raise
        want = self.git_in(self.oracle, "ls-tree", expected).splitlines()
        if got != want:
            self.fail("start-up snapshot differs from git write-tree %s:\n%s\n--- git:\n%s"
                      % (expected, "\n".join(got), "\n".join(want)))
        checks.append("start-up snapshot = git write-tree %s" % expected[:12])

        self.fixture.edit(8)
        began = time.monotonic()
        answer = p.call(3, "snapshot", {"reason": {"type": "MANUAL"}})
        self.durations["snapshot"].append(time.monotonic() - began)
        self.assertEqual(answer, {"id": 3, "ok": True, "result": {}})
        new_head = read_ref(self.shadow, HEAD_REF)
        self.assertNotEqual(new_head, head, "a snapshot after an edit did not move the head")
        self.tips.append(new_head)
        checks.append("snapshot after an edit moves the head")

        self.chunked_uploads("up-%d" % run)
        began = time.monotonic()
        answer = p.call(4, "flush_pending_uploads", CREDENTIALS)
        self.durations["upload"].append(time.monotonic() - began)
        self.assertEqual(answer, {"id": 4, "ok": True, "result": {}})
        calls = self.backend.calls()
        creates = [c for c in calls if c["method"] == "CreatePackfileUpload"]
        completes = [c for c in calls if c["method"] == "CompletePackfileUpload"]
        self.assertEqual((len(creates), len(completes)), (1, 1), [c["method"] for c in calls])
        metadata = creates[0]["request"]["metadata"]
        stored = completes[0]["answer"]["stored"]
        with open(stored, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), int(metadata["size"]))
        self.assertEqual(hashlib.sha256(data).hexdigest(), metadata["sha256"])
        self.assertTrue(completes[0]["answer"]["verified"])
        subprocess.run(["git", "index-pack", "-o", stored[:-5] + ".idx", stored], check=True,
                       cwd=self.tmp, env=self.env.vars, capture_output=True)
        chunks = sum(1 for c in calls if c["method"] == "UploadPackfileChunk")
        self.assertEqual(read_ref(self.shadow, MARK_REF), new_head, "mark not on the head")
        self.uploads += 1
        checks.append("upload whole (%d bytes, %d chunks, sha256 and index-pack pass); mark = head"
                      % (len(data), chunks))

        p.send(5, "shutdown", {})
        self.assertEqual(p.answer(5), {"id": 5, "ok": True, "result": {}})
        code, errors = p.finish()
        self.assertEqual((code, errors), (0, b""))
        # A killed start-up may have been adding an extra codebase, which the restart does not
        # track: its shadow repository keeps what the kill left until that codebase is opened
        # again (opening it removes the stale locks). Only what the restart opened counts.
        mine = os.path.join("codebases", self.uuid) + os.sep
        stale = [f for f in self.lock_files() if not LONG_LIVED_LOCKS.search(f)
                 and (not f.startswith("codebases" + os.sep) or f.startswith(mine))]
        self.assertEqual(stale, [], "lock files left after a clean exit")
        checks.append("clean exit, no stale lock")
        return checks

    # The killed run of each phase; each returns what happened before the kill.

    def killed_run(self, run, phase):
        extra = None
        before = self.packs()
        if phase == "start-up":
            extra = os.path.join(self.tmp, "extra", "e%03d" % run)
            os.makedirs(extra)
            with open(os.path.join(extra, "a.txt"), "w") as f:
                f.write("extra %d\n" % run)
        if phase == "repack":
            self.backdate_packs()
        self.fixture.edit(10)
        p = self.start()
        self.apply(p, 2, extra)
        sent = {"start-up": time.monotonic()}
        self.fixture.edit(5)
        if phase in ("snapshot", "repack", "upload"):
            p.answer(2)
            sent["repack"] = time.monotonic()
            if phase == "repack":
                before = self.packs()  # the start-up pass's pack included
        if phase in ("snapshot", "upload"):
            self.fixture.edit(20)
            reason = {"type": "AGENT_REQUEST_END", "requestId": "r%d" % run}
            p.send(3, "snapshot", {"reason": reason})
            sent["snapshot"] = time.monotonic()
            self.fixture.edit(3)
        if phase == "upload":
            p.answer(3)
            self.chunked_uploads("killed-%d" % run)
            p.send(4, "trigger_upload", CREDENTIALS)
            sent["upload"] = time.monotonic()
        window = self.window(phase)
        delay = self.rng.uniform(0, window)
        p.collect_until(sent[phase] + delay)
        tip = read_ref(self.shadow, HEAD_REF) if self.uuids else None
        p.p.kill()
        p.p.wait()
        for id_, a in p.answers.items():
            if a["ok"] and "state" in a.get("result", {}) and id_ == 2:
                self.note_uuids(a)
        after = self.packs()
        staging = os.path.join(self.shadow, "staging")
        staged = os.listdir(staging) if os.path.isdir(staging) else []
        gone = [len(set(b) - set(a)) for b, a in zip(before, after)]
        made = [len(set(a) - set(b)) for b, a in zip(before, after)]
        point = ("kill %d/%d: %s, %.1f ms after its request (window %.1f ms); answered %s; "
                 "head %s; packs gone/new: shadow %d/%d, blobs %d/%d"
                 % (run, RUNS, phase, delay * 1000, window * 1000,
                    [NAMES[i] for i in sorted(p.answers)], tip[:12] if tip else None,
                    gone[0], made[0], gone[1], made[1]))
        if phase == "upload":
            methods = [c["method"] for c in self.backend.calls()]
            point += "; server saw " + (", ".join(
                "%s x%d" % (m, methods.count(m)) for m in dict.fromkeys(methods)) or "nothing")
        stale = [f for f in self.lock_files() if not LONG_LIVED_LOCKS.search(f)]
        point += "; staged files %d; other lock files %s" % (len(staged), stale)
        p.kill()
        return tip, point

    def calibrate_repack(self):
        """How long the repack lanes take after the start-up pass: packs are made and backdated,
        the program starts, and the shadow repository's pack list is watched until a merge has
        removed packs (the files are the only sign a repack leaves)."""
        p = self.start()
        self.apply(p, 2)
        p.answer(2)
        for i in range(4):
            self.fixture.edit(3)
            self.assertTrue(p.call(10 + i, "snapshot", {"reason": {"type": "MANUAL"}})["ok"])
        p.send(20, "shutdown", {})
        p.answer(20)
        self.assertEqual(p.finish(), (0, b""))
        self.backdate_packs()
        before = set(self.packs()[0])
        p = self.start()
        self.apply(p, 2)
        p.answer(2)
        began = time.monotonic()
        deadline = began + st.TIMEOUT
        while before <= set(self.packs()[0]):
            self.assertLess(time.monotonic(), deadline, "no repack after the start-up pass")
            os.sched_yield()
        self.durations["repack"].append(time.monotonic() - began)
        p.send(3, "shutdown", {})
        p.answer(3)
        self.assertEqual(p.finish(), (0, b""))

    def test_kills_at_random_moments(self):
        log("seed %d (VORLAN_CRASH_SEED), %d kills (VORLAN_CRASH_RUNS)" % (SEED, RUNS))
        # A first life with no kill: the codebase's UUID, the first upload, the phases' times.
        log("first run: " + "; ".join(self.restart(0)))
        self.calibrate_repack()
        log("a repack ends %.1f ms after the start-up pass" % (self.durations["repack"][0] * 1000))
        began = time.monotonic()
        for run in range(1, RUNS + 1):
            phase = PHASES[(run - 1) % len(PHASES)]
            tip, point = self.killed_run(run, phase)
            log(point)
            checks = self.check_after_kill(tip)
            checks += self.restart(run)
            log("  checked: " + "; ".join(checks))
        log("%d kills in %.1f s; %d uploads verified" % (RUNS, time.monotonic() - began,
                                                          self.uploads))


if __name__ == "__main__":
    st.VORLAN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
