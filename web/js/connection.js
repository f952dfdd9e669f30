// One console WebSocket attached to an agent: requests sealed with the agent's pairing key,
// replies matched by id, provider events and relay messages handed to listeners.

import { AUTH_FAILED, deriveKey, open, parseEnvelope, seal } from './envelope.js';

/** Request ids start at a random point so that consoles sharing an agent rarely collide. */
function firstRequestId() {
  const words = crypto.getRandomValues(new Uint32Array(1));
  return (words[0] % 1_000_000) * 1_000_000 + 1;
}

export class AgentConnection {
  /**
   * listeners: onEvent(providerEvent, routing), onRelay(message), onState(state, detail),
   * onKeyRejected() when an envelope meant for this agent's consoles does not open.
   */
  constructor(pairing, listeners) {
    this.pairing = pairing;
    this.listeners = listeners;
    this.nextId = firstRequestId();
    this.pending = new Map();
    this.socket = null;
    this.closed = false;
    this.retryMs = 1000;
    this.inbox = Promise.resolve();
  }

  async start() {
    this.key = await deriveKey(this.pairing.pairingKey);
    this.connect();
  }

  connect() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const url = `${scheme}://${location.host}/api/relay?role=console&agentId=${encodeURIComponent(
      this.pairing.agentId,
    )}`;
    const socket = new WebSocket(url);
    this.socket = socket;
    this.listeners.onState('connecting');
    socket.addEventListener('open', () => {
      this.retryMs = 1000;
      this.listeners.onState('open');
    });
    // Frames are opened one after the other so that streamed pieces keep their order.
    socket.addEventListener('message', (event) => {
      this.inbox = this.inbox.then(() => this.receive(event.data)).catch((e) => console.error(e));
    });
    socket.addEventListener('close', () => {
      if (this.socket !== socket) return;
      for (const { reject } of this.pending.values()) reject(new Error('connection closed'));
      this.pending.clear();
      if (this.closed) return;
      this.listeners.onState('closed');
      setTimeout(() => this.connect(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 15000);
    });
  }

  close() {
    this.closed = true;
    this.socket?.close();
  }

  async receive(text) {
    let doc;
    try {
      doc = JSON.parse(text);
    } catch {
      return;
    }
    // Envelopes always have a "payload", which no relay message has: whatever else an agent
    // puts into its envelopes, they never pass for the relay's own messages.
    if (doc && typeof doc === 'object' && !('payload' in doc) && typeof doc.type === 'string') {
      this.listeners.onRelay(doc);
      return;
    }
    let opened;
    try {
      opened = await open(this.key, text);
    } catch (error) {
      // User-scope envelopes may come from the user's other agents; machine and session
      // scope come from the attached agent alone, so they prove the key wrong.
      const scope = (() => {
        try {
          return parseEnvelope(text).routing.scope;
        } catch {
          return null;
        }
      })();
      if (error.message === AUTH_FAILED && scope !== 'user') this.listeners.onKeyRejected();
      return;
    }
    this.listeners.onKeyAccepted?.();
    const value = opened.value;
    if (
      opened.event === 'rpc' &&
      value &&
      typeof value === 'object' &&
      'id' in value &&
      this.pending.has(value.id)
    ) {
      const { resolve, reject } = this.pending.get(value.id);
      this.pending.delete(value.id);
      if ('error' in value) reject(new Error(value.error?.message ?? JSON.stringify(value.error)));
      else resolve(value.result);
      return;
    }
    if (opened.event === 'codex') this.listeners.onEvent(value, opened.routing);
  }

  routing() {
    return { scope: 'machine', sessionId: null, machineId: this.pairing.machineId ?? '' };
  }

  async sendValue(value) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) {
      throw new Error('not connected to the relay');
    }
    this.socket.send(await seal(this.key, 'rpc', this.routing(), value));
  }

  /** Sends a request and resolves with its result (rejects with the agent's error message). */
  request(method, params = {}) {
    const id = this.nextId++;
    const reply = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.sendValue({ id, method, params }).catch((error) => {
      this.pending.get(id)?.reject(error);
      this.pending.delete(id);
    });
    return reply;
  }

  /** Answers a provider's server request. */
  respond(id, result) {
    return this.sendValue({ id, result });
  }
}
