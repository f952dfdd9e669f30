// Line-delimited front end of the web console's envelope module (web/js/envelope.js), with the
// requests and answers of tests/fakes/envelope/cli.js, so that the C++ codec's interoperability
// test checks the browser's code with the same vectors:
//   {"op":"seal","key":K,"event":E,"routing":R,"value":X[,"v":N][,"omitAbsent":true]} -> {"envelope":TEXT}
//   {"op":"open","key":K,"envelope":TEXT} -> {"ok":true,"v","event","routing","value"} | {"ok":false,"error":MSG}
//   {"op":"header","v":N,"event":E,"routing":R} -> {"hex":ASSOCIATED_DATA_HEX}
//   {"op":"key","key":K} -> {"hex":KEY_HEX}

import { readFileSync } from 'node:fs';
import * as envelope from '../../web/js/envelope.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');

async function answer(request) {
  switch (request.op) {
    case 'seal': {
      const key = await envelope.deriveKey(request.key);
      const text = await envelope.seal(
        key,
        request.event,
        request.routing,
        request.value,
        request.v ?? 1,
      );
      if (request.omitAbsent !== true) return { envelope: text };
      const doc = JSON.parse(text);
      for (const id of ['sessionId', 'machineId']) {
        if (doc.routing[id] === null) delete doc.routing[id];
      }
      return { envelope: JSON.stringify(doc) };
    }
    case 'open':
      try {
        return {
          ok: true,
          ...(await envelope.open(await envelope.deriveKey(request.key), request.envelope)),
        };
      } catch (e) {
        return { ok: false, error: e.message };
      }
    case 'header':
      return { hex: hex(envelope.headerBytes(request.v, request.event, request.routing)) };
    case 'key':
      return { hex: hex(await envelope.keyBytes(request.key)) };
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (line.trim() === '') continue;
  process.stdout.write(JSON.stringify(await answer(JSON.parse(line))) + '\n');
}
