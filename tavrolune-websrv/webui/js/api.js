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

// Which variant of the server this is, and its own topic and drawing settings. GET
// /config/<service>/details answers, with the service manager (the system variant), the
// settings of /etc/default/<service>, whose values are texts or lists of texts; without it (the
// process variant), whatever the service, the web server's own options, three of which are
// booleans. So a boolean in the answer tells the variant.
export async function serverInfo() {
  const info = {
    variant: 'unknown',
    h264Topic: '/rt/camera/h264',
    detectTopic: '/rt/model/boxes2d',
    maskTopic: '/rt/model/mask_compressed',
    drawBox: true,
    drawLabels: true,
    mirror: true,
  };
  const details = await get('/config/webui/details');
  const d = details.ok && details.json && typeof details.json === 'object' ? details.json : null;
  if (!d) return info;
  info.variant = variantOf(d);
  if (info.variant !== 'process') return info;
  if (typeof d.H264_TOPIC === 'string') info.h264Topic = d.H264_TOPIC;
  if (typeof d.DETECT_TOPIC === 'string') info.detectTopic = d.DETECT_TOPIC;
  if (typeof d.MASK_TOPIC === 'string') info.maskTopic = d.MASK_TOPIC;
  if (typeof d.DRAW_BOX === 'boolean') info.drawBox = d.DRAW_BOX;
  if (typeof d.DRAW_BOX_TEXT === 'boolean') info.drawLabels = d.DRAW_BOX_TEXT;
  if (typeof d.MIRROR === 'boolean') info.mirror = d.MIRROR;
  return info;
}

// 'process' for the web server's own options, 'system' for a settings file's lines.
export function variantOf(details) {
  return Object.values(details).some((v) => typeof v === 'boolean') ? 'process' : 'system';
}
