#!/usr/bin/env node
// A stand-in for "codex app-server" that holds conversations: threads, turns whose answer
// streams in as "item/agentMessage/delta" pieces, approvals and interrupts, so that the web
// console can be driven through a real zv. One compact JSON message per line.
//
// What a turn does depends on the words of its input:
//   "approve"  asks "item/commandExecution/requestApproval" first and answers with the decision
//   "image"    answers with Markdown images of relay paths (a sign-in link, the API) and elsewhere
//   "slow"     streams a piece every 250 ms until interrupted (at most 400 pieces)
//   "html"     answers with an <img onerror> tag, a <script> and a javascript: link in its Markdown
//   otherwise  answers with Markdown: bold text and a code block, in pieces 120 ms apart
'use strict';

const readline = require('node:readline');

const threads = new Map();
const turns = new Map();
const waitingApprovals = new Map();
let counter = 0;
let serverRequestId = 9000;

function write(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

const notify = (method, params) => write({ method, params });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function thread(id) {
  if (!threads.has(id)) threads.set(id, { id, preview: '', createdAt: Date.now(), turns: [] });
  return threads.get(id);
}

function pieces(text, size) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

async function runTurn(t, turn, text) {
  const { id: threadId } = t;
  const turnId = turn.id;
  notify('turn/started', { threadId, turn: { id: turnId, status: 'inProgress' } });
  notify('item/started', {
    threadId,
    turnId,
    item: { id: `${turnId}-u`, type: 'userMessage', content: [{ type: 'text', text }] },
  });
  let answer;
  let delay = 120;
  if (/approve/i.test(text)) {
    const id = ++serverRequestId;
    const decision = new Promise((resolve) => waitingApprovals.set(id, resolve));
    write({
      id,
      method: 'item/commandExecution/requestApproval',
      params: {
        threadId,
        turnId,
        itemId: `${turnId}-cmd`,
        command: 'git push origin main',
        cwd: '/work/demo',
        reason: 'Publish the branch',
      },
    });
    const result = await decision;
    answer = `Decision received: **${result?.decision ?? 'none'}**.`;
  } else if (/image/i.test(text)) {
    answer =
      'Pictures: ![sign in](/signin?code=planted-code) ![me](/api/session) ' +
      '![remote](https://example.invalid/i.png) done.';
  } else if (/html/i.test(text)) {
    answer =
      'Look: <img src=x onerror="window.__injected = 1"> and <script>window.__injected = 2</script> done.\n\n' +
      '[run](javascript:window.__injected=3) [site](https://example.invalid/x)';
  } else if (/slow/i.test(text)) {
    answer = Array.from({ length: 400 }, (_, i) => `word${i} `).join('');
    delay = 250;
  } else {
    answer =
      'Here is **bold** text and a code block:\n\n```js\nconsole.log("streamed");\n```\n\nAll done.';
  }
  const itemId = `${turnId}-a`;
  notify('item/started', {
    threadId,
    turnId,
    item: { id: itemId, type: 'agentMessage', text: '' },
  });
  let sent = '';
  for (const piece of pieces(answer, 12)) {
    if (turn.interrupted) break;
    sent += piece;
    notify('item/agentMessage/delta', { threadId, turnId, itemId, delta: piece });
    await sleep(delay);
  }
  notify('item/completed', {
    threadId,
    turnId,
    item: { id: itemId, type: 'agentMessage', text: sent },
  });
  const status = turn.interrupted ? 'interrupted' : 'completed';
  t.turns.push({
    id: turnId,
    status,
    items: [
      { id: `${turnId}-u`, type: 'userMessage', content: [{ type: 'text', text }] },
      { id: itemId, type: 'agentMessage', text: sent },
    ],
  });
  notify('turn/completed', { threadId, turn: { id: turnId, status } });
  turns.delete(turnId);
}

function handle(msg) {
  const params = msg.params ?? {};
  const answer = (result) => write({ id: msg.id, result });
  switch (msg.method) {
    case 'initialize':
      return answer({ userAgent: 'scripted' });
    case 'model/list':
      return answer({ data: [{ id: 'scripted', model: 'scripted', isDefault: true }] });
    case 'thread/start': {
      const t = thread(`thr-${++counter}`);
      return answer({ thread: { id: t.id, preview: '' } });
    }
    case 'thread/list':
      return answer({
        data: [...threads.values()].map((t) => ({
          id: t.id,
          preview: t.preview,
          createdAt: t.createdAt,
        })),
        nextCursor: null,
      });
    case 'thread/resume':
    case 'thread/read': {
      const t = thread(String(params.threadId));
      return answer({ thread: { id: t.id, preview: t.preview, turns: t.turns } });
    }
    case 'turn/start': {
      const t = thread(String(params.threadId));
      const text = (params.input ?? [])
        .filter((i) => i.type === 'text')
        .map((i) => i.text)
        .join('\n');
      if (!t.preview) t.preview = text.slice(0, 40);
      const turn = { id: `turn-${++counter}`, interrupted: false };
      turns.set(turn.id, turn);
      answer({ turn: { id: turn.id, status: 'inProgress', items: [] } });
      runTurn(t, turn, text);
      return undefined;
    }
    case 'turn/interrupt': {
      const turn = turns.get(params.turnId);
      if (turn) turn.interrupted = true;
      return answer({});
    }
    default:
      return write({
        id: msg.id,
        error: { code: -32601, message: `unknown method ${msg.method}` },
      });
  }
}

readline
  .createInterface({ input: process.stdin, crlfDelay: Infinity })
  .on('line', (line) => {
    if (line.trim() === '') return;
    const msg = JSON.parse(line);
    if (typeof msg.method === 'string' && 'id' in msg) handle(msg);
    else if (!('method' in msg) && waitingApprovals.has(msg.id)) {
      waitingApprovals.get(msg.id)(msg.result);
      waitingApprovals.delete(msg.id);
    }
  })
  .on('close', () => process.exit(0));
