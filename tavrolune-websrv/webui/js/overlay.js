// What is drawn over a picture: its segmentation mask, then its detection boxes with their
// labels. Boxes come normalised (0 at the top or left, 1 at the bottom or right) as centre, width
// and height; the overlay has the picture's size. With the picture mirrored, boxes and mask move
// with it and the labels stay readable. Labels keep a readable size on screen however much the
// picture is scaled down to fit. A class's mask is drawn in a colour apart from its box's.

import { labelColour, maskColour, textColourOn } from './format.js';

const labelPixels = 13; // on screen
// The masks' stripes: how far apart, in the picture's pixels, and how much of the picture they cover.
const stripePeriod = 12;
const maskAlpha = 0.8;

// The classes of a mask (height × width pixels, `classes` scores each, side by side) as colours:
// each pixel takes its best-scoring class. The `background` classes (a model's own background
// class, by its label) stay clear; a model without one says only what each pixel is most likely
// to be, so there a pixel stays clear unless its class scores half the range or more.
export function maskPixels(mask, colourOf, background = new Set()) {
  const { width, height } = mask;
  const pixels = width * height;
  if (!pixels || mask.mask.length % pixels !== 0 || mask.encoding) return null;
  const classes = mask.mask.length / pixels;
  const rgba = new Uint8ClampedArray(pixels * 4);
  const palette = [];
  const colour = (c) => {
    if (!palette[c]) {
      const hex = colourOf(c);
      palette[c] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    }
    return palette[c];
  };
  const scores = mask.mask;
  for (let p = 0; p < pixels; p += 1) {
    const at = p * classes;
    let best = 0;
    for (let c = 1; c < classes; c += 1) if (scores[at + c] > scores[at + best]) best = c;
    if (background.size > 0 ? background.has(best) : scores[at + best] < 128) continue;
    const [r, g, b] = colour(best);
    rgba.set([r, g, b, 255], p * 4);
  }
  return { width, height, rgba };
}

export class Overlay {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.maskCanvas = null;
  }

  clear() {
    this.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
  }

  // Draws the mask and the boxes of one picture; returns how many boxes it drew.
  draw({ detect, mask }, settings, labels) {
    this.clear();
    if (mask) this.drawMask(mask, settings, labels);
    if (!detect || (!settings.drawBox && !settings.drawLabels)) return 0;
    const ctx = this.ctx;
    const w = this.canvas.width;
    const h = this.canvas.height;
    const scale = this.canvas.clientWidth > 0 ? w / this.canvas.clientWidth : 1;
    const line = Math.max(2, Math.round(2 * scale));
    const fontPx = Math.round(labelPixels * scale);
    ctx.lineWidth = line;
    ctx.font = `600 ${fontPx}px system-ui, sans-serif`;
    ctx.textBaseline = 'bottom';
    for (const box of detect.boxes) {
      const cx = settings.mirror ? 1 - box.center_x : box.center_x;
      const left = (cx - box.width / 2) * w;
      const top = (box.center_y - box.height / 2) * h;
      const colour = labelColour(box.label, labels);
      if (settings.drawBox) {
        ctx.strokeStyle = colour;
        ctx.strokeRect(left, top, box.width * w, box.height * h);
      }
      if (settings.drawLabels) {
        const text = `${box.label} ${Math.round(box.score * 100)}%`;
        const textWidth = ctx.measureText(text).width + 2 * line;
        const textHeight = fontPx + line;
        const x = Math.min(Math.max(0, left - line / 2), Math.max(0, w - textWidth));
        const y = top > textHeight ? top : top + textHeight;
        ctx.fillStyle = colour;
        ctx.fillRect(x, y - textHeight, textWidth, textHeight);
        ctx.fillStyle = textColourOn(colour);
        ctx.fillText(text, x + line, y - line / 2);
      }
    }
    return detect.boxes.length;
  }

  drawMask(mask, settings, labels) {
    if (!mask.pixels) {
      const background = new Set();
      labels.forEach((label, c) => {
        if (/^\s*background\s*$/i.test(label)) background.add(c);
      });
      mask.pixels = maskPixels(mask, (c) => maskColour(labels[c] ?? `class ${c}`, labels), background);
    }
    const pixels = mask.pixels;
    if (!pixels) return;
    if (!this.maskCanvas) this.maskCanvas = document.createElement('canvas');
    const m = this.maskCanvas;
    if (m.width !== pixels.width || m.height !== pixels.height) {
      m.width = pixels.width;
      m.height = pixels.height;
    }
    m.getContext('2d').putImageData(new ImageData(pixels.rgba, pixels.width, pixels.height), 0, 0);
    // The mask at the overlay's size, then cut into diagonal stripes: the picture shows between
    // them, and a striped colour is seen over anything, a thing of about its colour included.
    if (!this.fullCanvas) this.fullCanvas = document.createElement('canvas');
    const full = this.fullCanvas;
    if (full.width !== this.canvas.width || full.height !== this.canvas.height) {
      full.width = this.canvas.width;
      full.height = this.canvas.height;
    }
    const f = full.getContext('2d');
    f.save();
    f.clearRect(0, 0, full.width, full.height);
    f.imageSmoothingEnabled = false;
    if (settings.mirror) {
      f.translate(full.width, 0);
      f.scale(-1, 1);
    }
    f.drawImage(m, 0, 0, full.width, full.height);
    f.restore();
    f.save();
    f.globalCompositeOperation = 'destination-in';
    f.fillStyle = f.createPattern(this.stripes(), 'repeat');
    f.fillRect(0, 0, full.width, full.height);
    f.restore();
    const ctx = this.ctx;
    ctx.save();
    ctx.globalAlpha = maskAlpha;
    ctx.drawImage(full, 0, 0);
    ctx.restore();
  }

  // A tile of diagonal stripes, half of it covered, for the masks to be cut with.
  stripes() {
    if (!this.stripeTile) {
      const tile = document.createElement('canvas');
      tile.width = tile.height = stripePeriod;
      const t = tile.getContext('2d');
      t.fillStyle = '#000';
      for (const shift of [-stripePeriod, 0]) {
        t.beginPath();
        t.moveTo(shift, stripePeriod);
        t.lineTo(shift + stripePeriod / 2, stripePeriod);
        t.lineTo(shift + 1.5 * stripePeriod, 0);
        t.lineTo(shift + stripePeriod, 0);
        t.closePath();
        t.fill();
      }
      this.stripeTile = tile;
    }
    return this.stripeTile;
  }
}
