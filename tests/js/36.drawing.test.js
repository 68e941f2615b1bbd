'use strict';
// What a file a person opens draws and says: tool, yAxis and maxPower on the
// Node face, getWarnings after either call, and the corpus in the standard
// dialect with the defaults never blank without a word.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const gcode = require('../..');
const { root, tempDir, writeJob, readPng, pixel } = require('./lib/fixtures');

const corpus = path.join(root, '..', 'shared', 'corpus');

test('tool, yAxis and maxPower: bad values throw before anything changes', async (t) => {
  const job = writeJob(tempDir(t), 'job.gcode', 'G1 X10 Y5 S500\n');
  const before = gcode.readFile(job, 12, 0, { dialect: 'standard' });
  const cases = [{ tool: 'brush' }, { tool: 1 }, { tool: null }, { yAxis: 'left' }, { yAxis: true },
    { maxPower: 0 }, { maxPower: -1 }, { maxPower: NaN }, { maxPower: Infinity }, { maxPower: 'max' },
    { maxPower: '255' }];
  for (const options of cases) {
    const label = JSON.stringify(options);
    const all = { dialect: 'standard', ...options };
    assert.throws(() => gcode.readFile(job, 30, 1, all),
      (e) => e instanceof TypeError && e.code === 'ERR_INVALID_ARG_VALUE', label);
    await assert.rejects(gcode.readFileAsync(job, 30, 1, all),
      (e) => e instanceof TypeError && e.code === 'ERR_INVALID_ARG_VALUE', label);
  }
  assert.strictEqual(gcode.getBounds(), before);
  for (const options of [{ tool: 'auto' }, { tool: 'laser' }, { yAxis: 'up' }, { maxPower: 'auto' },
    { maxPower: 500 }]) {
    assert.doesNotThrow(() => gcode.readFile(job, 10, 0, { dialect: 'standard', ...options }), JSON.stringify(options));
  }
});

test('yAxis: up by default in the standard dialect, down in the classic one, either when asked', (t) => {
  const dir = tempDir(t);
  // A dot-sized stroke at the job's smallest Y, a long one at its largest.
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X1 Y0 S1000\nG0 X0 Y10\nG1 X10 Y10 S1000\n');
  const firstRowIsLong = (options) => {
    gcode.readFile(job, 10, 0, options);
    const out = path.join(dir, 'job.png');
    assert.strictEqual(gcode.save(out), 0);
    return pixel(readPng(out), 50, 0)[0] < 128;
  };
  assert.strictEqual(firstRowIsLong({ dialect: 'standard' }), true);
  assert.strictEqual(firstRowIsLong({ dialect: 'standard', yAxis: 'down' }), false);
  assert.strictEqual(firstRowIsLong({}), false);
  assert.strictEqual(firstRowIsLong({ yAxis: 'up' }), true);
});

test('getWarnings: after readFile and after readFileAsync settles, emptied by the next job', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', 'G1 X5 S100\nM300 S440\nG4 P90\nM300\n');
  const expected = [
    { code: 'NOT_READ', message: 'M300 is not read by this dialect and was ignored', line: 2, count: 2 },
    { code: 'LONG_DWELL', message: 'G4 P90 waits 90 s, read as seconds (a firmware that reads milliseconds ' +
      'waits 0.09 s)', line: 3, count: 1 },
  ];
  gcode.readFile(job, 10, 0, { dialect: 'standard' });
  assert.deepStrictEqual(gcode.getWarnings(), expected);
  await gcode.readFileAsync(job, 10, 0, { dialect: 'standard' });
  assert.deepStrictEqual(gcode.getWarnings(), expected);
  gcode.readFile(writeJob(dir, 'quiet.gcode', 'G1 X5 S100\n'), 10, 0, { dialect: 'standard' });
  assert.deepStrictEqual(gcode.getWarnings(), []);
  gcode.readFile(writeJob(dir, 'blank.gcode', 'G90\nG0 X5\n'), 10, 0);
  assert.deepStrictEqual(gcode.getWarnings().map((w) => w.code), ['NOTHING_DRAWN']);
});

test('the corpus in the standard dialect: every blank preview says why; pen, router and PCB files draw', () => {
  const draws = ['grblplotter__script_my_logo.nc', 'cncjs__circle-inch.gcode', 'pcb2gcode-D1MiniGSR__back.ngc',
    'pcb2gcode-multivibrator_xy_offset__back.ngc', 'ugs__g17-g18-g19.gcode', 'cncjs__helical-thread-milling.gcode'];
  for (const name of fs.readdirSync(corpus).sort()) {
    if (/\.(md|txt)$/i.test(name)) continue;
    const summary = JSON.parse(gcode.readFile(path.join(corpus, name), 1, 0, { dialect: 'standard', maxPixels: 1e6 }));
    const blank = summary.bounds.left === 9999;
    const codes = gcode.getWarnings().map((w) => w.code);
    gcode.save(path.join(require('os').tmpdir(), 'unused.png'));  // releases the canvas
    if (draws.includes(name)) assert.strictEqual(blank, false, `${name} draws`);
    if (blank) assert.ok(codes.includes('NOTHING_DRAWN'), `${name} is blank: ${codes}`);
    else assert.ok(!codes.includes('NOTHING_DRAWN'), name);
  }
});
