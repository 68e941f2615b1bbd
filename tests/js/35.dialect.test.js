// The standard dialect, one small job per rule: bounds and times from the
// summary, pixels from the PNG; the classic reading of the same text where
// it differs (each in a fresh process, as classic modal state carries from
// job to job); readFileAsync giving the same.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const gcode = require('../..');
const { tempDir, writeJob, readPng, pixel, runIsolated } = require('./lib/fixtures');

const standard = { dialect: 'standard' };
const box = (left, top, right, bottom) => ({ left, top, right, bottom });
const none = box(9999, 9999, -9999, -9999);
const huge = '1' + '0'.repeat(20);  // 1e20 without an exponent, which the dialect does not read

// text, the standard bounds, the classic bounds where they differ, and the
// standard time where it shows the rule.
const cases = [
  // Comments.
  ['G90 ; Absolute positioning\nG0 X1 Y1\nG1 X10 Y5 S500 ; cut\n', box(1, 1, 10, 5), box(1, 1, 11, 6)],
  ['G0 X1 Y1 (start)\nG1 (cut) X10 Y5 S500 (unclosed X99\n', box(1, 1, 10, 5)],
  ['(header) G90\nG0 X0 Y0\nG1 X2 Y2 S500\n(only a comment)\n; and another\n\n', box(0, 0, 2, 2)],
  // Words: blanks anywhere, case, no exponent, unknown letters and codes.
  ['g0x0y0\nG1X10 Y 5 S 500\n', box(0, 0, 10, 5)],
  ['G0 X0 Y0\nN10 T1 G1 X10 E5 Z3 A1 S500\n', box(0, 0, 10, 0), box(0, 0, 1e6, 0)],
  ['G0 X0 Y0\n%\nG1 X10 Y1 S500\n%\n', box(0, 0, 10, 1)],
  ['G90\nG1 X0 Y0 S500\nG256 X10 Y10\n', box(0, 0, 10, 10), box(0, 0, 0, 0)],
  ['G90\nG0 X0 Y0\nG01 X3 S500\nG1.0 X4\nG38.2 X9 Y9\n', box(0, 0, 9, 9)],
  ['G0 X0 Y0\nG1 X-10 Y-5 S500\n', box(-10, -5, 0, 0)],
  // Several G and M words on a line, in the order they take effect.
  ['G91\nG0 X0 Y0\nG90 G1 X10 Y5 S500 M3\n', box(0, 0, 10, 5)],
  ['G0 X0 Y0\nM5 G1 X4 Y4 S500\nG1 X8 Y0 M3\n', box(4, 0, 8, 4)],
  // M3 / M5: off means power 0; the laser starts on.
  ['G90\nG0 X0 Y0\nM3 S500\nG1 X10\nM5\nG1 X10 Y20\nG1 X20 Y5\nM3\nG1 X30 Y5\n', box(0, 0, 30, 5), box(0, 0, 30, 20)],
  ['G0 X0 Y0\nG1 X10 Y10 S500\n', box(0, 0, 10, 10)],
  ['G0 X0 Y0\nM4 S500\nG1 X3 Y1\nM5\nG1 X9 Y9\n', box(0, 0, 3, 1)],
  // Modal motion; a line with no end point only sets the mode and the feed.
  ['G0 X0 Y0\nG1 S500\nX10\nY10\nG0\nX20 Y20\n', box(0, 0, 10, 10)],
  ['G0 X0 Y0\nM3 S500\nG2 X10 Y0 I5\nX20 I5\n', box(0, 0, 20, 5)],
  // G90 at the start of every job; G92 sets the axes it names and moves nothing.
  ['G0 X5 Y5\nG1 X10 Y10 S500\nG1 X10 Y10\n', box(5, 5, 10, 10), box(5, 5, 25, 25)],
  ['G0 X0 Y0\nG92 X100\nG1 X110 S500\n', box(100, 0, 110, 0)],
  // Arcs: centre offsets, radius (negative: the long way), full circles.
  ['G0 X0 Y0\nG2 X10 Y0 I5 J0 S500\n', box(0, 0, 10, 5), box(0, 0, 10, 0)],
  ['G0 X0 Y0\nG3 X10 Y0 I5 J0 S500\n', box(0, -5, 10, 0)],
  ['G0 X0 Y0\nG2 X10 Y0 R10 S500\n', box(0, 0, 10, 1.34)],
  ['G0 X0 Y0\nG2 X10 Y0 R-10 S500\n', box(-5, 0, 15, 18.66)],
  ['G0 X0 Y0\nG3 X10 Y0 R5 S500 I99\n', box(0, -5, 10, 0)],
  ['G0 X0 Y0\nG2 I5 S500\n', box(0, -5, 10, 5), none],
  ['G0 X0 Y0\nG2 X0 Y0 I-5 J0 S500\n', box(-10, -5, 0, 5)],
  // No arc: a radius too small, zero radius, another plane: straight to the end.
  ['G0 X0 Y0\nG2 X10 Y0 R4.99 S500\n', box(0, 0, 10, 0)],
  ['G0 X0 Y0\nG2 X10 Y0 R0 S500\n', box(0, 0, 10, 0)],
  ['G0 X0 Y0\nG2 X10 Y0 I0 J0 S500\n', box(0, 0, 10, 0)],
  ['G0 X0 Y0\nG18\nG2 X10 Y0 I5 S500\nG17\nG2 X20 Y0 I5\n', box(0, 0, 20, 5)],
  // Knife mode and swapped axes as in classic (the header's keys are put back
  // at the end, as they carry into later jobs): G commands move nothing while
  // the knife is down; a swapped arc is the mirror image of the file's.
  ['G0 X0 Y0\n# {"type":"knife","action":"start"}\nG1 X10 Y10 S500\nG2 I5\n' +
    '# {"type":"knife","action":"end"}\nG1 X2 Y3\n', box(0, 0, 2, 3)],
  ['# {"keys":["y","x"]}\nG0 X0 Y0\nG2 X10 Y0 I5 S500\n# {"keys":["x","y"]}\n', box(0, 0, 5, 10)],
  // A hostile radius: a bounded number of chords, the canvas lowered to fit.
  [`G0 X0 Y0\nG2 X10 I${huge} S500\n`, box(0, -1e20, 2e20, 1e20)],
];

test('the standard dialect, rule by rule, and where the classic reading differs', async (t) => {
  const dir = tempDir(t);
  const classicRuns = [];
  for (const [k, [text, bounds, classicBounds]] of cases.entries()) {
    const job = writeJob(dir, `case${k}.gcode`, text);
    const summaryText = gcode.readFile(job, 1, 0, standard);
    const summary = JSON.parse(summaryText);
    const label = JSON.stringify(text);
    for (const side of Object.keys(bounds)) {
      const tolerance = Math.max(0.005, Math.abs(bounds[side]) * 1e-9);
      assert.ok(Math.abs(summary.bounds[side] - bounds[side]) <= tolerance,
        `${label}: ${side} ${summary.bounds[side]}, expected ${bounds[side]}`);
    }
    assert.strictEqual(await gcode.readFileAsync(job, 1, 0, standard), summaryText, `${label}: readFileAsync`);
    if (classicBounds) classicRuns.push([job, label, classicBounds]);
  }
  // The classic reading, each job the first of a fresh process.
  for (const [job, label, classicBounds] of classicRuns) {
    const child = runIsolated(`process.stdout.write(gcode.readFile(${JSON.stringify(job)}, 1, 0));`);
    assert.deepStrictEqual(JSON.parse(child.stdout).bounds, classicBounds, `${label}: classic`);
  }
});

test('arcs are timed as their length at the feed, and empty lines repeat nothing', (t) => {
  const dir = tempDir(t);
  const time = (text) => JSON.parse(gcode.readFile(writeJob(dir, 'job.gcode', text), 10, 0, standard)).totalTime;
  // At 600 units a minute (10 a second) an arc is one stretch without stops:
  // its length at the feed plus the braking term v / a = 10 / 280, less its
  // first chord (a run starts at its first point; under 0.1 s here).
  const near = (seconds, length) => seconds <= length / 10 + 10 / 280 + 1e-3 && seconds > length / 10 - 0.1;
  const circle = time('G0 X0 Y0\nG3 I10 S500 F600\n');
  assert.ok(near(circle, 2 * Math.PI * 10), String(circle));
  const half = time('G0 X0 Y0\nG2 X100 Y0 R50 S500 F600\n');
  assert.ok(near(half, Math.PI * 50), String(half));
  // The same path as straight moves, with comment lines between them.
  const plain = time('G0 X0 Y0\nG1 X10 S500 F600\nG1 X10 Y10\nG1 X0 Y10\n');
  assert.strictEqual(time('G0 X0 Y0\nG1 X10 S500 F600\n;\n(x)\n  \nG1 X10 Y10\n\nG1 X0 Y10\n'), plain);
  // G4 dwells are no part of the classic time model.
  assert.strictEqual(time('G0 X0 Y0\nG1 X10 S500 F600\nG4 P5\nG1 X10 Y10\nG1 X0 Y10\n'), plain);
});

test('pixels: M5 moves, G0 moves and the far side of an arc stay white', (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', '# {"powerFactor":1}\nG0 X0 Y0\nM3 S1000\nG1 X10\nM5\nG1 X10 Y10\n' +
    'M3\nG0 X0 Y10\nG2 X10 Y10 I5 J0\n');
  gcode.readFile(job, 10, 0, { ...standard, yAxis: 'down' });  // PNG rows follow job Y
  const out = path.join(dir, 'job.png');
  assert.strictEqual(gcode.save(out), 0);
  const png = readPng(out);
  assert.deepStrictEqual([png.width, png.height], [102, 152]);
  assert.deepStrictEqual(pixel(png, 50, 0), [0, 0, 0, 255]);           // the G1 at full power
  assert.deepStrictEqual(pixel(png, 100, 50), [255, 255, 255, 255]);   // the move after M5
  assert.deepStrictEqual(pixel(png, 50, 100), [255, 255, 255, 255]);   // the G0 back
  assert.deepStrictEqual(pixel(png, 50, 150), [0, 0, 0, 255]);         // the top of the arc
  assert.deepStrictEqual(pixel(png, 50, 50), [255, 255, 255, 255]);    // where a G3 would have gone
});

test('every standard job starts from the same modal state, whatever ran before', (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', 'G0 X5 Y5\nG1 X10 Y10 S500\nG1 X10 Y10\nX20\n');
  const first = gcode.readFile(job, 10, 0, standard);
  gcode.readFile(writeJob(dir, 'other.gcode', 'G91\nM5\nG18\nG2 X1 Y1\nG25\nG1 X5\n'), 10, 0, standard);
  gcode.readFile(writeJob(dir, 'classic.gcode', 'G91\nG1 X5 S500\n'), 10, 0);
  assert.strictEqual(gcode.readFile(job, 10, 0, standard), first);
  assert.deepStrictEqual(JSON.parse(first).bounds, box(5, 5, 20, 10));
});
