'use strict';
// A stand-in for the relay server, started by the tests as a real process.
//
//   node server.js [--tls-cert FILE --tls-key FILE] [--script FILE] [--record FILE]
//
// It listens on 127.0.0.1 at a free port and prints one line, {"port": N, "url": "..."},
// on standard output once it is ready. It exits when its standard input ends.
//
// Behaviour is scripted per route: the script maps a path to a list of replies that are
// used in order, the last one for every later request. A reply is
//   {"status": 200, "json": ..., "text": "...", "headers": {...}, "times": N,
//    "delayMs": N, "hang": true, "destroy": true, "chunks": ["...", ...], "chunkDelayMs": N}
// ("times" repeats the entry N times, "hang" never answers, "destroy" closes the connection
// without an answer, "chunks" are written one by one with "chunkDelayMs" between them). Any
// path can be scripted; the relay's own API paths have default answers. A script comes from
// --script at start and can be changed with POST /__control/script (same shape, routes replaced).
//
// Every request outside /__control/ is recorded: GET /__control/requests gives the list,
// and with --record each one is also appended to FILE as one JSON line before it is answered.
// Recorded: method, path, query (decoded, last value wins), headers, body (text), json
// (when the body parses), at (milliseconds since the server started), remotePort (the
// client's port: requests with the same one came over the same connection).
//
// The WebSocket side joins through `upgradeRoutes` (path -> handler(request, socket, head));
// ws_relay.js serves "/api/relay" there and is driven through standard input.

const fs = require('fs');
const http = require('http');
const https = require('https');

const started = process.hrtime.bigint();
const args = parseArgs(process.argv.slice(2));

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 1) {
    const key = argv[i];
    if (!key.startsWith('--')) throw new Error(`unexpected argument ${key}`);
    out[key.slice(2)] = argv[i + 1];
    i += 1;
  }
  return out;
}

let baseUrl = '';
let scripts = {};
const requests = [];

function setScript(script) {
  for (const [path, replies] of Object.entries(script)) {
    const list = [];
    for (const reply of Array.isArray(replies) ? replies : [replies]) {
      const times = reply.times === undefined ? 1 : reply.times;
      for (let n = 0; n < times; n += 1) list.push(reply);
    }
    scripts[path] = list;
  }
}

function nextReply(path, fallback) {
  const list = scripts[path];
  if (!list || list.length === 0) return fallback();
  return list.length > 1 ? list.shift() : list[0];
}

// Answers used when a route has no script.
const defaults = {
  '/api/device/start': () => ({
    json: {
      deviceCode: 'device-code-1',
      userCode: 'USER-CODE',
      verificationUrl: `${baseUrl}/device`,
      expiresIn: 600,
      interval: 0,
    },
  }),
  '/api/device/poll': () => ({ json: { status: 'approved', token: 'token-from-login' } }),
  '/api/agent/register': () => ({ json: { ok: true } }),
  '/api/notifications/emit': () => ({ json: { ok: true } }),
};

const routes = {};
for (const path of Object.keys(defaults)) {
  routes[path] = (req, res) => sendReply(res, nextReply(path, defaults[path]));
}

const upgradeRoutes = {};
require('./ws_relay').install(upgradeRoutes);

function sendReply(res, reply) {
  if (reply.hang) return;
  if (reply.destroy) {
    res.socket.destroy();
    return;
  }
  const answer = () => {
    const headers = { ...(reply.headers || {}) };
    let body = '';
    if (reply.json !== undefined) {
      body = JSON.stringify(reply.json);
      headers['content-type'] = headers['content-type'] || 'application/json';
    } else if (reply.text !== undefined) {
      body = reply.text;
      headers['content-type'] = headers['content-type'] || 'text/plain';
    }
    res.writeHead(reply.status || 200, headers);
    if (!reply.chunks) {
      res.end(body);
      return;
    }
    const rest = [...reply.chunks];
    const writeNext = () => {
      if (rest.length === 0) {
        res.end();
        return;
      }
      res.write(rest.shift());
      setTimeout(writeNext, reply.chunkDelayMs || 0);
    };
    writeNext();
  };
  if (reply.delayMs) setTimeout(answer, reply.delayMs);
  else answer();
}

function record(req, url, body) {
  const entry = {
    method: req.method,
    path: url.pathname,
    query: Object.fromEntries(url.searchParams),
    rawQuery: url.search,
    headers: req.headers,
    body,
    at: Number(process.hrtime.bigint() - started) / 1e6,
    remotePort: req.socket.remotePort,
  };
  try {
    entry.json = JSON.parse(body);
  } catch (_) {
    // Not JSON: only the text is kept.
  }
  requests.push(entry);
  if (args.record) fs.appendFileSync(args.record, `${JSON.stringify(entry)}\n`);
}

function control(req, res, url, body) {
  const json = (status, value) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  if (req.method === 'GET' && url.pathname === '/__control/requests') return json(200, requests);
  if (req.method === 'POST' && url.pathname === '/__control/script') {
    setScript(JSON.parse(body || '{}'));
    return json(200, { ok: true });
  }
  if (req.method === 'POST' && url.pathname === '/__control/reset') {
    scripts = {};
    requests.length = 0;
    return json(200, { ok: true });
  }
  return json(404, { error: 'unknown control request' });
}

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://fake');
    if (url.pathname.startsWith('/__control/')) return control(req, res, url, body);
    record(req, url, body);
    if (scripts[url.pathname]) return sendReply(res, nextReply(url.pathname));
    const route = routes[url.pathname];
    if (!route) return sendReply(res, { status: 404, text: 'not found' });
    return route(req, res);
  });
}

if (args.script) setScript(JSON.parse(fs.readFileSync(args.script, 'utf8')));

const tls = args['tls-cert'] !== undefined;
const server = tls
  ? https.createServer(
      { cert: fs.readFileSync(args['tls-cert']), key: fs.readFileSync(args['tls-key']) },
      handle,
    )
  : http.createServer(handle);

const sockets = new Set();
server.on('connection', (socket) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://fake');
  record(req, url, '');
  const route = upgradeRoutes[url.pathname];
  if (!route) {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  route(req, socket, head);
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  baseUrl = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  process.stdout.write(`${JSON.stringify({ port, url: baseUrl })}\n`);
});

process.stdin.on('data', () => {});
process.stdin.on('end', () => {
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});
