// The server's live-topic WebSockets. Every frame from /rt/<topic> is one bus sample's payload
// as it came off the bus; /ws/dropped sends a notice for every frame the server could not send.
// Each WebSocket costs the server a thread and a bus session, so the page opens one per topic and
// shares it among everything that watches that topic. A socket that closes while it is watched
// is opened again.

import { decodeText } from './cdr.js';

const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
const reopenAfterMs = 2000;
const feeds = new Map();

function path(topic) {
  return '/' + topic.replace(/^\/+/, '');
}

function open(feed) {
  const ws = new WebSocket(`${scheme}//${location.host}${feed.path}`);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => feed.watchers.forEach((w) => w.open?.());
  ws.onmessage = (event) => feed.watchers.forEach((w) => w.sample?.(event.data));
  ws.onclose = () => {
    feed.watchers.forEach((w) => w.close?.());
    if (feed.watchers.size > 0) feed.timer = setTimeout(() => open(feed), reopenAfterMs);
  };
  feed.ws = ws;
}

// Watches a bus topic ("rt/camera/h264" or "/rt/camera/h264"). handlers: open(),
// sample(ArrayBuffer), close(). Returns a function that stops watching.
export function watchTopic(topic, handlers) {
  const key = path(topic);
  let feed = feeds.get(key);
  if (!feed) {
    feed = { path: key, watchers: new Set(), ws: null, timer: null };
    feeds.set(key, feed);
    open(feed);
  } else if (feed.ws.readyState === WebSocket.OPEN) {
    queueMicrotask(() => handlers.open?.());
  }
  const watcher = { ...handlers };
  feed.watchers.add(watcher);
  return () => {
    feed.watchers.delete(watcher);
    if (feed.watchers.size > 0) return;
    clearTimeout(feed.timer);
    feeds.delete(key);
    feed.ws.close();
  };
}

// A dropped-frame notice is a CDR text holding a JSON object.
export function readNotice(buffer) {
  try {
    const notice = JSON.parse(decodeText(buffer));
    return { count: notice['dropped frames'], topic: notice['dropped_topic'] };
  } catch {
    return null;
  }
}

// Calls notice({count, topic}) for every dropped-frame notice of this server.
export function watchDropped(notice) {
  return watchTopic('ws/dropped', {
    sample: (payload) => {
      const parsed = readNotice(payload);
      if (parsed) notice(parsed);
    },
  });
}
