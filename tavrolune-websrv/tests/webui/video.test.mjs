// Which pictures the page's H.264 decoder decodes: the access units read from their NAL units and
// the frame numbers from their slice headers, then, over a stand-in for the browser's
// VideoDecoder, every picture from the first key picture on, also a burst of held-back pictures,
// and a wait for the next key picture only after a reference picture never came or the decoder
// fell behind or failed.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { BitReader, H264Decoder, codecOf, nalTypes, readSps, sliceFrameNum } from '../../webui/js/video.js';

// An access unit of NAL units, each after a 4-byte start code: [type, ...payload bytes].
function accessUnit(...units) {
  const bytes = [];
  for (const [type, ...rest] of units) bytes.push(0, 0, 0, 1, 0x60 | type, ...rest);
  return new Uint8Array(bytes);
}
const sps = [7, 0x42, 0xc0, 0x1e, 0x8c];
const keyPicture = accessUnit(sps, [8, 0xce], [5, 0x88, 0x84]);
const deltaPicture = accessUnit([1, 0x9a, 0x02]);

describe('access units', () => {
  test('the NAL unit types, each with where its header byte is', () => {
    assert.deepEqual(nalTypes(keyPicture), [
      { type: 7, at: 4 },
      { type: 8, at: 13 },
      { type: 5, at: 19 },
    ]);
    assert.deepEqual(nalTypes(deltaPicture), [{ type: 1, at: 4 }]);
    assert.deepEqual(nalTypes(new Uint8Array([0, 0, 1])), [], 'a start code with no unit after it');
  });
  test('the codec text from the sequence parameter set', () => {
    assert.equal(codecOf(keyPicture, 4), 'avc1.42c01e');
    assert.equal(codecOf(keyPicture.subarray(0, 7), 4), null, 'a set cut short');
  });
});

// The browser's decoder as far as the page uses it: it takes chunks into its queue and puts out
// a frame for each when the test lets it work through `n` of them.
class FakeVideoDecoder {
  static supportedAcceleration = 'no-preference';
  static async isConfigSupported(config) {
    return { supported: config.hardwareAcceleration === FakeVideoDecoder.supportedAcceleration };
  }
  constructor({ output, error }) {
    Object.assign(this, { output, error, state: 'unconfigured', queue: [], config: null });
    FakeVideoDecoder.last = this;
  }
  get decodeQueueSize() {
    return this.queue.length;
  }
  configure(config) {
    this.config = config;
    this.state = 'configured';
  }
  decode(chunk) {
    this.queue.push(chunk);
  }
  work(n = Infinity) {
    for (const chunk of this.queue.splice(0, n)) this.output({ timestamp: chunk.timestamp, close() {} });
  }
  close() {
    this.state = 'closed';
  }
}
globalThis.VideoDecoder = FakeVideoDecoder;
globalThis.EncodedVideoChunk = class {
  constructor({ type, timestamp, data }) {
    Object.assign(this, { type, timestamp, byteLength: data.byteLength });
  }
};

function decoder() {
  const stats = { decoded: 0, beforeKey: 0, skipped: 0, errors: 0, backlogs: 0 };
  const shown = [];
  const clock = { ms: 0 };
  const d = new H264Decoder((frame) => shown.push(frame.timestamp), stats, () => clock.ms);
  return { d, stats, shown, clock };
}

describe('what is decoded', () => {
  test('from the first key picture on, every picture; the software decoder when no other is offered', async () => {
    const { d, stats, shown } = decoder();
    await d.decode(deltaPicture, 1);
    await d.decode(deltaPicture, 2);
    for (let t = 3; t <= 10; t += 1) await d.decode(t % 5 === 3 ? keyPicture : deltaPicture, t);
    FakeVideoDecoder.last.work();
    assert.deepEqual(shown, [3, 4, 5, 6, 7, 8, 9, 10]);
    assert.deepEqual(stats, {
      decoded: 8, beforeKey: 2, skipped: 0, gaps: 0, errors: 0, backlogs: 0, codec: 'avc1.42c01e',
      acceleration: 'no-preference',
    });
    assert.equal(FakeVideoDecoder.last.config.optimizeForLatency, true);
  });

  test('a burst of held-back pictures handed over at once is decoded whole', async () => {
    const { d, stats, shown, clock } = decoder();
    await d.decode(keyPicture, 0);
    FakeVideoDecoder.last.work();
    clock.ms = 2000;
    for (let t = 1; t <= 60; t += 1) await d.decode(deltaPicture, t);
    FakeVideoDecoder.last.work();
    assert.equal(shown.length, 61);
    assert.equal(stats.skipped + stats.backlogs, 0);
  });

  test('a decoder a second behind makes it wait for the next key picture, then catch up', async () => {
    const { d, stats, shown, clock } = decoder();
    await d.decode(keyPicture, 0);
    await d.decode(deltaPicture, 1);
    clock.ms = 1001; // neither picture has come out of the decoder yet
    await d.decode(deltaPicture, 2);
    await d.decode(deltaPicture, 3);
    FakeVideoDecoder.last.work();
    await d.decode(keyPicture, 4);
    await d.decode(deltaPicture, 5);
    FakeVideoDecoder.last.work();
    assert.deepEqual(shown, [0, 1, 4, 5]);
    assert.equal(stats.backlogs, 1);
    assert.equal(stats.skipped, 2);
  });

  test('after a decoder error, the pictures up to the next key picture are skipped', async () => {
    const { d, stats, shown } = decoder();
    await d.decode(keyPicture, 0);
    FakeVideoDecoder.last.work();
    FakeVideoDecoder.last.error(new Error('broken stream'));
    await d.decode(deltaPicture, 1);
    await d.decode(keyPicture, 2);
    FakeVideoDecoder.last.work();
    assert.deepEqual(shown, [0, 2]);
    assert.equal(stats.errors, 1);
    assert.equal(stats.skipped, 1);
    assert.equal(stats.lastError, 'Error: broken stream');
  });

  test('the hardware decoder when the browser offers it', async () => {
    FakeVideoDecoder.supportedAcceleration = 'prefer-hardware';
    try {
      const { d, stats } = decoder();
      await d.decode(keyPicture, 0);
      assert.equal(stats.acceleration, 'prefer-hardware');
      assert.equal(FakeVideoDecoder.last.config.hardwareAcceleration, 'prefer-hardware');
    } finally {
      FakeVideoDecoder.supportedAcceleration = 'no-preference';
    }
  });
});

// The bits of a NAL unit as H.264 writes them, with its header byte in front and emulation
// prevention bytes where the payload would hold a start code.
class BitWriter {
  constructor() {
    this.bits = [];
  }
  u(n, v) {
    for (let i = n - 1; i >= 0; i -= 1) this.bits.push(Math.floor(v / 2 ** i) % 2);
    return this;
  }
  ue(v) {
    const n = Math.floor(Math.log2(v + 1));
    return this.u(n, 0).u(n + 1, v + 1);
  }
  se(v) {
    return this.ue(v > 0 ? 2 * v - 1 : -2 * v);
  }
  nal(header) {
    this.u(1, 1);
    while (this.bits.length % 8 !== 0) this.bits.push(0);
    const out = [header];
    let zeros = 0;
    for (let i = 0; i < this.bits.length; i += 8) {
      const b = this.bits.slice(i, i + 8).reduce((v, bit) => v * 2 + bit, 0);
      if (zeros >= 2 && b <= 3) {
        out.push(3);
        zeros = 0;
      }
      zeros = b === 0 ? zeros + 1 : 0;
      out.push(b);
    }
    return out;
  }
}

// A baseline sequence parameter set with frame numbers of `bits` bits, and one of the high
// profile with a scaling list in front of them.
const baselineSps = (bits) => new BitWriter().u(8, 66).u(16, 0xc01e).ue(0).ue(bits - 4).ue(2).nal(0x67);
const highSps = (bits) => {
  const w = new BitWriter().u(8, 100).u(16, 0x0028).ue(0).ue(1).ue(0).ue(0).u(1, 0).u(1, 1);
  w.u(1, 1);
  for (let j = 0; j < 16; j += 1) w.se(j % 2 ? -3 : 5); // the first 4 × 4 list given
  for (let i = 1; i < 8; i += 1) w.u(1, 0);
  return w.ue(bits - 4).ue(2).nal(0x67);
};
const slice = (frameNum, bits, { idr = false, reference = true, firstMb = 0 } = {}) =>
  new BitWriter().ue(firstMb).ue(idr ? 7 : 5).ue(0).u(bits, frameNum).ue(0).nal(((reference ? 3 : 0) << 5) | (idr ? 5 : 1));
const annexB = (...units) => new Uint8Array(units.flatMap((u) => [0, 0, 0, 1, ...u]));

describe('frame numbers', () => {
  test('emulation prevention bytes are left out and the codes read', () => {
    const r = new BitReader(new Uint8Array([0x00, 0x00, 0x03, 0x01, 0xb4, 0x00, 0x00, 0x01, 0xff]), 0);
    assert.equal(r.u(24), 1);
    assert.deepEqual([r.ue(), r.se(), r.se()], [0, -1, 1]);
    assert.throws(() => r.u(8), RangeError, 'the next start code ends the unit');
  });

  const sets = [
    ['a baseline set', baselineSps(15), 15],
    ['a high-profile set with a scaling list', highSps(9), 9],
  ];
  for (const [what, sps, bits] of sets) {
    test(`the frame number width of ${what}, and a slice's frame number`, () => {
      const unit = new Uint8Array(sps);
      assert.deepEqual(readSps(unit, 0), { frameNumBits: bits, separateColourPlanes: false });
      assert.equal(sliceFrameNum(new Uint8Array(slice(300, bits, { firstMb: 7 })), 0, readSps(unit, 0)), 300);
    });
  }
  test('a set cut short gives nothing', () => assert.equal(readSps(new Uint8Array(baselineSps(15).slice(0, 4)), 0), null));
});

// Streams with pictures taken out: each picture [frame number, reference] or 'key'; `out` the
// positions that never reach the decoder; then the positions decoded and the gaps counted.
describe('pictures that never came', () => {
  const cases = [
    {
      what: 'a reference picture: nothing until the next key picture',
      pictures: ['key', [1, true], [2, true], [3, true], [4, true], [5, true], 'key', [1, true]],
      out: [3], decoded: [0, 1, 2, 6, 7], gaps: 1,
    },
    {
      what: 'a picture nothing refers to: the rest is decoded',
      pictures: ['key', [1, true], [2, false], [2, false], [2, true], [3, true]],
      out: [2], decoded: [0, 1, 3, 4, 5], gaps: 0,
    },
    {
      what: 'a key picture: nothing until the next one',
      pictures: ['key', [1, true], [2, true], 'key', [1, true], [2, true], 'key'],
      out: [3], decoded: [0, 1, 2, 6], gaps: 1,
    },
    {
      what: 'none, with frame numbers going round their range of 16',
      pictures: ['key', ...Array.from({ length: 20 }, (_, n) => [(n + 1) % 16, true])],
      out: [], decoded: Array.from({ length: 21 }, (_, n) => n), gaps: 0, bits: 4,
    },
  ];
  for (const { what, pictures, out, decoded, gaps, bits = 15 } of cases) {
    test(what, async () => {
      const { d, stats, shown } = decoder();
      for (const [n, p] of pictures.entries()) {
        if (out.includes(n)) continue;
        const data = p === 'key'
          ? annexB(baselineSps(bits), [0x68, 0xce, 0x3c, 0x80], slice(0, bits, { idr: true }))
          : annexB(slice(p[0], bits, { reference: p[1] }));
        await d.decode(data, n);
      }
      FakeVideoDecoder.last.work();
      assert.deepEqual(shown, decoded);
      assert.equal(stats.gaps, gaps);
      assert.equal(stats.skipped, pictures.length - out.length - decoded.length);
    });
  }

  test('where the frame numbers cannot be read, the pictures the stamps show missing', async () => {
    const { d, stats, shown } = decoder();
    await d.decode(keyPicture, 0);
    await d.decode(deltaPicture, 1);
    await d.decode(deltaPicture, 3, 1);
    await d.decode(keyPicture, 4);
    FakeVideoDecoder.last.work();
    assert.deepEqual(shown, [0, 1, 4]);
    assert.equal(stats.gaps, 1);
  });
});
