// The camera's H.264 in the browser: every CompressedVideo sample holds one picture as Annex B
// (start codes before each NAL unit), every key picture an IDR with its sequence and picture
// parameter sets in front. The decoder is configured from the first sequence parameter set,
// with the hardware decoder when the browser has one for the stream, and starts at a key
// picture: the pictures before the first key picture have nothing to be decoded from. From
// then on it decodes every picture it is given until one is missing in front of it, which the
// frame numbers of the pictures tell (a reference picture that never came leaves a gap in them,
// and the pictures after it would be decoded from a picture the decoder never had, into smears
// and ghosts); then, and after a decoder error or a backlog of more than a second, it takes
// nothing until the next key picture. The camera sends one every second or so; there is nobody
// to ask for one sooner.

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

// The bits of a NAL unit's payload from byte `at`, without the emulation prevention bytes (the
// 03 of 00 00 03), read as H.264 writes them: fixed-width numbers and Exp-Golomb codes. Reading
// past the end throws.
export class BitReader {
  constructor(data, at) {
    const bytes = [];
    let zeros = 0;
    for (let i = at; i < data.length; i += 1) {
      const b = data[i];
      if (zeros >= 2 && b === 3) {
        zeros = 0;
        continue;
      }
      if (zeros >= 2 && b <= 2) {
        bytes.length -= zeros; // the next start code
        break;
      }
      zeros = b === 0 ? zeros + 1 : 0;
      bytes.push(b);
    }
    this.bytes = bytes;
    this.bit = 0;
  }

  u(n) {
    let v = 0;
    for (let i = 0; i < n; i += 1) {
      const byte = this.bytes[this.bit >> 3];
      if (byte === undefined) throw new RangeError('the NAL unit ends early');
      v = v * 2 + ((byte >> (7 - (this.bit & 7))) & 1);
      this.bit += 1;
    }
    return v;
  }

  ue() {
    let zeros = 0;
    while (this.u(1) === 0) {
      zeros += 1;
      if (zeros > 31) throw new RangeError('an Exp-Golomb code longer than 32 bits');
    }
    return 2 ** zeros - 1 + this.u(zeros);
  }

  se() {
    const k = this.ue();
    return k % 2 === 1 ? (k + 1) / 2 : -k / 2;
  }
}

// What the slice headers need of a sequence parameter set (its NAL unit's header byte at `at`):
// the width of their frame numbers and whether colour planes come apart. Null when it is cut short.
export function readSps(data, at) {
  try {
    const r = new BitReader(data, at + 1);
    const profile = r.u(8);
    r.u(16); // constraint flags, level
    r.ue(); // seq_parameter_set_id
    let separateColourPlanes = false;
    if ([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135].includes(profile)) {
      const chroma = r.ue();
      if (chroma === 3) separateColourPlanes = r.u(1) === 1;
      r.ue(); // bit depths
      r.ue();
      r.u(1); // qpprime_y_zero_transform_bypass_flag
      if (r.u(1) === 1) {
        for (let i = 0; i < (chroma === 3 ? 12 : 8); i += 1) {
          if (r.u(1) === 0) continue;
          let last = 8;
          let next = 8;
          for (let j = 0; j < (i < 6 ? 16 : 64) && next !== 0; j += 1) {
            next = (last + r.se() + 256) % 256;
            if (next !== 0) last = next;
          }
        }
      }
    }
    const frameNumBits = r.ue() + 4;
    if (frameNumBits > 16) return null;
    return { frameNumBits, separateColourPlanes };
  } catch {
    return null;
  }
}

// The frame number of a slice (its NAL unit's header byte at `at`), or null when it cannot be read.
export function sliceFrameNum(data, at, sps) {
  try {
    const r = new BitReader(data, at + 1);
    r.ue(); // first_mb_in_slice
    r.ue(); // slice_type
    r.ue(); // pic_parameter_set_id
    if (sps.separateColourPlanes) r.u(2);
    return r.u(sps.frameNumBits);
  } catch {
    return null;
  }
}

// How long a picture may wait in the decoder before the decoder counts as fallen behind. A
// count of waiting pictures would not tell: pictures held back for their detections come in
// bursts, which the decoder works through at once.
const maxBacklogMs = 1000;

export class H264Decoder {
  // output(VideoFrame) gets every decoded picture and must close it. stats: counters the page
  // shows (decoded; beforeKey, the pictures before the first key picture of the stream; skipped,
  // those left out once decoding had begun; gaps, how often a reference picture had not come;
  // errors; backlogs, how often the decoder fell a second behind) and what the decoder runs with.
  // now(): the time in milliseconds.
  constructor(output, stats, now = () => performance.now()) {
    this.output = output;
    this.stats = stats;
    this.stats.gaps ??= 0;
    this.now = now;
    this.decoder = null;
    this.codec = null;
    this.waitingForKey = true;
    this.configuring = null;
    this.begun = false;
    this.queued = []; // when each picture still in the decoder was handed to it, oldest first
    this.sps = null; // what the slice headers need of the stream's sequence parameter set
    this.lastReference = null; // the frame number of the last reference picture decoded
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
    this.sps = null;
    this.lastReference = null;
  }

  // How many reference pictures are missing in front of the picture whose first slice's NAL unit
  // header is at `slice`: the gap in the frame numbers (counted round their range, so a key
  // picture lost makes it large); without them, the `missing` pictures the stamps show.
  missingBefore(data, slice, missing) {
    const frameNum = slice && this.sps && this.lastReference !== null ? sliceFrameNum(data, slice.at, this.sps) : null;
    if (frameNum === null) return missing;
    const range = 2 ** this.sps.frameNumBits;
    return (frameNum - this.lastReference - 1 + range) % range;
  }

  // Keeps the frame number of a reference picture handed to the decoder.
  decoded(data, slice, key) {
    if (!slice || !this.sps || (data[slice.at] >> 5) === 0) return;
    const frameNum = sliceFrameNum(data, slice.at, this.sps);
    this.lastReference = frameNum ?? (key ? 0 : null);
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

  // One picture: the CompressedVideo's data, its timestamp in microseconds and how many pictures
  // its stamp shows missing in front of it (for a stream whose frame numbers cannot be read).
  // Pictures that come while the decoder is being configured wait for it.
  async decode(data, timestamp, missing = 0) {
    const types = nalTypes(data);
    const key = types.some((t) => t.type === 5);
    const sps = types.find((t) => t.type === 7);
    const slice = types.find((t) => t.type === 1 || t.type === 5);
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
    if (!this.waitingForKey && !key) {
      if (this.missingBefore(data, slice, missing) > 0) {
        this.stats.gaps += 1;
        this.waitingForKey = true;
      }
    }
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
    if (key) this.sps = sps ? readSps(data, sps.at) : this.sps;
    this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp, data }));
    this.decoded(data, slice, key);
    this.queued.push(now);
  }
}
