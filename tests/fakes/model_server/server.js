#!/usr/bin/env node
// A mock model server for the real provider programs the tests drive. It answers every POST
// whose path ends in "/responses" (the Codex app-server) with a streamed Responses API reply,
// every POST whose path ends in "/chat/completions" (OpenCode
// through an OpenAI-compatible provider) with a streamed Chat Completions reply, "/models" with
// an empty list and everything else with 404. Startup and request lines on standard output as
// in mock_http.js.
//
// A Responses request is answered by what its input ends with:
//   - a tool's output ("function_call_output"): the text "tool said: " + that output;
//   - user text holding "[hang]": one text delta, then nothing until the client goes away;
//   - user text holding "[bash:<command>]" (when the request offers the "exec_command" tool): a
//     call of "exec_command" running <command> outside the sandbox, which asks for approval;
//   - user text holding "[count:<n>:<ms>]": the numbered words "w0001 w0002 … w<n>", one delta
//     each, one every <ms> milliseconds (a long reply streamed at a known pace);
//   - anything else: one assistant message with the reply text, one delta per word.
//
// A chat request carrying tools is a conversation turn, answered by what its last message asks:
//   - a "tool" message (a tool's result): the text "tool said: " + that result;
//   - user text holding "[fail]": HTTP 400 with an OpenAI error body "mock model failure";
//   - user text holding "[hang]": one text delta, then nothing until the client goes away;
//   - user text holding "[bash:<command>]": a call of the tool "bash" running <command>;
//   - anything else: the reply text, one delta per word.
// A chat request without tools (a title or summary the program asks for) gets the first line of
// its last user message, so that a conversation is titled by its first prompt.
//
// Options (environment):
//   MODEL_SERVER_TEXT   the assistant's reply text, streamed as one delta per word
//                       (default "Hello from the mock model.")
'use strict';

const { serve, pathOf, sendJson, startEventStream, pieces, keepStreaming } = require('./mock_http');

const replyText = process.env.MODEL_SERVER_TEXT || 'Hello from the mock model.';
let responseCounter = 0;

function sse(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify(Object.assign({ type }, data))}\n\n`);
}

// The text of a Responses input item (a message's text parts, or a tool's output).
function inputText(item) {
  if (!item) return '';
  if (item.type === 'function_call_output') {
    const out = item.output;
    return typeof out === 'string'
      ? out
      : contentText(out && out.content !== undefined ? out.content : out);
  }
  return contentText(item.content);
}

// The usage record of a completed response.
function responseUsage(outputTokens) {
  return {
    input_tokens: 10,
    input_tokens_details: { cached_tokens: 0 },
    output_tokens: outputTokens,
    output_tokens_details: { reasoning_tokens: 0 },
    total_tokens: 10 + outputTokens,
  };
}

// A reply that calls "exec_command" with `command`, asking to run it outside the sandbox.
function streamCommandCall(res, base, command) {
  const call = {
    type: 'function_call',
    id: `fc_mock_${responseCounter}`,
    call_id: `call_mock_${responseCounter}`,
    name: 'exec_command',
    status: 'completed',
    arguments: JSON.stringify({
      cmd: command,
      sandbox_permissions: 'require_escalated',
      justification: 'Run the command the user asked for',
      prefix_rule: command.split(/\s+/).slice(0, 1),
    }),
  };
  sse(res, 'response.output_item.added', {
    sequence_number: 1,
    output_index: 0,
    item: Object.assign({}, call, { status: 'in_progress' }),
  });
  sse(res, 'response.output_item.done', { sequence_number: 2, output_index: 0, item: call });
  sse(res, 'response.completed', {
    sequence_number: 3,
    response: Object.assign({ status: 'completed', output: [call] }, base, {
      usage: responseUsage(1),
    }),
  });
  res.end();
}

function streamResponse(res, body) {
  responseCounter += 1;
  const responseId = `resp_mock_${responseCounter}`;
  const itemId = `msg_mock_${responseCounter}`;
  startEventStream(res);
  const base = {
    id: responseId,
    object: 'response',
    created_at: Math.floor(Date.now() / 1000),
    model: 'mock-model',
  };
  sse(res, 'response.created', {
    sequence_number: 0,
    response: Object.assign({ status: 'in_progress', output: [] }, base),
  });
  const input = body && Array.isArray(body.input) ? body.input : [];
  const last = input[input.length - 1];
  const text = inputText(last);
  const offersShell =
    body && Array.isArray(body.tools) && body.tools.some((t) => t && t.name === 'exec_command');
  const bash = /\[bash:([^\]]*)\]/.exec(text);
  if (last && last.type !== 'function_call_output' && bash && offersShell) {
    streamCommandCall(res, base, bash[1]);
    return;
  }
  sse(res, 'response.output_item.added', {
    sequence_number: 1,
    output_index: 0,
    item: { type: 'message', id: itemId, role: 'assistant', status: 'in_progress', content: [] },
  });
  if (last && last.type !== 'function_call_output' && text.includes('[hang]')) {
    sse(res, 'response.output_text.delta', {
      sequence_number: 2,
      item_id: itemId,
      output_index: 0,
      content_index: 0,
      delta: 'Thinking',
    });
    return;
  }
  const count = /\[count:(\d+):(\d+)\]/.exec(text);
  const tool = last && last.type === 'function_call_output';
  if (!tool && count) {
    const words = numberedWords(Number(count[1]));
    let next = 0;
    keepStreaming(
      res,
      Number(count[2]),
      Infinity,
      () => {
        textDelta(res, itemId, next + 2, words[next]);
        next += 1;
        return next < words.length;
      },
      () => finishMessage(res, base, itemId, words, words.length + 2),
    );
    return;
  }
  const words = pieces(tool ? `tool said: ${text.trim()}` : replyText);
  words.forEach((delta, i) => textDelta(res, itemId, i + 2, delta));
  finishMessage(res, base, itemId, words, words.length + 2);
}

// "w0001 w0002 … w<n>" as its pieces.
function numberedWords(n) {
  return Array.from(
    { length: n },
    (_, i) => `w${String(i + 1).padStart(4, '0')}${i + 1 < n ? ' ' : ''}`,
  );
}

function textDelta(res, itemId, seq, delta) {
  sse(res, 'response.output_text.delta', {
    sequence_number: seq,
    item_id: itemId,
    output_index: 0,
    content_index: 0,
    delta,
  });
}

// The end of a streamed assistant message whose deltas were `words`.
function finishMessage(res, base, itemId, words, firstSeq) {
  const reply = words.join('');
  let seq = firstSeq;
  const message = {
    type: 'message',
    id: itemId,
    role: 'assistant',
    status: 'completed',
    content: [{ type: 'output_text', text: reply, annotations: [] }],
  };
  sse(res, 'response.output_item.done', { sequence_number: seq++, output_index: 0, item: message });
  sse(res, 'response.completed', {
    sequence_number: seq++,
    response: Object.assign({ status: 'completed', output: [message] }, base, {
      usage: responseUsage(words.length),
    }),
  });
  res.end();
}

// The text of a chat message's content: a string, or the text parts of an array.
function contentText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((part) => (part && typeof part.text === 'string' ? part.text : '')).join('');
}

function chatChunk(res, delta, finishReason, extra) {
  const chunk = Object.assign(
    {
      id: `chatcmpl_mock_${responseCounter}`,
      object: 'chat.completion.chunk',
      created: Math.floor(Date.now() / 1000),
      model: 'mock-model',
      choices: [{ index: 0, delta, finish_reason: finishReason }],
    },
    extra,
  );
  res.write(`data: ${JSON.stringify(chunk)}\n\n`);
}

function chatUsage(outputTokens) {
  return {
    usage: { prompt_tokens: 10, completion_tokens: outputTokens, total_tokens: 10 + outputTokens },
  };
}

function streamChatText(res, text) {
  const words = pieces(text);
  chatChunk(res, { role: 'assistant', content: '' }, null);
  for (const piece of words) chatChunk(res, { content: piece }, null);
  chatChunk(res, {}, 'stop', chatUsage(words.length));
  res.end('data: [DONE]\n\n');
}

// The title a program gets for a conversation: the first line of the last user message (the
// conversation's text comes last in a title request).
function titleFor(messages) {
  const user = messages.filter((m) => m && m.role === 'user').map((m) => contentText(m.content));
  const line = (user.length ? user[user.length - 1] : '').trim().split('\n')[0];
  return line || 'Mock title';
}

function answerChat(req, res, body) {
  responseCounter += 1;
  const messages = body && Array.isArray(body.messages) ? body.messages : [];
  const last = messages[messages.length - 1] || {};
  const text = contentText(last.content);
  const isTurn = body && Array.isArray(body.tools) && body.tools.length > 0;
  if (isTurn && last.role === 'user' && text.includes('[fail]')) {
    sendJson(res, 400, { error: { message: 'mock model failure', type: 'invalid_request_error' } });
    return;
  }
  startEventStream(res);
  if (!isTurn) {
    streamChatText(res, titleFor(messages));
  } else if (last.role === 'tool') {
    streamChatText(res, `tool said: ${text.trim()}`);
  } else if (text.includes('[hang]')) {
    chatChunk(res, { role: 'assistant', content: 'Thinking' }, null);
  } else {
    const bash = /\[bash:([^\]]*)\]/.exec(text);
    if (bash) {
      const call = {
        index: 0,
        id: `call_mock_${responseCounter}`,
        type: 'function',
        function: {
          name: 'bash',
          arguments: JSON.stringify({ command: bash[1], description: 'Runs the command' }),
        },
      };
      chatChunk(res, { role: 'assistant', content: null, tool_calls: [call] }, null);
      chatChunk(res, {}, 'tool_calls', chatUsage(1));
      res.end('data: [DONE]\n\n');
    } else {
      streamChatText(res, replyText);
    }
  }
}

serve((req, res, body) => {
  const path = pathOf(req);
  if (req.method === 'POST' && path.endsWith('/responses')) {
    streamResponse(res, body);
  } else if (req.method === 'POST' && path.endsWith('/chat/completions')) {
    answerChat(req, res, body);
  } else if (req.method === 'GET' && path.endsWith('/models')) {
    sendJson(res, 200, { object: 'list', data: [], models: [] });
  } else {
    sendJson(res, 404, { error: { message: `no route for ${req.method} ${path}` } });
  }
});
