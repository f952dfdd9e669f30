#!/usr/bin/env node
// A mock model server for the real Codex app-server: answers every POST whose path ends in
// "/responses" with a streamed Responses API reply carrying one assistant message, answers
// "/models" with an empty list and everything else with 404. Startup and request lines on
// standard output as in mock_http.js.
//
// Options (environment):
//   MODEL_SERVER_TEXT   the assistant's reply text, streamed as one delta per word
//                       (default "Hello from the mock model.")
'use strict';

const { serve, pathOf, sendJson, startEventStream, pieces } = require('./mock_http');

const replyText = process.env.MODEL_SERVER_TEXT || 'Hello from the mock model.';
let responseCounter = 0;

function sse(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify(Object.assign({ type }, data))}\n\n`);
}

function streamResponse(res) {
  responseCounter += 1;
  const responseId = `resp_mock_${responseCounter}`;
  const itemId = `msg_mock_${responseCounter}`;
  startEventStream(res);
  const base = { id: responseId, object: 'response', created_at: Math.floor(Date.now() / 1000), model: 'mock-model' };
  sse(res, 'response.created', { sequence_number: 0, response: Object.assign({ status: 'in_progress', output: [] }, base) });
  sse(res, 'response.output_item.added', {
    sequence_number: 1,
    output_index: 0,
    item: { type: 'message', id: itemId, role: 'assistant', status: 'in_progress', content: [] },
  });
  const words = pieces(replyText);
  let seq = 2;
  for (const delta of words) {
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
        output_tokens: words.length,
        output_tokens_details: { reasoning_tokens: 0 },
        total_tokens: 10 + words.length,
      },
    }),
  });
  res.end();
}

serve((req, res) => {
  const path = pathOf(req);
  if (req.method === 'POST' && path.endsWith('/responses')) {
    streamResponse(res);
  } else if (req.method === 'GET' && path.endsWith('/models')) {
    sendJson(res, 200, { object: 'list', data: [], models: [] });
  } else {
    sendJson(res, 404, { error: { message: `no route for ${req.method} ${path}` } });
  }
});
