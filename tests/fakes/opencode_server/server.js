#!/usr/bin/env node
// A stand-in for the OpenCode server ("opencode serve"), started by the tests as a real
// process. It speaks the part of the server's HTTP interface the agent relies on:
//
//   GET  /session                      the sessions, [{"id", "title", "createdMs"}]
//   GET  /session/:id                  one session, 404 for an unknown id
//   POST /session                      a new session "ses_<n>"
//   POST /session/:id/message          a turn, answered when it is over (see below)
//   POST /session/:id/abort            ends the session's running turn
//   POST /session/:id/permissions/:p   answers a pending permission prompt
//   GET  /permission                   the pending permission prompts
//   GET  /global/event                 the event stream: "data: {...}" lines, each event
//                                      wrapped as {"directory", "project", "payload"}
//
// A message's first text part decides the turn: "[fail]" answers at once with HTTP 200 and
// "info.error"; "[status:N]" answers with status N; "[hang]" answers only once the session is
// aborted; "[ask]" asks a permission ("permission.asked" on the stream) and answers once it is
// replied, with the reply in its text; anything else streams the text back as a part and
// answers with it.
//
//   node server.js [serve] [--port N] [--hostname H] [--unwrapped] [--heartbeat-ms N]
//                  [--deaf-ms N] [--no-commands] [--record FILE]
//
// --port 0 (the default) takes a free port. With OPENCODE_SERVER_PASSWORD set every request
// needs Basic authorization with it (user OPENCODE_SERVER_USERNAME, else "opencode"), else
// 401. --deaf-ms leaves requests that arrive in the first N ms unanswered. --record appends
// every request report to FILE as well. It prints
// {"port": N} once listening, then one JSON line per request {"type": "request", "method",
// "path", "headers", "body", "json"} and per command reply. It reads commands from standard
// input, one JSON line each, and exits when standard input ends (with --no-commands it reads
// none and runs until it is stopped):
//   {"cmd": "emit", "event": {...}}     sends an event (wrapped unless --unwrapped)
//   {"cmd": "raw", "text": "..."}       writes text as it is to every open stream
//   {"cmd": "drop"}                     closes every open stream
//   {"cmd": "silence"}                  stops the heartbeats
//   {"cmd": "pending", "permission": {...}}  adds a pending prompt without announcing it
//   {"cmd": "status", "path": "/x", "status": N}  answers every later request to /x with N
//                                                 (null: as usual again)
//   {"cmd": "session", "id": "..."}     adds a session with that id
'use strict';

const fs = require('fs');
const http = require('http');

function parseArgs(argv) {
  const out = {
    port: 0,
    hostname: '127.0.0.1',
    unwrapped: false,
    heartbeatMs: 200,
    deafMs: 0,
    commands: true,
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === 'serve') continue;
    if (arg === '--port') out.port = Number(argv[++i]);
    else if (arg === '--hostname') out.hostname = argv[++i];
    else if (arg === '--unwrapped') out.unwrapped = true;
    else if (arg === '--heartbeat-ms') out.heartbeatMs = Number(argv[++i]);
    else if (arg === '--deaf-ms') out.deafMs = Number(argv[++i]);
    else if (arg === '--no-commands') out.commands = false;
    else if (arg === '--record') out.record = argv[++i];
    else throw new Error(`unexpected argument ${arg}`);
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
const started = Date.now();
const password = process.env.OPENCODE_SERVER_PASSWORD;
const username = process.env.OPENCODE_SERVER_USERNAME || 'opencode';
const directory = process.cwd();

const sessions = new Map(); // id -> {id, title, createdMs}
const running = new Map(); // session id -> function(reply) ending its turn
const pending = new Map(); // permission id -> {properties, resolve}
const streams = new Set();
const forced = new Map(); // path -> status
let sessionCounter = 0;
let permissionCounter = 0;
let eventCounter = 0;
let heartbeat = null;

function report(value) {
  const line = `${JSON.stringify(value)}\n`;
  process.stdout.write(line);
  if (args.record && value.type === 'request') fs.appendFileSync(args.record, line);
}

function send(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

function emit(type, properties) {
  eventCounter += 1;
  const event = { id: `evt_${eventCounter}`, type, properties };
  const value = args.unwrapped ? event : { directory, project: 'global', payload: event };
  for (const res of streams) res.write(`data: ${JSON.stringify(value)}\n\n`);
}

function newSession(id) {
  const session = {
    id: id || `ses_${++sessionCounter}`,
    title: 'New session',
    createdMs: Date.now(),
  };
  sessions.set(session.id, session);
  return session;
}

function assistant(sessionID, text, error) {
  const info = { id: `msg_${++eventCounter}`, role: 'assistant', sessionID };
  if (error) info.error = error;
  return { info, parts: text === undefined ? [] : [{ type: 'text', text }] };
}

function runTurn(sessionID, body, res) {
  const parts = body && Array.isArray(body.parts) ? body.parts : [];
  const text = parts.length > 0 && typeof parts[0].text === 'string' ? parts[0].text : '';
  emit('session.status', { sessionID, status: { type: 'busy' } });
  const finish = (status, value) => {
    running.delete(sessionID);
    emit('session.idle', { sessionID });
    send(res, status, value);
  };
  const statusMatch = /\[status:(\d+)\]/.exec(text);
  if (text.includes('[fail]')) {
    finish(
      200,
      assistant(sessionID, undefined, {
        name: 'APIError',
        data: { message: 'mock model failure' },
      }),
    );
  } else if (statusMatch) {
    finish(Number(statusMatch[1]), { error: 'forced status' });
  } else if (text.includes('[hang]')) {
    running.set(sessionID, () =>
      finish(
        200,
        assistant(sessionID, undefined, {
          name: 'MessageAbortedError',
          data: { message: 'Aborted' },
        }),
      ),
    );
  } else if (text.includes('[ask]')) {
    const id = `per_${++permissionCounter}`;
    const properties = { id, sessionID, permission: 'bash', patterns: ['ls'] };
    pending.set(id, {
      properties,
      resolve: (reply) => finish(200, assistant(sessionID, `permission ${reply}`)),
    });
    emit('permission.asked', properties);
  } else {
    emit('message.part.updated', { sessionID, part: { type: 'text', text } });
    finish(200, assistant(sessionID, text));
  }
}

function authorized(req) {
  if (!password) return true;
  const expected = `Basic ${Buffer.from(`${username}:${password}`).toString('base64')}`;
  return req.headers.authorization === expected;
}

function openStream(res) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.write(
    `data: ${JSON.stringify(args.unwrapped ? { type: 'server.connected', properties: {} } : { payload: { type: 'server.connected', properties: {} } })}\n\n`,
  );
  streams.add(res);
  res.on('close', () => streams.delete(res));
}

function route(req, res, path, json) {
  const segments = path.split('/').slice(1).map(decodeURIComponent);
  const [root, id, action, permission] = segments;
  if (req.method === 'GET' && path === '/global/event') return openStream(res);
  if (req.method === 'GET' && path === '/permission') {
    return send(
      res,
      200,
      [...pending.values()].map((p) => p.properties),
    );
  }
  if (root !== 'session') return send(res, 404, { error: 'not found' });
  if (segments.length === 1) {
    if (req.method === 'GET') return send(res, 200, [...sessions.values()]);
    if (req.method === 'POST') return send(res, 200, newSession());
  }
  if (segments.length === 2 && req.method === 'GET') {
    return sessions.has(id)
      ? send(res, 200, sessions.get(id))
      : send(res, 404, { name: 'NotFoundError' });
  }
  if (req.method === 'POST' && action === 'message') return runTurn(id, json, res);
  if (req.method === 'POST' && action === 'abort') {
    const end = running.get(id);
    if (end) end();
    return send(res, 200, true);
  }
  if (req.method === 'POST' && action === 'permissions' && permission) {
    const entry = pending.get(permission);
    if (!entry) return send(res, 404, { name: 'NotFoundError' });
    pending.delete(permission);
    const reply = json && json.response;
    emit('permission.replied', { sessionID: id, requestID: permission, reply });
    send(res, 200, true);
    if (entry.resolve) entry.resolve(reply);
    return undefined;
  }
  return send(res, 404, { error: 'not found' });
}

const server = http.createServer((req, res) => {
  const arrived = Date.now();
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const path = req.url.split('?')[0];
    let json;
    try {
      json = body ? JSON.parse(body) : undefined;
    } catch (_) {
      json = undefined;
    }
    report({
      type: 'request',
      method: req.method,
      path,
      headers: req.headers,
      body,
      json,
      at: arrived - started,
    });
    if (arrived - started < args.deafMs) return;
    if (!authorized(req)) return send(res, 401, { error: 'unauthorized' });
    if (forced.has(path)) return send(res, forced.get(path), { error: 'forced status' });
    route(req, res, path, json);
  });
});

function command(line) {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  if (c.cmd === 'emit') emit(c.event.type, c.event.properties);
  else if (c.cmd === 'raw') for (const res of streams) res.write(c.text);
  else if (c.cmd === 'drop') for (const res of [...streams]) res.destroy();
  else if (c.cmd === 'silence') clearInterval(heartbeat);
  else if (c.cmd === 'pending') pending.set(c.permission.id, { properties: c.permission });
  else if (c.cmd === 'status' && c.status === null) forced.delete(c.path);
  else if (c.cmd === 'status') forced.set(c.path, c.status);
  else if (c.cmd === 'session') newSession(c.id);
  report({ type: 'done', cmd: c.cmd });
}

if (args.commands) {
  let input = '';
  process.stdin.on('data', (d) => {
    input += d.toString();
    const lines = input.split('\n');
    input = lines.pop();
    for (const line of lines) command(line);
  });
  process.stdin.on('end', () => process.exit(0));
}

server.listen(args.port, args.hostname, () => {
  if (args.heartbeatMs > 0)
    heartbeat = setInterval(() => emit('server.heartbeat', {}), args.heartbeatMs);
  report({ port: server.address().port });
});
server.on('error', (e) => {
  process.stderr.write(`${e.message}\n`);
  process.exit(1);
});
