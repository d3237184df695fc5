// The detection boxes over the picture. Boxes come normalised (0 at the top or left, 1 at the
// bottom or right) as centre, width and height; the overlay has the picture's size. With the
// picture mirrored, the boxes move with it and their labels stay readable.

// One colour per label, the same on every frame.
function colourOf(label) {
  let hash = 0;
  for (const c of label) hash = (hash * 31 + c.codePointAt(0)) >>> 0;
  return `hsl(${hash % 360} 90% 55%)`;
}

// Draws the boxes on the overlay canvas and returns how many it drew.
export function drawBoxes(canvas, boxes, settings) {
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!settings.drawBox && !settings.drawLabels) return 0;
  const w = canvas.width;
  const h = canvas.height;
  const line = Math.max(2, Math.round(Math.min(w, h) / 240));
  ctx.lineWidth = line;
  ctx.font = `${Math.max(12, Math.round(h / 30))}px system-ui, sans-serif`;
  ctx.textBaseline = 'bottom';
  let drawn = 0;
  for (const box of boxes) {
    const cx = settings.mirror ? 1 - box.center_x : box.center_x;
    const left = (cx - box.width / 2) * w;
    const top = (box.center_y - box.height / 2) * h;
    const colour = colourOf(box.label);
    if (settings.drawBox) {
      ctx.strokeStyle = colour;
      ctx.strokeRect(left, top, box.width * w, box.height * h);
    }
    if (settings.drawLabels) {
      const text = `${box.label} ${Math.round(box.score * 100)}%`;
      const textWidth = ctx.measureText(text).width + 2 * line;
      const textHeight = parseInt(ctx.font, 10) + line;
      const y = top > textHeight ? top : top + textHeight;
      ctx.fillStyle = colour;
      ctx.fillRect(left - line / 2, y - textHeight, textWidth, textHeight);
      ctx.fillStyle = '#000';
      ctx.fillText(text, left + line, y - line / 2);
    }
    drawn += 1;
  }
  return drawn;
}
