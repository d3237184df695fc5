// The settings of one service (/config/<service>): its settings as the server reads them, one
// field each, saved back with the service's name. A list of words is edited as one line with
// blanks between the words; a setting that the server gives as true or false stays a word.

import { get, post } from './api.js';

const service = decodeURIComponent(location.pathname.split('/').filter(Boolean).pop() ?? '');
const fields = document.getElementById('fields');
const message = document.getElementById('message');
const form = document.getElementById('settings');
const state = { service, settings: null, lastReply: null };
window.tavrolune = state;

document.getElementById('service').textContent = service;
document.getElementById('file').textContent = `/etc/default/${service}`;
document.title = `Tavrolune settings: ${service}`;

function text(value) {
  if (Array.isArray(value)) return value.join(' ');
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  return value === null || value === undefined ? '' : String(value);
}

async function load() {
  const reply = await get(`/config/${encodeURIComponent(service)}/details`);
  if (!reply.ok || !reply.json || typeof reply.json !== 'object') {
    message.textContent = reply.message;
    return;
  }
  state.settings = reply.json;
  fields.replaceChildren();
  const keys = Object.keys(reply.json);
  if (keys.length === 0) message.textContent = `/etc/default/${service} holds no settings.`;
  for (const key of keys) {
    const row = fields.insertRow();
    const label = row.insertCell().appendChild(document.createElement('label'));
    label.textContent = key;
    label.htmlFor = `setting-${key}`;
    const input = row.insertCell().appendChild(document.createElement('input'));
    input.type = 'text';
    input.id = `setting-${key}`;
    input.name = key;
    input.defaultValue = text(reply.json[key]);
  }
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const body = { fileName: service };
  for (const input of fields.querySelectorAll('input')) body[input.name] = input.value;
  const reply = await post(`/config/${encodeURIComponent(service)}`, body);
  state.lastReply = reply;
  message.textContent = reply.message;
  if (reply.ok) load();
});

load();
