// Which detections the page draws over which picture: the pieces, then whole streams in which
// Detects come late, skip pictures, or stop, and masks come just before or after their Detect.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { FramePeriod, HoldTime, PictureSync, Playout, StampStore, stampMicros } from '../../webui/js/match.js';

const period = 1e6 / 30; // µs

describe('pieces', () => {
  test('a stamp in microseconds keeps what a media timestamp can hold', () => {
    assert.equal(stampMicros({ sec: 1700000000, nanosec: 999999999 }), 1700000000999999);
    assert.equal(stampMicros({ sec: 5, nanosec: 1500 }), 5000001);
  });

  test('the frame period is the median gap, robust to a lost picture and jitter', () => {
    const p = new FramePeriod();
    assert.equal(p.us, period, 'before any stamps');
    for (const t of [0, 33000, 67000, 100000, 166000, 200000, 233500]) p.add(t);
    assert.ok(Math.abs(p.us - 33500) < 1000, String(p.us));
    assert.equal(p.missingBefore(333500), 2);
    assert.equal(p.missingBefore(266800), 0);
  });

  const store = new StampStore(3);
  for (const [stamp, value] of [[100, 'a'], [300, 'c'], [200, 'b'], [400, 'd']]) store.add(stamp, value, stamp);
  const matches = [
    ['an exact stamp', 200, 10, 'b'],
    ['the nearest within the tolerance', 290, 50, 'c'],
    ['nothing outside the tolerance', 250, 40, null],
    ['nothing for a stamp that was let go (capacity 3)', 100, 10, null],
  ];
  for (const [what, stamp, tolerance, expected] of matches) {
    test(`a store matches ${what}`, () => assert.equal(store.match(stamp, tolerance)?.value ?? null, expected));
  }
  test('a store replaces the value of a stamp it has', () => {
    const s = new StampStore();
    s.add(5, 'old', 0);
    s.add(5, 'new', 1);
    assert.deepEqual(s.items.map((i) => i.value), ['new']);
  });

  test('the hold follows how late answers come, within its bound, and is nothing without them', () => {
    const hold = new HoldTime({ maxHoldMs: 500, marginMs: 10 });
    assert.equal(hold.ms(0), 0, 'no answer ever');
    for (let i = 0; i < 20; i += 1) hold.lag(i === 19 ? 300 : 60 + i, 1000);
    assert.equal(hold.ms(1000), 88, 'the 90th percentile and the margin');
    for (let i = 0; i < 40; i += 1) hold.lag(2000, 1000);
    assert.equal(hold.ms(1000), 500);
    assert.equal(hold.ms(4000), 0, 'answers have stopped');
  });

  test('pictures leave in their order: a ready picture waits behind one that is not', () => {
    const hold = { ms: () => 100 };
    const p = new Playout(hold, 3);
    for (const [stamp, at] of [[1, 0], [2, 10], [3, 20]]) p.push(stamp, stamp, at);
    assert.deepEqual(p.release(50, (s) => s === 2).map((x) => x.stamp), []);
    assert.deepEqual(p.release(50, (s) => s <= 2).map((x) => x.stamp), [1, 2]);
    assert.equal(p.nextDeadline(50), 120);
    assert.deepEqual(p.release(120, () => false).map((x) => x.stamp), [3], 'its hold is over');
    for (let s = 4; s <= 8; s += 1) p.push(s, s, 200);
    assert.deepEqual(p.release(201, () => false).map((x) => x.stamp), [4, 5], 'no more than 3 wait');
  });
});

// A stream as the page meets it: a picture every period from `start`, each picture's Detect
// `lag(n)` ms after it (null: the service skipped that picture), masks `maskOffset` ms from
// their Detect. Events are played in time order through a PictureSync, pictures released are
// "decoded" at once; returns, per decoded picture, the stamp of what was drawn over it.
function play({ pictures = 120, lag, maskOffset = null, step = 1, detects = true, infoOffset = 2 }) {
  const sync = new PictureSync({ maxHoldMs: 600 });
  const events = [];
  for (let n = 0; n < pictures; n += 1) {
    const stamp = 5e9 + Math.round(n * period);
    const at = n * (period / 1000);
    events.push([at, 'picture', stamp]);
    const late = lag(n);
    if (late !== null) {
      if (detects) events.push([at + late, 'detect', stamp]);
      events.push([at + late + infoOffset, 'info', stamp]);
      if (maskOffset !== null) events.push([at + late + maskOffset, 'mask', stamp]);
    }
  }
  events.sort((a, b) => a[0] - b[0]);
  const drawn = [];
  const decode = (now) => {
    for (const picture of sync.release(now)) {
      const over = sync.overlay(picture.stamp);
      drawn.push({ picture: picture.stamp, detect: over.detectStamp, mask: over.maskStamp });
    }
  };
  let now = 0;
  for (const [at, kind, stamp] of events) {
    for (; now < at; now += step) decode(now);
    if (kind === 'picture') sync.picture(stamp, null, at);
    else if (kind === 'detect') sync.detect(stamp, { stamp }, at);
    else if (kind === 'info') sync.modelInfo(stamp, at);
    else sync.mask(stamp, at);
    decode(at);
  }
  for (let end = now + 1000; now < end; now += step) decode(now);
  return { drawn, sync };
}

describe('whole streams', () => {
  const cases = [
    ['Detects 90 ms late on every picture', (n) => 90 + (n % 5) * 4, 0.95],
    ['a slow service that runs every third picture, 150 ms late', (n) => (n % 3 === 0 ? 150 : null), 0.3],
    ['Detects later than the hold allows on some pictures', (n) => (n % 10 === 0 ? 2000 : 70), 0.8],
    ['Detects that come before their picture', () => -5, 0.95],
    ['model information that comes before its Detect', (n) => 60 + (n % 7), 0.95, -4],
  ];
  for (const [what, lag, least, infoOffset = 2] of cases) {
    test(`${what}: every box drawn is its picture's, and most pictures get theirs`, () => {
      const { drawn } = play({ lag, infoOffset });
      assert.equal(drawn.length, 120, 'every picture is decoded');
      const withBoxes = drawn.filter((d) => d.detect !== null);
      for (const d of withBoxes) assert.equal(d.detect, d.picture);
      const expected = drawn.filter((d, n) => lag(n) !== null).length;
      assert.ok(withBoxes.length >= least * expected, `${withBoxes.length} of ${expected} pictures had their boxes`);
    });
  }

  test('without Detects the pictures are not held back', () => {
    const sync = new PictureSync();
    sync.picture(1000, 'p', 0);
    assert.deepEqual(sync.release(0).map((p) => p.value), ['p']);
    assert.equal(sync.overlay(1000).detect, null);
  });

  const maskCases = [
    ['a mask just before its Detect', -3],
    ['a mask just after its Detect', 4],
  ];
  for (const [what, offset] of maskCases) {
    test(`${what} is drawn with that Detect's picture`, () => {
      const { drawn } = play({ lag: () => 80, maskOffset: offset });
      const settled = drawn.slice(10);
      assert.ok(settled.every((d) => d.detect === d.picture && d.mask === d.picture), JSON.stringify(settled.slice(0, 3)));
    });
  }

  test('a segmentation model without Detects: its masks go with their pictures', () => {
    const { drawn } = play({ lag: (n) => 50 + (n % 4), maskOffset: -3, detects: false });
    const settled = drawn.slice(10);
    assert.ok(settled.every((d) => d.detect === null && d.mask === d.picture), JSON.stringify(settled.slice(0, 3)));
  });

  test('a mask far from every Detect goes with no picture', () => {
    const sync = new PictureSync();
    sync.detect(1000, {}, 100);
    sync.mask('m', 140);
    sync.release(200);
    assert.equal(sync.overlay(1000).mask, null);
    assert.equal(sync.counts.masksUnpaired, 1);
  });
});
