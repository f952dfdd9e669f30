'use strict';
// What scripts/run needs to know of the agent's effective settings, resolved as zv resolves
// them (command line over environment over configuration file; blank values count as unset).
//
//   node agent_settings.js facts <local relay URL> [zv arguments...]
//     prints "local=0|1" (the relay is the local default: none configured, or that URL),
//     "token=0|1" (a token is configured) and "codex_missing=0|1" (Codex is the provider, no
//     Codex binary is configured and none is on PATH)
//   node agent_settings.js check-token <relay URL> [zv arguments...]
//     prints "valid", "invalid" (the relay refuses the configured token) or "unknown"
// Nothing else is printed: no setting's value leaves this process.

const fs = require('node:fs');
const path = require('node:path');

const VALUE_OPTIONS = new Set(['--server', '--token', '--provider', '--codex-bin']);
const PROVIDER_FLAGS = {
  '-cd': 'codex',
  '--codex': 'codex',
  '-cc': 'claude',
  '--claude': 'claude',
  '-oc': 'opencode',
  '--opencode': 'opencode',
  '-gm': 'gemini',
  '--gemini': 'gemini',
  '-km': 'kimi',
  '--kimi': 'kimi',
};

const blank = (v) => typeof v !== 'string' || v.trim() === '';

function configFile() {
  const given = process.env.CODEX_AGENT_CONFIG;
  if (!blank(given)) return path.resolve(given);
  const home = !blank(process.env.HOME) ? process.env.HOME : process.env.USERPROFILE;
  return blank(home) ? null : path.join(home, '.zorvane', 'config.json');
}

function settings(args) {
  let file = {};
  try {
    const doc = JSON.parse(fs.readFileSync(configFile(), 'utf8'));
    if (doc && typeof doc === 'object') file = doc;
  } catch {
    // no file, or a damaged one: zv ignores it too
  }
  const out = {
    server: file.server,
    token: file.token,
    provider: file.provider,
    codexBin: file.codex_bin,
  };
  const env = (name) => (blank(process.env[name]) ? undefined : process.env[name]);
  out.server = env('CODEX_RELAY_SERVER') ?? (blank(out.server) ? undefined : out.server);
  out.token = env('CODEX_RELAY_TOKEN') ?? (blank(out.token) ? undefined : out.token);
  out.provider = env('ZORVANE_PROVIDER') ?? env('CODEX_PROVIDER') ?? out.provider;
  out.codexBin = env('CODEX_BIN') ?? (blank(out.codexBin) ? undefined : out.codexBin);
  for (let i = 0; i < args.length; i += 1) {
    if (VALUE_OPTIONS.has(args[i])) {
      if (i + 1 >= args.length) break;
      const value = args[i + 1];
      i += 1;
      if (blank(value)) continue;
      if (args[i - 1] === '--server') out.server = value;
      if (args[i - 1] === '--token') out.token = value;
      if (args[i - 1] === '--provider') out.provider = value;
      if (args[i - 1] === '--codex-bin') out.codexBin = value;
    } else if (PROVIDER_FLAGS[args[i]]) {
      out.provider = PROVIDER_FLAGS[args[i]];
    }
  }
  return out;
}

function sameRelay(configured, local) {
  const trim = (u) => u.trim().replace(/\/+$/, '');
  return trim(configured) === trim(local);
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (dir === '') continue;
    try {
      fs.accessSync(path.join(dir, name), fs.constants.X_OK);
      return true;
    } catch {
      // not here
    }
  }
  return false;
}

async function main() {
  const [mode, url, ...args] = process.argv.slice(2);
  const s = settings(args);
  if (mode === 'facts') {
    const provider = blank(s.provider) ? 'codex' : s.provider.trim().toLowerCase();
    process.stdout.write(`local=${s.server === undefined || sameRelay(s.server, url) ? 1 : 0}\n`);
    process.stdout.write(`token=${s.token === undefined ? 0 : 1}\n`);
    process.stdout.write(
      `codex_missing=${provider === 'codex' && s.codexBin === undefined && !onPath('codex') ? 1 : 0}\n`,
    );
    return;
  }
  if (mode === 'check-token') {
    let verdict = 'unknown';
    try {
      const reply = await fetch(`${url.replace(/\/+$/, '')}/api/session`, {
        headers: { Authorization: `Bearer ${s.token ?? ''}` },
      });
      if (reply.status === 200) verdict = 'valid';
      if (reply.status === 401) verdict = 'invalid';
    } catch {
      // unreachable: unknown
    }
    process.stdout.write(`${verdict}\n`);
    return;
  }
  process.stderr.write('usage: agent_settings.js facts|check-token <url> [zv arguments...]\n');
  process.exit(2);
}

main();
