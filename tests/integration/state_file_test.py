#!/usr/bin/env python3
"""The codebase UUID state file at the program's edge: whatever lies at its path, "initialize"
is answered and the process ends at end of input. What is not a regular file, a file far larger
than any real state and one whose JSON is followed by a NUL byte are corrupt and left as they
are; a link to a regular state file is followed. What the program writes it reads back after a
restart, also near the size bound, and one reconciliation rewrites the file once. The temporary
files writers killed mid-write left are removed by the next reconciliation, and nothing else; a
state file of a name too long to name its temporary files after in full works all the same. A
path holding an escaped NUL is refused before anything is created. HOME, XDG_CONFIG_HOME and git's
configuration are isolated as in service_test.py, whose helpers this driver shares.

Usage: state_file_test.py PATH_TO_VORLAN [unittest arguments]
"""
import ctypes
import json
import os
import stat
import struct
import sys
import unittest
import uuid

import service_test
from service_test import ServiceCase, err, ok

VALID = '{"version":1,"mappings":[["0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31","a","/p",1,1]]}'


def snapshot(path):
    """What lies at `path` (not followed), and the bytes of a regular file."""
    st = os.lstat(path)
    data = None
    if stat.S_ISREG(st.st_mode) and st.st_size < 1 << 20:
        with open(path, "rb") as f:
            data = f.read()
    return st.st_mode, st.st_ino, st.st_size, data


MAX_STATE = 16 * 1024 * 1024  # the program's bound on the state file it writes


def compact_state(mappings):
    """A state file in the compact layout another writer may use: `mappings` as (auth id, path,
    kind, environment), each under a fresh UUID."""
    return json.dumps({"version": 1, "mappings": [
        {"codebaseUuid": str(uuid.uuid4()), "authId": a, "path": p, "kind": k, "environment": e}
        for a, p, k, e in mappings]}, separators=(",", ":")).encode()


class Renames:
    """Counts the renames onto one file name in a directory, through inotify. The kernel merges
    an event into an identical one just before it, so the renames' other halves (each from its
    own temporary name) are watched too, to keep every rename onto the name apart."""

    IN_MOVED_FROM = 0x40
    IN_MOVED_TO = 0x80
    IN_NONBLOCK = 0o4000
    IN_CLOEXEC = 0o2000000

    def __init__(self, directory):
        self.moved_from = []  # the names renamed away from, in order
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        mask = self.IN_MOVED_FROM | self.IN_MOVED_TO
        if libc.inotify_add_watch(self.fd, os.fsencode(directory), mask) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def onto(self, name):
        """The renames onto `name` queued so far (all of them have happened by the time the
        answer that follows them is read)."""
        count = 0
        while True:
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return count
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                event_name = data[at + 16 : at + 16 + length].rstrip(b"\0")
                if mask & self.IN_MOVED_TO and event_name == os.fsencode(name):
                    count += 1
                if mask & self.IN_MOVED_FROM:
                    self.moved_from.append(event_name)
                at += 16 + length

    def close(self):
        os.close(self.fd)


class StateFileEdges(ServiceCase):
    def test_refused_as_corrupt_and_left_alone(self):
        def fifo(path):
            os.mkfifo(path)

        def link_to_dev_zero(path):
            os.symlink("/dev/zero", path)

        def sparse_gib(path):
            with open(path, "wb") as f:
                f.truncate(1 << 30)

        def nul_after_json(path):
            with open(path, "wb") as f:
                f.write(VALID.encode() + b"\x00garbage")

        def nul_alone_after_json(path):
            with open(path, "wb") as f:
                f.write(VALID.encode() + b"\n\x00")

        os.makedirs(os.path.dirname(self.state))
        for make in (fifo, link_to_dev_zero, sparse_gib, nul_after_json, nul_alone_after_json):
            with self.subTest(make.__name__):
                make(self.state)
                before = snapshot(self.state)
                s = self.session()
                try:
                    self.assertEqual(s.call(1, "initialize", self.init_params()),
                                     err(1, "corrupt_uuid_state"))
                    self.assertEqual(s.call(2, "ping", {}), ok(2, "{}"))
                    self.assertEqual(s.finish(), (0, b""))
                    self.assertEqual(snapshot(self.state), before)
                finally:
                    s.kill()  # a stuck process holds the state directory's lock
                    os.unlink(self.state)

    def test_a_new_mapping_never_rewrites_a_nul_tailed_file(self):
        tree = self.repo("t")
        s = self.started()
        text = VALID.encode() + b"\x00garbage"
        with open(self.state, "wb") as f:
            f.write(text)
        self.assertEqual(s.call(2, "apply_codebase_specs", {"codebases": [[tree, 1]]}),
                         err(2, "corrupt_uuid_state"))
        with open(self.state, "rb") as f:
            self.assertEqual(f.read(), text)
        self.assertEqual(s.finish(), (0, b""))

    def test_a_link_to_a_regular_state_file_is_followed(self):
        real = os.path.join(self.tmp, "real.json")
        with open(real, "w") as f:
            f.write(VALID)
        os.makedirs(os.path.dirname(self.state))
        os.symlink(real, self.state)
        s = self.started()
        self.assertEqual(s.finish(), (0, b""))


    def test_what_the_program_writes_it_reads_after_a_restart(self):
        # Compact files another writer left: rewritten in the program's indented layout with one
        # new mapping, the first stays within the bound, the second would pass it. The second is
        # refused (state_io) and kept as it was; either way a restart reads the file.
        long = "/" + "p" * 1000
        def fitting():
            return compact_state([("user-1", "%s/%05d" % (long, i), 1, 1) for i in range(1000)])
        def near_the_bound():
            n = (MAX_STATE - 4096) // len(compact_state([("user-1", long + "/00000", 1, 1)]))
            text = compact_state([("user-1", "%s/%05d" % (long, i), 1, 1) for i in range(n)])
            self.assertLessEqual(len(text), MAX_STATE)
            return text

        tree = self.repo("t")
        os.makedirs(os.path.dirname(self.state))
        for make, answer in ((fitting, "ok"), (near_the_bound, "state_io")):
            with self.subTest(make.__name__):
                text = make()
                with open(self.state, "wb") as f:
                    f.write(text)
                s = self.started()
                body = s.call(2, "apply_codebase_specs", {"codebases": [[tree, 1]]})
                self.assertEqual(json.loads(body).get("error", "ok"), answer, body)
                self.assertEqual(s.finish(), (0, b""))
                self.assertLessEqual(os.path.getsize(self.state), MAX_STATE)
                with open(self.state, "rb") as f:
                    written = f.read()
                if answer == "ok":
                    self.assertEqual(len(json.loads(written)["mappings"]), 1001)
                else:
                    self.assertEqual(written, text)
                again = self.started()
                self.assertEqual(again.finish(), (0, b""))

    def test_a_file_past_the_written_bound_left_by_an_earlier_version_is_read(self):
        # Earlier versions rewrote the file indented after each new mapping with no bound. Such a
        # file is read: its codebases keep their UUIDs; a new mapping is refused, the file kept.
        tree, other = self.repo("t"), self.repo("o")
        known = str(uuid.uuid4())
        long = "/" + "p" * 1000
        mappings = [{"codebaseUuid": known, "authId": "user-1", "path": tree, "kind": 1,
                     "environment": 1}]
        while len(json.dumps({"version": 1, "mappings": mappings}, indent=2)) <= MAX_STATE:
            mappings += [{"codebaseUuid": str(uuid.uuid4()), "authId": "user-1",
                          "path": "%s/%06d" % (long, len(mappings) + i), "kind": 1,
                          "environment": 1} for i in range(1000)]
        text = (json.dumps({"version": 1, "mappings": mappings}, indent=2) + "\n").encode()
        os.makedirs(os.path.dirname(self.state))
        with open(self.state, "wb") as f:
            f.write(text)
        s = self.started()
        _, result = self.apply(s, 2, [[tree, 1]])
        self.assertEqual([t["codebaseUuid"] for t in result["state"]["tracked"]], [known])
        body = s.call(3, "apply_codebase_specs", {"codebases": [[tree, 1], [other, 1]]})
        self.assertEqual(json.loads(body).get("error"), "state_io", body)
        self.assertEqual(s.finish(), (0, b""))
        with open(self.state, "rb") as f:
            self.assertEqual(f.read(), text)

    def test_one_reconciliation_rewrites_the_state_file_once(self):
        # Paths that do not exist yet: each gets its mapping, and its engine is rejected.
        codebases = [[os.path.join(self.tmp, "absent", "c%03d" % i), 1] for i in range(300)]
        s = self.started()
        renames = Renames(os.path.dirname(self.state))
        try:
            _, result = self.apply(s, 2, codebases)
            self.assertEqual(len(result["rejected"]), len(codebases))
            self.assertEqual(renames.onto(os.path.basename(self.state)), 1)
            _, result = self.apply(s, 3, codebases + [[self.repo("t"), 1]])
            self.assertEqual(renames.onto(os.path.basename(self.state)), 1)
            self.apply(s, 4, codebases)
            self.assertEqual(renames.onto(os.path.basename(self.state)), 0, "nothing new")
        finally:
            renames.close()
        with open(self.state) as f:
            self.assertEqual(len(json.load(f)["mappings"]), 301)
        self.assertEqual(s.finish(), (0, b""))


def plant(directory, names, text=b"{"):
    """Regular files named `names` (bytes) in `directory`, as a killed writer leaves them."""
    for name in names:
        with open(os.path.join(os.fsencode(directory), name), "wb") as f:
            f.write(text)


def look_alikes(stem):
    """Names that resemble the temporary files of the state file whose temporaries are
    ".<stem>.<UUID>.tmp" (bytes), but are not theirs, and the directory with such a name."""
    named = lambda u: b".%s.%s.tmp" % (stem, u)
    other = stem[:-1] + (b"x" if stem[-1:] != b"x" else b"y")
    files = [
        b".other.json.%s.tmp" % str(uuid.uuid4()).encode(),
        b".%s.%s.tmp" % (other, str(uuid.uuid4()).encode()),
        named(str(uuid.uuid4()).upper().encode()),
        named(str(uuid.uuid1()).encode()),
        stem + b".%s.tmp" % str(uuid.uuid4()).encode(),
    ]
    return [n for n in files if len(n) <= 255], named(str(uuid.uuid4()).encode())


class LeftoverTemporaries(ServiceCase):
    """A program killed while it rewrites the state file leaves its temporary file beside it. The
    next reconciliation, holding the state directory's lock that every writer holds while its
    temporary file exists, removes those of this state file and nothing else."""

    def check_removed(self, s, id_, state, stem, tree):
        directory = os.path.dirname(state)
        leftovers = [b".%s.%s.tmp" % (stem, str(uuid.uuid4()).encode()) for _ in range(3)]
        plant(directory, leftovers)
        kept, kept_dir = look_alikes(stem)
        plant(directory, kept, b"keep")
        os.mkdir(os.path.join(os.fsencode(directory), kept_dir))
        self.apply(s, id_, [[tree, 1]])
        self.assertEqual(sorted(os.listdir(os.fsencode(directory))),
                         sorted([os.fsencode(os.path.basename(state)), kept_dir] + kept))
        for name in kept:
            with open(os.path.join(os.fsencode(directory), name), "rb") as f:
                self.assertEqual(f.read(), b"keep")

    def test_removed_at_the_next_reconciliation(self):
        tree = self.repo("t")
        s = self.started()
        self.check_removed(s, 2, self.state, b"uuids.json", tree)
        with open(self.state) as f:
            self.assertEqual(len(json.load(f)["mappings"]), 1)
        self.assertEqual(s.finish(), (0, b""))

    def test_a_state_file_name_of_240_bytes(self):
        # Its temporary file cannot be named after it in full; the state file works all the same,
        # and the leftovers of its writers are recognised.
        state = os.path.join(os.path.dirname(self.state), "n" * 235 + ".json")
        tree, other = self.repo("t"), self.repo("o")
        s = self.started(state=state)
        renames = Renames(os.path.dirname(state))
        try:
            _, result = self.apply(s, 2, [[tree, 1]])
            self.assertEqual(renames.onto(os.path.basename(state)), 1)
            temporary = renames.moved_from[-1]
        finally:
            renames.close()
        [known] = [t["codebaseUuid"] for t in result["state"]["tracked"]]
        self.assertEqual(s.finish(), (0, b""))
        self.assertEqual(os.listdir(os.path.dirname(state)), [os.path.basename(state)])

        again = self.started(state=state)
        self.assertTrue(temporary.startswith(b".") and temporary.endswith(b".tmp"), temporary)
        self.check_removed(again, 2, state, temporary[1:-41], other)
        _, result = self.apply(again, 3, [[tree, 1], [other, 1]])
        uuids = {t["path"]: t["codebaseUuid"] for t in result["state"]["tracked"]}
        self.assertEqual(uuids[tree], known)
        self.assertEqual(again.finish(), (0, b""))
        with open(state) as f:
            self.assertEqual(len(json.load(f)["mappings"]), 2)


class EscapedNul(ServiceCase):
    r"""A NUL written "\u0000" in a JSON string is no raw NUL byte of the request, yet every system
    call would cut a path there: each parameter holding one gets the answer its other bad values
    get, and nothing is created on disk."""

    def test_every_path_and_header_value_with_a_nul_is_refused(self):
        tree = self.repo("t")
        state_dir = os.path.join(self.tmp, "nul-state")
        base_dir = os.path.join(self.tmp, "nul-base")
        s = self.session()
        cases = [
            ("initialize", self.init_params(state=os.path.join(state_dir, "u.json\0.x")),
             "invalid_configuration"),
            ("initialize", self.init_params(base=base_dir + "\0x"), "invalid_configuration"),
            ("trigger_upload", {"authToken": "t", "requestHeaders": {"x-a": "b\0c"}},
             "invalid_params"),
        ]
        for i, (method, params, code) in enumerate(cases):
            with self.subTest(method=method, params=params):
                self.assertEqual(s.call(i, method, params), err(i, code))
        self.assertFalse(os.path.lexists(state_dir))
        self.assertFalse(os.path.lexists(base_dir))
        self.assertFalse(os.path.lexists(os.path.dirname(self.state)))

        self.assertEqual(s.call(10, "initialize", self.init_params()),
                         ok(10, '{"state":%s}' % service_test.state_json([])))
        self.assertEqual(s.call(11, "apply_codebase_specs", {"codebases": [[tree + "\0x", 1]]}),
                         err(11, "invalid_codebases"))
        self.assertFalse(os.path.lexists(self.state))
        self.assertFalse(os.path.lexists(os.path.join(self.base, "codebases")))
        self.assertEqual(s.finish(), (0, b""))


if __name__ == "__main__":
    service_test.VORLAN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
