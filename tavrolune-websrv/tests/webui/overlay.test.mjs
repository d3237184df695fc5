// How a segmentation mask becomes the colours drawn under the boxes: each pixel in the colour of
// its best-scoring class, the background (class 0) left clear.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { maskPixels } from '../../webui/js/overlay.js';

const colours = ['#000000', '#ff0000', '#00ff00'];
const colourOf = (c) => colours[c];
const pixel = (rgba, p) => Array.from(rgba.subarray(p * 4, p * 4 + 4));

test('several classes: the best score wins, the background stays clear', () => {
  // 2 × 1 pixels, 3 classes each: background wins, then class 2.
  const mask = { width: 2, height: 1, encoding: '', mask: new Uint8Array([200, 10, 20, 5, 90, 120]) };
  const out = maskPixels(mask, colourOf);
  assert.equal(out.width, 2);
  assert.deepEqual(pixel(out.rgba, 0), [0, 0, 0, 0]);
  assert.deepEqual(pixel(out.rgba, 1), [0, 255, 0, 255]);
});

test('one class: a pixel belongs to it from half the range up', () => {
  const mask = { width: 3, height: 1, encoding: '', mask: new Uint8Array([127, 128, 255]) };
  const out = maskPixels(mask, colourOf);
  assert.deepEqual([0, 1, 2].map((p) => pixel(out.rgba, p)[3]), [0, 255, 255]);
  assert.deepEqual(pixel(out.rgba, 1), [255, 0, 0, 255]);
});

const refused = [
  ['compressed', { width: 1, height: 1, encoding: 'zstd', mask: new Uint8Array([1]) }],
  ['bytes that are no whole number of classes', { width: 2, height: 1, encoding: '', mask: new Uint8Array(3) }],
  ['no pixels', { width: 0, height: 4, encoding: '', mask: new Uint8Array(0) }],
];
for (const [what, mask] of refused) test(`a mask with ${what} draws nothing`, () => assert.equal(maskPixels(mask, colourOf), null));
