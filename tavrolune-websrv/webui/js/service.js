// The settings of one service (/config/<service>; every service's page is this one). With the
// service manager the server reads and writes the service's own /etc/default/<service>: one field
// per setting, each checked against what the service's program accepts, and a save sends only
// the settings that were changed. Without it the server answers with its own options whatever
// the service, so the page shows those only on the web server's own page, read-only, and says
// for the others that their settings live on the board.

import { get, post, variantOf } from './api.js';
import { answer } from './format.js';
import { check, choices, known, services } from './rules.js';

const service = decodeURIComponent(location.pathname.split('/').filter(Boolean).pop() ?? '');
const fields = document.getElementById('fields');
const message = document.getElementById('message');
const about = document.getElementById('about');
const form = document.getElementById('settings');
const state = { service, variant: null, settings: null, lastReply: null, lastOutcome: null, posted: null };
window.tavrolune = state;

const file = `/etc/default/${service}`;
const program = services[service]?.program;
document.getElementById('service').textContent = service;
document.title = `Tavrolune settings: ${service}`;

function say(outcome) {
  state.lastOutcome = outcome;
  message.textContent = outcome.text;
  message.classList.toggle('failed', !outcome.ok);
}

function text(value) {
  if (Array.isArray(value)) return value.join(' ');
  return value === null || value === undefined ? '' : String(value);
}

// The web server's own options, as the process variant answers them.
function showOwnOptions(options) {
  about.textContent =
    service === 'webui'
      ? 'This web server runs without the service manager: these are its own options, given on its command line. There is nothing to save here.'
      : `The settings of ${service} are kept by the service manager on the board, in ${file}. This web server runs without it, so there is nothing to see or save here.`;
  if (service !== 'webui') return;
  const list = document.createElement('dl');
  list.className = 'options';
  for (const [key, value] of Object.entries(options)) {
    list.append(Object.assign(document.createElement('dt'), { textContent: key }));
    list.append(Object.assign(document.createElement('dd'), { textContent: text(value) }));
  }
  about.after(list);
}

function field(key, value) {
  const row = document.createElement('div');
  row.className = 'field';
  const id = `setting-${key}`;
  const label = row.appendChild(document.createElement('label'));
  label.htmlFor = id;
  label.textContent = key;
  const offered = choices(service, key);
  let control;
  if (offered) {
    control = document.createElement('select');
    const values = offered.includes(value) ? offered : [value, ...offered];
    for (const v of values) {
      const option = new Option(v === '' ? '(empty)' : v, v, v === value, v === value);
      control.add(option);
    }
  } else {
    control = document.createElement('input');
    control.type = 'text';
    control.defaultValue = value;
    control.autocomplete = 'off';
    control.spellcheck = false;
  }
  control.id = id;
  control.name = key;
  control.dataset.original = value;
  const why = document.createElement('p');
  why.className = 'why';
  why.id = `why-${key}`;
  control.setAttribute('aria-describedby', why.id);
  const note = known(service, key) ? '' : `${program ?? 'the program'} does not read ${key}.`;
  row.append(control, why);
  if (note) {
    const n = document.createElement('p');
    n.className = 'note';
    n.id = `note-${key}`;
    n.textContent = note;
    control.setAttribute('aria-describedby', `${why.id} ${n.id}`);
    row.append(n);
  }
  control.addEventListener('input', () => validate(control));
  control.addEventListener('change', () => validate(control));
  return row;
}

// Shows why the value of `control` cannot be saved, if it cannot; gives the reason.
function validate(control) {
  const why = control.value === control.dataset.original ? null : check(service, control.name, control.value);
  const line = document.getElementById(`why-${control.name}`);
  line.textContent = why ? `${control.name} ${why}.` : '';
  if (why) control.setAttribute('aria-invalid', 'true');
  else control.removeAttribute('aria-invalid');
  return why;
}

async function load() {
  const reply = await get(`/config/${encodeURIComponent(service)}/details`);
  if (!reply.ok || !reply.json || typeof reply.json !== 'object' || Array.isArray(reply.json)) {
    say(answer(reply));
    return;
  }
  state.variant = variantOf(reply.json);
  state.settings = reply.json;
  if (state.variant === 'process') {
    showOwnOptions(reply.json);
    return;
  }
  const keys = Object.keys(reply.json);
  fields.replaceChildren(...keys.map((key) => field(key, text(reply.json[key]))));
  form.hidden = keys.length === 0;
  if (keys.length === 0) {
    about.textContent = `${file} holds no settings, or there is no such file on this device: there is nothing to save.`;
    return;
  }
  about.textContent =
    `Each setting is a line of ${file}. Saving changes only the settings you changed` +
    (service === 'webui'
      ? '; the web server takes them when it next starts.'
      : service === 'replay'
        ? '; a replay that runs plays on as it started, and the next replay takes them.'
        : `, and restarts ${service} when it runs.`);
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const controls = [...form.elements].filter((e) => e.name && e.dataset.original !== undefined);
  const changed = controls.filter((c) => c.value !== c.dataset.original);
  if (changed.length === 0) {
    say({ ok: true, text: 'Nothing was changed, so nothing was saved.' });
    return;
  }
  const refused = changed.filter((c) => validate(c) !== null);
  if (refused.length > 0) {
    const reasons = refused.map((c) => `${c.name} ${check(service, c.name, c.value)}`);
    say({ ok: false, text: `Not saved: ${reasons.join('; ')}.` });
    refused[0].focus();
    return;
  }
  const body = { fileName: service };
  for (const c of changed) body[c.name] = c.value;
  state.posted = body;
  const reply = await post(`/config/${encodeURIComponent(service)}`, body);
  state.lastReply = reply;
  say(answer(reply));
  if (reply.ok) load();
});

form.addEventListener('reset', () => {
  queueMicrotask(() => {
    for (const control of form.elements) if (control.name) validate(control);
  });
});

load();
