// Seals and opens relay envelopes with WebCrypto: AES-256-GCM under the SHA-256 digest of the
// pairing key, with the envelope's clear header (version, event, routing) as associated data.
// Runs unchanged in browsers and in Node (globalThis.crypto).

const NONCE_SIZE = 12;
const TAG_SIZE = 16;
const encoder = new TextEncoder();

export const AUTH_FAILED = 'payload authentication failed';

/** The 32 key bytes: SHA-256 of the pairing key's UTF-8 bytes, exactly as given. */
export async function keyBytes(pairingKey) {
  return new Uint8Array(await crypto.subtle.digest('SHA-256', encoder.encode(pairingKey)));
}

/** An AES-GCM key for `seal` and `open`. */
export async function deriveKey(pairingKey) {
  const raw = await keyBytes(pairingKey);
  return crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
}

const SHORT_ESCAPES = new Map([
  [0x22, '\\"'],
  [0x5c, '\\\\'],
  [0x08, '\\b'],
  [0x09, '\\t'],
  [0x0a, '\\n'],
  [0x0c, '\\f'],
  [0x0d, '\\r'],
]);

/** Pushes `text` as a quoted string: quote, backslash and bytes below 0x20 escaped, others raw. */
function pushQuoted(out, text) {
  out.push(0x22);
  for (const b of encoder.encode(text)) {
    const short = SHORT_ESCAPES.get(b);
    const escape = short ?? (b < 0x20 ? '\\u00' + b.toString(16).padStart(2, '0') : null);
    if (escape === null) {
      out.push(b);
    } else {
      for (const c of escape) out.push(c.charCodeAt(0));
    }
  }
  out.push(0x22);
}

function pushAscii(out, text) {
  for (const c of text) out.push(c.charCodeAt(0));
}

function pushOptional(out, text) {
  if (text === null || text === undefined) pushAscii(out, 'null');
  else pushQuoted(out, text);
}

/** The associated-data bytes of a header {v, event, routing}. */
export function headerBytes(v, event, routing) {
  const out = [];
  pushAscii(out, `{"v":${v},"event":`);
  pushQuoted(out, event);
  pushAscii(out, ',"routing":{"scope":');
  pushQuoted(out, routing.scope);
  pushAscii(out, ',"sessionId":');
  pushOptional(out, routing.sessionId);
  pushAscii(out, ',"machineId":');
  pushOptional(out, routing.machineId);
  pushAscii(out, '}}');
  return new Uint8Array(out);
}

function toBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

const CANONICAL_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** The bytes of canonical padded standard base64; throws on any other form. */
export function fromBase64(text) {
  if (!CANONICAL_BASE64.test(text)) throw new Error('invalid base64');
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  if (toBase64(bytes) !== text) throw new Error('invalid base64: non-canonical');
  return bytes;
}

function normalRouting(routing) {
  return {
    scope: routing.scope,
    sessionId: routing.sessionId ?? null,
    machineId: routing.machineId ?? null,
  };
}

/**
 * Seals `value` (any JSON value) and returns the envelope text; `v` is the version put in the
 * header (senders write 1).
 */
export async function seal(key, event, routing, value, v = 1) {
  const header = normalRouting(routing);
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_SIZE));
  const plaintext = encoder.encode(JSON.stringify(value));
  const body = new Uint8Array(
    await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: nonce, additionalData: headerBytes(v, event, header) },
      key,
      plaintext,
    ),
  );
  const sealed = new Uint8Array(NONCE_SIZE + body.length);
  sealed.set(nonce);
  sealed.set(body, NONCE_SIZE);
  return JSON.stringify({ v, event, routing: header, payload: toBase64(sealed) });
}

function field(object, key, check, expected) {
  if (!(key in object)) throw new Error(`missing field \`${key}\``);
  if (!check(object[key]))
    throw new Error(`invalid type for field \`${key}\`: expected ${expected}`);
  return object[key];
}

const isString = (x) => typeof x === 'string';
const isObject = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);

function optionalString(object, key) {
  if (!(key in object) || object[key] === null) return null;
  return field(object, key, isString, 'a string or null');
}

/** The clear parts {v, event, routing, payload} of an envelope text; throws on a malformed one. */
export function parseEnvelope(text) {
  const doc = JSON.parse(text);
  if (!isObject(doc)) throw new Error('invalid type: expected an envelope object');
  const v = field(
    doc,
    'v',
    (x) => Number.isInteger(x) && x >= 0 && x <= 255,
    'a whole number from 0 to 255',
  );
  const event = field(doc, 'event', isString, 'a string');
  const rawRouting = field(doc, 'routing', isObject, 'an object');
  const routing = {
    scope: field(rawRouting, 'scope', isString, 'a string'),
    sessionId: optionalString(rawRouting, 'sessionId'),
    machineId: optionalString(rawRouting, 'machineId'),
  };
  const payload = field(doc, 'payload', isString, 'a string');
  if (v === 0) throw new Error('invalid envelope version');
  if (payload === '') throw new Error('missing payload');
  return { v, event, routing, payload };
}

/**
 * Opens an envelope text and returns {v, event, routing, value}. Throws an Error whose message
 * is AUTH_FAILED when the envelope was sealed under another key or altered on the way.
 */
export async function open(key, text) {
  const { v, event, routing, payload } = parseEnvelope(text);
  const sealed = fromBase64(payload);
  if (sealed.length <= NONCE_SIZE) throw new Error('payload too short');
  if (sealed.length < NONCE_SIZE + TAG_SIZE) throw new Error(AUTH_FAILED);
  let plaintext;
  try {
    plaintext = await crypto.subtle.decrypt(
      {
        name: 'AES-GCM',
        iv: sealed.subarray(0, NONCE_SIZE),
        additionalData: headerBytes(v, event, routing),
      },
      key,
      sealed.subarray(NONCE_SIZE),
    );
  } catch {
    throw new Error(AUTH_FAILED);
  }
  const json = new TextDecoder('utf-8', { fatal: true }).decode(plaintext);
  return { v, event, routing, value: JSON.parse(json) };
}
