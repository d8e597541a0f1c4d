#!/usr/bin/env python3
"""The snapshot service through the real program: initialize, apply_codebase_specs, get_state and
snapshot on git repositories made here, the codebase UUID state file, and the error codes, read as
the editor reads them (exact bytes where the form is fixed). HOME, XDG_CONFIG_HOME and git's
configuration are isolated for the program and for git.

Usage: service_test.py PATH_TO_VORLAN [unittest arguments]
"""
import glob
import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

VORLAN = None
TIMEOUT = 60  # seconds for any one answer; a hang is a failure
HEAD_REF = "refs/quokka/snapshots/head"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")


def frame(body):
    return struct.pack(">I", len(body)) + body


def encode(id_, method, params):
    return frame(json.dumps({"id": id_, "method": method, "params": params}).encode())


def ok(id_, result):
    return ('{"id":%d,"ok":true,"result":%s}' % (id_, result)).encode()


def err(id_, code):
    return ('{"id":%d,"ok":false,"error":"%s"}' % (id_, code)).encode()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def state_json(tracked, within=True):
    return compact({"isWithinStorageBudget": within, "tracked": tracked})


class Env:
    """An isolated home and git configuration shared by the program and git."""

    def __init__(self, root):
        self.home = os.path.join(root, "home")
        os.makedirs(self.home)
        self.vars = dict(os.environ)
        self.vars.update(
            HOME=self.home,
            XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
            GIT_CONFIG_NOSYSTEM="1",
            GIT_CONFIG_GLOBAL="/dev/null",
            GIT_AUTHOR_NAME="t",
            GIT_AUTHOR_EMAIL="t@example.com",
            GIT_COMMITTER_NAME="t",
            GIT_COMMITTER_EMAIL="t@example.com",
        )

    def git(self, cwd, *args):
        p = subprocess.run(["git", *args], cwd=cwd, env=self.vars, capture_output=True)
        if p.returncode != 0:
            raise AssertionError(f"git {args}: {p.stderr.decode()}")
        return p.stdout


class Session:
    """One running program: frames written as needed, answers read one at a time."""

    def __init__(self, env):
        self.p = subprocess.Popen([VORLAN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env.vars)
        self.buf = b""

    def send(self, id_, method, params):
        self.p.stdin.write(encode(id_, method, params))
        self.p.stdin.flush()

    def recv(self):
        def need(n):
            deadline = time.monotonic() + TIMEOUT
            while len(self.buf) < n:
                left = deadline - time.monotonic()
                ready, _, _ = select.select([self.p.stdout], [], [], max(left, 0))
                if not ready:
                    raise AssertionError("no answer in time")
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("output closed: " + self.p.stderr.read().decode())
                self.buf += chunk
        need(4)
        n = struct.unpack(">I", self.buf[:4])[0]
        need(4 + n)
        body, self.buf = self.buf[4 : 4 + n], self.buf[4 + n :]
        return body

    def call(self, id_, method, params):
        self.send(id_, method, params)
        return self.recv()

    def finish(self):
        """Ends the input; returns the exit status and standard error."""
        self.p.stdin.close()
        code = self.p.wait(timeout=TIMEOUT)
        rest = self.p.stdout.read()
        errtext = self.p.stderr.read()
        self.p.stdout.close()
        self.p.stderr.close()
        assert rest == b"", rest
        return code, errtext

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            try:
                f.close()
            except Exception:
                pass


class ServiceCase(unittest.TestCase):
    # A failed comparison shows the program's whole standard error (a sanitizer's report).
    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorlan-service-")
        self.env = Env(self.tmp)
        self.base = os.path.join(self.tmp, "data", "snapshots")
        self.state = os.path.join(self.tmp, "state", "dir", "uuids.json")
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            s.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def session(self):
        s = Session(self.env)
        self.sessions.append(s)
        return s

    def init_params(self, auth="user-1", environment=1, base=None, state=None):
        return {"authId": auth, "codebaseUuidStatePath": state or self.state,
                "snapshotsBaseDir": base or self.base, "environment": environment}

    def started(self, **kw):
        s = self.session()
        self.assertEqual(s.call(1, "initialize", self.init_params(**kw)),
                         ok(1, '{"state":%s}' % state_json([])))
        return s

    def repo(self, name, files=None):
        path = os.path.join(self.tmp, "trees", name)
        os.makedirs(path)
        self.env.git(path, "init", "-q")
        for rel, text in (files or {"a.txt": "one\n"}).items():
            full = os.path.join(path, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        self.env.git(path, "add", "-A")
        self.env.git(path, "commit", "-q", "-m", "first")
        return path

    def apply(self, s, id_, codebases):
        body = s.call(id_, "apply_codebase_specs", {"codebases": codebases})
        answer = json.loads(body)
        self.assertTrue(answer["ok"], body)
        return body, answer["result"]

    def head_message(self, uuid, trees):
        view = os.path.join(self.tmp, "view-%s.git" % uuid)
        shutil.rmtree(view, ignore_errors=True)
        shutil.copytree(os.path.join(self.base, "codebases", uuid), view, symlinks=True)
        with open(os.path.join(view, "HEAD"), "w") as f:
            f.write("ref: %s\n" % HEAD_REF)
        alternates = [d for d in glob.glob(os.path.join(self.base, "*", "*", "objects"))]
        alternates += [os.path.join(t, ".git", "objects") for t in trees]
        os.makedirs(os.path.join(view, "objects", "info"), exist_ok=True)
        with open(os.path.join(view, "objects", "info", "alternates"), "w") as f:
            f.write("".join(a + "\n" for a in alternates))
        head = self.env.git(self.tmp, "--git-dir=" + view, "rev-parse", HEAD_REF).strip()
        message = self.env.git(self.tmp, "--git-dir=" + view, "log", "-1", "--format=%B",
                               HEAD_REF)
        return head, message.decode().rstrip("\n")

    def shadow(self, uuid):
        return os.path.join(self.base, "codebases", uuid)

    def view(self, uuid, tree):
        """A copy of the shadow repository that git reads: HEAD detached at the snapshot head,
        the blob stores and the tree's own objects as alternates."""
        view = os.path.join(self.tmp, "view-%s.git" % uuid)
        shutil.rmtree(view, ignore_errors=True)
        shutil.copytree(self.shadow(uuid), view, symlinks=True)
        with open(os.path.join(view, "HEAD"), "w") as f:
            f.write("ref: %s\n" % HEAD_REF)
        head = self.env.git(self.tmp, "--git-dir=" + view, "rev-parse", HEAD_REF).strip()
        # Detached: fsck wants a symbolic HEAD under refs/heads/.
        with open(os.path.join(view, "HEAD"), "wb") as f:
            f.write(head + b"\n")
        alternates = glob.glob(os.path.join(self.base, "*", "*", "objects"))
        alternates.append(os.path.join(tree, ".git", "objects"))
        os.makedirs(os.path.join(view, "objects", "info"), exist_ok=True)
        with open(os.path.join(view, "objects", "info", "alternates"), "w") as f:
            f.write("".join(a + "\n" for a in alternates))
        return view, head.decode()

    def assert_fsck_clean(self, view, *commits):
        """`git fsck --full --strict` passes on `view`: every object is whole, and nothing that
        the references reach (or `commits`, when given) is missing."""
        p = subprocess.run(["git", "-c", "fsck.hasDotgit=warn", "--git-dir=" + view, "fsck",
                            "--full", "--strict", "--no-progress", *commits],
                           cwd=self.tmp, env=self.env.vars, capture_output=True)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())

    def delete_pack_holding(self, content):
        """What a cleaner does to the one pack, of the blob stores or of a shadow repository,
        that holds the blob of `content`: it goes, with its index."""
        blob = subprocess.run(["git", "hash-object", "--stdin"], input=content,
                              capture_output=True, env=self.env.vars,
                              check=True).stdout.decode().strip()
        deleted = 0
        for index in glob.glob(os.path.join(self.base, "*", "*", "objects", "pack", "*.idx")):
            with open(index, "rb") as f:
                listed = subprocess.run(["git", "show-index"], stdin=f, capture_output=True,
                                        env=self.env.vars, check=True).stdout.decode()
            if blob in listed.split():
                for path in glob.glob(index[:-len(".idx")] + ".*"):
                    os.remove(path)
                deleted += 1
        self.assertEqual(deleted, 1)

    def delete_shadow_packs(self, uuid, which):
        """What a cleaner does to a codebase's shadow packs: those that `which` picks from the
        list of them, oldest first, go with their indexes."""
        pack_dir = os.path.join(self.base, "codebases", uuid, "objects", "pack")
        packs = sorted(glob.glob(os.path.join(pack_dir, "*.pack")), key=os.path.getmtime)
        self.assertGreater(len(packs), 1)
        for pack in which(packs):
            for path in glob.glob(pack[:-len(".pack")] + ".*"):
                os.remove(path)

    def delete_shadow_packs_but_the_newest(self, uuid):
        """What a cleaner that keeps the newest files does: every shadow pack but the newest (the
        one holding the head's commit) goes."""
        self.delete_shadow_packs(uuid, lambda packs: packs[:-1])

    def delete_the_oldest_shadow_pack(self, uuid):
        """What a cleaner that takes the oldest file does: the shadow pack holding the start of
        the history goes, the newer ones (the head's commit among them) stay."""
        self.delete_shadow_packs(uuid, lambda packs: packs[:1])


class MainRoad(ServiceCase):
    def test_initialize_apply_state_and_snapshots(self):
        s = self.started()
        self.assertTrue(os.path.isdir(self.base))
        self.assertTrue(os.path.isdir(os.path.dirname(self.state)))
        self.assertFalse(os.path.exists(self.state))

        tree = self.repo("one")
        body, result = self.apply(s, 2, [{"path": tree, "kind": 1}])
        uuid = result["state"]["tracked"][0]["codebaseUuid"]
        self.assertRegex(uuid, UUID4)
        tracked = [{"codebaseUuid": uuid, "environment": 1, "kind": 1, "path": tree}]
        self.assertEqual(body, ok(2, '{"rejected":[],"state":%s}' % state_json(tracked)))
        self.assertTrue(os.path.isdir(os.path.join(self.base, "codebases", uuid)))
        self.assertEqual(s.call(3, "get_state", {}), ok(3, '{"state":%s}' % state_json(tracked)))

        reasons = [
            {"type": "MANUAL"},
            {"type": "AGENT_REQUEST_START", "requestId": "r1"},
            {"type": "AGENT_REQUEST_END", "requestId": 'q"b\\s\tt\u00e9\u20ac'},
        ]
        heads = set()
        for i, reason in enumerate(reasons):
            with open(os.path.join(tree, "a.txt"), "a") as f:
                f.write("change %d\n" % i)
            self.assertEqual(s.call(10 + i, "snapshot", {"reason": reason}), ok(10 + i, "{}"))
            head, message = self.head_message(uuid, [tree])
            self.assertNotIn(head, heads)
            heads.add(head)
            header, blank, body_json = message.split("\n", 2)
            self.assertEqual((header, blank), ("quokka-snapshot", ""))
            metadata = json.loads(body_json)
            self.assertEqual(metadata["v"], 1)
            self.assertEqual(metadata["reason"], reason)

        # The state file: Python's layout, nothing else in its directory.
        with open(self.state, "rb") as f:
            data = f.read()
        expected = {"version": 1, "mappings": [
            {"codebaseUuid": uuid, "authId": "user-1", "path": tree, "kind": 1, "environment": 1}]}
        self.assertEqual(data, (json.dumps(expected, indent=2, ensure_ascii=False) + "\n").encode())
        self.assertEqual(os.listdir(os.path.dirname(self.state)), ["uuids.json"])
        self.assertEqual(s.finish(), (0, b""))

    def test_uuids_survive_restarts_and_the_file_moves_only_forward(self):
        a, b = self.repo("a"), self.repo("b \u00e9\"\\")
        s = self.started()
        _, first = self.apply(s, 2, [{"path": a, "kind": 1}, {"path": b, "kind": 1},
                                     {"path": a, "kind": 10}])
        uuids = [t["codebaseUuid"] for t in first["state"]["tracked"]]
        self.assertEqual(len(set(uuids)), 3)
        with open(self.state, "rb") as f:
            data = f.read()
        mappings = sorted(
            [{"codebaseUuid": t["codebaseUuid"], "authId": "user-1", "path": t["path"],
              "kind": t["kind"], "environment": 1} for t in first["state"]["tracked"]],
            key=lambda m: (m["authId"].encode(), m["path"].encode(), m["kind"]))
        self.assertEqual(data, (json.dumps({"version": 1, "mappings": mappings}, indent=2,
                                           ensure_ascii=False) + "\n").encode())
        inode = os.stat(self.state).st_ino
        _, again = self.apply(s, 3, [{"path": a, "kind": 1}, {"path": b, "kind": 1},
                                     {"path": a, "kind": 10}])
        self.assertEqual(again, first)
        self.assertEqual(os.stat(self.state).st_ino, inode, "a repeated apply writes nothing")
        self.assertEqual(s.finish(), (0, b""))

        s = self.started()
        _, restarted = self.apply(s, 2, [{"path": a, "kind": 1}, {"path": b, "kind": 1},
                                         {"path": a, "kind": 10}])
        self.assertEqual(restarted, first)
        self.assertEqual(os.stat(self.state).st_ino, inode)
        with open(self.state, "rb") as f:
            self.assertEqual(f.read(), data)
        _, changed = self.apply(s, 3, [{"path": a, "kind": 3}])
        self.assertNotIn(changed["state"]["tracked"][0]["codebaseUuid"], uuids)
        with open(self.state) as f:
            self.assertEqual(len(json.load(f)["mappings"]), 4, "the old mappings stay")
        self.assertEqual(s.finish(), (0, b""))

        s = self.started(auth="user-2")
        _, other = self.apply(s, 2, [{"path": a, "kind": 1}])
        self.assertNotIn(other["state"]["tracked"][0]["codebaseUuid"], uuids)
        self.assertEqual(s.finish(), (0, b""))

    def test_broken_repository_is_rejected_beside_tracked_ones(self):
        good = self.repo("good")
        broken = os.path.join(self.tmp, "trees", "broken")
        os.makedirs(broken)
        os.symlink(os.path.join(broken, ".git"), os.path.join(broken, ".git"))  # a loop
        s = self.started()
        _, result = self.apply(s, 2, [{"path": broken, "kind": 5}, {"path": good, "kind": 1}])
        self.assertEqual(result["rejected"], [{"kind": 5, "path": broken}])
        self.assertEqual([t["path"] for t in result["state"]["tracked"]], [good])
        self.assertEqual(s.call(3, "snapshot", {"reason": {"type": "MANUAL"}}), ok(3, "{}"))
        self.assertEqual(s.finish(), (0, b""))

    def test_repository_whose_config_git_cannot_read_is_rejected(self):
        good = self.repo("good")
        broken = self.repo("bad-config")
        with open(os.path.join(broken, ".git", "config"), "w") as f:
            f.write("[core\n")
        git = subprocess.run(["git", "rev-parse", "--git-dir"], cwd=broken, env=self.env.vars,
                             capture_output=True)
        self.assertNotEqual(git.returncode, 0)  # git refuses it too
        s = self.started()
        _, result = self.apply(s, 2, [{"path": broken, "kind": 5}, {"path": good, "kind": 1}])
        self.assertEqual(result["rejected"], [{"kind": 5, "path": broken}])
        self.assertEqual([t["path"] for t in result["state"]["tracked"]], [good])
        self.assertEqual(s.finish(), (0, b""))


class Codes(ServiceCase):
    def test_corrupt_state_files(self):
        u = "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31"
        v = "9f86d081-884c-4d63-a9f1-0b2c3d4e5f60"

        def one(uuid, rest='"a","/p",1,1'):
            return '{"version":1,"mappings":[["%s",%s]]}' % (uuid, rest)

        cases = {
            "empty": "",
            "whitespace": " \n\t",
            "version 2": '{"version":2,"mappings":[]}',
            "extra key": '{"version":1,"mappings":[],"x":1}',
            "version 1 UUID": one("0b3e5a52-3c4d-1f51-9a2b-8d7c6e5f4a31"),
            "upper-case UUID": one(u.upper()),
            "repeated UUID": '{"version":1,"mappings":[["%s","a","/p",1,1],["%s","a","/q",1,1]]}'
                             % (u, u),
            "repeated key": '{"version":1,"mappings":[["%s","a","/p",1,1],["%s","a","/p",1,1]]}'
                            % (u, v),
            "kind 300": one(u, '"a","/p",300,1'),
        }
        os.makedirs(os.path.dirname(self.state))
        for name, text in cases.items():
            with self.subTest(name):
                with open(self.state, "w") as f:
                    f.write(text)
                inode = os.stat(self.state).st_ino
                s = self.session()
                self.assertEqual(s.call(1, "initialize", self.init_params()),
                                 err(1, "corrupt_uuid_state"))
                self.assertEqual(s.call(2, "ping", {}), ok(2, "{}"))
                self.assertEqual(s.finish(), (0, b""))
                with open(self.state) as f:
                    self.assertEqual(f.read(), text)
                self.assertEqual(os.stat(self.state).st_ino, inode)
        with open(self.state, "w") as f:
            f.write(one(u))
        self.started().finish()

    def test_environment_conflict(self):
        tree = self.repo("t")
        os.makedirs(os.path.dirname(self.state))
        text = ('{"version":1,"mappings":[["0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31","user-1",%s,1,2]]}'
                % json.dumps(tree))
        with open(self.state, "w") as f:
            f.write(text)
        s = self.started()
        self.assertEqual(s.call(2, "apply_codebase_specs", {"codebases": [[tree, 1]]}),
                         err(2, "codebase_environment_conflict"))
        with open(self.state) as f:
            self.assertEqual(f.read(), text)
        self.assertEqual(s.finish(), (0, b""))

    def test_invalid_configurations(self):
        cases = {
            "empty auth id": self.init_params(auth=""),
            "relative base": self.init_params(base="data/snapshots"),
            "base with ..": self.init_params(base=self.tmp + "/data/../snapshots"),
            "state path equal to the base": self.init_params(state=self.base),
            "state path inside the base": self.init_params(state=self.base + "/s.json"),
        }
        for name, params in cases.items():
            with self.subTest(name):
                s = self.session()
                self.assertEqual(s.call(1, "initialize", params), err(1, "invalid_configuration"))
                self.assertEqual(s.finish(), (0, b""))

    def test_state_io_when_the_parent_is_a_file(self):
        os.makedirs(os.path.join(self.tmp, "state"))
        with open(os.path.join(self.tmp, "state", "dir"), "w") as f:
            f.write("x")
        s = self.session()
        self.assertEqual(s.call(1, "initialize", self.init_params()), err(1, "state_io"))
        self.assertEqual(s.finish(), (0, b""))

    def test_codes_of_a_running_service(self):
        tree = self.repo("t")
        s = self.started()
        self.assertEqual(s.call(2, "initialize", self.init_params()), err(2, "already_initialized"))
        self.assertEqual(s.call(3, "snapshot", {"reason": {"type": "MANUAL"}}),
                         err(3, "codebases_not_reconciled"))
        invalid = [tree + "/", self.tmp + "//trees/t", self.tmp + "/./trees/t",
                   self.tmp + "/trees/t/..", "/", self.base, os.path.dirname(self.base),
                   self.base + "/codebases", "relative"]
        for i, path in enumerate(invalid):
            with self.subTest(path):
                self.assertEqual(s.call(10 + i, "apply_codebase_specs", {"codebases": [[path, 1]]}),
                                 err(10 + i, "invalid_codebases"))
        self.assertEqual(s.call(30, "apply_codebase_specs", {"codebases": [[tree, 1], [tree, 1]]}),
                         err(30, "invalid_codebases"))
        self.assertEqual(s.call(31, "snapshot", {"reason": {"type": "MANUAL"}}),
                         err(31, "codebases_not_reconciled"))
        creds = {"authToken": "t", "requestHeaders": {"x-a": "1"}}
        self.assertEqual(s.call(32, "trigger_upload", creds), err(32, "upload_disabled"))
        self.assertEqual(s.call(33, "flush_pending_uploads", creds), err(33, "upload_disabled"))
        self.assertEqual(s.call(34, "apply_codebase_specs", {"codebases": []}),
                         ok(34, '{"rejected":[],"state":%s}' % state_json([])))
        self.assertEqual(s.call(35, "snapshot", {"reason": {"type": "MANUAL"}}), ok(35, "{}"))
        self.assertFalse(os.path.exists(self.state) and json.load(open(self.state))["mappings"])
        self.assertEqual(s.finish(), (0, b""))


def lock_waiters(path):
    """Whether some process waits for a lock on `path` (a "->" line of /proc/locks)."""
    ino = os.stat(path).st_ino
    with open("/proc/locks") as f:
        return any("->" in line and (":%d " % ino) in line for line in f)


def wait_for_waiter(path):
    deadline = time.monotonic() + TIMEOUT
    while not lock_waiters(path):
        if time.monotonic() > deadline:
            raise AssertionError("nobody waits for " + path)
        os.sched_yield()


class Locks(ServiceCase):
    def test_actor_held_by_a_start_up_pass(self):
        import fcntl
        tree = self.repo("t")
        s = self.started()
        self.apply(s, 2, [[tree, 1]])
        (init_lock,) = glob.glob(os.path.join(self.base, "*", "*", "init.lock"))
        fd = os.open(init_lock, os.O_RDWR)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            # Kind 10 has ignore rules of its own, so it cannot adopt the tree's published
            # baseline and its start-up pass takes the shared root's "init.lock".
            s.send(3, "apply_codebase_specs", {"codebases": [[tree, 1], [tree, 10]]})
            wait_for_waiter(init_lock)
            for i in range(32):
                s.send(100 + i, "get_state", {})
            self.assertEqual(s.call(200, "get_state", {}), err(200, "server_busy"))
            self.assertEqual(s.call(201, "ping", {}), ok(201, "{}"))
            s.send(202, "shutdown", {})
        finally:
            os.close(fd)
        answer = json.loads(s.recv())
        self.assertEqual((answer["id"], answer["ok"]), (3, True))
        self.assertEqual(len(answer["result"]["state"]["tracked"]), 2)
        for i in range(32):
            self.assertEqual(s.recv(), err(100 + i, "shutting_down"))
        self.assertEqual(s.recv(), ok(202, "{}"))
        self.assertEqual(s.finish(), (0, b""))

    def test_what_lies_in_the_place_of_the_init_lock_is_said_once(self):
        """Something of another kind in the place of the shared root's "init.lock" (a person, a
        backup tool or a sync client put it there) fails the start of every codebase that must
        take the lock: kind 10, whose ignore rules of its own keep it from adopting the tree's
        published baseline, is rejected at every start, and nothing else tells why. The first
        rejection of a process says which path to remove and what lies there, the next ones say
        nothing more, a restart says it again; once it is removed the codebase is tracked. An
        empty directory holds nothing to lose: it goes, and the start goes on. A file this user
        may not open is in the way alike (permissions bind users other than root only)."""

        def unopenable(p):
            with open(p, "w"):
                pass
            os.chmod(p, 0)

        cases = [
            ("directory", lambda p: os.makedirs(os.path.join(p, "in-the-way")), "a directory"),
            ("named pipe", os.mkfifo, "a named pipe"),
            ("unopenable file", unopenable, "a regular file that cannot be opened"),
            ("empty directory", os.mkdir, None),
        ]
        for name, make, what in cases:
            with self.subTest(name):
                if name == "unopenable file" and os.geteuid() == 0:
                    self.skipTest("permissions do not bind root")
                base = os.path.join(self.tmp, name.replace(" ", "-"), "snapshots")
                tree = self.repo(name.replace(" ", "-"))
                s = self.started(base=base)
                self.apply(s, 2, [[tree, 1]])
                self.assertEqual(s.finish(), (0, b""))
                (lock,) = glob.glob(os.path.join(base, "roots", "*", "init.lock"))
                os.remove(lock)
                make(lock)
                both = [[tree, 1], [tree, 10]]
                for start in (1, 2):
                    s = self.started(base=base)
                    _, result = self.apply(s, 2, both)
                    if what is None:
                        self.assertEqual(result["rejected"], [])
                        self.assertEqual(len(result["state"]["tracked"]), 2)
                        self.assertTrue(os.path.isfile(lock))
                        self.assertEqual(s.finish(), (0, b""))
                        break
                    self.assertEqual(result["rejected"], [{"kind": 10, "path": tree}])
                    _, result = self.apply(s, 3, both)
                    self.assertEqual(result["rejected"], [{"kind": 10, "path": tree}])
                    with open(self.state) as f:
                        (uuid,) = [m["codebaseUuid"] for m in json.load(f)["mappings"]
                                   if m["path"] == tree and m["kind"] == 10]
                    line = ("vorlan: codebase %s: snapshots cannot be taken: unable to lock %s: "
                            "%s is in its place\n" % (uuid, lock, what)).encode()
                    if start == 2:
                        if os.path.isdir(lock):
                            shutil.rmtree(lock)
                        else:
                            os.remove(lock)
                        _, result = self.apply(s, 4, both)
                        self.assertEqual(result["rejected"], [])
                        self.assertIn(uuid, [t["codebaseUuid"] for t in result["state"]["tracked"]])
                    self.assertEqual(s.finish(), (0, line))

    def test_two_processes_keep_each_others_mappings(self):
        import fcntl
        a = self.repo("a")
        s = self.started()
        directory = os.path.dirname(self.state)
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        theirs = "9f86d081-884c-4d63-a9f1-0b2c3d4e5f60"
        try:
            s.send(2, "apply_codebase_specs", {"codebases": [[a, 1]]})
            wait_for_waiter(directory)
            self.assertEqual(s.call(3, "ping", {}), ok(3, "{}"))
            with open(self.state, "w") as f:
                f.write('{"version":1,"mappings":[["%s","user-1","/elsewhere",1,1]]}' % theirs)
        finally:
            os.close(fd)
        answer = json.loads(s.recv())
        self.assertEqual(answer["id"], 2)
        with open(self.state) as f:
            mappings = json.load(f)["mappings"]
        self.assertEqual(sorted(m["path"] for m in mappings), sorted([a, "/elsewhere"]))
        self.assertIn(theirs, [m["codebaseUuid"] for m in mappings])
        self.assertEqual(s.finish(), (0, b""))


if __name__ == "__main__":
    VORLAN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
