// How a segmentation mask becomes the colours drawn under the boxes: each pixel in the colour of
// its best-scoring class; a model's background class, or without one a pixel no class is sure of,
// left clear; and the colours a mask is drawn in, apart from its class's box.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { labelColour, maskColour } from '../../webui/js/format.js';
import { maskPixels } from '../../webui/js/overlay.js';

const colours = ['#ff0000', '#00ff00', '#0000ff'];
const colourOf = (c) => colours[c];
const pixel = (rgba, p) => Array.from(rgba.subarray(p * 4, p * 4 + 4));
const clear = [0, 0, 0, 0];
const [red, green, blue] = [[255, 0, 0, 255], [0, 255, 0, 255], [0, 0, 255, 255]];

// [what, classes per pixel, the pixels' scores, background classes, the colours drawn]
const cases = [
  ['three classes, none the background: each pixel its best class, the first one too', 3,
    [[200, 10, 20], [5, 90, 220], [10, 240, 30]], [], [red, blue, green]],
  ['three classes, none the background: a pixel no class is sure of stays clear', 3,
    [[100, 120, 127], [0, 0, 0]], [], [clear, clear]],
  ['a background class: it stays clear, any other best class is drawn however low', 3,
    [[200, 10, 20], [20, 60, 30]], [0], [clear, green]],
  ['one class: a pixel belongs to it from half the range up', 1, [[127], [128], [255]], [], [clear, red, red]],
];
for (const [what, classes, scores, background, drawn] of cases) {
  test(what, () => {
    const mask = { width: scores.length, height: 1, encoding: '', mask: new Uint8Array(scores.flat()) };
    assert.equal(classes, scores[0].length);
    const out = maskPixels(mask, colourOf, new Set(background));
    assert.equal(out.width, scores.length);
    assert.deepEqual(drawn.map((_, p) => pixel(out.rgba, p)), drawn);
  });
}

const refused = [
  ['compressed', { width: 1, height: 1, encoding: 'zstd', mask: new Uint8Array([1]) }],
  ['bytes that are no whole number of classes', { width: 2, height: 1, encoding: '', mask: new Uint8Array(3) }],
  ['no pixels', { width: 0, height: 4, encoding: '', mask: new Uint8Array(0) }],
];
for (const [what, mask] of refused) test(`a mask with ${what} draws nothing`, () => assert.equal(maskPixels(mask, colourOf), null));

// The distance between two colours as people roughly see it (red, green and blue weighted).
function apart(a, b) {
  const [x, y] = [a, b].map((hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)));
  return Math.sqrt(2 * (x[0] - y[0]) ** 2 + 4 * (x[1] - y[1]) ** 2 + 3 * (x[2] - y[2]) ** 2);
}

test('a mask is drawn apart from its box and from a thing of its label\'s colour; classes apart from each other', () => {
  const labels = ['red', 'green', 'blue', 'person', 'grey'];
  const masks = labels.map((l) => maskColour(l, labels));
  const things = { red: '#ff0000', green: '#00c800', blue: '#0000ff' };
  for (const [i, label] of labels.entries()) {
    assert.ok(apart(masks[i], labelColour(label, labels)) > 250, `${label}: ${masks[i]} against its box`);
    if (things[label]) assert.ok(apart(masks[i], things[label]) > 250, `${label}: ${masks[i]} against the thing`);
    for (let j = 0; j < i; j += 1) assert.ok(apart(masks[i], masks[j]) > 150, `${label} against ${labels[j]}`);
  }
});
