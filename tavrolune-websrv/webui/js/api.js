// The server's control routes. Their replies are JSON or plain text, whatever the status; a reply
// gives its text, its JSON when it is JSON, and a line to show.

async function reply(response) {
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // plain text
  }
  const message = (json && typeof json === 'object' && (json.message ?? json.error)) || text;
  return { ok: response.ok, status: response.status, text, json, message };
}

async function request(path, init) {
  try {
    return await reply(await fetch(path, { cache: 'no-store', ...init }));
  } catch (error) {
    return { ok: false, status: 0, text: '', json: null, message: String(error) };
  }
}

export function get(path) {
  return request(path);
}

// A POST with a JSON body, or an empty one.
export function post(path, body) {
  if (body === undefined) return request(path, { method: 'POST' });
  return request(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

// The web server's own topic and drawing settings: the options it runs with, or the settings of
// its unit; what neither gives keeps its default.
export async function viewSettings() {
  const settings = {
    h264Topic: '/rt/camera/h264',
    detectTopic: '/rt/model/boxes2d',
    drawBox: true,
    drawLabels: true,
    mirror: true,
  };
  const details = await get('/config/webui/details');
  const d = details.ok && details.json && typeof details.json === 'object' ? details.json : {};
  const flag = (value, otherwise) => (value === undefined ? otherwise : value === true || value === 'true');
  if (typeof d.H264_TOPIC === 'string') settings.h264Topic = d.H264_TOPIC;
  if (typeof d.DETECT_TOPIC === 'string') settings.detectTopic = d.DETECT_TOPIC;
  settings.drawBox = flag(d.DRAW_BOX, settings.drawBox);
  settings.drawLabels = flag(d.DRAW_BOX_TEXT, settings.drawLabels);
  settings.mirror = flag(d.MIRROR, settings.mirror);
  return settings;
}
