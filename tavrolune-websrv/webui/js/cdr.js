// CDR as the bus carries it: a 4-byte encapsulation header (its second byte 1 or 3 for little
// endian, 0 or 2 for big endian), then the fields in order, each aligned to its own size counted
// from the first byte after the header. A text is a 32-bit length that counts its terminating
// zero, the bytes and the zero; a list is a 32-bit count and its elements.

export class CdrReader {
  constructor(buffer) {
    this.bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
    this.view = new DataView(this.bytes.buffer, this.bytes.byteOffset, this.bytes.byteLength);
    if (this.bytes.byteLength < 4) throw new RangeError('CDR payload shorter than its header');
    this.little = (this.bytes[1] & 1) === 1;
    this.offset = 4;
  }

  need(size) {
    if (this.offset + size > this.bytes.byteLength) throw new RangeError('CDR payload ends early');
  }

  align(size) {
    const position = this.offset - 4;
    this.offset += (size - (position % size)) % size;
  }

  u8() {
    this.need(1);
    return this.bytes[this.offset++];
  }

  bool() {
    return this.u8() !== 0;
  }

  // A number of `size` bytes, aligned to its size, read with the DataView getter.
  fixed(size, get) {
    this.align(size);
    this.need(size);
    const value = get.call(this.view, this.offset, this.little);
    this.offset += size;
    return value;
  }

  i32() {
    return this.fixed(4, DataView.prototype.getInt32);
  }

  u32() {
    return this.fixed(4, DataView.prototype.getUint32);
  }

  f32() {
    return this.fixed(4, DataView.prototype.getFloat32);
  }

  string() {
    const length = this.u32();
    if (length === 0) throw new RangeError('CDR text without its terminating zero');
    this.need(length);
    const text = new TextDecoder().decode(this.bytes.subarray(this.offset, this.offset + length - 1));
    this.offset += length;
    return text;
  }

  // uint8[]: a view into the payload, not a copy.
  byteList() {
    const count = this.u32();
    this.need(count);
    const out = this.bytes.subarray(this.offset, this.offset + count);
    this.offset += count;
    return out;
  }

  list(element) {
    const count = this.u32();
    // Every element takes at least one byte: a count beyond the payload cannot be real.
    this.need(Math.min(count, this.bytes.byteLength));
    const out = [];
    for (let i = 0; i < count; i += 1) out.push(element(this));
    return out;
  }

  time() {
    return { sec: this.i32(), nanosec: this.u32() };
  }

  header() {
    return { stamp: this.time(), frame_id: this.string() };
  }
}

// foxglove_msgs/msg/CompressedVideo
export function decodeCompressedVideo(buffer) {
  const r = new CdrReader(buffer);
  return { timestamp: r.time(), frame_id: r.string(), data: r.byteList(), format: r.string() };
}

function decodeBox(r) {
  return {
    center_x: r.f32(),
    center_y: r.f32(),
    width: r.f32(),
    height: r.f32(),
    label: r.string(),
    score: r.f32(),
    distance: r.f32(),
    speed: r.f32(),
    track: { id: r.string(), lifetime: r.i32(), created: r.time() },
  };
}

// tavrolune_msgs/msg/Detect: boxes with normalised centre, width and height.
export function decodeDetect(buffer) {
  const r = new CdrReader(buffer);
  return {
    header: r.header(),
    input_timestamp: r.time(),
    model_time: r.time(),
    output_time: r.time(),
    boxes: r.list(decodeBox),
  };
}

// A payload that is one CDR text (the dropped-frame notices).
export function decodeText(buffer) {
  return new CdrReader(buffer).string();
}

// Seconds and nanoseconds as microseconds, the unit of the browser's media timestamps.
export function microseconds(time) {
  return time.sec * 1e6 + Math.floor(time.nanosec / 1000);
}
