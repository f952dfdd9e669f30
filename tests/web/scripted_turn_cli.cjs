#!/usr/bin/env node
// A stand-in for a provider CLI that runs once per turn and writes JSON lines (as gemini
// --output-format stream-json does with the prompt on standard input, or after --prompt): an
// init line, the answer as assistant message deltas 100 ms apart, a tool use and its result, a result line,
// one line on standard error, status 0.
'use strict';

const args = process.argv.slice(2);
const at = args.indexOf('--prompt');
const inline = args.find((a) => a.startsWith('--prompt='));
const prompt =
  inline !== undefined
    ? inline.slice('--prompt='.length)
    : at >= 0
      ? args[at + 1]
      : require('fs').readFileSync(0, 'utf8');
const line = (value) => process.stdout.write(JSON.stringify(value) + '\n');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

(async () => {
  line({ type: 'init', session_id: 'scripted', model: 'scripted' });
  line({ type: 'message', role: 'user', content: prompt });
  process.stderr.write('scripted cli: working\n');
  for (const piece of ['You said: ', `*${prompt}*`, '. Reading ', 'the `README`...']) {
    line({ type: 'message', role: 'assistant', content: piece, delta: true });
    await sleep(100);
  }
  line({
    type: 'tool_use',
    tool_name: 'read_file',
    tool_id: 'read-1',
    parameters: { path: 'README.md' },
  });
  line({ type: 'tool_result', tool_id: 'read-1', status: 'success', output: '# Demo' });
  line({ type: 'result', status: 'success', stats: { total_tokens: 3 } });
})();
