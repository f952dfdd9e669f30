// The console with every real provider CLI: the browser, the real zv-relay and zv, and the
// provider's own pinned CLI (tests/peers) answered by our mock model servers on loopback; the
// Kimi CLI, which cannot be installed here, is played by our wire-mode worker. For
// each provider a user starts a conversation without clicking "New", continues it, approves
// and denies a command (checked by what the command did), interrupts a turn, reloads the page
// and finds the conversation again, and carries on from a phone. Screenshots go to
// $ZV_WEB_ARTIFACTS (default build/web-screenshots), named after the provider.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  build,
  freePort,
  launchBrowser,
  makeRepository,
  nodeWrapper,
  peers,
  PHONE,
  sendPrompt,
  shot,
  signedInPage,
  source,
  start,
  startModelServer,
  startRelay,
  stopAll,
  turnEnd,
  waitFor,
  writeCodexConfig,
} from './walk_kit.mjs';

const temp = mkdtempSync(join(tmpdir(), 'zv-providers-'));
const REPLY = 'Hello from the **mock** model.';
let relay;
let browser;

before(async () => {
  relay = await startRelay(join(temp, 'relay'));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  stopAll();
  rmSync(temp, { recursive: true, force: true });
});

/** The conversation each model request of `kind` carried, as JSON text, in order. */
const conversations = (model, path, member) =>
  model
    .requests()
    .filter((r) => r.method === 'POST' && r.url.split('?')[0].endsWith(path))
    .map((r) => JSON.stringify(r.body?.[member] ?? ''));

/** Whether the model's latest request of `path` carried the first exchange again. */
function carriesFirstExchange(model, path, member) {
  const all = conversations(model, path, member);
  const last = all[all.length - 1] ?? '';
  return last.includes('Say hello') && last.includes('Hello from the **mock** model.');
}

/**
 * How each provider is started offline against its mock model, and what its model can do.
 * `continues(model, page)` tells whether the second turn knew the first.
 */
const PROVIDERS = [
  {
    name: 'codex',
    label: 'Codex',
    async start(home, workspace) {
      const model = await startModelServer('server.js', { MODEL_SERVER_TEXT: REPLY });
      const codexHome = join(home, 'codex');
      writeCodexConfig(codexHome, model.base);
      return {
        model,
        args: [
          '--codex-bin',
          join(peers, 'codex'),
          '--codex-home',
          codexHome,
          '--codex-model',
          'gpt-5-codex',
        ],
        env: {},
      };
    },
    continues: (model) => carriesFirstExchange(model, '/responses', 'input'),
    commandPrompt: (file) => `Please [bash:touch ${file}]`,
    approvals: true,
    deny: 'Deny and stop the turn',
    denied: 'Denied; the turn stops',
    hangPrompt: 'Think it over [hang]',
    hangText: 'Thinking',
  },
  {
    name: 'claude',
    label: 'Claude Code',
    async start(home) {
      const model = await startModelServer('anthropic_server.js', { MODEL_SERVER_TEXT: REPLY });
      return {
        model,
        args: ['--claude-bin', join(peers, 'claude')],
        env: {
          ANTHROPIC_BASE_URL: model.base,
          ANTHROPIC_API_KEY: 'sk-test-dummy',
          CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
          CLAUDE_CODE_MAX_RETRIES: '0',
        },
      };
    },
    continues: (model) => carriesFirstExchange(model, '/v1/messages', 'messages'),
    commandPrompt: (file) => `[bash] touch ${file}`,
    approvals: true,
    deny: 'Deny',
    denied: 'Denied',
    hangPrompt: 'Take your time [slow]',
    // Claude Code prints whole messages only: nothing shows before the turn is interrupted.
    hangText: null,
  },
  {
    name: 'gemini',
    label: 'Gemini CLI',
    async start(home) {
      const model = await startModelServer('gemini_server.js', { MODEL_SERVER_TEXT: REPLY });
      mkdirSync(join(home, '.gemini'), { recursive: true });
      writeFileSync(
        join(home, '.gemini', 'settings.json'),
        JSON.stringify({
          security: { auth: { selectedType: 'gemini-api-key' } },
          privacy: { usageStatisticsEnabled: false },
        }),
      );
      return {
        model,
        args: [
          '--gemini-bin',
          join(peers, 'gemini'),
          '--gemini-model',
          'gemini-2.5-flash',
          '--gemini-yolo',
        ],
        env: {
          GEMINI_API_KEY: 'test-dummy-key',
          GOOGLE_GEMINI_BASE_URL: model.base,
          GEMINI_CLI_TRUST_WORKSPACE: 'true',
        },
      };
    },
    // Each turn of the Gemini CLI starts afresh, and the page says so.
    continues: null,
    commandPrompt: (file) => `Please [bash:touch ${file}]`,
    approvals: false,
    hangPrompt: 'Take your time [slow]',
    hangText: 'Hello',
  },
  {
    name: 'opencode',
    label: 'OpenCode',
    async start(home, workspace) {
      const model = await startModelServer('server.js', { MODEL_SERVER_TEXT: REPLY });
      const config = join(home, '.config', 'opencode');
      mkdirSync(join(config, 'node_modules'), { recursive: true });
      writeFileSync(
        join(config, 'opencode.json'),
        JSON.stringify({
          $schema: 'https://opencode.ai/config.json',
          autoupdate: false,
          model: 'mock/mock-model',
          permission: { bash: 'ask' },
          share: 'disabled',
          provider: {
            mock: {
              models: { 'mock-model': { name: 'Mock model' } },
              name: 'Mock',
              npm: '@ai-sdk/openai-compatible',
              options: { apiKey: 'none', baseURL: `${model.base}/v1` },
            },
          },
        }),
      );
      // The server adds its plugin package to this folder with npm unless the lock file names it.
      writeFileSync(
        join(config, 'package-lock.json'),
        '{"lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}}',
      );
      const registry = await freePort();
      const wrapper = join(home, 'opencode');
      writeFileSync(
        wrapper,
        [
          '#!/bin/sh',
          `exec env -i PATH=/usr/bin:/bin HOME="${home}" XDG_CONFIG_HOME="${home}/.config" ` +
            `XDG_DATA_HOME="${home}/.local/share" XDG_CACHE_HOME="${home}/.cache" ` +
            `XDG_STATE_HOME="${home}/.local/state" OPENCODE_DISABLE_AUTOUPDATE=1 ` +
            'OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_LSP_DOWNLOAD=1 ' +
            `npm_config_registry=http://127.0.0.1:${registry}/ ` +
            `OPENCODE_SERVER_PASSWORD="$OPENCODE_SERVER_PASSWORD" "${join(peers, 'opencode')}" "$@"`,
          '',
        ].join('\n'),
      );
      chmodSync(wrapper, 0o755);
      return {
        model,
        args: ['--opencode-bin', wrapper, '--opencode-port', String(await freePort())],
        env: {},
      };
    },
    continues: (model) => carriesFirstExchange(model, '/chat/completions', 'messages'),
    commandPrompt: (file) => `Please [bash:touch ${file}]`,
    approvals: true,
    deny: 'Deny',
    denied: 'Denied',
    hangPrompt: 'Take your time [hang]',
    hangText: 'Thinking',
  },
  {
    name: 'kimi',
    label: 'Kimi CLI',
    async start(home) {
      const config = join(home, 'kimi.json');
      writeFileSync(config, JSON.stringify({ conversation: true }));
      const worker = join(source, 'tests', 'fakes', 'kimi_worker', 'fake_kimi.js');
      return {
        model: null,
        args: ['--kimi-bin', nodeWrapper(home, 'kimi', worker), '--kimi-config-file', config],
        env: {},
      };
    },
    // The worker keeps the conversation itself and says so in its answer.
    continues: async (model, page) =>
      (await page.locator('.msg.assistant').last().textContent()).includes(
        'which began with "Say hello"',
      ),
    commandPrompt: (file) => `Please [bash:touch ${file}]`,
    approvals: true,
    deny: 'Deny',
    denied: 'Denied',
    hangPrompt: 'Think it over [hang]',
    hangText: 'Thinking',
  },
];

const turnEnds = (page) => page.locator('.msg.turn-end').count();

for (const provider of PROVIDERS) {
  describe(`${provider.label} through the console`, () => {
    const home = join(temp, provider.name);
    const workspace = join(home, 'work');
    let desk;
    let connectUrl;
    let model;
    let zv;

    before(async () => {
      mkdirSync(home, { recursive: true });
      makeRepository(workspace);
      const setup = await provider.start(home, workspace);
      model = setup.model;
      zv = start(
        [
          join(build, 'zv'),
          '--server',
          relay.base,
          '--no-open',
          '--provider',
          provider.name,
          '--agent-id',
          `agent-${provider.name}`,
          '--pairing-key',
          `key of ${provider.name}`,
          '--machine-id',
          `machine-${provider.name}`,
          '--name',
          `${provider.name} box`,
          ...setup.args,
        ],
        {
          cwd: workspace,
          env: {
            PATH: process.env.PATH,
            HOME: home,
            CODEX_RELAY_TOKEN: relay.admin('token', 'new'),
            ...setup.env,
          },
        },
      );
      connectUrl = (
        await waitFor('the connect URL', () => /接続用のURL:\n {2}(\S+)/.exec(zv.out), 30000)
      )[1];
      await waitFor('the relay connection', () => zv.err.includes('connected to relay'), 30000);
      desk = await signedInPage(browser, relay, { viewport: { width: 1280, height: 800 } });
    });

    test('pairing opens the console with the provider named and the working directory in Files', async () => {
      await desk.goto(connectUrl);
      await desk.locator('#link-state[data-state=open]').waitFor();
      await desk.locator('#agent-provider', { hasText: provider.label }).waitFor();
      await desk.locator('#entries button', { hasText: 'notes.txt' }).waitFor();
      assert.equal(await desk.locator('#path').inputValue(), workspace);
      await desk.locator('#changes li', { hasText: 'notes.txt' }).waitFor();
    });

    test('a first message starts a conversation and the answer is drawn as Markdown', async () => {
      await sendPrompt(desk, 'Say hello');
      assert.equal(await turnEnd(desk, 0), 'Turn completed');
      const answer = desk.locator('.msg.assistant').last();
      assert.equal(await answer.locator('strong').textContent(), 'mock');
      assert.match(await answer.textContent(), /Hello from the mock model\./);
      assert.equal(await desk.locator('.msg.user').count(), 1);
      await desk.locator('#thread-list button', { hasText: 'Say hello' }).waitFor();
      assert.equal(await desk.locator('#thread-title').textContent(), 'Say hello');
      await shot(desk, `${provider.name}-1-first-turn`);
    });

    test('a second message continues the conversation', async () => {
      const ends = await turnEnds(desk);
      await sendPrompt(desk, 'And once more');
      assert.equal(await turnEnd(desk, ends), 'Turn completed');
      if (provider.continues) {
        assert.ok(await provider.continues(model, desk), 'the second turn knew the first');
      } else {
        await desk.locator('.msg.memory', { hasText: 'starts every message afresh' }).waitFor();
      }
    });

    test('an allowed command runs and a denied one does not', async () => {
      let ends = await turnEnds(desk);
      await sendPrompt(desk, provider.commandPrompt('allowed.txt'));
      if (!provider.approvals) {
        // The provider decides up front what it may run: the command runs and shows as such.
        assert.equal(await turnEnd(desk, ends), 'Turn completed');
        await desk.locator('.msg.tool.command', { hasText: 'touch allowed.txt' }).waitFor();
        assert.ok(existsSync(join(workspace, 'allowed.txt')), 'the command ran');
        await shot(desk, `${provider.name}-3-command`);
        return;
      }
      const card = desk.locator('.msg.approval').last();
      await card.waitFor({ timeout: 60000 });
      assert.equal(await card.locator('.approval-title').textContent(), 'Run this command?');
      assert.match(await card.locator('dd.code').first().textContent(), /touch allowed\.txt/);
      await shot(desk, `${provider.name}-2-approval`);
      await card.locator('.decisions button', { hasText: 'Allow once' }).click();
      await card.locator('.outcome', { hasText: 'Allowed once' }).waitFor();
      assert.equal(await turnEnd(desk, ends), 'Turn completed');
      assert.ok(existsSync(join(workspace, 'allowed.txt')), 'the allowed command ran');
      const command = desk.locator('.msg.tool.command').last();
      assert.match(await command.locator('.tool-head').textContent(), /touch allowed\.txt/);
      // The command's card reads after the decision that let it run.
      assert.equal(await desk.locator('.msg.approval + .msg.tool.command').count(), 1);
      await shot(desk, `${provider.name}-3-allowed`);

      ends = await turnEnds(desk);
      await sendPrompt(desk, provider.commandPrompt('denied.txt'));
      const second = desk.locator('.msg.approval').nth(1);
      await second.waitFor({ timeout: 60000 });
      await second.locator('.decisions button', { hasText: provider.deny }).click();
      await second.locator('.outcome', { hasText: provider.denied }).waitFor();
      await turnEnd(desk, ends);
      assert.ok(!existsSync(join(workspace, 'denied.txt')), 'the denied command did not run');
      // The new file shows in Changes once the turn is over.
      await desk.locator('#changes li', { hasText: 'allowed.txt' }).waitFor();
    });

    test('a running turn is interrupted', async () => {
      const ends = await turnEnds(desk);
      await sendPrompt(desk, provider.hangPrompt);
      await desk.locator('#interrupt:not([disabled])').waitFor();
      if (provider.hangText) {
        await desk
          .locator('.msg.assistant', { hasText: provider.hangText })
          .last()
          .waitFor({ timeout: 60000 });
      } else {
        await waitFor(
          'the model to be asked',
          () =>
            model
              .requests()
              .some((r) => JSON.stringify(r.body ?? '').includes(provider.hangPrompt)),
          60000,
        );
      }
      await desk.click('#interrupt');
      assert.equal(await turnEnd(desk, ends), 'Turn interrupted');
      await shot(desk, `${provider.name}-4-interrupted`);
    });

    test('after a reload the conversation comes back with its history, without raw JSON', async () => {
      await desk.reload();
      await desk.locator('.msg.user', { hasText: 'And once more' }).waitFor();
      assert.equal(await desk.locator('#thread-title').textContent(), 'Say hello');
      assert.ok(
        (await desk.locator('.msg.assistant', { hasText: 'Hello from the mock model.' }).count()) >=
          2,
      );
      await desk.locator('.msg.tool.command', { hasText: 'touch allowed.txt' }).waitFor();
      const text = await desk.locator('#messages').evaluate((m) => {
        const copy = m.cloneNode(true);
        for (const raw of copy.querySelectorAll('details.raw')) raw.remove();
        return copy.textContent;
      });
      assert.doesNotMatch(text, /\{"|"\w+":/);
      await shot(desk, `${provider.name}-5-reopened`);
      assert.deepEqual(desk.errors ?? [], []);
      // The page's icon is served, so the relay has no refusal of it to log.
      assert.doesNotMatch(relay.err, /favicon/);
    });

    test('on a phone the conversation opens and continues', async () => {
      const phone = await signedInPage(browser, relay, PHONE);
      await phone.goto(connectUrl);
      await phone.locator('#link-state[data-state=open]').waitFor();
      await phone.tap('#tabs button[data-pane=threads-pane]');
      await phone.locator('#thread-list button', { hasText: 'Say hello' }).tap();
      await phone.locator('#chat-pane.active .msg.user', { hasText: 'And once more' }).waitFor();
      const ends = await turnEnds(phone);
      await sendPrompt(phone, 'Hello from the phone');
      assert.equal(await turnEnd(phone, ends), 'Turn completed');
      const layout = await phone.evaluate(() => ({
        overflow: document.documentElement.scrollWidth - window.innerWidth,
        composer:
          document.getElementById('prompt').getBoundingClientRect().bottom <= window.innerHeight,
      }));
      assert.deepEqual(layout, { overflow: 0, composer: true });
      await shot(phone, `${provider.name}-6-phone`);
      assert.deepEqual(phone.errors ?? [], []);
      await phone.context().close();
    });
  });
}
