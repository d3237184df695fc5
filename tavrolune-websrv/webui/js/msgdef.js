// ROS 2 message definitions as the recorder writes them into every recording: the fields of the
// message itself, then each type it uses after a line of "=" and "MSG: <package>/<Name>". A field
// is "<type> <name>", optionally followed by a default value; "<type> <NAME>=<value>" is a
// constant, which takes no room on the wire. Types are the primitives, "<package>/<Name>"
// ("<package>/msg/<Name>" too) or a bare "<Name>" of the enclosing message's package (Time and
// Duration of builtin_interfaces need no definition); a type may
// end in "[]" (a sequence), "[N]" (N elements) or "[<=N]" (a sequence of at most N); strings may
// be bounded ("string<=N"), which changes nothing on the wire.

export const primitiveTypes = new Set([
  'bool', 'byte', 'char', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64',
  'float32', 'float64', 'string', 'wstring',
]);

// "pkg/msg/Name" and "pkg/Name" are one type; the registry keys it as "pkg/Name".
export function canonicalName(name) {
  const parts = name.split('/');
  return parts.length === 3 && parts[1] === 'msg' ? `${parts[0]}/${parts[2]}` : name;
}

function packageOf(name) {
  const slash = name.indexOf('/');
  return slash > 0 ? name.slice(0, slash) : '';
}

const fieldName = /^[A-Za-z][A-Za-z0-9_]*$/;

// One field line (comments already removed) of the message `owner`, or null for a constant.
function parseField(line, owner, where) {
  const match = /^(\S+)\s+(\S+)(.*)$/.exec(line);
  if (!match) throw new SyntaxError(`${where}: a field needs a type and a name: "${line}"`);
  let [, type, name] = match;
  const rest = match[3];
  if (name.includes('=') || /^\s*=/.test(rest)) return null;
  if (!fieldName.test(name)) throw new SyntaxError(`${where}: "${name}" is not a field name`);

  let array = null;
  const bracket = /^(.*)\[(<=)?(\d*)\]$/.exec(type);
  if (bracket) {
    type = bracket[1];
    if (bracket[2]) array = { kind: 'bounded', bound: Number(bracket[3]) };
    else if (bracket[3] !== '') array = { kind: 'fixed', length: Number(bracket[3]) };
    else array = { kind: 'sequence' };
    if (bracket[2] && bracket[3] === '') throw new SyntaxError(`${where}: "[<=]" needs a bound`);
  }
  type = type.replace(/^(w?string)<=\d+$/, '$1');
  if (primitiveTypes.has(type)) return { name, type, primitive: true, array };
  if (type === 'Header') type = 'std_msgs/Header';
  else if (!type.includes('/')) type = `${packageOf(owner)}/${type}`;
  return { name, type: canonicalName(type), primitive: false, array };
}

function stripComment(line) {
  const at = line.indexOf('#');
  return (at < 0 ? line : line.slice(0, at)).trim();
}

// The definition text of `typeName` as a registry: a Map from canonical type name to its list of
// fields, every type the message uses included. Throws SyntaxError on a text it cannot read or a
// type it uses but does not define.
export function parseDefinitions(typeName, text) {
  const registry = new Map();
  let owner = canonicalName(typeName);
  let fields = [];
  registry.set(owner, fields);
  const lines = text.split(/\r?\n/);
  for (let i = 0; i < lines.length; i += 1) {
    const raw = lines[i];
    if (/^={3,}\s*$/.test(raw)) continue;
    const section = /^MSG:\s*(\S+)\s*$/.exec(raw.trim());
    if (section) {
      owner = canonicalName(section[1]);
      fields = [];
      registry.set(owner, fields);
      continue;
    }
    // A string constant may hold "#": it is a constant whatever follows its "=".
    if (/^\s*w?string(<=\d+)?\s+[A-Za-z][A-Za-z0-9_]*\s*=/.test(raw)) continue;
    const line = stripComment(raw);
    if (line === '') continue;
    const field = parseField(line, owner, `${typeName} line ${i + 1}`);
    if (field) fields.push(field);
  }
  // Time and Duration are the ROS 2 built-ins: a text may use them without defining them.
  for (const builtin of ['builtin_interfaces/Time', 'builtin_interfaces/Duration']) {
    if (!registry.has(builtin))
      registry.set(builtin, [
        { name: 'sec', type: 'int32', primitive: true, array: null },
        { name: 'nanosec', type: 'uint32', primitive: true, array: null },
      ]);
  }
  for (const [name, list] of registry) {
    for (const field of list) {
      if (!field.primitive && !registry.has(field.type))
        throw new SyntaxError(`${name}.${field.name}: the definition of ${field.type} is missing`);
    }
  }
  return registry;
}
