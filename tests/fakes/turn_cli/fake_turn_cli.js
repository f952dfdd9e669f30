#!/usr/bin/env node
// A stand-in for the provider CLIs that run once per turn (claude --print, gemini). The prompt
// is the argument after "--", or the value of "--prompt=", or else standard input read to its
// end. The program writes, on standard output, {"argv": [...], "prompt": ..., "type": "init"} (with
// "mcpConfig": {"content", "file", "mode"} describing the file of "--mcp-config"), then a
// line that is not JSON and two blank lines, and "note" on standard error; then it ends with
// status 0, unless the prompt says otherwise:
//   "[exit N]"   end with status N
//   "[sleep]"    write {"type": "sleeping"} and run until killed
//   "[quiet]"    end with status 2 before writing anything
//
// With FAKE_CLI_SESSIONS naming a directory it keeps sessions as claude does: "--session-id S"
// refuses a session that exists ("Session ID S is already in use", status 1) and records a
// new one before the first output; "--resume S" refuses one that does not exist ("No
// conversation found with session ID: S", status 1).
'use strict';

const fs = require('fs');
const path = require('path');

const args = process.argv.slice(2);
const dash = args.indexOf('--');
const options = dash >= 0 ? args.slice(0, dash) : args;
let prompt = dash >= 0 ? args.slice(dash + 1).join(' ') : '';
const inline = options.find((a) => a.startsWith('--prompt='));
if (inline !== undefined) prompt = inline.slice('--prompt='.length);
if (dash < 0 && inline === undefined) prompt = fs.readFileSync(0, 'utf8');

function option(flag) {
  const i = options.indexOf(flag);
  return i >= 0 && i + 1 < options.length ? options[i + 1] : undefined;
}

function refuse(message) {
  process.stderr.write(message + '\n');
  process.exit(1);
}

if (prompt.includes('[quiet]')) process.exit(2);

const sessions = process.env.FAKE_CLI_SESSIONS;
if (sessions) {
  const fresh = option('--session-id');
  const resumed = option('--resume');
  if (fresh !== undefined) {
    const file = path.join(sessions, fresh);
    if (fs.existsSync(file)) refuse(`Error: Session ID ${fresh} is already in use.`);
    fs.writeFileSync(file, '');
  } else if (resumed !== undefined && !fs.existsSync(path.join(sessions, resumed))) {
    refuse(`No conversation found with session ID: ${resumed}`);
  }
}

// Members in ascending order, as the agent writes its own objects, so that the line equals
// its re-serialised form.
const init = { argv: args };
const mcpConfig = option('--mcp-config');
if (mcpConfig !== undefined) {
  const stat = fs.lstatSync(mcpConfig);
  init.mcpConfig = {
    content: JSON.parse(fs.readFileSync(mcpConfig, 'utf8')),
    file: stat.isFile(),
    mode: stat.mode & 0o777,
  };
}
init.prompt = prompt;
init.type = 'init';
process.stdout.write(JSON.stringify(init) + '\n');
process.stdout.write('plain text\n\n   \n');
process.stderr.write('note\n');

if (prompt.includes('[sleep]')) {
  process.stdout.write(JSON.stringify({ type: 'sleeping' }) + '\n');
  setInterval(() => {}, 1000);
} else {
  const exit = /\[exit (\d+)\]/.exec(prompt);
  process.exitCode = exit ? Number(exit[1]) : 0;
}
