// The timeModel and machine options: the firmware time in place of the
// classic one, the same from readFile and readFileAsync, read afresh by
// every call.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const gcode = require('../..');
const { tempDir, writeJob } = require('./lib/fixtures');

// 100 mm at F600 from rest to rest: 100 / 10 + 10 / 1000 s.
const line = 'G90\nG1 X100 F600 S500\n';

test('the firmware time replaces the classic one, from readFile and readFileAsync alike', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', line);
  const classic = JSON.parse(gcode.readFile(job, 10, 0));
  const firmware = JSON.parse(gcode.readFile(job, 10, 0, { timeModel: 'firmware' }));
  assert.strictEqual(firmware.totalTime, 10.01);
  assert.ok(Math.abs(gcode.getTotalTime() - 10.01) < 1e-9);
  assert.deepStrictEqual({ ...firmware, totalTime: 0 }, { ...classic, totalTime: 0 });
  const later = JSON.parse(await gcode.readFileAsync(job, 10, 0, { timeModel: 'firmware', onProgress() {} }));
  assert.deepStrictEqual(later, firmware);

  // The machine: a number for both axes or one per axis; the slower axis
  // limits a move along it.
  const machine = { acceleration: { x: 100, y: 1000 }, maxRate: 6000, plannerBlocks: 2 };
  const slow = JSON.parse(gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine }));
  assert.strictEqual(slow.totalTime, 10.1);
  assert.deepStrictEqual(JSON.parse(await gcode.readFileAsync(job, 10, 0, { timeModel: 'firmware', machine })), slow);
});

test('without the option, or with classic, the time is the classic one; nothing carries over', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', line + 'G1 Y20 S800\nG1 X0 Y0\n');
  const classic = gcode.readFile(job, 10, 0);
  gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine: { acceleration: 50 } });
  for (const options of [undefined, {}, { timeModel: 'classic' }, { timeModel: 'classic', machine: { maxRate: 1 } },
    { timeModel: undefined }]) {
    assert.strictEqual(gcode.readFile(job, 10, 0, options), classic, String(JSON.stringify(options)));
  }
  await gcode.readFileAsync(job, 10, 0, { timeModel: 'firmware' });
  assert.strictEqual(await gcode.readFileAsync(job, 10, 0), classic);
  // A machine given once does not stay for the next firmware call.
  gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine: { acceleration: 50 } });
  const defaults = JSON.parse(gcode.readFile(job, 10, 0, { timeModel: 'firmware' })).totalTime;
  assert.strictEqual(JSON.parse(gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine: {} })).totalTime, defaults);
});

test('bad timeModel and machine values throw a TypeError before anything changes', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', line);
  const before = gcode.readFile(job, 12, 0);
  const bad = [
    { timeModel: 'grbl' }, { timeModel: 1 }, { timeModel: null },
    { machine: 5 }, { machine: null }, { machine: [] }, { machine: 'fast' },
    { machine: { maxRate: 0 } }, { machine: { maxRate: -1 } }, { machine: { maxRate: NaN } },
    { machine: { maxRate: Infinity } }, { machine: { maxRate: '6000' } }, { machine: { maxRate: [1, 2] } },
    { machine: { maxRate: { x: 6000, y: 0 } } }, { machine: { acceleration: { x: '1' } } },
    { machine: { acceleration: 2e9 } }, { machine: { junctionDeviation: 0 } }, { machine: { stepsPerUnit: -80 } },
    { machine: { plannerBlocks: 2.5 } }, { machine: { plannerBlocks: 1 } }, { machine: { plannerBlocks: 257 } },
    { machine: { plannerBlocks: 1e10 } }, { machine: { plannerBlocks: '16' } },
  ];
  for (const options of bad) {
    const label = JSON.stringify(options);
    const refused = (e) => e instanceof TypeError && e.code === 'ERR_INVALID_ARG_VALUE';
    assert.throws(() => gcode.readFile(job, 30, 1, { timeModel: 'firmware', ...options }), refused, label);
    await assert.rejects(gcode.readFileAsync(job, 30, 1, { timeModel: 'firmware', ...options }), refused, label);
  }
  assert.strictEqual(gcode.getBounds(), before);
  const getterError = new Error('getter');
  const throwing = { timeModel: 'firmware', machine: { get stepsPerUnit() { throw getterError; } } };
  assert.throws(() => gcode.readFile(job, 10, 0, throwing), (e) => e === getterError);
  await assert.rejects(gcode.readFileAsync(job, 10, 0, throwing), (e) => e === getterError);
  // Unknown keys, of the options and of the machine, are ignored; the limits themselves are taken.
  const machine = { maxRate: { x: 1e9, y: 1e-6 }, junctionDeviation: 1e-6, plannerBlocks: 256, colour: 'red' };
  assert.doesNotThrow(() => gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine, speed: 'fast' }));
});
