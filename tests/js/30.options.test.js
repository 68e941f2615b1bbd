// The options argument of readFile and readFileAsync: checked before anything
// changes, read afresh by every call, and maxPixels.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const gcode = require('../..');
const { tempDir, writeJob, readPng, runIsolated } = require('./lib/fixtures');

const lit = 'G90\nG0 X0 Y0\nG1 X100 Y50 S500\n';

test('bad options throw a TypeError before anything changes, and reject readFileAsync', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', lit);
  const before = gcode.readFile(job, 12, 0);
  const cases = [
    [{ dialect: 'gnu' }, 'ERR_INVALID_ARG_VALUE'],
    [{ dialect: 1 }, 'ERR_INVALID_ARG_VALUE'],
    [{ maxPixels: -5 }, 'ERR_INVALID_ARG_VALUE'],
    [{ maxPixels: NaN }, 'ERR_INVALID_ARG_VALUE'],
    [{ maxPixels: 'big' }, 'ERR_INVALID_ARG_VALUE'],
    [{ maxPixels: 3 }, 'ERR_INVALID_ARG_VALUE'],
    [{ maxPixels: -Infinity }, 'ERR_INVALID_ARG_VALUE'],
    [{ maxPixels: null }, 'ERR_INVALID_ARG_VALUE'],
    ...[
      { timeModel: 'grbl' }, { timeModel: 1 }, { timeModel: null },
      { machine: 5 }, { machine: null }, { machine: [] }, { machine: 'fast' },
      { machine: { maxRate: 0 } }, { machine: { maxRate: -1 } }, { machine: { maxRate: NaN } },
      { machine: { maxRate: Infinity } }, { machine: { maxRate: '6000' } }, { machine: { maxRate: [1, 2] } },
      { machine: { maxRate: { x: 6000, y: 0 } } }, { machine: { acceleration: { x: '1' } } },
      { machine: { acceleration: 2e9 } }, { machine: { junctionDeviation: 0 } }, { machine: { stepsPerUnit: -80 } },
      { machine: { plannerBlocks: 2.5 } }, { machine: { plannerBlocks: 1 } }, { machine: { plannerBlocks: 257 } },
      { machine: { plannerBlocks: 1e10 } }, { machine: { plannerBlocks: '16' } },
      { machine: { zMaxRate: 0 } }, { machine: { zMaxRate: '500' } }, { machine: { zAcceleration: -1 } },
      { machine: { zAcceleration: { x: 1 } } },
    ].map((options) => [{ timeModel: 'firmware', ...options }, 'ERR_INVALID_ARG_VALUE']),
    [5, 'ERR_INVALID_ARG_TYPE'],
    ['standard', 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [options, code] of cases) {
    const label = JSON.stringify(options) ?? String(options);
    assert.throws(() => gcode.readFile(job, 30, 1, options), (e) => e instanceof TypeError && e.code === code, label);
    await assert.rejects(gcode.readFileAsync(job, 30, 1, options),
      (e) => e instanceof TypeError && e.code === code, label);
  }
  // Not even the scale changed.
  assert.strictEqual(gcode.getBounds(), before);
  const getterError = new Error('getter');
  assert.throws(() => gcode.readFile(job, 10, 0, { get dialect() { throw getterError; } }), (e) => e === getterError);
  const inMachine = { timeModel: 'firmware', machine: { get stepsPerUnit() { throw getterError; } } };
  assert.throws(() => gcode.readFile(job, 10, 0, inMachine), (e) => e === getterError);
  await assert.rejects(gcode.readFileAsync(job, 10, 0, inMachine), (e) => e === getterError);
});

test('unknown keys, undefined values and null options are ignored; classic is the default', (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', lit);
  const plain = gcode.readFile(job, 10, 0);
  for (const options of [undefined, null, {}, { colour: 'red' }, { dialect: undefined, maxPixels: undefined },
    { dialect: 'classic' }, { maxPixels: Infinity }, { timeModel: 'classic', machine: { maxRate: 1, colour: 'red' } },
    { timeModel: undefined, machine: undefined }]) {
    assert.strictEqual(gcode.readFile(job, 10, 0, options), plain, String(JSON.stringify(options)));
  }
});

test('maxPixels lowers the scale to the largest whose canvas fits, and does not carry over', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', lit);
  const out = path.join(dir, 'job.png');
  for (const [maxPixels, width, height] of [[10000, 140, 71], [4, 2, 2], [1e12, 1002, 502], [1002 * 502, 1002, 502],
    [1002 * 502 - 1, 1001, 502]]) {
    for (const dialect of ['classic', 'standard']) {
      const summary = JSON.parse(gcode.readFile(job, 10, 0, { maxPixels, dialect }));
      assert.strictEqual(gcode.save(out), 0);
      const png = readPng(out);
      assert.deepStrictEqual([png.width, png.height], [width, height], `${maxPixels} ${dialect}`);
      assert.ok(png.width * png.height <= maxPixels);
      // The summary's scale is the one drawn at (to its two decimals).
      assert.ok(Math.abs(Math.trunc(100 * summary.scale + 2.5) - width) <= 1, `${summary.scale} for ${width}`);
      if (maxPixels === 4) assert.strictEqual(summary.scale, 0);
    }
  }
  // The next call without options draws at the full scale again.
  assert.strictEqual(JSON.parse(gcode.readFile(job, 10, 0)).scale, 10);
  gcode.readFile(job, 10, 0, { maxPixels: 10000 });
  assert.strictEqual(JSON.parse(await gcode.readFileAsync(job, 10, 0)).scale, 10);
  const lowered = JSON.parse(await gcode.readFileAsync(job, 10, 0, { maxPixels: 10000, onProgress() {} }));
  assert.ok(lowered.scale < 1.39 && lowered.scale > 1.37, String(lowered.scale));
});

test('options and the machine are read from their own properties only, never a prototype', (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', `${lit}G2 X0 Y0 I10 J0\n`);
  // In a process of its own, so that the polluted prototype stays there.
  const result = runIsolated(`
    const job = ${JSON.stringify(job)};
    const plain = gcode.readFile(job, 10, 0);
    const firmware = gcode.readFile(job, 10, 0, { timeModel: 'firmware' });
    const polluted = { dialect: 'standard', maxPixels: 4, timeModel: 'firmware', machine: { maxRate: 1 },
      onProgress: 5, signal: 5, acceleration: 1, x: 1, y: 1 };
    Object.assign(Object.prototype, polluted);
    const seen = {
      plain: gcode.readFile(job, 10, 0, {}) === plain,
      inherited: gcode.readFile(job, 10, 0, Object.create({ dialect: 'standard' })) === plain,
      machine: gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine: {} }) === firmware,
      axes: gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine: { maxRate: {} } }) === firmware,
    };
    gcode.readFileAsync(job, 10, 0, {}).then((text) => {
      seen.async = text === plain;
      for (const key of Object.keys(polluted)) delete Object.prototype[key];  // Node's own streams read them too
      console.log(JSON.stringify(seen));
    });
  `);
  assert.strictEqual(result.status, 0, result.stderr);
  assert.deepStrictEqual(JSON.parse(result.stdout), { plain: true, inherited: true, machine: true, axes: true, async: true });
});
