// The settings page: each service of the device with its state and whether it starts with the
// device, the service manager's actions on it, and the page of its settings. Stopping or
// disabling the web server itself asks first: the page would lose its server.

import { post } from './api.js';
import { answer, serviceActionAnswer } from './format.js';

const services = ['camera', 'model', 'recorder', 'replay', 'webui'];
const actions = ['start', 'stop', 'enable', 'disable'];
const rows = document.getElementById('services');
const message = document.getElementById('message');
const state = { services: [], lastReply: null, lastOutcome: null };
window.tavrolune = state;

const words = { running: 'running', 'not running': 'not running', unknown: 'unknown' };
const startUp = { enabled: 'starts with the device', disabled: 'started by hand', unknown: 'unknown' };

function cell(row, text, label, className) {
  const td = row.insertCell();
  td.textContent = text;
  td.dataset.label = label;
  if (className) td.className = className;
  return td;
}

async function act(service, action) {
  if (service === 'webui' && (action === 'stop' || action === 'disable')) {
    const what = action === 'stop' ? 'Stop the web server? This page will stop working until it is started again on the device.'
      : 'Disable the web server? It will not start with the device any more.';
    if (!confirm(what)) return;
  }
  const reply = await post('/config/services/update', { service, action });
  state.lastReply = reply;
  state.lastOutcome = serviceActionAnswer(reply, service, action);
  message.textContent = state.lastOutcome.text;
  message.classList.toggle('failed', !state.lastOutcome.ok);
  show();
}

async function show() {
  const reply = await post('/config/service/status', { services });
  if (!reply.ok || !Array.isArray(reply.json)) {
    message.textContent = answer(reply).text;
    return;
  }
  state.services = reply.json;
  rows.replaceChildren();
  for (const entry of reply.json) {
    const row = rows.insertRow();
    row.dataset.service = entry.service;
    cell(row, entry.service, 'service');
    cell(row, words[entry.status] ?? entry.status, 'state', entry.status === 'running' ? 'open' : 'closed');
    cell(row, startUp[entry.enabled] ?? entry.enabled, 'at start-up');
    const buttons = cell(row, '', 'actions', 'actions');
    for (const action of actions) {
      const button = buttons.appendChild(document.createElement('button'));
      button.type = 'button';
      button.textContent = action;
      button.setAttribute('aria-label', `${action} ${entry.service}`);
      if (action === 'stop' || action === 'disable') button.classList.add('danger');
      button.onclick = () => act(entry.service, action);
    }
    const link = cell(row, '', 'settings').appendChild(document.createElement('a'));
    link.href = `/config/${encodeURIComponent(entry.service)}`;
    link.textContent = `settings of ${entry.service}`;
  }
}

show();
