'use strict';
// The WebSocket side of the fake relay: path "/api/relay", where the agent connects, with the
// test playing the remote web interface through the fake relay's standard streams.
//
// Commands arrive as JSON lines on standard input (each may name "conn", a connection number;
// the newest open connection otherwise):
//   {"cmd": "key", "key": K}            pairing key for opening the agent's frames and for "send"
//   {"cmd": "send", "value": V, "routing": R, "event": E, "key": K}
//                                       seals V with envelope.js (event default "rpc", routing
//                                       default {"scope": "user"}, key default the pairing key);
//                                       "tamper": true flips one bit of the first sealed byte;
//                                       "plaintext": T seals the text T instead of V
//   {"cmd": "text", "text": T}          a raw text frame
//   {"cmd": "binary", "base64": B}      a raw binary frame
//   {"cmd": "close"}                    a close frame (code 1000)
//   {"cmd": "drop"}                     destroys the TCP connection without a close frame
//   {"cmd": "stall", "tickMs": N}       stops reading: pings go unanswered, nothing is received;
//                                       with tickMs, a 9-byte text frame is sent every N ms
//   {"cmd": "half"}                     writes the first bytes of a text frame, then stalls
// Reports are JSON lines on standard output:
//   {"type": "connected", "conn": N, "query": {...}, "headers": {...}}
//   {"type": "frame", "conn": N, "binary": false, "text": T,
//    "opened": {"event", "routing", "value", "plaintext"} | "openError": message}
//   {"type": "closed", "conn": N, "code": C}
//   {"type": "error", "message": M}     a command that could not be carried out

const readline = require('readline');
const { WebSocketServer } = require('ws');
const envelope = require('../envelope/envelope.js');

function report(value) {
  process.stdout.write(`${JSON.stringify(value)}\n`);
}

/** The envelope text with one bit of its ciphertext flipped. */
function tamper(text) {
  const doc = JSON.parse(text);
  const sealed = Buffer.from(doc.payload, 'base64');
  sealed[envelope.NONCE_SIZE] ^= 0x01;
  doc.payload = sealed.toString('base64');
  return JSON.stringify(doc);
}

function install(upgradeRoutes) {
  const wss = new WebSocketServer({ noServer: true });
  const connections = new Map();
  let nextId = 1;
  let pairingKey = null;

  upgradeRoutes['/api/relay'] = (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = nextId;
      nextId += 1;
      connections.set(conn, ws);
      const url = new URL(req.url, 'http://fake');
      report({
        type: 'connected',
        conn,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
      });
      ws.on('message', (data, isBinary) => {
        const entry = { type: 'frame', conn, binary: isBinary };
        if (isBinary) {
          entry.base64 = Buffer.from(data).toString('base64');
        } else {
          entry.text = data.toString('utf8');
          if (pairingKey !== null) {
            try {
              entry.opened = envelope.open(pairingKey, entry.text);
            } catch (err) {
              entry.openError = err.message;
            }
          }
        }
        report(entry);
      });
      ws.on('close', (code) => {
        connections.delete(conn);
        report({ type: 'closed', conn, code });
      });
      ws.on('error', () => {});
    });
  };

  function target(cmd) {
    if (cmd.conn !== undefined) return connections.get(cmd.conn);
    let newest;
    for (const [id, ws] of connections) {
      if (newest === undefined || id > newest[0]) newest = [id, ws];
    }
    return newest && newest[1];
  }

  function run(cmd) {
    if (cmd.cmd === 'key') {
      pairingKey = cmd.key;
      return;
    }
    const ws = target(cmd);
    if (!ws) throw new Error(`no open connection for ${JSON.stringify(cmd)}`);
    switch (cmd.cmd) {
      case 'send': {
        const key = cmd.key ?? pairingKey;
        if (key === null) throw new Error('no pairing key');
        const text = envelope.seal(
          key,
          cmd.event ?? 'rpc',
          cmd.routing ?? { scope: 'user' },
          cmd.value,
          { plaintext: cmd.plaintext },
        );
        ws.send(cmd.tamper ? tamper(text) : text);
        return;
      }
      case 'text':
        ws.send(cmd.text, { binary: false });
        return;
      case 'binary':
        ws.send(Buffer.from(cmd.base64, 'base64'), { binary: true });
        return;
      case 'close':
        ws.close(1000);
        return;
      case 'drop':
        ws._socket.destroy();
        return;
      case 'stall':
        ws._socket.pause();
        if (cmd.tickMs !== undefined) {
          const tick = setInterval(() => ws.send('tick tock'), cmd.tickMs);
          ws.on('close', () => clearInterval(tick));
        }
        return;
      case 'half':
        // A text frame announcing 125 bytes, of which only two follow.
        ws._socket.write(Buffer.from([0x81, 0x7d, 0x7b, 0x22]));
        ws._socket.pause();
        return;
      default:
        throw new Error(`unknown command ${cmd.cmd}`);
    }
  }

  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  input.on('line', (line) => {
    if (line.trim() === '') return;
    try {
      run(JSON.parse(line));
    } catch (err) {
      report({ type: 'error', message: err.message });
    }
  });
}

module.exports = { install };
