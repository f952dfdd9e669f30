// Threads and turns in the Codex app-server vocabulary, with the conversation adapters' shared
// events ("turn/started", "<provider>/stream", "<provider>/error", "turn/completed") shown too.

import { $, el, fill, markdown } from './dom.js';

const str = (x) => (typeof x === 'string' ? x : '');

const SILENT_TYPES = new Set(['init', 'system', 'result', 'user', 'sleeping']);

/**
 * Readable text of one "<provider>/stream" piece ('' when it carries none for the reader):
 * assistant text of JSON lines (whole messages or deltas), tool uses as one line, and lines
 * that are not JSON as they are. Standard error and bookkeeping lines are left out.
 */
function streamText(params) {
  if (params.stream === 'stderr') return '';
  const json = params.json;
  if (json === null || typeof json !== 'object' || Array.isArray(json)) {
    return str(params.raw) === '' ? '' : `${str(params.raw)}\n`;
  }
  const type = str(json.type);
  if (SILENT_TYPES.has(type) || json.role === 'user') return '';
  const tool = (name) => `\n\n*tool: ${name}*\n\n`;
  if (type === 'tool_use') return tool(str(json.tool_name) || str(json.name));
  const content = json.message?.content ?? json.content;
  let text = '';
  if (Array.isArray(content)) {
    text = content.map((c) => (c?.type === 'tool_use' ? tool(str(c.name)) : str(c?.text))).join('');
  } else {
    text = [json.text, content, json.delta?.text, json.part?.text]
      .find((t) => typeof t === 'string' && t !== '') ?? '';
  }
  if (text === '') return '';
  return json.delta === true ? text : `${text}\n\n`;
}

/** Decisions each provider's permission requests understand, by request method. */
const DECISIONS = {
  'claude/approval': ['approve', 'always', 'deny'],
  'kimi/approval': ['approve', 'always', 'reject'],
  'opencode/permission': ['once', 'always', 'reject'],
};

/** The decisions a server request offers: from its params when it lists them, else by method. */
function decisionsOf(method, params) {
  for (const key of ['availableDecisions', 'decisions', 'options']) {
    const list = params?.[key];
    if (Array.isArray(list) && list.every((d) => typeof d === 'string') && list.length > 0) {
      return list;
    }
  }
  if (method in DECISIONS) return DECISIONS[method];
  if (method.endsWith('/approval') || method.endsWith('/permission')) return ['approve', 'deny'];
  return ['accept', 'acceptForSession', 'decline', 'cancel'];
}

export class Conversation {
  constructor(connection, callbacks) {
    this.connection = connection;
    this.callbacks = callbacks;
    this.threadId = null;
    this.turnId = null;
    this.bubbles = new Map();
    this.messages = $('messages');
  }

  // ----- threads -----

  async listThreads() {
    const result = await this.connection.request('thread/list', {});
    const rows = Array.isArray(result?.data) ? result.data
      : Array.isArray(result?.threads) ? result.threads : [];
    const threads = rows.map((t) => ({
      id: str(t.id) || str(t.threadId),
      title: str(t.preview) || str(t.title) || str(t.id) || str(t.threadId),
    })).filter((t) => t.id !== '');
    fill($('thread-list'), ...threads.map((t) => {
      const button = el('button', { type: 'button', 'data-thread': t.id }, t.title);
      button.addEventListener('click', () => this.openThread(t.id, t.title));
      return el('li', { class: t.id === this.threadId ? 'current' : null }, button);
    }));
    if (threads.length === 0) fill($('thread-list'), el('li', { class: 'note' }, 'No threads yet.'));
    return threads;
  }

  async newThread() {
    let id;
    try {
      const result = await this.connection.request('thread/start', {});
      id = str(result?.thread?.id) || str(result?.threadId);
    } catch {
      // Adapters that take the caller's thread ids create the thread on first use.
    }
    if (!id) {
      id = `th-${Date.now().toString(36)}-${crypto.getRandomValues(new Uint32Array(1))[0].toString(36)}`;
    }
    await this.openThread(id, 'New thread');
  }

  async openThread(id, title) {
    this.threadId = id;
    this.turnId = null;
    this.bubbles.clear();
    fill(this.messages);
    $('thread-title').textContent = title || id;
    $('thread-title').title = id;
    this.setTurnState('');
    this.callbacks.onThreadOpened(id);
    const resumed = await this.connection.request('thread/resume', { threadId: id });
    this.showHistory(resumed?.thread?.turns ?? resumed?.turns);
    $('prompt').disabled = false;
    $('send').disabled = false;
    for (const li of $('thread-list').children) {
      li.classList.toggle('current', li.firstChild?.dataset?.thread === id);
    }
  }

  showHistory(turns) {
    if (!Array.isArray(turns)) return;
    for (const turn of turns) {
      for (const item of Array.isArray(turn?.items) ? turn.items : []) {
        const type = str(item?.type).toLowerCase();
        if (type === 'usermessage') {
          const text = str(item.text) ||
            (Array.isArray(item.content) ? item.content.map((c) => str(c?.text)).join('\n') : '');
          this.addUser(text);
        } else if (type === 'agentmessage') {
          this.bubble(`history:${str(item.id)}`).set(str(item.text));
        }
      }
    }
  }

  // ----- turns -----

  async send(text) {
    if (!this.threadId || text.trim() === '') return;
    if (this.messages.childElementCount === 0) $('thread-title').textContent = text.slice(0, 60);
    this.addUser(text);
    this.setTurnState('starting…', 'running');
    try {
      const result = await this.connection.request('turn/start', {
        threadId: this.threadId,
        input: [{ type: 'text', text }],
      });
      this.turnId = str(result?.turn?.id) || str(result?.turnId) || this.turnId;
      if (this.turnId) this.setTurnState('running', 'running');
    } catch (error) {
      this.addNote(`The turn did not start: ${error.message}`, 'error');
      this.setTurnState('');
    }
  }

  async interrupt() {
    if (!this.threadId || !this.turnId) return;
    try {
      const result = await this.connection.request('turn/interrupt',
        { threadId: this.threadId, turnId: this.turnId });
      if (result?.ok === false) this.addNote(`Interrupt: ${str(result.warning)}`, 'note');
    } catch (error) {
      this.addNote(`Interrupt failed: ${error.message}`, 'error');
    }
  }

  setTurnState(text, state = '') {
    $('turn-state').textContent = text;
    $('turn-state').dataset.state = state;
    $('interrupt').disabled = state !== 'running';
  }

  // ----- rendering -----

  addUser(text) {
    this.messages.append(el('div', { class: 'msg user' }, el('div', { class: 'text' }, text)));
    this.scroll();
  }

  addNote(text, kind = 'note') {
    this.messages.append(el('div', { class: `msg ${kind}` }, text));
    this.scroll();
  }

  /** The assistant bubble of `key`, created on first use; its Markdown is redrawn per frame. */
  bubble(key) {
    let b = this.bubbles.get(key);
    if (b) return b;
    const body = el('div', { class: 'text markdown' });
    const node = el('div', { class: 'msg assistant', 'data-item': key }, body);
    this.messages.append(node);
    let text = '';
    let queued = false;
    const draw = () => {
      queued = false;
      fill(body, markdown(text));
      this.scroll();
    };
    b = {
      node,
      append(piece) { text += piece; if (!queued) { queued = true; requestAnimationFrame(draw); } },
      set(full) { text = full; draw(); },
    };
    this.bubbles.set(key, b);
    return b;
  }

  scroll() {
    this.messages.scrollTop = this.messages.scrollHeight;
  }

  // ----- events -----

  /** Shows one provider event; events of other threads are left out. */
  onEvent(event) {
    const kind = str(event?.kind);
    const payload = event?.payload ?? {};
    const method = str(payload.method);
    const params = payload.params ?? {};
    if (kind === 'server_request') {
      this.showApproval(payload);
      return;
    }
    if (kind === 'codex_exit') {
      this.addNote(`The provider ended: ${str(event.status)}`, 'error');
      return;
    }
    if (kind !== 'notify') return;
    const threadId = str(params.threadId);
    if (threadId && threadId !== this.threadId) return;
    const turnId = str(params.turnId) || str(params.turn?.id);

    if (method === 'turn/started') {
      if (turnId) this.turnId = turnId;
      this.setTurnState('running', 'running');
    } else if (method === 'item/agentMessage/delta') {
      this.bubble(`${turnId}:${str(params.itemId)}`).append(str(params.delta));
    } else if (method === 'item/completed') {
      const item = params.item ?? {};
      if (str(item.type).toLowerCase() === 'agentmessage' && str(item.text).trim() !== '') {
        this.bubble(`${turnId}:${str(item.id)}`).set(str(item.text));
      }
    } else if (method === 'turn/completed') {
      const status = str(params.turn?.status) || str(params.status) || 'completed';
      this.addNote(`Turn ended: ${status}`, 'turn-end');
      this.setTurnState(status, status === 'completed' ? 'done' : 'stopped');
      this.turnId = null;
      this.callbacks.onTurnCompleted?.();
    } else if (method.endsWith('/stream')) {
      const text = streamText(params);
      if (text) this.bubble(`${turnId}:stream`).append(text);
    } else if (method.endsWith('/error') || method === 'error') {
      this.addNote(str(params.message) || JSON.stringify(params), 'error');
    }
  }

  showApproval(payload) {
    const method = str(payload.method);
    const params = payload.params ?? {};
    const threadId = str(params.threadId);
    // A request of another thread is shown too: the provider waits for it either way.
    const elsewhere = threadId && threadId !== this.threadId ? ` (thread ${threadId})` : '';
    const details = [];
    for (const key of ['command', 'cwd', 'reason', 'toolName', 'tool_name', 'arguments', 'path']) {
      const value = params[key];
      if (value === undefined || value === null || value === '') continue;
      details.push(el('dt', {}, key),
        el('dd', {}, typeof value === 'string' ? value : JSON.stringify(value)));
    }
    const raw = el('details', {}, el('summary', {}, 'All details'),
      el('pre', {}, JSON.stringify(params, null, 2)));
    const buttons = el('div', { class: 'decisions' });
    const card = el('div', { class: 'msg approval', 'data-request': String(payload.id) },
      el('div', { class: 'approval-title' }, `Permission requested: ${method}${elsewhere}`),
      el('dl', {}, ...details), raw, buttons);
    for (const decision of decisionsOf(method, params)) {
      const button = el('button', { type: 'button', 'data-decision': decision }, decision);
      button.addEventListener('click', async () => {
        for (const b of buttons.querySelectorAll('button')) b.disabled = true;
        try {
          await this.connection.respond(payload.id, { decision });
          card.classList.add('answered');
          button.classList.add('chosen');
          buttons.append(el('span', { class: 'note' }, `Answered: ${decision}`));
        } catch (error) {
          for (const b of buttons.querySelectorAll('button')) b.disabled = false;
          buttons.append(el('span', { class: 'error' }, error.message));
        }
      });
      buttons.append(button);
    }
    this.messages.append(card);
    this.scroll();
  }
}
