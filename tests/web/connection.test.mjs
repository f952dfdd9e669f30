// The console's connection with the session layer, against a scripted agent: the WebSocket is a
// stand-in that records what the console sends, the envelopes are real (the console's own
// codec), and the session layer's timings are shortened.

import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { AgentConnection, REPLY_LOST } from '../../web/js/connection.js';
import { deriveKey, open, seal } from '../../web/js/envelope.js';

class FakeSocket extends EventTarget {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 3;

  constructor(url) {
    super();
    this.url = url;
    this.readyState = FakeSocket.CONNECTING;
    this.sent = [];
    FakeSocket.made.push(this);
  }

  send(text) {
    this.sent.push(text);
  }

  close() {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.dispatchEvent(new Event('close'));
  }

  accept() {
    this.readyState = FakeSocket.OPEN;
    this.dispatchEvent(new Event('open'));
  }
}
FakeSocket.made = [];
globalThis.WebSocket = FakeSocket;
globalThis.location = { protocol: 'http:', host: 'relay.test' };

const PAIRING = { agentId: 'agent-1', machineId: 'machine-1', pairingKey: 'pairing key' };
const AGENT = 'a9e0000000000001';
const TIMES = { welcomeMs: 60, pingMs: 40, deadMs: 150, ackMs: 20, tickMs: 10 };
const key = await deriveKey(PAIRING.pairingKey);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits until `check()` gives something (the console seals and sends asynchronously). */
async function until(what, check, ms = 3000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await pause(5);
  }
}
const made = [];
after(() => {
  for (const connection of made) connection.close();
});

/** A console on fake sockets, and the scripted agent's view of it. */
async function attach() {
  FakeSocket.made = [];
  const seen = { events: [], states: [], gaps: [], pending: [] };
  const connection = new AgentConnection(
    PAIRING,
    {
      onEvent: (event) => seen.events.push(event),
      onRelay: () => {},
      onState: (state) => seen.states.push(state),
      onKeyRejected: () => {},
      onPending: (count) => seen.pending.push(count),
      onGap: (restarted) => seen.gaps.push(restarted),
    },
    TIMES,
  );
  made.push(connection);
  await connection.start();
  const socket = () => FakeSocket.made[FakeSocket.made.length - 1];
  /** What the console sent on the current socket, opened, from `from` on: at least `atLeast`. */
  const sent = async (from = 0, atLeast = 0) => {
    await until(`${atLeast} frames`, () => socket().sent.length >= from + atLeast);
    return Promise.all(
      socket()
        .sent.slice(from)
        .map(async (text) => {
          const { event, value } = await open(key, text);
          return { event, value };
        }),
    );
  };
  /** The agent sends `value` under `event`; returns once the console has handled it. */
  const agent = async (event, value) => {
    socket().dispatchEvent(
      new MessageEvent('message', {
        data: await seal(key, event, { scope: 'machine', machineId: 'machine-1' }, value),
      }),
    );
    await pause(5);
    await connection.inbox;
  };
  const settle = async () => {
    await pause(5);
    await connection.sendChain;
  };
  return { connection, seen, socket, sent, agent, settle };
}

test('requests wait for the welcome, then go out numbered; what the agent sends is drawn once and in order', async () => {
  const { connection, seen, socket, sent, agent, settle } = await attach();
  socket().accept();
  const [hello] = await sent(0, 1);
  assert.equal(hello.event, 'session');
  assert.deepEqual(
    { t: hello.value.t, first: hello.value.first, have: hello.value.have },
    { t: 'hello', first: 1, have: null },
  );
  const consoleId = hello.value.c;

  const reply = connection.request('thread/list', {});
  await settle();
  assert.equal(socket().sent.length, 1, 'nothing but the hello before the welcome');
  assert.ok(seen.pending.at(-1) > 0);

  await agent('session', {
    t: 'welcome',
    c: consoleId,
    e: AGENT,
    next: 1,
    received: 0,
    resume: 'new',
  });
  await settle();
  const [request] = await sent(1);
  assert.equal(request.value.method, 'thread/list');
  assert.deepEqual(request.value.zs, { c: consoleId, e: hello.value.e, n: 1 });

  await agent('session', { t: 'ack', c: consoleId, e: hello.value.e, n: 1 });
  assert.equal(seen.pending.at(-1), 0);
  const id = request.value.id;
  await agent('rpc', { id, result: { data: [] }, zs: { e: AGENT, n: 1 } });
  assert.deepEqual(await reply, { data: [] });

  const event = (n) => ({ kind: 'notify', payload: { n }, zs: { e: AGENT, n } });
  for (const n of [2, 3, 2, 3]) await agent('codex', event(n)); // a replay changes nothing
  assert.deepEqual(
    seen.events.map((e) => e.payload.n),
    [2, 3],
  );
  assert.equal('zs' in seen.events[0], false);

  // Message 4 missing: the console asks again with what it has drawn.
  const before = socket().sent.length;
  await agent('codex', event(5));
  const asked = (await sent(before, 1)).find((m) => m.value.t === 'hello');
  assert.deepEqual(asked.value.have, { e: AGENT, n: 3 });
  assert.deepEqual(
    seen.events.map((e) => e.payload.n),
    [2, 3],
  );

  // What was drawn is acknowledged shortly after.
  const acks = await until('the acknowledgement', async () => {
    const found = (await sent()).filter((m) => m.value.t === 'ack');
    return found.length > 0 && found.at(-1).value.n === 3 ? found : null;
  });
  assert.deepEqual(acks.at(-1).value, { t: 'ack', c: consoleId, e: AGENT, n: 3 });
  connection.close();
});

test('after a reconnect unacknowledged requests are resent, and a gap fails those whose replies may be lost', async () => {
  const { connection, seen, socket, sent, agent, settle } = await attach();
  socket().accept();
  const [hello] = await sent(0, 1);
  const c = hello.value.c;
  await agent('session', { t: 'welcome', c, e: AGENT, next: 1, received: 0, resume: 'new' });
  const accepted = connection.request('fs/list', { path: '/a' }).then(
    () => 'answered',
    (error) => error.message,
  );
  const waiting = connection.request('fs/list', { path: '/b' });
  await settle();
  await agent('session', { t: 'ack', c, e: hello.value.e, n: 1 });

  const first = socket();
  first.close();
  assert.equal(seen.states.at(-1), 'closed');
  // Sent while disconnected: numbered and kept.
  const later = connection.request('fs/list', { path: '/c' });
  await until('the reconnection', () => socket() !== first); // after a second
  socket().accept();
  const [again] = await sent(0, 1);
  assert.equal(again.value.t, 'hello');
  assert.equal(again.value.first, 2);

  await agent('session', { t: 'welcome', c, e: AGENT, next: 40, received: 1, resume: 'gap' });
  await settle();
  const resent = (await sent(1)).map((m) => [m.value.zs.n, m.value.params.path]);
  assert.deepEqual(resent, [
    [2, '/b'],
    [3, '/c'],
  ]);
  assert.equal(await accepted, REPLY_LOST);
  assert.deepEqual(seen.gaps, [false]);
  const [b, cc] = (await sent(1)).map((m) => m.value.id);
  await agent('rpc', { id: b, result: 'b', zs: { e: AGENT, n: 40 } });
  await agent('rpc', { id: cc, result: 'c', zs: { e: AGENT, n: 41 } });
  assert.equal(await waiting, 'b');
  assert.equal(await later, 'c');
  connection.close();
});

test('an agent that does not answer the hello gets unnumbered requests on that connection', async () => {
  const { connection, socket, sent } = await attach();
  socket().accept();
  const reply = connection.request('agent/info', {});
  const [, request] = await sent(0, 2);
  assert.equal(request.value.method, 'agent/info');
  assert.equal('zs' in request.value, false);
  connection.close();
  await assert.rejects(reply);
});

test('a silent agent is pinged, and a link that stays silent is left for a new one', async () => {
  const { connection, seen, socket, sent, agent } = await attach();
  socket().accept();
  const [hello] = await sent(0, 1);
  await agent('session', {
    t: 'welcome',
    c: hello.value.c,
    e: AGENT,
    next: 1,
    received: 0,
    resume: 'new',
  });
  const first = socket();
  const pings = await until('a ping', async () => {
    const found = (await sent()).filter((m) => m.value.t === 'ping');
    return found.length > 0 ? found : null;
  });
  assert.equal(pings.length, 1, 'one ping for one silence');
  await until('the link left', () => first.readyState === FakeSocket.CLOSED);
  assert.equal(seen.states.at(-1), 'closed');
  connection.close();
});
