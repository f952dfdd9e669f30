// The conversation's items as the page draws them: the user's and the assistant's messages,
// reasoning (folded), commands with their output, file changes as diffs and other tools as
// compact cards. Every provider's output arrives in the same item vocabulary; an item is drawn
// when it starts and redrawn as its pieces and its final form arrive.

import { el, fill, markdown } from './dom.js';
import { parseDiff, unifiedTable } from './files.js';
import { inputSummary, shownCommand, str, userText } from './vocabulary.js';

/** Output longer than this many lines starts folded. */
const OPEN_LINES = 12;
/** Characters of a tool's output kept on the page; the rest is named, not drawn. */
const MAX_OUTPUT = 200000;

const cut = (text) =>
  text.length > MAX_OUTPUT
    ? `${text.slice(0, MAX_OUTPUT)}\n… ${text.length - MAX_OUTPUT} more characters not shown`
    : text;

/** A folded block of raw details: the item as the agent sent it. */
function allDetails(value) {
  return el(
    'details',
    { class: 'raw' },
    el('summary', {}, 'All details'),
    el('pre', {}, JSON.stringify(value, null, 2)),
  );
}

/** Output text in a fold that is open while short. */
function outputBlock(text, label = 'Output') {
  const lines = text === '' ? 0 : text.split('\n').length;
  const fold = el(
    'details',
    { class: 'output', open: lines <= OPEN_LINES ? 'open' : null },
    el('summary', {}, `${label} (${lines} line${lines === 1 ? '' : 's'})`),
    el('pre', {}, cut(text)),
  );
  return fold;
}

/** A diff drawn as tables, or the text itself when it does not parse as a diff. */
export function diffView(text) {
  let files = [];
  try {
    files = parseDiff(text);
  } catch {
    files = [];
  }
  if (files.length === 0 || files.every((f) => f.blocks.length === 0)) {
    return text.trim() === '' ? null : el('pre', { class: 'diff-text' }, cut(text));
  }
  return el(
    'div',
    { class: 'diff-inline' },
    ...files.flatMap((file) => [
      el(
        'div',
        { class: 'diff-file' },
        file.name,
        ' ',
        el('span', { class: 'add' }, `+${file.added}`),
        ' ',
        el('span', { class: 'del' }, `-${file.deleted}`),
      ),
      ...file.blocks.map(unifiedTable),
    ]),
  );
}

const STATUS_WORDS = {
  inProgress: 'running',
  completed: 'done',
  failed: 'failed',
  declined: 'denied',
};

function statusChip(item) {
  const status = str(item.status);
  let text = STATUS_WORDS[status] ?? status;
  if (typeof item.exitCode === 'number' && status !== 'inProgress') {
    text = item.exitCode === 0 ? 'exit 0' : `exit ${item.exitCode}`;
  }
  if (item.success === false && status !== 'inProgress') text = 'failed';
  const bad =
    status === 'failed' ||
    status === 'declined' ||
    (typeof item.exitCode === 'number' && item.exitCode !== 0) ||
    item.success === false;
  return text
    ? el('span', { class: `chip ${bad ? 'bad' : status === 'inProgress' ? 'busy' : 'ok'}` }, text)
    : null;
}

/** The text of a generic tool's result. */
function toolOutput(item) {
  if (Array.isArray(item.contentItems)) {
    return item.contentItems.map((c) => str(c?.text) || (c?.imageUrl ? '[image]' : '')).join('\n');
  }
  const result = item.result;
  if (Array.isArray(result?.content)) return result.content.map((c) => str(c?.text)).join('\n');
  if (typeof result === 'string') return result;
  if (item.error?.message) return str(item.error.message);
  return result == null ? '' : JSON.stringify(result, null, 2);
}

/** A card of one tool use: a head line, details and output. */
function card(kind, item, head, ...body) {
  return el(
    'div',
    { class: `msg tool ${kind}`, 'data-item': str(item.id), 'data-type': str(item.type) },
    el('div', { class: 'tool-head' }, ...head, statusChip(item)),
    ...body,
    allDetails(item),
  );
}

/** The element of one item in its current state; null for items the page does not show. */
export function renderItem(item) {
  const type = str(item?.type);
  switch (type) {
    case 'userMessage':
      return el(
        'div',
        { class: 'msg user', 'data-item': str(item.id) },
        el('div', { class: 'text' }, userText(item)),
      );
    case 'agentMessage':
    case 'plan': {
      const body = el('div', { class: 'text markdown' });
      fill(body, markdown(str(item.text)));
      return el('div', { class: 'msg assistant', 'data-item': str(item.id) }, body);
    }
    case 'reasoning': {
      const text = [...(item.summary ?? []), ...(item.content ?? [])].map(str).join('\n\n');
      return el(
        'details',
        { class: 'msg reasoning', 'data-item': str(item.id) },
        el('summary', {}, 'Thinking'),
        el('div', { class: 'text markdown' }, markdown(text)),
      );
    }
    case 'commandExecution': {
      const output = str(item.aggregatedOutput);
      return card(
        'command',
        item,
        [el('code', { class: 'command' }, `$ ${shownCommand(item)}`)],
        str(item.cwd) ? el('div', { class: 'note' }, `in ${item.cwd}`) : null,
        output !== '' ? outputBlock(output) : null,
      );
    }
    case 'fileChange': {
      const changes = Array.isArray(item.changes) ? item.changes : [];
      const verb = (c) =>
        ({ add: 'Added', delete: 'Deleted' })[str(c?.kind?.type) || str(c?.kind)] ?? 'Edited';
      return card(
        'files',
        item,
        [
          el(
            'span',
            {},
            changes.length === 1
              ? `${verb(changes[0])} ${str(changes[0]?.path)}`
              : `Changed ${changes.length} files`,
          ),
        ],
        ...changes.map((c) =>
          el(
            'div',
            { class: 'change' },
            changes.length === 1
              ? null
              : el('div', { class: 'note' }, `${verb(c)} ${str(c?.path)}`),
            diffView(str(c?.diff)),
          ),
        ),
      );
    }
    case 'webSearch':
      return card('tool', item, [
        el('span', {}, 'Searched the web: '),
        el('q', {}, str(item.query)),
      ]);
    case 'mcpToolCall':
    case 'dynamicToolCall':
    case 'collabAgentToolCall': {
      const tool = [str(item.server), str(item.tool)].filter((t) => t !== '').join(' / ') || 'tool';
      const args = inputSummary(item.arguments);
      const output = toolOutput(item);
      return card(
        'tool',
        item,
        [el('span', { class: 'tool-name' }, tool)],
        args ? el('pre', { class: 'args' }, args) : null,
        output !== '' ? outputBlock(output, 'Result') : null,
      );
    }
    case 'imageView':
      return card('tool', item, [el('span', {}, `Viewed image ${str(item.path)}`)]);
    case 'contextCompaction':
      return el(
        'div',
        { class: 'msg note', 'data-item': str(item.id) },
        'Earlier conversation was summarised',
      );
    case 'enteredReviewMode':
    case 'exitedReviewMode':
      return el(
        'div',
        { class: 'msg note', 'data-item': str(item.id) },
        type === 'enteredReviewMode' ? 'Review started' : 'Review finished',
      );
    default:
      return null;
  }
}

/**
 * The items of one conversation on the page, by id: drawn when they start, grown by their
 * deltas (redrawn at most once per frame) and replaced by their final form.
 */
export class ItemViews {
  constructor(container, onChange) {
    this.container = container;
    this.onChange = onChange;
    this.items = new Map(); // id -> {item, node, pending}
  }

  clear() {
    this.items.clear();
  }

  get(id) {
    return this.items.get(id)?.item ?? null;
  }

  /** Draws `item` (new, or replacing what was drawn for its id); `before` places a new one. */
  show(item, before = null) {
    const id = str(item?.id);
    const node = renderItem(item);
    const entry = this.items.get(id);
    if (entry) {
      entry.item = item;
      if (node) {
        // Folds the reader opened or closed stay as they were.
        const old = entry.node;
        if (old?.matches('details')) node.open = old.open;
        const fold = old?.querySelector('details.output');
        const fresh = node.querySelector('details.output');
        if (fold && fresh) fresh.open = fold.open;
        if (old) old.replaceWith(node);
        else this.container.append(node);
        entry.node = node;
      }
    } else {
      if (node) this.container.insertBefore(node, before);
      this.items.set(id, { item, node, pending: false });
    }
    this.onChange();
    return node;
  }

  /** Adds `delta` to the text member `field` of item `id` (made as `type` when new). */
  append(id, type, field, delta) {
    let entry = this.items.get(id);
    if (!entry) {
      const item = { id, type, [field]: type === 'reasoning' ? [] : '' };
      if (type === 'commandExecution') Object.assign(item, { command: '', status: 'inProgress' });
      this.show(item);
      entry = this.items.get(id);
    }
    const item = entry.item;
    if (Array.isArray(item[field])) {
      if (item[field].length === 0) item[field].push('');
      item[field][item[field].length - 1] += delta;
    } else {
      item[field] = str(item[field]) + delta;
    }
    if (entry.pending) return;
    entry.pending = true;
    requestAnimationFrame(() => {
      entry.pending = false;
      this.show(entry.item);
    });
  }

  /**
   * Moves the drawing of the item `id` names to the end, so that it follows what was drawn
   * before it: the item of that id, or one whose id ends with ":" and it (a provider's tool id
   * inside the agent's item id).
   */
  moveToEnd(id) {
    let entry = id ? this.items.get(id) : undefined;
    if (!entry && id) {
      for (const [key, candidate] of this.items) {
        if (key.endsWith(`:${id}`)) entry = candidate;
      }
    }
    if (entry?.node) this.container.append(entry.node);
    return Boolean(entry?.node);
  }

  /** Moves the latest tool use still running to the end (see moveToEnd); false when none is. */
  moveRunningToolToEnd() {
    const tools = new Set(['commandExecution', 'fileChange', 'mcpToolCall', 'dynamicToolCall']);
    let last = null;
    for (const entry of this.items.values()) {
      if (tools.has(str(entry.item?.type)) && str(entry.item?.status) === 'inProgress')
        last = entry;
    }
    if (last?.node) this.container.append(last.node);
    return Boolean(last?.node);
  }
}
