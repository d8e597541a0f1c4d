#!/usr/bin/env python3
"""Frame driver: starts the vorlan program on pipes, writes request frames and compares the raw
response bytes, standard error and the exit status with what the editor must see.

Usage: frames_test.py PATH_TO_VORLAN [unittest arguments]
"""
import json
import os
import struct
import subprocess
import sys
import unittest

VORLAN = None
TIMEOUT = 30  # seconds for any one run; a hang is a failure, not a stall
MAX = 1_048_576


def frame(body):
    if isinstance(body, str):
        body = body.encode()
    return struct.pack(">I", len(body)) + body


def request(id_, method, params):
    return frame(json.dumps({"id": id_, "method": method, "params": params}))


def frames_of(data):
    """Splits standard output into frame bodies; fails on a partial frame."""
    out = []
    while data:
        assert len(data) >= 4, f"partial length prefix: {data!r}"
        n = struct.unpack(">I", data[:4])[0]
        assert len(data) >= 4 + n, "partial body"
        out.append(data[4 : 4 + n])
        data = data[4 + n :]
    return out


def ok(id_):
    return b'{"id":%d,"ok":true,"result":{}}' % id_


def err(id_, code):
    return b'{"id":%d,"ok":false,"error":"%s"}' % (id_, code.encode())


def run(data):
    """Runs the program with `data` as its whole input (then end of input)."""
    p = subprocess.run([VORLAN], input=data, capture_output=True, timeout=TIMEOUT)
    return p.returncode, frames_of(p.stdout), p.stderr


def run_open(data, close_output=False):
    """Writes `data` and keeps standard input open; returns once the program has exited."""
    with subprocess.Popen([VORLAN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as p:
        try:
            if close_output:
                p.stdout.close()
            p.stdin.write(data)
            p.stdin.flush()
            code = p.wait(timeout=TIMEOUT)
            out = b"" if close_output else p.stdout.read()
            return code, out, p.stderr.read()
        finally:
            p.kill()


class Answers(unittest.TestCase):
    def check(self, data, expected):
        code, out, errtext = run(data)
        self.assertEqual((code, errtext), (0, b""))
        self.assertEqual(out, expected)

    def test_ping_in_every_envelope_form(self):
        forms = [
            '{"id":5,"method":"ping","params":{}}',
            '{"params":{},"method":"ping","id":5}',
            '[5,"ping",{}]',
            ' \t\r\n{"id":5,"method":"ping","params":[]} \n\t\r',
            '\n[5 , "ping" , { } ]\n',
        ]
        for body in forms:
            with self.subTest(body=body):
                self.check(frame(body), [ok(5)])

    def test_ids_echoed_at_both_ends(self):
        self.check(
            frame('[0,"ping",{}]') + frame('[18446744073709551615,"ping",{}]'),
            [ok(0), b'{"id":18446744073709551615,"ok":true,"result":{}}'],
        )

    def test_body_of_exactly_the_limit(self):
        body = b'{"id":9,"method":"ping","params":{}}'
        body += b" " * (MAX - len(body))
        self.assertEqual(len(body), MAX)
        self.check(frame(body), [ok(9)])

    def test_params_at_the_depth_limit_are_answered(self):
        # The envelope is the first level: 126 more make 127.
        params = "[" * 126 + "]" * 126
        self.check(frame('{"id":3,"method":"ping","params":%s}' % params) + request(4, "ping", {}),
                   [err(3, "invalid_params"), ok(4)])

    def test_method_and_params_refusals_keep_serving(self):
        cases = [
            (request(1, "Ping", {}), err(1, "unknown_method")),
            (request(2, "foo", None), err(2, "unknown_method")),
            (request(3, "ping", None), err(3, "invalid_params")),
            (request(4, "ping", [1]), err(4, "invalid_params")),
            (request(5, "ping", {"a": 1}), err(5, "invalid_params")),
            (request(6, "ping", 0), err(6, "invalid_params")),
            (request(7, "ping", "x"), err(7, "invalid_params")),
            (request(8, "shutdown", [1]), err(8, "invalid_params")),
            (request(9, "ping", []), ok(9)),
        ]
        self.check(b"".join(c[0] for c in cases), [c[1] for c in cases])

    def test_end_of_input(self):
        self.check(b"", [])
        self.check(request(1, "ping", {}), [ok(1)])


def answers_by_id(data):
    """Runs the program on `data`; returns its answers keyed by id (the editor matches by id)."""
    code, out, errtext = run(data)
    assert (code, errtext) == (0, b""), (code, errtext)
    answers = {}
    for body in out:
        id_ = json.loads(body)["id"]
        assert id_ not in answers, f"two answers for {id_}"
        answers[id_] = body
    return answers


INIT = {"authId": "a", "codebaseUuidStatePath": "/tmp/vorlan-none/state.json",
        "snapshotsBaseDir": "/tmp/vorlan-none/snapshots", "environment": 1}
CREDS = {"authToken": "t", "requestHeaders": {"x-a": "b"}}


class Vocabulary(unittest.TestCase):
    """Params are refused at once with their own code, and the process goes on serving."""

    def check_codes(self, cases):
        data = b"".join(request(i, m, p) for i, (m, p, _) in enumerate(cases))
        data += request(len(cases), "ping", {})
        answers = answers_by_id(data)
        for i, (method, params, code) in enumerate(cases):
            with self.subTest(method=method, params=params):
                self.assertEqual(answers.get(i), err(i, code))
        self.assertEqual(answers.get(len(cases)), ok(len(cases)))

    def test_refused_params(self):
        init = lambda **kw: {**INIT, **kw}
        creds = lambda **kw: {**CREDS, **kw}
        self.check_codes([
            ("initialize", None, "invalid_params"),
            ("get_state", None, "invalid_params"),
            ("snapshot", {"reason": {"type": "MANUAL"}, "force": True}, "invalid_params"),
            ("snapshot", {"Reason": {"type": "MANUAL"}}, "invalid_params"),
            ("initialize", ["a", "/s", "/b", 1, None, 0], "invalid_params"),
            ("initialize", init(environment=256), "invalid_params"),
            ("initialize", init(environment=-1), "invalid_params"),
            ("initialize", init(environment=1.0), "invalid_params"),
            ("initialize", init(environment="1"), "invalid_params"),
            ("snapshot", {"reason": {"type": "manual"}}, "invalid_params"),
            ("snapshot", {"reason": {"type": "AGENT_REQUEST_END"}}, "invalid_params"),
            ("snapshot", {"reason": ["MANUAL", "x"]}, "invalid_params"),
            ("trigger_upload", creds(requestHeaders={}), "invalid_params"),
            ("trigger_upload", creds(requestHeaders={"authorization": "x"}), "invalid_params"),
            ("flush_pending_uploads", creds(requestHeaders={"X-Request-Id": "x"}),
             "invalid_params"),
            ("trigger_upload", creds(requestHeaders={"x-a": "b\nc"}), "invalid_params"),
            ("trigger_upload", creds(requestHeaders={"x-a": 1}), "invalid_params"),
            ("trigger_upload", creds(authToken=""), "invalid_params"),
            ("initialize", init(environment=0), "invalid_configuration"),
            ("initialize", init(environment=4), "invalid_configuration"),
            ("initialize", init(backendUrl="example.com/api"), "invalid_configuration"),
            ("initialize", init(backendUrl="file:///tmp"), "invalid_configuration"),
            ("initialize", init(backendUrl="ftp://example.com/"), "invalid_configuration"),
            ("initialize", init(backendUrl="ws://example.com/"), "invalid_configuration"),
            ("apply_codebase_specs", {"codebases": [["/a", 1], {"path": "/b", "kind": 2}]},
             "invalid_codebases"),
            ("apply_codebase_specs", {"codebases": [["/a", 4]]}, "invalid_codebases"),
            ("apply_codebase_specs", {"codebases": [["/a", 0], ["/b", 12]]}, "invalid_codebases"),
        ])

    def test_stateful_requests_before_initialize(self):
        self.check_codes([
            ("get_state", {}, "not_initialized"),
            ("apply_codebase_specs", {"codebases": [{"path": "/x", "kind": 1}]},
             "not_initialized"),
            ("apply_codebase_specs", [[["/x", 1]]], "not_initialized"),
            ("snapshot", {"reason": ["AGENT_REQUEST_START", "r1"]}, "not_initialized"),
            ("snapshot", [{"type": "MANUAL", "requestId": "r"}], "not_initialized"),
            ("trigger_upload", CREDS, "not_initialized"),
            ("flush_pending_uploads", ["t", {"x-a": "b"}], "not_initialized"),
        ])


class Shutdown(unittest.TestCase):
    def test_shutdown_is_last_and_nothing_after_it_is_read(self):
        # A garbage frame after the shutdown would be fatal if it were read.
        code, out, errtext = run_open(
            request(1, "ping", {}) + request(2, "shutdown", {}) + frame("garbage"))
        self.assertEqual((code, errtext), (0, b""))
        self.assertEqual(frames_of(out), [ok(1), ok(2)])


class FatalInput(unittest.TestCase):
    def check_fatal(self, data, line):
        code, out, errtext = run(request(1, "ping", {}) + data)
        self.assertEqual(out, [ok(1)], "nothing is answered for the fatal frame")
        self.assertEqual(code, 1)
        self.assertEqual(errtext.count(b"\n"), 1, errtext)
        self.assertTrue(errtext.startswith(line.encode()), errtext)

    def test_framing_faults(self):
        cases = [
            ("1 length byte", b"\x00"),
            ("2 length bytes", b"\x00\x00"),
            ("3 length bytes", b"\x00\x00\x00"),
            ("inside the body", struct.pack(">I", 20) + b'{"id":1,'),
        ]
        for name, data in cases:
            with self.subTest(name):
                self.check_fatal(data, "vorlan: failed to read request: ")

    def test_length_over_the_limit_is_refused_unread(self):
        # The body is never sent: the program must not wait for it.
        code, out, errtext = run_open(struct.pack(">I", MAX + 1))
        self.assertEqual((code, out), (1, b""))
        self.assertEqual(
            errtext,
            b"vorlan: failed to read request: request frame length 1048577 exceeds"
            b" 1048576-byte limit\n")

    def test_invalid_envelopes(self):
        cases = [
            b"",
            b'{"id":1,"method":"ping"}',
            b'{"id":1,"method":"ping","params":{},"extra":0}',
            b'{"id":1,"method":"ping","params":{},"a\\nb\\u2028":0}',  # still one line
            b'{"id":1,"id":2,"method":"ping","params":{}}',
            b'{"id":1,"method":"ping","method":"ping","params":{}}',
            b'{"id":-1,"method":"ping","params":{}}',
            b'{"id":-0,"method":"ping","params":{}}',
            b'{"id":1.5,"method":"ping","params":{}}',
            b'{"id":1.0,"method":"ping","params":{}}',
            b'{"id":1e3,"method":"ping","params":{}}',
            b'{"id":"1","method":"ping","params":{}}',
            b'{"id":18446744073709551616,"method":"ping","params":{}}',
            b'{"id":1,"method":5,"params":{}}',
            b'[1,"ping",{},0]',
            b'[1,"ping"]',
            b"[]",
            b'{"id":1,"method":"ping","params":{}}x',
            b'{"id":1,"method":"ping","params":{}} {}',
            b'{"id":1,"method":"ping","params":{}}\x00garbage',  # the reader stopped at a NUL
            b'{"id":1,"method":"ping","params":{}}\n\x00',
            b"5",
            b'"ping"',
            b"null",
            b'{"id":1,"method":"ping","params":{}',
            b'\xef\xbb\xbf{"id":1,"method":"ping","params":{}}',  # byte order mark
            b'{"id":1,"method":"ping","params":%s}' % (b"[" * 127 + b"]" * 127),  # 128 levels
            b'{"id":1,"method":"ping","params":"\xff"}',
        ]
        for body in cases:
            with self.subTest(body=body[:60]):
                self.check_fatal(frame(body), "vorlan: invalid request JSON: ")

    def test_bodies_the_parser_refuses_end_with_their_exact_line(self):
        # A lone surrogate escape, raw bytes that are not UTF-8 (echoed as they are) and a number
        # out of a double's range, wherever they stand, params included.
        prefix = b"vorlan: invalid request JSON: [json.exception."
        surrogate = (b"parse_error.101] parse error at line 1, column %d: syntax error while"
                     b" parsing value - invalid string: surrogate U+%s; last read: '%s'\n")
        high = b"D800..U+DBFF must be followed by U+DC00..U+DFFF"
        cases = [
            (b'{"id":1,"method":"ping","params":"\\ud800"}',
             surrogate % (41, high, b'"\\ud800"')),
            (b'{"id":1,"method":"ping","params":"\\udc00"}',
             surrogate % (40, b"DC00..U+DFFF must follow U+D800..U+DBFF", b'"\\udc00')),
            (b'{"id":1,"method":"ping\\ud800","params":{}}',
             surrogate % (29, high, b'"ping\\ud800"')),
            (b'{"id":1,"method":"ping","params":"\xff"}',
             b"parse_error.101] parse error at line 1, column 35: syntax error while parsing"
             b" value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'\n"),
            (b'{"id":1,"method":"ping","params":1e309}',
             b"out_of_range.406] number overflow parsing '1e309'\n"),
            (b'{"id":1,"method":"ping","params":[-1e309]}',
             b"out_of_range.406] number overflow parsing '-1e309'\n"),
            (b'{"id":1e309,"method":"ping","params":{}}',
             b"out_of_range.406] number overflow parsing '1e309'\n"),
        ]
        for body, line in cases:
            with self.subTest(body=body):
                code, out, errtext = run(request(1, "ping", {}) + frame(body))
                self.assertEqual((code, out, errtext), (1, [ok(1)], prefix + line))

    def test_closed_output_fails_the_write(self):
        code, _, errtext = run_open(request(1, "ping", {}), close_output=True)
        self.assertEqual(code, 1)
        self.assertEqual(errtext.count(b"\n"), 1, errtext)
        self.assertTrue(errtext.startswith(b"vorlan: failed to write response: "), errtext)


if __name__ == "__main__":
    VORLAN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
