// The console's words for turns, approvals and threads, from each provider's messages.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  answeredText,
  describeApproval,
  editDiff,
  threadRow,
  turnOutcome,
} from '../../web/js/vocabulary.js';

test("every provider's turn endings come out as completed, interrupted or failed: <reason>", () => {
  const cases = [
    [{ turn: { status: 'completed' } }, 'completed'],
    [{ turn: { status: 'interrupted' } }, 'interrupted'],
    [
      { turn: { status: 'failed', error: { message: 'stream disconnected\nbefore completion' } } },
      'failed: stream disconnected before completion',
    ],
    [{ turn: { status: 'failed', error: null } }, 'failed'],
    [{ status: 'exit status: 0' }, 'completed'],
    [{ status: 'exit status: 2' }, 'failed: the program exited with status 2'],
    [{ status: 'signal: 9 (SIGKILL)' }, 'failed: the program was stopped by SIGKILL'],
    [{ status: 'interrupted' }, 'interrupted'],
    [{ status: '200 OK' }, 'completed'],
    [
      { status: '500 Internal Server Error' },
      'failed: the server answered 500 Internal Server Error',
    ],
    [
      { status: 'spawn error: No such file or directory' },
      'failed: the program could not start: No such file or directory',
    ],
    [{ status: 'exited: worker gone' }, 'failed: exited: worker gone'],
    [{}, 'completed'],
  ];
  for (const [params, text] of cases) {
    assert.equal(turnOutcome(params).text, text, JSON.stringify(params));
    assert.equal(turnOutcome(params).state, text.split(':')[0], JSON.stringify(params));
  }
});

test('approvals say what is asked in words and offer the same choices alike', () => {
  const labels = (what) => what.choices.map((c) => c.label);
  const shell = describeApproval('item/commandExecution/requestApproval', {
    itemId: 'i1',
    command: 'touch x',
    cwd: '/w',
    proposedExecpolicyAmendment: ['touch'],
  });
  assert.equal(shell.title, 'Run this command?');
  assert.deepEqual([shell.command, shell.cwd], ['touch x', '/w']);
  assert.deepEqual(labels(shell), [
    'Allow once',
    'Allow for this session',
    'Always allow commands starting with “touch”',
    'Deny',
    'Deny and stop the turn',
  ]);
  assert.deepEqual(shell.choices[2].decision, {
    acceptWithExecpolicyAmendment: { execpolicy_amendment: ['touch'] },
  });
  assert.equal(answeredText(shell.choices[2]), 'Always allowed: commands starting with “touch”');

  // The decisions the real app-server offers, in its order, an object among them.
  const offered = describeApproval('item/commandExecution/requestApproval', {
    command: "/bin/bash -lc 'touch m'",
    availableDecisions: [
      'accept',
      { acceptWithExecpolicyAmendment: { execpolicy_amendment: ['touch'] } },
      'cancel',
      {
        applyNetworkPolicyAmendment: {
          network_policy_amendment: { host: 'x.test', action: 'allow' },
        },
      },
    ],
  });
  assert.deepEqual(labels(offered), [
    'Allow once',
    'Always allow commands starting with “touch”',
    'Deny and stop the turn',
    'Always allow network access to x.test',
  ]);

  const patch = describeApproval('item/fileChange/requestApproval', { itemId: 'f1' }, (id) =>
    id === 'f1' ? { changes: [{ path: 'a.txt', diff: '@@ -1 +1 @@\n-a\n+b\n' }] } : null,
  );
  assert.equal(patch.title, 'Apply these file changes?');
  assert.equal(patch.path, 'a.txt');
  assert.match(patch.diff, /\+b/);

  const claude = describeApproval('claude/approval', {
    toolName: 'permission_prompt',
    arguments: { tool_name: 'Bash', input: { command: 'ls -la', description: 'List files' } },
  });
  assert.deepEqual(
    [claude.title, claude.command, claude.reason],
    ['Run this command?', 'ls -la', 'List files'],
  );
  assert.deepEqual(labels(claude), ['Allow once', 'Allow for this session', 'Deny']);
  assert.deepEqual(
    claude.choices.map((c) => c.decision),
    ['accept', 'acceptForSession', 'decline'],
  );

  const edit = describeApproval('claude/approval', {
    arguments: {
      tool_name: 'Edit',
      input: { file_path: 'n.txt', old_string: 'one', new_string: 'two' },
    },
  });
  assert.equal(edit.title, 'Apply these file changes?');
  assert.equal(edit.diff, editDiff('n.txt', 'one', 'two'));
  assert.match(edit.diff, /^--- a\/n.txt\n\+\+\+ b\/n.txt\n@@ -1,1 \+1,1 @@\n-one\n\+two\n$/);

  const tool = describeApproval('claude/approval', {
    arguments: { tool_name: 'WebFetch', input: { url: 'u' } },
  });
  assert.deepEqual([tool.title, tool.input], ['Allow WebFetch?', { url: 'u' }]);

  const opencode = describeApproval('opencode/permission', {
    permissionId: 'per_1',
    event: {
      id: 'per_1',
      permission: 'bash',
      patterns: ['touch y'],
      metadata: { command: 'touch y' },
    },
  });
  assert.deepEqual([opencode.title, opencode.command], ['Run this command?', 'touch y']);
  assert.deepEqual(labels(opencode), ['Allow once', 'Allow for this session', 'Deny']);

  const kimi = describeApproval('kimi/approval', {
    request: {
      id: 'a',
      sender: 'Shell',
      action: 'run command',
      description: 'Run command `rm -rf build`',
      display: [{ type: 'shell', language: 'bash', command: 'rm -rf build' }],
    },
  });
  assert.deepEqual([kimi.title, kimi.command], ['Run this command?', 'rm -rf build']);
  assert.deepEqual(labels(kimi), ['Allow once', 'Allow for this session', 'Deny']);
  const kimiTool = describeApproval('kimi/approval', {
    request: { id: 'b', sender: 'Web', action: 'fetch page', description: 'Fetch x.test' },
  });
  assert.deepEqual([kimiTool.title, kimiTool.reason], ['Allow fetch page?', 'Fetch x.test']);
});

test('threads are titled by their name or first prompt, never by a bare id when they have one', () => {
  assert.deepEqual(threadRow({ id: 't1', preview: 'fix the build\nand more' }), {
    id: 't1',
    title: 'fix the build',
  });
  assert.deepEqual(threadRow({ threadId: 'th-1', title: 'th-1' }), {
    id: 'th-1',
    title: 'Untitled conversation',
  });
  assert.deepEqual(threadRow({ id: 't2', name: 'Named', preview: 'p' }), {
    id: 't2',
    title: 'Named',
  });
});
