// Reads time windows of an MCAP file with @mcap/core's indexed reader, which selects chunks by the
// summary's chunk indexes: both ends of a window are included, as in our reader.
//
// usage: node time_range.js <npm folder> <file> <start>:<end> ...   (nanoseconds, decimal)
// Prints one JSON array per window, in the order given: the messages the reader gives, in its
// order, each as "<log time> <channel id> <sequence>".
"use strict";

const fs = require("fs");
const { packages } = require("./mcap_checks");

const [npmDir, file, ...windows] = process.argv.slice(2);
const pkg = packages(npmDir);

async function main() {
  const bytes = new Uint8Array(fs.readFileSync(file));
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
  const decompressHandlers = await pkg.loadDecompressHandlers();
  const reader = await pkg.McapIndexedReader.Initialize({ readable, decompressHandlers });
  for (const w of windows) {
    const [startTime, endTime] = w.split(":").map((t) => BigInt(t));
    const out = [];
    for await (const m of reader.readMessages({ startTime, endTime, validateCrcs: true })) {
      out.push(`${m.logTime} ${m.channelId} ${m.sequence}`);
    }
    console.log(JSON.stringify(out));
  }
}

main().catch((e) => {
  console.log(e.stack);
  process.exit(1);
});
