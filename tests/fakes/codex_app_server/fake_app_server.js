#!/usr/bin/env node
// A stand-in for "codex app-server": one compact JSON message per line on standard input and
// standard output, no "jsonrpc" member. It answers the handshake and "model/list", echoes
// every other request, and obeys "fake/..." requests that let a test provoke what a real
// app-server may do: notifications, server requests, orphan responses, noise on standard
// error, malformed and non-UTF-8 lines, answers out of order, a crash or a fatal signal.
//
// Behaviour at start comes from "$CODEX_HOME/fake.json" when CODEX_HOME is set and the file
// exists (all members optional):
//   "modelList"   the "result" of every "model/list" answer (default: two models, the second default)
//   "modelListError"  true: answer "model/list" with a JSON-RPC error instead
//   "initializeError" true: answer "initialize" with a JSON-RPC error instead
//   "exitAtStart" exit with this code before reading anything
//   "stderrAtStart"  lines written to standard error at start
//
// Requests (each answered with {"id", "result"} unless said otherwise):
//   initialize        {"userAgent": "fake", "codexHome": CODEX_HOME or null, "argv": [...]}
//   model/list        see above
//   fake/emit         {"messages": [values]} written as lines, {"raw": [texts]} written verbatim
//                     with a line feed, {"rawBase64": [...]} likewise from base64; then the answer
//   fake/stderr       {"lines": [texts]} written to standard error; then the answer
//   fake/noise        {"bytes": n, "char": c}: n bytes of c (default "a") on standard output,
//                     written as it drains, then a line feed and the answer {"bytes": n}
//   fake/flood        {"count": n, "method": m, "template": t}: n notifications
//                     {"method": m, "params": {...t, "seq": i}} written together, then the answer;
//                     with "requests": true each is a server request with "id" 100000 + i and
//                     "threadId" "thread-<i>" in its params
//   fake/pace         {"count": n, "intervalMs": ms, "method": m, "template": t}: n notifications
//                     {"method": m, "params": {...t, "seq": i, "sentNs": "<monotonic ns>"}}, one
//                     every ms milliseconds, each stamped as it is written; then the answer
//   fake/env          {"env": the process's environment}
//   fake/hold         not answered until fake/release
//   fake/release      answers every held request, latest first, then itself; as a
//                     notification (no id), only the held requests
//   fake/received     {"lines": [...]}: every line read so far, this request's included; with
//                     {"from": n}, those from the n-th on (counted from 0)
//   fake/stats        {"modelListCalls": n}
//   fake/closeStdout  answers, then closes standard output and keeps running
//   fake/closeStdin   closes standard input, answers, and exits 300 ms later
//   fake/exit         {"code": n}: exits at once with that code, without answering
//   fake/kill         {"signal": "SIGKILL"}: sends itself that signal, without answering
//   anything else     {"echo": {"method", "params"}, "raw": the request line}
// The process ends when its standard input ends.
'use strict';

const fs = require('fs');
const path = require('path');
const readline = require('readline');

if (process.argv[2] !== 'app-server') {
  process.stderr.write(
    `fake app-server: expected "app-server", got ${JSON.stringify(process.argv.slice(2))}\n`,
  );
  process.exit(2);
}

let options = {};
const home = process.env.CODEX_HOME;
if (home && fs.existsSync(path.join(home, 'fake.json'))) {
  options = JSON.parse(fs.readFileSync(path.join(home, 'fake.json'), 'utf8'));
}

if (typeof options.exitAtStart === 'number') process.exit(options.exitAtStart);
for (const line of options.stderrAtStart || []) process.stderr.write(line + '\n');

const defaultModelList = {
  data: [
    { id: 'fake-first', model: 'fake-first', isDefault: false },
    { id: 'fake-default', model: 'fake-default', isDefault: true },
  ],
};

let stdoutOpen = true;
let stdinClosedOnPurpose = false;
let modelListCalls = 0;
const held = [];
const received = [];

function writeLine(value) {
  if (stdoutOpen) process.stdout.write(JSON.stringify(value) + '\n');
}

function answer(id, result) {
  writeLine({ id, result });
}

function releaseHeld() {
  while (held.length > 0) {
    const h = held.pop();
    answer(h.id, { released: h.params === undefined ? null : h.params });
  }
}

function handleRequest(msg, raw) {
  const params = msg.params || {};
  switch (msg.method) {
    case 'initialize':
      if (options.initializeError) {
        writeLine({ id: msg.id, error: { code: -32600, message: 'initialize refused' } });
      } else {
        answer(msg.id, {
          userAgent: 'fake',
          codexHome: home === undefined ? null : home,
          argv: process.argv.slice(2),
        });
      }
      return;
    case 'model/list':
      modelListCalls += 1;
      if (options.modelListError) {
        writeLine({ id: msg.id, error: { code: -32603, message: 'model list unavailable' } });
      } else {
        answer(msg.id, 'modelList' in options ? options.modelList : defaultModelList);
      }
      return;
    case 'fake/emit':
      for (const value of params.messages || []) writeLine(value);
      for (const text of params.raw || []) process.stdout.write(text + '\n');
      for (const b64 of params.rawBase64 || []) {
        process.stdout.write(Buffer.concat([Buffer.from(b64, 'base64'), Buffer.from('\n')]));
      }
      answer(msg.id, {});
      return;
    case 'fake/noise': {
      const chunk = Buffer.alloc(1 << 20, params.char || 'a');
      let left = params.bytes || 0;
      const more = () => {
        while (left > 0) {
          const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
          left -= piece.length;
          if (!process.stdout.write(piece)) {
            process.stdout.once('drain', more);
            return;
          }
        }
        process.stdout.write('\n');
        answer(msg.id, { bytes: params.bytes || 0 });
      };
      more();
      return;
    }
    case 'fake/stderr':
      for (const line of params.lines || []) process.stderr.write(line + '\n');
      answer(msg.id, {});
      return;
    case 'fake/flood': {
      const method = params.method || 'fake/tick';
      const template = params.template || {};
      // Notifications differ only in "seq", their last member: the text before it is made
      // once, so that writing the flood costs far less than reading it.
      const head =
        params.requests || 'seq' in template
          ? null
          : JSON.stringify({ method, params: { ...template, seq: 0 } }).slice(0, -'0}}'.length);
      let chunk = '';
      for (let i = 0; i < params.count; i += 1) {
        if (head !== null) {
          chunk += `${head}${i}}}\n`;
        } else {
          const message = { method, params: { ...template, seq: i } };
          if (params.requests) {
            message.id = 100000 + i;
            message.params.threadId = `thread-${i}`;
          }
          chunk += JSON.stringify(message) + '\n';
        }
        if (chunk.length > 65536) {
          process.stdout.write(chunk);
          chunk = '';
        }
      }
      process.stdout.write(chunk);
      answer(msg.id, { count: params.count });
      return;
    }
    case 'fake/pace': {
      const method = params.method || 'fake/tick';
      const interval = BigInt(Math.round((params.intervalMs || 1) * 1e6));
      const start = process.hrtime.bigint();
      let i = 0;
      const next = () => {
        for (
          ;
          i < params.count && process.hrtime.bigint() >= start + BigInt(i) * interval;
          i += 1
        ) {
          const sentNs = process.hrtime.bigint().toString();
          writeLine({ method, params: { ...(params.template || {}), seq: i, sentNs } });
        }
        if (i < params.count) {
          const due = start + BigInt(i) * interval - process.hrtime.bigint();
          setTimeout(next, due > 0n ? Number(due / 1000000n) : 0);
        } else {
          answer(msg.id, { count: params.count });
        }
      };
      next();
      return;
    }
    case 'fake/env':
      answer(msg.id, { env: process.env });
      return;
    case 'fake/hold':
      held.push(msg);
      return;
    case 'fake/release':
      releaseHeld();
      answer(msg.id, {});
      return;
    case 'fake/received':
      answer(msg.id, { lines: received.slice(Number.isInteger(params.from) ? params.from : 0) });
      return;
    case 'fake/stats':
      answer(msg.id, { modelListCalls });
      return;
    case 'fake/closeStdout':
      answer(msg.id, {});
      stdoutOpen = false;
      fs.closeSync(1);
      return;
    case 'fake/closeStdin':
      stdinClosedOnPurpose = true;
      input.close();
      process.stdin.destroy();
      try {
        fs.closeSync(0); // the stream leaves the descriptor of standard input open
      } catch (_) {
        // Already closed.
      }
      answer(msg.id, {});
      setTimeout(() => process.exit(0), 300);
      return;
    case 'fake/exit':
      process.exit(params.code === undefined ? 0 : params.code);
      return;
    case 'fake/kill':
      process.kill(process.pid, params.signal || 'SIGKILL');
      return;
    default:
      answer(msg.id, {
        echo: { method: msg.method, params: msg.params === undefined ? null : msg.params },
        raw,
      });
  }
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (raw) => {
  received.push(raw);
  if (raw.trim() === '') return;
  let msg;
  try {
    msg = JSON.parse(raw);
  } catch (err) {
    process.stderr.write(`fake app-server: unreadable line ${JSON.stringify(raw)}\n`);
    return;
  }
  if (msg !== null && typeof msg === 'object' && typeof msg.method === 'string' && 'id' in msg) {
    handleRequest(msg, raw);
  } else if (msg !== null && typeof msg === 'object' && msg.method === 'fake/release') {
    releaseHeld();
  }
});
input.on('close', () => {
  if (!stdinClosedOnPurpose) process.exit(0);
});
