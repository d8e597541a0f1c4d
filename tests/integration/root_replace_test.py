#!/usr/bin/env python3
"""A codebase root replaced under the running program: deleted and cloned anew, then swapped for
another directory by renames; or left in place while a directory above it is renamed and a new
tree is made at its path. Every snapshot after that must hold the tree as git sees it, without
waiting for the periodic scan, and once the root is watched again a later edit must be taken
incrementally, from the watcher's report.

Usage: root_replace_test.py PATH_TO_VORLAN [unittest arguments]
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_test as st  # noqa: E402

FILES = 301


class RootReplaced(st.ServiceCase):
    def git_in(self, repo, *args):
        return self.env.git(self.tmp, "--git-dir=" + repo, *args).decode()

    def snapshot_listing(self, uuid, tree):
        """`ls-tree -r` of the newest snapshot, without the captured `.git`."""
        for attempt in range(20):
            try:
                # A copy, made with the objects it needs: the program's lanes may repack meanwhile.
                self.head_message(uuid, [tree])
                view = os.path.join(self.tmp, "view-%s.git" % uuid)
                lines = self.git_in(view, "ls-tree", "-r", st.HEAD_REF).splitlines()
                break
            except (AssertionError, shutil.Error, FileNotFoundError):
                if attempt == 19:
                    raise
        return [line for line in lines
                if not (line.endswith("\t.git") or "\t.git/" in line)]

    def git_listing(self, tree):
        """`ls-tree -r` of what `git add -A && git write-tree` makes of the tree."""
        oracle = os.path.join(self.tmp, "oracle.git")
        if not os.path.isdir(oracle):
            self.env.git(self.tmp, "init", "-q", "--bare", oracle)
        index = os.path.join(oracle, "index")
        if os.path.exists(index):
            os.unlink(index)
        at = ["--git-dir=" + oracle, "--work-tree=" + tree]
        self.env.git(tree, *at, "add", "-A")
        written = self.env.git(tree, *at, "write-tree").decode().strip()
        return self.git_in(oracle, "ls-tree", "-r", written).splitlines()

    def snapshot(self, s, id_):
        self.assertEqual(s.call(id_, "snapshot", {"reason": {"type": "MANUAL"}}), st.ok(id_, "{}"))

    def assert_snapshot_is_tree(self, uuid, tree, what):
        got, want = self.snapshot_listing(uuid, tree), self.git_listing(tree)
        if got != want:
            missing = sorted(set(want) - set(got))
            extra = sorted(set(got) - set(want))
            self.fail("%s: the snapshot differs from git: %d missing, %d extra\n%s\n---\n%s"
                      % (what, len(missing), len(extra), "\n".join(missing[:10]),
                         "\n".join(extra[:10])))

    def edit(self, tree, count, text):
        for i in range(count):
            with open(os.path.join(tree, "d%d" % (i % 10), "f%d.txt" % i), "a") as f:
                f.write(text)

    def assert_edit_taken_incrementally(self, s, id_, uuid, tree):
        """Once the root is watched again, an edit is taken from the watcher's report and the
        pass is incremental: a file written through a hard link from outside the tree changes
        without any report, so only a full scan would take it."""
        behind = os.path.join(self.tmp, "behind")
        os.link(os.path.join(tree, "d1", "f1.txt"), behind)
        before = self.snapshot_listing(uuid, tree)
        with open(behind, "a") as f:
            f.write("unreported\n")
        with open(os.path.join(tree, "d2", "f2.txt"), "a") as f:
            f.write("reported\n")
        self.snapshot(s, id_)
        after = self.snapshot_listing(uuid, tree)
        changed = sorted(set(after) - set(before))
        self.assertEqual([line.split("\t")[1] for line in changed], ["d2/f2.txt"])
        self.assertIn("d2/f2.txt", {line.split("\t")[1] for line in set(self.git_listing(tree))
                                    - set(before)})

    def tracked_clone(self, proj):
        """A clone at `proj` of a new origin, tracked by a started program whose first snapshot
        holds it: (origin, session, codebase UUID)."""
        origin = self.repo("origin", {"d%d/f%d.txt" % (i % 10, i): "%d\n" % i for i in range(FILES)})
        self.env.git(self.tmp, "clone", "-q", origin, proj)
        s = self.started()
        _, result = self.apply(s, 2, [{"path": proj, "kind": 1}])
        uuid = result["state"]["tracked"][0]["codebaseUuid"]
        self.snapshot(s, 3)
        self.assert_snapshot_is_tree(uuid, proj, "before")
        return origin, s, uuid

    def move_on(self, origin, remove_every=0):
        """A second commit of the origin: half its files edited, one added, and every
        `remove_every`-th removed (none for 0)."""
        self.edit(origin, 150, "origin\n")
        for i in range(0, FILES, remove_every) if remove_every else []:
            os.unlink(os.path.join(origin, "d%d" % (i % 10), "f%d.txt" % i))
        with open(os.path.join(origin, "added.txt"), "w") as f:
            f.write("new\n")
        self.env.git(origin, "add", "-A")
        self.env.git(origin, "commit", "-q", "-m", "second")

    def test_deleted_recreated_and_swapped_root(self):
        proj = os.path.join(self.tmp, "trees", "proj")
        origin, s, uuid = self.tracked_clone(proj)

        # Deleted and cloned anew, from an origin that moved on meanwhile.
        self.move_on(origin)
        shutil.rmtree(proj)
        self.env.git(self.tmp, "clone", "-q", origin, proj)
        for i in range(3):
            self.snapshot(s, 10 + i)
            self.assert_snapshot_is_tree(uuid, proj, "recreated, snapshot %d" % i)

        # Swapped for a directory built beside it.
        built = proj + ".new"
        self.env.git(self.tmp, "clone", "-q", origin, built)
        self.edit(built, 100, "built\n")
        os.rename(proj, proj + ".old")
        os.rename(built, proj)
        self.edit(proj + ".old", FILES, "stale\n")  # no longer the codebase's
        for i in range(3):
            self.snapshot(s, 20 + i)
            self.assert_snapshot_is_tree(uuid, proj, "swapped, snapshot %d" % i)

        self.assert_edit_taken_incrementally(s, 30, uuid, proj)
        self.assertEqual(s.finish(), (0, b""))

    def test_parent_renamed_and_a_new_tree_made_at_the_root(self):
        work = os.path.join(self.tmp, "trees", "work")
        proj = os.path.join(work, "proj")
        origin, s, uuid = self.tracked_clone(proj)

        # The origin moves on: files edited, a third of them removed, one added.
        self.move_on(origin, remove_every=3)
        # `mv work work-old`: the root's own directory goes with it, unseen by its watch, and a
        # new clone takes the old path.
        os.rename(work, work + "-old")
        old = os.path.join(work + "-old", "proj")
        self.env.git(self.tmp, "clone", "-q", origin, proj)
        for i in range(3):
            # An edit in each copy, the first before any snapshot saw the rename (its events are
            # queued under the root's path); the old copy's touches files the new tree lacks.
            self.edit(old, 60, "stale %d\n" % i)
            for j in range(1, 60, 3):
                with open(os.path.join(proj, "d%d" % (j % 10), "f%d.txt" % j), "a") as f:
                    f.write("new %d\n" % i)
            self.snapshot(s, 10 + i)
            self.assert_snapshot_is_tree(uuid, proj, "renamed away, snapshot %d" % i)

        self.assert_edit_taken_incrementally(s, 30, uuid, proj)
        self.assertEqual(s.finish(), (0, b""))


if __name__ == "__main__":
    st.VORLAN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
