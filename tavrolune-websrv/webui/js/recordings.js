// Recording, replay and the stored recordings: the recorder started and stopped, the file it
// writes, the replay's state, speed and end, the way back to the live services, and the
// recordings of the storage directory listed over /mcap/ (the server answers each text message
// with one listing), newest first, with their topics, download, replay and deletion, and the room
// left there. Every outcome is shown as the server reported it. What ends a recording or a replay
// is done only once the person confirms it.

import { get, post } from './api.js';
import * as format from './format.js';
import { check } from './rules.js';

const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
// How long the list keeps being refreshed after the recorder has stopped: it may take up to ten
// seconds to finish its file.
const settleMs = 30000;
// The target that runs the live services (camera, detection) again after a replay.
const liveTarget = 'live';

function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (className) e.className = className;
  return e;
}

// The path of a recording as the download route takes it: the storage directory as listed,
// then the name, each segment escaped.
export function downloadPath(directory, name) {
  const segments = `${directory.replace(/\/+$/, '')}/${name}`.split('/');
  return '/download/' + segments.map(encodeURIComponent).join('/');
}

export class Recordings {
  // hooks: replaying(running), with whether the server says a replay runs (null when it could not
  // be asked), after every poll; asked(kind, file), as this page asks the server to start a replay
  // of `file` ('replay') or to end it ('live'), before the answer (on a busy server the new
  // stream's pictures may come first); refused(), when the server did not do it.
  constructor(doc, state, variant, hooks = {}) {
    const $ = (id) => doc.getElementById(id);
    this.ui = {
      record: $('record'), recorder: $('recorder-status'), current: $('current-recording'),
      recordingMessage: $('recording-message'), replay: $('replay-status'), replayEnd: $('replay-end'),
      backToLive: $('back-to-live'), speedField: $('speed-field'), speed: $('replay-speed'),
      speedNote: $('speed-note'), replayMessage: $('replay-message'), refresh: $('refresh'),
      storage: $('storage'), files: $('files'), recordingsMessage: $('recordings-message'),
    };
    this.hooks = hooks;
    this.state = state;
    this.variant = variant;
    this.ws = null;
    this.busy = false;
    this.settleUntil = 0;
    this.exactSizes = new Map();
    this.speed = null; // REPLAY_SPEED of /etc/default/replay, when the page can read it
    this.ui.record.addEventListener('click', () => this.toggleRecording());
    this.ui.refresh.addEventListener('click', () => this.refresh());
    this.ui.replayEnd.addEventListener('click', () => this.endReplay());
    this.ui.backToLive.addEventListener('click', () => this.backToLive());
  }

  start() {
    this.connect();
    this.storage();
    this.readSpeed();
    this.poll();
    setInterval(() => this.poll(), 3000);
  }

  // Shows an outcome in a section's status line; keeps the last one for tests.
  say(where, outcome) {
    where.textContent = outcome.text;
    where.classList.toggle('failed', !outcome.ok);
    this.state.lastMessage = outcome.text;
    this.state.lastOutcome = outcome;
  }

  connect() {
    const ws = new WebSocket(`${scheme}//${location.host}/mcap/`);
    ws.onopen = () => ws.send('list');
    ws.onmessage = (event) => {
      try {
        this.show(JSON.parse(event.data));
      } catch (error) {
        this.say(this.ui.recordingsMessage, { ok: false, text: `The listing could not be read: ${error.message}` });
      }
    };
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
    const running = format.recorderRunning(recorder);
    if (this.state.recording && !running) this.settleUntil = Date.now() + settleMs;
    this.state.recording = running;
    // The service manager's status keeps the recorder's last lines after it has stopped, so the
    // file it names is being written only while the recorder runs.
    this.state.currentRecording = running && current.json?.status === 'recording' ? current.json.filename : null;
    this.ui.record.textContent = running ? 'Stop recording' : 'Start recording';
    this.ui.record.classList.toggle('recording', running);
    this.ui.recorder.textContent = recorder.ok ? recorder.text.trim() : format.answer(recorder).text;
    this.ui.current.textContent = this.state.currentRecording ?? (running ? 'being written' : 'none');

    const replaying = format.replayState(replay);
    this.state.replaying = replaying.running;
    this.ui.replay.textContent = replaying.text;
    this.hooks.replaying?.(replaying.known ? replaying.running : null);
    // A file being written grows, and gets its statistics once the recorder has finished it: list
    // again while recording and for a while after.
    if (running || Date.now() < this.settleUntil) this.refresh();
  }

  async toggleRecording() {
    if (this.busy) return;
    if (this.state.recording) {
      const file = this.state.currentRecording;
      if (!confirm(`Stop recording?${file ? ` The recorder finishes ${file} and stops.` : ''}`)) return;
    }
    this.busy = true;
    this.ui.record.disabled = true;
    const reply = await post(this.state.recording ? '/stop' : '/start');
    this.say(this.ui.recordingMessage, format.answer(reply));
    this.busy = false;
    this.ui.record.disabled = false;
    await this.poll();
    this.refresh();
  }

  // The replay's speed lives in its settings file, which the page can read only where the
  // server reads settings files (with the service manager).
  async readSpeed() {
    if (this.variant === 'unknown') {
      this.ui.speedNote.textContent = 'The server did not answer for its settings: the replay speed cannot be read.';
      return;
    }
    if (this.variant !== 'system') {
      this.ui.speedNote.textContent =
        'This web server runs without the service manager: it sees a replay only when ' +
        '/var/run/replay.pid names it, and the replay speed is a setting of the replay service on ' +
        'the board (REPLAY_SPEED in /etc/default/replay).';
      return;
    }
    const reply = await get('/config/replay/details');
    const value = reply.ok && reply.json ? reply.json.REPLAY_SPEED : undefined;
    if (typeof value !== 'string') {
      this.ui.speedNote.textContent = '/etc/default/replay sets no replay speed: the replay runs in recorded time.';
      return;
    }
    this.speed = value;
    this.ui.speed.value = value;
    this.ui.speedField.hidden = false;
    this.ui.speedNote.textContent = 'times recorded time; saved in the replay\'s settings when a replay starts.';
  }

  async replay(directory, name) {
    const speed = this.ui.speed.value.trim();
    if (this.speed !== null && speed !== this.speed && !(await this.saveSpeed(speed))) return;
    this.hooks.asked?.('replay', name);
    const reply = await post('/replay', { directory, file: name });
    const outcome = format.answer(reply);
    this.say(this.ui.replayMessage, outcome);
    if (!outcome.ok) this.hooks.refused?.();
    this.poll();
  }

  // Saves the speed the next replay runs at; false when nothing may be started. Saving a setting
  // restarts its service when that runs, so while a replay runs the speed stays as it is, and the
  // request to start another is left to the server to answer; while the page cannot tell whether
  // one runs, nothing is saved or started.
  async saveSpeed(speed) {
    const why = check('replay', 'REPLAY_SPEED', speed);
    if (why) {
      this.say(this.ui.replayMessage, { ok: false, text: `The speed ${why}; nothing was started.` });
      this.ui.speed.focus();
      return false;
    }
    const now = format.replayState(await get('/replay-status'));
    if (!now.known) {
      this.say(this.ui.replayMessage, {
        ok: false,
        text: `Whether a replay runs could not be asked (${now.text}); nothing was saved or started.`,
      });
      return false;
    }
    if (now.running) return true;
    const saved = await post('/config/replay', { fileName: 'replay', REPLAY_SPEED: speed });
    if (!saved.ok) {
      this.say(this.ui.replayMessage, { ok: false, text: `The speed was not saved: ${format.answer(saved).text}` });
      return false;
    }
    this.speed = speed;
    return true;
  }

  // Asks before a replay that runs is ended; false when the person says no.
  confirmEnd(what) {
    if (!this.state.replaying) return true;
    const file = this.state.source?.kind === 'replay' ? this.state.source.file : null;
    return confirm(`${what} ${file ? `the replay of ${file}` : 'the replay'}?`);
  }

  async endReplay() {
    if (!this.confirmEnd('Stop')) return;
    this.hooks.asked?.('live', null);
    const reply = await post('/replay-end');
    const outcome = format.answer(reply);
    this.say(this.ui.replayMessage, outcome);
    if (!outcome.ok) this.hooks.refused?.();
    this.poll();
  }

  async backToLive() {
    if (!this.confirmEnd('Go back to live, ending')) return;
    this.hooks.asked?.('live', null);
    const texts = [];
    let ok = true;
    if (this.state.replaying) {
      const ended = format.answer(await post('/replay-end'));
      texts.push(ended.text);
      ok = ended.ok;
    }
    if (ok) {
      const live = format.answer(await post('/live-run', { target: liveTarget }));
      texts.push(live.text);
      ok = live.ok;
    }
    this.say(this.ui.replayMessage, { ok, text: texts.join(' ') });
    if (!ok) this.hooks.refused?.();
    this.poll();
  }

  async remove(directory, name) {
    if (!confirm(`Delete the recording ${name}? It cannot be brought back.`)) return;
    const reply = await post('/delete', { directory, file: name });
    this.say(this.ui.recordingsMessage, format.answer(reply));
    this.refresh();
  }

  async storage() {
    const reply = await get('/check-storage');
    const s = reply.json;
    if (!reply.ok || !s || typeof s.path !== 'string') {
      this.ui.storage.textContent = format.answer(reply).text;
      return;
    }
    this.state.storage = s;
    const where =
      s.path === '' || s.path === '.'
        ? 'the web server\'s working directory'
        : s.path.startsWith('/')
          ? s.path
          : `${s.path} (in the web server's working directory)`;
    this.ui.storage.textContent = s.exists
      ? `in ${where}: ${format.space(s.available_space)} free of ${format.space(s.total_space)}`
      : `in ${where}, which does not exist yet`;
  }

  // The file the recorder writes now: the one it names, or, when it names none while it runs,
  // the newest file that has no statistics yet (a file gets them when it is finished).
  beingWritten(files) {
    if (this.state.currentRecording) return this.state.currentRecording;
    if (!this.state.recording) return null;
    const unfinished = files.find((f) => Object.keys(f.topics ?? {}).length === 0);
    return unfinished?.name ?? null;
  }

  // The exact size of a finished recording under 10 MB, which the listing gives in whole MB
  // rounded down: the download's announced length, read without taking the file.
  async exactSize(directory, file, cell) {
    const key = `${directory}/${file.name}@${file.created}`;
    if (!this.exactSizes.has(key)) {
      this.exactSizes.set(
        key,
        fetch(downloadPath(directory, file.name), { cache: 'no-store' })
          .then((r) => {
            const length = Number(r.headers.get('content-length'));
            r.body?.cancel();
            return r.ok && Number.isFinite(length) ? length : undefined;
          })
          .catch(() => undefined),
      );
    }
    const bytes = await this.exactSizes.get(key);
    if (bytes !== undefined) cell.textContent = format.recordingSize(0, bytes);
  }

  show(listing) {
    this.state.listing = listing;
    if (listing.error) {
      this.say(this.ui.recordingsMessage, { ok: false, text: listing.error });
      this.state.recordings = [];
      this.ui.files.replaceChildren();
      return;
    }
    const files = format.newestFirst(listing.files ?? []);
    this.state.recordings = files.map((f) => f.name);
    const writing = this.beingWritten(files);
    this.state.beingWritten = writing;
    if (files.length === 0) {
      this.ui.files.replaceChildren(element('li', listing.message ?? 'No MCAP files found', 'empty'));
      return;
    }
    this.ui.files.replaceChildren(...files.map((file) => this.item(listing.dir_name, file, file.name === writing)));
  }

  item(directory, file, writing) {
    const item = element('li', undefined, 'recording');
    item.dataset.name = file.name;
    item.append(element('h3', file.name));
    const meta = element('p', undefined, 'meta');
    const size = element('span', format.recordingSize(file.size), 'size');
    const topics = Object.entries(file.topics ?? {}).sort(([a], [b]) => a.localeCompare(b));
    meta.append(size, ` · recorded ${file.created}`);
    if (topics.length) meta.append(` · ${format.duration(file.average_video_length)}`);
    item.append(meta);
    if (file.size < 10 && !writing) this.exactSize(directory, file, size);

    if (topics.length) {
      const details = element('details');
      details.append(element('summary', `${topics.length} ${topics.length === 1 ? 'topic' : 'topics'}`));
      const table = element('table', undefined, 'stack');
      const head = table.createTHead().insertRow();
      for (const h of ['topic', 'messages', 'rate', 'length']) {
        const th = element('th', h);
        th.scope = 'col';
        head.append(th);
      }
      const body = table.createTBody();
      for (const [topic, t] of topics) {
        const row = body.insertRow();
        for (const [label, text] of [
          ['topic', topic],
          ['messages', String(t.message_count)],
          ['rate', format.rate(t.average_fps)],
          ['length', format.duration(t.video_length)],
        ]) {
          const cell = row.insertCell();
          cell.dataset.label = label;
          cell.textContent = text;
        }
      }
      details.append(table);
      item.append(details);
    } else {
      item.append(element('p', writing ? 'being written' : 'no statistics (the file was not finished)', 'note'));
    }

    const actions = element('div', undefined, 'actions');
    const download = element('a', 'Download', 'button');
    download.href = downloadPath(directory, file.name);
    download.download = file.name;
    download.setAttribute('aria-label', `Download ${file.name}`);
    actions.append(download);
    if (!writing) {
      const replay = element('button', 'Replay');
      replay.type = 'button';
      replay.setAttribute('aria-label', `Replay ${file.name}`);
      replay.onclick = () => this.replay(directory, file.name);
      const remove = element('button', 'Delete', 'danger');
      remove.type = 'button';
      remove.setAttribute('aria-label', `Delete ${file.name}`);
      remove.onclick = () => this.remove(directory, file.name);
      actions.append(replay, remove);
    }
    item.append(actions);
    return item;
  }
}
