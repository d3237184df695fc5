// Checks MCAP files written by tavrolune-mcap with the public TypeScript implementations: the
// structure every finished file must have (mcap_checks.js), and beyond it that each file holds
// several chunks, its attachments and metadata, all twenty definitions, and messages that
// @foxglove/rosmsg2-serialization (over @foxglove/cdr's reader) decodes to the field values the
// writer was given.
//
// usage: node check_files.js <npm folder> <folder with *.mcap and expected.json>
// Prints one line per check and "N passed, N failed"; exits 1 when anything failed.
"use strict";

const fs = require("fs");
const path = require("path");
const { packages, tally, definitionsOf, checkFinished, same, floatTypes } = require("./mcap_checks");

const [npmDir, dir] = process.argv.slice(2);
const pkg = packages(npmDir);
const t = tally();
const check = t.check;

async function checkFile(file, expected, decompressHandlers) {
  const name = path.basename(file);
  const bytes = new Uint8Array(fs.readFileSync(file));
  const { streamed, indexed, counts } = await checkFinished(pkg, t, name, bytes, decompressHandlers);
  check(counts.Chunk > 2, `${name}: several chunks (${counts.Chunk})`);
  check(indexed.summaryOffsetsByOpcode.size >= 4, `${name}: summary offsets of every group`);
  // A compressing writer stores the chunks that compression does not shrink (the random video's)
  // as they are, with an empty compression; the others carry the file's compression.
  const compression = name === "none.mcap" ? "" : path.basename(name, ".mcap");
  const stored = indexed.chunkIndexes.filter((ci) => ci.compression === "");
  check(stored.every((ci) => ci.compressedSize === ci.uncompressedSize), `${name}: stored chunks hold their records`);
  check(
    indexed.chunkIndexes.every((ci) => ci.compression === "" || ci.compression === compression) &&
      (compression === "" ? stored.length === counts.Chunk : stored.length > 0 && stored.length < counts.Chunk),
    `${name}: chunks ${compression ? "compressed and stored" : "stored"} (${stored.length} of ${counts.Chunk} stored)`,
  );

  const attachments = [];
  for await (const a of indexed.readAttachments({ validateCrcs: true })) attachments.push(a);
  check(attachments.length === indexed.attachmentIndexes.length && attachments.length > 0,
        `${name}: attachments through their index, CRCs checked`);
  const metadata = [];
  for await (const md of indexed.readMetadata()) metadata.push(md);
  check(metadata.length === indexed.metadataIndexes.length && metadata.length > 0,
        `${name}: metadata through its index`);
  check(indexed.schemasById.size === 20, `${name}: all twenty definitions are present`);

  // Every message decodes to the values it was written with.
  const readers = new Map();
  const seen = {};
  for (const m of streamed) {
    const channel = indexed.channelsById.get(m.channelId);
    const schema = indexed.schemasById.get(channel.schemaId);
    if (!readers.has(schema.id)) {
      const defs = definitionsOf(pkg, schema);
      readers.set(schema.id, { reader: new pkg.MessageReader(defs), floats: floatTypes(defs, undefined) });
    }
    const { reader, floats } = readers.get(schema.id);
    const k = (seen[channel.topic] = (seen[channel.topic] || 0) + 1) - 1;
    const want = (expected[channel.topic] || [])[k];
    const problems = [];
    try {
      same(reader.readMessage(m.data), want, floats, `${channel.topic}#${k}`, problems);
    } catch (e) {
      problems.push(`${channel.topic}#${k}: ${e.message}`);
    }
    for (const p of problems.slice(0, 5)) console.log(p);
    check(problems.length === 0, `${name}: ${channel.topic} message ${k} (${schema.name}) decodes to its values`);
  }
  for (const [topic, list] of Object.entries(expected)) {
    check(seen[topic] === list.length, `${name}: ${topic} has its ${list.length} messages`);
  }
}

async function main() {
  const decompressHandlers = await pkg.loadDecompressHandlers();
  const expected = JSON.parse(fs.readFileSync(path.join(dir, "expected.json"), "utf8"));
  const files = fs.readdirSync(dir).filter((f) => f.endsWith(".mcap")).sort();
  check(files.length === 3, `three files (${files.join(", ")})`);
  for (const f of files) {
    try {
      await checkFile(path.join(dir, f), expected, decompressHandlers);
    } catch (e) {
      check(false, `${f}: ${e.stack}`);
    }
  }
  process.exit(t.report());
}

main();
