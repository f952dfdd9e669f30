// The numbering of the session layer (docs/session-protocol.md) on the console's side: the
// console's own stream, kept until the agent acknowledges it, and where the agent's stream
// stands. Pure bookkeeping: the connection seals, sends and draws.

/** Sixteen lowercase hexadecimal digits: 64 random bits naming one life of a stream. */
export function newEpoch() {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

export function isEpoch(text) {
  return typeof text === 'string' && /^[0-9a-f]{16}$/.test(text);
}

/** A whole number a stream can carry: at least 0 and exact in every JSON reader. */
export function isNumber(n) {
  return Number.isSafeInteger(n) && n >= 0;
}

/** The console's own stream: numbers its messages and keeps them until they are acknowledged. */
export class OutgoingStream {
  static MAX_MESSAGES = 1000;
  static MAX_BYTES = 8 * 1024 * 1024;

  constructor({
    consoleId = newEpoch(),
    epoch = newEpoch(),
    maxMessages = OutgoingStream.MAX_MESSAGES,
    maxBytes = OutgoingStream.MAX_BYTES,
  } = {}) {
    this.consoleId = consoleId;
    this.epoch = epoch;
    this.maxMessages = maxMessages;
    this.maxBytes = maxBytes;
    this.last = 0;
    this.acked = 0;
    this.kept = []; // [{ n, text }], oldest first, every number after `acked`
    this.bytes = 0;
  }

  /** Whether a message of `bytes` more finds room; a full stream refuses new requests. */
  hasRoom(bytes) {
    return this.kept.length < this.maxMessages && this.bytes + bytes <= this.maxBytes;
  }

  /** The "zs" member of the next message; keep() must follow with the sealed text. */
  nextMark() {
    this.last += 1;
    return { c: this.consoleId, e: this.epoch, n: this.last };
  }

  keep(n, text) {
    this.kept.push({ n, text });
    this.bytes += text.length;
  }

  /** The oldest number still held, or the next number when none is held (the hello's "first"). */
  first() {
    return this.kept.length > 0 ? this.kept[0].n : this.last + 1;
  }

  /** The agent accepted everything up to `n`: returns the numbers acknowledged just now. */
  acknowledge(n) {
    const done = [];
    if (!isNumber(n) || n > this.last) return done;
    while (this.kept.length > 0 && this.kept[0].n <= n) {
      const { n: gone, text } = this.kept.shift();
      this.bytes -= text.length;
      done.push(gone);
    }
    this.acked = Math.max(this.acked, n);
    return done;
  }

  /** The texts to send again after the agent received up to `n`, oldest first. */
  resendAfter(n) {
    this.acknowledge(n);
    return this.kept.filter((kept) => kept.n > n).map((kept) => kept.text);
  }

  isPending(n) {
    return n > this.acked && n <= this.last;
  }
}

export const DELIVER = 'deliver';
export const DUPLICATE = 'duplicate';
export const EARLY = 'early';
export const OTHER_EPOCH = 'other-epoch';

/** Where the agent's stream stands at this console, and the epochs it has left behind. */
export class IncomingStream {
  static REMEMBERED_EPOCHS = 16;

  constructor() {
    this.epoch = null;
    this.delivered = 0;
    this.left = [];
  }

  /** The position the hello's "have" names, or null when nothing was drawn. */
  position() {
    return this.epoch === null ? null : { e: this.epoch, n: this.delivered };
  }

  /** Takes up `epoch` from `delivered` on; false for an epoch left behind. */
  begin(epoch, delivered) {
    if (epoch === this.epoch) {
      this.delivered = Math.max(this.delivered, delivered);
      return true;
    }
    if (this.left.includes(epoch)) return false;
    if (this.epoch !== null) {
      this.left.push(this.epoch);
      if (this.left.length > IncomingStream.REMEMBERED_EPOCHS) this.left.shift();
    }
    this.epoch = epoch;
    this.delivered = delivered;
    return true;
  }

  /** Judges message `n` of `epoch`, noting it when it is delivered. */
  arrive(epoch, n) {
    if (this.epoch === null || epoch !== this.epoch || !isNumber(n)) return OTHER_EPOCH;
    if (n <= this.delivered) return DUPLICATE;
    if (n !== this.delivered + 1) return EARLY;
    this.delivered = n;
    return DELIVER;
  }
}
