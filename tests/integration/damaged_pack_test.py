#!/usr/bin/env python3
"""Packs damaged inside through the real program, against the loopback test backend: a file its
right size with a block of zeros a third of the way in (as a crash or a disk leaves it), its
header, object count and trailer intact, so that it passes the check made when a pack is loaded;
and, beside it, a pack cut to half after a kill. After such damage in the shadow repository or
the blob store, while stopped or while running, every start accepts the codebase, every snapshot
and flush answers ok, each snapshot's history is whole, the head whose history named what the
damaged packs held goes aside with its line, and the flushes send a new history up to the head.
A damaged pack costs one judgement: once the history was judged without it, its files are gone,
and the next start marks no loss. And the removal of a damaged pack held on the test hook
VORLAN_TEST_PACK_REMOVAL_PAUSE (at each of its exposed points, the damaged file locked and not yet
renamed, then renamed aside and not yet checked, the removal opens the named pipe that variable
names and reads it to its end) while a whole copy of the pack is put at its name: another
program's open or the remover's kill meanwhile never costs the whole copy, nor another codebase
on the same blob store its head; nor does it cost a program that runs on, opening nothing, the
head whose commit lies in the copy. HOME, XDG_CONFIG_HOME
and git's configuration are isolated.

Usage: damaged_pack_test.py PATH_TO_VORLAN [unittest arguments]
"""
import glob
import json
import os
import select
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_test as st  # noqa: E402
import upload_test as ut  # noqa: E402

MANUAL = ut.MANUAL
CREDS = ut.CREDS


def zeros_a_third_in(path):
    """Zeros a block (4 KiB at most) a third of the way into `path`, its size, its header and its
    trailer left as they are."""
    size = os.path.getsize(path)
    at = size // 3
    length = min(4096, size // 3 - 20)
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(b"\0" * length)


class RemovalPause:
    """The named pipe a program's removal of a damaged pack stops on (see the module text). An
    opener thread waits for the removal to open it; reached() tells whether it did in time,
    release() lets it go on."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self._wait()

    def _wait(self):
        self.writer = None
        self.ready_r, self.ready_w = os.pipe()
        threading.Thread(target=self._open, args=(self.ready_w,), daemon=True).start()

    def _open(self, ready_w):
        self.writer = os.open(self.path, os.O_WRONLY)  # returns once the removal opened the pipe
        os.write(ready_w, b"x")

    def reached(self):
        ready, _, _ = select.select([self.ready_r], [], [], st.TIMEOUT)
        os.close(self.ready_r)
        return bool(ready)

    def release(self, again):
        """Lets the removal go on; with `again`, it stops at its next point too. The pipe is made
        anew first, so that the next reached() waits for that point rather than meeting the
        reader the removal is about to close; without, the later removals go through."""
        writer = self.writer
        os.unlink(self.path)
        if again:
            os.mkfifo(self.path)
            self._wait()
        os.close(writer)


class DamagedPacks(ut.UploadCase):
    def record_lines(self, uuid):
        with open(os.path.join(self.shadow(uuid), "known-packs")) as f:
            return f.read().splitlines()

    def gone_or_anew(self, path, identity):
        """Whether the damaged `path` (file_identity() once damaged) is gone with its index, or
        is a whole pack of the same name written since (pack names come from their contents)."""
        try:
            return self.file_identity(path) != identity
        except FileNotFoundError:
            return not os.path.exists(path[:-len(".pack")] + ".idx")

    def test_packs_damaged_inside_cost_one_judgement(self):
        """A first snapshot is uploaded, then a file is edited in three snapshots that are not.
        The packs made since are damaged: inside, those of the shadow repository or of the blob
        store after a clean close, or while the program runs the blob store pack holding the
        newest version; or cut to half after a kill."""
        def stopped(where, damage):
            def damaged(s, made, newest):
                self.assertEqual(s.finish(), (0, b""))
                files = [path for path in made if path.endswith(".pack") and
                         (os.sep + "codebases" + os.sep in path) == (where == "shadow")]
                for path in files:
                    damage(path)
                return files
            return damaged

        def newest_blob_while_running(s, made, newest):
            pack = self.pack_holding(newest)
            self.assertNotIn(os.sep + "codebases" + os.sep, pack)
            zeros_a_third_in(pack)
            return [pack]

        def zeros_inside_entry(s, rev):
            """Zeros a third of the entry of `rev` (a revision of the head's history) in the
            shadow pack that holds it; that pack."""
            shadow = self.shadow(s.uuid)
            view, head = self.view(s.uuid, s.tree)
            wanted = self.env.git(self.tmp, "--git-dir=" + view, "rev-parse",
                                  rev.replace("HEAD", head)).decode().strip()
            for index in glob.glob(os.path.join(shadow, "objects", "pack", "*.idx")):
                with open(index, "rb") as f:
                    listed = subprocess.run(["git", "show-index"], stdin=f, capture_output=True,
                                            env=self.env.vars, check=True).stdout.decode()
                offsets = sorted(int(line.split()[0]) for line in listed.splitlines())
                at = [int(line.split()[0]) for line in listed.splitlines() if wanted in line]
                if not at:
                    continue
                pack = index[:-len(".idx")] + ".pack"
                following = [o for o in offsets if o > at[0]]
                end = following[0] if following else os.path.getsize(pack) - 20
                with open(pack, "r+b") as f:
                    f.seek(at[0] + (end - at[0]) // 3)
                    f.write(b"\0" * ((end - at[0]) // 3))
                return [pack]
            self.fail("no shadow pack holds " + wanted)

        def middle_commit_while_running(s, made, newest):
            # The commit of the second edit.
            return zeros_inside_entry(s, "HEAD^")

        def head_tree_while_stopped(s, made, newest):
            # The head's root tree: the snapshot after the start reads its parent commit whole,
            # then finds the tree damaged, and with it the pack of the head's own commit.
            damaged = zeros_inside_entry(s, "HEAD^{tree}")
            self.assertEqual(s.finish(), (0, b""))
            return damaged

        def cut_to_half(path):
            os.truncate(path, os.path.getsize(path) // 2)

        # Per case: the damage, whether every damaged pack is read by the program (a cut one
        # is found when a start lists it), and whether the first thing after it is a snapshot
        # rather than a flush.
        cases = {"zeros inside shadow packs, stopped":
                     (stopped("shadow", zeros_a_third_in), False, False),
                 "zeros inside shadow packs then a snapshot, stopped":
                     (stopped("shadow", zeros_a_third_in), False, True),
                 "zeros inside the head's tree then a snapshot, stopped":
                     (head_tree_while_stopped, True, True),
                 "zeros inside blob store packs, stopped":
                     (stopped("blobs", zeros_a_third_in), False, False),
                 "zeros inside the newest blob store pack, running":
                     (newest_blob_while_running, True, False),
                 "zeros inside a commit of the history, running":
                     (middle_commit_while_running, True, False),
                 "blob store packs cut to half, stopped":
                     (stopped("blobs", cut_to_half), True, False)}
        all_damaged = {}
        for name, (damage, all_read, snapshot_first) in cases.items():
            with self.subTest(name):
                text = "one\n" + "".join("line %d of a file long enough\n" % i for i in range(400))
                s, tree, uuid, damaged = self.damaged_after_upload(name, text, damage,
                                                                   all_damaged, snapshot_first)
                # Judged once: the files found damaged are gone or whole anew (a pack damaged
                # inside is found only when read: those of the history set aside may lie unread,
                # checked by no one), and the next start finds no new loss.
                gone = [path for path in damaged if self.gone_or_anew(path, all_damaged[path])]
                self.assertTrue(gone)
                if all_read:
                    self.assertEqual(gone, damaged)
                self.assertNotIn("check", self.record_lines(uuid))
                s = self.restarted(tree, uuid)
                self.assertEqual(s.finish(), (0, b""))
                self.assertNotIn("check", self.record_lines(uuid))

    def test_a_whole_copy_put_in_place_during_a_removal_is_kept(self):
        """A file of a tree is edited in three snapshots of one codebase, which then stops; the
        blob store pack holding its newest version is damaged inside. Another codebase of the
        same tree (kind 10 has ignore rules of its own), on the same blob store, names that
        version too, and its flush reads the damaged pack and removes it. While the removal holds
        the damaged index, before renaming it, another writer puts a whole copy of the pack at
        its name (the data file, then the index, as the pack writer does); the rename takes that
        copy aside. Then the first codebase is opened again by another program, or the remover
        is killed first: the whole copy is back at its name before anything else goes on, git
        verifies it, and the first codebase's head stays, its history whole. The remover's own
        flush, which met the damage, looks at the pack directory afresh before it calls the
        version missing, finds the whole copy back and sends it: nothing goes aside there either."""
        for how in ("another program opens a codebase", "the remover is killed"):
            with self.subTest(how):
                name = "whole-copy-" + how.split()[-1]
                ut.BACKEND.reset()
                s, tree, uuid = self.tracked(ut.BACKEND.http, name)
                text = "one\n" + "".join("line %d of a file long enough\n" % i for i in range(400))
                for id_ in (3, 4, 5):
                    text += "edit %d of %s\n" % (id_, name)
                    with open(os.path.join(tree, "a.txt"), "w") as f:
                        f.write(text)
                    self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
                self.assertEqual(s.finish(), (0, b""))
                before = self.ref(uuid, st.HEAD_REF)
                pack = self.pack_holding(text.encode())
                self.assertNotIn(os.sep + "codebases" + os.sep, pack)
                index = pack[:-len(".pack")] + ".idx"
                whole = self.read_whole(pack, index)
                zeros_a_third_in(pack)

                pause_path = os.path.join(self.tmp, "pause-" + name)
                remover = self.removal_session(pause_path)
                params = self.init_params()
                params["backendUrl"] = ut.BACKEND.http
                self.assertTrue(json.loads(remover.call(1, "initialize", params))["ok"])
                _, result = self.apply(remover, 2, [[tree, 10]])
                self.assertEqual(result["rejected"], [], result)
                pause = RemovalPause(pause_path)
                remover.send(3, "flush_pending_uploads", CREDS)
                self.assertTrue(pause.reached(), "the flush removed no damaged pack")
                self.put_whole_copy(whole)
                pause.release(again=True)
                self.assertTrue(pause.reached(), "the removal did not go on to its check")
                pack_dir = os.path.dirname(pack)
                aside = [n for n in os.listdir(pack_dir) if n.startswith(".aside-")]
                self.assertEqual(len(aside), 1, os.listdir(pack_dir))
                with open(os.path.join(pack_dir, aside[0]), "rb") as f:
                    self.assertEqual(f.read(), whole[index])
                if how.endswith("killed"):
                    remover.kill()
                # The first codebase opened again, and a snapshot made there (its storage open,
                # the clean-up with it, done), with the removal still held or its remover dead.
                s = self.restarted(tree, uuid)
                with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
                    f.write("after the removal\n")
                self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
                for path in (pack, index):
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), whole[path], path)
                self.assertEqual([n for n in os.listdir(pack_dir) if n.startswith(".")], [])
                self.env.git(self.tmp, "verify-pack", index)
                pause.release(again=False)
                if not how.endswith("killed"):
                    self.assertEqual(remover.recv(), st.ok(3, "{}"))
                    self.assertEqual(remover.finish(), (0, b""))

                self.assert_on_the_head_history(uuid, tree, before)
                # No line: no reference went aside.
                self.assertEqual(s.finish(), (0, b""))
                self.assertFalse(os.path.exists(os.path.join(self.shadow(uuid), "broken-refs")))

    def test_a_whole_copy_taken_aside_is_found_by_a_running_program(self):
        """Two editor windows on one folder, and a third that opens it: program A runs from the
        start; program W snapshots an edit and stops, so that only a shadow pack A has never
        listed holds the head's commit. That pack is damaged inside the commit's entry. Program R
        opens the codebase, finds the damage and removes the pack, held on the test hook; while
        it holds the damaged index, another writer puts a whole copy of the pack at its name (the
        data file, then the index), and R's rename takes that copy aside. R is killed then, or
        stays held. A, which opens nothing, snapshots and flushes: before it calls the head's
        commit missing it looks at the pack directory afresh, puts the whole copy back (no live
        remover holds it) and finds the commit there. The head stays, with no line, and the
        backend ends holding W's answered snapshot."""
        for how in ("the remover is killed", "the remover is held"):
            with self.subTest(how):
                name = "running-" + how.split()[-1]
                ut.BACKEND.reset()
                a, tree, uuid = self.tracked(ut.BACKEND.http, name)
                w = self.session()
                params = self.init_params()
                params["backendUrl"] = ut.BACKEND.http
                self.assertTrue(json.loads(w.call(1, "initialize", params))["ok"])
                self.apply(w, 2, [{"path": tree, "kind": 1}])
                with open(os.path.join(tree, "a.txt"), "w") as f:
                    f.write("written by the other window\n")
                self.assertEqual(w.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
                self.assertEqual(w.finish(), (0, b""))
                answered = self.ref(uuid, st.HEAD_REF)
                pack = self.pack_holding_in(os.path.join(self.shadow(uuid), "objects", "pack"),
                                            answered)
                index = pack[:-len(".pack")] + ".idx"
                whole = self.read_whole(pack, index)
                self.zero_entry(pack, index, answered)

                pause_path = os.path.join(self.tmp, "pause-" + name)
                remover = self.removal_session(pause_path)
                pause = RemovalPause(pause_path)
                self.assertTrue(json.loads(remover.call(1, "initialize", params))["ok"])
                remover.send(2, "apply_codebase_specs", {"codebases": [{"path": tree, "kind": 1}]})
                self.assertTrue(pause.reached(), "the start removed no damaged pack")
                self.put_whole_copy(whole)
                pause.release(again=True)
                self.assertTrue(pause.reached(), "the removal did not go on to its check")
                pack_dir = os.path.dirname(pack)
                self.assertFalse(os.path.exists(index))
                self.assertEqual(len([n for n in os.listdir(pack_dir)
                                      if n.startswith(".aside-")]), 1, os.listdir(pack_dir))
                if how.endswith("killed"):
                    remover.kill()

                with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
                    f.write("edited in the first window\n")
                self.assertEqual(a.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
                self.assertEqual(a.call(4, "flush_pending_uploads", CREDS), st.ok(4, "{}"))
                for path in (pack, index):
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), whole[path], path)
                self.assertEqual([n for n in os.listdir(pack_dir) if n.startswith(".")], [])
                self.env.git(self.tmp, "verify-pack", index)
                pause.release(again=False)
                if not how.endswith("killed"):
                    self.assertTrue(json.loads(remover.recv())["ok"])
                    self.assertEqual(remover.finish(), (0, b""))

                # No line: no reference went aside, and the answered snapshot is on the head's
                # history, which the backend holds.
                self.assertEqual(a.finish(), (0, b""))
                self.assertFalse(os.path.exists(os.path.join(self.shadow(uuid), "broken-refs")))
                self.assert_on_the_head_history(uuid, tree, answered)
                self.assertIn(answered, self.sent_objects())

    def test_an_index_written_over_while_running_is_read_within_its_bounds(self):
        """A snapshot's commit lies in a shadow pack the running program has opened; a bit of the
        fan-out entry its first byte names is flipped in the index (its high half, so that the
        count names far more entries than the file holds), in place, while the program runs.
        The flush that looks the commit up answers ok, the program goes on and ends with status
        0; after a restart the index is found damaged by its checksum and goes, its data file,
        whole by its own bytes, stays at its name, and the uploads go on."""
        s, tree, uuid = self.tracked(ut.BACKEND.http, "index-written-over")
        with open(os.path.join(tree, "a.txt"), "a") as f:
            f.write("an edit\n")
        self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
        head = self.ref(uuid, st.HEAD_REF)
        pack = self.pack_holding_in(os.path.join(self.shadow(uuid), "objects", "pack"), head)
        index = pack[:-len(".pack")] + ".idx"
        with open(pack, "rb") as f:
            data = f.read()
        with open(index, "r+b") as f:
            at = 8 + 4 * int(head[:2], 16) + 1
            f.seek(at)
            byte = f.read(1)[0]
            f.seek(at)
            f.write(bytes([byte ^ 0x80]))
        self.assertEqual(s.call(4, "flush_pending_uploads", CREDS), st.ok(4, "{}"))
        code, _ = s.finish()
        self.assertEqual(code, 0)

        s = self.restarted(tree, uuid)
        with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
            f.write("after the restart\n")
        self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
        self.assertEqual(s.call(4, "flush_pending_uploads", CREDS), st.ok(4, "{}"))
        self.assertEqual(s.finish()[0], 0)
        self.assertFalse(os.path.exists(index))
        with open(pack, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertNotIn("check", self.record_lines(uuid))
        view, head = self.view(uuid, tree)
        self.assert_fsck_clean(view, head)

    @staticmethod
    def read_whole(*paths):
        """The bytes of each file of `paths`, by path."""
        whole = {}
        for path in paths:
            with open(path, "rb") as f:
                whole[path] = f.read()
        return whole

    @staticmethod
    def put_whole_copy(whole):
        """Puts the bytes of `whole` (read_whole) at their paths anew, in its order (a pack's data
        file, then its index, as the pack writer does): each written under another name, then
        renamed over its own."""
        for path, data in whole.items():
            with open(path + ".whole", "wb") as f:
                f.write(data)
            os.rename(path + ".whole", path)

    def removal_session(self, pause_path):
        """A program whose damaged-pack removals stop on the named pipe `pause_path`."""
        self.env.vars["VORLAN_TEST_PACK_REMOVAL_PAUSE"] = pause_path
        try:
            return self.session()
        finally:
            del self.env.vars["VORLAN_TEST_PACK_REMOVAL_PAUSE"]

    def assert_on_the_head_history(self, uuid, tree, commit):
        """The head's history is whole by git, and `commit` is on its first-parent chain."""
        view, head = self.view(uuid, tree)
        self.assert_fsck_clean(view, head)
        chain = self.env.git(self.tmp, "--git-dir=" + view, "rev-list", "--first-parent",
                             head).decode().split()
        self.assertIn(commit, chain)

    def pack_holding_in(self, pack_dir, wanted):
        """The ".pack" of the one pack of `pack_dir` whose index lists `wanted`."""
        found = []
        for index in glob.glob(os.path.join(pack_dir, "*.idx")):
            with open(index, "rb") as f:
                listed = subprocess.run(["git", "show-index"], stdin=f, capture_output=True,
                                        env=self.env.vars, check=True).stdout.decode()
            if wanted in listed.split():
                found.append(index[:-len(".idx")] + ".pack")
        self.assertEqual(len(found), 1, found)
        return found[0]

    def zero_entry(self, pack, index, wanted):
        """Zeros the middle third of the entry of `wanted` in `pack`, its size, header and
        trailer left as they are."""
        with open(index, "rb") as f:
            listed = subprocess.run(["git", "show-index"], stdin=f, capture_output=True,
                                    env=self.env.vars, check=True).stdout.decode()
        offsets = sorted(int(line.split()[0]) for line in listed.splitlines())
        at = [int(line.split()[0]) for line in listed.splitlines() if wanted in line][0]
        following = [o for o in offsets if o > at]
        end = following[0] if following else os.path.getsize(pack) - 20
        with open(pack, "r+b") as f:
            f.seek(at + (end - at) // 3)
            f.write(b"\0" * max(1, (end - at) // 3))


def load_tests(loader, tests, pattern):
    """The tests of this file alone, not those of the upload tests it builds on."""
    return unittest.TestSuite(DamagedPacks(name) for name in loader.getTestCaseNames(DamagedPacks)
                              if name in DamagedPacks.__dict__)


if __name__ == "__main__":
    st.VORLAN = os.path.abspath(sys.argv.pop(1))
    ut.BACKEND = ut.Backend()
    try:
        program = unittest.main(verbosity=1, exit=False)
    finally:
        ut.BACKEND.stop()
    sys.exit(0 if program.result.wasSuccessful() else 1)
