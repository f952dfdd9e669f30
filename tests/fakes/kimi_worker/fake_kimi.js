#!/usr/bin/env node
// A stand-in for "kimi --wire": JSON-RPC 2.0, one compact object per line on standard input
// and standard output. It reads "prompt" and "cancel" requests and the answers to its own
// requests; it writes "event" notifications, "request" messages and the replies to prompts.
//
// Command line: --wire (required), then optionally --model M, --agent A, --config-file F.
// The file F, when given, is JSON with these members (all optional):
//   "echo"         true: every line read is reported at once as the event
//                  {"type": "Received", "payload": {"line": <the line>}}
//   "started"      true: at start, the event {"type": "Started", "payload": {"argv", "pid", "pgid",
//                  "stdinIsPipe", "env": {NAME: value or null for each name in "envNames"}}}
//   "envNames"     the environment variables "started" reports
//   "exitAtStart"  exit with this code before reading anything
//   "startup"      script steps (see below) run at start, before anything is read
//   "conversation" true: prompts that are not scripts get a model's turn (see below)
//
// A prompt whose "user_input" is a JSON object with a "script" array runs that script, one
// step after the other; any other prompt gets the events "TurnBegin" and "ContentPart" and
// the reply {"status": "finished"}, or with "conversation" the turn a worker with a model
// gives, as its events: "TurnBegin", "StepBegin", the answer as "ContentPart" text pieces,
// "StatusUpdate", "TurnEnd", then the reply. The answer is "Hello from the **mock** model.",
// from the worker's second prompt on followed by how many prompts it has had and the first
// one. A prompt holding "[bash:<command>]" instead asks for approval to run the command with
// the Shell tool ("request" "ApprovalRequest", awaited): approved, the command runs with
// /bin/sh in the working directory and its output comes as the tool's result, then a second
// step says it ran; rejected, the result is the rejection and the turn ends. A prompt
// holding "[hang]" gives one piece of text and waits for a "cancel", then the event
// "StepInterrupted" and the reply {"status": "cancelled"}. Script steps:
//   {"event": {"type", "payload"}}   writes it as an "event" notification
//   {"send": value}                  writes any value as one line
//   {"raw": text}                    writes text and a line feed as they are
//   {"noise": n}                     writes n bytes of "a" and a line feed
//   {"stderr": text}                 writes a line to standard error
//   {"request": {"id", "type", "payload"}, "await": true}
//                                    writes a "request"; with "await", waits for its answer
//   {"burst": n}                     writes n "Tick" events in one write
//   {"waitCancel": true}             waits until a "cancel" has arrived during this prompt
//   {"sleep": ms}
//   {"reply": {...}}                 writes {"jsonrpc", "id": <prompt id>, ...the members}
//   {"exit": code}                   exits at once
//   {"kill": signal}                 sends itself the signal
//   {"holdStdout": seconds}          starts "sleep <seconds>" sharing our standard output
// Every answer to one of its requests but the conversation's approvals is reported as the
// event {"type": "Answer", "payload": {"line": <the line>, "matched": <whether its id equals,
// value and type, that of a request still waiting>}}; an approval is followed by the event
// "ApprovalResponse" as the worker with a model sends it. Every "cancel" is answered with
// {"jsonrpc", "id", "result": {}}.
// The process ends when its standard input ends.
'use strict';

const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const readline = require('readline');

const argv = process.argv.slice(2);
if (argv[0] !== '--wire') {
  process.stderr.write(`fake kimi: expected --wire first, got ${JSON.stringify(argv)}\n`);
  process.exit(2);
}

function flag(name) {
  const at = argv.indexOf(name);
  return at >= 0 ? argv[at + 1] : undefined;
}

const configFile = flag('--config-file');
const options = configFile ? JSON.parse(fs.readFileSync(configFile, 'utf8')) : {};
if (typeof options.exitAtStart === 'number') process.exit(options.exitAtStart);

// Writes all of `text` to the descriptor, waiting out a full pipe.
function writeAll(fd, text) {
  const bytes = Buffer.from(text);
  let written = 0;
  while (written < bytes.length) {
    try {
      written += fs.writeSync(fd, bytes, written);
    } catch (err) {
      if (err.code !== 'EAGAIN') throw err;
    }
  }
}

function writeLine(value) {
  writeAll(1, JSON.stringify(value) + '\n');
}

function event(type, payload) {
  return { jsonrpc: '2.0', method: 'event', params: { type, payload } };
}

function processGroup() {
  // Field 5 of /proc/self/stat, counted after the command name in parentheses.
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
}

if (options.started) {
  const env = {};
  for (const name of options.envNames || [])
    env[name] = name in process.env ? process.env[name] : null;
  writeLine(
    event('Started', {
      argv,
      pid: process.pid,
      pgid: processGroup(),
      stdinIsPipe: fs.fstatSync(0).isFIFO(),
      env,
    }),
  );
}

const waitingAnswers = []; // {id, resolve, quiet}
const cancelWaiters = []; // resolve functions
let cancelsThisPrompt = 0;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function runScript(promptId, script) {
  for (const step of script) {
    if ('event' in step) writeLine({ jsonrpc: '2.0', method: 'event', params: step.event });
    else if ('send' in step) writeLine(step.send);
    else if ('raw' in step) writeAll(1, step.raw + '\n');
    else if ('noise' in step) writeAll(1, 'a'.repeat(step.noise) + '\n');
    else if ('stderr' in step) writeAll(2, step.stderr + '\n');
    else if ('request' in step) {
      const r = step.request;
      const message = {
        jsonrpc: '2.0',
        method: 'request',
        params: { type: r.type, payload: r.payload },
      };
      if ('id' in r) message.id = r.id;
      const answered = step.await
        ? new Promise((resolve) => waitingAnswers.push({ id: r.id, resolve }))
        : null;
      writeLine(message);
      if (answered) await answered;
    } else if ('burst' in step) {
      let chunk = '';
      for (let i = 0; i < step.burst; i += 1)
        chunk += JSON.stringify(event('Tick', { seq: i })) + '\n';
      writeAll(1, chunk);
    } else if ('waitCancel' in step) {
      if (cancelsThisPrompt === 0) await new Promise((resolve) => cancelWaiters.push(resolve));
    } else if ('sleep' in step) await sleep(step.sleep);
    else if ('reply' in step) writeLine({ jsonrpc: '2.0', id: promptId, ...step.reply });
    else if ('exit' in step) process.exit(step.exit);
    else if ('kill' in step) process.kill(process.pid, step.kill);
    else if ('holdStdout' in step) {
      childProcess
        .spawn('sleep', [String(step.holdStdout)], { stdio: ['ignore', 'inherit', 'ignore'] })
        .unref();
    }
  }
}

function scriptOf(text) {
  try {
    const value = JSON.parse(text);
    if (value !== null && typeof value === 'object' && Array.isArray(value.script))
      return value.script;
  } catch (_) {
    // An ordinary prompt.
  }
  return null;
}

const REPLY = 'Hello from the **mock** model.';
const prompts = []; // the conversation's prompts so far
let toolCalls = 0;

/** Writes `text` as "ContentPart" text pieces, a word or so each. */
function say(text) {
  for (const piece of text.match(/\S+\s*/g) || [])
    writeLine(event('ContentPart', { type: 'text', text: piece }));
}

/** Runs `command` with /bin/sh here: its exit code and its output and error as they came. */
function runShell(command) {
  return new Promise((resolve) => {
    const child = childProcess.spawn('/bin/sh', ['-c', command], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => {
      output += d;
    });
    child.stderr.on('data', (d) => {
      output += d;
    });
    child.on('close', (code) => resolve({ code: code === null ? 1 : code, output }));
  });
}

/** The Shell tool as the model calls it: approval first, then the command or its rejection. */
async function shellStep(command) {
  toolCalls += 1;
  const callId = `tool_${toolCalls}`;
  say(`I will run \`${command}\`.`);
  const args = JSON.stringify({ command, timeout: 60 });
  // The arguments stream in: the call brings their start, a part the rest.
  const call = { name: 'Shell', arguments: args.slice(0, 12) };
  writeLine(event('ToolCall', { type: 'function', id: callId, function: call }));
  writeLine(event('ToolCallPart', { arguments_part: args.slice(12) }));
  const requestId = crypto.randomUUID();
  const approvalId = crypto.randomUUID();
  const answered = new Promise((resolve) =>
    waitingAnswers.push({ id: requestId, resolve, quiet: true }),
  );
  writeLine({
    jsonrpc: '2.0',
    method: 'request',
    id: requestId,
    params: {
      type: 'ApprovalRequest',
      payload: {
        id: approvalId,
        tool_call_id: callId,
        sender: 'Shell',
        action: 'run command',
        description: `Run command \`${command}\``,
        display: [{ type: 'shell', language: 'bash', command }],
      },
    },
  });
  const answer = await answered;
  const response = (answer.result && answer.result.response) || 'reject';
  writeLine(event('ApprovalResponse', { request_id: approvalId, response }));
  if (response !== 'approve' && response !== 'approve_for_session') {
    writeLine(
      event('ToolResult', {
        tool_call_id: callId,
        return_value: {
          is_error: true,
          output: '',
          message:
            'The tool call is rejected by the user. Stop and wait for the user to say how to go on.',
          display: [{ type: 'brief', text: 'Rejected by user' }],
        },
      }),
    );
    return;
  }
  const { code, output } = await runShell(command);
  writeLine(
    event('ToolResult', {
      tool_call_id: callId,
      return_value:
        code === 0
          ? { is_error: false, output, message: 'Command executed successfully.', display: [] }
          : {
              is_error: true,
              output,
              message: `Command failed with exit code: ${code}.`,
              display: [{ type: 'brief', text: `Failed with exit code: ${code}` }],
            },
    }),
  );
  writeLine(event('StepBegin', { n: 2 }));
  say(code === 0 ? `Done: \`${command}\` ran.` : `\`${command}\` failed with exit code ${code}.`);
}

/** A turn of the worker with a model, for a prompt that is not a script. */
async function converse(promptId, text) {
  prompts.push(text);
  writeLine(event('TurnBegin', { user_input: text }));
  writeLine(event('StepBegin', { n: 1 }));
  const bash = /\[bash:([^\]]*)\]/.exec(text);
  if (bash) {
    await shellStep(bash[1]);
  } else if (text.includes('[hang]')) {
    writeLine(event('ContentPart', { type: 'text', text: 'Thinking it over…' }));
    if (cancelsThisPrompt === 0) await new Promise((resolve) => cancelWaiters.push(resolve));
    writeLine(event('StepInterrupted', {}));
    writeLine({ jsonrpc: '2.0', id: promptId, result: { status: 'cancelled' } });
    return;
  } else {
    say(
      prompts.length === 1
        ? REPLY
        : `${REPLY} This is message ${prompts.length} of our conversation, which began with "${prompts[0]}".`,
    );
  }
  writeLine(
    event('StatusUpdate', {
      context_usage: 0.01,
      token_usage: {
        input_other: 40 * prompts.length,
        output: 12,
        input_cache_read: 0,
        input_cache_creation: 0,
      },
      message_id: `msg_${prompts.length}`,
    }),
  );
  writeLine(event('TurnEnd', {}));
  writeLine({ jsonrpc: '2.0', id: promptId, result: { status: 'finished' } });
}

function handlePrompt(message) {
  const text = message.params && message.params.user_input;
  cancelsThisPrompt = 0;
  const script = typeof text === 'string' ? scriptOf(text) : null;
  if (script) {
    runScript(message.id, script).catch((err) => {
      fs.writeSync(2, `fake kimi: script failed: ${err}\n`);
    });
    return;
  }
  if (options.conversation && typeof text === 'string') {
    converse(message.id, text).catch((err) => {
      fs.writeSync(2, `fake kimi: turn failed: ${err}\n`);
    });
    return;
  }
  writeLine(event('TurnBegin', { user_input: text }));
  writeLine(event('ContentPart', { type: 'text', text: `echo: ${text}` }));
  writeLine({ jsonrpc: '2.0', id: message.id, result: { status: 'finished' } });
}

function handleAnswer(message, raw) {
  const at = waitingAnswers.findIndex((w) => w.id === message.id);
  if (at < 0 || !waitingAnswers[at].quiet)
    writeLine(event('Answer', { line: raw, matched: at >= 0 }));
  if (at >= 0) waitingAnswers.splice(at, 1)[0].resolve(message);
}

// Steps without waits run to their end right here, before standard input is read.
if (Array.isArray(options.startup)) runScript(null, options.startup);

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (raw) => {
  if (options.echo) writeLine(event('Received', { line: raw }));
  if (raw.trim() === '') return;
  let message;
  try {
    message = JSON.parse(raw);
  } catch (_) {
    fs.writeSync(2, `fake kimi: unreadable line ${JSON.stringify(raw)}\n`);
    return;
  }
  if (message === null || typeof message !== 'object') return;
  if (message.method === 'prompt') handlePrompt(message);
  else if (message.method === 'cancel') {
    cancelsThisPrompt += 1;
    writeLine({ jsonrpc: '2.0', id: message.id, result: {} });
    while (cancelWaiters.length > 0) cancelWaiters.shift()();
  } else if (typeof message.method === 'string') {
    writeLine({
      jsonrpc: '2.0',
      id: message.id,
      error: { code: -32601, message: 'method not found' },
    });
  } else handleAnswer(message, raw);
});
input.on('close', () => process.exit(0));
