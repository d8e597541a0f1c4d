// A loopback codebase snapshot service for vorlan's tests and benchmarks.
//
// Listens on two OS-picked loopback ports: plain HTTP/1.1 and TLS (HTTP/2 with HTTP/1.1 as the
// fallback), serves lanterna.v1.CodebaseSnapshotService through connect-node, and prints one line
// {"http":P,"https":Q,"ca":"DIR/ca.crt"} once both listen. SIGTERM stops it.
//
// Every call is recorded (method, HTTP version, connection, headers, the decoded request with
// bytes given as lengths, when each body piece arrived, the answer) and can be read back on the
// control path:
//   GET  /control/calls?count=N  the records, once at least N exist (waits up to 20 s)
//   POST /control/rules          {"method": M, "rule": R, "times": T} answers the next T calls of
//                                method M (every call when T is absent) by rule R
//   POST /control/reset          forgets records, rules and uploads
// A rule is one of
//   {"connectError": {"code": "unavailable", "message": "text"}}   a Connect error
//   {"raw": {"status": 429, "headers": {...}, "body": "text" | "bodyHex": "0a00"}}
//   {"delayMs": 500}                                             answer normally after a delay
//   {"create": {"uploadRequired": {"uploadId": "u", "chunkSize": 5}} | {"alreadyUploaded": {}}}
//   {"cut": {"afterBytes": N}}    the connection is closed once N bytes of the request body have
//                                 arrived; the call is not served
//   {"cut": "answer"}             the call is served, then the connection is closed in place of
//                                 its answer, so the client never learns what was done
// A cut call's record has "cut": "request" or "answer"; the connection goes whole (HTTP/2: the
// session with every stream on it).
//
// Usage: node server.mjs --dir DIR [--sink]. DIR holds ca.crt, server.crt and server.key.
// With --sink every chunk is accepted unchecked and only its first and last body piece are kept,
// for benchmarks; otherwise chunks must name a created upload and come in order.

import * as http from "node:http";
import * as http2 from "node:http2";
import * as fs from "node:fs";
import * as path from "node:path";
import { createHash } from "node:crypto";
import { AsyncLocalStorage } from "node:async_hooks";
import { create } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import {
  CodebaseSnapshotService,
  CreatePackfileUploadResponseSchema,
} from "./gen/lanterna/v1/codebase_snapshot_pb.js";

const args = process.argv.slice(2);
const dir = args[args.indexOf("--dir") + 1];
const sink = args.includes("--sink");
if (!args.includes("--dir") || !dir) {
  console.error("usage: node server.mjs --dir DIR [--sink]");
  process.exit(2);
}

const start = process.hrtime.bigint();
const nowMs = () => Number(process.hrtime.bigint() - start) / 1e6;

let calls = [];
let callWaiters = [];
let inflight = new Set(); // entries of calls whose answer has not ended
let inflightWaiters = [];

function inflightChanged() {
  const ready = inflightWaiters.filter((w) => [...inflight].some((e) => e.method === w.method));
  inflightWaiters = inflightWaiters.filter((w) => !ready.includes(w));
  for (const w of ready) w.resolve();
}
let rules = new Map(); // method -> [{rule, times}]
let uploads = new Map(); // upload id -> next chunk index
let nextUpload = 1;

function record(entry) {
  calls.push(entry);
  const ready = callWaiters.filter((w) => calls.length >= w.count);
  callWaiters = callWaiters.filter((w) => calls.length < w.count);
  for (const w of ready) w.resolve();
}

function takeRule(method) {
  const list = rules.get(method);
  if (!list || list.length === 0) return undefined;
  const first = list[0];
  if (first.times !== undefined) {
    first.times -= 1;
    if (first.times <= 0) list.shift();
  }
  return first.rule;
}

// Logs a decoded message with byte fields as their lengths and 64-bit numbers as numbers.
function plain(message) {
  return JSON.parse(
    JSON.stringify(message, (key, value) => {
      if (key === "$typeName") return undefined;
      if (value instanceof Uint8Array) return { bytes: value.length };
      if (typeof value === "bigint") return Number(value);
      return value;
    }),
  );
}

const current = new AsyncLocalStorage();

function note(request, answer) {
  const entry = current.getStore();
  if (entry) {
    entry.request = plain(request);
    if (answer !== undefined) entry.answer = answer;
  }
}

function applyConnectRule(rule) {
  if (rule && rule.connectError) {
    const code = Object.entries(Code).find(
      ([name]) =>
        name.replace(/[A-Z]/g, (c, i) => (i ? "_" : "") + c.toLowerCase()) ===
        rule.connectError.code,
    );
    throw new ConnectError(rule.connectError.message ?? "", code ? code[1] : Code.Unknown);
  }
}

const service = {
  async registerCodebase(req) {
    const rule = current.getStore()?.rule;
    note(req);
    applyConnectRule(rule);
    return {};
  },
  async createPackfileUpload(req) {
    const rule = current.getStore()?.rule;
    note(req);
    applyConnectRule(rule);
    let answer = rule?.create;
    if (!answer) {
      const uploadId = `upload-${nextUpload++}`;
      answer = { uploadRequired: { uploadId, chunkSize: 1048576 } };
    }
    let result;
    if (answer.alreadyUploaded) {
      result = { case: "alreadyUploaded", value: {} };
    } else {
      const { uploadId, chunkSize } = answer.uploadRequired;
      uploads.set(uploadId, {
        next: 0,
        size: Number(req.metadata?.size ?? 0n),
        sha256: req.metadata?.sha256 ?? "",
        packId: req.metadata?.packId ?? "",
        pieces: [],
      });
      result = {
        case: "uploadRequired",
        value: {
          uploadId,
          method: { method: { case: "directChunked", value: { chunkSize: BigInt(chunkSize) } } },
        },
      };
    }
    current.getStore().answer = answer;
    return create(CreatePackfileUploadResponseSchema, { result });
  },
  async uploadPackfileChunk(req) {
    const rule = current.getStore()?.rule;
    note(req);
    applyConnectRule(rule);
    if (!sink) {
      const upload = uploads.get(req.uploadId);
      if (upload === undefined) {
        throw new ConnectError(`unknown upload ${req.uploadId}`, Code.NotFound);
      }
      if (req.chunkIndex !== upload.next) {
        throw new ConnectError(
          `chunk ${req.chunkIndex} out of order; expected ${upload.next}`,
          Code.FailedPrecondition,
        );
      }
      upload.next += 1;
      if (upload.pieces) upload.pieces.push(Buffer.from(req.data));
    }
    return {};
  },
  async completePackfileUpload(req) {
    const rule = current.getStore()?.rule;
    note(req);
    applyConnectRule(rule);
    const upload = uploads.get(req.uploadId);
    if (!sink && upload === undefined) {
      throw new ConnectError(`unknown upload ${req.uploadId}`, Code.NotFound);
    }
    uploads.delete(req.uploadId);
    if (!sink && upload.pieces) {
      // The pack reassembled from its chunks, kept as uploads/{upload id}.pack; the log says
      // whether it is what its creation announced.
      const data = Buffer.concat(upload.pieces);
      const sha256 = createHash("sha256").update(data).digest("hex");
      const file = path.join(dir, "uploads", `${req.uploadId}.pack`);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, data);
      current.getStore().answer = {
        stored: file,
        bytes: data.length,
        verified: data.length === upload.size && sha256 === upload.sha256,
      };
    }
    return {};
  },
};

const adapter = connectNodeAdapter({
  routes: (router) => router.service(CodebaseSnapshotService, service),
  compressMinBytes: 0,
  readMaxBytes: 0xffffffff,
});

// Each TCP connection (HTTP/1.1) or HTTP/2 session gets a number, so records show reuse.
const connectionIds = new WeakMap();
let nextConnection = 1;
function connectionOf(req) {
  const key = req.stream ? req.stream.session : req.socket;
  if (!connectionIds.has(key)) connectionIds.set(key, nextConnection++);
  return connectionIds.get(key);
}

function control(req, res, url) {
  const reply = (status, value) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(value));
  };
  if (req.method === "GET" && url.pathname === "/control/inflight") {
    // Answers once a call of the method has arrived and is not answered yet (or after 20 s).
    const method = url.searchParams.get("method");
    const answer = () => reply(200, [...inflight].filter((e) => e.method === method).length);
    if ([...inflight].some((e) => e.method === method)) return answer();
    const waiter = { method };
    const timer = setTimeout(() => {
      inflightWaiters = inflightWaiters.filter((w) => w !== waiter);
      answer();
    }, 20000);
    waiter.resolve = () => {
      clearTimeout(timer);
      answer();
    };
    inflightWaiters.push(waiter);
    return;
  }
  if (req.method === "GET" && url.pathname === "/control/calls") {
    const count = Number(url.searchParams.get("count") ?? "0");
    if (calls.length >= count) return reply(200, calls);
    const waiter = { count };
    const timer = setTimeout(() => {
      callWaiters = callWaiters.filter((w) => w !== waiter);
      reply(200, calls);
    }, 20000);
    waiter.resolve = () => {
      clearTimeout(timer);
      reply(200, calls);
    };
    callWaiters.push(waiter);
    return;
  }
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (piece) => (body += piece));
  req.on("end", () => {
    if (url.pathname === "/control/reset") {
      calls = [];
      rules = new Map();
      uploads = new Map();
      return reply(200, {});
    }
    if (url.pathname === "/control/uploads") {
      // An upload the test opens itself, expecting its chunk 0 next.
      uploads.set(JSON.parse(body).uploadId, { next: 0 });
      return reply(200, {});
    }
    if (url.pathname === "/control/rules") {
      const { method, rule, times } = JSON.parse(body);
      if (!rules.has(method)) rules.set(method, []);
      rules.get(method).push({ rule, times });
      return reply(200, {});
    }
    reply(404, {});
  });
}

function handle(req, res) {
  const url = new URL(req.url, "http://localhost");
  if (url.pathname.startsWith("/control/")) return control(req, res, url);

  const method = url.pathname.split("/").pop();
  // The service answers under any path prefix: the client's base URL may carry one.
  const at = url.pathname.indexOf("/lanterna.v1.");
  if (at > 0) req.url = url.pathname.slice(at) + url.search;
  const entry = {
    method,
    path: url.pathname,
    httpVersion: req.httpVersion,
    connection: connectionOf(req),
    headers: { ...req.headers },
    arrivedMs: nowMs(),
    pieces: [],
  };
  for (const key of Object.keys(entry.headers)) {
    if (key.startsWith(":")) delete entry.headers[key];
  }
  const rule = takeRule(method);
  entry.rule = rule;
  const cutConnection = () => (req.stream ? req.stream.session : req.socket).destroy();
  const cutAfter = rule?.cut?.afterBytes;
  // Body pieces as they arrive: [milliseconds since start, bytes].
  const push = req.push;
  req.push = function (chunk, encoding) {
    if (chunk) {
      const piece = [nowMs(), chunk.length];
      if (!sink || entry.pieces.length < 1) entry.pieces.push(piece);
      else entry.lastPiece = piece;
      entry.bodyBytes = (entry.bodyBytes ?? 0) + chunk.length;
      if (cutAfter !== undefined && entry.bodyBytes >= cutAfter && !entry.cut) {
        entry.cut = "request";
        cutConnection();
      }
    }
    return push.call(this, chunk, encoding);
  };
  // Headers given to writeHead directly are not kept by the response object: note the encoding.
  let answerEncoding;
  const writeHead = res.writeHead;
  res.writeHead = function (status, ...rest) {
    if (rule?.cut === "answer") {
      // The call was served: its answer is lost with the connection.
      entry.cut = "answer";
      res.write = () => false;
      res.end = () => res;
      cutConnection();
      return res;
    }
    const headers = rest.find((r) => typeof r === "object" && r !== null);
    if (Array.isArray(headers)) {
      for (let i = 0; i + 1 < headers.length; i += 2) {
        if (String(headers[i]).toLowerCase() === "content-encoding") answerEncoding = headers[i + 1];
      }
    } else if (headers) {
      for (const [k, v] of Object.entries(headers)) {
        if (k.toLowerCase() === "content-encoding") answerEncoding = v;
      }
    }
    return writeHead.call(this, status, ...rest);
  };
  inflight.add(entry);
  inflightChanged();
  res.on("close", () => {
    inflight.delete(entry);
    entry.endedMs = nowMs();
    entry.status = res.statusCode;
    entry.answerEncoding = res.getHeader("content-encoding") ?? answerEncoding ?? null;
    if (sink && entry.lastPiece) entry.pieces.push(entry.lastPiece);
    delete entry.lastPiece;
    // A request whose body stopped short was abandoned by the client (HTTP/1.1: the connection
    // closed; HTTP/2: the stream was reset).
    const declared = Number(req.headers["content-length"] ?? NaN);
    if (!res.writableFinished || req.aborted || (entry.bodyBytes ?? 0) < declared) {
      entry.aborted = true;
    }
    record(entry);
  });

  const serve = () => current.run(entry, () => adapter(req, res));
  if (rule && rule.raw) {
    // Read the request whole, then answer exactly as the rule says.
    req.on("data", () => {});
    req.on("end", () => {
      const body = rule.raw.bodyHex !== undefined
        ? Buffer.from(rule.raw.bodyHex, "hex")
        : Buffer.from(rule.raw.body ?? "", "utf8");
      res.writeHead(rule.raw.status, rule.raw.headers ?? {});
      res.end(body);
      entry.answer = { raw: rule.raw.status };
    });
    return;
  }
  if (cutAfter !== undefined) {
    req.on("data", () => {});
    return;
  }
  if (rule && rule.delayMs) {
    setTimeout(serve, rule.delayMs);
    return;
  }
  serve();
}

const tls = {
  key: fs.readFileSync(path.join(dir, "server.key")),
  cert: fs.readFileSync(path.join(dir, "server.crt")),
  allowHTTP1: true,
  // Windows of a few MiB, as production HTTP/2 servers give, rather than Node's 64 KiB less one
  // byte: a 64 KiB body frame then never waits for a window update.
  settings: { initialWindowSize: 4 * 1024 * 1024 },
};
const plainServer = http.createServer(handle);
const tlsServer = http2.createSecureServer(tls, handle);
// Keep idle connections open longer than the client does, so reuse is the client's choice.
plainServer.keepAliveTimeout = 120000;
plainServer.requestTimeout = 0;
tlsServer.setTimeout(0);
tlsServer.on("session", (session) => session.setLocalWindowSize(16 * 1024 * 1024));

let listening = 0;
const ready = () => {
  if (++listening < 2) return;
  process.stdout.write(
    JSON.stringify({
      http: plainServer.address().port,
      https: tlsServer.address().port,
      ca: path.join(dir, "ca.crt"),
    }) + "\n",
  );
};
plainServer.listen(0, "127.0.0.1", ready);
tlsServer.listen(0, "127.0.0.1", ready);

process.on("SIGTERM", () => process.exit(0));
