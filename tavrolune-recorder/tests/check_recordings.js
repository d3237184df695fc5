// Checks recordings with the public TypeScript MCAP and ROS 2 message implementations: a finished
// file passes the MCAP library's structural checks (CRCs, summary, statistics, indexes), every
// message decodes with its channel's schema, and each channel's sequence numbers run 0, 1, 2, ...
// in file order. With --partial the files are ones cut off while being written: the stream reader
// must take every record up to the cut (chunk CRCs checked) without an error, and the messages
// it gives must pass the same message checks.
//
// usage: node check_recordings.js <npm folder> [--partial] <file>...
// Prints one line per failed check, then for each channel of each file "count <file> <topic>
// <messages>", then "N passed, N failed"; exits 1 on a failure.
"use strict";

const fs = require("fs");
const path = require("path");
const { packages, tally, streamRecords, definitionsOf, checkFinished } = require(
  path.join(__dirname, "..", "..", "tavrolune-mcap", "tests", "interop", "mcap_checks"),
);

const args = process.argv.slice(2);
const pkg = packages(args.shift());
const partial = args[0] === "--partial";
if (partial) args.shift();
const t = tally();
const check = t.check;

// Decodes every message and checks each channel's sequence numbers; returns the channel table.
function checkMessages(name, messages, channels, schemas) {
  const readers = new Map();
  const table = {};
  for (const m of messages) {
    const channel = channels.get(m.channelId);
    if (!channel) {
      check(false, `${name}: message on unknown channel ${m.channelId}`);
      continue;
    }
    const schema = schemas.get(channel.schemaId);
    const entry = (table[channel.topic] = table[channel.topic] || { schema: schema.name, count: 0 });
    if (m.sequence !== entry.count) {
      check(false, `${name}: ${channel.topic} message ${entry.count} has sequence ${m.sequence}`);
    }
    entry.count += 1;
    if (!readers.has(schema.id)) readers.set(schema.id, new pkg.MessageReader(definitionsOf(pkg, schema)));
    try {
      readers.get(schema.id).readMessage(m.data);
    } catch (e) {
      check(false, `${name}: ${channel.topic} message ${entry.count - 1} does not decode: ${e.message}`);
    }
  }
  check(true, `${name}: messages decode with gap-free sequence numbers`);
  return table;
}

async function checkFile(file, decompressHandlers) {
  const name = path.basename(file);
  const bytes = new Uint8Array(fs.readFileSync(file));
  if (partial) {
    let records = [];
    try {
      ({ records } = streamRecords(pkg, bytes, decompressHandlers));
    } catch (e) {
      check(false, `${name}: the stream reader fails before the cut: ${e.message}`);
    }
    const channels = new Map();
    const schemas = new Map();
    for (const r of records) {
      if (r.type === "Channel") channels.set(r.id, r);
      if (r.type === "Schema") schemas.set(r.id, r);
    }
    check(records.some((r) => r.type === "Chunk"), `${name}: complete chunks before the cut`);
    check(!records.some((r) => r.type === "Footer"), `${name}: no footer in a file that was cut off`);
    const messages = records.filter((r) => r.type === "Message");
    return checkMessages(name, messages, channels, schemas);
  }
  const { streamed, indexed } = await checkFinished(pkg, t, name, bytes, decompressHandlers);
  return checkMessages(name, streamed, indexed.channelsById, indexed.schemasById);
}

async function main() {
  const decompressHandlers = await pkg.loadDecompressHandlers();
  check(args.length > 0, "files to check");
  for (const file of args) {
    try {
      const table = await checkFile(file, decompressHandlers);
      for (const [topic, entry] of Object.entries(table)) console.log(`count ${file} ${topic} ${entry.count}`);
    } catch (e) {
      check(false, `${file}: ${e.stack}`);
    }
  }
  process.exit(t.report());
}

main();
