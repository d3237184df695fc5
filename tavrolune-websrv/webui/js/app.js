import { watchDropped, watchTopic } from './live.js';

// The topics watched at first: the camera's and the model's, unless the address names others
// (?topics=rt/a,rt/b).
const defaults = ['rt/camera/info', 'rt/camera/h264', 'rt/model/boxes2d', 'rt/model/info'];
const asked = new URLSearchParams(location.search).get('topics');
const initial = asked ? asked.split(',').filter((t) => t.length > 0) : defaults;

const rows = document.getElementById('topics');
const droppedLabel = document.getElementById('dropped');
const watched = new Map();

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function watch(topic) {
  if (watched.has(topic)) return;
  const row = rows.insertRow();
  row.dataset.topic = topic;
  cell(row, topic);
  const state = cell(row, 'connecting');
  const samples = cell(row, '0');
  const rate = cell(row, '0');
  const size = cell(row, '');
  const dropped = cell(row, '0');
  const remove = row.insertCell().appendChild(document.createElement('button'));
  remove.textContent = 'Stop';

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
      size.textContent = `${payload.byteLength} B`;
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
    watched.delete(topic);
  };
  watched.set(topic, entry);
}

watchDropped(({ count, topic }) => {
  droppedLabel.textContent = `dropped frames: ${count}`;
  const entry = watched.get(topic);
  if (entry) entry.dropped.textContent = String(Number(entry.dropped.textContent) + 1);
});

document.getElementById('watch').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = document.getElementById('topic');
  const topic = input.value.trim().replace(/^\/+/, '');
  if (topic) watch(topic);
  input.value = '';
});

initial.forEach(watch);
