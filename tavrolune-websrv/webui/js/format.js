// How the page writes figures and the server's answers for people.

// A byte count in B, kB, MB or GB (units of 1024, as the server's own figures).
export function bytes(count) {
  if (!Number.isFinite(count) || count < 0) return '?';
  if (count < 1024) return `${count} B`;
  const units = ['kB', 'MB', 'GB', 'TB'];
  let value = count / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

// The size of a listed recording: the listing gives whole mebibytes, rounded down; an exact byte
// count, when the page has one, is better. Below 10 MB the rounding would show in the figure, so
// it is given as the range it stands for.
export function recordingSize(mebibytes, exactBytes) {
  if (Number.isFinite(exactBytes)) return bytes(exactBytes);
  if (mebibytes === 0) return 'under 1 MB';
  if (mebibytes < 10) return `${mebibytes} to ${mebibytes + 1} MB`;
  return bytes(mebibytes * 1024 * 1024);
}

// A free or total amount as the storage check gives it ({value, unit}).
export function space(amount) {
  if (!amount || !Number.isFinite(amount.value)) return 'unknown';
  const factor = amount.unit === 'GB' ? 1024 ** 3 : 1024 ** 2;
  return bytes(Math.round(amount.value * factor));
}

// Seconds as "12.3 s", "4 min 05 s" or "1 h 02 min".
export function duration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '?';
  if (seconds < 60) return `${seconds.toFixed(1)} s`;
  const whole = Math.round(seconds);
  const pad = (n) => String(n).padStart(2, '0');
  if (whole < 3600) return `${Math.floor(whole / 60)} min ${pad(whole % 60)} s`;
  return `${Math.floor(whole / 3600)} h ${pad(Math.floor((whole % 3600) / 60))} min`;
}

export function rate(perSecond) {
  if (!Number.isFinite(perSecond)) return '?';
  return `${perSecond < 10 ? perSecond.toFixed(1) : Math.round(perSecond)} per second`;
}

// Recordings newest first: by their creation time ("YYYY-MM-DD HH:MM:SS" sorts as text), then
// by name.
export function newestFirst(files) {
  return [...files].sort((a, b) => {
    const byTime = String(b.created).localeCompare(String(a.created));
    return byTime !== 0 ? byTime : String(b.name).localeCompare(String(a.name));
  });
}

// --- the server's answers ---

// What a control route answered, in words: the message of a JSON answer, else its text; an
// answer without words says its status. `ok` is whether the server reported success.
export function answer(reply) {
  if (reply.status === 0) return { ok: false, text: `The server could not be reached (${reply.text || 'no answer'}).` };
  const json = reply.json && typeof reply.json === 'object' ? reply.json : null;
  let text = json ? json.message ?? json.error ?? '' : reply.text.trim();
  if (typeof text !== 'string') text = JSON.stringify(text);
  if (json && json.status === 'error') return { ok: false, text: text || `The server answered ${reply.status}.` };
  if (text === '') text = reply.ok ? `The server answered ${reply.status}.` : `The server refused (${reply.status}).`;
  return { ok: reply.ok, text };
}

const pastTense = { start: 'started', stop: 'stopped', enable: 'enabled', disable: 'disabled' };

// A service action's answer: the service manager's own success text ("Service 'x' stopd
// successfully.") in plain words; anything else as the server said it.
export function serviceActionAnswer(reply, service, action) {
  const said = answer(reply);
  if (reply.ok && reply.text === `Service '${service}' ${action}d successfully.`)
    return { ok: true, text: `${service} ${pastTense[action] ?? action}.` };
  return said;
}

// The recorder's state from GET /recorder-status, which answers with a text either way.
export function recorderRunning(reply) {
  return reply.ok && reply.text.trim() === 'Recorder is running';
}

// The replay's state from GET /replay-status: a text with the service manager, JSON without.
export function replayState(reply) {
  if (!reply.ok) return { known: false, running: false, text: answer(reply).text };
  if (reply.json && typeof reply.json === 'object')
    return { known: true, running: reply.json.status === 'running', text: reply.json.message ?? '' };
  const text = reply.text.trim();
  return { known: true, running: text === 'Replay is running', text };
}

// --- colours ---

// Label colours: a class named after a colour is drawn in that colour; other classes take the
// colours of a fixed palette, by their place among the model's labels (or by their name when
// the labels are not known), so every picture draws a class alike.
const named = {
  red: '#e53935', green: '#43a047', blue: '#1e88e5', yellow: '#fdd835', orange: '#fb8c00',
  purple: '#8e24aa', violet: '#8e24aa', pink: '#ec407a', magenta: '#d81b60', cyan: '#00acc1',
  teal: '#00897b', brown: '#8d6e63', black: '#212121', white: '#fafafa', grey: '#9e9e9e',
  gray: '#9e9e9e', lime: '#c0ca33', navy: '#283593', gold: '#ffb300', silver: '#bdbdbd',
};
// Okabe and Ito's colours, which stay apart for people with a colour-vision deficiency.
export const palette = ['#e69f00', '#56b4e9', '#009e73', '#f0e442', '#0072b2', '#d55e00', '#cc79a7', '#999999'];

export function labelColour(label, labels = []) {
  const word = String(label).trim().toLowerCase();
  if (Object.hasOwn(named, word)) return named[word];
  let index = labels.indexOf(label);
  if (index < 0) {
    index = 0;
    for (const c of String(label)) index = (index * 31 + c.codePointAt(0)) >>> 0;
  }
  return palette[index % palette.length];
}

// The colour a class's mask is drawn in: its label colour's opposite hue, so that the mask shows
// over a thing of the label's colour (a red box in the picture takes a cyan mask) and apart from
// the box drawn around it; a grey, which has no hue, takes magenta.
export function maskColour(label, labels = []) {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(labelColour(label, labels).slice(i, i + 2), 16) / 255);
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (max + min) / 2;
  const d = max - min;
  const s = d === 0 ? 0 : d / (1 - Math.abs(2 * l - 1));
  if (s < 0.15) return '#d81b60';
  let h = 0;
  if (d !== 0) h = max === r ? ((g - b) / d) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  h = (h * 60 + 180 + 360) % 360;
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const [r1, g1, b1] = [[c, x, 0], [x, c, 0], [0, c, x], [0, x, c], [x, 0, c], [c, 0, x]][Math.floor(h / 60) % 6];
  const hex = (v) => Math.round((v + l - c / 2) * 255).toString(16).padStart(2, '0');
  return `#${hex(r1)}${hex(g1)}${hex(b1)}`;
}

// Black or white, whichever reads better on `hex` (by its relative luminance).
export function textColourOn(hex) {
  const channel = (i) => {
    const c = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const luminance = 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
  return (luminance + 0.05) / 0.05 > 1.05 / (luminance + 0.05) ? '#000000' : '#ffffff';
}
