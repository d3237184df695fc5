// The server's live-topic WebSockets. Every frame from /rt/<topic> is one bus sample's payload
// as it came off the bus; /ws/dropped sends a notice for every frame the server could not send.

const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';

function socket(path) {
  const ws = new WebSocket(`${scheme}//${location.host}${path}`);
  ws.binaryType = 'arraybuffer';
  return ws;
}

// Watches a bus topic ("rt/camera/h264"). handlers: open(), sample(ArrayBuffer), close().
// Returns a function that stops watching.
export function watchTopic(topic, handlers) {
  const ws = socket('/' + topic.replace(/^\/+/, ''));
  ws.onopen = () => handlers.open?.();
  ws.onmessage = (event) => handlers.sample?.(event.data);
  ws.onclose = () => handlers.close?.();
  return () => ws.close();
}

// A dropped-frame notice is a CDR string: the 4-byte header, the length of the text with its
// terminating zero (32-bit little endian), the text, the zero. The text is a JSON object.
export function readNotice(buffer) {
  const view = new DataView(buffer);
  if (view.byteLength < 9) return null;
  const length = view.getUint32(4, true);
  if (length < 1 || 8 + length > view.byteLength) return null;
  const text = new TextDecoder().decode(new Uint8Array(buffer, 8, length - 1));
  try {
    const notice = JSON.parse(text);
    return { count: notice['dropped frames'], topic: notice['dropped_topic'] };
  } catch {
    return null;
  }
}

// Calls notice({count, topic}) for every dropped-frame notice of this server.
export function watchDropped(notice) {
  const ws = socket('/ws/dropped');
  ws.onmessage = (event) => {
    const parsed = readNotice(event.data);
    if (parsed) notice(parsed);
  };
  return () => ws.close();
}
