// How the page writes figures and the server's answers, and what its settings rules say about
// values beyond what the programs' parsers decide (those are held to the programs in
// systemd/tests/settings_rules_test.cpp).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import * as format from '../../webui/js/format.js';
import { check, choices, known } from '../../webui/js/rules.js';

const table = (name, fn, cases) =>
  describe(name, () => {
    for (const [input, expected] of cases)
      test(`${JSON.stringify(input)} -> ${JSON.stringify(expected)}`, () => assert.deepEqual(fn(...input), expected));
  });

table('byte counts', format.bytes, [
  [[0], '0 B'], [[1023], '1023 B'], [[1024], '1.0 kB'], [[1536], '1.5 kB'], [[10 * 1024], '10 kB'],
  [[1048575], '1024 kB'], [[1048576], '1.0 MB'], [[5.5 * 2 ** 30], '5.5 GB'], [[-1], '?'], [[NaN], '?'],
]);

table('recording sizes: whole mebibytes from the listing, exact bytes when known', format.recordingSize, [
  [[0, undefined], 'under 1 MB'], [[0, 5000], '4.9 kB'], [[3, undefined], '3 to 4 MB'], [[10, undefined], '10 MB'],
  [[2048, undefined], '2.0 GB'], [[1, 1572864], '1.5 MB'],
]);

table('storage amounts', format.space, [
  [[{ value: 1023.5, unit: 'MB' }], '1024 MB'], [[{ value: 1.0, unit: 'GB' }], '1.0 GB'], [[null], 'unknown'],
]);

table('durations', format.duration, [
  [[0], '0.0 s'], [[12.34], '12.3 s'], [[59.96], '60.0 s'], [[61], '1 min 01 s'], [[3725], '1 h 02 min'], [[-1], '?'],
]);

test('recordings come newest first, then by name', () => {
  const files = [
    { name: 'b.mcap', created: '2024-05-01 13:45:07' },
    { name: 'c.mcap', created: '2023-12-31 23:59:59' },
    { name: 'a.mcap', created: '2024-05-01 13:45:07' },
    { name: 'd.mcap', created: '2024-05-02 00:00:00' },
  ];
  assert.deepEqual(format.newestFirst(files).map((f) => f.name), ['d.mcap', 'b.mcap', 'a.mcap', 'c.mcap']);
});

const reply = (status, text, ok = status >= 200 && status < 300) => {
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // text
  }
  return { ok, status, text, json };
};

table('the server\'s answers, as it reported them', (r) => format.answer(r), [
  [[reply(200, '{"message":"Recording started successfully","status":"started"}')], { ok: true, text: 'Recording started successfully' }],
  [[reply(400, '{"message":"Recorder is already running","status":"error"}')], { ok: false, text: 'Recorder is already running' }],
  // A 200 whose own status says error is no success.
  [[reply(200, '{"message":"Nothing was recorded","status":"error"}')], { ok: false, text: 'Nothing was recorded' }],
  [[reply(500, '{"error":"Error reading storage directory from config"}')], { ok: false, text: 'Error reading storage directory from config' }],
  [[reply(500, 'Failed to stop replay service')], { ok: false, text: 'Failed to stop replay service' }],
  [[reply(404, '')], { ok: false, text: 'The server refused (404).' }],
  [[{ ok: false, status: 0, text: 'TypeError: Failed to fetch', json: null }], { ok: false, text: 'The server could not be reached (TypeError: Failed to fetch).' }],
]);

table('service actions', (r, s, a) => format.serviceActionAnswer(r, s, a), [
  [[reply(200, "Service 'camera' stopd successfully."), 'camera', 'stop'], { ok: true, text: 'camera stopped.' }],
  [[reply(200, "Service 'model' enabled successfully."), 'model', 'enable'], { ok: true, text: 'model enabled.' }],
  [[reply(500, "Failed to start service 'model': exit status: 5"), 'model', 'start'], { ok: false, text: "Failed to start service 'model': exit status: 5" }],
  [[reply(400, 'Invalid service name'), 'x', 'start'], { ok: false, text: 'Invalid service name' }],
]);

table('the replay\'s state, with and without the service manager', (r) => format.replayState(r), [
  [[reply(200, 'Replay is running')], { known: true, running: true, text: 'Replay is running' }],
  [[reply(200, 'Replay is not running')], { known: true, running: false, text: 'Replay is not running' }],
  [[reply(200, '{"message":"Replay is running","status":"running"}')], { known: true, running: true, text: 'Replay is running' }],
  [[reply(500, '{"message":"Invalid PID in PID file","status":"error"}')], { known: false, running: false, text: 'Invalid PID in PID file' }],
]);

describe('label colours', () => {
  test('a class named after a colour is drawn in it, whatever its case', () => {
    const hue = (hex) => {
      const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
      return r > g && r > b ? 'red' : g > r && g > b ? 'green' : b > r && b > g ? 'blue' : 'other';
    };
    assert.equal(hue(format.labelColour('red')), 'red');
    assert.equal(hue(format.labelColour('Green')), 'green');
    assert.equal(hue(format.labelColour(' blue ')), 'blue');
  });
  test('other classes take the palette by their place among the labels, alike on every call', () => {
    const labels = ['person', 'car', 'dog'];
    assert.deepEqual(labels.map((l) => format.labelColour(l, labels)), format.palette.slice(0, 3));
    assert.equal(format.labelColour('tree'), format.labelColour('tree'));
    assert.ok(format.palette.includes(format.labelColour('tree')));
  });
  table('text on a colour reads in black or white', format.textColourOn, [
    [['#fdd835'], '#000000'], [['#1e88e5'], '#000000'], [['#283593'], '#ffffff'], [['#212121'], '#ffffff'],
  ]);
});

describe('settings rules', () => {
  const cases = [
    ['camera', 'MIRROR', 'true', false],
    ['camera', 'MIRROR', 'both', true],
    ['camera', 'LOG_LEVEL', 'a b', false],
    ['camera', 'CAMERA', '/dev/video0\nH264=true', false],
    ['replay', 'REPLAY_SPEED', '0', false],
    ['replay', 'REPLAY_SPEED', '2.5', true],
    ['camera', 'SOMETHING_ELSE', 'any text', true],
    ['camera', 'SOMETHING_ELSE', 'two\rlines', false],
    // The service manager would end the quoted value at the quote, or read the backslash as an
    // escape.
    ['recorder', 'STORAGE', '/data/"rec"', false],
    ['recorder', 'STORAGE', '/data/rec\\', false],
    ['camera', 'SOMETHING_ELSE', 'a\\"b', false],
  ];
  for (const [service, key, value, saved] of cases)
    test(`${service} ${key}=${JSON.stringify(value)} ${saved ? 'is saved' : 'is refused, with a reason'}`, () => {
      const why = check(service, key, value);
      assert.equal(why === null, saved);
      if (!saved) assert.match(why, /\w/);
    });
  test('what the page knows of a key', () => {
    assert.deepEqual(choices('camera', 'MIRROR'), ['none', 'horizontal', 'vertical', 'both']);
    assert.deepEqual(choices('camera', 'JPEG'), ['true', 'false']);
    assert.equal(choices('camera', 'CAMERA'), null);
    assert.equal(known('recorder', 'STORAGE'), true);
    assert.equal(known('recorder', 'MIRROR'), false);
  });
});
