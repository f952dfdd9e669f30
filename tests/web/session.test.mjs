// The console's side of the session layer's numbering, as pure bookkeeping.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  DELIVER,
  DUPLICATE,
  EARLY,
  IncomingStream,
  OTHER_EPOCH,
  OutgoingStream,
  isEpoch,
  newEpoch,
} from '../../web/js/session.js';

const A = '00000000000000aa';
const B = '00000000000000bb';

test('epochs are sixteen lowercase hexadecimal digits, fresh each time', () => {
  const drawn = new Set(Array.from({ length: 64 }, () => newEpoch()));
  assert.equal(drawn.size, 64);
  for (const epoch of drawn) assert.ok(isEpoch(epoch), epoch);
  for (const bad of ['', '0123456789abcde', '0123456789ABCDEF', 42, null]) {
    assert.equal(isEpoch(bad), false, String(bad));
  }
});

test("the console's messages are numbered from 1 and kept until acknowledged", () => {
  const stream = new OutgoingStream({ consoleId: 'c1', epoch: A });
  assert.equal(stream.first(), 1);
  for (let i = 1; i <= 5; i++) {
    const mark = stream.nextMark();
    assert.deepEqual(mark, { c: 'c1', e: A, n: i });
    stream.keep(mark.n, `t${i}`);
  }
  assert.equal(stream.first(), 1);
  assert.deepEqual(stream.acknowledge(2), [1, 2]);
  assert.deepEqual(stream.acknowledge(1), []); // an older acknowledgement changes nothing
  assert.deepEqual(stream.acknowledge(99), []); // nor one beyond what was sent
  assert.equal(stream.first(), 3);
  assert.equal(stream.isPending(2), false);
  assert.equal(stream.isPending(3), true);
  // After a reconnect the agent says what it received; the rest goes again, in order.
  assert.deepEqual(stream.resendAfter(3), ['t4', 't5']);
  assert.equal(stream.first(), 4);
  assert.deepEqual(stream.resendAfter(5), []);
  assert.equal(stream.first(), 6);
});

test('a full stream has no room until acknowledgements make some', () => {
  const cases = [
    { name: 'messages', limits: { maxMessages: 2, maxBytes: 100 }, size: 1 },
    { name: 'bytes', limits: { maxMessages: 100, maxBytes: 10 }, size: 5 },
  ];
  for (const { name, limits, size } of cases) {
    const stream = new OutgoingStream({ epoch: A, ...limits });
    for (let i = 0; i < 2; i++) {
      assert.ok(stream.hasRoom(size), name);
      stream.keep(stream.nextMark().n, 'x'.repeat(size));
    }
    assert.equal(stream.hasRoom(size), false, name);
    stream.acknowledge(1);
    assert.ok(stream.hasRoom(size), name);
  }
});

test("the agent's stream is delivered once, in order, within its epoch", () => {
  const cases = [
    ['first message', 0, A, 1, DELIVER, 1],
    ['next one', 41, A, 42, DELIVER, 42],
    ['the same again', 42, A, 42, DUPLICATE, 42],
    ['an older one', 42, A, 7, DUPLICATE, 42],
    ['one missing before it', 42, A, 44, EARLY, 42],
    ['another epoch', 42, B, 43, OTHER_EPOCH, 42],
    ['not a number', 42, A, '43', OTHER_EPOCH, 42],
    ['a fraction', 42, A, 42.5, OTHER_EPOCH, 42],
    ['beyond exact integers', 42, A, 2 ** 53, OTHER_EPOCH, 42],
  ];
  for (const [name, delivered, epoch, n, expected, after] of cases) {
    const stream = new IncomingStream();
    assert.ok(stream.begin(A, delivered));
    assert.equal(stream.arrive(epoch, n), expected, name);
    assert.equal(stream.delivered, after, name);
  }
});

test('nothing is delivered before a welcome, and an epoch left behind is never taken back', () => {
  const stream = new IncomingStream();
  assert.equal(stream.position(), null);
  assert.equal(stream.arrive(A, 1), OTHER_EPOCH);
  assert.ok(stream.begin(A, 10));
  assert.ok(stream.begin(A, 4)); // a welcome never moves the stream back
  assert.deepEqual(stream.position(), { e: A, n: 10 });
  assert.ok(stream.begin(B, 0)); // the agent restarted
  assert.equal(stream.begin(A, 10), false);
  assert.equal(stream.arrive(A, 11), OTHER_EPOCH);
  assert.equal(stream.arrive(B, 1), DELIVER);
  const many = new IncomingStream();
  const epochs = Array.from({ length: IncomingStream.REMEMBERED_EPOCHS + 2 }, () => newEpoch());
  for (const epoch of epochs) assert.ok(many.begin(epoch, 0));
  assert.ok(many.begin(epochs[0], 0)); // the oldest has been forgotten
  assert.equal(many.begin(epochs[2], 0), false);
});
