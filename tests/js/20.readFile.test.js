'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const gcode = require('../..');
const { tempDir, writeJob, readPng, pixel, runIsolated } = require('./lib/fixtures');

const render = (dir, text, scale = 10, drawMode = 0) => {
  const job = writeJob(dir, 'job.gcode', text);
  const summary = JSON.parse(gcode.readFile(job, scale, drawMode));
  const out = path.join(dir, 'job.png');
  assert.strictEqual(gcode.save(out), 0);
  return { summary, png: readPng(out) };
};

test('a job without lit moves is one white pixel with the empty bounds', (t) => {
  const dir = tempDir(t);
  for (const text of ['', 'G90\nG0 X10 Y10\nG1 X20 Y20 S0\n# {"size":{"w":30,"h":20}}\n']) {
    const { summary, png } = render(dir, text);
    assert.deepStrictEqual(summary.bounds, { left: 9999, top: 9999, right: -9999, bottom: -9999 });
    assert.strictEqual(summary.totalLines, 0);
    assert.strictEqual(summary.totalTime, 0);
    assert.deepStrictEqual([png.width, png.height], [1, 1]);
    assert.deepStrictEqual(pixel(png, 0, 0), [255, 255, 255, 255]);
  }
  assert.deepStrictEqual(JSON.parse(gcode.getBounds()).size, { w: 30, h: 20 });
});

test('lines are counted as the file splits them', (t) => {
  const dir = tempDir(t);
  const cases = [
    ['G1 X1 Y1 S500\nG1 X2 Y2', 2],
    ['G1 X1 Y1 S500\nG1 X2 Y2\n', 2],
    ['G1 X1 Y1 S500\n\nG1 X2 Y2\n', 3],
    ['G1 X1 Y1 S500\r\nG1 X2 Y2\r\n', 2],
    ['\uFEFFG1 X1 Y1 S500\nG1 X2 Y2\n', 2],
  ];
  for (const [text, lines] of cases) {
    const { summary } = render(dir, text);
    assert.strictEqual(summary.totalLines, lines, JSON.stringify(text));
  }
});

test('the canvas is the extent at the scale rounded half up, plus 2', (t) => {
  const dir = tempDir(t);
  for (const [extent, width] of [[10, 102], [10.125, 103], [10.25, 105], [0, 2]]) {
    const { png } = render(dir, `G90\nG0 X0 Y0\nG1 X${extent} Y5 S500\n`);
    assert.strictEqual(png.width, width, `extent ${extent}`);
    assert.strictEqual(png.height, 52);
  }
});

test('the scale is raised to the density floor; unusable scales count as 0', (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X1 Y1 S500\n');
  for (const scale of [5, 2.5, 0, -3, NaN, Infinity, undefined, 'abc']) {
    assert.strictEqual(JSON.parse(gcode.readFile(job, scale, 0)).scale, 10, String(scale));
  }
  assert.strictEqual(JSON.parse(gcode.readFile(job, 12.5, 0)).scale, 12.5);
});

test('draw mode follows the unsigned 32-bit conversion of its argument', (t) => {
  const dir = tempDir(t);
  // A horizontal line on row 20: gray mode leaves alpha 255, draw mode writes coverage 0.
  const text = 'G90\nG0 X0 Y0\nG1 X4 Y0 S500\nG0 X0 Y4\nG1 X4 Y4 S500\n';
  for (const [mode, drawn] of [[0, false], [0.9, false], [undefined, false], [4294967296, false],
    [1, true], [-1, true], ['1', true], [true, true]]) {
    const { png } = render(dir, text, 10, mode);
    const [r, , , a] = pixel(png, 10, 0);
    assert.strictEqual(a === 0 && r === 0, drawn, `drawMode ${String(mode)}: ${pixel(png, 10, 0)}`);
  }
});

test('a gray line follows the power and the power factor', (t) => {
  const dir = tempDir(t);
  const { png } = render(dir, '# {"powerFactor":1}\nG90\nG0 X0 Y0\nG1 X2 Y0 S500\nG1 X2 Y2 S1000\n');
  assert.deepStrictEqual(pixel(png, 10, 0), [127, 127, 127, 255]);  // (1000 - 500) * 255 / 1000
  assert.deepStrictEqual(pixel(png, 20, 10), [0, 0, 0, 255]);
  assert.deepStrictEqual(pixel(png, 5, 10), [255, 255, 255, 255]);
});

test('a relative job is drawn where it was measured', (t) => {
  const dir = tempDir(t);
  // Without replaying the measuring pass's start, the plotting pass would start at X10.
  const { summary, png } = render(dir, 'G91\nG0\nG1 X10 S1000\n');
  assert.deepStrictEqual(summary.bounds, { left: 0, top: 0, right: 10, bottom: 0 });
  for (const c of [0, 50, 100]) assert.deepStrictEqual(pixel(png, c, 0), [0, 0, 0, 255], `column ${c}`);
});

test('header state set late in the file does not change how the file is drawn', (t) => {
  const dir = tempDir(t);
  // Knife mode would carry into this file's later jobs, so run it apart.
  const job = writeJob(dir, 'knife.gcode', 'G90\nG0 X0 Y0\nG1 X10 S1000\n# {"type":"knife","action":"start"}\n');
  const out = path.join(dir, 'knife.png');
  const result = runIsolated(`gcode.readFile(${JSON.stringify(job)}, 10, 0); process.exit(gcode.save(${JSON.stringify(out)}));`);
  assert.strictEqual(result.status, 0, result.stderr);
  assert.deepStrictEqual(pixel(readPng(out), 50, 0), [0, 0, 0, 255]);
});

test('a job\'s time includes its last run and nothing of the previous job', (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X0 Y10 S500 F1000\nG1 X0 Y20\n');
  // One run (0,10) -> (0,20) at 1000 units/min: 10 / 16.667 + 16.667 / 2500.
  for (let i = 0; i < 2; i++) {
    assert.strictEqual(JSON.parse(gcode.readFile(job, 10, 0)).totalTime, 0.607);
    assert.ok(Math.abs(gcode.getTotalTime() - 0.6066667) < 1e-6);
  }
});

test('a missing job file throws like fs and leaves the last job in place', (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X0 Y10 S500 F1000\nG1 X0 Y20\n');
  const missing = path.join(dir, 'missing.gcode');
  const result = runIsolated(`
    const before = gcode.readFile(${JSON.stringify(job)}, 10, 0);
    let error;
    try { gcode.readFile(${JSON.stringify(missing)}, 20, 0); } catch (e) { error = e; }
    console.error(JSON.stringify({ before, after: gcode.getBounds(), time: gcode.getTotalTime(),
      message: error.message, code: error.code, path: error.path, syscall: error.syscall }));
    console.error('SAVE ' + gcode.save(${JSON.stringify(path.join(dir, 'after.png'))}));
  `);
  assert.strictEqual(result.stdout, 'open file error\n');
  const [line, save] = result.stderr.trim().split('\n');
  const seen = JSON.parse(line);
  assert.strictEqual(seen.code, 'ENOENT');
  assert.strictEqual(seen.path, missing);
  assert.strictEqual(seen.syscall, 'open');
  assert.match(seen.message, /^ENOENT: no such file or directory, open '.*missing\.gcode'$/);
  // Only the scale of the failed call differs.
  assert.strictEqual(seen.after, seen.before.replace('"scale":10.00', '"scale":20.00'));
  assert.ok(Math.abs(seen.time - 0.6066667) < 1e-6);
  assert.strictEqual(save, 'SAVE 0');  // the earlier job's image is still there
});

test('readFile without arguments looks for a file named "undefined" and throws', (t) => {
  const dir = tempDir(t);
  const result = runIsolated('try { gcode.readFile(); } catch (e) { console.error(e.code, e.path); }', { cwd: dir });
  assert.strictEqual(result.stderr.trim(), 'ENOENT undefined');
});

test('arguments whose conversion throws raise the host\'s exception', () => {
  assert.throws(() => gcode.readFile(Symbol('x'), 10, 0), TypeError);
  assert.throws(() => gcode.readFile('x', Symbol('x'), 0), TypeError);
  assert.throws(() => gcode.save(Symbol('x')), TypeError);
  assert.throws(() => gcode.readFile({ toString() { throw new Error('no'); } }, 10, 0), /no/);
});

test('save replaces an existing file, reports failures and consumes the image', (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X1 Y1 S500\n');
  const out = path.join(dir, 'out.png');
  fs.writeFileSync(out, 'old');
  gcode.readFile(job, 10, 0);
  assert.strictEqual(gcode.save(out), 0);
  assert.deepStrictEqual([readPng(out).width, readPng(out).height], [12, 12]);
  assert.strictEqual(gcode.save(out), 1001, 'the image was consumed');
  assert.strictEqual(readPng(out).width, 12, 'a failed save leaves the file alone');

  gcode.readFile(job, 10, 0);
  assert.strictEqual(gcode.save(path.join(dir, 'no', 'such', 'dir.png')), 79);
  gcode.readFile(job, 10, 0);
  const folder = path.join(dir, 'folder.png');
  fs.mkdirSync(folder);
  assert.strictEqual(gcode.save(folder), 79, 'a directory cannot be opened for writing');
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['folder.png', 'job.gcode', 'out.png']);
});

test('save and saveAsync refuse a missing or non-string path instead of naming a file after it', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X1 Y1 S500\n');
  // In the folder, where ./undefined or ./12345 would have been written.
  const result = runIsolated(`
    const assert = require('assert');
    gcode.readFile(${JSON.stringify(job)}, 10, 0);
    const refused = { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' };
    for (const args of [[], [undefined], [12345], [null], [{ toString: () => 'x.png' }]]) {
      assert.throws(() => gcode.save(...args), refused, String(args));
    }
    assert.rejects(gcode.saveAsync(12345), refused)
      .then(() => assert.rejects(gcode.saveAsync(), refused))
      .then(() => console.log(gcode.save('out.png')));  // the image was not consumed
  `, { cwd: dir });
  assert.strictEqual(result.status, 0, result.stderr);
  assert.strictEqual(result.stdout, '0\n');
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['job.gcode', 'out.png']);
});

test('paths with a NUL byte are refused, not shortened', (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', 'G90\nG1 X1 Y1 S500\n');
  for (const call of [() => gcode.readFile(`${job}\0.txt`, 10, 0), () => gcode.save(`${dir}/a.png\0b`)]) {
    assert.throws(call, (e) => e instanceof TypeError && e.code === 'ERR_INVALID_ARG_VALUE');
  }
});

test('the summary is valid JSON for extreme coordinates', (t) => {
  const dir = tempDir(t);
  for (const text of ['G90\nG1 X1e300 Y-1e300 S500\nG1 X-1e300 Y1e300\n', 'G90\nG1 X1e999 Ynan S500\n',
    '# {"offset":{"x":1e300,"y":-1e300},"start":{"x":-1.5e308,"y":5}}\nG90\nG1 X1 Y1 S1\n']) {
    const job = writeJob(dir, 'job.gcode', text);
    const summary = JSON.parse(gcode.readFile(job, 10, 0));
    assert.ok(Number.isFinite(summary.scale) && Number.isFinite(summary.totalTime), text);
    assert.strictEqual(gcode.save(path.join(dir, 'x.png')), 0);
  }
});

test('a job never continues the previous job\'s engraving run', (t) => {
  const dir = tempDir(t);
  render(dir, 'G90\nG0 X0 Y0\nG1 X10 Y0 S500\n');
  // Same class and power as the last job's run: a carried pen would draw from
  // the last job's pixel (100, 0) to (0, 50) across this canvas.
  // No G90 line here: it would record code 90 and break the run anyway.
  const { png } = render(dir, 'G1 X0 Y5 S500\nG1 X1 Y5\n');
  assert.deepStrictEqual([png.width, png.height], [12, 52]);
  assert.deepStrictEqual(pixel(png, 6, 47), [255, 255, 255, 255]);
  // Its own run: from its start (0, 0) up to (0, 50), then along row 50.
  assert.ok(pixel(png, 0, 25)[0] < 255 && pixel(png, 5, 50)[0] < 255);
});
