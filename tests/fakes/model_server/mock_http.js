// The frame shared by the mock model servers: a loopback HTTP server on a port the system
// chooses, announced as {"port": N} on the first line of standard output; every request is
// printed afterwards as one JSON line {"method", "url", "body"} (the body parsed as JSON when
// it is JSON), before the route answers it. The server ends when its standard input ends, so
// it never outlives the test that started it.
'use strict';

const http = require('http');

/// Starts the server; `route(req, res, body)` answers each request once its body is read.
function serve(route) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = text;
      try {
        body = text ? JSON.parse(text) : null;
      } catch (_) {
        // Kept as text.
      }
      process.stdout.write(JSON.stringify({ method: req.method, url: req.url, body }) + '\n');
      route(req, res, body);
    });
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
  return server;
}

/// The path of a request without its query.
function pathOf(req) {
  return (req.url || '').split('?')[0];
}

/// Answers with a JSON body.
function sendJson(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

/// Starts an event stream.
function startEventStream(res) {
  res.writeHead(200, {
    'content-type': 'text/event-stream',
    'cache-control': 'no-cache',
    connection: 'keep-alive',
  });
}

/// The reply text split into streamed pieces: one per word with its trailing space.
function pieces(text) {
  return text.match(/\S+\s*/g) || [text];
}

/// Calls `step()` every `ms` milliseconds until it returns false, the client goes away or
/// `limitMs` has passed; then calls `done()` unless the client went away.
function keepStreaming(res, ms, limitMs, step, done) {
  const started = Date.now();
  let gone = false;
  res.on('close', () => {
    gone = true;
  });
  const timer = setInterval(() => {
    if (gone) {
      clearInterval(timer);
      return;
    }
    if (Date.now() - started >= limitMs || step() === false) {
      clearInterval(timer);
      done();
    }
  }, ms);
}

module.exports = { serve, pathOf, sendJson, startEventStream, pieces, keepStreaming };
