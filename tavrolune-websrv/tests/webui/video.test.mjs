// Which pictures the page's H.264 decoder decodes: the access units read from their NAL units,
// then, over a stand-in for the browser's VideoDecoder, every picture from the first key picture
// on, also a burst of held-back pictures, and a wait for the next key picture only after the
// decoder fell behind or failed.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { H264Decoder, codecOf, nalTypes } from '../../webui/js/video.js';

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
      decoded: 8, beforeKey: 2, skipped: 0, errors: 0, backlogs: 0, codec: 'avc1.42c01e', acceleration: 'no-preference',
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
