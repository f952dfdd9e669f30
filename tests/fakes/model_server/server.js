#!/usr/bin/env node
// A mock model server for the real Codex app-server: answers every POST whose path ends in
// "/responses" with a streamed Responses API reply carrying one assistant message, answers
// "/models" with an empty list and everything else with 404. It listens on a loopback port
// chosen by the system and prints {"port": N} as its first line of standard output; every
// request it receives is printed afterwards as one JSON line {"method", "url", "body"}.
//
// Options (environment):
//   MODEL_SERVER_TEXT   the assistant's reply text, streamed as one delta per word
//                       (default "Hello from the mock model.")
'use strict';

const http = require('http');

const replyText = process.env.MODEL_SERVER_TEXT || 'Hello from the mock model.';
let responseCounter = 0;

function sse(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify(Object.assign({ type }, data))}\n\n`);
}

function streamResponse(res) {
  responseCounter += 1;
  const responseId = `resp_mock_${responseCounter}`;
  const itemId = `msg_mock_${responseCounter}`;
  res.writeHead(200, {
    'content-type': 'text/event-stream',
    'cache-control': 'no-cache',
    connection: 'keep-alive',
  });
  const base = { id: responseId, object: 'response', created_at: Math.floor(Date.now() / 1000), model: 'mock-model' };
  sse(res, 'response.created', { sequence_number: 0, response: Object.assign({ status: 'in_progress', output: [] }, base) });
  sse(res, 'response.output_item.added', {
    sequence_number: 1,
    output_index: 0,
    item: { type: 'message', id: itemId, role: 'assistant', status: 'in_progress', content: [] },
  });
  const pieces = replyText.match(/\S+\s*/g) || [replyText];
  let seq = 2;
  for (const delta of pieces) {
    sse(res, 'response.output_text.delta', { sequence_number: seq++, item_id: itemId, output_index: 0, content_index: 0, delta });
  }
  const message = {
    type: 'message',
    id: itemId,
    role: 'assistant',
    status: 'completed',
    content: [{ type: 'output_text', text: replyText, annotations: [] }],
  };
  sse(res, 'response.output_item.done', { sequence_number: seq++, output_index: 0, item: message });
  sse(res, 'response.completed', {
    sequence_number: seq++,
    response: Object.assign({ status: 'completed', output: [message] }, base, {
      usage: {
        input_tokens: 10,
        input_tokens_details: { cached_tokens: 0 },
        output_tokens: pieces.length,
        output_tokens_details: { reasoning_tokens: 0 },
        total_tokens: 10 + pieces.length,
      },
    }),
  });
  res.end();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    let body = text;
    try {
      body = text ? JSON.parse(text) : null;
    } catch (_) {
      // Kept as text.
    }
    const path = (req.url || '').split('?')[0];
    process.stdout.write(JSON.stringify({ method: req.method, url: req.url, body }) + '\n');
    if (req.method === 'POST' && path.endsWith('/responses')) {
      streamResponse(res);
    } else if (req.method === 'GET' && path.endsWith('/models')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: [], models: [] }));
    } else {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `no route for ${req.method} ${path}` } }));
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

// Ends with the parent: standard input closing (the test went away) stops the server.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
