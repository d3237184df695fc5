// What each service's program accepts in its settings file: every environment variable the
// program reads, with the rule its option parser applies to the value. A value the rule refuses
// would stop the program at its start, so the settings page never saves one. A test holds this
// table to the programs' own parsers: each variable of each program, and for a set of values per
// variable, the same answer as the program gives.

// A rule takes the value as text and gives nothing when the program takes it, else why not.
const oneOf = (values) =>
  Object.assign((text) => (values.includes(text) ? null : `must be one of ${values.join(', ')}`), { values });

const flag = oneOf(['true', 'false']);

// Decimal integers: an optional "+" (or "-" where negatives are allowed) and digits, in range.
const integer = (min, max) => (text) => {
  if (!/^[+-]?\d+$/.test(text) || (text.startsWith('-') && min >= 0n))
    return min >= 0n ? 'must be a whole number of digits' : 'must be a whole number';
  const value = BigInt(text);
  if (value < min) return `must be at least ${min}`;
  if (value > max) return `must be at most ${max}`;
  return null;
};
const positiveU32 = integer(1n, 2n ** 32n - 1n);
const u64 = integer(0n, 2n ** 64n - 1n);
const i32 = integer(-(2n ** 31n), 2n ** 31n - 1n);
const u128 = integer(0n, 2n ** 128n - 1n);

// Decimal floating point as the parsers read it: digits with an optional point and exponent,
// "inf", "infinity" or "nan" in any case, with one optional sign.
const floatForm = /^(?:\+(?![+-]))?-?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf(?:inity)?|nan(?:\([A-Za-z0-9_]*\))?)$/i;
const number = (text) => (floatForm.test(text) ? null : 'must be a decimal number');
const positiveNumber = (text) => {
  if (number(text)) return number(text);
  const value = Number(text.replace(/^\+/, '').replace(/^(-?)inf(inity)?$/i, '$1Infinity'));
  return Number.isFinite(value) && value > 0 ? null : 'must be a finite number greater than 0';
};

const text = () => null;

// Values separated by single blanks (two blanks leave an empty value between them), each held
// to `each`, at least `least` of them.
const words = (each, least = 0) => (value) => {
  const pieces = value.split(' ');
  if (pieces.length < least) return `needs at least ${least} values separated by blanks`;
  for (const piece of pieces) {
    const why = each(piece);
    if (why) return `"${piece}" ${why}`;
  }
  return null;
};

// The mask classes: empty for every class, else class numbers separated by single blanks.
const classes = (value) => (value === '' ? null : words(u64)(value));

// The recorder's cube rate: empty or MAX (any case) for the native rate, else a rate above 0.
const cubeRate = (value) => {
  if (value === '' || value.toUpperCase() === 'MAX') return null;
  return /^\+?\d+$/.test(value) ? positiveU32(value) : "must be a whole number above 0 or 'MAX'";
};

// A bus key expression after the parser's own tidying: chunks between single "/", no "#" or
// "?", "*" and "**" only as whole chunks, "$" only in "$*". A leading "/" stands for "rt/".
const keyExpression = (value) => {
  const key = value.startsWith('/') ? `rt${value}` : value;
  if (key === '' || key.endsWith('/') || key.includes('//')) return 'is not a key expression (empty part)';
  if (/[#?]/.test(key)) return 'is not a key expression ("#" and "?" are not allowed)';
  for (const chunk of key.split('/')) {
    const plain = chunk.replaceAll('$*', '');
    if (plain.includes('$')) return 'is not a key expression ("$" only as "$*")';
    if (chunk !== '*' && chunk !== '**' && plain.includes('*'))
      return 'is not a key expression ("*" only as a whole part)';
  }
  return null;
};
const keys = words(keyExpression);

const levelWords = ['off', 'error', 'warn', 'info', 'debug', 'trace'];
// A log level as an option takes it: a level in any letter case, or its number 0 to 5.
const level = (value) =>
  /^[0-5]$/.test(value) || levelWords.includes(value.toLowerCase())
    ? null
    : 'must be off, error, warn, info, debug or trace, or a number from 0 to 5';

// A log filter: directives separated by commas, each a level (also "warning"), a target
// (everything of it) or "target=level", a target being letters, digits, "_", ":" and "-"; the
// logger skips a directive it cannot read, so the page refuses it.
const target = /^[A-Za-z0-9_:-]+$/;
const filterLevel = (item) => level(item) === null && !/^[0-5]$/.test(item);
const filterLevelWord = (item) => filterLevel(item) || item.toLowerCase() === 'warning';
const logFilter = (value) => {
  for (const raw of value.split(',')) {
    const item = raw.trim();
    if (item === '') continue;
    const eq = item.indexOf('=');
    const ok =
      eq < 0
        ? filterLevelWord(item) || target.test(item)
        : target.test(item.slice(0, eq).trim()) && filterLevelWord(item.slice(eq + 1).trim());
    if (!ok) return `"${item}" is neither a level (off, error, warn, info, debug, trace) nor target=level`;
  }
  return null;
};

const bus = {
  MODE: oneOf(['router', 'peer', 'client']),
  CONNECT: text,
  LISTEN: text,
  NO_MULTICAST_SCOUTING: flag,
};

// Per service (the unit and its /etc/default file), its program and what the program reads.
export const services = {
  camera: {
    program: 'tavrolune-camera',
    variables: {
      CAMERA: text,
      CAMERA_SIZE: words(positiveU32, 2),
      MIRROR: oneOf(['none', 'horizontal', 'vertical', 'both']),
      JPEG: flag,
      H264: flag,
      H264_BITRATE: oneOf(['auto', 'mbps5', 'mbps25', 'mbps50', 'mbps100']),
      H264_TILES: flag,
      H264_TILES_FPS: positiveU32,
      STREAM_SIZE: words(positiveU32, 2),
      CAM_INFO_PATH: text,
      CAM_TF_VEC: words(number, 3),
      CAM_TF_QUAT: words(number, 4),
      TASK_CONSOLE: flag,
      TRACY: flag,
      ...bus,
      LOG_LEVEL: logFilter,
    },
  },
  model: {
    program: 'tavrolune-model',
    variables: {
      MODEL: text,
      LABELS: oneOf(['index', 'label', 'score', 'label-score', 'track']),
      ENGINE: text,
      THRESHOLD: number,
      IOU: number,
      MAX_BOXES: u64,
      LABEL_OFFSET: i32,
      DECODER_MODEL: text,
      TRACK: flag,
      TRACK_EXTRA_LIFESPAN: number,
      TRACK_HIGH_CONF: number,
      TRACK_IOU: number,
      TRACK_UPDATE: number,
      VISUALIZATION: flag,
      MASK_COMPRESSION: flag,
      MASK_COMPRESSION_LEVEL: i32,
      MASK_CLASSES: classes,
      TRACY: flag,
      ...bus,
      LOG_LEVEL: logFilter,
    },
  },
  recorder: {
    program: 'tavrolune-recorder',
    variables: {
      STORAGE: text,
      TOPICS: words(text),
      DURATION: u128,
      COMPRESSION: oneOf(['none', 'lz4', 'zstd']),
      CUBE_FPS: cubeRate,
      MAX_TOPICS: positiveU32,
      ...bus,
      LOG_LEVEL: logFilter,
      LOG_STYLE: oneOf(['auto', 'always', 'never']),
    },
  },
  replay: {
    program: 'tavrolune-replay',
    variables: {
      MCAP: text,
      REPLAY_SPEED: positiveNumber,
      TOPICS: keys,
      IGNORE_TOPICS: keys,
      LOG_LEVEL: level,
      TRACY: flag,
      ...bus,
    },
  },
  webui: {
    program: 'tavrolune-websrv',
    variables: {
      DOCROOT: text,
      SYSTEM: flag,
      ...bus,
      MASK: text,
      DETECT: text,
      H264: text,
      TLS_CERT: text,
      TLS_KEY: text,
      UNITS: words(text),
      LOG_LEVEL: logFilter,
      LOG_STYLE: oneOf(['auto', 'always', 'never']),
    },
  },
};

// Whether `value` may be saved as `key` of `service`: nothing when it may, else why not. A key
// the program does not read only has to be one line. The file itself takes no line break or NUL
// in a value, and the server writes a value between double quotes as it stands, where the
// service manager reads a double quote as the end of the quoted text and a backslash as an
// escape: either would hand the program another value, or run on into the lines after it.
export function check(service, key, value) {
  if (/[\n\r\0]/.test(value)) return 'must stay on one line';
  if (/["\\]/.test(value)) return 'cannot hold a double quote or a backslash';
  const rule = services[service]?.variables[key];
  return rule ? rule(value) : null;
}

// Whether the program of `service` reads `key` at all.
export function known(service, key) {
  return Object.hasOwn(services[service]?.variables ?? {}, key);
}

// The values a field offers to choose from, when its rule is a choice.
export function choices(service, key) {
  return services[service]?.variables[key]?.values ?? null;
}
