// Decodes the payloads the detection service publishes with the public ROS 2 message reader
// (@foxglove/rosmsg2-serialization over @foxglove/cdr), from the message definitions the recorder
// writes, and compares every field with the values the service built.
//
// usage: node check_messages.js <npm folder> <schema folder> <folder with messages.json and payloads>
// messages.json lists { "file": payload file, "type": "pkg/msg/Name", "value": field values }.
// Prints one line per check and "N passed, N failed"; exits 1 when anything failed.
"use strict";

const fs = require("fs");
const path = require("path");
const { packages, tally, same, floatTypes } = require("../../../tavrolune-mcap/tests/interop/mcap_checks");

const [npmDir, schemaDir, dir] = process.argv.slice(2);
const pkg = packages(npmDir);
const t = tally();

for (const m of JSON.parse(fs.readFileSync(path.join(dir, "messages.json"), "utf8"))) {
  const text = fs.readFileSync(path.join(schemaDir, `${m.type}.msg`), "utf8");
  const definitions = pkg.parse(text, { ros2: true });
  const reader = new pkg.MessageReader(definitions);
  const bytes = new Uint8Array(fs.readFileSync(path.join(dir, m.file)));
  const problems = [];
  try {
    same(reader.readMessage(bytes), m.value, floatTypes(definitions, undefined), m.file, problems);
  } catch (e) {
    problems.push(`${m.file}: ${e.message}`);
  }
  for (const p of problems.slice(0, 5)) console.log(p);
  t.check(problems.length === 0, `${m.file} (${m.type}) decodes to the values it was built from`);
}
process.exit(t.report());
