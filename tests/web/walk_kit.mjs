// What the browser walks share: child processes whose output is collected, waiting for a
// condition, the real zv-relay with its admin commands, a signed-in browser page, the mock
// model server, and screenshots.

import { execFileSync, spawn } from 'node:child_process';
import {
  chmodSync,
  cpSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const source = join(here, '..', '..');
export const build = process.env.ZV_BUILD_DIR ?? join(source, 'build');
export const artifacts = process.env.ZV_WEB_ARTIFACTS ?? join(build, 'web-screenshots');
export const peers = join(source, 'tests', 'peers', 'node_modules', '.bin');

const children = [];

/** A child process whose standard output and error are collected as text. */
export function start(argv, options = {}) {
  const child = spawn(argv[0], argv.slice(1), { ...options, stdio: ['pipe', 'pipe', 'pipe'] });
  const proc = { child, out: '', err: '' };
  child.stdout.on('data', (d) => {
    proc.out += d;
  });
  child.stderr.on('data', (d) => {
    proc.err += d;
  });
  child.stdin.on('error', () => {});
  children.push(child);
  return proc;
}

/** Ends every child started here. */
export function stopAll() {
  for (const child of children) child.kill('SIGKILL');
}

export async function waitFor(what, read, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = read();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let webCopy = null;

/**
 * The console's files for the relay's --web-root. A git worktree may share another checkout's
 * web/node_modules through a symbolic link, which the relay does not follow out of its root:
 * the relay then gets a copy of web/ with the link resolved (made once, removed at exit).
 */
export function webRoot() {
  const web = join(source, 'web');
  if (!lstatSync(join(web, 'node_modules')).isSymbolicLink()) return web;
  if (webCopy === null) {
    webCopy = join(mkdtempSync(join(tmpdir(), 'zv-web-root-')), 'web');
    cpSync(web, webCopy, { recursive: true, dereference: true });
    process.on('exit', () => rmSync(dirname(webCopy), { recursive: true, force: true }));
  }
  return webCopy;
}

/**
 * The real zv-relay with its data in `dataDir`, listening on `listen` (a free loopback port
 * by default), with more `options`. `base` is its public URL.
 */
export async function startRelay(dataDir, { listen = '127.0.0.1:0', options = [] } = {}) {
  const relay = start(
    [
      join(build, 'zv-relay'),
      ...['--listen', listen, '--data-dir', dataDir, '--web-root', webRoot(), ...options],
    ],
    { env: { ...process.env, USER: 'owner' } },
  );
  relay.base = (await waitFor('the relay', () => /listening on (http:\/\/\S+)/.exec(relay.err)))[1];
  relay.admin = (...args) =>
    execFileSync(join(build, 'zv-relay'), [...args, '--data-dir', dataDir], {
      encoding: 'utf8',
      env: { ...process.env, USER: 'owner' },
    }).trim();
  return relay;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.ZV_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox'],
  });
}

/** A fresh browser context signed in to `relay` through a one-time link. */
export async function signedInPage(browser, relay, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.on('pageerror', (e) => {
    page.errors = [...(page.errors ?? []), e.message];
  });
  await page.goto(relay.admin('signin-link'));
  await page.locator('#agents-view').waitFor();
  return page;
}

/** Sends `text` from the composer. */
export async function sendPrompt(page, text) {
  await page.fill('#prompt', text);
  await page.press('#prompt', 'Enter');
}

/** Waits for turn number `index` (from 0) of the page to end and returns how it ended. */
export async function turnEnd(page, index, timeout = 60000) {
  const end = page.locator('.msg.turn-end').nth(index);
  await end.waitFor({ timeout });
  return end.textContent();
}

export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

export async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: false });
}

/** An executable script that runs `script` with node. */
export function nodeWrapper(dir, name, script) {
  const file = join(dir, name);
  writeFileSync(file, `#!/bin/sh\nexec node "${script}" "$@"\n`);
  chmodSync(file, 0o755);
  return file;
}

/**
 * A mock model server (tests/fakes/model_server/<script>) on a free port: its base URL and the
 * requests it received so far, each {method, url, body}.
 */
export async function startModelServer(script = 'server.js', env = {}) {
  const proc = start(['node', join(source, 'tests', 'fakes', 'model_server', script)], {
    env: { ...process.env, ...env },
  });
  const port = (
    await waitFor('the mock model server', () => /^\{"port":(\d+)\}/m.exec(proc.out))
  )[1];
  return {
    port: Number(port),
    base: `http://127.0.0.1:${port}`,
    requests: () =>
      proc.out
        .split('\n')
        .slice(1)
        .filter((l) => l.trim() !== '')
        .map((l) => JSON.parse(l)),
  };
}

/** A Codex home in `codexHome` whose model provider is the mock model server at `modelBase`. */
export function writeCodexConfig(codexHome, modelBase) {
  mkdirSync(codexHome, { recursive: true });
  writeFileSync(
    join(codexHome, 'config.toml'),
    [
      'model_provider = "mock"',
      'model = "gpt-5-codex"',
      'approval_policy = "on-request"',
      'sandbox_mode = "read-only"',
      '',
      '[model_providers.mock]',
      'name = "Mock"',
      `base_url = "${modelBase}/v1"`,
      'wire_api = "responses"',
      '',
      '[analytics]',
      'enabled = false',
      '',
    ].join('\n'),
  );
}

/** A loopback port nobody listens on right now. */
export function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function git(dir, ...args) {
  return execFileSync('git', ['-C', dir, ...args], { encoding: 'utf8' });
}

/** A git repository in `dir` with one commit and one uncommitted change. */
export function makeRepository(dir) {
  mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q');
  git(dir, 'config', 'user.email', 'walk@example.invalid');
  git(dir, 'config', 'user.name', 'Walk');
  writeFileSync(join(dir, 'notes.txt'), 'one\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'first');
  writeFileSync(join(dir, 'notes.txt'), 'one\ntwo\n');
}
