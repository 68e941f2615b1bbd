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
  // The limits themselves are taken.
  const extreme = { maxRate: { x: 1e9, y: 1e-6 }, junctionDeviation: 1e-6, plannerBlocks: 256 };
  assert.ok(JSON.parse(gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine: extreme })).totalTime > 0);

  // The standard dialect: a dwell of 2 s between two halves, in inches.
  const standard = writeJob(dir, 'standard.gcode', 'G20 ; inches\nG1 X1.968503937007874 F23.62204724409449 S500\n' +
    'G4 P2\nG1 X3.937007874015748\n');
  const options = { dialect: 'standard', timeModel: 'firmware' };
  const dwelled = JSON.parse(gcode.readFile(standard, 10, 0, options));
  assert.strictEqual(dwelled.totalTime, 12.02);
  assert.deepStrictEqual(JSON.parse(await gcode.readFileAsync(standard, 10, 0, options)), dwelled);
});

test('without the option, or with classic, the time is the classic one; nothing carries over', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', line + 'G1 Y20 S800\nG1 X0 Y0\n');
  const classic = gcode.readFile(job, 10, 0);
  gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine: { acceleration: 50 } });
  for (const options of [undefined, { timeModel: 'classic' }, { timeModel: 'classic', machine: { maxRate: 1 } }]) {
    assert.strictEqual(gcode.readFile(job, 10, 0, options), classic, String(JSON.stringify(options)));
  }
  await gcode.readFileAsync(job, 10, 0, { timeModel: 'firmware' });
  assert.strictEqual(await gcode.readFileAsync(job, 10, 0), classic);
  // A machine given once does not stay for the next firmware call.
  gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine: { acceleration: 50 } });
  const defaults = JSON.parse(gcode.readFile(job, 10, 0, { timeModel: 'firmware' })).totalTime;
  assert.strictEqual(JSON.parse(gcode.readFile(job, 10, 0, { timeModel: 'firmware', machine: {} })).totalTime, defaults);
});

test('a time beyond 1e15 s saturates there, in every model and dialect, and prints short', (t) => {
  const dir = tempDir(t);
  const huge = `15${'0'.repeat(307)}`;  // 1.5e308 as digits: two of them overflow a double
  const cases = [
    [`G90\nG4 P${huge}\nG4 P${huge}\nG1 X1 Y1 S300 F600\n`, { dialect: 'standard', timeModel: 'firmware' }],
    // Lengths of 1e18 units at 1 unit per minute.
    ...['classic', 'standard'].map((dialect) => [`G90\nG0 X0 Y0\nG1 X1${'0'.repeat(18)} Y0 S500 F1\nG1 X0 Y0\n`, { dialect }]),
  ];
  for (const [text, options] of cases) {
    const job = writeJob(dir, 'job.gcode', text);
    const summary = gcode.readFile(job, 1e-30, 0, { maxPixels: 1e4, ...options });
    assert.strictEqual(gcode.getTotalTime(), 1e15, JSON.stringify(options));
    assert.match(summary, /"totalTime":1000000000000000\.000,/);
  }
});
