#!/usr/bin/env python3
"""The codebase UUID state file at the program's edge: whatever lies at its path, "initialize"
is answered and the process ends at end of input. What is not a regular file, a file far larger
than any real state and one whose JSON is followed by a NUL byte are corrupt and left as they
are; a link to a regular state file is followed. HOME, XDG_CONFIG_HOME and git's configuration
are isolated as in service_test.py, whose helpers this driver shares.

Usage: state_file_test.py PATH_TO_VORLAN [unittest arguments]
"""
import os
import stat
import sys
import unittest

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


if __name__ == "__main__":
    service_test.VORLAN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
