// The camera's H.264 in the browser: every CompressedVideo sample holds one picture as Annex B
// (start codes before each NAL unit), every key picture an IDR with its sequence and picture
// parameter sets in front. The decoder is configured from the first sequence parameter set,
// with the hardware decoder when the browser has one for the stream, and starts at a key
// picture: the pictures before the first key picture have nothing to be decoded from. From
// then on it decodes every picture it is given; only a decoder error, or a backlog of more than
// a second, makes it wait for the next key picture.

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
export function codecOf(data, at) {
  if (at + 3 >= data.length) return null;
  const hex = (b) => b.toString(16).padStart(2, '0');
  return `avc1.${hex(data[at + 1])}${hex(data[at + 2])}${hex(data[at + 3])}`;
}

// How long a picture may wait in the decoder before the decoder counts as fallen behind. A
// count of waiting pictures would not tell: pictures held back for their detections come in
// bursts, which the decoder works through at once.
const maxBacklogMs = 1000;

export class H264Decoder {
  // output(VideoFrame) gets every decoded picture and must close it. stats: counters the page
  // shows (decoded; beforeKey, the pictures before the first key picture; skipped, those left
  // out once decoding had begun; errors; backlogs, how often the decoder fell a second behind)
  // and what the decoder runs with. now(): the time in milliseconds.
  constructor(output, stats, now = () => performance.now()) {
    this.output = output;
    this.stats = stats;
    this.now = now;
    this.decoder = null;
    this.codec = null;
    this.waitingForKey = true;
    this.configuring = null;
    this.begun = false;
    this.queued = []; // when each picture still in the decoder was handed to it, oldest first
  }

  static supported() {
    return typeof VideoDecoder !== 'undefined';
  }

  reset() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.codec = null;
    this.waitingForKey = true;
    this.begun = false;
    this.queued = [];
  }

  // Whether the oldest picture still waiting in the decoder has waited too long.
  behind(nowMs) {
    this.queued.splice(0, Math.max(0, this.queued.length - this.decoder.decodeQueueSize));
    return this.queued.length > 0 && nowMs - this.queued[0] > maxBacklogMs;
  }

  // A picture that is not decoded.
  skip() {
    if (this.begun) this.stats.skipped += 1;
    else this.stats.beforeKey += 1;
  }

  // The configuration for `codec`: the hardware decoder if the browser offers one for it.
  static async configuration(codec) {
    for (const hardwareAcceleration of ['prefer-hardware', 'no-preference']) {
      const config = { codec, optimizeForLatency: true, hardwareAcceleration };
      try {
        if ((await VideoDecoder.isConfigSupported(config)).supported) return config;
      } catch {
        // not this one
      }
    }
    return null;
  }

  async configure(codec) {
    const config = await H264Decoder.configuration(codec);
    if (!config) {
      this.stats.lastError = `this browser cannot decode ${codec}`;
      return;
    }
    if (!this.decoder || this.decoder.state === 'closed') {
      this.decoder = new VideoDecoder({
        output: (frame) => {
          this.stats.decoded += 1;
          this.output(frame);
        },
        error: (error) => {
          this.stats.errors += 1;
          this.stats.lastError = String(error);
          this.decoder = null;
          this.codec = null;
          this.waitingForKey = true;
          this.queued = [];
        },
      });
    }
    this.decoder.configure(config);
    this.codec = codec;
    this.stats.codec = codec;
    this.stats.acceleration = config.hardwareAcceleration;
    this.waitingForKey = true;
  }

  // One picture: the CompressedVideo's data and its timestamp in microseconds. Pictures that
  // come while the decoder is being configured wait for it.
  async decode(data, timestamp) {
    const types = nalTypes(data);
    const key = types.some((t) => t.type === 5);
    const sps = types.find((t) => t.type === 7);
    if (key && sps) {
      const codec = codecOf(data, sps.at);
      if (codec && codec !== this.codec) {
        this.configuring = this.configure(codec);
      }
    }
    if (this.configuring) {
      const configuring = this.configuring;
      await configuring;
      if (this.configuring === configuring) this.configuring = null;
    }
    if (!this.decoder || !this.codec) {
      this.skip();
      return;
    }
    const now = this.now();
    if (!this.waitingForKey && this.behind(now)) {
      this.stats.backlogs += 1;
      this.waitingForKey = true;
    }
    if (this.waitingForKey) {
      if (!key) {
        this.skip();
        return;
      }
      this.waitingForKey = false;
      this.begun = true;
    }
    this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp, data }));
    this.queued.push(now);
  }
}
