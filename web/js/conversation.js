// Threads and turns of one agent. Every provider speaks the app-server's item vocabulary
// ("item/started", "item/completed", deltas, "turn/started", "turn/completed"); a provider
// that only sends "<provider>/stream" lines is shown through a plain reading of them.

import { approvalCard } from './approvals.js';
import { $, el, fill, markdown } from './dom.js';
import { ItemViews } from './items.js';
import { errorText, providerLabel, str, threadRow, turnOutcome, userText } from './vocabulary.js';

const SILENT_TYPES = new Set(['init', 'system', 'result', 'user', 'sleeping']);

/**
 * Readable text of one "<provider>/stream" piece for providers that send no items ('' when it
 * carries nothing for the reader): assistant text of JSON lines, tool uses as one line, and
 * lines that are not JSON as they are. Standard error and bookkeeping lines are left out.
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
    text =
      [json.text, content, json.delta?.text, json.part?.text].find(
        (t) => typeof t === 'string' && t !== '',
      ) ?? '';
  }
  if (text === '') return '';
  return json.delta === true ? text : `${text}\n\n`;
}

/** The longest events wait for a history being loaded. */
const HISTORY_WAIT_MS = 10000;

/** Whether an error reply means the thread has no record yet (made, never used). */
const notStartedYet = (error) => /no rollout found|not found|unknown thread/i.test(error.message);

export class Conversation {
  /**
   * callbacks: onThreadOpened(id), onTurnCompleted(), onThreadsChanged(). `provider` is the
   * agent's provider name when known.
   */
  constructor(connection, callbacks) {
    this.connection = connection;
    this.callbacks = callbacks;
    this.provider = null;
    this.threadId = null;
    this.turnId = null;
    this.messages = $('messages');
    this.views = new ItemViews(this.messages, () => this.scroll());
    this.cards = new Map(); // request id -> approval card
    this.streamed = new Map(); // turn id -> bubble of a provider without items
    this.itemTurns = new Set(); // turns that sent items
    this.pendingUser = null; // the user's message drawn before the provider confirmed it
    this.opening = null;
    this.waitingEvents = null; // events that came while a history was loading, drawn after it
  }

  // ----- threads -----

  async listThreads() {
    const result = await this.connection.request('thread/list', {});
    const rows = Array.isArray(result?.data)
      ? result.data
      : Array.isArray(result?.threads)
        ? result.threads
        : [];
    const threads = rows.map(threadRow).filter((t) => t.id !== '');
    fill(
      $('thread-list'),
      ...threads.map((t) => {
        const button = el(
          'button',
          { type: 'button', 'data-thread': t.id, title: t.title },
          t.title,
        );
        button.addEventListener('click', () => this.openThread(t.id, t.title));
        return el('li', { class: t.id === this.threadId ? 'current' : null }, button);
      }),
    );
    if (threads.length === 0)
      fill($('thread-list'), el('li', { class: 'note' }, 'No conversations yet.'));
    const current = threads.find((t) => t.id === this.threadId);
    if (current && current.title !== 'Untitled conversation')
      $('thread-title').textContent = current.title;
    return threads;
  }

  /** Starts a thread (the provider's own when it makes them) and opens it. */
  async newThread() {
    let id;
    try {
      const result = await this.connection.request('thread/start', {});
      id = str(result?.thread?.id) || str(result?.threadId);
    } catch {
      // Providers that take the caller's thread ids make the thread on first use.
    }
    if (!id) {
      id = `th-${Date.now().toString(36)}-${crypto.getRandomValues(new Uint32Array(1))[0].toString(36)}`;
    }
    this.open(id, 'New conversation');
    this.callbacks.onThreadsChanged?.();
    return id;
  }

  /** Shows thread `id` with nothing in it yet. */
  open(id, title) {
    this.threadId = id;
    this.turnId = null;
    this.views.clear();
    this.cards.clear();
    this.streamed.clear();
    this.itemTurns.clear();
    this.pendingUser = null;
    fill(this.messages);
    $('thread-title').textContent = title || 'Untitled conversation';
    $('thread-title').title = id;
    this.setTurnState('');
    if (this.provider === 'gemini') this.noteNoMemory();
    for (const li of $('thread-list').children) {
      li.classList.toggle('current', li.firstChild?.dataset?.thread === id);
    }
    this.callbacks.onThreadOpened(id);
  }

  /** Opens an existing thread with its history. */
  async openThread(id, title) {
    this.open(id, title);
    const opening = Symbol(id);
    this.opening = opening;
    // What streams in meanwhile is drawn after the history, which comes before it (for ten
    // seconds at most: a history that does not come holds nothing up for longer).
    this.waitingEvents = this.waitingEvents ?? [];
    const flush = () => {
      const waiting = this.waitingEvents ?? [];
      this.waitingEvents = null;
      for (const event of waiting) this.onEvent(event);
    };
    const timer = setTimeout(flush, HISTORY_WAIT_MS);
    try {
      await this.loadHistory(id, opening);
    } finally {
      clearTimeout(timer);
      if (this.opening === opening) flush();
    }
  }

  async loadHistory(id, opening) {
    let resumed = null;
    try {
      resumed = await this.connection.request('thread/resume', { threadId: id });
    } catch (error) {
      if (this.opening !== opening) return;
      if (!notStartedYet(error))
        this.addNote(`The history could not be loaded: ${error.message}`, 'error');
      return;
    }
    if (this.opening !== opening) return;
    const thread = resumed?.thread ?? resumed ?? {};
    if (resumed?.memory === false && this.provider !== 'gemini') this.noteNoMemory();
    const name = [thread.name, thread.title, thread.preview]
      .map(str)
      .find((t) => t.trim() !== '' && t !== id);
    if (name) $('thread-title').textContent = name.split('\n')[0].slice(0, 80);
    this.showHistory(thread.turns ?? resumed?.turns);
  }

  noteNoMemory() {
    this.addNote(
      `${providerLabel(this.provider ?? 'gemini')} starts every message afresh: it does not ` +
        'remember the earlier messages of this conversation.',
      'memory',
    );
  }

  showHistory(turns) {
    if (!Array.isArray(turns)) return;
    for (const turn of turns) {
      for (const item of Array.isArray(turn?.items) ? turn.items : []) this.views.show(item);
      const status = str(turn?.status);
      if (status && status !== 'inProgress') this.addTurnEnd(turnOutcome({ turn }));
      if (status === 'inProgress') {
        this.turnId = str(turn.id);
        this.setTurnState('running', 'running');
      }
    }
  }

  // ----- turns -----

  async send(text) {
    if (text.trim() === '') return;
    if (!this.threadId) await this.newThread();
    const threadId = this.threadId;
    if (this.messages.querySelector('.msg.user') === null) {
      $('thread-title').textContent = text.trim().split('\n')[0].slice(0, 80);
    }
    const node = el('div', { class: 'msg user' }, el('div', { class: 'text' }, text));
    this.messages.append(node);
    this.pendingUser = { text, node };
    this.scroll();
    this.setTurnState('starting…', 'running');
    try {
      const result = await this.connection.request('turn/start', {
        threadId,
        input: [{ type: 'text', text }],
      });
      if (this.threadId !== threadId) return;
      this.turnId = str(result?.turn?.id) || str(result?.turnId) || this.turnId;
      if (this.turnId && $('turn-state').dataset.state === 'running')
        this.setTurnState('running', 'running');
    } catch (error) {
      this.addNote(`The message was not sent: ${error.message}`, 'error');
      this.setTurnState('');
    }
  }

  async interrupt() {
    if (!this.threadId || !this.turnId) return;
    try {
      const result = await this.connection.request('turn/interrupt', {
        threadId: this.threadId,
        turnId: this.turnId,
      });
      if (result?.ok === false) this.addNote('The turn had already ended.', 'note');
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

  addNote(text, kind = 'note') {
    this.messages.append(el('div', { class: `msg ${kind}` }, text));
    this.scroll();
  }

  addTurnEnd(outcome) {
    this.messages.append(
      el('div', { class: 'msg turn-end', 'data-outcome': outcome.state }, `Turn ${outcome.text}`),
    );
    this.scroll();
  }

  scroll() {
    this.messages.scrollTop = this.messages.scrollHeight;
  }

  /** Draws an item, taking the user's message already drawn for it when it is that one. */
  showItem(item, turnId) {
    if (turnId) this.itemTurns.add(turnId);
    if (
      str(item?.type) === 'userMessage' &&
      this.pendingUser &&
      !this.views.get(str(item.id)) &&
      userText(item).trim() === this.pendingUser.text.trim()
    ) {
      this.pendingUser.node.dataset.item = str(item.id);
      this.views.items.set(str(item.id), { item, node: this.pendingUser.node, pending: false });
      this.pendingUser = null;
      return;
    }
    this.views.show(item);
  }

  // ----- events -----

  /** Shows one provider event; events of other threads are left out, but for approvals. */
  onEvent(event) {
    if (this.waitingEvents) {
      this.waitingEvents.push(event);
      return;
    }
    const kind = str(event?.kind);
    const payload = event?.payload ?? {};
    const method = str(payload.method);
    const params = payload.params ?? {};
    if (kind === 'server_request') {
      this.showApproval(payload);
      return;
    }
    if (kind === 'codex_exit') {
      const outcome = turnOutcome({ status: str(event.status) });
      this.addNote(
        `${providerLabel(str(event.provider) || this.provider || 'codex')} stopped: ` +
          `${outcome.text.replace(/^failed: /, '')}`,
        'error',
      );
      return;
    }
    if (kind !== 'notify') return;
    const threadId = str(params.threadId) || str(params.thread?.id);
    if (threadId && threadId !== this.threadId) return;
    if (!threadId && method !== 'error') return;
    const turnId = str(params.turnId) || str(params.turn?.id);

    switch (method) {
      case 'turn/started':
        if (turnId) this.turnId = turnId;
        this.setTurnState('running', 'running');
        return;
      case 'item/started':
      case 'item/completed':
        if (params.item && typeof params.item === 'object') this.showItem(params.item, turnId);
        return;
      case 'item/agentMessage/delta':
        this.itemTurns.add(turnId);
        this.views.append(str(params.itemId), 'agentMessage', 'text', str(params.delta));
        return;
      case 'item/plan/delta':
        this.views.append(str(params.itemId), 'plan', 'text', str(params.delta));
        return;
      case 'item/reasoning/summaryTextDelta':
      case 'item/reasoning/textDelta':
        this.views.append(str(params.itemId), 'reasoning', 'content', str(params.delta));
        return;
      case 'item/commandExecution/outputDelta':
        this.views.append(
          str(params.itemId),
          'commandExecution',
          'aggregatedOutput',
          str(params.delta),
        );
        return;
      case 'turn/completed': {
        const outcome = turnOutcome(params);
        this.addTurnEnd(outcome);
        this.setTurnState(
          outcome.state === 'failed' ? 'failed' : outcome.text,
          outcome.state === 'completed'
            ? 'done'
            : outcome.state === 'failed'
              ? 'failed'
              : 'stopped',
        );
        this.turnId = null;
        this.pendingUser = null;
        this.callbacks.onTurnCompleted?.();
        return;
      }
      case 'thread/name/updated':
        if (str(params.threadName)) $('thread-title').textContent = str(params.threadName);
        return;
      case 'serverRequest/resolved':
        this.cards.get(String(params.requestId))?.resolved();
        return;
      case 'error':
        if (threadId || params.willRetry !== true)
          this.addNote(errorText(params), params.willRetry ? 'note' : 'error');
        return;
      default:
        break;
    }
    if (method.endsWith('/stream')) {
      if (this.itemTurns.has(turnId)) return;
      const text = streamText(params);
      if (!text) return;
      let bubble = this.streamed.get(turnId);
      if (!bubble) {
        bubble = {
          text: '',
          node: el('div', { class: 'msg assistant' }, el('div', { class: 'text markdown' })),
        };
        this.streamed.set(turnId, bubble);
        this.messages.append(bubble.node);
      }
      bubble.text += text;
      fill(bubble.node.firstChild, markdown(bubble.text));
      this.scroll();
    } else if (method.endsWith('/error')) {
      this.addNote(errorText(params), 'error');
    }
  }

  showApproval(payload) {
    const params = payload.params ?? {};
    const threadId = str(params.threadId);
    // A request of another thread is shown too: the provider waits for it either way.
    const elsewhere = threadId && threadId !== this.threadId ? 'in another conversation' : '';
    const card = approvalCard(payload, {
      respond: (answer) => this.connection.respond(payload.id, answer),
      items: (id) => this.views.get(id),
      elsewhere,
    });
    this.cards.set(String(payload.id), card);
    this.messages.append(card);
    // What the request is about follows the card, so that its outcome reads after the decision.
    // A provider that names the tool use by an id of its own is matched by the tool still
    // running: a tool waits for its approval.
    const about =
      str(params.itemId) ||
      str(params.arguments?.tool_use_id) ||
      str(params.toolUseId) ||
      str(params.event?.tool?.callID);
    if (!this.views.moveToEnd(about)) this.views.moveRunningToolToEnd();
    this.scroll();
  }
}
