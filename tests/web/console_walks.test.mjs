// The web console in Debian's headless chromium, against a real zv-relay and a real zv that
// drives the scripted app-server: sign-in, device approval, pairing, turns, approvals,
// interrupts, files, diffs and commits, a wrong pairing key, hostile model output, a phone.
// Screenshots of the main screens go to $ZV_WEB_ARTIFACTS (default: build/web-screenshots).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  artifacts,
  build,
  launchBrowser,
  nodeWrapper as wrapperOf,
  sendPrompt,
  shot,
  start,
  stopAll,
  waitFor,
  webRoot,
} from './walk_kit.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const PAIRING_KEY = 'pk-web+/walk "7"';
const AGENT_ID = 'agent-web-walk';
const MACHINE_ID = 'machine-web-walk';

const temp = mkdtempSync(join(tmpdir(), 'zv-web-'));
let relay;
let zv;
let browser;
let desk; // the desktop page, signed in and paired
let connectUrl;
let threadTitle;

/** An executable script that runs `script` (a file of this folder) with node. */
const nodeWrapper = (dir, name, script) => wrapperOf(dir, name, join(here, script));

function relayAdmin(...args) {
  return execFileSync(join(build, 'zv-relay'), [...args, '--data-dir', join(temp, 'relay')], {
    encoding: 'utf8',
    env: { ...process.env, USER: 'owner' },
  }).trim();
}

function newSigninLink() {
  return relayAdmin('signin-link');
}

/** A fresh browser context signed in through a one-time link. */
async function signedInPage(options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.on('pageerror', (e) => {
    page.errors = [...(page.errors ?? []), e.message];
  });
  await page.goto(newSigninLink());
  await page.locator('#agents-view').waitFor();
  return page;
}

const lastAssistant = (page) => page.locator('.msg.assistant').last();

function git(...args) {
  return execFileSync('git', ['-C', join(temp, 'repo'), ...args], { encoding: 'utf8' });
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  relay = start(
    [
      join(build, 'zv-relay'),
      ...['--listen', '127.0.0.1:0', '--data-dir', join(temp, 'relay'), '--web-root', webRoot()],
    ],
    { env: { ...process.env, USER: 'owner' } },
  );
  const base = (await waitFor('the relay', () => /listening on (http:\/\/\S+)/.exec(relay.err)))[1];
  relay.base = base;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  stopAll();
  rmSync(temp, { recursive: true, force: true });
});

test('a signed-in user approves the device code of zv login and sees the agent online', async () => {
  const firstLink = await waitFor('the first sign-in link', () =>
    /\S+\/signin\?code=\S+/.exec(relay.out),
  );
  const context = await browser.newContext();
  desk = await context.newPage();
  desk.on('pageerror', (e) => {
    desk.errors = [...(desk.errors ?? []), e.message];
  });
  await desk.goto(relay.base);
  await desk.locator('#signin-view').waitFor();
  await desk.fill('#signin-code', 'not-a-code');
  await desk.click('#signin-form button');
  await desk.locator('#signin-error', { hasText: 'unknown, used or expired' }).waitFor();
  await shot(desk, '01-sign-in');
  await desk.goto(firstLink[0]);
  await desk.locator('#agents-view').waitFor();

  const home = join(temp, 'home');
  mkdirSync(join(home, 'codex'), { recursive: true });
  const codex = nodeWrapper(home, 'fake-codex', 'scripted_app_server.cjs');
  const env = { PATH: process.env.PATH, HOME: home, ZORVANE_NO_OPEN: '1' };
  zv = start(
    [
      join(build, 'zv'),
      '--server',
      relay.base,
      '--no-open',
      '--codex-bin',
      codex,
      '--codex-home',
      join(home, 'codex'),
      '--agent-id',
      AGENT_ID,
      '--pairing-key',
      PAIRING_KEY,
      '--machine-id',
      MACHINE_ID,
      '--name',
      'walk desk',
    ],
    { cwd: home, env },
  );
  const userCode = (await waitFor('the user code', () => /コード: (\S+)/.exec(zv.out)))[1];

  await desk.goto(`${relay.base}/device`);
  await desk.fill('#device-code', userCode.toLowerCase());
  await desk.click('#device-form button[type=submit]');
  await desk.locator('#device-result', { hasText: 'Approved' }).waitFor();
  await shot(desk, '02-device-approved');

  connectUrl = (
    await waitFor('the connect URL', () => /接続用のURL:\n {2}(\S+)/.exec(zv.out), 30000)
  )[1];
  assert.match(connectUrl, /pairingKey=/);
  await waitFor('the relay connection', () => zv.err.includes('connected to relay'));
  await desk.goto(relay.base);
  const row = desk.locator(`li[data-agent="${AGENT_ID}"]`);
  await row.locator('.state', { hasText: 'online' }).waitFor();
  assert.equal(await row.locator('.name').textContent(), 'walk desk');
});

test('the connect URL pairs, leaves the address bar without the key and keeps it', async () => {
  await desk.goto(connectUrl);
  await desk.locator('#link-state[data-state=open]').waitFor();
  assert.equal(new URL(desk.url()).search, `?agent=${AGENT_ID}`);
  const stored = await desk.evaluate(() => JSON.parse(localStorage.getItem('zv.pairings')));
  assert.deepEqual(stored[AGENT_ID], { pairingKey: PAIRING_KEY, machineId: MACHINE_ID });

  // Reopening without the key in the address works from the stored one.
  await desk.goto(relay.base);
  await desk.locator(`li[data-agent="${AGENT_ID}"] button`, { hasText: 'Open' }).click();
  await desk.locator('#link-state[data-state=open]').waitFor();
  await desk.locator('#thread-list .note', { hasText: 'No conversations yet' }).waitFor();
});

test('a turn streams the answer in as Markdown and says how it ended', async () => {
  await desk.click('#new-thread');
  await desk.locator('#prompt:not([disabled])').waitFor();
  // Shift+Enter is a new line of the message, not a send.
  await desk.fill('#prompt', 'first line');
  await desk.press('#prompt', 'Shift+Enter');
  assert.equal(await desk.locator('#prompt').inputValue(), 'first line\n');
  assert.equal(await desk.locator('.msg.user').count(), 0);
  await sendPrompt(desk, 'hello there');
  await desk.locator('.msg.user', { hasText: 'hello there' }).waitFor();
  // Part of the answer is on screen before the rest has arrived.
  await desk.waitForFunction(() => {
    const b = [...document.querySelectorAll('.msg.assistant')].pop();
    return b && b.textContent.includes('Here') && !b.textContent.includes('All done');
  });
  await desk.locator('.msg.turn-end', { hasText: 'Turn completed' }).waitFor();
  const answer = lastAssistant(desk);
  assert.equal(await answer.locator('strong').textContent(), 'bold');
  assert.equal(await answer.locator('pre code').textContent(), 'console.log("streamed");\n');
  assert.match(await answer.textContent(), /All done\./);
  await shot(desk, '03-streamed-turn');

  threadTitle = 'hello there';
  await desk.locator('#thread-list button', { hasText: threadTitle }).waitFor();
  // The provider, learned from the agent's events, is recorded for the agents list.
  const provider = () =>
    desk.evaluate(
      async (id) =>
        (await (await fetch('/api/agents')).json()).agents.find((a) => a.agentId === id).provider,
      AGENT_ID,
    );
  const deadline = Date.now() + 5000;
  while ((await provider()) !== 'codex' && Date.now() < deadline) await desk.waitForTimeout(100);
  assert.equal(await provider(), 'codex');
});

test('an approval appears with its details and the chosen decision reaches the provider', async () => {
  // The page is in the background, with notifications allowed: the browser's notifications
  // are recorded instead of shown.
  await desk.evaluate(() => {
    window.shown = [];
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    window.Notification = class {
      static permission = 'granted';
      constructor(title, options) {
        window.shown.push({ title, tag: options.tag });
      }
    };
  });
  await sendPrompt(desk, 'please approve the push');
  const card = desk.locator('.msg.approval');
  await card.waitFor();
  assert.match(await card.textContent(), /git push origin main/);
  assert.match(await card.textContent(), /Publish the branch/);
  assert.equal(await card.locator('.approval-title').textContent(), 'Run this command?');
  assert.deepEqual(await card.locator('.decisions button').allTextContents(), [
    'Allow once',
    'Allow for this session',
    'Deny',
    'Deny and stop the turn',
  ]);
  await shot(desk, '04-approval');
  await card.locator('button[data-decision=acceptForSession]').click();
  await card.locator('.outcome', { hasText: 'Allowed for this session' }).waitFor();
  await lastAssistant(desk).locator('strong', { hasText: 'acceptForSession' }).waitFor();
  await desk.locator('.msg.turn-end').nth(1).waitFor();
  await desk.waitForFunction(() => window.shown.length >= 2);
  assert.deepEqual(
    (await desk.evaluate(() => window.shown)).map((n) => n.title),
    ['Zorvane: An approval is waiting', 'Zorvane: A turn has finished'],
  );
  await desk.evaluate(() => {
    delete document.hidden;
  });
});

test('Escape interrupts a running turn', async () => {
  await sendPrompt(desk, 'a slow answer');
  await lastAssistant(desk).filter({ hasText: 'word3' }).waitFor();
  assert.equal(await desk.locator('#interrupt').isEnabled(), true);
  await desk.press('#prompt', 'Escape');
  await desk.locator('.msg.turn-end', { hasText: 'Turn interrupted' }).waitFor();
  assert.doesNotMatch(await lastAssistant(desk).textContent(), /word399/);
  assert.equal(await desk.locator('#interrupt').isEnabled(), false);
  await shot(desk, '05-interrupted');
});

test('model output with HTML runs nothing', async () => {
  await desk.evaluate(() => {
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.violations.push(e.violatedDirective),
    );
  });
  const ends = await desk.locator('.msg.turn-end').count();
  await sendPrompt(desk, 'some html please');
  await desk.locator('.msg.turn-end').nth(ends).waitFor();
  const answer = lastAssistant(desk);
  // Raw HTML in Markdown is shown as the text the model wrote.
  assert.match(
    await answer.textContent(),
    /Look: <img src=x onerror="window.__injected = 1"> and <script>window.__injected = 2<\/script> done\./,
  );
  const links = await answer.locator('a').evaluateAll((as) =>
    as.map((a) => ({
      text: a.textContent,
      href: a.getAttribute('href'),
      target: a.target,
      rel: a.rel,
    })),
  );
  assert.deepEqual(links, [
    { text: 'run', href: null, target: '', rel: '' },
    {
      text: 'site',
      href: 'https://example.invalid/x',
      target: '_blank',
      rel: 'noopener noreferrer',
    },
  ]);
  await answer.locator('a', { hasText: 'run' }).click();
  const found = await desk.evaluate(() => ({
    injected: window.__injected,
    handlers: document.querySelectorAll('[onerror]').length,
    scripts: document.querySelectorAll('.messages script').length,
    violations: window.violations,
  }));
  // Sanitized before it reached the page: the policy never even had to block anything.
  assert.deepEqual(found, { injected: undefined, handlers: 0, scripts: 0, violations: [] });
});

test('images in model output load nothing and are shown as links', async () => {
  const images = [];
  const record = (request) => {
    if (request.resourceType() === 'image') images.push(request.url());
  };
  desk.on('request', record);
  const ends = await desk.locator('.msg.turn-end').count();
  await sendPrompt(desk, 'some images please');
  await desk.locator('.msg.turn-end').nth(ends).waitFor();
  const answer = lastAssistant(desk);
  const links = await answer.locator('a').evaluateAll((as) =>
    as.map((a) => ({
      text: a.textContent,
      href: a.getAttribute('href'),
    })),
  );
  assert.deepEqual(links, [
    { text: 'image: sign in', href: '/signin?code=planted-code' },
    { text: 'image: me', href: '/api/session' },
    { text: 'image: remote', href: 'https://example.invalid/i.png' },
  ]);
  assert.equal(await desk.locator('.messages img').count(), 0);
  desk.off('request', record);
  assert.deepEqual(images, []);
  const policy = await desk.evaluate(async () =>
    (await fetch('/')).headers.get('content-security-policy'),
  );
  assert.match(policy, /img-src data: blob:;/);
  await shot(desk, '06a-images-as-links');
});

test("an agent cannot pass its messages off as the relay's", async () => {
  // A stand-in agent of the same user sends envelopes dressed up as relay messages: its
  // agent went offline, a notification, a refusal. The relay drops them.
  const token = relayAdmin('token', 'new');
  await desk.evaluate(async (t) => {
    const ws = new WebSocket(
      `ws://${location.host}/api/relay?role=agent&agentId=forger&name=forger&token=${t}`,
    );
    await new Promise((resolve) => ws.addEventListener('open', resolve));
    const head = {
      v: 1,
      event: 'codex',
      routing: { scope: 'user', sessionId: null, machineId: null },
      payload: 'AAAA',
    };
    ws.send(
      JSON.stringify({
        type: 'presence',
        agent: { agentId: 'agent-web-walk', online: false },
        ...head,
      }),
    );
    ws.send(JSON.stringify({ type: 'error', code: 'agent_offline', message: 'x', ...head }));
    window.forger = ws;
  }, token);
  await desk.waitForTimeout(1000);
  assert.equal(
    await desk.locator('#banner').isVisible(),
    false,
    await desk.locator('#banner').textContent(),
  );

  // The console itself tells them apart too: even a frame that reached it (from a relay that
  // forwarded it) is no relay message when it carries a payload.
  const page = await signedInPage();
  let socket = null;
  await page.routeWebSocket(/\/api\/relay/, (ws) => {
    ws.connectToServer();
    socket = ws;
  });
  await page.goto(connectUrl);
  await page.locator('#link-state[data-state=open]').waitFor();
  const head = {
    v: 1,
    event: 'codex',
    routing: { scope: 'user', sessionId: null, machineId: null },
    payload: 'AAAA',
  };
  socket.send(
    JSON.stringify({ type: 'presence', agent: { agentId: AGENT_ID, online: false }, ...head }),
  );
  await page.waitForTimeout(500);
  assert.equal(await page.locator('#banner').isVisible(), false);
  // The same message without a payload is the relay's, and is shown: the check above could fail.
  socket.send(JSON.stringify({ type: 'presence', agent: { agentId: AGENT_ID, online: false } }));
  await page.locator('#banner', { hasText: 'The agent went offline.' }).waitFor();
  await page.context().close();
  await desk.evaluate(() => window.forger.close());
});

test('files, a diff and a commit from the page land in the repository', async () => {
  const repo = join(temp, 'repo');
  mkdirSync(repo);
  git('init', '-q');
  git('config', 'user.email', 'walk@example.invalid');
  git('config', 'user.name', 'Walk');
  writeFileSync(join(repo, 'notes.txt'), 'one\nthree\n');
  git('add', '-A');
  git('commit', '-q', '-m', 'first');
  writeFileSync(join(repo, 'notes.txt'), 'one\ntwo\nthree\n');
  writeFileSync(join(repo, 'fresh.md'), '# new\n');
  writeFileSync(join(repo, 'big.log'), 'x'.repeat(400001));
  writeFileSync(join(repo, '.gitignore'), 'big.log\n');

  await desk.fill('#path', repo);
  await desk.press('#path', 'Enter');
  await desk.locator('#entries button', { hasText: 'notes.txt' }).click();
  await desk.locator('#file-content', { hasText: 'two' }).waitFor();
  assert.equal(await desk.locator('#file-content').textContent(), 'one\ntwo\nthree\n');
  assert.equal(await desk.locator('#file-note').textContent(), '14 bytes');
  await desk.locator('#entries button', { hasText: 'big.log' }).click();
  await desk.locator('#file-note', { hasText: 'Truncated' }).waitFor();
  assert.equal(
    await desk.locator('#file-note').textContent(),
    'Truncated: showing the start of 400001 bytes',
  );
  assert.equal((await desk.locator('#file-content').textContent()).length, 400000);

  const changes = desk.locator('#changes li');
  await changes.filter({ hasText: 'fresh.md' }).waitFor();
  assert.deepEqual(
    (await changes.allTextContents()).map((t) => t.trim()).sort(),
    ['?? .gitignore', '?? fresh.md', 'M notes.txt+1 -0'].sort(),
  );
  await changes.filter({ hasText: 'fresh.md' }).locator('button').click();
  await desk.locator('#diff .note', { hasText: 'New file, not yet tracked by git.' }).waitFor();
  await changes.filter({ hasText: 'notes.txt' }).locator('button').click();
  await desk.locator('#diff tr.add', { hasText: '+two' }).waitFor();
  await desk.check('#side-by-side');
  const sideAdd = desk.locator('#diff table.side td.code.add');
  assert.equal(await sideAdd.textContent(), 'two');
  await shot(desk, '06-diff-side-by-side');

  await desk.fill('#commit-message', 'Add two from the console');
  await desk.click('#commit-form button');
  await desk.locator('#commit-result', { hasText: 'Add two from the console' }).waitFor();
  assert.equal(git('log', '-1', '--format=%s').trim(), 'Add two from the console');
  assert.equal(git('status', '--porcelain'), '');
  assert.equal(git('show', 'HEAD:fresh.md'), '# new\n');
  await desk.locator('#git-note', { hasText: '0 changed' }).waitFor();
});

test('a wrong pairing key is named as such', async () => {
  const page = await signedInPage();
  const wrong = new URL(connectUrl);
  wrong.searchParams.set('pairingKey', 'not the key');
  await page.goto(wrong.toString());
  await page.locator('#link-state[data-state=open]').waitFor();
  assert.ok(!page.url().includes('pairingKey'));
  // The agent's replies to the other console reach this one too, and do not open.
  await desk.click('#refresh-threads');
  await page.locator('#banner', { hasText: 'Wrong pairing key' }).waitFor();
  assert.equal(await page.locator('#link-state').textContent(), 'wrong key');
  await shot(page, '07-wrong-key');
  await page.context().close();
});

test('the connect URL is offered as a QR code', async () => {
  await desk.click('#show-qr');
  await desk.locator('#qr-dialog[open]').waitFor();
  const pixels = await desk.evaluate(() => {
    const canvas = document.getElementById('qr');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let dark = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] < 128 && data[i + 3] > 128) dark += 1;
    return { width: canvas.width, dark, total: data.length / 4 };
  });
  // A code for a URL of this length is at least version 5 (37 modules) plus its margin.
  assert.ok(pixels.width >= 37, JSON.stringify(pixels));
  assert.ok(
    pixels.dark > pixels.total * 0.2 && pixels.dark < pixels.total * 0.7,
    JSON.stringify(pixels),
  );
  await shot(desk, '08-qr');
  await desk.click('#qr-dialog button');
  assert.deepEqual(desk.errors ?? [], []);
});

test('on a phone-sized screen the same thread opens and a turn runs', async () => {
  const phone = await signedInPage({
    viewport: { width: 390, height: 844 },
    isMobile: true,
    hasTouch: true,
  });
  await phone.goto(connectUrl);
  await phone.locator('#link-state[data-state=open]').waitFor();
  assert.equal(await phone.locator('#threads-pane').isVisible(), false);
  await phone.tap('#tabs button[data-pane=threads-pane]');
  await phone.locator('#thread-list button', { hasText: threadTitle }).tap();
  await phone.locator('#chat-pane.active .msg.user', { hasText: 'hello there' }).waitFor();
  // The history shows how each earlier turn ended; the new turn's end comes after them.
  const before = await phone.locator('.msg.turn-end').count();
  assert.ok(before >= 1);
  await sendPrompt(phone, 'hello from the phone');
  await phone.locator('.msg.turn-end').nth(before).waitFor();
  assert.equal(await phone.locator('.msg.turn-end').nth(before).textContent(), 'Turn completed');
  const layout = await phone.evaluate(() => ({
    overflow: document.documentElement.scrollWidth - window.innerWidth,
    composer:
      document.getElementById('prompt').getBoundingClientRect().bottom <= window.innerHeight,
  }));
  assert.deepEqual(layout, { overflow: 0, composer: true });
  await shot(phone, '09-phone-chat');
  // Reopened, the page comes back to the thread it had open.
  await phone.reload();
  await phone.locator('#chat-pane.active .msg.user', { hasText: 'hello from the phone' }).waitFor();
  assert.equal(await phone.locator('#thread-title').textContent(), threadTitle);
  await phone.tap('#tabs button[data-pane=files-pane]');
  await phone.locator('#files-pane').waitFor();
  await shot(phone, '10-phone-files');
  assert.deepEqual(phone.errors ?? [], []);
  await phone.tap('#sign-out');
  await phone.locator('#signin-view').waitFor();
  assert.equal(await phone.evaluate(async () => (await fetch('/api/session')).status), 401);
  await phone.context().close();
});

test('a provider that writes JSON lines per turn is shown readably, and its agent going offline', async () => {
  const home = join(temp, 'home-gemini');
  mkdirSync(home);
  const cli = nodeWrapper(home, 'fake-gemini', 'scripted_turn_cli.cjs');
  const second = start(
    [
      join(build, 'zv'),
      '--server',
      relay.base,
      '--no-open',
      '-gm',
      '--gemini-bin',
      cli,
      '--agent-id',
      'agent-web-lines',
      '--pairing-key',
      'second key',
      '--machine-id',
      'machine-lines',
      '--name',
      'lines box',
    ],
    {
      cwd: home,
      env: { PATH: process.env.PATH, HOME: home, CODEX_RELAY_TOKEN: relayAdmin('token', 'new') },
    },
  );
  const url = (
    await waitFor('the second connect URL', () => /接続用のURL:\n {2}(\S+)/.exec(second.out))
  )[1];
  await waitFor('the second relay connection', () => second.err.includes('connected to relay'));

  await desk.goto(url);
  await desk.locator('#link-state[data-state=open]').waitFor();
  await desk.click('#new-thread');
  await desk.locator('#prompt:not([disabled])').waitFor();
  await sendPrompt(desk, 'look around');
  await desk.locator('.msg.turn-end').waitFor();
  const answer = lastAssistant(desk);
  // Deltas joined into one text, Markdown rendered, the tool use as a card of its own, and
  // nothing of the bookkeeping lines (init, the echoed prompt, the result, standard error).
  assert.equal(
    await answer.locator('p').first().textContent(),
    'You said: look around. Reading the README...',
  );
  assert.equal(await answer.locator('em').first().textContent(), 'look around');
  assert.equal(await answer.locator('code').textContent(), 'README');
  const tool = desk.locator('.msg.tool').last();
  assert.equal(await tool.locator('.tool-name').textContent(), 'read_file');
  assert.match(await tool.locator('pre.args').textContent(), /^path: README\.md$/);
  assert.match(await tool.locator('details.output pre').textContent(), /# Demo/);
  const shown = await desk.locator('#messages').evaluate((m) => {
    const copy = m.cloneNode(true);
    for (const raw of copy.querySelectorAll('details.raw')) raw.remove();
    return copy.textContent;
  });
  assert.doesNotMatch(shown, /session_id|success|working/);
  assert.equal(await desk.locator('.msg.turn-end').textContent(), 'Turn completed');
  await shot(desk, '11-json-lines-provider');
  await desk.goto(relay.base);
  const row = desk.locator('li[data-agent="agent-web-lines"]');
  await row.locator('.provider', { hasText: 'gemini' }).waitFor();
  await shot(desk, '12-agents');

  // The console says so when its agent goes away.
  await row.locator('button', { hasText: 'Open' }).click();
  await desk.locator('#link-state[data-state=open]').waitFor();
  second.child.kill('SIGKILL');
  await desk.locator('#banner', { hasText: 'The agent went offline.' }).waitFor();
  await desk.click('#show-agents');
  await row.locator('.state', { hasText: 'offline' }).waitFor();
});

test('a sign-in link asks before it replaces the session this browser has', async () => {
  const bobsLink = relayAdmin('user', 'add', 'bob');
  await desk.goto(bobsLink);
  await desk.locator('#switch-view').waitFor();
  assert.match(await desk.locator('#switch-text').textContent(), /signed in as "owner"/);
  assert.equal(new URL(desk.url()).pathname, '/');
  await shot(desk, '13-sign-in-link-asks');
  await desk.click('#switch-stay');
  await desk.locator('#agents-view').waitFor();
  assert.equal(
    await desk.evaluate(async () => (await (await fetch('/api/session')).json()).user.name),
    'owner',
  );

  // In a browser without a session the link signs in by itself.
  const context = await browser.newContext();
  const fresh = await context.newPage();
  await fresh.goto(relayAdmin('signin-link', '--user', 'bob'));
  await fresh.locator('#agents-view').waitFor();
  assert.equal(
    await fresh.evaluate(async () => (await (await fetch('/api/session')).json()).user.name),
    'bob',
  );
  await context.close();
});

test('signing out in one tab ends the console in the others', async () => {
  const tab = await signedInPage();
  await tab.goto(connectUrl);
  await tab.locator('#link-state[data-state=open]').waitFor();
  const other = await tab.context().newPage();
  await other.goto(relay.base);
  await other.locator('#agents-view').waitFor();
  await other.click('#sign-out');
  await other.locator('#signin-view').waitFor();
  await tab.locator('#signin-view').waitFor();
  await tab.locator('#banner', { hasText: 'Your session has ended' }).waitFor();
  await shot(tab, '14-session-ended');
  await tab.context().close();
});

test('the account page ends sessions, tokens and agents', async () => {
  const phone = await signedInPage();
  await phone.goto(connectUrl);
  await phone.locator('#link-state[data-state=open]').waitFor();

  await desk.goto(relay.base);
  await desk.click('#show-account');
  await desk.locator('#account-view').waitFor();
  assert.equal(new URL(desk.url()).pathname, '/account');
  const sessions = desk.locator('#account-sessions li');
  // The lists fill once the relay has answered: this browser's session and the phone's.
  await desk.waitForFunction(() => document.querySelectorAll('#account-sessions li').length >= 2);
  assert.equal(await sessions.filter({ hasText: 'This browser' }).count(), 1);
  await desk.locator('#account-tokens li', { hasText: 'device login: walk desk' }).waitFor();
  await desk.locator('#account-agents li[data-agent="forger"]').waitFor();
  await shot(desk, '15-account');

  // Every other session ends: the other browser's console is closed and signed out.
  await desk.click('#account-others');
  await phone.locator('#signin-view').waitFor();
  // The list is drawn again once the relay has answered: wait for it rather than count the
  // old one.
  await desk.waitForFunction(() => document.querySelectorAll('#account-sessions li').length === 1);
  assert.equal(await sessions.filter({ hasText: 'This browser' }).count(), 1);
  await phone.context().close();

  // An agent is removed; the walk's own agent loses its token and goes offline.
  await desk.locator('#account-agents li[data-agent="forger"] button').click();
  await desk.locator('#account-agents li[data-agent="forger"]').waitFor({ state: 'detached' });
  await desk
    .locator('#account-tokens li', { hasText: 'device login: walk desk' })
    .locator('button')
    .click();
  await desk
    .locator('#account-tokens li', { hasText: 'device login: walk desk' })
    .waitFor({ state: 'detached' });
  await waitFor('the agent to lose its connection', () =>
    /relay connect failed|disconnected|401/.test(zv.err),
  );
  await desk.click('#show-agents');
  await desk
    .locator(`#agent-list li[data-agent="${AGENT_ID}"] .state`, { hasText: 'offline' })
    .waitFor();
  assert.deepEqual(desk.errors ?? [], []);
});
