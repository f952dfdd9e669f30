'use strict';
// A recording HTTP proxy for the tests, started as a real process.
//
//   node proxy.js [--tls-cert FILE --tls-key FILE] [--user U --password P] [--record FILE]
//
// It listens on 127.0.0.1 at a free port (speaking TLS itself with a certificate) and prints
// one line, {"port": N, "url": "http(s)://127.0.0.1:N"}, on standard output once it is ready.
// It exits when its standard input ends.
//
// It serves CONNECT (a tunnel to the named host and port, "200 Connection Established") and
// requests in absolute form ("GET http://host:port/path", forwarded without the
// Proxy-Authorization header). With --user and --password every request must carry them as
// Basic Proxy-Authorization, else it is answered 407 with a Proxy-Authenticate challenge.
// A target that cannot be reached is answered 502. Requests in any other form get 400.
//
// Every request is appended to the --record FILE as one JSON line before it is answered:
// {"method", "target", "authorization" (the header's value or null), "accepted"}.

const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) {
  if (!process.argv[i].startsWith('--')) throw new Error(`unexpected argument ${process.argv[i]}`);
  args[process.argv[i].slice(2)] = process.argv[i + 1];
}

const expected =
  args.user === undefined
    ? null
    : `Basic ${Buffer.from(`${args.user}:${args.password || ''}`).toString('base64')}`;

/** Records the request and says whether it may pass. */
function admit(req) {
  const authorization = req.headers['proxy-authorization'] || null;
  const accepted = expected === null || authorization === expected;
  const entry = { method: req.method, target: req.url, authorization, accepted };
  if (args.record) fs.appendFileSync(args.record, `${JSON.stringify(entry)}\n`);
  return accepted;
}

const challenge =
  'HTTP/1.1 407 Proxy Authentication Required\r\n' +
  'Proxy-Authenticate: Basic realm="fake"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n';

function onConnect(req, socket, head) {
  socket.on('error', () => {});
  if (!admit(req)) {
    socket.end(challenge);
    return;
  }
  const colon = req.url.lastIndexOf(':');
  const host = req.url.slice(0, colon).replace(/^\[|\]$/g, '');
  const port = Number(req.url.slice(colon + 1));
  const upstream = net.connect({ host, port, autoSelectFamily: true });
  let connected = false;
  upstream.on('connect', () => {
    connected = true;
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length > 0) upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  upstream.on('error', () => {
    if (connected) {
      socket.destroy();
      return;
    }
    socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  });
  socket.on('close', () => upstream.destroy());
}

function onRequest(req, res) {
  if (!/^http:\/\//i.test(req.url)) {
    res.writeHead(400, { 'content-type': 'text/plain' });
    res.end('not a proxy request');
    return;
  }
  if (!admit(req)) {
    res.writeHead(407, { 'proxy-authenticate': 'Basic realm="fake"', 'content-length': 0 });
    res.end();
    return;
  }
  const url = new URL(req.url);
  const headers = { ...req.headers };
  delete headers['proxy-authorization'];
  const upstream = http.request({
    host: url.hostname.replace(/^\[|\]$/g, ''),
    port: url.port || 80,
    path: url.pathname + url.search,
    method: req.method,
    headers,
    autoSelectFamily: true,
  });
  upstream.on('response', (reply) => {
    res.writeHead(reply.statusCode, reply.headers);
    reply.pipe(res);
  });
  upstream.on('error', () => {
    if (res.headersSent) {
      res.destroy();
      return;
    }
    res.writeHead(502, { 'content-length': 0 });
    res.end();
  });
  req.pipe(upstream);
}

const tls = args['tls-cert'] !== undefined;
const server = tls
  ? https.createServer({
      cert: fs.readFileSync(args['tls-cert']),
      key: fs.readFileSync(args['tls-key']),
    })
  : http.createServer();
server.on('request', onRequest);
server.on('connect', onConnect);

const sockets = new Set();
server.on(tls ? 'secureConnection' : 'connection', (socket) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  process.stdout.write(
    `${JSON.stringify({ port, url: `${tls ? 'https' : 'http'}://127.0.0.1:${port}` })}\n`,
  );
});

process.stdin.on('data', () => {});
process.stdin.on('end', () => {
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});
