'use strict';
// A test client of zv-relay: plays any number of consoles (and stand-in agents) over HTTP and
// WebSocket, driven by JSON lines on standard input, reporting on standard output. It seals and
// opens envelopes with the independent codec of tests/fakes/envelope/envelope.js.
//
//   node client.js --base http://127.0.0.1:PORT [--ca <PEM file>]
//
// Commands (one JSON object per line):
//   {"cmd": "http", "id": I, "method": M, "path": P, "headers": {...}, "json": V | "body": T}
//       -> {"type": "http", "id": I, "status": S, "headers": {...}, "body": JSON value or text}
//   {"cmd": "connect", "conn": C, "path": P, "headers": {...}, "key": K, "quiet": bool}
//       opens a WebSocket; K (optional) is the pairing key for opening and sealing envelopes;
//       quiet connections report frames by size only
//       -> {"type": "open", "conn": C} or {"type": "refused", "conn": C, "status": S, "body": B}
//   {"cmd": "send", "conn": C, "value": V, "routing": R, "event": E}   seals V and sends it
//   {"cmd": "text", "conn": C, "text": T}          a raw text frame
//   {"cmd": "binary", "conn": C, "base64": B}      a raw binary frame
//   {"cmd": "big", "conn": C, "bytes": N}          a text frame of N bytes ("x" repeated)
//   {"cmd": "fragment", "conn": C, "bytes": N, "fin": F}
//       N bytes ("x" repeated) of a text message, its last fragment when F is true
//   {"cmd": "flood", "conn": C, "count": N, "bytes": B, "scope": S, "burst": K, "pauseMs": P}
//       N envelope-shaped frames of about B bytes with routing scope S (payload random bytes,
//       not sealed: the relay never opens payloads), K at a time with P ms between bursts
//       (all at once by default) -> {"type": "flooded", "conn": C}
//   {"cmd": "stall", "conn": C}                    stops reading (the socket is paused)
//   {"cmd": "resume", "conn": C}                   reads again
//   {"cmd": "close", "conn": C}                    a close frame (1000)
// Reports of connections:
//   {"type": "frame", "conn": C, "text": T, "relay": {...} | "opened": {event, routing, value}
//    | "openError": M}, or {"type": "frame", "conn": C, "size": N} when quiet, or
//   {"type": "frame", "conn": C, "binary": true}
//   {"type": "closed", "conn": C, "code": N}
//   {"type": "error", "message": M}

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const readline = require('node:readline');
const WebSocket = require('ws');
const envelope = require('../envelope/envelope.js');

function argument(name) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
}

const base = new URL(argument('--base'));
const caFile = argument('--ca');
const ca = caFile ? fs.readFileSync(caFile) : undefined;
const connections = new Map();

function report(value) {
  process.stdout.write(`${JSON.stringify(value)}\n`);
}

function request(cmd) {
  const url = new URL(cmd.path, base);
  const headers = { ...(cmd.headers || {}) };
  let body;
  if (cmd.json !== undefined) {
    body = Buffer.from(JSON.stringify(cmd.json));
    if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) {
      headers['Content-Type'] = 'application/json';
    }
  } else if (cmd.body !== undefined) {
    body = Buffer.from(cmd.body);
  }
  const lib = url.protocol === 'https:' ? https : http;
  const req = lib.request(url, { method: cmd.method || 'GET', headers, ca }, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let parsed = text;
      try {
        parsed = JSON.parse(text);
      } catch {
        // not JSON: reported as text
      }
      report({
        type: 'http',
        id: cmd.id,
        status: res.statusCode,
        headers: res.headers,
        body: parsed,
      });
    });
  });
  req.on('error', (err) => report({ type: 'http', id: cmd.id, status: 0, error: err.message }));
  if (body) req.write(body);
  req.end();
}

function connect(cmd) {
  const url = new URL(cmd.path, base);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(url, { headers: cmd.headers || {}, ca, maxPayload: 256 * 1024 * 1024 });
  const conn = { ws, key: cmd.key ?? null, quiet: !!cmd.quiet };
  connections.set(cmd.conn, conn);
  ws.on('open', () => report({ type: 'open', conn: cmd.conn }));
  ws.on('unexpected-response', (req, res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => {
      let body = Buffer.concat(chunks).toString('utf8');
      try {
        body = JSON.parse(body);
      } catch {
        // kept as text
      }
      report({ type: 'refused', conn: cmd.conn, status: res.statusCode, body });
      connections.delete(cmd.conn);
    });
  });
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      report({ type: 'frame', conn: cmd.conn, binary: true });
      return;
    }
    if (conn.quiet) {
      report({ type: 'frame', conn: cmd.conn, size: data.length });
      return;
    }
    const text = data.toString('utf8');
    const entry = { type: 'frame', conn: cmd.conn, text };
    let doc = null;
    try {
      doc = JSON.parse(text);
    } catch {
      // not JSON
    }
    if (doc && typeof doc === 'object' && typeof doc.type === 'string') {
      entry.relay = doc;
    } else if (conn.key !== null) {
      try {
        entry.opened = envelope.open(conn.key, text);
      } catch (err) {
        entry.openError = err.message;
      }
    }
    report(entry);
  });
  ws.on('close', (code) => {
    report({ type: 'closed', conn: cmd.conn, code });
    connections.delete(cmd.conn);
  });
  ws.on('error', (err) => {
    if (connections.has(cmd.conn)) report({ type: 'error', conn: cmd.conn, message: err.message });
  });
}

function floodFrame(bytes, scope) {
  const payload = crypto.randomBytes(Math.max(28, Math.floor((bytes * 3) / 4))).toString('base64');
  return JSON.stringify({
    v: 1,
    event: 'codex',
    routing: { scope, sessionId: null, machineId: null },
    payload,
  });
}

function flood(cmd, ws) {
  const frame = floodFrame(cmd.bytes, cmd.scope || 'user');
  const burst = cmd.burst || cmd.count;
  let queued = 0;
  let left = cmd.count;
  const sendBurst = () => {
    for (let i = 0; i < burst && queued < cmd.count; i += 1, queued += 1) {
      ws.send(frame, (err) => {
        left -= 1;
        if (left === 0)
          report({ type: 'flooded', conn: cmd.conn, error: err ? err.message : null });
      });
    }
    if (queued < cmd.count) setTimeout(sendBurst, cmd.pauseMs || 0);
  };
  sendBurst();
}

function run(cmd) {
  if (cmd.cmd === 'http') return request(cmd);
  if (cmd.cmd === 'connect') return connect(cmd);
  const conn = connections.get(cmd.conn);
  if (!conn) throw new Error(`no open connection ${cmd.conn}`);
  const { ws } = conn;
  switch (cmd.cmd) {
    case 'send':
      ws.send(
        envelope.seal(conn.key, cmd.event ?? 'rpc', cmd.routing ?? { scope: 'user' }, cmd.value),
      );
      return undefined;
    case 'text':
      ws.send(cmd.text, { binary: false });
      return undefined;
    case 'binary':
      ws.send(Buffer.from(cmd.base64, 'base64'), { binary: true });
      return undefined;
    case 'big':
      ws.send('x'.repeat(cmd.bytes), { binary: false });
      return undefined;
    case 'fragment':
      ws.send('x'.repeat(cmd.bytes), { binary: false, fin: !!cmd.fin });
      return undefined;
    case 'flood':
      return flood(cmd, ws);
    case 'stall':
      ws._socket.pause();
      return undefined;
    case 'resume':
      ws._socket.resume();
      return undefined;
    case 'close':
      ws.close(1000);
      return undefined;
    default:
      throw new Error(`unknown command ${cmd.cmd}`);
  }
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => {
  if (line.trim() === '') return;
  try {
    run(JSON.parse(line));
  } catch (err) {
    report({ type: 'error', message: err.message });
  }
});
input.on('close', () => process.exit(0));
report({ type: 'ready' });
