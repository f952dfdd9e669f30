'use strict';
// Seals and opens relay envelopes with node:crypto alone, written independently of the
// agent's C++ codec so that each can check the other. Also used by the fake relay to play
// the remote web interface.
//
// Envelope text: {"v":1,"event":"...","routing":{"scope":"...","sessionId":...,"machineId":...},
// "payload":"<base64 of nonce(12) | ciphertext | tag(16)>"}; the associated data is the same
// text without the payload member, with strings escaped byte by byte.

const crypto = require('node:crypto');

const NONCE_SIZE = 12;
const TAG_SIZE = 16;
const AUTH_FAILED = 'payload authentication failed';

/** The 32-byte key: SHA-256 of the pairing key's UTF-8 bytes, untrimmed. */
function deriveKey(keyText) {
  return crypto.createHash('sha256').update(Buffer.from(keyText, 'utf8')).digest();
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

/** A JSON string of the UTF-8 bytes of `text`: only quote, backslash and bytes below 0x20 escaped. */
function quoteBytes(text) {
  const out = [0x22];
  for (const b of Buffer.from(text, 'utf8')) {
    const short = SHORT_ESCAPES.get(b);
    if (short !== undefined) {
      for (const c of short) out.push(c.charCodeAt(0));
    } else if (b < 0x20) {
      for (const c of '\\u00' + b.toString(16).padStart(2, '0')) out.push(c.charCodeAt(0));
    } else {
      out.push(b);
    }
  }
  out.push(0x22);
  return Buffer.from(out);
}

function optionalBytes(text) {
  return text === null || text === undefined ? Buffer.from('null') : quoteBytes(text);
}

/** The associated-data bytes of a header. */
function headerBytes(v, event, routing) {
  return Buffer.concat([
    Buffer.from(`{"v":${v},"event":`),
    quoteBytes(event),
    Buffer.from(',"routing":{"scope":'),
    quoteBytes(routing.scope),
    Buffer.from(',"sessionId":'),
    optionalBytes(routing.sessionId),
    Buffer.from(',"machineId":'),
    optionalBytes(routing.machineId),
    Buffer.from('}}'),
  ]);
}

const CANONICAL_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** The bytes of canonical padded standard base64; throws on any other form. */
function decodeBase64(text) {
  if (!CANONICAL_BASE64.test(text)) throw new Error('invalid base64');
  const bytes = Buffer.from(text, 'base64');
  if (bytes.toString('base64') !== text) throw new Error('invalid base64: non-canonical');
  return bytes;
}

/**
 * Seals `value` and returns the envelope text. Options: v (version, default 1), plaintext
 * (raw text sealed instead of JSON of value), nonce (12-byte Buffer), omitAbsent (leave out
 * absent ids instead of writing null).
 */
function seal(keyText, event, routing, value, options = {}) {
  const v = options.v ?? 1;
  const nonce = options.nonce ?? crypto.randomBytes(NONCE_SIZE);
  const plaintext = Buffer.from(options.plaintext ?? JSON.stringify(value), 'utf8');
  const cipher = crypto.createCipheriv('aes-256-gcm', deriveKey(keyText), nonce);
  cipher.setAAD(headerBytes(v, event, routing));
  const body = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  const payload = Buffer.concat([nonce, body, cipher.getAuthTag()]).toString('base64');

  const wireRouting = { scope: routing.scope };
  for (const key of ['sessionId', 'machineId']) {
    const present = routing[key] !== null && routing[key] !== undefined;
    if (present || !options.omitAbsent) wireRouting[key] = present ? routing[key] : null;
  }
  return JSON.stringify({ v, event, routing: wireRouting, payload });
}

function field(object, key, check, expected) {
  if (!(key in object)) throw new Error(`missing field \`${key}\``);
  if (!check(object[key]))
    throw new Error(`invalid type for field \`${key}\`: expected ${expected}`);
  return object[key];
}

const isString = (x) => typeof x === 'string';
const isOptionalString = (x) => x === null || typeof x === 'string';

function optionalField(object, key) {
  if (!(key in object)) return null;
  return field(object, key, isOptionalString, 'a string or null');
}

/**
 * Opens an envelope text and returns {v, event, routing, value}; throws an Error with the
 * codec's message on any failure.
 */
function open(keyText, text) {
  const doc = JSON.parse(text);
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) {
    throw new Error('invalid type: expected an envelope object');
  }
  const v = field(
    doc,
    'v',
    (x) => Number.isInteger(x) && x >= 0 && x <= 255,
    'a whole number from 0 to 255',
  );
  const event = field(doc, 'event', isString, 'a string');
  const rawRouting = field(
    doc,
    'routing',
    (x) => x !== null && typeof x === 'object' && !Array.isArray(x),
    'an object',
  );
  const routing = {
    scope: field(rawRouting, 'scope', isString, 'a string'),
    sessionId: optionalField(rawRouting, 'sessionId'),
    machineId: optionalField(rawRouting, 'machineId'),
  };
  const payload = field(doc, 'payload', isString, 'a string');
  if (v === 0) throw new Error('invalid envelope version');
  if (payload === '') throw new Error('missing payload');

  const sealed = decodeBase64(payload);
  if (sealed.length <= NONCE_SIZE) throw new Error('payload too short');
  if (sealed.length < NONCE_SIZE + TAG_SIZE) throw new Error(AUTH_FAILED);
  let plaintext;
  try {
    const decipher = crypto.createDecipheriv(
      'aes-256-gcm',
      deriveKey(keyText),
      sealed.subarray(0, NONCE_SIZE),
    );
    decipher.setAAD(headerBytes(v, event, routing));
    decipher.setAuthTag(sealed.subarray(sealed.length - TAG_SIZE));
    plaintext = Buffer.concat([
      decipher.update(sealed.subarray(NONCE_SIZE, sealed.length - TAG_SIZE)),
      decipher.final(),
    ]);
  } catch {
    throw new Error(AUTH_FAILED);
  }
  const json = new TextDecoder('utf-8', { fatal: true }).decode(plaintext);
  return { v, event, routing, value: JSON.parse(json), plaintext: json };
}

module.exports = { deriveKey, headerBytes, decodeBase64, seal, open, NONCE_SIZE, TAG_SIZE };
