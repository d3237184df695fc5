// Which detections the page draws over which picture: the pieces, then whole streams in which
// Detects come late, skip pictures, or stop, and masks come just before or after their Detect.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  FramePeriod, HoldTime, PictureSync, Playout, StampStore, continuation, stampMicros,
} from '../../webui/js/match.js';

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

// A stream as the page meets it: a picture every period from `stamp0` (arriving from `at0` ms), each
// picture's Detect `lag(n)` ms after it (null: the service skipped that picture), masks
// `maskOffset` ms from their Detect. Returns its events, [arrival ms, kind, stamp].
function stream({ pictures = 120, lag, maskOffset = null, detects = true, infoOffset = 2, stamp0 = 5e9, at0 = 0 }) {
  const events = [];
  for (let n = 0; n < pictures; n += 1) {
    const stamp = stamp0 + Math.round(n * period);
    const at = at0 + n * (period / 1000);
    events.push([at, 'picture', stamp]);
    const late = lag(n);
    if (late !== null) {
      if (detects) events.push([at + late, 'detect', stamp]);
      events.push([at + late + infoOffset, 'info', stamp]);
      if (maskOffset !== null) events.push([at + late + maskOffset, 'mask', stamp]);
    }
  }
  return events;
}

// Plays events in time order through a PictureSync, "decoding" the pictures it releases at once;
// returns, per decoded picture, the stamp of what was drawn over it and when it was released.
// `stalls`: [from, to] ms in which the page stands still (a busy computer): no timer of its runs,
// and what came meanwhile it takes at the end, in the order it came.
function run(events, { step = 1, sync = new PictureSync({ maxHoldMs: 600 }), before = () => {}, stalls = [] } = {}) {
  events.sort((a, b) => a[0] - b[0]);
  for (const [from, to] of stalls) {
    for (const [n, event] of events.entries()) if (event[0] >= from && event[0] < to) event[0] = to - 0.5 + n * 1e-6;
  }
  const stalled = (now) => stalls.some(([from, to]) => now >= from && now < to);
  const drawn = [];
  const decode = (now) => {
    for (const picture of sync.release(now)) {
      const over = sync.overlay(picture.stamp);
      drawn.push({ picture: picture.stamp, detect: over.detectStamp, mask: over.maskStamp, at: now, first: picture.first });
    }
  };
  let now = 0;
  for (const [at, kind, stamp] of events) {
    for (; now < at; now += step) if (!stalled(now)) decode(now);
    before(at, kind, stamp, sync);
    if (kind === 'picture') sync.picture(stamp, null, at);
    else if (kind === 'detect') sync.detect(stamp, { stamp }, at);
    else if (kind === 'info') sync.modelInfo(stamp, at);
    else sync.mask(stamp, at);
    decode(at);
  }
  for (let end = now + 1000; now < end; now += step) decode(now);
  return { drawn, sync };
}

function play(options) {
  return run(stream(options), { step: options.step });
}

describe('whole streams', () => {
  const cases = [
    ['Detects 90 ms late on every picture', (n) => 90 + (n % 5) * 4, 0.95],
    ['a slow service that runs every third picture, 150 ms late', (n) => (n % 3 === 0 ? 150 : null), 0.3],
    ['Detects later than the hold allows on some pictures', (n) => (n % 10 === 0 ? 2000 : 70), 0.8],
    ['Detects that come before their picture', () => -5, 0.95],
    ['model information that comes before its Detect', (n) => 60 + (n % 7), 0.95, -4],
    // As under load, when the Detects' way to the page runs behind the model information's.
    ['Detects that come after the model information of the next frame', (n) => 60 + (n % 7), 0.95, -50],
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

  // Live, the hold must not learn from the catch-up that answers come at once; a replay waits
  // the longest hold, as long as it does not take the service for gone quiet.
  for (const patient of [false, true]) {
    test(`a page that stood still three seconds draws its boxes after it (${patient ? 'replay' : 'live'})`, () => {
      const lag = (n) => 70 + (n % 5) * 4;
      const sync = new PictureSync({ maxHoldMs: 600 });
      sync.patient = patient;
      const { drawn } = run(stream({ pictures: 240, lag }), { sync, stalls: [[3000, 6000]] });
      assert.equal(drawn.length, 240);
      // Those that waited for their Detect when the page stood still waited out their hold in it.
      const caught = (n) => n * (period / 1000) < 3000 && n * (period / 1000) + lag(n) >= 3000;
      const judged = drawn.filter((d, n) => n >= 10 && !caught(n));
      assert.deepEqual(judged.filter((d) => d.detect !== d.picture).map((d) => d.picture), []);
    });
  }

  test('with every other picture left out, a picture whose Detect was lost gets no other picture\'s', () => {
    const lag = (n) => (n % 6 === 0 ? null : 60);
    const events = stream({ pictures: 240, lag }).filter(([, kind, stamp]) => {
      return kind !== 'picture' || Math.round((stamp - 5e9) / period) % 2 === 0;
    });
    const { drawn } = run(events);
    assert.equal(drawn.length, 120);
    assert.deepEqual(drawn.filter((d) => d.detect !== null && d.detect !== d.picture), []);
    assert.ok(drawn.filter((d) => d.detect === d.picture).length >= 70);
  });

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

describe('streams that follow each other', () => {
  test('a store keeps what came last, though its stamps are older than those it holds', () => {
    const s = new StampStore(3);
    for (const [stamp, at] of [[900, 0], [901, 1], [902, 2], [100, 3], [101, 4]]) s.add(stamp, stamp, at);
    assert.deepEqual(s.items.map((i) => i.stamp), [100, 101, 902]);
  });

  // [what, the stamp before and when it came, the picture's stamp and when it came, kind, missing]
  const steps = [
    ['the next picture', [1e6, 0], [1e6 + period, 33], 'next', 0],
    ['a picture after two that never came', [1e6, 0], [1e6 + 3 * period, 100], 'next', 2],
    ['a stamp that goes back (a replay after live)', [9e6, 0], [2e6, 5000], 'switch', 0],
    ['a stamp a minute on, six seconds later (live after a replay)', [2e6, 0], [62e6, 6000], 'switch', 0],
    ['a stamp and the clock both three seconds on (the camera stalled)', [1e6, 0], [4e6, 3000], 'pause', 0],
    ['a stamp 900 ms on at once (pictures lost, no new stream)', [1e6, 0], [1.9e6, 33], 'next', 26],
  ];
  for (const [what, [lastStamp, lastAt], [stamp, at], kind, missing] of steps) {
    test(`a picture continues the stream: ${what}`, () => {
      const p = new FramePeriod();
      for (let n = 0; n < 5; n += 1) p.add(lastStamp - (4 - n) * period);
      assert.deepEqual(continuation({ stamp: lastStamp, arrived: lastAt }, stamp, at, p), { kind, missing });
    });
  }

  // Live for `liveSeconds`, nothing for six seconds, then a replay of a recording whose stamps
  // are a minute older, then nothing again and live once more, every stream with its Detects.
  function liveReplayLive(liveSeconds, { replayLag = () => 80, patient = false } = {}) {
    const liveN = Math.round(liveSeconds * 30);
    const replayAt = liveN * (period / 1000) + 6000;
    const replay0 = 5e9 + liveSeconds * 1e6 - 60e6;
    const backAt = replayAt + 150 * (period / 1000) + 6000;
    const events = [
      ...stream({ pictures: liveN, lag: () => 70 }),
      ...stream({ pictures: 150, lag: replayLag, stamp0: replay0, at0: replayAt }),
      ...stream({ pictures: 60, lag: () => 70, stamp0: 5e9 + (backAt + 1000) * 1000, at0: backAt }),
    ];
    const sync = new PictureSync({ maxHoldMs: 1500 });
    const { drawn } = run(events, {
      step: 2,
      sync,
      before: (at) => {
        sync.patient = patient && at >= replayAt && at < backAt;
      },
    });
    const replayed = drawn.filter((d) => d.picture >= replay0 && d.picture < replay0 + 150 * period);
    return { drawn, replayed, sync };
  }

  for (const seconds of [2, 30]) {
    test(`a replay after ${seconds} s of live: every replayed picture has its boxes, the switches lose nothing`, () => {
      const { drawn, replayed, sync } = liveReplayLive(seconds);
      assert.equal(replayed.length, 150);
      assert.deepEqual(replayed.filter((d) => d.detect !== d.picture).map((d) => d.picture), []);
      assert.equal(sync.counts.missing, 0);
      assert.equal(sync.counts.streams, 2);
      assert.deepEqual(drawn.filter((d) => d.first).map((d) => d.picture), [replayed[0].picture, drawn.at(-60).picture]);
      const backLive = drawn.slice(-50);
      assert.ok(backLive.every((d) => d.detect === d.picture), 'live again, with its own boxes');
    });
  }

  test('a replay waits for answers later than live ones were: patient, it draws every box', () => {
    // The service fell behind for ten pictures and passed the next ten over to catch up.
    const late = (n) => (n >= 50 && n < 60 ? 400 : n >= 60 && n < 70 ? null : 80);
    assert.ok(liveReplayLive(5, { replayLag: late }).replayed.some((d) => d.detect === null), 'impatient');
    const { replayed } = liveReplayLive(5, { replayLag: late, patient: true });
    const answered = replayed.filter((d, n) => late(n) !== null);
    assert.deepEqual(answered.filter((d) => d.detect !== d.picture).map((d) => d.picture), []);
  });

  test('a picture the service passed over leaves when a later one is answered, not after the hold', () => {
    // Every third picture answered, one answer in four late, which makes the hold long.
    const lag = (n) => (n % 3 !== 0 ? null : n % 12 === 0 ? 250 : 60);
    const { drawn } = play({ lag, step: 1 });
    const answers = drawn.map((d, n) => (lag(n) === null ? Infinity : n * (period / 1000) + lag(n)));
    for (const [n, d] of drawn.entries()) {
      if (n < 30 || lag(n) !== null) continue;
      const next = Math.min(...answers.slice(n + 1, n + 4));
      assert.ok(d.at <= next + 2, `picture ${n} left at ${d.at} ms, the next answer came at ${next} ms`);
    }
  });
});
