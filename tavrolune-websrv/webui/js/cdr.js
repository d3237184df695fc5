// CDR as the bus carries it, read from the message definitions themselves (msgdef.js): a 4-byte
// encapsulation header (its second byte 1 or 3 for little endian, 0 or 2 for big endian), then
// the fields in order, each number aligned to its own size counted from the first byte after the
// header. A string is a 32-bit length that counts its terminating zero, the bytes and the zero; a
// sequence is a 32-bit count and its elements; an array of fixed length has no count.
//
// Values come out as the public ROS 2 readers give them: numbers, 64-bit integers as BigInt,
// booleans, strings, objects for nested messages, a Uint8Array view into the payload for uint8[]
// (no copy), typed arrays for other numeric sequences and arrays, plain arrays otherwise.

import { canonicalName, parseDefinitions } from './msgdef.js';

const utf8 = new TextDecoder('utf-8', { fatal: true });

class Reader {
  constructor(buffer) {
    const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
    if (bytes.byteLength < 4) throw new RangeError('CDR payload shorter than its header');
    const kind = bytes[1];
    if (kind > 3) throw new RangeError(`CDR encapsulation ${kind} is not plain CDR`);
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.little = (kind & 1) === 1;
    this.offset = 4;
  }

  need(size) {
    if (size > this.bytes.byteLength - this.offset) throw new RangeError('CDR payload ends early');
  }

  align(size) {
    const misalign = (this.offset - 4) % size;
    if (misalign !== 0) this.offset += size - misalign;
  }

  count() {
    return this.number(numbers.uint32);
  }

  number(kind) {
    this.align(kind.size);
    this.need(kind.size);
    const value = kind.get.call(this.view, this.offset, this.little);
    this.offset += kind.size;
    return value;
  }

  string() {
    const length = this.count();
    if (length === 0) return '';
    this.need(length);
    const end = this.offset + length - 1;
    if (this.bytes[end] !== 0) throw new RangeError('CDR string without its terminating zero');
    const text = utf8.decode(this.bytes.subarray(this.offset, end));
    this.offset += length;
    return text;
  }

  // `count` numbers of one kind: a view for bytes, a typed array otherwise (copied when the
  // payload's alignment or byte order does not allow a view).
  numbers(kind, count) {
    if (count === 0) return new kind.array(0);
    this.align(kind.size);
    this.need(count * kind.size);
    const at = this.offset;
    this.offset += count * kind.size;
    if (kind.size === 1) return new kind.array(this.bytes.buffer, this.bytes.byteOffset + at, count);
    const out = new kind.array(count);
    for (let i = 0; i < count; i += 1) out[i] = kind.get.call(this.view, at + i * kind.size, this.little);
    return out;
  }
}

const D = DataView.prototype;
const numbers = {
  bool: { size: 1, get: D.getUint8, array: Uint8Array },
  byte: { size: 1, get: D.getUint8, array: Uint8Array },
  char: { size: 1, get: D.getUint8, array: Uint8Array },
  uint8: { size: 1, get: D.getUint8, array: Uint8Array },
  int8: { size: 1, get: D.getInt8, array: Int8Array },
  int16: { size: 2, get: D.getInt16, array: Int16Array },
  uint16: { size: 2, get: D.getUint16, array: Uint16Array },
  int32: { size: 4, get: D.getInt32, array: Int32Array },
  uint32: { size: 4, get: D.getUint32, array: Uint32Array },
  int64: { size: 8, get: D.getBigInt64, array: BigInt64Array },
  uint64: { size: 8, get: D.getBigUint64, array: BigUint64Array },
  float32: { size: 4, get: D.getFloat32, array: Float32Array },
  float64: { size: 8, get: D.getFloat64, array: Float64Array },
};

// Reads one value of a field's element type.
function elementReader(field, compiled) {
  if (!field.primitive) return compiled(field.type);
  if (field.type === 'string' || field.type === 'wstring') return (r) => r.string();
  const kind = numbers[field.type];
  if (field.type === 'bool') return (r) => r.number(kind) !== 0;
  return (r) => r.number(kind);
}

function fieldReader(field, compiled) {
  const one = elementReader(field, compiled);
  const array = field.array;
  if (!array) return one;
  const kind = field.primitive && field.type !== 'bool' ? numbers[field.type] : null;
  const length = (r) => {
    if (array.kind === 'fixed') return array.length;
    const n = r.count();
    if (array.kind === 'bounded' && n > array.bound)
      throw new RangeError(`${field.name}: ${n} elements, at most ${array.bound} allowed`);
    return n;
  };
  if (kind) return (r) => r.numbers(kind, length(r));
  return (r) => {
    const n = length(r);
    // Every element takes at least one byte: a count beyond the payload cannot be real.
    r.need(Math.min(n, r.bytes.byteLength));
    const out = new Array(n);
    for (let i = 0; i < n; i += 1) out[i] = one(r);
    return out;
  };
}

// A decoder of `typeName` from its definition text: a function from a payload (ArrayBuffer or
// Uint8Array) to the message. Throws SyntaxError on a definition it cannot read; the decoder
// throws RangeError (or TypeError for text that is not UTF-8) on a payload that does not hold the
// message.
export function decoderFromDefinition(typeName, text) {
  const registry = parseDefinitions(typeName, text);
  const readers = new Map();
  const compiled = (name) => {
    let reader = readers.get(name);
    if (reader) return reader;
    const steps = [];
    // Set before the fields are compiled, so that a type that names itself does not recurse.
    reader = (r) => {
      const out = {};
      for (const [key, read] of steps) out[key] = read(r);
      return out;
    };
    readers.set(name, reader);
    for (const field of registry.get(name)) steps.push([field.name, fieldReader(field, compiled)]);
    return reader;
  };
  const top = compiled(canonicalName(typeName));
  return (payload) => top(new Reader(payload));
}

// The decoders of the types the page reads, each made once from the definition the server
// serves under /schemas/ (the recorder's own texts).
const loading = new Map();

export function schemaPath(typeName) {
  const [pkg, ...rest] = typeName.split('/');
  return `/schemas/${pkg}/${rest.join('/')}.msg`;
}

export function loadDecoder(typeName) {
  let pending = loading.get(typeName);
  if (!pending) {
    pending = fetch(schemaPath(typeName)).then(async (response) => {
      if (!response.ok) throw new Error(`no definition of ${typeName} (${response.status})`);
      return decoderFromDefinition(typeName, await response.text());
    });
    loading.set(typeName, pending);
  }
  return pending;
}

// A payload that is one CDR string: the dropped-frame notices.
export const decodeText = ((decode) => (payload) => decode(payload).text)(
  decoderFromDefinition('notice/Text', 'string text'),
);
