#!/usr/bin/env python3
"""A file rewritten with the same size right after a snapshot read it, within the second in which
that snapshot began, by a writer that puts the file's earlier modification time back (as `cp -p`,
`rsync -t` or `tar` do): every stat field the program compares is as it recorded it, yet the next
snapshot holds the new content. HOME, XDG_CONFIG_HOME and git's configuration are isolated for the
program and for git.

Usage: restored_time_test.py PATH_TO_VORLAN [unittest arguments]
"""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_test as st  # noqa: E402

MANUAL = {"reason": {"type": "MANUAL"}}
EARLIER = (1577934245, 1577934245)  # 2020-01-02 03:04:05 UTC
ATTEMPTS = 20


class RestoredTime(st.ServiceCase):
    def git_in(self, repo, *args):
        return self.env.git(self.tmp, "--git-dir=" + repo, *args).decode()

    def snapshot_blobs(self, uuid, tree):
        """{path: blob id} of the newest snapshot, without the captured `.git`."""
        for attempt in range(ATTEMPTS):
            try:
                # A copy, made with the objects it needs: the program's lanes may repack meanwhile.
                self.head_message(uuid, [tree])
                view = os.path.join(self.tmp, "view-%s.git" % uuid)
                lines = self.git_in(view, "ls-tree", "-r", st.HEAD_REF).splitlines()
                break
            except (AssertionError, OSError):
                if attempt == ATTEMPTS - 1:
                    raise
        blobs = {}
        for line in lines:
            meta, path = line.split("\t", 1)
            if path != ".git" and not path.startswith(".git/"):
                blobs[path] = meta.split()[2]
        return blobs

    def test_rewrite_that_puts_the_time_back(self):
        tree = self.repo("t")
        s = self.started()
        _, result = self.apply(s, 2, [{"path": tree, "kind": 1}])
        self.assertEqual(result["rejected"], [])
        (entry,) = result["state"]["tracked"]
        uuid = entry["codebaseUuid"]
        id_ = 3
        # Dating the file sets its status-change time to now; the rewrite sets it again. When both
        # fall in one second, so did the snapshot between them: the case is met. Else the clock
        # moved on in between, and another file tries again.
        for attempt in range(ATTEMPTS):
            path = os.path.join(tree, "c%d.txt" % attempt)
            with open(path, "w") as f:
                f.write("before\n")
            os.utime(path, EARLIER)
            second = int(os.stat(path).st_ctime)
            self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
            id_ += 1
            with open(path, "r+") as f:
                f.write("after!\n")
            os.utime(path, EARLIER)
            if int(os.stat(path).st_ctime) == second:
                break
        else:
            self.fail("no snapshot began and ended in the second of its file's change")

        self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
        blobs = self.snapshot_blobs(uuid, tree)
        on_disk = {}
        for name in sorted(os.listdir(tree)):
            if name != ".git":
                on_disk[name] = self.env.git(tree, "hash-object", name).decode().strip()
        self.assertEqual(blobs, on_disk)
        self.assertEqual(s.finish(), (0, b""))


if __name__ == "__main__":
    st.VORLAN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
