#!/usr/bin/env python3
"""Lock and temporary files of the storage through the real program:

- two programs on one codebase (two editor windows on one folder: one storage root, one UUID
  state file), one of them stopped inside a reference move, its lock file written and not yet
  renamed, while the other opens the codebase: every snapshot answered "ok" stays on the history
  chain and `git fsck` is clean;
- a program killed while it writes the packs of a first snapshot leaves temporary packs; the
  next start removes them;
- a named pipe, a directory or a symbolic link in the place of the storage root's "manager.lock":
  "initialize" is answered with an error, said once on standard error, and the program ends at
  the end of its input; an empty directory there is removed.

A reference move is stopped through the test hook VORLAN_TEST_REF_MOVE_PAUSE: with its lock file
written, the move opens the named pipe that variable names and reads it to its end, so the test
knows the moment the move stops (its own open of the pipe for writing returns) and lets it go on
by closing its end. HOME, XDG_CONFIG_HOME and git's configuration are isolated (service_test.Env).

Usage: two_process_test.py PATH_TO_VORLAN [unittest arguments]
"""
import ctypes
import glob
import hashlib
import json
import os
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_test as st  # noqa: E402

HEAD_REF = "refs/quokka/snapshots/head"
PAUSE_VARIABLE = "VORLAN_TEST_REF_MOVE_PAUSE"
MANUAL = {"reason": {"type": "MANUAL"}}


class ProgramEnv:
    """The isolated environment of one program, with its own variables beside the shared ones."""

    def __init__(self, env, **extra):
        self.vars = dict(env.vars, **extra)


class Pause:
    """A named pipe a program's reference moves stop on (see the module text). An opener thread
    waits for a move to open the pipe; reached() tells when one did, release() lets it go on.
    Once a move has stopped the pipe is removed, so that the program's later moves go through."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self.writer = None
        self.reached_r, self.reached_w = os.pipe()
        self.thread = threading.Thread(target=self._open, daemon=True)
        self.thread.start()

    def _open(self):
        self.writer = os.open(self.path, os.O_WRONLY)  # returns once a move opened the pipe
        os.write(self.reached_w, b"x")

    def reached(self, timeout=st.TIMEOUT):
        ready, _, _ = select.select([self.reached_r], [], [], timeout)
        if ready:
            os.unlink(self.path)
        return bool(ready)

    def release(self):
        if self.writer is None and self.thread.is_alive():
            # No move stopped: a reader of our own lets the opener through.
            reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self.thread.join()
            os.close(reader)
            os.unlink(self.path)
        self.thread.join()
        os.close(self.writer)
        os.close(self.reached_r)
        os.close(self.reached_w)


class CreatedFiles:
    """inotify on one directory: the names created in it, as they come (libc through ctypes)."""

    IN_CREATE = 0x100

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.pending = []

    def next(self, timeout=st.TIMEOUT):
        while not self.pending:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                return None
            data = os.read(self.fd, 65536)
            at = 0
            while at < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16 : at + 16 + length].rstrip(b"\0").decode()
                self.pending.append(name)
                at += 16 + length
        return self.pending.pop(0)

    def close(self):
        os.close(self.fd)


def store_key(canonical):
    """The store key of a canonical working-tree path: a version-8 UUID from SHA-256."""
    b = bytearray(hashlib.sha256(b"codebase-snapshot:" + canonical.encode()).digest()[:16])
    b[6] = (b[6] & 0x0F) | 0x80
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def read_ref(repo, name):
    try:
        with open(os.path.join(repo, name)) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def temporaries(pack_dirs):
    found = []
    for d in pack_dirs:
        if os.path.isdir(d):
            found += [os.path.join(d, n) for n in os.listdir(d) if n.startswith(".tmp")]
    return sorted(found)


class StorageFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorlan-two-")
        self.env = st.Env(self.tmp)
        self.base = os.path.join(self.tmp, "data", "snapshots")
        self.state = os.path.join(self.tmp, "state", "uuids.json")
        self.sessions = []
        self.pauses = []

    def tearDown(self):
        for s in self.sessions:
            s.kill()
        for p in self.pauses:
            if p.thread.is_alive():
                p.release()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, **extra):
        s = st.Session(ProgramEnv(self.env, **extra))
        self.sessions.append(s)
        s.send(1, "initialize", {"authId": "user-1", "codebaseUuidStatePath": self.state,
                                 "snapshotsBaseDir": self.base, "environment": 1})
        self.assertEqual(json.loads(s.recv())["ok"], True)
        return s

    def pause(self, name):
        p = Pause(os.path.join(self.tmp, name))
        self.pauses.append(p)
        return p

    def view(self, shadow, trees):
        """A git-readable copy of a shadow repository: HEAD on the snapshot head, the blob stores
        and the trees' object directories as alternates."""
        view = os.path.join(self.tmp, "view.git")
        shutil.rmtree(view, ignore_errors=True)
        shutil.copytree(shadow, view, symlinks=True,
                        ignore=shutil.ignore_patterns(".tmp*", "*.lock"))
        with open(os.path.join(view, "HEAD"), "w") as f:
            f.write(read_ref(view, HEAD_REF) + "\n")
        alternates = glob.glob(os.path.join(self.base, "*", "*", "objects"))
        alternates += [os.path.join(t, ".git", "objects") for t in trees]
        os.makedirs(os.path.join(view, "objects", "info"), exist_ok=True)
        with open(os.path.join(view, "objects", "info", "alternates"), "w") as f:
            f.write("".join(a + "\n" for a in alternates))
        return view

    def test_a_move_stopped_before_its_rename_survives_another_program(self):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(tree)
        self.env.git(tree, "init", "-q")
        for i in range(20):
            with open(os.path.join(tree, "f%02d.txt" % i), "w") as f:
                f.write("file %d\n" % i)
        self.env.git(tree, "add", "-A")
        self.env.git(tree, "commit", "-q", "-m", "first")
        specs = {"codebases": [[tree, 1]]}

        # A's moves stop once its pipe exists; its start-up goes through.
        pause_a = os.path.join(self.tmp, "pause-a")
        a = self.start(**{PAUSE_VARIABLE: pause_a})
        applied = json.loads(a.call(2, "apply_codebase_specs", specs))
        self.assertEqual(applied["result"]["rejected"], [], applied)
        uuid = applied["result"]["state"]["tracked"][0]["codebaseUuid"]
        shadow = os.path.join(self.base, "codebases", uuid)
        first = read_ref(shadow, HEAD_REF)
        self.assertIsNotNone(first)

        # A stops inside the move of its next snapshot, its lock file written.
        with open(os.path.join(tree, "new.txt"), "w") as f:
            f.write("new\n")
        stop_a = self.pause("pause-a")
        a.send(3, "snapshot", MANUAL)
        self.assertTrue(stop_a.reached(), "A's snapshot never moved its reference")
        stalled = read_ref(shadow, HEAD_REF + ".lock")
        self.assertRegex(stalled, r"^[0-9a-f]{40}$")

        # B opens the same codebase meanwhile; its own moves stop too, should one get that far.
        stop_b = self.pause("pause-b")
        b = self.start(**{PAUSE_VARIABLE: stop_b.path})
        b.send(2, "apply_codebase_specs", specs)
        ready, _, _ = select.select([b.p.stdout, stop_b.reached_r], [], [], st.TIMEOUT)
        self.assertTrue(ready, "B neither answered nor moved its reference")
        b_moved = stop_b.reached_r in ready and stop_b.reached(0)
        self.assertTrue(os.path.exists(os.path.join(shadow, HEAD_REF + ".lock")))

        stop_a.release()
        answers = {"A snapshot": json.loads(a.recv())}
        stop_b.release()
        answers["B apply"] = json.loads(b.recv())
        # Both programs go on with the codebase.
        with open(os.path.join(tree, "later.txt"), "w") as f:
            f.write("later\n")
        answers["A later snapshot"] = json.loads(a.call(4, "snapshot", MANUAL))
        later = read_ref(shadow, HEAD_REF)
        answers["B later snapshot"] = json.loads(b.call(3, "snapshot", MANUAL))
        for who, s in (("A", a), ("B", b)):
            self.assertEqual(s.finish(), (0, b""), who)

        view = self.view(shadow, [tree])
        fsck = subprocess.run(["git", "-c", "fsck.hasDotgit=warn", "--git-dir=" + view, "fsck",
                               "--full", "--strict", "--no-progress"],
                              cwd=self.tmp, env=self.env.vars, capture_output=True)
        self.assertEqual(fsck.returncode, 0, fsck.stdout.decode() + fsck.stderr.decode())
        chain = self.env.git(self.tmp, "--git-dir=" + view, "rev-list", "--first-parent",
                             HEAD_REF).decode().split()
        self.assertIn(first, chain)
        if answers["A later snapshot"]["ok"]:
            self.assertIn(later, chain)
            self.assertNotEqual(later, stalled)
        self.assertTrue(answers["A snapshot"]["ok"], answers)
        self.assertIn(stalled, chain, "A's snapshot answered ok but left the chain: %s; B's move "
                      "%s" % (answers, "stopped too" if b_moved else "did not stop"))
        self.assertEqual(glob.glob(os.path.join(shadow, "**", "*.lock"), recursive=True), [])

    def test_temporary_packs_of_a_killed_program_are_removed(self):
        tree = os.path.join(self.tmp, "tree")
        rng = random.Random(7)
        for i in range(48):
            d = os.path.join(tree, "d%d" % (i % 6))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "blob%02d.txt" % i), "w") as f:
                f.write(rng.randbytes(48 * 1024).hex())
        # The tree's store directory, made beforehand, is its shared root: watched for packs.
        store_packs = os.path.join(self.base, "stores", store_key(os.path.realpath(tree)),
                                   "objects", "pack")
        os.makedirs(store_packs)
        created = CreatedFiles(store_packs)
        self.addCleanup(created.close)

        p = self.start()
        p.send(2, "apply_codebase_specs", {"codebases": [[tree, 1]]})
        # Stopped as a temporary pack appears, killed if one is still there.
        while True:
            name = created.next()
            self.assertIsNotNone(name, "no temporary pack appeared")
            if not name.startswith(".tmp"):
                continue
            os.kill(p.p.pid, signal.SIGSTOP)
            if temporaries([store_packs]):
                os.kill(p.p.pid, signal.SIGKILL)
                break
            os.kill(p.p.pid, signal.SIGCONT)
        p.kill()
        pack_dirs = [store_packs] + glob.glob(
            os.path.join(self.base, "codebases", "*", "objects", "pack"))
        left = temporaries(pack_dirs)
        self.assertNotEqual(left, [])

        again = self.start()
        applied = json.loads(again.call(2, "apply_codebase_specs", {"codebases": [[tree, 1]]}))
        self.assertEqual(applied["result"]["rejected"], [], applied)
        self.assertEqual(again.finish(), (0, b""))
        self.assertEqual(temporaries(pack_dirs), [], "left by the killed program: %s" % left)

    def test_odd_manager_lock_fails_initialize_without_hanging(self):
        """Anything but a regular file in the place of the storage root's lock file fails every
        "initialize" with state_io; the first says on standard error which path to remove and
        what lies there, a second try says nothing more, and once it is removed "initialize"
        succeeds. An empty directory holds nothing to lose: it goes, and "initialize" succeeds.
        A regular file this user may not open is in the way alike (permissions bind users other
        than root only)."""

        def unopenable(p):
            with open(p, "w"):
                pass
            os.chmod(p, 0)

        cases = [
            ("named pipe", lambda p: os.mkfifo(p), "a named pipe"),
            ("unopenable file", unopenable, "a regular file that cannot be opened"),
            ("directory", lambda p: os.makedirs(os.path.join(p, "in-the-way")), "a directory"),
            ("symbolic link", lambda p: os.symlink(os.path.join(self.tmp, "elsewhere"), p),
             "a symbolic link"),
            ("empty directory", lambda p: os.mkdir(p), None),
        ]
        for name, make, what in cases:
            with self.subTest(name):
                if name == "unopenable file" and os.geteuid() == 0:
                    self.skipTest("permissions do not bind root")
                base = os.path.join(self.tmp, name.replace(" ", "-"))
                os.makedirs(base)
                lock = os.path.join(base, "manager.lock")
                make(lock)
                s = st.Session(self.env)
                self.sessions.append(s)
                params = {"authId": "user-1", "codebaseUuidStatePath": self.state,
                          "snapshotsBaseDir": base, "environment": 1}
                line = b""
                if what:
                    for id_ in (1, 2):
                        self.assertEqual(s.call(id_, "initialize", params),
                                         st.err(id_, "state_io"))
                    self.assertFalse(os.path.exists(os.path.join(self.tmp, "elsewhere")))
                    if os.path.isdir(lock) and not os.path.islink(lock):
                        shutil.rmtree(lock)
                    else:
                        os.remove(lock)
                    line = ("vorlan: the storage root cannot be used: unable to lock %s: %s is "
                            "in its place\n" % (lock, what)).encode()
                answer = json.loads(s.call(3, "initialize", params))
                self.assertTrue(answer["ok"], answer)
                self.assertTrue(os.path.isfile(lock))
                self.assertEqual(s.finish(), (0, line))
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "elsewhere")))


if __name__ == "__main__":
    st.VORLAN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
