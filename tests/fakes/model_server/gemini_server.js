#!/usr/bin/env node
// A mock of the Gemini API for the real Gemini CLI: POST "/v1beta/models/<model>:
// streamGenerateContent?alt=sse" answers with one model text reply as server-sent events,
// ":generateContent" with the same reply as one JSON response, ":countTokens" with 10 tokens;
// everything else is 404. Startup and request lines on standard output as in mock_http.js.
//
// A last user turn whose text contains "[slow]" gets a reply that starts at once and then
// stays open, silent, for up to 60 s, so that a turn can be interrupted mid-answer; one
// whose text contains "[refuse]" gets a 400 INVALID_ARGUMENT error, which the CLI does not
// retry.
//
// Tool calls: a last user turn whose text holds "[bash:<command>]" gets a call of the tool
// "run_shell_command" running <command>, and one holding "[call:<tool> <JSON object>]" a call
// of <tool> with those arguments; a last user turn that carries a function response (a tool's
// result) gets the text "tool said: " followed by the response's "output" text (or the response
// as JSON when it has none).
//
// Options (environment):
//   MODEL_SERVER_TEXT   the model's reply text, streamed as one chunk per word
//                       (default "Hello from the mock model.")
'use strict';

const { serve, pathOf, sendJson, startEventStream, pieces, keepStreaming } = require('./mock_http');

const replyText = process.env.MODEL_SERVER_TEXT || 'Hello from the mock model.';

/// Every text part of the last user turn.
function lastUserText(body) {
  const contents = (body && Array.isArray(body.contents) && body.contents) || [];
  const last = [...contents].reverse().find((c) => c && c.role === 'user');
  if (!last || !Array.isArray(last.parts)) return '';
  return last.parts.map((p) => (p && typeof p.text === 'string' ? p.text : '')).join('\n');
}

function usage(output) {
  return { promptTokenCount: 10, candidatesTokenCount: output, totalTokenCount: 10 + output };
}

function chunk(text, last, output) {
  const candidate = { content: { parts: [{ text }], role: 'model' }, index: 0 };
  if (last) candidate.finishReason = 'STOP';
  const value = { candidates: [candidate] };
  if (last) value.usageMetadata = usage(output);
  return value;
}

/// The function responses of the last user turn.
function lastFunctionResponses(body) {
  const contents = (body && Array.isArray(body.contents) && body.contents) || [];
  const last = contents[contents.length - 1];
  if (!last || last.role !== 'user' || !Array.isArray(last.parts)) return [];
  return last.parts.filter((p) => p && p.functionResponse).map((p) => p.functionResponse);
}

/// A function response as text: its "output" when that is text, else the response as JSON.
function toolOutputText(response) {
  return response && typeof response.output === 'string'
    ? response.output.trim()
    : JSON.stringify(response);
}

/// The tool call a text asks for: {name, args}, or null.
function toolCallOf(text) {
  const bash = /\[bash:([^\]]*)\]/.exec(text);
  if (bash)
    return {
      name: 'run_shell_command',
      args: { command: bash[1], description: 'Runs the command' },
    };
  const call = /\[call:(\w+) (\{.*\})\]/s.exec(text);
  if (call) return { name: call[1], args: JSON.parse(call[2]) };
  return null;
}

function streamCall(res, call) {
  startEventStream(res);
  const candidate = {
    content: { parts: [{ functionCall: call }], role: 'model' },
    index: 0,
    finishReason: 'STOP',
  };
  res.write(
    `data: ${JSON.stringify({ candidates: [candidate], usageMetadata: usage(1) })}\r\n\r\n`,
  );
  res.end();
}

function streamReply(res, slow, text = replyText) {
  startEventStream(res);
  const words = pieces(text);
  const send = (value) => res.write(`data: ${JSON.stringify(value)}\r\n\r\n`);
  const finish = () => {
    send(chunk('', true, words.length));
    res.end();
  };
  if (slow) {
    send(chunk(words[0], false));
    keepStreaming(res, 200, 60000, () => true, finish);
    return;
  }
  words.forEach((text, i) => send(chunk(text, i === words.length - 1, words.length)));
  res.end();
}

serve((req, res, body) => {
  const path = pathOf(req);
  const action = path.slice(path.lastIndexOf(':') + 1);
  const text = lastUserText(body);
  if (req.method === 'POST' && text.includes('[refuse]')) {
    sendJson(res, 400, {
      error: { code: 400, message: 'refused by the mock', status: 'INVALID_ARGUMENT' },
    });
  } else if (
    req.method === 'POST' &&
    path.startsWith('/v1beta/models/') &&
    action === 'streamGenerateContent'
  ) {
    const responses = lastFunctionResponses(body);
    const call = responses.length ? null : toolCallOf(text);
    if (responses.length)
      streamReply(res, false, `tool said: ${toolOutputText(responses[0].response)}`);
    else if (call) streamCall(res, call);
    else streamReply(res, text.includes('[slow]'));
  } else if (
    req.method === 'POST' &&
    path.startsWith('/v1beta/models/') &&
    action === 'generateContent'
  ) {
    sendJson(res, 200, chunk(replyText, true, pieces(replyText).length));
  } else if (
    req.method === 'POST' &&
    path.startsWith('/v1beta/models/') &&
    action === 'countTokens'
  ) {
    sendJson(res, 200, { totalTokens: 10 });
  } else {
    sendJson(res, 404, {
      error: { code: 404, message: `no route for ${req.method} ${path}`, status: 'NOT_FOUND' },
    });
  }
});
