import { microseconds } from './cdr.js';

// The camera's H.264 in the browser: every CompressedVideo sample holds one picture as Annex B
// (start codes before each NAL unit), every key picture an IDR with its sequence and picture
// parameter sets in front. The decoder is configured from the first sequence parameter set and
// starts at a key picture; when it falls behind or fails, it waits for the next one.

// The NAL unit types of one access unit.
export function nalTypes(data) {
  const types = [];
  for (let i = 0; i + 3 < data.length; i += 1) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) {
      types.push({ type: data[i + 3] & 0x1f, at: i + 3 });
      i += 3;
    }
  }
  return types;
}

// The codec text of a sequence parameter set: "avc1." and its profile, constraint flags and
// level in hexadecimal.
function codecOf(data, at) {
  if (at + 3 >= data.length) return null;
  const hex = (b) => b.toString(16).padStart(2, '0');
  return `avc1.${hex(data[at + 1])}${hex(data[at + 2])}${hex(data[at + 3])}`;
}

const maxQueued = 4;

export class H264View {
  // draw(VideoFrame) is called for every decoded picture, which it must close.
  constructor(draw, stats) {
    this.draw = draw;
    this.stats = stats;
    this.decoder = null;
    this.codec = null;
    this.waitingForKey = true;
  }

  static supported() {
    return typeof VideoDecoder !== 'undefined';
  }

  reset() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.codec = null;
    this.waitingForKey = true;
  }

  makeDecoder() {
    this.decoder = new VideoDecoder({
      output: (frame) => {
        this.stats.framesDecoded += 1;
        this.stats.width = frame.displayWidth;
        this.stats.height = frame.displayHeight;
        this.draw(frame);
      },
      error: (error) => {
        this.stats.errors += 1;
        this.stats.lastError = String(error);
        this.decoder = null;
        this.codec = null;
        this.waitingForKey = true;
      },
    });
  }

  // One CompressedVideo message.
  push(video) {
    if (video.format && video.format !== 'h264') return;
    const data = video.data;
    const types = nalTypes(data);
    const key = types.some((t) => t.type === 5);
    const sps = types.find((t) => t.type === 7);
    this.stats.received += 1;
    if (key && sps) {
      const codec = codecOf(data, sps.at);
      if (codec && codec !== this.codec) {
        if (!this.decoder || this.decoder.state === 'closed') this.makeDecoder();
        this.decoder.configure({ codec, optimizeForLatency: true });
        this.codec = codec;
        this.waitingForKey = true;
        this.stats.codec = codec;
      }
    }
    if (!this.decoder || !this.codec) return;
    if (this.decoder.decodeQueueSize > maxQueued) this.waitingForKey = true;
    if (this.waitingForKey) {
      if (!key) {
        this.stats.skipped += 1;
        return;
      }
      this.waitingForKey = false;
    }
    const timestamp = microseconds(video.timestamp);
    this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp, data }));
  }
}
