#!/usr/bin/env python3
"""Damaged or vanished shadow repository state through the real program. A snapshot reference
damaged between two runs (as a power loss leaves it) is set aside at the restart with one line on
standard error, and the codebase is tracked and snapshots on from a new history. A shadow
repository removed or its head rewritten while the program runs, or its packs or the blob store's
deleted while it runs or is stopped, never gives an "ok" snapshot whose commit names an object that
is nowhere, nor one built on a history that cannot be read. A head moved back to an older commit
by hand while the program runs is built on, with every file as the working tree holds it. Packs
the program cannot read (left by a run as root) reject the codebase and set nothing aside: once
they can be read, the old history goes on. Every repository left behind passes
`git fsck --full --strict`. HOME, XDG_CONFIG_HOME and git's configuration are isolated for the
program and for git.

Usage: damaged_state_test.py PATH_TO_VORLAN [unittest arguments]
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_test as st  # noqa: E402

MANUAL = {"reason": {"type": "MANUAL"}}
NOBODY = 65534


class SessionAs(st.Session):
    """The program started through `command` (a change of user, say)."""

    def __init__(self, env, command):
        self.p = subprocess.Popen(command + [st.VORLAN], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env.vars)
        self.buf = b""


def chown_tree(path, uid, gid):
    os.chown(path, uid, gid)
    for parent, dirs, files in os.walk(path):
        for name in dirs + files:
            os.chown(os.path.join(parent, name), uid, gid, follow_symlinks=False)


class DamagedState(st.ServiceCase):
    def finished_with_one_line(self, s, prefix):
        """Ends the session, which must exit 0 having written one line to standard error, starting
        with `prefix`: that line."""
        code, err = s.finish()
        self.assertEqual(code, 0)
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith(prefix), lines[0])
        return lines[0]

    def parents(self, view, commit):
        line = self.env.git(self.tmp, "--git-dir=" + view, "rev-list", "--parents", "-n", "1",
                            commit).decode().split()
        return line[1:]

    def delete_blob_store_packs(self, uuid):
        """What a cleaner does to the blob stores: every pack goes, with its index."""
        packs = [path for where in ("roots", "stores") for path in
                 glob.glob(os.path.join(self.base, where, "*", "objects", "pack", "*"))]
        self.assertTrue(packs)
        for path in packs:
            os.remove(path)

    def tracked_uuid(self, s, id_, tree):
        _, result = self.apply(s, id_, [{"path": tree, "kind": 1}])
        self.assertEqual(result["rejected"], [])
        (entry,) = result["state"]["tracked"]
        return entry["codebaseUuid"]

    def test_damaged_head_is_set_aside_at_the_restart(self):
        def missing_commit(path):
            with open(path, "w") as f:
                f.write("1234567890abcdef1234567890abcdef12345678\n")

        def empty(path):
            open(path, "w").close()

        for name, damage in {"empty": empty, "missing commit": missing_commit}.items():
            with self.subTest(name):
                tree = self.repo("t-" + name.replace(" ", "-"))
                s = self.started()
                uuid = self.tracked_uuid(s, 2, tree)
                self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
                self.assertEqual(s.finish(), (0, b""))
                head_file = os.path.join(self.shadow(uuid), st.HEAD_REF)
                with open(head_file) as f:
                    old_head = f.read().strip()
                damage(head_file)

                s = self.started()
                self.assertEqual(self.tracked_uuid(s, 2, tree), uuid)
                with open(os.path.join(tree, "a.txt"), "a") as f:
                    f.write("after the restart\n")
                self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
                line = self.finished_with_one_line(s, "vorlan: ")
                self.assertIn(uuid, line)
                self.assertIn(st.HEAD_REF, line)

                view, head = self.view(uuid, tree)
                # The restart's start-up snapshot is a root commit, the snapshot after it its child.
                (parent,) = self.parents(view, head)
                self.assertEqual(self.parents(view, parent), [], "a new history starts")
                self.assertNotIn(old_head, (head, parent))
                self.assert_fsck_clean(view)
                kept = glob.glob(os.path.join(self.shadow(uuid), "broken-refs", st.HEAD_REF + ".*"))
                self.assertEqual(len(kept), 1, kept)
                self.assertIn(kept[0], line)

    def test_shadow_repository_removed_while_running(self):
        tree = self.repo("t", {"a.txt": "one\n", "d/e/b.txt": "two\n", "d/c.txt": "three\n"})
        s = self.started()
        uuid = self.tracked_uuid(s, 2, tree)
        self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
        shutil.rmtree(self.shadow(uuid))
        with open(os.path.join(tree, "a.txt"), "a") as f:
            f.write("after the removal\n")
        answer = json.loads(s.call(4, "snapshot", MANUAL))
        if answer["ok"]:
            view, head = self.view(uuid, tree)
            tree_id = self.env.git(self.tmp, "--git-dir=" + view, "rev-parse",
                                   head + "^{tree}").decode().strip()
            self.env.git(self.tmp, "--git-dir=" + view, "cat-file", "-e", tree_id)
            listed = self.env.git(self.tmp, "--git-dir=" + view, "ls-tree", "-r", "--name-only",
                                  head).decode().split()
            self.assertIn("d/e/b.txt", listed)
            self.assert_fsck_clean(view)
        # Whatever that answer was, the codebase snapshots on, whole.
        with open(os.path.join(tree, "d", "c.txt"), "a") as f:
            f.write("later\n")
        self.assertEqual(s.call(5, "snapshot", MANUAL), st.ok(5, "{}"))
        view, head = self.view(uuid, tree)
        self.assert_fsck_clean(view)
        self.assertEqual(s.finish(), (0, b""))

    def test_packs_deleted_or_head_rewritten_while_running(self):
        def delete_packs(uuid):
            pack_dir = os.path.join(self.shadow(uuid), "objects", "pack")
            for name in os.listdir(pack_dir):
                os.remove(os.path.join(pack_dir, name))

        def rewrite_head(uuid):
            with open(os.path.join(self.shadow(uuid), st.HEAD_REF), "w") as f:
                f.write("1234567890abcdef1234567890abcdef12345678\n")

        for name, damage in {"packs deleted": delete_packs, "head rewritten": rewrite_head}.items():
            with self.subTest(name):
                tree = self.repo("t-" + name.replace(" ", "-"),
                                 {"a.txt": "one\n", "d/e/b.txt": "two\n"})
                s = self.started()
                uuid = self.tracked_uuid(s, 2, tree)
                self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
                damage(uuid)
                for id_, text in ((4, "after the damage\n"), (5, "later\n")):
                    with open(os.path.join(tree, "a.txt"), "a") as f:
                        f.write(text)
                    self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
                    view, head = self.view(uuid, tree)
                    self.assert_fsck_clean(view)
                # The snapshot after the damage starts a new history, the next builds on it.
                (parent,) = self.parents(view, head)
                self.assertEqual(self.parents(view, parent), [], "a new history starts")
                self.finished_with_one_line(
                    s, "vorlan: codebase %s: damaged reference %s" % (uuid, st.HEAD_REF))

    def test_packs_deleted_by_a_cleaner_while_running(self):
        """A cleaner deletes every pack of the blob store, or every shadow pack but the newest
        (the one holding the head's commit). No later snapshot names an object that is gone: the
        blobs are written again, and a head whose history lost commits goes aside for a new
        history. Only new files are added after the start-up snapshot, so that every blob the
        history names can be written again."""
        cases = {"blob store packs": (self.delete_blob_store_packs, False),
                 "shadow packs but the newest": (self.delete_shadow_packs_but_the_newest, True)}
        for name, (damage, new_history) in cases.items():
            with self.subTest(name):
                tree = self.repo("t-" + name.replace(" ", "-"))
                # Files the tree's Git repository does not hold: their blobs go to the blob store.
                for i in range(300):
                    path = os.path.join(tree, "u", "d%d" % (i % 10), "f%d.txt" % i)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as f:
                        f.write("file %d\n" % i)
                s = self.started()
                uuid = self.tracked_uuid(s, 2, tree)
                for id_ in (3, 4, 5):
                    if id_ == 4:
                        damage(uuid)
                    with open(os.path.join(tree, "new-%d.txt" % id_), "w") as f:
                        f.write("added before snapshot %d\n" % id_)
                    self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
                    view, head = self.view(uuid, tree)
                    self.assert_fsck_clean(view)
                listed = self.env.git(self.tmp, "--git-dir=" + view, "ls-tree", "-r",
                                      "--name-only", head).decode().split()
                self.assertEqual(len([p for p in listed if not p.startswith(".git/")]),
                                 1 + 300 + 3, listed)
                (parent,) = self.parents(view, head)
                if new_history:
                    # The snapshot after the damage starts a new history, the next builds on it.
                    self.assertEqual(self.parents(view, parent), [], "a new history starts")
                    line = self.finished_with_one_line(
                        s, "vorlan: codebase %s: damaged reference %s" % (uuid, st.HEAD_REF))
                    self.assertIn("its history cannot be read", line)
                else:
                    self.assertEqual(len(self.parents(view, parent)), 1, "the history goes on")
                    self.assertEqual(s.finish(), (0, b""))

    def test_history_that_lost_versions_to_a_cleaner_is_not_built_on(self):
        """A file is edited in snapshots that were never uploaded, so its older versions are held
        by one store only. A cleaner deletes what holds them: the blob store's packs while the
        program runs; or, while it is stopped (after the end of its input, or a kill), every
        shadow pack but the newest, the oldest shadow pack, or the blob store pack holding the
        file's first new version, which is on disk no more. The next snapshot does not build on the history that names what is gone:
        its head goes aside with one line, a new history starts, the snapshot after it builds on
        it, and the repository passes `git fsck` after each. That second snapshot puts the file
        back as its first new version had it, so a blob the cleaner took is written again rather
        than taken as held."""
        def first_edit(name):
            return "file 0\nedit 3 of %s, in no repository but ours\n" % name

        cases = {"blob store packs, while running": (self.delete_blob_store_packs, False),
                 "shadow packs but the newest, while stopped":
                     (self.delete_shadow_packs_but_the_newest, True),
                 "shadow packs but the newest, after a kill":
                     (self.delete_shadow_packs_but_the_newest, "kill"),
                 "the oldest shadow pack, while stopped":
                     (self.delete_the_oldest_shadow_pack, True),
                 "blob store pack of the first edit, while stopped":
                     (lambda uuid: self.delete_pack_holding(first_edit(name).encode()), True)}
        for name, (damage, restart) in cases.items():
            with self.subTest(name):
                files = {"f%02d.txt" % i: "file %d\n" % i for i in range(60)}
                tree = self.repo("t-" + name.replace(",", "").replace(" ", "-"), files)
                s = self.started()
                uuid = self.tracked_uuid(s, 2, tree)
                for id_ in (3, 4):
                    with open(os.path.join(tree, "f00.txt"), "a") as f:
                        f.write("edit %d of %s, in no repository but ours\n" % (id_, name))
                    self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
                view, before = self.view(uuid, tree)
                old = set(self.env.git(self.tmp, "--git-dir=" + view, "rev-list",
                                       before).decode().split())
                if restart == "kill":
                    s.kill()
                elif restart:
                    self.assertEqual(s.finish(), (0, b""))
                if restart:
                    damage(uuid)
                    s = self.started()
                    self.assertEqual(self.tracked_uuid(s, 2, tree), uuid)
                else:
                    damage(uuid)
                with open(os.path.join(tree, "f01.txt"), "a") as f:
                    f.write("after the cleaner\n")
                self.assertEqual(s.call(5, "snapshot", MANUAL), st.ok(5, "{}"))
                view, head = self.view(uuid, tree)
                self.assert_fsck_clean(view)
                history = self.env.git(self.tmp, "--git-dir=" + view, "rev-list",
                                       head).decode().split()
                self.assertEqual(old.intersection(history), set(), "a new history starts")
                # A restart's start-up snapshot is the new history's first commit.
                self.assertEqual(len(history), 2 if restart else 1, "a new history starts")

                with open(os.path.join(tree, "f00.txt"), "w") as f:
                    f.write(first_edit(name))
                self.assertEqual(s.call(6, "snapshot", MANUAL), st.ok(6, "{}"))
                view, after = self.view(uuid, tree)
                self.assert_fsck_clean(view)
                self.assertEqual(self.parents(view, after), [head], "the new history goes on")
                listed = self.env.git(self.tmp, "--git-dir=" + view, "ls-tree", "-r",
                                      "--name-only", after).decode().split()
                self.assertEqual(len([p for p in listed if not p.startswith(".git/")]), 60)
                line = self.finished_with_one_line(
                    s, "vorlan: codebase %s: damaged reference %s set aside as "
                    % (uuid, st.HEAD_REF))
                self.assertIn("its history cannot be read", line)

    def test_head_moved_back_by_hand_while_running(self):
        tree = self.repo("t", {"a.txt": "one\n", "d/b.txt": "two\n"})
        s = self.started()
        uuid = self.tracked_uuid(s, 2, tree)
        for id_ in (3, 4, 5):
            with open(os.path.join(tree, "a.txt"), "a") as f:
                f.write("edit %d\n" % id_)
            self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
        view, head = self.view(uuid, tree)
        back = self.env.git(self.tmp, "--git-dir=" + view, "rev-parse",
                            head + "~2").decode().strip()
        # By hand, with git: it wants a HEAD to know the directory for a repository.
        head_file = os.path.join(self.shadow(uuid), "HEAD")
        with open(head_file, "w") as f:
            f.write("ref: %s\n" % st.HEAD_REF)
        self.env.git(self.tmp, "--git-dir=" + self.shadow(uuid), "update-ref", st.HEAD_REF, back)
        os.remove(head_file)

        with open(os.path.join(tree, "d", "b.txt"), "a") as f:
            f.write("only this one\n")
        self.assertEqual(s.call(6, "snapshot", MANUAL), st.ok(6, "{}"))
        view, head = self.view(uuid, tree)
        self.assertEqual(self.parents(view, head), [back])
        listed = {}
        for line in self.env.git(self.tmp, "--git-dir=" + view, "ls-tree", "-r",
                                 head).decode().splitlines():
            meta, path = line.split("\t", 1)
            if not path.startswith(".git/"):
                listed[path] = meta.split()[2]
        on_disk = {path: self.env.git(tree, "hash-object", path).decode().strip()
                   for path in ("a.txt", "d/b.txt")}
        self.assertEqual(listed, on_disk)
        self.assert_fsck_clean(view)
        self.assertEqual(s.finish(), (0, b""))

    def test_packs_unreadable_for_one_run_keep_the_history(self):
        # Root, whom permissions do not bind, runs the program as another user and shuts it out
        # as a run under `sudo` does; any other user runs it as itself and takes every permission
        # off its own packs.
        as_root = os.geteuid() == 0
        run_as = (["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
                  if as_root else [])

        def started_as():
            s = SessionAs(self.env, run_as)
            self.sessions.append(s)
            self.assertEqual(s.call(1, "initialize", self.init_params()),
                             st.ok(1, '{"state":%s}' % st.state_json([])))
            return s

        def packs():
            found = glob.glob(os.path.join(self.base, "**", "objects", "pack", "*"),
                              recursive=True)
            self.assertTrue(found)
            return found

        tree = self.repo("t")
        if as_root:
            chown_tree(self.tmp, NOBODY, NOBODY)
        s = started_as()
        uuid = self.tracked_uuid(s, 2, tree)
        self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
        self.assertEqual(s.finish(), (0, b""))
        head_file = os.path.join(self.shadow(uuid), st.HEAD_REF)
        with open(head_file) as f:
            first_head = f.read().strip()

        # As root: as a run under `sudo` leaves them, owned by root, readable by root only.
        modes = {}
        for path in packs():
            modes[path] = os.stat(path).st_mode & 0o7777
            if as_root:
                os.chown(path, 0, 0)
                os.chmod(path, 0o600)
            else:
                os.chmod(path, 0)
        s = started_as()
        _, result = self.apply(s, 2, [{"path": tree, "kind": 1}])
        self.assertEqual(result["rejected"], [{"kind": 1, "path": tree}])
        line = self.finished_with_one_line(
            s, "vorlan: codebase %s: reference %s cannot be checked" % (uuid, st.HEAD_REF))
        self.assertIn(os.path.join(self.shadow(uuid), "objects", "pack", "pack-"), line)
        self.assertIn("Permission denied", line)
        with open(head_file) as f:
            self.assertEqual(f.read().strip(), first_head)
        self.assertFalse(os.path.exists(os.path.join(self.shadow(uuid), "broken-refs")))

        for path in packs():
            if as_root:
                os.chown(path, NOBODY, NOBODY)
            else:
                os.chmod(path, modes[path])
        s = started_as()
        self.assertEqual(self.tracked_uuid(s, 2, tree), uuid)
        with open(os.path.join(tree, "a.txt"), "a") as f:
            f.write("after the packs came back\n")
        self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
        self.assertEqual(s.finish(), (0, b""))
        view, head = self.view(uuid, tree)
        history = self.env.git(self.tmp, "--git-dir=" + view, "rev-list", head).decode().split()
        self.assertIn(first_head, history)
        self.assert_fsck_clean(view)


if __name__ == "__main__":
    st.VORLAN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
