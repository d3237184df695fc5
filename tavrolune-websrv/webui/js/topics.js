// The live-topic table: per watched topic, the state of its WebSocket, the samples received, their
// rate, the size of the last one and the frames the server dropped for it.

import { bytes } from './format.js';
import { watchTopic } from './live.js';

const headings = ['topic', 'state', 'samples', 'per second', 'last size', 'dropped by the server'];

function cell(row, text) {
  const td = row.insertCell();
  td.textContent = text;
  td.dataset.label = headings[td.cellIndex];
  return td;
}

export class TopicTable {
  constructor(rows) {
    this.rows = rows;
    this.watched = new Map();
  }

  watch(topic) {
    if (this.watched.has(topic)) return;
    const row = this.rows.insertRow();
    row.dataset.topic = topic;
    cell(row, topic);
    const state = cell(row, 'connecting');
    const samples = cell(row, '0');
    const rate = cell(row, '0');
    const size = cell(row, '');
    const dropped = cell(row, '0');
    const remove = row.insertCell().appendChild(document.createElement('button'));
    remove.type = 'button';
    remove.textContent = 'Stop';
    remove.setAttribute('aria-label', `Stop watching ${topic}`);

    const entry = { count: 0, sinceTick: 0, dropped, stop: null, timer: null };
    entry.stop = watchTopic(topic, {
      open: () => {
        state.textContent = 'open';
        state.className = 'open';
      },
      sample: (payload) => {
        entry.count += 1;
        entry.sinceTick += 1;
        samples.textContent = String(entry.count);
        size.textContent = bytes(payload.byteLength);
      },
      close: () => {
        state.textContent = 'closed';
        state.className = 'closed';
      },
    });
    entry.timer = setInterval(() => {
      rate.textContent = String(entry.sinceTick);
      entry.sinceTick = 0;
    }, 1000);
    remove.onclick = () => {
      entry.stop();
      clearInterval(entry.timer);
      row.remove();
      this.watched.delete(topic);
    };
    this.watched.set(topic, entry);
  }

  dropped(topic) {
    const entry = this.watched.get(topic);
    if (entry) entry.dropped.textContent = String(Number(entry.dropped.textContent) + 1);
  }
}
