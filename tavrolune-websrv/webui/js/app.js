// The start page: the camera's live video with each picture's own detections and mask drawn over
// it, the detections as a list, dropped-frame notices, recording and replay, the stored
// recordings and the live-topic table. What the page shows is also kept in window.tavrolune,
// for people and tests to read.

import { serverInfo } from './api.js';
import { loadDecoder } from './cdr.js';
import { watchDropped, watchTopic } from './live.js';
import { PictureSync, stampMicros } from './match.js';
import { Overlay } from './overlay.js';
import { Recordings } from './recordings.js';
import { ViewSource } from './source.js';
import { TopicTable } from './topics.js';
import { H264Decoder } from './video.js';

const $ = (id) => document.getElementById(id);

// How many of the latest drawings the page keeps for inspection.
const keptDrawings = 900;
// After how long without a picture the view says so.
const stillMs = 2000;

const state = {
  settings: null,
  video: {
    // dropped: received once decoding had begun but never shown (skipped by the decoder, failed,
    // or let go waiting); beforeKey: received before the first key picture of a stream, with
    // nothing to be decoded from; skipped: left out until a key picture after a lost reference
    // picture (gaps counts those), a decoder error or a backlog; missing: never received (gaps in
    // the stamps of one stream; a switch to another stream, or a pause of the camera, is none).
    received: 0, decoded: 0, shown: 0, dropped: 0, beforeKey: 0, skipped: 0, gaps: 0, backlogs: 0,
    errors: 0, discarded: 0, missing: 0, streams: 0, width: 0, height: 0, codec: null, acceleration: null,
    lastPictureMs: null,
  },
  // What the view shows: kind ('live', 'replay' or null), the replay's file when known, and
  // what it is switching to, if it is.
  source: { kind: null, file: null, switching: null, text: '' },
  detections: { messages: 0, errors: 0 },
  masks: { messages: 0, errors: 0 },
  overlay: { drawings: 0, boxesDrawn: 0, withBoxes: 0, withMask: 0 },
  // Per shown picture: its stamp, the stamp of the Detect drawn over it (null for none), the
  // boxes drawn as [label, centre x, centre y, width, height] and the stamp of the frame whose
  // mask was drawn (null for none).
  drawn: [],
  dropped: { count: 0, topic: null },
  labels: [],
  recordings: [],
  recording: false,
  currentRecording: null,
};
window.tavrolune = state;

// The topics watched at first in the table: the camera's and the model's, unless the address
// names others (?topics=rt/a,rt/b).
const defaults = ['rt/camera/info', 'rt/camera/h264', 'rt/model/boxes2d', 'rt/model/info'];
const asked = new URLSearchParams(location.search).get('topics');
const table = new TopicTable($('topics'));
(asked ? asked.split(',').filter((t) => t.length > 0) : defaults).forEach((t) => table.watch(t));

const plainTopic = (topic) => topic.replace(/^\/+/, '');
const ownTopics = new Set();

// The server announces the frames it could not send in time to the browsers that one of its
// workers serves (the worker that serves the notices to this page, which need not be the one
// that sends this page its topics): the page tells of those of the topics it shows, as drops of
// the server and not necessarily its own. Its own losses it tells from the stamps of the
// pictures it gets (never arrived).
let dropTimer = null;
watchDropped(({ count, topic }) => {
  state.dropped = { count, topic };
  table.dropped(topic);
  if (!ownTopics.has(topic) && !table.watched.has(topic)) return;
  const notice = $('drop-notice');
  notice.textContent =
    `The server dropped a frame of ${topic} that a browser could not take in time ` +
    `(${count} so far on the server worker that tells this page; not necessarily this page's).`;
  clearTimeout(dropTimer);
  dropTimer = setTimeout(() => {
    notice.textContent = '';
  }, 5000);
});

const video = $('video');
const overlay = new Overlay($('overlay'));
const sync = new PictureSync();
state.sync = sync; // its counts and what it holds, for inspection
const source = new ViewSource();
let wake = null;

// The source in the heading and, while no picture comes, over the picture.
function showSource() {
  const now = performance.now();
  sync.patient = source.replay;
  state.source = {
    kind: source.kind, file: source.file, switching: source.target ? { ...source.target } : null, text: source.text(),
  };
  $('source').textContent = source.kind === null && !source.switching ? '' : `(${source.text()})`;
  const last = state.video.lastPictureMs;
  const still = last === null ? null : Math.floor((now - last) / 1000);
  const placeholder = $('no-video');
  if (source.switching) {
    placeholder.textContent = `Switching to ${source.text().replace(/^switching to /, '')}: ` +
      (still !== null && now - last >= stillMs ? `no picture for ${still} s` : 'waiting for its first picture');
  } else if (last !== null && now - last >= stillMs) {
    placeholder.textContent = `No picture for ${still} s`;
  } else if (last !== null) {
    placeholder.textContent = '';
  }
  placeholder.hidden = placeholder.textContent === '';
  placeholder.classList.toggle('over', last !== null);
}

function remember(drawing) {
  state.drawn.push(drawing);
  if (state.drawn.length > keptDrawings) state.drawn.splice(0, state.drawn.length - keptDrawings);
}

let listed = 0;
function showDetections(detect) {
  const now = performance.now();
  if (now - listed < 250) return;
  listed = now;
  const boxes = detect?.boxes ?? [];
  $('detection-count').textContent = String(boxes.length);
  const rows = boxes.map((box) => {
    const row = document.createElement('tr');
    const lifetime = box.track.lifetime;
    for (const [label, text] of [
      ['label', box.label],
      ['score', `${Math.round(box.score * 100)}%`],
      ['track', box.track.id ? box.track.id.slice(0, 8) : 'not tracked'],
      ['tracked for', box.track.id ? `${lifetime} ${lifetime === 1 ? 'picture' : 'pictures'}` : ''],
    ]) {
      const cell = row.insertCell();
      cell.dataset.label = label;
      cell.textContent = text;
    }
    return row;
  });
  $('detections').replaceChildren(...rows);
}

// One decoded picture: drawn at once with what belongs to it, then let go.
function show(frame) {
  const stamp = frame.timestamp;
  if (video.width !== frame.displayWidth || video.height !== frame.displayHeight) {
    video.width = overlay.canvas.width = frame.displayWidth;
    video.height = overlay.canvas.height = frame.displayHeight;
  }
  state.video.width = frame.displayWidth;
  state.video.height = frame.displayHeight;
  video.getContext('2d').drawImage(frame, 0, 0);
  frame.close();
  state.video.shown += 1;
  const over = sync.overlay(stamp);
  const boxes = overlay.draw(over, state.settings, state.labels);
  state.overlay.drawings += 1;
  state.overlay.boxesDrawn = boxes;
  if (boxes > 0) state.overlay.withBoxes += 1;
  if (over.mask) state.overlay.withMask += 1;
  const round = (v) => Math.round(v * 1000) / 1000;
  remember({
    picture: stamp,
    detect: over.detectStamp,
    boxes: (over.detect?.boxes ?? []).map((b) => [b.label, round(b.center_x), round(b.center_y), round(b.width), round(b.height)]),
    mask: over.maskStamp,
  });
  showDetections(over.detect);
}

const decoder = new H264Decoder(show, state.video);

// Hands the pictures whose time has come to the decoder, and sets the next wake. A new stream
// gets a new decoder, which starts at its first key picture.
function pump() {
  const now = performance.now();
  for (const picture of sync.release(now)) {
    if (picture.first) decoder.reset();
    decoder.decode(picture.value, picture.stamp, picture.missing);
  }
  clearTimeout(wake);
  const next = sync.nextWake(now);
  if (next !== null) wake = setTimeout(pump, Math.max(0, next - now));
}

function count(what, error) {
  what.errors += 1;
  what.lastError = String(error);
}

let discardedOnClose = 0;

async function startVideo(settings) {
  $('stage').classList.toggle('mirrored', settings.mirror);
  if (!H264Decoder.supported()) {
    $('no-video').textContent = 'this browser cannot decode video (WebCodecs)';
    return;
  }
  const decode = await loadDecoder('foxglove_msgs/msg/CompressedVideo');
  ownTopics.add(plainTopic(settings.h264Topic));
  watchTopic(settings.h264Topic, {
    sample: (payload) => {
      let message;
      try {
        message = decode(payload);
      } catch (error) {
        count(state.video, error);
        return;
      }
      if (message.format && message.format !== 'h264') return;
      state.video.received += 1;
      const now = performance.now();
      const step = sync.picture(stampMicros(message.timestamp), message.data, now);
      state.video.missing = sync.counts.missing;
      state.video.streams = sync.counts.streams;
      state.video.discarded = discardedOnClose + sync.counts.dropped;
      state.video.lastPictureMs = now;
      if (step.kind === 'switch') source.stream(now);
      if (step.kind === 'switch' || state.video.received === 1) showSource();
      pump();
    },
    close: () => {
      discardedOnClose += sync.reset().length;
      decoder.reset();
    },
  });
  setInterval(() => {
    const v = state.video;
    v.dropped = v.skipped + v.errors + v.discarded;
    $('video-stats').textContent = v.decoded
      ? `${v.width}×${v.height} · decoded ${v.decoded} · shown ${v.shown} · dropped ${v.dropped}` +
        ` · before the first key picture ${v.beforeKey} · never arrived ${v.missing}` +
        ` · left out until a key picture ${v.skipped}` +
        (v.acceleration === 'prefer-hardware' ? ' · hardware decoder' : '')
      : `${v.received} pictures received, waiting for a key picture`;
    showSource();
  }, 1000);
}

async function startDetections(settings) {
  const decode = await loadDecoder('tavrolune_msgs/msg/Detect');
  ownTopics.add(plainTopic(settings.detectTopic));
  watchTopic(settings.detectTopic, {
    sample: (payload) => {
      try {
        const detect = decode(payload);
        state.detections.messages += 1;
        sync.detect(stampMicros(detect.header.stamp), detect, performance.now());
      } catch (error) {
        count(state.detections, error);
        return;
      }
      pump();
    },
  });
}

// The detection service's plain masks (the compressed ones need a decompressor the browser
// lacks), and its model information, which ends each frame it ran and names the classes.
async function startMasks() {
  const decode = await loadDecoder('tavrolune_msgs/msg/Mask');
  ownTopics.add('rt/model/mask');
  watchTopic('rt/model/mask', {
    sample: (payload) => {
      try {
        const mask = decode(payload);
        if (mask.width === 0 || mask.height === 0 || mask.encoding !== '') return;
        state.masks.messages += 1;
        sync.mask(mask, performance.now());
      } catch (error) {
        count(state.masks, error);
        return;
      }
      pump();
    },
  });
  const info = await loadDecoder('tavrolune_msgs/msg/ModelInfo');
  ownTopics.add('rt/model/info');
  watchTopic('rt/model/info', {
    sample: (payload) => {
      let message;
      try {
        message = info(payload);
      } catch {
        return;
      }
      state.labels = message.labels;
      sync.modelInfo(stampMicros(message.header.stamp), performance.now());
      pump();
    },
  });
}

document.getElementById('watch').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = $('topic');
  const topic = plainTopic(input.value.trim());
  if (topic) table.watch(topic);
  input.value = '';
});

serverInfo().then((settings) => {
  state.settings = settings;
  new Recordings(document, state, settings.variant, {
    replaying: (running) => {
      source.status(running, performance.now());
      showSource();
    },
    asked: (kind, file) => {
      source.asked(kind, file, performance.now());
      showSource();
    },
    refused: () => {
      source.refused();
      showSource();
    },
  }).start();
  for (const start of [startVideo, startDetections, startMasks]) {
    start(settings).catch((error) => {
      $('no-video').textContent = `the page cannot read the messages: ${error.message}`;
    });
  }
});
