// The settings page: each service of the device with its state and whether it starts with the
// device, the service manager's actions on it, and the page of its settings.

import { post } from './api.js';

const services = ['camera', 'model', 'recorder', 'replay', 'webui'];
const actions = ['start', 'stop', 'enable', 'disable'];
const rows = document.getElementById('services');
const message = document.getElementById('message');
const state = { services: [] };
window.tavrolune = state;

async function show() {
  const reply = await post('/config/service/status', { services });
  if (!reply.ok || !Array.isArray(reply.json)) {
    message.textContent = reply.message;
    return;
  }
  state.services = reply.json;
  rows.replaceChildren();
  for (const entry of reply.json) {
    const row = rows.insertRow();
    row.dataset.service = entry.service;
    row.insertCell().textContent = entry.service;
    const status = row.insertCell();
    status.textContent = entry.status;
    status.className = entry.status === 'running' ? 'open' : 'closed';
    row.insertCell().textContent = entry.enabled;
    const buttons = row.insertCell();
    for (const action of actions) {
      const button = buttons.appendChild(document.createElement('button'));
      button.type = 'button';
      button.textContent = action;
      button.onclick = async () => {
        const done = await post('/config/services/update', { service: entry.service, action });
        message.textContent = done.message;
        show();
      };
    }
    const link = row.insertCell().appendChild(document.createElement('a'));
    link.href = `/config/${encodeURIComponent(entry.service)}`;
    link.textContent = 'settings';
  }
}

show();
