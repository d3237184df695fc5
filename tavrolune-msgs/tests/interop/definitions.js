// Prints the fields of every message-definition text under a folder as @foxglove/rosmsg reads
// them, in the form the C++ reader of the tests prints: per file "FILE <path>", then per
// definition, sorted by name, "MSG: <name>" and one "<type> <name>[ = <default>]" line per field.
// Usage: node definitions.js <npm folder> <schema folder>
"use strict";
const fs = require("fs");
const path = require("path");
const { parse } = require(path.resolve(process.argv[2], "node_modules/@foxglove/rosmsg"));

const root = process.argv[3];
const files = [];
const walk = (dir) => {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else if (entry.name.endsWith(".msg")) files.push(path.relative(root, full));
  }
};
walk(root);
files.sort();

// The reader names the two builtin types by their ROS 1 names.
const builtin = { time: "builtin_interfaces/Time", duration: "builtin_interfaces/Duration" };

const lines = [];
for (const file of files) {
  lines.push("FILE " + file);
  const parts = file.replace(/\.msg$/, "").split("/");
  const own = parts[0] + "/" + parts[parts.length - 1];
  const definitions = parse(fs.readFileSync(path.join(root, file), "utf8"), { ros2: true });
  const named = definitions.map((d) => ({ name: d.name ?? own, fields: d.definitions }));
  named.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const { name, fields } of named) {
    lines.push("MSG: " + name);
    for (const f of fields) {
      if (f.isConstant) continue;
      let type = builtin[f.type] ?? f.type;
      if (f.upperBound !== undefined) type += "<=" + f.upperBound;
      if (f.isArray) {
        const size = f.arrayLength ?? (f.arrayUpperBound !== undefined ? "<=" + f.arrayUpperBound : "");
        type += "[" + size + "]";
      }
      let line = type + " " + f.name;
      if (f.defaultValue !== undefined) line += " = " + String(f.defaultValue);
      lines.push(line);
    }
  }
}
process.stdout.write(lines.join("\n") + "\n");
