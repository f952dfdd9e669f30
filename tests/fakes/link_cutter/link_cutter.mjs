// A TCP proxy that breaks links on demand, for the tests of reconnects: it listens on a loopback
// port and forwards every connection, byte for byte, to a target host and port that can be
// changed while it runs (a server restarted elsewhere). Its faults:
//
//   cut()           every current connection is reset at once, on both sides (a network drop
//                   that the endpoints learn of);
//   holdHalfOpen()  the current connections stay open, but no byte passes them in either
//                   direction and neither end learns of anything, until release() lets what
//                   waited through (or cut() ends them); connections made later pass;
//   refuse(on)      while on, every new connection is closed as soon as it arrives.
//
// With `rewriteHost` the Host header of each connection's first request names the target, as a
// reverse proxy sends it, for a server that answers only to its own name.
//
// `accepted` counts the connections that arrived (refused ones too), `open` the ones forwarded
// now, and `lastAccepted` is the time (Date.now()) the newest forwarded one arrived.
//
// Used as a module by the walks. Alone, `node link_cutter.mjs <port> <host:port>` runs one
// (port 0: a free one, printed as {"port": N}) that reads the commands "cut", "hold",
// "release", "refuse on", "refuse off" and "target <host:port>" from standard input, and ends
// with it.

import { Buffer } from 'node:buffer';
import { createServer, connect } from 'node:net';
import process from 'node:process';
import { pathToFileURL } from 'node:url';

export class LinkCutter {
  constructor({
    targetHost = '127.0.0.1',
    targetPort,
    host = '127.0.0.1',
    port = 0,
    rewriteHost = false,
  }) {
    this.target = { host: targetHost, port: targetPort };
    this.rewriteHost = rewriteHost;
    this.address = { host, port };
    this.accepted = 0;
    this.lastAccepted = 0;
    this.refusing = false;
    this.links = new Set();
    this.server = createServer((client) => this.accept(client));
  }

  /** Starts listening; resolves with the port. */
  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.address.port, this.address.host, () => {
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  get open() {
    return this.links.size;
  }

  /** New connections go to `port` (and `host`) from now on. */
  retarget(port, host = this.target.host) {
    this.target = { host, port };
  }

  accept(client) {
    this.accepted += 1;
    if (this.refusing) {
      client.destroy();
      return;
    }
    this.lastAccepted = Date.now();
    const upstream = connect(this.target.port, this.target.host);
    const link = { client, upstream, held: false, waiting: [], send: null };
    this.links.add(link);
    // With rewriteHost the request's head waits until it is whole, then goes with the new name.
    let head = this.rewriteHost ? Buffer.alloc(0) : null;
    link.send = (to, chunk) => {
      if (to !== upstream || head === null) {
        to.write(chunk);
        return;
      }
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      const name = `${this.target.host}:${this.target.port}`;
      const text = head
        .subarray(0, end)
        .toString('latin1')
        .replace(/^Host:.*$/im, `Host: ${name}`);
      to.write(Buffer.concat([Buffer.from(text, 'latin1'), head.subarray(end)]));
      head = null;
    };
    const pass = (from, to) => {
      from.on('data', (chunk) => {
        if (link.held) {
          from.pause();
          link.waiting.push([to, chunk]);
        } else {
          link.send(to, chunk);
        }
      });
      from.on('end', () => (link.held ? link.waiting.push([to, null]) : to.end()));
      from.on('close', () => {
        if (link.held) return;
        this.links.delete(link);
        to.destroy();
      });
      from.on('error', () => {});
    };
    pass(client, upstream);
    pass(upstream, client);
  }

  /** Resets every current connection. */
  cut() {
    for (const link of this.links) {
      link.held = false;
      link.client.resetAndDestroy();
      link.upstream.resetAndDestroy();
    }
    this.links.clear();
  }

  /** Stops every current connection silently, in both directions. */
  holdHalfOpen() {
    for (const link of this.links) link.held = true;
  }

  /** Lets the held connections go on, with what waited; ends those one side has left. */
  release() {
    for (const link of this.links) {
      if (!link.held) continue;
      link.held = false;
      for (const [to, chunk] of link.waiting.splice(0)) {
        if (chunk === null) to.end();
        else link.send(to, chunk);
      }
      for (const socket of [link.client, link.upstream]) {
        if (socket.destroyed) {
          this.links.delete(link);
          link.client.destroy();
          link.upstream.destroy();
        } else {
          socket.resume();
        }
      }
    }
  }

  refuse(on) {
    this.refusing = on;
  }

  /** Stops listening and resets every connection. */
  close() {
    this.cut();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const [port, target] = process.argv.slice(2);
  const split = (hostPort) => {
    const at = hostPort.lastIndexOf(':');
    return [hostPort.slice(0, at), Number(hostPort.slice(at + 1))];
  };
  const [targetHost, targetPort] = split(target);
  const cutter = new LinkCutter({ targetHost, targetPort, port: Number(port) });
  process.stdout.write(`${JSON.stringify({ port: await cutter.listen() })}\n`);
  const commands = {
    cut: () => cutter.cut(),
    hold: () => cutter.holdHalfOpen(),
    release: () => cutter.release(),
    'refuse on': () => cutter.refuse(true),
    'refuse off': () => cutter.refuse(false),
  };
  let rest = '';
  process.stdin.on('data', (data) => {
    const lines = (rest + data).split('\n');
    rest = lines.pop();
    for (const line of lines.map((l) => l.trim())) {
      if (line.startsWith('target ')) cutter.retarget(...split(line.slice(7)).reverse());
      else commands[line]?.();
    }
  });
  process.stdin.on('end', () => process.exit(0));
}
