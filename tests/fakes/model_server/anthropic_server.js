#!/usr/bin/env node
// A mock of the Anthropic Messages API for the real Claude Code CLI: POST "/v1/messages"
// answers with one assistant text message, streamed as server-sent events when the request
// asks for a stream and as one JSON message otherwise; "/v1/messages/count_tokens" counts 10
// tokens; everything else is 404. Startup and request lines on standard output as in
// mock_http.js.
//
// A last user message whose text contains "[slow]" gets a reply that starts at once and then
// only pings every 200 ms for up to 60 s, so that a turn can be interrupted mid-answer.
//
// A request that offers the "Bash" tool and whose last user message contains "[bash] " gets
// a tool use of Bash whose command is the rest of that message's text, and one whose last user
// message holds "[call:<tool> <JSON object>]" a tool use of <tool> with that input; once the
// last user message carries a tool result, the reply is the text "Tool finished: " followed
// by the result's text. A later prompt of the same conversation is answered as usual.
//
// Options (environment):
//   MODEL_SERVER_TEXT   the assistant's reply text, streamed as one delta per word
//                       (default "Hello from the mock model.")
'use strict';

const { serve, pathOf, sendJson, startEventStream, pieces, keepStreaming } = require('./mock_http');

const replyText = process.env.MODEL_SERVER_TEXT || 'Hello from the mock model.';
let counter = 0;

/// Every text of the last user message: a string content or its text blocks.
function lastUserText(body) {
  const messages = (body && Array.isArray(body.messages) && body.messages) || [];
  const last = [...messages].reverse().find((m) => m && m.role === 'user');
  if (!last) return '';
  if (typeof last.content === 'string') return last.content;
  if (!Array.isArray(last.content)) return '';
  return last.content.map((b) => (b && typeof b.text === 'string' ? b.text : '')).join('\n');
}

/// The blocks of a message's content (a string content is one text block).
function blocks(message) {
  if (!message) return [];
  if (typeof message.content === 'string') return [{ type: 'text', text: message.content }];
  return Array.isArray(message.content)
    ? message.content.filter((b) => b && typeof b === 'object')
    : [];
}

/// The text of a tool result block.
function resultText(block) {
  if (typeof block.content === 'string') return block.content;
  return blocks(block)
    .map((b) => (typeof b.text === 'string' ? b.text : ''))
    .join('\n');
}

/// What the reply to a tool-offering request is: {name, input} for a tool use, {text} after
/// a tool result, or null for an ordinary reply.
function toolPlan(body) {
  const tools = (body && Array.isArray(body.tools) && body.tools) || [];
  if (!tools.some((t) => t && t.name === 'Bash')) return null;
  const messages = (Array.isArray(body.messages) ? body.messages : []).filter(
    (m) => m && m.role === 'user',
  );
  const lastBlocks = blocks(messages[messages.length - 1]);
  const result = lastBlocks.find((b) => b.type === 'tool_result');
  if (result) return { text: `Tool finished: ${resultText(result)}` };
  const text = lastBlocks.map((b) => (typeof b.text === 'string' ? b.text : '')).join('\n');
  const call = /\[call:(\w+) (\{.*\})\]/s.exec(text);
  if (call) return { name: call[1], input: JSON.parse(call[2]) };
  const at = text.indexOf('[bash] ');
  if (at < 0) return null;
  return {
    name: 'Bash',
    input: { command: text.slice(at + '[bash] '.length), description: 'Run the requested command' },
  };
}

function event(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify(Object.assign({ type }, data))}\n\n`);
}

function usage(output) {
  return {
    input_tokens: 10,
    output_tokens: output,
    cache_creation_input_tokens: 0,
    cache_read_input_tokens: 0,
  };
}

/// Streams one use of the tool `name` with `input`.
function streamToolUse(res, model, name, input) {
  counter += 1;
  startEventStream(res);
  event(res, 'message_start', {
    message: {
      id: `msg_mock_${counter}`,
      type: 'message',
      role: 'assistant',
      model,
      content: [],
      stop_reason: null,
      stop_sequence: null,
      usage: usage(1),
    },
  });
  event(res, 'content_block_start', {
    index: 0,
    content_block: { type: 'tool_use', id: `toolu_mock_${counter}`, name, input: {} },
  });
  event(res, 'content_block_delta', {
    index: 0,
    delta: { type: 'input_json_delta', partial_json: JSON.stringify(input) },
  });
  event(res, 'content_block_stop', { index: 0 });
  event(res, 'message_delta', {
    delta: { stop_reason: 'tool_use', stop_sequence: null },
    usage: usage(5),
  });
  event(res, 'message_stop', {});
  res.end();
}

function streamMessage(res, model, slow, text = replyText) {
  counter += 1;
  startEventStream(res);
  const words = pieces(text);
  event(res, 'message_start', {
    message: {
      id: `msg_mock_${counter}`,
      type: 'message',
      role: 'assistant',
      model,
      content: [],
      stop_reason: null,
      stop_sequence: null,
      usage: usage(1),
    },
  });
  event(res, 'content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
  const finish = () => {
    event(res, 'content_block_stop', { index: 0 });
    event(res, 'message_delta', {
      delta: { stop_reason: 'end_turn', stop_sequence: null },
      usage: usage(words.length),
    });
    event(res, 'message_stop', {});
    res.end();
  };
  if (slow) {
    event(res, 'content_block_delta', { index: 0, delta: { type: 'text_delta', text: words[0] } });
    keepStreaming(res, 200, 60000, () => event(res, 'ping', {}), finish);
    return;
  }
  for (const text of words)
    event(res, 'content_block_delta', { index: 0, delta: { type: 'text_delta', text } });
  finish();
}

serve((req, res, body) => {
  const path = pathOf(req);
  const model = (body && body.model) || 'mock-model';
  if (req.method === 'POST' && path === '/v1/messages') {
    const slow = lastUserText(body).includes('[slow]');
    const plan = toolPlan(body);
    if (plan && plan.name !== undefined) {
      streamToolUse(res, model, plan.name, plan.input);
    } else if (body && body.stream) {
      streamMessage(res, model, slow, plan ? plan.text : replyText);
    } else {
      counter += 1;
      sendJson(res, 200, {
        id: `msg_mock_${counter}`,
        type: 'message',
        role: 'assistant',
        model,
        content: [{ type: 'text', text: replyText }],
        stop_reason: 'end_turn',
        stop_sequence: null,
        usage: usage(pieces(replyText).length),
      });
    }
  } else if (req.method === 'POST' && path === '/v1/messages/count_tokens') {
    sendJson(res, 200, { input_tokens: 10 });
  } else {
    sendJson(res, 404, {
      type: 'error',
      error: { type: 'not_found_error', message: `no route for ${req.method} ${path}` },
    });
  }
});
