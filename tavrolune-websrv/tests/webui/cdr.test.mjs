// The page's CDR decoder, made from the message definitions the recorder writes, against the
// public ROS 2 reader (@foxglove/rosmsg2-serialization): on the payloads our C++ codec encodes
// for every message type, and on messages that the public writer encodes from every definition.
// Then what the decoder refuses, and how it reads the definitions.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, relative, resolve } from 'node:path';
import { describe, test } from 'node:test';

import { decoderFromDefinition, decodeText } from '../../webui/js/cdr.js';
import { parseDefinitions } from '../../webui/js/msgdef.js';

const schemaDir = new URL('../../../tavrolune-recorder/schemas/', import.meta.url).pathname;
const npmDir = process.env.TAVROLUNE_NPM_DIR;
const payloadsBin = process.env.TAVROLUNE_WEBSRV_PAYLOADS;

function publicPackages() {
  if (!npmDir) return null;
  try {
    const require = createRequire(join(resolve(npmDir), 'package.json'));
    return { ...require('@foxglove/rosmsg'), ...require('@foxglove/rosmsg2-serialization') };
  } catch {
    return null;
  }
}
const pkg = publicPackages();
const skipPublic = pkg ? false : 'no @foxglove packages under testing/npm (scripts/install-deps)';

// Every definition text: type name ("pkg/msg/Name", or "pkg/Name" without a msg folder) -> text.
function definitions() {
  const out = new Map();
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (name.endsWith('.msg')) out.set(relative(schemaDir, path).slice(0, -4), readFileSync(path, 'utf8'));
    }
  };
  walk(schemaDir);
  return out;
}
const texts = definitions();

// Typed arrays as plain arrays, so that the two readers' values compare field by field.
function plain(value) {
  if (ArrayBuffer.isView(value)) return Array.from(value);
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  return value;
}

function readers(type) {
  const text = texts.get(type);
  assert.ok(text, `no definition of ${type}`);
  return {
    ours: decoderFromDefinition(type, text),
    theirs: new pkg.MessageReader(pkg.parse(text, { ros2: true })),
    definitions: pkg.parse(text, { ros2: true }),
  };
}

const hexBytes = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16));

describe('payloads of our C++ codec', { skip: skipPublic || (!payloadsBin && 'TAVROLUNE_WEBSRV_PAYLOADS not set') }, () => {
  const payloads = payloadsBin ? JSON.parse(execFileSync(payloadsBin, { encoding: 'utf8' })) : [];
  test('cover every type the programs exchange', () => {
    assert.ok(new Set(payloads.map((p) => p.type)).size >= 13);
  });
  for (const [i, { type, hex }] of payloads.entries()) {
    test(`${type} #${i} decodes as the public reader reads it`, () => {
      const { ours, theirs } = readers(type);
      const bytes = hexBytes(hex);
      assert.deepStrictEqual(plain(ours(bytes)), plain(theirs.readMessage(bytes)));
      // The same bytes at an odd place in a larger buffer, as a WebSocket frame may hold them.
      const shifted = new Uint8Array(bytes.length + 3);
      shifted.set(bytes, 3);
      assert.deepStrictEqual(plain(ours(shifted.subarray(3))), plain(theirs.readMessage(bytes)));
    });
  }
});

// A value for every field of a parsed definition, varied by `seed`.
function sample(definitions, seed) {
  const byName = new Map(definitions.map((d) => [d.name, d]));
  let n = seed * 7919;
  const next = () => (n = (n * 1103515245 + 12345) % 2147483648);
  const primitive = (t) => {
    switch (t) {
      case 'bool': return next() % 2 === 0;
      case 'int8': return (next() % 256) - 128;
      case 'uint8': case 'byte': case 'char': return next() % 256;
      case 'int16': return (next() % 65536) - 32768;
      case 'uint16': return next() % 65536;
      case 'int32': return next() - 1073741824;
      case 'uint32': return next() * 2;
      case 'int64': return BigInt(next()) * 4294967296n - 9000000000000000000n / 3n;
      case 'uint64': return BigInt(next()) * 8589934592n + 17n;
      case 'float32': return Math.fround((next() - 1e9) / 1024);
      case 'float64': return (next() - 1e9) / 3;
      case 'string': return ['', 'x', 'rt/model/boxes2d', 'grüße ✓'][next() % 4];
      case 'time': case 'duration': return { sec: next() - 1073741824, nanosec: next() % 1000000000 };
      default: throw new Error(`no sample for ${t}`);
    }
  };
  const message = (name) => {
    const out = {};
    for (const field of byName.get(name).definitions) {
      if (field.isConstant) continue;
      const one = () => (field.isComplex ? message(field.type) : primitive(field.type));
      if (field.isArray) {
        const count = field.arrayLength ?? next() % (field.type === 'uint8' ? 33 : 4);
        out[field.name] = Array.from({ length: count }, one);
        if (field.type === 'uint8') out[field.name] = Uint8Array.from(out[field.name]);
      } else {
        out[field.name] = one();
      }
    }
    return out;
  };
  return message(definitions[0].name);
}

describe('messages of the public writer', { skip: skipPublic }, () => {
  for (const type of texts.keys()) {
    test(`${type} decodes as written`, () => {
      const { ours, theirs, definitions } = readers(type);
      const writer = new pkg.MessageWriter(definitions);
      for (let seed = 1; seed <= 5; seed += 1) {
        const bytes = writer.writeMessage(sample(definitions, seed));
        assert.deepStrictEqual(plain(ours(bytes)), plain(theirs.readMessage(bytes)), `seed ${seed}`);
      }
    });
  }
});

describe('payloads the decoder refuses', () => {
  const video = decoderFromDefinition('foxglove_msgs/msg/CompressedVideo', texts.get('foxglove_msgs/msg/CompressedVideo'));
  // timestamp 1 s 2 ns, frame_id "ab", data [7 8 9], format "h264", little endian
  const good = Uint8Array.from([
    0, 1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0x61, 0x62, 0, 0, 3, 0, 0, 0, 7, 8, 9, 0, 5, 0, 0, 0,
    0x68, 0x32, 0x36, 0x34, 0,
  ]);
  test('a well-formed payload, and the same message big endian', () => {
    const expected = { timestamp: { sec: 1, nanosec: 2 }, frame_id: 'ab', data: [7, 8, 9], format: 'h264' };
    assert.deepStrictEqual(plain(video(good)), expected);
    const big = Uint8Array.from([
      0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x61, 0x62, 0, 0, 0, 0, 0, 3, 7, 8, 9, 0, 0, 0, 0, 5,
      0x68, 0x32, 0x36, 0x34, 0,
    ]);
    assert.deepStrictEqual(plain(video(big)), expected);
  });
  test('the data is a view into the payload, not a copy', () => {
    assert.equal(video(good).data.buffer, good.buffer);
  });
  const cases = [
    ['shorter than its header', good.subarray(0, 3), RangeError],
    ['an encapsulation that is not plain CDR', Uint8Array.from([0, 4, ...good.subarray(2)]), RangeError],
    ['cut inside a number', good.subarray(0, 10), RangeError],
    ['cut inside the data', good.subarray(0, 26), RangeError],
    ['cut before the last string ends', good.subarray(0, good.length - 1), RangeError],
    ['a string without its zero', Uint8Array.from([...good.subarray(0, good.length - 1), 0x41]), RangeError],
    ['a length past the end', Uint8Array.from([...good.subarray(0, 20), 0xff, 0xff, 0xff, 0x7f, ...good.subarray(24)]), RangeError],
    ['text that is not UTF-8', Uint8Array.from([...good.subarray(0, 16), 0xff, 0x62, ...good.subarray(18)]), TypeError],
  ];
  for (const [what, bytes, error] of cases) test(what, () => assert.throws(() => video(bytes), error));

  test('a sequence of messages whose count cannot fit the payload', () => {
    const detect = decoderFromDefinition('tavrolune_msgs/msg/Detect', texts.get('tavrolune_msgs/msg/Detect'));
    const bytes = new Uint8Array(44);
    bytes.set([0, 1, 0, 0]);
    bytes.set([1, 0, 0, 0], 12); // frame_id ""
    new DataView(bytes.buffer).setUint32(40, 0xffffffff, true); // boxes
    assert.throws(() => detect(bytes), RangeError);
  });

  test('a dropped-frame notice, which is one CDR string', () => {
    const text = '{"dropped frames": 1, "dropped_topic": "rt/camera/h264"}';
    const bytes = new Uint8Array(9 + text.length);
    bytes.set([0, 1, 0, 0, text.length + 1, 0, 0, 0]);
    bytes.set(new TextEncoder().encode(text), 8);
    assert.equal(decodeText(bytes), text);
  });
});

describe('reading definitions', () => {
  test('constants and defaults take no place; bare names are of the enclosing package', () => {
    const registry = parseDefinitions(
      'pkg/msg/Top',
      [
        'uint8 KIND_A = 1',
        'string NAME="a # b"',
        'float64 x 0.5 # a default',
        'Part part',
        'Header header',
        'int16[<=3] few',
        'string<=8 short',
        '=====',
        'MSG: pkg/Part',
        'float32[2] pair',
        '=====',
        'MSG: std_msgs/Header',
        'builtin_interfaces/Time stamp',
        'string frame_id',
        '=====',
        'MSG: builtin_interfaces/Time',
        'int32 sec',
        'uint32 nanosec',
      ].join('\n'),
    );
    assert.deepStrictEqual(
      registry.get('pkg/Top').map((f) => [f.name, f.type, f.array?.kind ?? null]),
      [['x', 'float64', null], ['part', 'pkg/Part', null], ['header', 'std_msgs/Header', null],
       ['few', 'int16', 'bounded'], ['short', 'string', null]],
    );
    assert.deepStrictEqual(registry.get('pkg/Part')[0].array, { kind: 'fixed', length: 2 });
  });
  const refused = [
    ['a type it does not define', 'pkg/Undefined thing'],
    ['a field without a name', 'int32'],
    ['a name that is not one', 'int32 9lives'],
  ];
  for (const [what, text] of refused) test(`refuses ${what}`, () => assert.throws(() => parseDefinitions('pkg/msg/X', text), SyntaxError));

  test('a bounded sequence longer than its bound is refused', () => {
    const decode = decoderFromDefinition('pkg/msg/X', 'int16[<=2] few');
    assert.deepStrictEqual(plain(decode(Uint8Array.from([0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 2, 0]))), { few: [1, 2] });
    assert.throws(() => decode(Uint8Array.from([0, 1, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 3, 0])), RangeError);
  });
});
