'use strict';
// Line-delimited front end of envelope.js for tests in other languages: one JSON request
// per standard-input line, one JSON answer per standard-output line, in order.
//   {"op":"seal","key":K,"event":E,"routing":R,"value":X[,"v":N][,"plaintext":T][,"omitAbsent":true]}
//     -> {"envelope":TEXT}
//   {"op":"open","key":K,"envelope":TEXT} -> {"ok":true,"v","event","routing","value"} | {"ok":false,"error":MSG}
//   {"op":"header","v":N,"event":E,"routing":R} -> {"hex":ASSOCIATED_DATA_HEX}
//   {"op":"key","key":K} -> {"hex":KEY_HEX}

const readline = require('node:readline');
const envelope = require('./envelope.js');

function answer(request) {
  switch (request.op) {
    case 'seal':
      return {
        envelope: envelope.seal(request.key, request.event, request.routing, request.value, {
          v: request.v,
          plaintext: request.plaintext,
          omitAbsent: request.omitAbsent === true,
        }),
      };
    case 'open':
      try {
        return { ok: true, ...envelope.open(request.key, request.envelope) };
      } catch (e) {
        return { ok: false, error: e.message };
      }
    case 'header':
      return {
        hex: envelope.headerBytes(request.v, request.event, request.routing).toString('hex'),
      };
    case 'key':
      return { hex: envelope.deriveKey(request.key).toString('hex') };
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  if (line.trim() === '') return;
  process.stdout.write(JSON.stringify(answer(JSON.parse(line))) + '\n');
});
