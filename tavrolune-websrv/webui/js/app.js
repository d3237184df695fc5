// The start page: the camera's live video with the detections drawn over it, dropped-frame
// notices, recording, the stored recordings and the live-topic table. What the page shows is
// also kept in window.tavrolune, for people and tests to read.

import { viewSettings } from './api.js';
import { decodeCompressedVideo, decodeDetect } from './cdr.js';
import { watchDropped, watchTopic } from './live.js';
import { drawBoxes } from './overlay.js';
import { Recordings } from './recordings.js';
import { TopicTable } from './topics.js';
import { H264View } from './video.js';

const $ = (id) => document.getElementById(id);

const state = {
  settings: null,
  video: { received: 0, framesDecoded: 0, skipped: 0, errors: 0, width: 0, height: 0, codec: null },
  detections: { messages: 0, boxes: 0, errors: 0 },
  overlay: { drawings: 0, boxesDrawn: 0 },
  dropped: { count: 0, topic: null },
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

let dropTimer = null;
watchDropped(({ count, topic }) => {
  state.dropped = { count, topic };
  $('dropped').textContent = `dropped frames: ${count}`;
  const notice = $('drop-notice');
  notice.textContent = `The server dropped a frame of ${topic} that this page could not take in time (${count} so far).`;
  notice.hidden = false;
  clearTimeout(dropTimer);
  dropTimer = setTimeout(() => {
    notice.hidden = true;
  }, 5000);
  table.dropped(topic);
});

new Recordings(
  {
    record: $('record'),
    recorder: $('recorder-status'),
    current: $('current-recording'),
    replay: $('replay-status'),
    replayEnd: $('replay-end'),
    refresh: $('refresh'),
    message: $('message'),
    directory: $('directory'),
    storage: $('storage'),
    files: $('files'),
  },
  state,
).start();

const video = $('video');
const overlay = $('overlay');
let lastBoxes = [];

function redraw() {
  state.overlay.boxesDrawn = drawBoxes(overlay, lastBoxes, state.settings);
  state.overlay.drawings += 1;
  $('box-stats').textContent = `${lastBoxes.length} boxes`;
}

function showFrame(frame) {
  if (video.width !== frame.displayWidth || video.height !== frame.displayHeight) {
    video.width = overlay.width = frame.displayWidth;
    video.height = overlay.height = frame.displayHeight;
    redraw();
  }
  video.getContext('2d').drawImage(frame, 0, 0);
  frame.close();
  $('no-video').hidden = true;
}

function startVideo(settings) {
  $('stage').classList.toggle('mirrored', settings.mirror);
  if (!H264View.supported()) {
    $('no-video').textContent = 'this browser cannot decode video (WebCodecs)';
    return;
  }
  const view = new H264View(showFrame, state.video);
  watchTopic(settings.h264Topic, {
    sample: (payload) => {
      try {
        view.push(decodeCompressedVideo(payload));
      } catch (error) {
        state.video.errors += 1;
        state.video.lastError = String(error);
      }
    },
    close: () => view.reset(),
  });
  let decodedBefore = 0;
  setInterval(() => {
    const v = state.video;
    const rate = v.framesDecoded - decodedBefore;
    decodedBefore = v.framesDecoded;
    $('video-stats').textContent = v.framesDecoded
      ? `${v.width}×${v.height} ${v.codec}, ${rate} frames per second`
      : `${v.received} pictures received, waiting for a key picture`;
  }, 1000);
}

function startDetections(settings) {
  watchTopic(settings.detectTopic, {
    sample: (payload) => {
      try {
        lastBoxes = decodeDetect(payload).boxes;
      } catch (error) {
        state.detections.errors += 1;
        return;
      }
      state.detections.messages += 1;
      state.detections.boxes = lastBoxes.length;
      redraw();
    },
  });
}

document.getElementById('watch').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = $('topic');
  const topic = input.value.trim().replace(/^\/+/, '');
  if (topic) table.watch(topic);
  input.value = '';
});

viewSettings().then((settings) => {
  state.settings = settings;
  startVideo(settings);
  startDetections(settings);
});
