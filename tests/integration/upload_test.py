#!/usr/bin/env python3
"""Uploads through the real program against the loopback test backend (tests/backend): flushes
over http:// and https:// with the real manager, what the backend receives (its log, the pack it
reassembled, which git must index), the registration mark and the staging directory afterwards,
a shutdown that cuts an upload short, a history that a cleaner ended, and connections the backend
cuts, whose calls are never sent twice. The backend's CA reaches the program in SSL_CERT_FILE.

Usage: upload_test.py PATH_TO_VORLAN [unittest arguments]
"""
import base64
import fcntl
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_test as st  # noqa: E402
import two_process_test as tp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
START = os.path.join(HERE, "..", "backend", "start.sh")
REGISTERED_REF = "refs/quokka/snapshots/last-registered"
MANUAL = {"reason": {"type": "MANUAL"}}
CREDS = {"authToken": "t", "requestHeaders": {"X-Editor": "1"}}


class Backend:
    """One test backend for the whole run."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vorlan-backend-")
        self.p = subprocess.Popen([START, self.dir], stdout=subprocess.PIPE)
        line = self.p.stdout.readline()
        if not line:
            raise AssertionError("the test backend did not start")
        ready = json.loads(line)
        self.http = "http://127.0.0.1:%d" % ready["http"]
        self.https = "https://localhost:%d" % ready["https"]
        self.ca = ready["ca"]

    def control(self, path, body=None, method="GET"):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.http + "/control/" + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def reset(self):
        self.control("reset", {}, "POST")

    def rule(self, method, rule, times=1):
        self.control("rules", {"method": method, "rule": rule, "times": times}, "POST")

    def calls(self, at_least=0):
        return self.control("calls?count=%d" % at_least)

    def stop(self):
        self.p.terminate()
        self.p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


BACKEND = None


class UploadCase(st.ServiceCase):
    def setUp(self):
        super().setUp()
        BACKEND.reset()
        self.env.vars["SSL_CERT_FILE"] = BACKEND.ca

    def ref(self, uuid, name):
        path = os.path.join(self.base, "codebases", uuid, name)
        if os.path.exists(path):
            with open(path) as f:
                return f.read().strip()
        return None

    def staging(self, uuid):
        path = os.path.join(self.base, "codebases", uuid, "staging")
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def tracked(self, url, name="one"):
        s = self.session()
        params = self.init_params()
        params["backendUrl"] = url
        answer = json.loads(s.call(1, "initialize", params))
        self.assertTrue(answer["ok"], answer)
        tree = self.repo(name, {"a.txt": "one\n", "sub/b.txt": "two\n"})
        _, result = self.apply(s, 2, [{"path": tree, "kind": 1}])
        return s, tree, result["state"]["tracked"][0]["codebaseUuid"]

    def restarted(self, tree, uuid):
        """The program started again on the test backend, `tree` tracked under `uuid` again."""
        s = self.session()
        params = self.init_params()
        params["backendUrl"] = BACKEND.http
        self.assertTrue(json.loads(s.call(1, "initialize", params))["ok"])
        _, result = self.apply(s, 2, [{"path": tree, "kind": 1}])
        self.assertEqual(result["rejected"], [], result)
        self.assertEqual(result["state"]["tracked"][0]["codebaseUuid"], uuid)
        return s

    def flushed_once_more(self, s, id_, uuid):
        """Flushes a codebase registered before: one packfile upload, which the backend verified,
        then the mark on the head and nothing left staged. Returns the backend's calls."""
        self.assertEqual(s.call(id_, "flush_pending_uploads", CREDS), st.ok(id_, "{}"))
        calls = BACKEND.calls(3)
        self.assertEqual(calls[0]["method"], "CreatePackfileUpload")
        self.assertEqual(calls[-1]["answer"]["verified"], True)
        self.assertEqual(self.ref(uuid, REGISTERED_REF), self.ref(uuid, st.HEAD_REF))
        self.assertEqual(self.staging(uuid), [])
        return calls

    def happy_path(self, url, version):
        s, tree, uuid = self.tracked(url)
        self.assertEqual(s.call(3, "snapshot", {"reason": {"type": "MANUAL"}}), st.ok(3, "{}"))
        self.assertEqual(s.call(4, "flush_pending_uploads", CREDS), st.ok(4, "{}"))
        calls = BACKEND.calls(4)
        names = [c["method"] for c in calls]
        self.assertEqual(names[:2], ["RegisterCodebase", "CreatePackfileUpload"])
        self.assertEqual(names[-1], "CompletePackfileUpload")
        self.assertEqual(set(names[2:-1]), {"UploadPackfileChunk"})
        self.assertEqual(calls[0]["request"],
                         {"codebaseId": uuid, "path": tree, "kind": 1, "environment": 1})
        metadata = calls[1]["request"]["metadata"]
        self.assertRegex(metadata["packId"], "^[0-9a-f]{40}$")
        self.assertRegex(metadata["sha256"], "^[0-9a-f]{64}$")
        self.assertEqual(calls[-1]["answer"]["verified"], True)
        ids = set()
        for c in calls:
            self.assertEqual(c["httpVersion"], version)
            self.assertEqual(c["headers"]["authorization"], "Bearer t")
            self.assertEqual(c["headers"]["x-editor"], "1")
            ids.add(c["headers"]["x-request-id"])
        self.assertEqual(len(ids), len(calls))
        self.env.git(self.tmp, "index-pack", "-o", os.path.join(self.tmp, "check.idx"),
                     calls[-1]["answer"]["stored"])
        self.assertEqual(self.ref(uuid, REGISTERED_REF), self.ref(uuid, st.HEAD_REF))
        self.assertIsNotNone(self.ref(uuid, st.HEAD_REF))
        self.assertEqual(self.staging(uuid), [])

        BACKEND.reset()
        self.assertEqual(s.call(5, "flush_pending_uploads", CREDS), st.ok(5, "{}"))
        self.assertEqual(BACKEND.calls(), [])

        with open(os.path.join(tree, "a.txt"), "a") as f:
            f.write("edited\n")
        self.assertEqual(s.call(6, "snapshot", {"reason": {"type": "MANUAL"}}), st.ok(6, "{}"))
        self.flushed_once_more(s, 7, uuid)
        self.assertEqual(s.finish(), (0, b""))

    def test_happy_path_http(self):
        self.happy_path(BACKEND.http, "1.1")

    def test_happy_path_https(self):
        self.happy_path(BACKEND.https, "2.0")

    def test_shutdown_cuts_an_upload_short(self):
        s, tree, uuid = self.tracked(BACKEND.http)
        BACKEND.rule("UploadPackfileChunk", {"delayMs": 10000})
        s.send(3, "flush_pending_uploads", CREDS)
        self.assertEqual(BACKEND.control("inflight?method=UploadPackfileChunk"), 1)
        s.send(4, "shutdown", {})
        self.assertEqual(s.recv(), st.err(3, "internal_error"))
        self.assertEqual(s.recv(), st.ok(4, "{}"))
        code, _ = s.finish()
        self.assertEqual(code, 0)
        calls = BACKEND.calls(3)
        self.assertEqual(calls[2]["method"], "UploadPackfileChunk")
        self.assertTrue(calls[2].get("aborted"))
        self.assertEqual(self.staging(uuid), [])

    def test_a_cut_call_is_not_sent_again(self):
        """A connection cut after the request went out, before any answer: the backend may have
        acted on it, so the call fails and is not sent again by the HTTP client; the flush fails,
        and the next flush sends the pack whole, each call once."""
        large = 2 * 1024 * 1024
        cases = [
            ("chunk 1 cut half-way", None, 64,
             [("UploadPackfileChunk", {}), ("UploadPackfileChunk", {"cut": {"afterBytes": 64}})]),
            ("large chunk 1 cut half-way", 2 * large, large,
             [("UploadPackfileChunk", {}),
              ("UploadPackfileChunk", {"cut": {"afterBytes": large // 2}})]),
            ("create served, its answer cut", None, None,
             [("CreatePackfileUpload", {"cut": "answer"})]),
            ("completion served, its answer cut", None, None,
             [("CompletePackfileUpload", {"cut": "answer"})]),
        ]
        # HTTP/1.1 is where curl would send a call again; HTTP/2 never did.
        for url in (BACKEND.http,):
            s, tree, uuid = self.tracked(url, url.split(":")[0])
            self.assertEqual(s.call(3, "flush_pending_uploads", CREDS), st.ok(3, "{}"))
            n = 10
            for name, big, chunk_size, rules in cases:
                with self.subTest(url=url, case=name):
                    with open(os.path.join(tree, "a.txt"), "a") as f:
                        f.write(name + "\n")
                    if big:
                        with open(os.path.join(tree, "big.txt"), "w") as f:
                            f.write(base64.b64encode(os.urandom(big * 3 // 4)).decode())
                    self.assertEqual(s.call(n, "snapshot", {"reason": {"type": "MANUAL"}}),
                                     st.ok(n, "{}"))
                    BACKEND.reset()
                    if chunk_size:
                        BACKEND.rule("CreatePackfileUpload", {"create": {"uploadRequired": {
                            "uploadId": "cut", "chunkSize": chunk_size}}})
                    for method, rule in rules:
                        BACKEND.rule(method, rule)
                    self.assertEqual(s.call(n + 1, "flush_pending_uploads", CREDS),
                                     st.err(n + 1, "internal_error"))
                    calls = BACKEND.calls()
                    self.assertEqual([c.get("cut") for c in calls if c.get("cut")],
                                     ["answer" if rules[-1][1]["cut"] == "answer" else "request"])
                    self.assertEqual(calls[-1]["method"], rules[-1][0])
                    self.assertTrue(calls[-1].get("cut"))
                    self.once_each(calls)

                    BACKEND.reset()
                    self.assertEqual(s.call(n + 2, "flush_pending_uploads", CREDS),
                                     st.ok(n + 2, "{}"))
                    calls = BACKEND.calls()
                    self.once_each(calls)
                    names = [c["method"] for c in calls]
                    self.assertEqual(names[0], "CreatePackfileUpload")
                    self.assertEqual(names[-1], "CompletePackfileUpload")
                    self.assertEqual(calls[-1]["answer"]["verified"], True)
                    self.assertEqual(self.ref(uuid, REGISTERED_REF), self.ref(uuid, st.HEAD_REF))
                    n += 3
            self.assertEqual(s.finish(), (0, b""))

    def once_each(self, calls):
        """Each call of a flush reached the backend once: no method and chunk twice, no request
        id twice."""
        keys = [(c["method"], c["request"].get("chunkIndex", 0) if "request" in c else "cut")
                for c in calls]
        self.assertEqual(len(keys), len(set(keys)), keys)
        ids = [c["headers"]["x-request-id"] for c in calls]
        self.assertEqual(len(ids), len(set(ids)), ids)

    def test_cycles_answer_for_themselves(self):
        s, tree, uuid = self.tracked(BACKEND.http)
        BACKEND.rule("RegisterCodebase", {"raw": {"status": 503, "body": "busy"}})
        self.assertEqual(s.call(3, "flush_pending_uploads", CREDS), st.err(3, "internal_error"))
        # A 503 waits out its back-off on the trigger path; a flush goes at once.
        self.assertEqual(s.call(4, "trigger_upload", CREDS), st.ok(4, "{}"))
        self.assertEqual(s.call(5, "flush_pending_uploads", CREDS), st.ok(5, "{}"))
        names = [c["method"] for c in BACKEND.calls(2)]
        self.assertEqual(names.count("RegisterCodebase"), 2, names)
        # A rate limit holds the flush too.
        with open(os.path.join(tree, "a.txt"), "a") as f:
            f.write("edited\n")
        self.assertEqual(s.call(6, "snapshot", {"reason": {"type": "MANUAL"}}), st.ok(6, "{}"))
        BACKEND.reset()
        BACKEND.rule("CreatePackfileUpload", {"raw": {"status": 429, "body": "slow down"}})
        self.assertEqual(s.call(7, "flush_pending_uploads", CREDS), st.err(7, "internal_error"))
        self.assertEqual(s.call(8, "flush_pending_uploads", CREDS), st.err(8, "internal_error"))
        self.assertEqual([c["method"] for c in BACKEND.calls()], ["CreatePackfileUpload"])
        self.assertEqual(s.finish(), (0, b""))

    def test_uploads_go_on_after_a_cleaner_ends_the_history(self):
        """A cleaner deletes every shadow pack but the newest after an upload: the head goes
        aside for a new history, the registration mark with it, and the next flush uploads the
        new history, which git indexes."""
        s, tree, uuid = self.tracked(BACKEND.http)
        self.assertEqual(s.call(3, "snapshot", {"reason": {"type": "MANUAL"}}), st.ok(3, "{}"))
        self.assertEqual(s.call(4, "flush_pending_uploads", CREDS), st.ok(4, "{}"))
        self.assertEqual(self.ref(uuid, REGISTERED_REF), self.ref(uuid, st.HEAD_REF))
        self.delete_shadow_packs_but_the_newest(uuid)

        BACKEND.reset()
        with open(os.path.join(tree, "c.txt"), "w") as f:
            f.write("after the cleaner\n")
        self.assertEqual(s.call(5, "snapshot", {"reason": {"type": "MANUAL"}}), st.ok(5, "{}"))
        calls = self.flushed_once_more(s, 6, uuid)
        self.env.git(self.tmp, "index-pack", "-o", os.path.join(self.tmp, "check.idx"),
                     calls[-1]["answer"]["stored"])
        code, err = s.finish()
        self.assertEqual(code, 0)
        lines = err.decode().splitlines()
        self.assertEqual([line.split(" set aside as ")[0] for line in lines],
                         ["vorlan: codebase %s: damaged reference %s" % (uuid, ref)
                          for ref in (st.HEAD_REF, REGISTERED_REF)], err)

    def test_uploads_go_on_after_a_cleaner_while_stopped(self):
        """Snapshots are uploaded; then either a file is edited in two snapshots that are not
        uploaded, or nothing more is snapshot (the head is the last registered). The program
        stops, and a cleaner deletes every shadow pack but the newest, the oldest shadow pack, or
        the blob store pack that holds the file's first new version. After the restart, each
        snapshot that answers ok has a history git reads whole, every flush answers ok, the head
        whose history names what is gone goes aside with its line, and the flushes send a new
        history that the backend verifies, up to the head."""
        def older_blob_store_versions(uuid):
            self.delete_pack_holding(b"one\nedit 6 of blob store packs of older versions\n")

        # Per case: the snapshots uploaded, the edited snapshots after them, the cleaner.
        cases = {"shadow packs but the newest": (1, 2, self.delete_shadow_packs_but_the_newest),
                 "blob store packs of older versions": (1, 2, older_blob_store_versions),
                 "shadow packs but the newest, all uploaded":
                     (2, 0, self.delete_shadow_packs_but_the_newest),
                 "the oldest shadow pack, all uploaded":
                     (2, 0, self.delete_the_oldest_shadow_pack)}
        for name, (uploaded, edited, damage) in cases.items():
            with self.subTest(name):
                BACKEND.reset()
                s, tree, uuid = self.tracked(BACKEND.http, name.replace(" ", "-"))
                for id_ in range(3, 3 + uploaded):
                    with open(os.path.join(tree, "c.txt"), "a") as f:
                        f.write("before the upload %d\n" % id_)
                    self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
                self.assertEqual(s.call(5, "flush_pending_uploads", CREDS), st.ok(5, "{}"))
                for id_ in range(6, 6 + edited):
                    with open(os.path.join(tree, "a.txt"), "a") as f:
                        f.write("edit %d of %s\n" % (id_, name))
                    self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
                before = self.ref(uuid, st.HEAD_REF)
                self.assertEqual(self.ref(uuid, REGISTERED_REF) == before, edited == 0)
                self.assertEqual(s.finish(), (0, b""))
                damage(uuid)

                BACKEND.reset()
                s = self.restarted(tree, uuid)
                for id_ in (8, 10):
                    with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
                        f.write("after the cleaner %d\n" % id_)
                    self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
                    view, head = self.view(uuid, tree)
                    self.assert_fsck_clean(view, head)
                    self.assertEqual(s.call(id_ + 1, "flush_pending_uploads", CREDS),
                                     st.ok(id_ + 1, "{}"))
                self.assert_new_history_sent(s, uuid, before)

    def assert_new_history_sent(self, s, uuid, before):
        """How a loss ends: the flushes since the backend's reset completed uploads that it
        verified and git indexes, up to a head other than `before`, which is registered with
        nothing left staged; the program ends with status 0, its only lines those of the damaged
        references, the head set aside among them."""
        completed = [c for c in BACKEND.calls() if c["method"] == "CompletePackfileUpload"]
        self.assertTrue(completed)
        for i, c in enumerate(completed):
            self.assertTrue(c["answer"]["verified"])
            self.env.git(self.tmp, "index-pack", "-o", os.path.join(self.tmp, "check-%d.idx" % i),
                         c["answer"]["stored"])
        head = self.ref(uuid, st.HEAD_REF)
        self.assertNotEqual(head, before)
        self.assertEqual(self.ref(uuid, REGISTERED_REF), head)
        self.assertEqual(self.staging(uuid), [])
        code, err = s.finish()
        self.assertEqual(code, 0)
        lines = err.decode().splitlines()
        prefix = "vorlan: codebase %s: damaged reference " % uuid
        self.assertTrue(all(line.startswith(prefix) for line in lines), err)
        self.assertTrue(any(line.startswith(prefix + st.HEAD_REF + " set aside as ")
                            for line in lines), err)

    def pack_files(self):
        """Every pack file of the shadow repositories and the blob stores."""
        return set(glob.glob(os.path.join(self.base, "*", "*", "objects", "pack", "pack-*")))

    def pack_holding(self, content):
        """The ".pack" of the one pack that holds the blob of `content`."""
        blob = subprocess.run(["git", "hash-object", "--stdin"], input=content,
                              capture_output=True, env=self.env.vars,
                              check=True).stdout.decode().strip()
        found = []
        for index in glob.glob(os.path.join(self.base, "*", "*", "objects", "pack", "*.idx")):
            with open(index, "rb") as f:
                listed = subprocess.run(["git", "show-index"], stdin=f, capture_output=True,
                                        env=self.env.vars)
            # An index an earlier case cut lists nothing.
            if listed.returncode == 0 and blob in listed.stdout.decode().split():
                found.append(index[:-len(".idx")] + ".pack")
        self.assertEqual(len(found), 1, found)
        return found[0]

    @staticmethod
    def file_identity(path):
        """What tells a file cut short from a whole one written later under its name (pack names
        come from their content, so writing lost objects back can give the very same name)."""
        st_ = os.stat(path)
        return st_.st_ino, st_.st_size

    def view_without(self, uuid, tree, cut):
        """self.view(), with the files in `cut` (path: file_identity() once cut) left out of the
        copy and of the blob stores it reads, while they are still the files that were cut: git
        refuses a repository with a pack cut short, and holds its objects absent."""
        def still_cut(path):
            try:
                return path in cut and self.file_identity(path) == cut[path]
            except FileNotFoundError:
                return False

        view, head = self.view(uuid, tree)
        for path in glob.glob(os.path.join(view, "objects", "pack", "*")):
            if still_cut(os.path.join(self.shadow(uuid), "objects", "pack",
                                      os.path.basename(path))):
                os.remove(path)
        alternates = []
        with open(os.path.join(view, "objects", "info", "alternates")) as f:
            for i, line in enumerate(f.read().splitlines()):
                if not line.startswith(self.base + os.sep):
                    alternates.append(line)
                    continue
                copy = os.path.join(self.tmp, "view-stores", str(i))
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(line, copy, symlinks=True)
                for path in glob.glob(os.path.join(copy, "pack", "*")):
                    if still_cut(os.path.join(line, "pack", os.path.basename(path))):
                        os.remove(path)
                alternates.append(copy)
        with open(os.path.join(view, "objects", "info", "alternates"), "w") as f:
            f.write("".join(a + "\n" for a in alternates))
        return view, head

    def test_uploads_go_on_after_packs_cut_short(self):
        """A first snapshot is uploaded; a file is then edited in three snapshots that are not.
        Packs are cut short as a power loss or a failing disk leaves them: after a kill, every
        pack made after the upload with its ".pack" and ".idx" cut to 0 bytes, or its ".pack"
        alone cut to 0 bytes or to half; or, while the program runs, the blob store pack that
        holds the newest version cut to half in place. Every flush and snapshot after it answers
        ok, each snapshot's history is whole without the cut packs, the head whose history names
        what they held goes aside with its line, and the flushes send a new history up to the
        head, which the backend verifies."""
        def cut_after_a_kill(extensions, fraction):
            def cut(s, made, newest):
                s.kill()
                files = [path for path in made if path.endswith(extensions)]
                for path in files:
                    os.truncate(path, int(os.path.getsize(path) * fraction))
                return files
            return cut

        def newest_blob_cut_in_place(s, made, newest):
            pack = self.pack_holding(newest)
            self.assertNotIn(os.sep + "codebases" + os.sep, pack)
            os.truncate(pack, os.path.getsize(pack) // 2)
            return [pack]

        cases = {".pack and .idx 0 bytes, after a kill": cut_after_a_kill((".pack", ".idx"), 0),
                 ".pack 0 bytes, after a kill": cut_after_a_kill((".pack",), 0),
                 ".pack cut to half, after a kill": cut_after_a_kill((".pack",), 0.5),
                 "blob store pack cut in place, while running": newest_blob_cut_in_place}
        all_cut = {}
        for name, damage in cases.items():
            with self.subTest(name):
                self.damaged_after_upload(name, "one\n", damage, all_cut)

    def damaged_after_upload(self, name, text, damage, all_damaged, snapshot_first=False):
        """A codebase tracked under `name`: a first snapshot uploaded, then three edits of its
        "a.txt" (`text` grown by a line each) snapshotted and not uploaded. `damage(s, made,
        newest)` then damages packs (`made`: those made since the upload; `newest`: the last
        content of "a.txt") and returns them; they are kept in `all_damaged` with their
        file_identity(), for the cases share the blob stores. After it, possibly across a restart,
        (with `snapshot_first`, an edit snapshotted before anything else, its history whole) a
        flush and two edits, each snapshotted, its history whole without the packs still
        damaged, and flushed; the backend then holds the new history. Returns the session, the
        tree, the uuid and the damaged packs."""
        BACKEND.reset()
        s, tree, uuid = self.tracked(BACKEND.http, name.split(",")[0].replace(" ", "-"))
        s.uuid, s.tree = uuid, tree
        self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
        self.assertEqual(s.call(4, "flush_pending_uploads", CREDS), st.ok(4, "{}"))
        uploaded = self.pack_files()
        for id_ in (5, 6, 7):
            text += "edit %d of %s, not uploaded\n" % (id_, name)
            with open(os.path.join(tree, "a.txt"), "w") as f:
                f.write(text)
            self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
        before = self.ref(uuid, st.HEAD_REF)
        made = self.pack_files() - uploaded
        self.assertTrue(made)
        damaged = damage(s, made, text.encode())
        self.assertTrue(damaged)
        # What earlier cases damaged is there still, unless the program wrote a whole pack of the
        # same name in its place since.
        all_damaged.update((path, self.file_identity(path)) for path in damaged)
        if s.p.poll() is not None:
            s = self.restarted(tree, uuid)
        if snapshot_first:
            # No flush has judged the history yet: the snapshot must not build on a parent whose
            # history its own reads found damaged.
            with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
                f.write("before any flush\n")
            self.assertEqual(s.call(20, "snapshot", MANUAL), st.ok(20, "{}"))
            view, head = self.view_without(uuid, tree, all_damaged)
            self.assert_fsck_clean(view, head)

        BACKEND.reset()
        self.assertEqual(s.call(8, "flush_pending_uploads", CREDS), st.ok(8, "{}"))
        for id_ in (9, 11):
            with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
                f.write("after the damage %d\n" % id_)
            self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
            view, head = self.view_without(uuid, tree, all_damaged)
            self.assert_fsck_clean(view, head)
            self.assertEqual(s.call(id_ + 1, "flush_pending_uploads", CREDS),
                             st.ok(id_ + 1, "{}"))
        self.assert_new_history_sent(s, uuid, before)
        return s, tree, uuid, damaged

    def test_a_cleaner_while_stopped_after_a_kill_or_a_loss_while_idle(self):
        """Snapshots are uploaded, the head among them, so that nothing below it is looked at for
        being sent. The program stops: killed, ended by SIGTERM, or at the end of its input; a
        cleaner has deleted shadow packs of this run but the head's (the start-up pass's kept):
        while the program was stopped, their data files only, with the record of known packs,
        or while it idled before its end. After the restart, the snapshot that answers ok has a
        history git reads whole: the head whose history is gone goes aside with its line, and
        the flushes send a new history that the backend verifies."""
        def sigterm(s):
            s.p.send_signal(signal.SIGTERM)
            self.assertEqual(s.p.wait(timeout=st.TIMEOUT), -signal.SIGTERM)
            s.kill()

        def middle(packs):
            return packs[1:-1]

        def packs_of_the_run(uuid):
            self.delete_shadow_packs(uuid, middle)

        def data_files_only(uuid):
            pack_dir = os.path.join(self.base, "codebases", uuid, "objects", "pack")
            packs = sorted(glob.glob(os.path.join(pack_dir, "*.pack")), key=os.path.getmtime)
            for pack in middle(packs):
                os.remove(pack)

        def with_the_record(uuid):
            packs_of_the_run(uuid)
            os.remove(os.path.join(self.base, "codebases", uuid, "known-packs"))

        def finished(s):
            self.assertEqual(s.finish(), (0, b""))

        # Per case: how the program stops, and the cleaner before (while idle) or after it stops.
        cases = {"killed": (lambda s: s.kill(), None, packs_of_the_run),
                 "ended by SIGTERM": (sigterm, None, packs_of_the_run),
                 "data files only": (finished, None, data_files_only),
                 "with the record": (finished, None, with_the_record),
                 "while idle, then the end of input": (finished, packs_of_the_run, None)}
        for name, (stop, while_idle, while_stopped) in cases.items():
            with self.subTest(name):
                BACKEND.reset()
                s, tree, uuid = self.tracked(BACKEND.http, name.replace(" ", "-"))
                for id_ in (3, 4, 5):
                    with open(os.path.join(tree, "a.txt"), "a") as f:
                        f.write("edit %d of %s\n" % (id_, name))
                    self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
                self.assertEqual(s.call(6, "flush_pending_uploads", CREDS), st.ok(6, "{}"))
                before = self.ref(uuid, st.HEAD_REF)
                self.assertEqual(self.ref(uuid, REGISTERED_REF), before)
                if while_idle:
                    while_idle(uuid)
                stop(s)
                if while_stopped:
                    while_stopped(uuid)

                BACKEND.reset()
                s = self.restarted(tree, uuid)
                with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
                    f.write("after the cleaner\n")
                self.assertEqual(s.call(8, "snapshot", MANUAL), st.ok(8, "{}"))
                view, head = self.view(uuid, tree)
                self.assert_fsck_clean(view, head)
                self.assertEqual(s.call(9, "flush_pending_uploads", CREDS), st.ok(9, "{}"))
                self.assert_new_history_sent(s, uuid, before)

    OFF_THE_HEAD = ("it is not on the first-parent history of the head, so it tells nothing "
                    "of what the backend holds")

    def uploaded_then_edited(self, name):
        """A codebase whose start-up snapshot and one edit's snapshot are uploaded, each by a
        flush of its own: the session, the tree, the UUID and the two commits."""
        s, tree, uuid = self.tracked(BACKEND.http, name)
        self.assertEqual(s.call(3, "flush_pending_uploads", CREDS), st.ok(3, "{}"))
        first = self.ref(uuid, st.HEAD_REF)
        with open(os.path.join(tree, "a.txt"), "a") as f:
            f.write("edit of %s\n" % name)
        self.assertEqual(s.call(4, "snapshot", MANUAL), st.ok(4, "{}"))
        self.assertEqual(s.call(5, "flush_pending_uploads", CREDS), st.ok(5, "{}"))
        second = self.ref(uuid, st.HEAD_REF)
        self.assertNotEqual(first, second)
        self.assertEqual(self.ref(uuid, REGISTERED_REF), second)
        return s, tree, uuid, first, second

    def put_head_back(self, uuid, commit):
        with open(os.path.join(self.shadow(uuid), st.HEAD_REF), "w") as f:
            f.write(commit + "\n")

    def assert_whole_history_sent(self, uuid, tree):
        """The packs that the uploads since the backend's reset completed, verified and indexed by
        git, hold every commit of the head's history, its root included; the head is registered
        and nothing is left staged."""
        self.assertTrue([c for c in BACKEND.calls() if c["method"] == "CompletePackfileUpload"])
        sent = self.sent_objects()
        view, head = self.view(uuid, tree)
        self.assert_fsck_clean(view, head)
        history = self.env.git(self.tmp, "--git-dir=" + view, "rev-list", "--first-parent",
                               head).decode().split()
        self.assertGreater(len(history), 1)
        self.assertEqual(set(history) - sent, set())
        self.assertEqual(self.ref(uuid, REGISTERED_REF), head)
        self.assertEqual(self.staging(uuid), [])

    def assert_mark_set_aside(self, err, uuid):
        self.assertEqual([line.split(" set aside as ")[0] for line in err.decode().splitlines()],
                         ["vorlan: codebase %s: damaged reference %s" % (uuid, REGISTERED_REF)],
                         err)
        self.assertTrue(err.decode().endswith(": " + self.OFF_THE_HEAD + "\n"), err)

    def test_a_mark_above_the_head_goes_aside_at_the_start(self):
        """Two snapshots are uploaded; while the program is stopped, the head file is given the
        first commit again (a backup put back, a power loss that kept the later of two renames),
        so that the mark names a commit above the head. The start sets the mark aside with its
        line, a snapshot answers ok, and its flush sends the head's whole history; the next start
        is silent."""
        s, tree, uuid, first, _ = self.uploaded_then_edited("start")
        self.assertEqual(s.finish(), (0, b""))
        self.put_head_back(uuid, first)

        BACKEND.reset()
        s = self.restarted(tree, uuid)
        self.assertIsNone(self.ref(uuid, REGISTERED_REF))
        with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
            f.write("after the head went back\n")
        self.assertEqual(s.call(3, "snapshot", MANUAL), st.ok(3, "{}"))
        self.assertEqual(s.call(4, "flush_pending_uploads", CREDS), st.ok(4, "{}"))
        self.assert_whole_history_sent(uuid, tree)
        code, err = s.finish()
        self.assertEqual(code, 0)
        self.assert_mark_set_aside(err, uuid)

        s = self.restarted(tree, uuid)
        self.assertEqual(s.finish(), (0, b""))

    def test_a_mark_above_the_head_goes_aside_while_running(self):
        """The same state made while the program runs: the head file is given the first commit
        again between two snapshots. The next flush sets the mark aside with its line and sends
        the head's whole history, and the one after goes on from there."""
        s, tree, uuid, first, _ = self.uploaded_then_edited("running")
        self.put_head_back(uuid, first)
        BACKEND.reset()
        with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
            f.write("after the head went back\n")
        self.assertEqual(s.call(6, "snapshot", MANUAL), st.ok(6, "{}"))
        self.assertEqual(s.call(7, "flush_pending_uploads", CREDS), st.ok(7, "{}"))
        self.assert_whole_history_sent(uuid, tree)

        BACKEND.reset()
        with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
            f.write("and once more\n")
        self.assertEqual(s.call(8, "snapshot", MANUAL), st.ok(8, "{}"))
        self.flushed_once_more(s, 9, uuid)
        code, err = s.finish()
        self.assertEqual(code, 0)
        self.assert_mark_set_aside(err, uuid)

    def test_references_made_unreadable_while_running_go_aside(self):
        """Two snapshots are uploaded; while the program runs, another program makes the head or
        the mark unreadable: a symbolic reference, or a directory in the mark's place. The next
        snapshot or flush that meets it sets it aside with its line, as a start would, and
        answers ok: a head set aside starts a new history, which the flush sends whole; a mark
        set aside makes the flush send the head's whole history. (A directory reads as no
        reference; the head's move finds it.)"""
        cases = {
            "symbolic head": (st.HEAD_REF, "ref: " + REGISTERED_REF + "\n",
                              "it is a symbolic reference to " + REGISTERED_REF),
            "symbolic mark": (REGISTERED_REF, "ref: " + st.HEAD_REF + "\n",
                              "it is a symbolic reference to " + st.HEAD_REF),
            "directory mark": (REGISTERED_REF, None, "it is a directory, not a reference file"),
            "directory head": (st.HEAD_REF, None, "it is a directory, not a reference file"),
        }
        for name, (ref, text, why) in cases.items():
            with self.subTest(name):
                s, tree, uuid, _, _ = self.uploaded_then_edited(name.replace(" ", "-"))
                path = os.path.join(self.shadow(uuid), ref)
                os.remove(path)
                if text is None:
                    os.makedirs(os.path.join(path, "in-the-way"))
                else:
                    with open(path, "w") as f:
                        f.write(text)
                BACKEND.reset()
                for id_ in (6, 7):
                    with open(os.path.join(tree, "sub", "b.txt"), "a") as f:
                        f.write("edit %d after %s\n" % (id_, name))
                    self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
                self.assertEqual(s.call(8, "flush_pending_uploads", CREDS), st.ok(8, "{}"))
                self.assert_whole_history_sent(uuid, tree)
                code, err = s.finish()
                self.assertEqual(code, 0)
                lines = err.decode().splitlines()
                self.assertTrue(lines, err)
                self.assertTrue(lines[0].startswith(
                    "vorlan: codebase %s: damaged reference %s set aside as " % (uuid, ref)), err)
                self.assertTrue(lines[0].endswith(": " + why), err)
                # A head set aside takes the mark of its history with it.
                self.assertEqual(len(lines), 2 if ref == st.HEAD_REF else 1, err)

    def test_what_lies_in_the_place_of_a_file_of_the_program_is_said_once(self):
        """A person, a backup tool or a sync client puts something of the wrong kind where the
        program makes a file of its own: a directory in the place of the head's lock or of the
        secondary index's lock, a regular file in the place of the staging directory. Every
        snapshot, or every flush, fails alike while it stays, and the answer tells nothing more:
        the first failure of a burst says on standard error which path to remove and what lies
        there, the others say nothing. A start that meets it rejects the codebase (or fails its
        flushes) and says it once more. Once it is removed, snapshots and flushes go on with no
        line. An empty directory in the place of the index's lock, which only this program
        makes, holds nothing to lose: it goes, and nothing fails. So does a lock file this user
        may not open (no process can be seen holding it), and a staging directory this user may
        not write in: permissions bind users other than root only."""
        snapshots = "snapshots cannot be taken: unable to create %s: a directory is in its place"
        unopenable = ("snapshots cannot be taken: unable to create %s: a regular file that cannot "
                      "be opened is in its place")
        cases = [
            # name, path in the shadow repository, what is put there, what fails, the line's end
            ("head lock", st.HEAD_REF + ".lock", "directory", "snapshot", snapshots),
            ("index lock", "secondary-index.lock", "directory", "snapshot", snapshots),
            ("staging", "staging", "file", "flush",
             "snapshots cannot be staged for upload: Pack build error: pack I/O error: unable "
             "to create %s: a regular file is in its place"),
            ("index lock, empty", "secondary-index.lock", "empty directory", None, None),
            ("head lock, unopenable", st.HEAD_REF + ".lock", "unopenable file", "snapshot",
             unopenable),
            ("index lock, unopenable", "secondary-index.lock", "unopenable file", "snapshot",
             unopenable),
            ("staging, unwritable", "staging", "unwritable directory", "flush",
             "snapshots cannot be staged for upload: Pack build error: pack I/O error: unable "
             "to create a file in %s: Permission denied (os error 13)"),
        ]
        for name, rel, kind, fails, said in cases:
            with self.subTest(name):
                if kind in ("unopenable file", "unwritable directory") and os.geteuid() == 0:
                    self.skipTest("permissions do not bind root")
                s, tree, uuid = self.tracked(BACKEND.http, name.replace(" ", "-").replace(",", ""))
                path = os.path.join(self.shadow(uuid), rel)
                if kind in ("file", "unopenable file"):
                    shutil.rmtree(path, ignore_errors=True)
                    with open(path, "w") as f:
                        f.write("not a directory\n")
                    if kind == "unopenable file":
                        os.chmod(path, 0)
                elif kind == "unwritable directory":
                    shutil.rmtree(path, ignore_errors=True)
                    os.mkdir(path, 0o500)
                else:
                    os.makedirs(os.path.join(path, "in-the-way") if kind == "directory" else path)
                line = ("vorlan: codebase %s: %s\n" % (uuid, said % path)).encode() if said else b""

                def burst(s, first_id):
                    """Three edits, each snapshot then flushed: the answers of each."""
                    answers = []
                    for id_ in range(first_id, first_id + 6, 2):
                        with open(os.path.join(tree, "a.txt"), "a") as f:
                            f.write("edit %d of %s\n" % (id_, name))
                        answers.append(s.call(id_, "snapshot", MANUAL))
                        answers.append(s.call(id_ + 1, "flush_pending_uploads", CREDS))
                    return answers

                def expected(first_id):
                    codes = {"snapshot": ("snapshot_failed", None),
                             "flush": (None, "internal_error"), None: (None, None)}[fails]
                    return [st.ok(id_ + i, "{}") if code is None else st.err(id_ + i, code)
                            for id_ in range(first_id, first_id + 6, 2)
                            for i, code in enumerate(codes)]

                self.assertEqual(burst(s, 3), expected(3))
                self.assertEqual(s.finish(), (0, line))
                self.assertEqual(os.path.exists(path), kind != "empty directory")

                # A start that meets it.
                s = self.session()
                params = self.init_params()
                params["backendUrl"] = BACKEND.http
                self.assertTrue(json.loads(s.call(1, "initialize", params))["ok"])
                _, result = self.apply(s, 2, [{"path": tree, "kind": 1}])
                rejected = fails == "snapshot"
                self.assertEqual(len(result["rejected"]), 1 if rejected else 0, result)
                if not rejected:
                    self.assertEqual(burst(s, 3), expected(3))
                if kind in ("file", "unopenable file"):
                    os.remove(path)
                else:
                    shutil.rmtree(path, ignore_errors=True)
                if rejected:
                    _, result = self.apply(s, 9, [{"path": tree, "kind": 1}])
                    self.assertEqual(result["rejected"], [], result)
                    self.assertEqual(result["state"]["tracked"][0]["codebaseUuid"], uuid)
                BACKEND.reset()
                self.assertEqual(burst(s, 10), [st.ok(i, "{}") for i in range(10, 16)])
                self.assertEqual(self.ref(uuid, REGISTERED_REF), self.ref(uuid, st.HEAD_REF))
                self.assertEqual(s.finish(), (0, line))

    def test_a_history_set_aside_while_its_upload_is_held(self):
        """While the backend holds the completion of an upload, a cleaner deletes the shadow pack
        that holds the head's parent and a snapshot sets the history aside, starting a new one.
        When the held call answers, the tip it sent is no longer on the head's history: that
        flush goes on and sends the new history whole, and later flushes go on too."""
        s, tree, uuid = self.tracked(BACKEND.http, "held")
        self.assertEqual(s.call(3, "flush_pending_uploads", CREDS), st.ok(3, "{}"))
        for id_ in (4, 5):
            with open(os.path.join(tree, "a.txt"), "a") as f:
                f.write("edit %d, not uploaded\n" % id_)
            self.assertEqual(s.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
        before = self.ref(uuid, st.HEAD_REF)

        BACKEND.reset()
        BACKEND.rule("CompletePackfileUpload", {"delayMs": 4000})
        s.send(6, "flush_pending_uploads", CREDS)
        self.assertEqual(BACKEND.control("inflight?method=CompletePackfileUpload"), 1)
        # The packs of the two edits' snapshots, newest last: the head's parent is in the first.
        self.delete_shadow_packs(uuid, lambda packs: packs[-2:-1])
        with open(os.path.join(tree, "c.txt"), "w") as f:
            f.write("while the upload is held\n")
        # The snapshot answers while the completion is still held.
        self.assertEqual(s.call(7, "snapshot", MANUAL), st.ok(7, "{}"))
        self.assertIsNone(self.ref(uuid, REGISTERED_REF))
        self.assertEqual(s.recv(), st.ok(6, "{}"))
        self.assertEqual([c["method"] for c in BACKEND.calls()].count("CompletePackfileUpload"),
                         2)

        with open(os.path.join(tree, "c.txt"), "a") as f:
            f.write("and after it\n")
        self.assertEqual(s.call(8, "snapshot", MANUAL), st.ok(8, "{}"))
        self.assertEqual(s.call(9, "flush_pending_uploads", CREDS), st.ok(9, "{}"))
        self.assert_whole_history_sent(uuid, tree)
        self.assert_new_history_sent(s, uuid, before)

    def sent_objects(self):
        """The ids of every object in the packs that the uploads since the backend's reset
        completed, each verified by the backend and indexed by git."""
        sent = set()
        completed = [c for c in BACKEND.calls() if c["method"] == "CompletePackfileUpload"]
        for i, c in enumerate(completed):
            self.assertTrue(c["answer"]["verified"])
            index = os.path.join(self.tmp, "sent-%d.idx" % i)
            self.env.git(self.tmp, "index-pack", "-o", index, c["answer"]["stored"])
            with open(index, "rb") as f:
                listed = subprocess.run(["git", "show-index"], stdin=f, capture_output=True,
                                        env=self.env.vars, check=True).stdout.decode()
            sent.update(line.split()[1] for line in listed.splitlines())
        return sent

    def test_two_programs_on_one_codebase_send_every_snapshot(self):
        """Two editor windows on one folder: two programs on one state file and one storage. One
        snapshots while the other flushes, one after the other and at once, both ways; the packs
        the other program added since this one last listed its directories (the blob store's
        among them) are looked at before anything is judged absent. Nothing is set aside, and the
        backend ends holding the commit of every answered snapshot."""
        a, tree, uuid = self.tracked(BACKEND.http)
        self.assertEqual(a.call(3, "flush_pending_uploads", CREDS), st.ok(3, "{}"))
        b = self.restarted(tree, uuid)
        answered = []
        ids = iter(range(10, 1000))

        def edit(text):
            with open(os.path.join(tree, "a.txt"), "w") as f:
                f.write(text)
            with open(os.path.join(tree, "sub", "new-%d.txt" % len(answered)), "w") as f:
                f.write(text)

        def at_once(snapshotter, flusher):
            snap, flush = next(ids), next(ids)
            snapshotter.send(snap, "snapshot", MANUAL)
            flusher.send(flush, "flush_pending_uploads", CREDS)
            self.assertEqual(snapshotter.recv(), st.ok(snap, "{}"))
            self.assertEqual(flusher.recv(), st.ok(flush, "{}"))

        for round_ in range(12):
            edit("round %d\n" % round_)
            if round_ < 4:
                id_ = next(ids)
                self.assertEqual(b.call(id_, "snapshot", MANUAL), st.ok(id_, "{}"))
                answered.append(self.ref(uuid, st.HEAD_REF))
                id_ = next(ids)
                self.assertEqual(a.call(id_, "flush_pending_uploads", CREDS), st.ok(id_, "{}"))
                self.assertEqual(self.ref(uuid, REGISTERED_REF), answered[-1], round_)
            else:
                at_once(*((b, a) if round_ < 8 else (a, b)))
                answered.append(self.ref(uuid, st.HEAD_REF))
        id_ = next(ids)
        self.assertEqual(a.call(id_, "flush_pending_uploads", CREDS), st.ok(id_, "{}"))
        self.assertEqual(self.ref(uuid, REGISTERED_REF), answered[-1])
        self.assertEqual(self.ref(uuid, st.HEAD_REF), answered[-1])
        self.assertEqual(a.finish(), (0, b""))
        self.assertEqual(b.finish(), (0, b""))
        view, head = self.view(uuid, tree)
        self.assert_fsck_clean(view, head)
        history = self.env.git(self.tmp, "--git-dir=" + view, "rev-list", "--first-parent",
                               head).decode().split()
        self.assertEqual(set(answered) - set(history), set())
        self.assertEqual(set(answered) - self.sent_objects(), set())

    @staticmethod
    def held(path):
        """Whether another process holds the file at `path` under its flock, as a writer holds
        its temporary files once it made them."""
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    def test_a_start_leaves_the_pack_another_program_is_staging(self):
        """Two editor windows on one folder: program B flushes, and is stopped while its pack is
        still a temporary file in the staging directory (through the test hook
        VORLAN_TEST_STAGING_PAUSE, read once the pack's first object is written); program A
        starts on the codebase then, and clears what killed programs left staged. B's file, which
        B holds, stays: B's flush answers ok, says nothing, and the backend ends holding the whole
        history."""
        pause = tp.Pause(os.path.join(self.tmp, "staging-pause"))
        self.env.vars["VORLAN_TEST_STAGING_PAUSE"] = pause.path
        try:
            b, tree, uuid = self.tracked(BACKEND.http)
        finally:
            del self.env.vars["VORLAN_TEST_STAGING_PAUSE"]
        staging = os.path.join(self.shadow(uuid), "staging")
        for i in range(20):
            with open(os.path.join(tree, "sub", "many-%03d.txt" % i), "w") as f:
                f.write("file %d of the burst\n" % i)
        self.assertEqual(b.call(3, "snapshot", MANUAL), st.ok(3, "{}"))

        b.send(4, "flush_pending_uploads", CREDS)
        try:
            self.assertTrue(pause.reached(), "B's flush did not stop with its pack staged")
            temporary = [name for name in os.listdir(staging) if name.startswith(".tmp")]
            self.assertTrue(temporary, "B staged no temporary file")
            for name in temporary:
                self.assertTrue(self.held(os.path.join(staging, name)), name)
            a = self.restarted(tree, uuid)
            self.assertEqual(a.finish(), (0, b""))
            for name in temporary:
                self.assertTrue(os.path.exists(os.path.join(staging, name)),
                                "A's start removed B's temporary file %s" % name)
        finally:
            pause.release()
        self.assertEqual(b.recv(), st.ok(4, "{}"))
        self.assertEqual(b.finish(), (0, b""))
        self.assert_whole_history_sent(uuid, tree)

    def test_backlog_goes_up_in_batches(self):
        s, tree, uuid = self.tracked(BACKEND.http)
        self.assertEqual(s.finish(), (0, b""))
        # While the program is stopped, 20,050 more snapshots on the head, made with fast-import
        # (git wants a HEAD to take the directory for a repository; it goes again afterwards).
        shadow = os.path.join(self.base, "codebases", uuid)
        head = self.ref(uuid, st.HEAD_REF)
        with open(os.path.join(shadow, "HEAD"), "w") as f:
            f.write("ref: %s\n" % st.HEAD_REF)
        stream = []
        for i in range(20050):
            message = 'quokka-snapshot\n\n{"v":1,"reason":{"type":"MANUAL"}}'.encode()
            stream.append(b"commit %s\ncommitter t <t@example.com> %d +0000\ndata %d\n%s\n" % (
                st.HEAD_REF.encode(), 1700000000 + i, len(message), message))
            if i == 0:
                stream.append(b"from %s\n" % head.encode())
            stream.append(b"\n")
        subprocess.run(["git", "--git-dir=" + shadow, "fast-import", "--quiet"],
                       input=b"".join(stream), env=self.env.vars, check=True)
        os.remove(os.path.join(shadow, "HEAD"))
        self.assertNotEqual(self.ref(uuid, st.HEAD_REF), head)

        s = self.restarted(tree, uuid)
        self.assertEqual(s.call(3, "flush_pending_uploads", CREDS), st.ok(3, "{}"))
        calls = BACKEND.calls()
        names = [c["method"] for c in calls]
        self.assertEqual(names.count("RegisterCodebase"), 1)
        self.assertEqual(names.count("CreatePackfileUpload"), 3)
        self.assertEqual([c["answer"]["verified"] for c in calls
                          if c["method"] == "CompletePackfileUpload"], [True] * 3)
        self.assertEqual(self.ref(uuid, REGISTERED_REF), self.ref(uuid, st.HEAD_REF))
        self.assertEqual(self.staging(uuid), [])
        self.assertEqual(s.finish(), (0, b""))

    def test_locks_left_by_a_killed_program_do_not_stop_uploads_or_snapshots(self):
        """Another program on the same codebase, killed while it moved the mark or the head or
        wrote the secondary index, leaves the file's lock while this one runs: no live process
        holds it, so the flush moves the mark and the snapshot moves the head and writes the
        index all the same, and a flush after the mark moved sends nothing again. A lock of a
        reference written a moment ago without flock may be a live git's (a `git gc` packing the
        references): it fails the move, with a line, until it has lain a while."""
        s, tree, uuid = self.tracked(BACKEND.http)
        refs = os.path.join(self.base, "codebases", uuid, "refs", "quokka", "snapshots")
        mark_lock = os.path.join(refs, "last-registered.lock")

        def left(path, text, ago=60):
            with open(path, "w") as f:
                f.write(text)
            now = time.time()
            os.utime(path, (now - ago, now - ago))

        left(mark_lock, self.ref(uuid, st.HEAD_REF) + "\n", ago=0)
        self.assertEqual(s.call(2, "flush_pending_uploads", CREDS),
                         st.err(2, "internal_error"))
        self.assertIsNone(self.ref(uuid, REGISTERED_REF))
        self.assertTrue(os.path.exists(mark_lock))

        left(mark_lock, self.ref(uuid, st.HEAD_REF) + "\n")
        self.assertEqual(s.call(3, "flush_pending_uploads", CREDS), st.ok(3, "{}"))
        self.assertEqual(self.ref(uuid, REGISTERED_REF), self.ref(uuid, st.HEAD_REF))
        self.assertFalse(os.path.exists(mark_lock))
        BACKEND.reset()
        self.assertEqual(s.call(4, "flush_pending_uploads", CREDS), st.ok(4, "{}"))
        self.assertEqual(BACKEND.calls(), [])

        head_lock = os.path.join(refs, "head.lock")
        index_lock = os.path.join(self.shadow(uuid), "secondary-index.lock")
        left(head_lock, "0" * 40 + "\n")
        left(index_lock, "DIRC", ago=0)  # only this program writes it, always under flock
        with open(os.path.join(tree, "a.txt"), "a") as f:
            f.write("edited\n")
        head = self.ref(uuid, st.HEAD_REF)
        self.assertEqual(s.call(5, "snapshot", MANUAL), st.ok(5, "{}"))
        self.assertNotEqual(self.ref(uuid, st.HEAD_REF), head)
        self.assertFalse(os.path.exists(head_lock))
        self.assertFalse(os.path.exists(index_lock))
        left(mark_lock, self.ref(uuid, st.HEAD_REF) + "\n")
        BACKEND.reset()
        calls = self.flushed_once_more(s, 6, uuid)
        self.assertEqual([c["method"] for c in calls].count("CreatePackfileUpload"), 1)
        code, err = s.finish()
        self.assertEqual(code, 0)
        # The one line of the lock that may have been a live git's, with what is in the way.
        self.assertEqual(err.count(b"\n"), 1, err)
        self.assertIn(b"vorlan: codebase %s: the upload mark cannot be moved: " % uuid.encode(),
                      err)
        self.assertIn(b"last-registered.lock: another process holds the reference lock", err)

    def test_a_permanent_answer_stops_uploads_and_says_so_once(self):
        """An answer that stops a codebase's uploads for the process: one line on standard error
        with the codebase, the step and the backend's code and message; each flush answers
        internal_error, the later ones without a backend call; a cycle while the codebase is left
        out forgets the stop, and once tracked again its uploads go on."""
        cases = [
            ("Connect invalid_argument", "CreatePackfileUpload",
             {"connectError": {"code": "invalid_argument", "message": "pack refused"}},
             'create_packfile_upload answered invalid_argument: "pack refused"'),
            ("plain HTTP 500 from a gateway", "RegisterCodebase",
             {"raw": {"status": 500, "body": "Internal Server Error"}},
             'register_codebase answered unknown: "HTTP error 500: Internal Server Error"'),
        ]
        for name, method, rule, why in cases:
            with self.subTest(case=name):
                s, tree, uuid = self.tracked(BACKEND.http, name.split()[0].lower())
                BACKEND.reset()
                BACKEND.rule(method, rule)
                self.assertEqual(s.call(3, "flush_pending_uploads", CREDS),
                                 st.err(3, "internal_error"))
                self.assertEqual(BACKEND.calls()[-1]["method"], method)
                BACKEND.reset()
                self.assertEqual(s.call(4, "flush_pending_uploads", CREDS),
                                 st.err(4, "internal_error"))
                self.assertEqual(s.call(5, "trigger_upload", CREDS), st.ok(5, "{}"))
                self.assertEqual(s.call(6, "flush_pending_uploads", CREDS),
                                 st.err(6, "internal_error"))
                self.assertEqual(BACKEND.calls(), [])

                self.apply(s, 7, [])
                self.assertEqual(s.call(8, "flush_pending_uploads", CREDS), st.ok(8, "{}"))
                self.apply(s, 9, [{"path": tree, "kind": 1}])
                self.assertEqual(s.call(10, "flush_pending_uploads", CREDS), st.ok(10, "{}"))
                calls = BACKEND.calls()
                self.assertEqual(calls[-1]["method"], "CompletePackfileUpload")
                self.assertEqual(calls[-1]["answer"]["verified"], True)
                self.assertEqual(self.ref(uuid, REGISTERED_REF), self.ref(uuid, st.HEAD_REF))
                self.assertEqual(s.finish(), (0, (
                    "vorlan: codebase %s: uploads stopped until restart: %s\n" % (uuid, why)
                ).encode()))


if __name__ == "__main__":
    st.VORLAN = os.path.abspath(sys.argv.pop(1))
    BACKEND = Backend()
    try:
        program = unittest.main(verbosity=1, exit=False)
    finally:
        BACKEND.stop()
    sys.exit(0 if program.result.wasSuccessful() else 1)
