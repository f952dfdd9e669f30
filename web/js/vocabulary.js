// What the page says about turns, approvals and providers, decided from the agent's messages
// alone: no DOM here, so that every rule can be checked outside the browser.

export const str = (x) => (typeof x === 'string' ? x : '');
const isObject = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);

const PROVIDERS = {
  codex: 'Codex',
  claude: 'Claude Code',
  gemini: 'Gemini CLI',
  opencode: 'OpenCode',
  kimi: 'Kimi CLI',
};

/** The provider's name as people know it; unknown names are shown as they are. */
export function providerLabel(name) {
  return PROVIDERS[name] ?? (str(name) || 'provider unknown');
}

/** A reason on one line, for "failed: <reason>". */
const sentence = (text) => text.trim().replace(/\s+/g, ' ');

/**
 * How a turn ended, in the page's one vocabulary: {state, text} with state "completed",
 * "interrupted" or "failed" and text "completed", "interrupted" or "failed: <reason>".
 * Reads the turn record when the provider gives one ({"turn": {"status", "error"}}), else maps
 * the provider's own status text ("exit status: 0", "200 OK", "spawn error: …", …).
 */
export function turnOutcome(params) {
  const turn = isObject(params?.turn) ? params.turn : {};
  const status = str(turn.status) || str(params?.status);
  const reason = str(turn.error?.message) || str(params?.error?.message);
  const failed = (why) => ({ state: 'failed', text: why ? `failed: ${sentence(why)}` : 'failed' });
  const lower = status.toLowerCase();
  if (lower === 'completed' || lower === 'success' || lower === 'exit status: 0') {
    return reason ? failed(reason) : { state: 'completed', text: 'completed' };
  }
  if (
    lower === 'interrupted' ||
    lower === 'cancelled' ||
    lower === 'canceled' ||
    lower === 'aborted'
  ) {
    return { state: 'interrupted', text: 'interrupted' };
  }
  if (lower === 'failed') return failed(reason);
  const http = /^(\d{3})\b\s*(.*)$/.exec(status);
  if (http) {
    const code = Number(http[1]);
    if (code >= 200 && code < 300) return { state: 'completed', text: 'completed' };
    return failed(`the server answered ${code}${http[2] ? ` ${http[2]}` : ''}`);
  }
  const exit = /^exit status: (-?\d+)$/.exec(status);
  if (exit) return failed(`the program exited with status ${exit[1]}`);
  const signal = /^signal: (\d+)(?: \((\w+)\))?/.exec(status);
  if (signal) return failed(`the program was stopped by ${signal[2] ?? `signal ${signal[1]}`}`);
  const spawn = /^spawn error: (.*)$/s.exec(status);
  if (spawn) return failed(`the program could not start: ${spawn[1]}`);
  if (status === '') return reason ? failed(reason) : { state: 'completed', text: 'completed' };
  return failed(reason || status);
}

/** Text of a "userMessage" item's content. */
export function userText(item) {
  if (typeof item?.text === 'string') return item.text;
  const content = Array.isArray(item?.content) ? item.content : [];
  return content
    .map((c) => str(c?.text))
    .filter((t) => t !== '')
    .join('\n');
}

/** A thread row of "thread/list" as {id, title}: its name, first prompt, else its id. */
export function threadRow(row) {
  const id = str(row?.id) || str(row?.threadId);
  const title = [row?.name, row?.title, row?.preview]
    .map(str)
    .find((t) => t.trim() !== '' && t !== id);
  return { id, title: title ? title.trim().split('\n')[0].slice(0, 80) : 'Untitled conversation' };
}

/** The decisions every provider understands, labelled alike. */
const ALLOW_ONCE = { label: 'Allow once', decision: 'accept', tone: 'allow' };
const ALLOW_SESSION = {
  label: 'Allow for this session',
  decision: 'acceptForSession',
  tone: 'allow',
};
const DENY = { label: 'Deny', decision: 'decline', tone: 'deny' };
const DENY_STOP = { label: 'Deny and stop the turn', decision: 'cancel', tone: 'deny' };

/** Codex's older approval vocabulary (execCommandApproval, applyPatchApproval). */
const LEGACY = [
  { label: 'Allow once', decision: 'approved', tone: 'allow' },
  { label: 'Allow for this session', decision: 'approved_for_session', tone: 'allow' },
  { label: 'Deny', decision: 'denied', tone: 'deny' },
  { label: 'Deny and stop the turn', decision: 'abort', tone: 'deny' },
];

/** One of the decisions Codex offers ("availableDecisions"), with its label. */
function codexChoice(decision) {
  const simple = {
    accept: ALLOW_ONCE,
    acceptForSession: ALLOW_SESSION,
    decline: DENY,
    cancel: DENY_STOP,
  };
  if (typeof decision === 'string')
    return simple[decision] ?? { label: decision, decision, tone: 'allow' };
  if (!isObject(decision)) return null;
  const rule = decision.acceptWithExecpolicyAmendment?.execpolicy_amendment;
  if (Array.isArray(rule)) {
    return {
      label: `Always allow commands starting with “${rule.map(str).join(' ')}”`,
      decision,
      tone: 'allow',
    };
  }
  const network = decision.applyNetworkPolicyAmendment?.network_policy_amendment;
  if (isObject(network)) {
    const allow = network.action !== 'deny';
    return {
      label: `${allow ? 'Always allow' : 'Never allow'} network access to ${str(network.host)}`,
      decision,
      tone: allow ? 'allow' : 'deny',
    };
  }
  const key = Object.keys(decision)[0] ?? 'choice';
  return { label: key.replace(/([A-Z])/g, ' $1').toLowerCase(), decision, tone: 'allow' };
}

const commandText = (command) =>
  Array.isArray(command) ? command.map(str).join(' ') : str(command);

/** The command of a Codex command item or request as a person would type it: the parsed
 * commands when the app-server gives them (not the shell wrapper around them). */
export function shownCommand(record) {
  const actions = Array.isArray(record?.commandActions) ? record.commandActions : [];
  const parsed = actions.map((a) => str(a?.command)).filter((c) => c !== '');
  return parsed.length ? parsed.join('\n') : commandText(record?.command);
}

/** Shell tools by provider, and file-writing tools, by lower-case name. */
const SHELL_TOOLS = new Set([
  'bash',
  'shell',
  'run_shell_command',
  'exec_command',
  'execute',
  'run',
]);
const EDIT_TOOLS = new Set([
  'edit',
  'write',
  'multiedit',
  'write_file',
  'replace',
  'patch',
  'apply_patch',
  'notebookedit',
  'str_replace_editor',
]);

/** A unified diff for a file edit given as old and new text. */
export function editDiff(path, oldText, newText) {
  const lines = (t) => (t === '' ? [] : t.replace(/\n$/, '').split('\n'));
  const before = lines(str(oldText));
  const after = lines(str(newText));
  const name = str(path) || 'file';
  const head = [
    `--- ${before.length ? `a/${name}` : '/dev/null'}`,
    `+++ b/${name}`,
    `@@ -${before.length ? 1 : 0},${before.length} +${after.length ? 1 : 0},${after.length} @@`,
  ];
  return [...head, ...before.map((l) => `-${l}`), ...after.map((l) => `+${l}`)].join('\n') + '\n';
}

/** What a tool use of a conversation provider asks for: a command, a file change or another tool. */
function toolRequest(tool, input) {
  const name = str(tool);
  const lower = name.toLowerCase();
  const args = isObject(input) ? input : {};
  if (SHELL_TOOLS.has(lower) || (typeof args.command === 'string' && lower.includes('bash'))) {
    return {
      kind: 'command',
      title: 'Run this command?',
      command: commandText(args.command ?? args.cmd),
      cwd: str(args.cwd) || str(args.workdir) || str(args.dir_path),
      reason: str(args.description),
    };
  }
  if (EDIT_TOOLS.has(lower)) {
    const path =
      str(args.file_path) || str(args.filePath) || str(args.path) || str(args.absolute_path);
    const diff =
      typeof args.diff === 'string'
        ? args.diff
        : typeof args.content === 'string'
          ? editDiff(path, '', args.content)
          : editDiff(
              path,
              args.old_string ?? args.oldString ?? args.old_str,
              args.new_string ?? args.newString ?? args.new_str,
            );
    return { kind: 'files', title: 'Apply these file changes?', path, diff };
  }
  return { kind: 'tool', title: `Allow ${name || 'this tool'}?`, input: args };
}

/**
 * What an approval request says, for its card: {title, command, cwd, reason, path, diff, input,
 * choices}. `items` finds the item a request is about (Codex names it by "itemId").
 */
export function describeApproval(method, params, items = () => null) {
  const p = isObject(params) ? params : {};
  if (method === 'item/commandExecution/requestApproval') {
    // The decisions the app-server offers, in its order; without a list, the usual ones.
    let choices = Array.isArray(p.availableDecisions)
      ? p.availableDecisions.map(codexChoice).filter(Boolean)
      : [];
    if (choices.length === 0) {
      const amendment = Array.isArray(p.proposedExecpolicyAmendment)
        ? p.proposedExecpolicyAmendment
        : [];
      choices = [
        ALLOW_ONCE,
        ALLOW_SESSION,
        ...(amendment.length
          ? [codexChoice({ acceptWithExecpolicyAmendment: { execpolicy_amendment: amendment } })]
          : []),
        DENY,
        DENY_STOP,
      ];
    }
    const item = items(str(p.itemId));
    return {
      kind: 'command',
      title: 'Run this command?',
      command: shownCommand(p) || shownCommand(item),
      cwd: str(p.cwd) || str(item?.cwd),
      reason: str(p.reason),
      choices,
    };
  }
  if (method === 'item/fileChange/requestApproval') {
    const item = items(str(p.itemId));
    const changes = Array.isArray(item?.changes) ? item.changes : [];
    const offered = Array.isArray(p.availableDecisions)
      ? p.availableDecisions.map(codexChoice).filter(Boolean)
      : [];
    return {
      kind: 'files',
      title: 'Apply these file changes?',
      reason: str(p.reason),
      path: changes.map((c) => str(c?.path)).join(', '),
      diff: changes.map((c) => str(c?.diff)).join('\n'),
      choices: offered.length ? offered : [ALLOW_ONCE, ALLOW_SESSION, DENY, DENY_STOP],
    };
  }
  if (method === 'execCommandApproval') {
    return {
      kind: 'command',
      title: 'Run this command?',
      command: commandText(p.command),
      cwd: str(p.cwd),
      reason: str(p.reason),
      choices: LEGACY,
    };
  }
  if (method === 'applyPatchApproval') {
    const changes = isObject(p.fileChanges) ? p.fileChanges : {};
    return {
      kind: 'files',
      title: 'Apply these file changes?',
      reason: str(p.reason),
      path: Object.keys(changes).join(', '),
      diff: Object.values(changes)
        .map((c) => str(c?.unified_diff) || str(c?.content))
        .join('\n'),
      choices: LEGACY,
    };
  }
  if (method === 'claude/approval') {
    const args = isObject(p.arguments) ? p.arguments : {};
    return {
      ...toolRequest(args.tool_name ?? args.toolName, args.input),
      choices: [ALLOW_ONCE, ALLOW_SESSION, DENY],
    };
  }
  if (method === 'opencode/permission') {
    const perm = isObject(p.permission) ? p.permission : isObject(p.event) ? p.event : p;
    const type = str(perm.permission) || str(perm.type) || str(perm.tool);
    const meta = isObject(perm.metadata) ? perm.metadata : {};
    const patterns = Array.isArray(perm.patterns)
      ? perm.patterns.map(str)
      : perm.pattern !== undefined
        ? [commandText(perm.pattern)]
        : [];
    const request = toolRequest(type, {
      ...meta,
      command: meta.command ?? (type === 'bash' ? patterns.join(' ') : undefined),
    });
    if (request.kind === 'tool')
      request.input = {
        ...(str(perm.title) ? { title: perm.title } : {}),
        ...meta,
        ...(patterns.length ? { patterns } : {}),
      };
    return {
      ...request,
      reason: str(perm.title) && request.kind !== 'tool' ? perm.title : request.reason,
      choices: [ALLOW_ONCE, ALLOW_SESSION, DENY],
    };
  }
  if (method === 'kimi/approval') {
    const req = isObject(p.request) ? p.request : {};
    const choices = [ALLOW_ONCE, ALLOW_SESSION, DENY];
    // The worker shows what it asks for in display blocks: a shell command, or a diff.
    const display = Array.isArray(req.display) ? req.display.filter(isObject) : [];
    const shell = display.find((d) => d.type === 'shell' && typeof d.command === 'string');
    if (shell) {
      return {
        kind: 'command',
        title: 'Run this command?',
        command: shell.command,
        cwd: str(shell.cwd),
        choices,
      };
    }
    const diff = display.find((d) => d.type === 'diff');
    if (diff) {
      return {
        kind: 'files',
        title: 'Apply these file changes?',
        path: str(diff.path),
        diff:
          typeof diff.diff === 'string'
            ? diff.diff
            : editDiff(diff.path, diff.old_text, diff.new_text),
        reason: str(req.description),
        choices,
      };
    }
    const what = str(req.action) || str(req.sender) || 'this action';
    return {
      kind: 'tool',
      title: `Allow ${what}?`,
      reason: str(req.description),
      input: Object.fromEntries(
        Object.entries(req).filter(
          ([k]) => !['id', 'tool_call_id', 'action', 'description', 'display'].includes(k),
        ),
      ),
      choices,
    };
  }
  return {
    kind: 'tool',
    title: 'The assistant asks for permission',
    input: p,
    choices: [ALLOW_ONCE, ALLOW_SESSION, DENY],
  };
}

/** The words shown after an approval was answered. */
export function answeredText(choice) {
  if (choice.tone === 'deny')
    return choice.decision === 'cancel' || choice.decision === 'abort'
      ? 'Denied; the turn stops'
      : 'Denied';
  if (choice.label.startsWith('Always allow ')) {
    return `Always allowed: ${choice.label.slice('Always allow '.length)}`;
  }
  return choice.decision === 'acceptForSession' || choice.decision === 'approved_for_session'
    ? 'Allowed for this session'
    : 'Allowed once';
}

/** An "error" notification of Codex, or a "<provider>/error", in words. */
export function errorText(params) {
  const error = isObject(params?.error) ? params.error : {};
  const message = str(error.message) || str(params?.message) || 'something went wrong';
  const details = str(error.additionalDetails);
  const retry = params?.willRetry === true ? ' (retrying)' : '';
  return `${message}${details && details !== message ? `: ${details}` : ''}${retry}`;
}

/** Compact one-line text of a tool's input: "key: value, …" with long values cut. */
export function inputSummary(input) {
  if (!isObject(input))
    return typeof input === 'string' ? input : input == null ? '' : JSON.stringify(input);
  return Object.entries(input)
    .filter(([, v]) => v !== null && v !== undefined && v !== '')
    .map(([k, v]) => {
      const text = typeof v === 'string' ? v : JSON.stringify(v);
      return `${k}: ${text.length > 200 ? `${text.slice(0, 200)}…` : text}`;
    })
    .join('\n');
}
