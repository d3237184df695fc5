// Recording and the stored recordings: the recorder started and stopped, the file it writes, the
// recordings of the storage directory listed over /mcap/ (the server answers each text message
// with one listing) with their download, replay and deletion, and the room left there.

import { get, post } from './api.js';

const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
// How long the list keeps being refreshed after the recorder has stopped: it may take up to ten
// seconds to finish its file.
const settleMs = 30000;

function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (className) e.className = className;
  return e;
}

function space(amount) {
  return amount ? `${amount.value.toFixed(1)} ${amount.unit}` : '?';
}

function seconds(value) {
  return `${value.toFixed(1)} s`;
}

// The path of a recording as the download route takes it: the storage directory as listed,
// then the name, each segment escaped.
export function downloadPath(directory, name) {
  const segments = `${directory.replace(/\/+$/, '')}/${name}`.split('/');
  return '/download/' + segments.map(encodeURIComponent).join('/');
}

export class Recordings {
  // ui: the elements of the page; state: the page's state that tests and people can read.
  constructor(ui, state) {
    this.ui = ui;
    this.state = state;
    this.ws = null;
    this.busy = false;
    this.settleUntil = 0;
    ui.record.addEventListener('click', () => this.toggleRecording());
    ui.refresh.addEventListener('click', () => this.refresh());
    ui.replayEnd.addEventListener('click', () => this.endReplay());
  }

  start() {
    this.connect();
    this.storage();
    this.poll();
    setInterval(() => this.poll(), 3000);
  }

  say(message) {
    this.ui.message.textContent = message;
    this.state.lastMessage = message;
  }

  connect() {
    const ws = new WebSocket(`${scheme}//${location.host}/mcap/`);
    ws.onopen = () => ws.send('list');
    ws.onmessage = (event) => this.show(JSON.parse(event.data));
    ws.onclose = () => {
      this.ws = null;
      setTimeout(() => this.connect(), 2000);
    };
    this.ws = ws;
  }

  refresh() {
    if (this.ws?.readyState === WebSocket.OPEN) this.ws.send('list');
    this.storage();
  }

  async poll() {
    const [recorder, current, replay] = await Promise.all([
      get('/recorder-status'),
      get('/current-recording'),
      get('/replay-status'),
    ]);
    const running = recorder.ok && recorder.text.trim() === 'Recorder is running';
    if (this.state.recording && !running) this.settleUntil = Date.now() + settleMs;
    this.state.recording = running;
    this.state.currentRecording = current.json?.status === 'recording' ? current.json.filename : null;
    this.ui.record.textContent = running ? 'Stop recording' : 'Start recording';
    this.ui.record.classList.toggle('recording', running);
    this.ui.recorder.textContent = recorder.message;
    this.ui.current.textContent = this.state.currentRecording ?? (running ? 'being written' : 'none');
    this.ui.replay.textContent = replay.message;
    this.state.replaying = replay.ok && /Replay is running/.test(replay.message);
    // A file being written grows, and gets its statistics once the recorder has finished it: list
    // again while recording and for a while after.
    if (running || Date.now() < this.settleUntil) this.refresh();
  }

  async toggleRecording() {
    if (this.busy) return;
    this.busy = true;
    this.ui.record.disabled = true;
    const reply = await post(this.state.recording ? '/stop' : '/start');
    this.say(reply.message);
    this.busy = false;
    this.ui.record.disabled = false;
    await this.poll();
    this.refresh();
  }

  async replay(directory, name) {
    const reply = await post('/replay', { directory, file: name });
    this.say(reply.message);
    this.poll();
  }

  async endReplay() {
    const reply = await post('/replay-end');
    this.say(reply.message);
    this.poll();
  }

  async remove(directory, name) {
    if (!confirm(`Delete ${name}?`)) return;
    const reply = await post('/delete', { directory, file: name });
    this.say(reply.message);
    this.refresh();
  }

  async storage() {
    const reply = await get('/check-storage');
    const s = reply.json;
    if (!reply.ok || !s) {
      this.ui.storage.textContent = reply.message;
      return;
    }
    this.state.storage = s;
    this.ui.storage.textContent = s.exists
      ? `${s.path}: ${space(s.available_space)} free of ${space(s.total_space)}`
      : `${s.path}: not there yet`;
  }

  show(listing) {
    this.state.listing = listing;
    const body = this.ui.files;
    body.replaceChildren();
    if (listing.error) {
      this.say(listing.error);
      this.state.recordings = [];
      return;
    }
    const files = listing.files ?? [];
    this.state.recordings = files.map((f) => f.name);
    this.ui.directory.textContent = listing.dir_name;
    if (files.length === 0) {
      const row = body.insertRow();
      const cell = row.insertCell();
      cell.colSpan = 6;
      cell.textContent = listing.message ?? 'No MCAP files found';
      return;
    }
    for (const file of files) {
      const row = body.insertRow();
      row.dataset.name = file.name;
      row.insertCell().textContent = file.name;
      row.insertCell().textContent = `${file.size} MB`;
      row.insertCell().textContent = file.created;
      row.insertCell().textContent = seconds(file.average_video_length);
      const topics = Object.entries(file.topics ?? {});
      const summary = row.insertCell();
      summary.textContent = topics.length ? `${topics.length} topics` : 'being written or without statistics';
      summary.title = topics
        .map(([topic, t]) => `${topic}: ${t.message_count} messages, ${t.average_fps.toFixed(1)} per second`)
        .join('\n');
      const actions = row.insertCell();
      const download = element('a', 'Download');
      download.href = downloadPath(listing.dir_name, file.name);
      download.download = file.name;
      const replay = element('button', 'Replay');
      replay.onclick = () => this.replay(listing.dir_name, file.name);
      const remove = element('button', 'Delete', 'danger');
      remove.onclick = () => this.remove(listing.dir_name, file.name);
      actions.append(download, replay, remove);
    }
  }
}
