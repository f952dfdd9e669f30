// One console WebSocket attached to an agent: requests sealed with the agent's pairing key,
// replies matched by id, provider events and relay messages handed to listeners.
//
// With an agent that speaks the session layer (docs/session-protocol.md) nothing is lost
// across reconnects: the console says hello on every connection, numbers its messages and
// keeps them until the agent acknowledges them, draws the agent's numbered messages once and
// in order, and says hello again when it sees that it missed some. Until a connection is
// welcomed its messages wait; an agent that does not answer the hello within a few seconds
// gets today's unnumbered messages on that connection.

import { AUTH_FAILED, deriveKey, open, parseEnvelope, seal } from './envelope.js';
import {
  DELIVER,
  EARLY,
  IncomingStream,
  isEpoch,
  isNumber,
  OTHER_EPOCH,
  OutgoingStream,
} from './session.js';

/** Request ids start at a random point so that consoles sharing an agent rarely collide. */
function firstRequestId() {
  const words = crypto.getRandomValues(new Uint32Array(1));
  return (words[0] % 1_000_000) * 1_000_000 + 1;
}

export const TOO_MANY_WAITING = 'too many requests waiting for the agent';
export const REPLY_LOST = 'the reply was lost while disconnected';

const TIMES = {
  welcomeMs: 3000, // a hello unanswered this long: the agent does not speak the session layer
  pingMs: 3000, // the agent silent this long is pinged
  deadMs: 10000, // the agent silent this long: the link is taken for dead
  ackMs: 250, // what was drawn is acknowledged this soon
  tickMs: 500,
};
const ACK_EVERY = 256;

export class AgentConnection {
  /**
   * listeners: onEvent(providerEvent, routing), onRelay(message), onState(state, detail) with
   * state "connecting", "open", "closed" or "agent-offline", onKeyRejected() when an envelope
   * meant for this agent's consoles does not open, onPending(count) with the number of
   * messages the agent has not acknowledged yet, onGap(restarted) when messages of the agent
   * were lost while disconnected. `times` overrides the session layer's timings (tests).
   */
  constructor(pairing, listeners, times = {}) {
    this.pairing = pairing;
    this.listeners = listeners;
    this.times = { ...TIMES, ...times };
    this.nextId = firstRequestId();
    this.pending = new Map(); // request id -> { resolve, reject, n }
    this.socket = null;
    this.closed = false;
    this.retryMs = 1000;
    this.inbox = Promise.resolve();
    // The session layer. `speaks`: an agent has welcomed this page; `welcomed` and `legacy`
    // describe the current connection.
    this.out = new OutgoingStream();
    this.incoming = new IncomingStream();
    this.speaks = false;
    this.welcomed = false;
    this.legacy = false;
    this.helloOut = false;
    this.held = []; // messages waiting for the connection's negotiation: { value, done, fail }
    this.sendChain = Promise.resolve();
    this.agentOffline = false;
    this.lastHeard = Date.now();
    this.pinged = false;
    this.undrawn = 0; // messages drawn since the last acknowledgement
    this.ackTimer = null;
    this.welcomeTimer = null;
    this.tick = null;
  }

  async start() {
    this.key = await deriveKey(this.pairing.pairingKey);
    this.tick = setInterval(() => this.watch(), this.times.tickMs);
    this.connect();
  }

  connect() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const url = `${scheme}://${location.host}/api/relay?role=console&agentId=${encodeURIComponent(
      this.pairing.agentId,
    )}`;
    const socket = new WebSocket(url);
    this.socket = socket;
    this.welcomed = false;
    this.legacy = false;
    this.listeners.onState('connecting');
    socket.addEventListener('open', () => {
      if (this.socket !== socket) return;
      this.retryMs = 1000;
      this.lastHeard = Date.now();
      this.pinged = false;
      this.sayHello();
      this.listeners.onState('open');
    });
    // Frames are opened one after the other so that streamed pieces keep their order.
    socket.addEventListener('message', (event) => {
      if (this.socket !== socket) return;
      this.inbox = this.inbox.then(() => this.receive(event.data)).catch((e) => console.error(e));
    });
    socket.addEventListener('close', () => {
      if (this.socket === socket) this.lost();
    });
  }

  /** The connection is over: what was not acknowledged waits for the next one. */
  lost() {
    this.socket = null;
    this.welcomed = false;
    this.helloOut = false;
    clearTimeout(this.welcomeTimer);
    if (!this.speaks) {
      for (const { reject } of this.pending.values()) reject(new Error('connection closed'));
      this.pending.clear();
      for (const { fail } of this.held) fail(new Error('connection closed'));
      this.held = [];
      this.notePending();
    }
    if (this.closed) return;
    this.listeners.onState('closed');
    setTimeout(() => this.connect(), this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, 15000);
  }

  close() {
    this.closed = true;
    clearInterval(this.tick);
    clearTimeout(this.welcomeTimer);
    clearTimeout(this.ackTimer);
    this.socket?.close();
  }

  /** Liveness: pings a silent agent, and leaves a connection on which it stays silent. */
  watch() {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN || !this.welcomed) return;
    const silent = Date.now() - this.lastHeard;
    if (silent >= this.times.deadMs) {
      if (this.agentOffline) return;
      // A half-open connection may take minutes to report its end: it is dropped now.
      const socket = this.socket;
      this.lost();
      socket.close();
      return;
    }
    if (silent >= this.times.pingMs && !this.pinged) {
      this.pinged = true;
      this.sendControl({ t: 'ping', c: this.out.consoleId, id: String(Date.now()) });
    }
  }

  // ----- receiving -----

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
      // With the session layer nothing the relay could not deliver is lost: requests wait for
      // the agent (the link state says it is offline), so its refusals are not passed on.
      const undelivered = doc.type === 'error' && doc.code === 'agent_offline';
      const kept = !this.legacy && (this.speaks || this.helloOut || this.welcomed);
      this.onRelay(doc);
      if (!(undelivered && kept)) this.listeners.onRelay(doc);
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
    if (opened.routing?.scope !== 'user') {
      this.lastHeard = Date.now();
      this.pinged = false;
    }
    if (opened.event === 'session') {
      this.onControl(value);
      return;
    }
    const mark = value && typeof value === 'object' ? value.zs : undefined;
    if (mark !== undefined) {
      delete value.zs;
      if (!this.judge(mark)) return;
    }
    this.deliver(opened, value);
  }

  /** Whether the agent's numbered message `mark` is the next one to draw. */
  judge(mark) {
    // A connection without the session layer draws what comes, as it comes.
    if (!this.welcomed && !this.helloOut) return true;
    if (!mark || typeof mark !== 'object' || !isEpoch(mark.e) || !isNumber(mark.n)) return false;
    if (!this.welcomed) return false; // the welcome's resend brings it again
    const verdict = this.incoming.arrive(mark.e, mark.n);
    if (verdict === DELIVER) {
      this.drawn();
      return true;
    }
    // Messages are missing before this one, or the agent restarted: ask where things stand.
    if (verdict === EARLY || (verdict === OTHER_EPOCH && !this.incoming.left.includes(mark.e))) {
      this.sayHello();
    }
    return false;
  }

  deliver(opened, value) {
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

  /** What the relay says of the agent: a hello waits for an agent that is offline. */
  onRelay(message) {
    const mine = (agent) => agent?.agentId === this.pairing.agentId;
    let online = null;
    if (message.type === 'hello' && Array.isArray(message.agents)) {
      const me = message.agents.find(mine);
      if (me) online = Boolean(me.online);
    } else if (message.type === 'presence' && mine(message.agent)) {
      online = Boolean(message.agent.online);
    } else if (message.type === 'error' && message.code === 'agent_offline') {
      online = false;
    }
    if (online === null) return;
    const was = this.agentOffline;
    this.agentOffline = !online;
    if (!online) {
      // Not a console that does not speak the session layer: the hello was not delivered.
      clearTimeout(this.welcomeTimer);
      this.helloOut = false;
      this.welcomed = false;
      this.listeners.onState('agent-offline');
    } else if (was) {
      this.lastHeard = Date.now();
      this.listeners.onState('open', 'agent');
      // The agent is back (maybe a new life of it): it hears where this console stands.
      if (!this.legacy && !this.helloOut) this.sayHello();
    }
  }

  onControl(message) {
    if (!message || typeof message !== 'object' || message.c !== this.out.consoleId) return;
    if (message.t === 'welcome') this.onWelcome(message);
    else if (message.t === 'ack') this.onAck(message);
    else if (message.t === 'pong') {
      // Messages drawn by other consoles' hellos may have passed this one by.
      if (this.welcomed && isNumber(message.last) && message.last > this.incoming.delivered) {
        this.sayHello();
      }
    }
  }

  onWelcome(message) {
    const { e, next, received, resume } = message;
    if (!isEpoch(e) || !isNumber(next) || next < 1 || !isNumber(received)) return;
    if (!['new', 'ok', 'gap'].includes(resume)) return;
    if (!this.helloOut) return; // an answer to a hello of an earlier connection
    const have = this.incoming.position();
    const from = resume === 'ok' && have ? have.n : next - 1;
    if (!this.incoming.begin(e, from)) return;
    clearTimeout(this.welcomeTimer);
    this.helloOut = false;
    this.welcomed = true;
    this.speaks = true;
    this.legacy = false;
    const restarted = have !== null && have.e !== e;
    if (resume === 'gap' || restarted) {
      // Replies to requests the agent had accepted may be among what was lost.
      for (const [id, request] of this.pending) {
        if (request.n !== undefined && request.n <= this.out.acked) {
          request.reject(new Error(REPLY_LOST));
          this.pending.delete(id);
        }
      }
      this.listeners.onGap?.(restarted);
    }
    this.resend(received);
    const held = this.held;
    this.held = [];
    for (const message of held) this.enqueue(message);
  }

  onAck(message) {
    if (message.e !== this.out.epoch || !isNumber(message.n)) return;
    if (message.resend === true) this.resend(message.n);
    else this.out.acknowledge(message.n);
    this.notePending();
  }

  /** Sends again, in order, everything after `received` that the agent has not acknowledged. */
  resend(received) {
    const texts = this.out.resendAfter(received);
    this.notePending();
    this.sendChain = this.sendChain.then(() => {
      for (const text of texts) this.socket?.send(text);
    });
  }

  /** One more message of the agent drawn: acknowledged soon, or at once after many. */
  drawn() {
    this.undrawn += 1;
    if (this.undrawn >= ACK_EVERY) {
      this.acknowledge();
    } else if (this.ackTimer === null) {
      this.ackTimer = setTimeout(() => this.acknowledge(), this.times.ackMs);
    }
  }

  acknowledge() {
    clearTimeout(this.ackTimer);
    this.ackTimer = null;
    this.undrawn = 0;
    const at = this.incoming.position();
    if (at) this.sendControl({ t: 'ack', c: this.out.consoleId, e: at.e, n: at.n });
  }

  // ----- sending -----

  routing() {
    return { scope: 'machine', sessionId: null, machineId: this.pairing.machineId ?? '' };
  }

  isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  /** Asks for the session layer on this connection, saying what this console has drawn. */
  sayHello() {
    if (!this.isOpen() || this.legacy) return;
    this.helloOut = true;
    this.welcomed = false;
    this.sendControl({
      t: 'hello',
      c: this.out.consoleId,
      e: this.out.epoch,
      first: this.out.first(),
      have: this.incoming.position(),
    });
    clearTimeout(this.welcomeTimer);
    const socket = this.socket;
    this.welcomeTimer = setTimeout(() => {
      if (this.socket !== socket || this.welcomed || this.agentOffline) return;
      // No welcome: an agent without the session layer. Today's messages on this connection.
      this.helloOut = false;
      this.legacy = true;
      const held = this.held;
      this.held = [];
      for (const message of held) this.enqueue(message);
    }, this.times.welcomeMs);
  }

  sendControl(message) {
    const socket = this.socket;
    if (!socket) return;
    seal(this.key, 'session', this.routing(), message)
      .then((text) => {
        if (socket.readyState === WebSocket.OPEN) socket.send(text);
      })
      .catch((e) => console.error(e));
  }

  /**
   * Sends `value` (a request or an answer), in the order of the calls. Resolves with its number
   * when it is numbered, with undefined when it went out unnumbered.
   */
  sendValue(value) {
    return new Promise((done, fail) => {
      const message = { value, done, fail };
      if (!this.speaks && this.isOpen() && this.helloOut) {
        this.held.push(message);
        this.notePending();
      } else if (this.speaks || this.isOpen()) {
        this.enqueue(message);
      } else {
        fail(new Error('not connected to the relay'));
      }
    });
  }

  /** Numbers (once welcomed by some agent), seals and sends `message` behind the others. */
  enqueue({ value, done, fail }) {
    const numbered = this.speaks && !this.legacy;
    if (numbered && !this.out.hasRoom(JSON.stringify(value).length * 2)) {
      fail(new Error(TOO_MANY_WAITING));
      return;
    }
    this.sendChain = this.sendChain.then(async () => {
      try {
        if (!numbered) {
          const socket = this.socket;
          if (!socket || socket.readyState !== WebSocket.OPEN) {
            throw new Error('not connected to the relay');
          }
          socket.send(await seal(this.key, 'rpc', this.routing(), value));
          done(undefined);
          return;
        }
        const mark = this.out.nextMark();
        const text = await seal(this.key, 'rpc', this.routing(), { ...value, zs: mark });
        this.out.keep(mark.n, text);
        this.notePending();
        if (this.welcomed && this.isOpen()) this.socket.send(text);
        done(mark.n);
      } catch (error) {
        fail(error);
      }
    });
  }

  notePending() {
    this.listeners.onPending?.(this.out.kept.length + this.held.length);
  }

  /** Sends a request and resolves with its result (rejects with the agent's error message). */
  request(method, params = {}) {
    const id = this.nextId++;
    const reply = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.sendValue({ id, method, params }).then(
      (n) => {
        const request = this.pending.get(id);
        if (request) request.n = n;
      },
      (error) => {
        this.pending.get(id)?.reject(error);
        this.pending.delete(id);
      },
    );
    return reply;
  }

  /** Answers a provider's server request. */
  respond(id, result) {
    return this.sendValue({ id, result });
  }
}
