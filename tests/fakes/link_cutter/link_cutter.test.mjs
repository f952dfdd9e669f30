// The link cutter between a client and an echo server on loopback: what passes, what a cut, a
// hold and a refusal do to each end, a new target, and the rewritten Host header.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { connect, createServer } from 'node:net';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { LinkCutter } from './link_cutter.mjs';

/** A server on a free loopback port that records what it reads and echoes it back. */
async function echoServer() {
  const server = createServer((socket) => {
    socket.on('data', (d) => {
      server.read += d;
      socket.write(d);
    });
    socket.on('error', () => {});
    server.sockets.push(socket);
  });
  Object.assign(server, { read: '', sockets: [] });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

/** A client of `port` that collects what it reads and notes how it ended. */
async function client(port) {
  const socket = connect(port, '127.0.0.1');
  Object.assign(socket, { got: '', ended: null });
  socket.on('data', (d) => {
    socket.got += d;
  });
  socket.on('error', (e) => {
    socket.ended ??= e.code;
  });
  socket.on('close', () => {
    socket.ended ??= 'closed';
  });
  await once(socket, 'connect');
  return socket;
}

async function until(what, condition) {
  for (let i = 0; i < 100; i++) {
    if (condition()) return;
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

let first;
let second;
before(async () => {
  first = await echoServer();
  second = await echoServer();
});
after(() => {
  first.close();
  second.close();
});

test('bytes pass both ways; a cut resets both ends at once', async () => {
  const cutter = new LinkCutter({ targetPort: first.address().port });
  await cutter.listen();
  const a = await client(cutter.port);
  const b = await client(cutter.port);
  a.write('one');
  await until('the echo', () => a.got === 'one');
  await until('both links', () => cutter.open === 2);
  assert.equal(cutter.accepted, 2);

  const upstream = first.sockets.at(-1);
  cutter.cut();
  await until('both clients to end', () => a.ended !== null && b.ended !== null);
  assert.equal(a.ended, 'ECONNRESET');
  await until('the server side to end', () => upstream.destroyed);
  assert.equal(cutter.open, 0);
  await cutter.close();
});

test('a held link passes nothing and ends nothing until released', async () => {
  const cutter = new LinkCutter({ targetPort: first.address().port });
  await cutter.listen();
  const a = await client(cutter.port);
  a.write('before ');
  await until('the echo', () => a.got === 'before ');
  const readBefore = first.read;

  cutter.holdHalfOpen();
  a.write('held');
  await sleep(300);
  assert.equal(first.read, readBefore, 'the server read nothing');
  assert.equal(a.got, 'before ');
  assert.equal(a.ended, null);
  // A connection made meanwhile passes.
  const fresh = await client(cutter.port);
  fresh.write('fresh');
  await until('the fresh echo', () => fresh.got === 'fresh');

  cutter.release();
  await until('what waited', () => a.got === 'before held');
  fresh.destroy();
  a.destroy();
  await cutter.close();
});

test('refused connections close at once; new ones go to the new target', async () => {
  const cutter = new LinkCutter({ targetPort: first.address().port });
  await cutter.listen();
  cutter.refuse(true);
  const refused = await client(cutter.port);
  await until('the refusal', () => refused.ended !== null);
  assert.equal(cutter.open, 0);
  cutter.refuse(false);

  cutter.retarget(second.address().port);
  const a = await client(cutter.port);
  a.write('elsewhere');
  await until('the echo', () => a.got === 'elsewhere');
  assert.match(second.read, /elsewhere$/);
  assert.equal(cutter.accepted, 2);
  a.destroy();
  await cutter.close();
});

test("rewriteHost gives the first request's Host header the target's name", async () => {
  const port = second.address().port;
  const cutter = new LinkCutter({ targetPort: port, rewriteHost: true });
  await cutter.listen();
  const a = await client(cutter.port);
  const head = `GET / HTTP/1.1\r\nhost: 127.0.0.1:${cutter.port}\r\nX: y\r\n\r\n`;
  // The head may come in pieces; the body after it and later requests are left alone.
  a.write(head.slice(0, 20));
  await sleep(50);
  a.write(`${head.slice(20)}body Host: kept`);
  const expected = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX: y\r\n\r\nbody Host: kept`;
  await until('the echo', () => a.got === expected);
  a.destroy();
  await cutter.close();
});
