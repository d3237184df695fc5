// Checks of a finished MCAP file with the public TypeScript implementations, shared by the checkers
// of the MCAP library's files and of the recorder's: @mcap/core's stream reader (every record, chunk
// CRCs) and indexed reader (footer, summary, chunk and message indexes), the data-section and
// summary CRCs computed here, statistics against the messages, indexes against the records they
// point at, and every schema parsed by @foxglove/rosmsg as ROS 2 .msg text.
"use strict";

const path = require("path");
const { createRequire } = require("module");

// The npm packages from the folder they were installed into (testing/npm).
function packages(npmDir) {
  const npm = createRequire(path.join(path.resolve(npmDir), "package.json"));
  return {
    ...npm("@mcap/core"),
    ...npm("@mcap/support"),
    ...npm("@foxglove/rosmsg"),
    ...npm("@foxglove/rosmsg2-serialization"),
    ...npm("@foxglove/crc"),
  };
}

// A tally of checks: check(ok, what) counts one and prints what failed.
function tally() {
  const t = {
    passed: 0,
    failed: 0,
    check(ok, what) {
      if (ok) {
        t.passed += 1;
      } else {
        t.failed += 1;
        console.log(`FAIL ${what}`);
      }
    },
    report() {
      console.log(`${t.passed} passed, ${t.failed} failed`);
      return t.failed === 0 ? 0 : 1;
    },
  };
  return t;
}

// Walks the top-level records by their framing alone: [opcode, offset, length].
function topRecords(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = [];
  let at = 8;
  while (at + 9 <= bytes.length - 8) {
    const length = Number(view.getBigUint64(at + 1, true));
    out.push([bytes[at], at, length]);
    at += 9 + length;
  }
  return out;
}

// Every record the stream reader gives, in file order, with chunk CRCs checked; and whether it
// reached the closing magic.
function streamRecords(pkg, bytes, decompressHandlers) {
  const stream = new pkg.McapStreamReader({ decompressHandlers, validateCrcs: true, includeChunks: true });
  stream.append(bytes);
  const records = [];
  for (let r; (r = stream.nextRecord()); ) records.push(r);
  return { records, done: stream.done() };
}

// Compares a decoded value with the expected JSON value: 64-bit integers arrive as BigInt and are
// expected as decimal strings; float32 fields are compared as float32.
function same(actual, expected, type, where, problems) {
  if (typeof actual === "bigint") {
    if (String(actual) !== String(expected)) problems.push(`${where}: ${actual} != ${expected}`);
  } else if (ArrayBuffer.isView(actual) || Array.isArray(actual)) {
    const a = Array.from(actual);
    if (!Array.isArray(expected) || a.length !== expected.length) {
      problems.push(`${where}: length ${a.length} != ${expected && expected.length}`);
      return;
    }
    a.forEach((v, i) => same(v, expected[i], type, `${where}[${i}]`, problems));
  } else if (actual !== null && typeof actual === "object") {
    const keys = Object.keys(actual);
    const want = Object.keys(expected || {});
    if (keys.join() !== want.join()) problems.push(`${where}: fields ${keys} != ${want}`);
    for (const k of keys) same(actual[k], expected[k], type && type[k], `${where}.${k}`, problems);
  } else if (typeof actual === "number" && type === "float32") {
    if (actual !== Math.fround(expected)) problems.push(`${where}: ${actual} != ${expected}`);
  } else if (actual !== expected) {
    problems.push(`${where}: ${JSON.stringify(actual)} != ${JSON.stringify(expected)}`);
  }
}

// The float32 fields of a definition, as a tree of field name -> "float32" or nested tree.
function floatTypes(definitions, name) {
  const def = definitions.find((d) => d.name === name) || definitions[0];
  const tree = {};
  for (const f of def.definitions) {
    if (f.isConstant) continue;
    if (f.type === "float32") tree[f.name] = "float32";
    else if (f.isComplex) tree[f.name] = floatTypes(definitions, f.type);
  }
  return tree;
}

// Parses a schema's text as ROS 2 definitions; throws what the parser refuses.
function definitionsOf(pkg, schema) {
  return pkg.parse(new TextDecoder().decode(schema.data), { ros2: true });
}

// The checks every finished file must pass. Returns the streamed messages, the indexed reader and
// the record counts by type.
async function checkFinished(pkg, t, name, bytes, decompressHandlers) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const check = t.check;

  // 1. The stream reader takes every record in file order and checks every chunk CRC.
  const { records, done } = streamRecords(pkg, bytes, decompressHandlers);
  const counts = {};
  const streamed = [];
  for (const r of records) {
    counts[r.type] = (counts[r.type] || 0) + 1;
    if (r.type === "Message") streamed.push(r);
  }
  check(done, `${name}: stream reader reaches the closing magic`);
  check(counts.Header === 1 && counts.Footer === 1 && counts.DataEnd === 1, `${name}: one Header, DataEnd, Footer`);
  check((counts.MessageIndex || 0) >= (counts.Chunk || 0), `${name}: message indexes after every chunk`);

  // 2. The indexed reader works from the summary: footer, chunk and message indexes.
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
  const indexed = await pkg.McapIndexedReader.Initialize({ readable, decompressHandlers });
  const byIndex = [];
  for await (const m of indexed.readMessages({ validateCrcs: true })) byIndex.push(m);
  const fileOrder = [...streamed].sort((a, b) => (a.logTime < b.logTime ? -1 : a.logTime > b.logTime ? 1 : 0));
  check(byIndex.length === streamed.length, `${name}: indexed reader finds all ${streamed.length} messages`);
  check(
    byIndex.every((m, i) => m.logTime === fileOrder[i].logTime && m.channelId === fileOrder[i].channelId),
    `${name}: indexes give the messages in log-time order`,
  );

  // 3. CRCs computed here: data section, summary.
  const dataEnd = Number(indexed.dataEndOffset);
  check(view.getUint32(dataEnd + 9, true) === pkg.crc32(bytes.subarray(0, dataEnd)), `${name}: data section CRC`);
  const footerAt = bytes.length - 8 - 29;
  const summaryStart = Number(view.getBigUint64(footerAt + 9, true));
  check(
    view.getUint32(footerAt + 25, true) === pkg.crc32(bytes.subarray(summaryStart, footerAt + 25)),
    `${name}: summary CRC`,
  );

  // 4. Statistics agree with the messages.
  const stats = indexed.statistics;
  check(stats !== undefined, `${name}: statistics record`);
  const perChannel = new Map();
  let first = null;
  let last = null;
  for (const m of streamed) {
    perChannel.set(m.channelId, (perChannel.get(m.channelId) || 0n) + 1n);
    if (first === null || m.logTime < first) first = m.logTime;
    if (last === null || m.logTime > last) last = m.logTime;
  }
  check(stats.messageCount === BigInt(streamed.length), `${name}: message count`);
  if (streamed.length > 0) {
    check(stats.messageStartTime === first && stats.messageEndTime === last, `${name}: time range`);
  }
  check(stats.chunkCount === (counts.Chunk || 0), `${name}: chunk count`);
  check(stats.channelCount === indexed.channelsById.size, `${name}: channel count`);
  check(stats.schemaCount === indexed.schemasById.size, `${name}: schema count`);
  check(
    stats.attachmentCount === (counts.Attachment || 0) && stats.metadataCount === (counts.Metadata || 0),
    `${name}: attachment and metadata counts`,
  );
  check(
    [...perChannel].every(([id, n]) => stats.channelMessageCounts.get(id) === n) &&
      stats.channelMessageCounts.size === perChannel.size,
    `${name}: per-channel message counts`,
  );

  // 5. Indexes point at their records.
  const top = topRecords(bytes);
  const at = new Map(top.map(([op, offset, length]) => [offset, [op, length]]));
  check(
    indexed.chunkIndexes.length === (counts.Chunk || 0) &&
      indexed.chunkIndexes.every((ci) => {
        const r = at.get(Number(ci.chunkStartOffset));
        return r && r[0] === 0x06 && BigInt(r[1] + 9) === ci.chunkLength;
      }),
    `${name}: chunk indexes point at their chunks`,
  );
  check(
    indexed.chunkIndexes.every((ci) =>
      [...ci.messageIndexOffsets].every(([id, offset]) => {
        const r = at.get(Number(offset));
        return r && r[0] === 0x07 && view.getUint16(Number(offset) + 9, true) === id;
      }),
    ),
    `${name}: message index offsets point at their channel's Message Index`,
  );
  check(
    [...indexed.summaryOffsetsByOpcode.values()].every((so) =>
      top
        .filter(([, offset]) => offset >= Number(so.groupStart) && offset < Number(so.groupStart + so.groupLength))
        .every(([op]) => op === so.groupOpcode),
    ),
    `${name}: summary offsets name their groups`,
  );

  // 6. Every definition parses as ROS 2 .msg text; every type it uses is defined in it.
  for (const schema of indexed.schemasById.values()) {
    let ok = schema.encoding === "ros2msg";
    try {
      const defs = definitionsOf(pkg, schema);
      const names = new Set(defs.map((d) => d.name));
      ok = ok && defs.length > 0 && defs[0].definitions.length > 0;
      for (const d of defs) {
        for (const f of d.definitions) if (f.isComplex && !names.has(f.type)) ok = false;
      }
    } catch (e) {
      console.log(`${schema.name}: ${e.message}`);
      ok = false;
    }
    check(ok, `${name}: definition of ${schema.name} parses`);
  }
  return { streamed, indexed, counts };
}

module.exports = { packages, tally, streamRecords, definitionsOf, checkFinished, same, floatTypes };
