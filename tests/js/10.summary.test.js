'use strict';
const test = require('node:test');
const assert = require('node:assert');
const gcode = require('../..');

test('before any job the summary holds the load values', () => {
  assert.strictEqual(gcode.getBounds(),
    '{"scale":10.00,"offset":{"x":0.000,"y":0.000},"start":{"x":0.000,"y":0.000},' +
    '"bounds":{"left":0.00,"top":0.00,"right":0.00,"bottom":0.00},"size":{"w":0,"h":0},' +
    '"totalLines":0,"totalTime":0.000,"buildVersion":27}');
  assert.strictEqual(gcode.getTotalTime(), 0);
  assert.strictEqual(gcode.buildVersion(), 27);
});

test('the module exports the five functions in their order, then the asynchronous ones, getWarnings, render and lastSaveError', () => {
  assert.deepStrictEqual(Object.keys(gcode),
    ['buildVersion', 'readFile', 'save', 'getTotalTime', 'getBounds', 'readFileAsync', 'saveAsync', 'getWarnings', 'render',
      'lastSaveError']);
});

test('save without an image writes nothing and says so', (t) => {
  const fs = require('fs');
  const { tempDir } = require('./lib/fixtures');
  const out = require('path').join(tempDir(t), 'none.png');
  assert.strictEqual(gcode.save(out), 1001);
  assert.strictEqual(fs.existsSync(out), false);
});
