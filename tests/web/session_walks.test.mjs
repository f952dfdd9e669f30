// The session layer end to end: the browser's console, the real zv-relay, the real zv and the
// real Codex CLI (answered offline by the mock model server), with a link cutter
// (tests/fakes/link_cutter) between zv and the relay and another between the browser and the
// relay. Links are cut, refused and left half open, and the relay is killed and restarted,
// while a long reply streams in or a prompt waits; the page must show every piece once and in
// order, run every prompt once, say what the link is doing and recover by itself; and when what
// it missed has left the agent's window, say so and reload the conversation.
// Screenshots go to $ZV_WEB_ARTIFACTS (default build/web-screenshots), named "session-*".

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { LinkCutter } from '../fakes/link_cutter/link_cutter.mjs';
import {
  build,
  freePort,
  launchBrowser,
  makeRepository,
  peers,
  sendPrompt,
  shot,
  signedInPage,
  start,
  startModelServer,
  startRelay,
  stopAll,
  turnEnd,
  waitFor,
  writeCodexConfig,
} from './walk_kit.mjs';

const temp = mkdtempSync(join(tmpdir(), 'zv-session-'));
// The long reply: 2 000 numbered words, one delta each, one every 6 ms (12 s or a little more).
const WORDS = 2000;
const word = (i) => `w${String(i).padStart(4, '0')}`;
const COUNTED = Array.from({ length: WORDS }, (_, i) => word(i + 1)).join(' ');
const countPrompt = (label) => `Count for ${label} [count:${WORDS}:6]`;
const LOST = 'some output was lost while disconnected';

// zv to zv-relay, which answers only to its own name in the Host header.
const agentLink = new LinkCutter({ rewriteHost: true });
const consoleLink = new LinkCutter({}); // the browser to zv-relay
let relay;
let browser;
let model;

/** zv-relay on a new free port behind both cutters, which keep their ports. */
async function startRelayBehindCutters() {
  const port = await freePort();
  relay = await startRelay(join(temp, 'relay'), {
    listen: `127.0.0.1:${port}`,
    // The page's address is the console cutter's: the relay's host and origin checks hold it.
    options: ['--public-url', `http://127.0.0.1:${consoleLink.port}`],
  });
  agentLink.retarget(port);
  consoleLink.retarget(port);
}

before(async () => {
  await agentLink.listen();
  await consoleLink.listen();
  await startRelayBehindCutters();
  browser = await launchBrowser();
  model = await startModelServer('server.js');
});

after(async () => {
  await browser?.close();
  await agentLink.close();
  await consoleLink.close();
  stopAll();
  rmSync(temp, { recursive: true, force: true });
});

/**
 * How many model requests carried `text`: the turns that ran it (no case sends another turn
 * after it, whose request would carry it again as history).
 */
const runsOf = (text) =>
  model.requests().filter((r) => JSON.stringify(r.body ?? '').includes(text)).length;

/**
 * A fresh zv driving Codex (with more `options`), connected to the relay through the agent
 * cutter, and a fresh signed-in page paired with it through the console cutter, with the page's
 * watch installed.
 */
async function agentAndPage(name, options = []) {
  const home = join(temp, name);
  const workspace = join(home, 'work');
  makeRepository(workspace);
  writeCodexConfig(join(home, 'codex'), model.base);
  const zv = start(
    [
      join(build, 'zv'),
      '--server',
      `http://127.0.0.1:${agentLink.port}`,
      '--no-open',
      '--agent-id',
      `agent-${name}`,
      '--pairing-key',
      `key of ${name}`,
      '--machine-id',
      `machine-${name}`,
      '--name',
      name,
      '--codex-bin',
      join(peers, 'codex'),
      '--codex-home',
      join(home, 'codex'),
      '--codex-model',
      'gpt-5-codex',
      ...options,
    ],
    {
      cwd: workspace,
      env: { PATH: process.env.PATH, HOME: home, CODEX_RELAY_TOKEN: relay.admin('token', 'new') },
    },
  );
  const printed = (
    await waitFor('the connect URL', () => /接続用のURL:\n {2}(\S+)/.exec(zv.out), 30000)
  )[1];
  await waitFor('the relay connection', () => zv.err.includes('connected to relay'), 30000);
  // The connect URL names the agent cutter (zv's --server); the page opens it at its own address.
  const connectUrl = new URL(printed);
  connectUrl.port = String(consoleLink.port);
  const page = await signedInPage(browser, relay, { viewport: { width: 1280, height: 800 } });
  await page.goto(connectUrl.href);
  // The agent's answer to the page's first request: the link is up and welcomed.
  await page.locator('#agent-provider', { hasText: 'Codex' }).waitFor({ timeout: 30000 });
  await watch(page);
  return {
    zv,
    page,
    async end() {
      await page.context().close();
      zv.child.kill('SIGTERM');
    },
  };
}

/**
 * Records in the page, as they happen, every text the assistant's messages show (each must be
 * a beginning of `expected`), every link state and every banner.
 */
function watch(page, expected = COUNTED) {
  return page.evaluate((expected) => {
    const seen = { states: 0, wrong: [], last: new Map(), links: [], banners: [] };
    window.walk = seen;
    const messages = document.getElementById('messages');
    const link = document.getElementById('link-state');
    const banner = document.getElementById('banner');
    const note = () => {
      for (const node of messages.querySelectorAll('.msg.assistant')) {
        const text = node.textContent.trim();
        if (!text.startsWith('w') || seen.last.get(node.dataset.item) === text) continue;
        seen.last.set(node.dataset.item, text);
        seen.states += 1;
        if (!expected.startsWith(text) && seen.wrong.length < 3) {
          let at = 0;
          while (text[at] === expected[at]) at += 1;
          seen.wrong.push(`…${text.slice(Math.max(0, at - 24), at + 24)}… (at ${at})`);
        }
      }
      if (seen.links.at(-1) !== link.textContent) seen.links.push(link.textContent);
      if (!banner.hidden && seen.banners.at(-1) !== banner.textContent) {
        seen.banners.push(banner.textContent);
      }
    };
    new MutationObserver(note).observe(document.body, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
      attributeFilter: ['hidden', 'data-state'],
    });
    note();
  }, expected);
}

/** What the page's watch recorded. */
const watched = (page) =>
  page.evaluate(() => ({
    states: window.walk.states,
    wrong: window.walk.wrong,
    links: window.walk.links,
    banners: window.walk.banners,
  }));

/**
 * Cuts every cutter of `cutters` whenever its newest connection has lived `everyMs`, until
 * stopped; `stop()` resolves with the number of cuts.
 */
function cutEvery(cutters, everyMs) {
  let running = true;
  let cuts = 0;
  const loop = (async () => {
    while (running) {
      await sleep(100);
      for (const cutter of cutters) {
        if (cutter.open > 0 && Date.now() - cutter.lastAccepted >= everyMs) {
          cutter.cut();
          cuts += 1;
        }
      }
    }
  })();
  return {
    async stop() {
      running = false;
      await loop;
      return cuts;
    },
  };
}

/** Once the page shows a fifth of the reply, kills zv-relay and starts it again on a new port. */
function restartRelayMidTurn(page) {
  const restarted = (async () => {
    await page
      .locator('#messages .msg.assistant', { hasText: 'w0400' })
      .waitFor({ timeout: 60000 });
    relay.child.kill('SIGKILL');
    await new Promise((resolve) => relay.child.once('exit', resolve));
    await startRelayBehindCutters();
    return 1;
  })();
  return { stop: () => restarted };
}

/**
 * The links' troubles while the long reply streams: `start(page)` begins them when the prompt
 * is sent, and its `stop()` counts what it did, at least `least` times during the turn. A
 * link is cut once it has lived 3 s; zv comes back 3 s after, the page after 1 s.
 */
const DISRUPTIONS = [
  { name: 'the agent link cut every 3 s', least: 2, start: () => cutEvery([agentLink], 3000) },
  { name: 'the console link cut every 3 s', least: 2, start: () => cutEvery([consoleLink], 3000) },
  {
    name: 'both links cut every 3 s',
    least: 4,
    start: () => cutEvery([agentLink, consoleLink], 3000),
  },
  { name: 'zv-relay killed and restarted', least: 1, start: restartRelayMidTurn },
];

describe('a long streamed reply arrives whole, in order and once', () => {
  DISRUPTIONS.forEach((disruption, index) => {
    test(`with ${disruption.name}`, async (t) => {
      const { page, end } = await agentAndPage(`stream-${index}`);
      const prompt = countPrompt(`stream ${index}`);
      await sendPrompt(page, prompt);
      const trouble = disruption.start(page);
      assert.equal(await turnEnd(page, 0, 90000), 'Turn completed');
      const disrupted = await trouble.stop();
      assert.ok(disrupted >= disruption.least, `${disrupted} disruptions during the turn`);
      await shot(page, `session-stream-${index}`);

      const seen = await watched(page);
      t.diagnostic(
        `${disrupted} disruptions; ${seen.states} texts; links: ${seen.links.join(', ')}`,
      );
      assert.deepEqual(seen.wrong, [], 'every text shown was a beginning of the reply');
      assert.ok(seen.states >= 10, `the reply was seen growing (${seen.states} states)`);
      const answers = await page.locator('.msg.assistant').allTextContents();
      assert.equal(answers.length, 1);
      assert.equal(answers[0].trim(), COUNTED);
      assert.deepEqual(
        seen.banners.filter((b) => b.includes(LOST)),
        [],
        'nothing was lost on the way',
      );
      assert.equal(runsOf(prompt), 1, 'the turn ran once');
      assert.deepEqual(page.errors ?? [], []);
      await end();
    });
  });
});

/** The console link blocked while a prompt is typed: how, and how it comes back. */
const BLOCKS = [
  {
    name: 'refused',
    block() {
      consoleLink.refuse(true);
      consoleLink.cut();
    },
    // The link comes back as soon as the page shows that its prompt waits.
    unblockEarly: () => consoleLink.refuse(false),
    unblockLate() {},
  },
  {
    name: 'held half open',
    block: () => consoleLink.holdHalfOpen(),
    // The page leaves the held link by itself and sends the prompt again on a new one; what
    // waited in the held link is let go at the end.
    unblockEarly() {},
    unblockLate: () => consoleLink.release(),
  },
];

describe('a prompt typed while the console link is down runs once', () => {
  for (const block of BLOCKS) {
    test(`with the link ${block.name}`, async () => {
      const name = `prompt-${block.name.split(' ')[0]}`;
      const { page, end } = await agentAndPage(name);
      await sendPrompt(page, 'Say hello');
      assert.equal(await turnEnd(page, 0), 'Turn completed');

      block.block();
      const prompt = `Hello again while ${block.name}`;
      await sendPrompt(page, prompt);
      await page.locator('#send-state:not([hidden])', { hasText: 'sending…' }).waitFor();
      await shot(page, `session-${name}-sending`);
      assert.equal(runsOf(prompt), 0);
      block.unblockEarly();

      assert.equal(await turnEnd(page, 1), 'Turn completed');
      await page.locator('#send-state').waitFor({ state: 'hidden' });
      block.unblockLate();
      await sleep(1000);
      assert.equal(runsOf(prompt), 1, 'the prompt ran once');
      assert.equal(await page.locator('.msg.user', { hasText: prompt }).count(), 1);
      await shot(page, `session-${name}-answered`);
      assert.deepEqual(page.errors ?? [], []);
      await end();
    });
  }
});

describe('a half-open link is noticed and left', () => {
  for (const [side, cutter, troubles] of [
    ['console', consoleLink, ['reconnecting…']],
    ['agent', agentLink, ['reconnecting…', 'agent offline']],
  ]) {
    test(`on the ${side} side`, async () => {
      const { page, end } = await agentAndPage(`half-open-${side}`);
      await sendPrompt(page, 'Say hello');
      assert.equal(await turnEnd(page, 0), 'Turn completed');

      cutter.holdHalfOpen();
      // The 10 s liveness limits, plus the page's half-second tick and some slack.
      await page
        .locator('#link-state', { hasText: new RegExp(troubles.join('|')) })
        .waitFor({ timeout: 12000 });
      await shot(page, `session-half-open-${side}-trouble`);
      await page.locator('#link-state[data-state=open]').waitFor({ timeout: 30000 });

      const prompt = `After the half-open ${side} link`;
      await sendPrompt(page, prompt);
      assert.equal(await turnEnd(page, 1), 'Turn completed');
      assert.equal(runsOf(prompt), 1);
      cutter.release();
      const seen = await watched(page);
      assert.ok(
        seen.links.some((l) => troubles.includes(l)),
        `the page said so: ${seen.links.join(', ')}`,
      );
      await shot(page, `session-half-open-${side}-recovered`);
      assert.deepEqual(page.errors ?? [], []);
      await end();
    });
  }
});

test("output lost beyond the agent's window is reported, and the conversation reloaded", async () => {
  // The agent keeps 200 messages for the page; the page is away while many more stream.
  const { page, end } = await agentAndPage('gap', ['--replay-events', '200']);
  const prompt = countPrompt('the gap');
  await sendPrompt(page, prompt);
  await page.locator('#messages .msg.assistant', { hasText: 'w0200' }).waitFor({ timeout: 60000 });
  consoleLink.refuse(true);
  consoleLink.cut();
  await sleep(3000);
  consoleLink.refuse(false);
  await page.locator('#banner', { hasText: LOST }).waitFor({ timeout: 30000 });
  await shot(page, 'session-gap');

  await page.waitForFunction(
    (expected) =>
      [...document.querySelectorAll('.msg.assistant')].some(
        (m) => m.textContent.trim() === expected,
      ),
    COUNTED,
    { timeout: 60000 },
  );
  await page.locator('.msg.turn-end', { hasText: 'Turn completed' }).waitFor();
  assert.equal(await page.locator('.msg.assistant').count(), 1);
  assert.equal(await page.locator('.msg.user', { hasText: prompt }).count(), 1);
  assert.equal(runsOf(prompt), 1, 'the turn ran once');
  await shot(page, 'session-gap-reloaded');
  assert.deepEqual(page.errors ?? [], []);
  // The reloaded prompt comes before its reply, which streamed in while the history loaded.
  const order = await page
    .locator('#messages > .msg.user, #messages > .msg.assistant')
    .evaluateAll((nodes) => nodes.map((n) => n.className));
  assert.deepEqual(order, ['msg user', 'msg assistant']);
  await end();
});
