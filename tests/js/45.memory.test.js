'use strict';
// Many jobs in one process keep resident memory flat: every Canvas, encoded
// PNG, summary text and error goes again.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { tempDir, writeJob, runIsolated } = require('./lib/fixtures');

test('1,000 readFile/save cycles in one process leave resident memory flat', (t) => {
  const dir = tempDir(t);
  // A 302 x 202 Canvas (244 KB) per job: leaking it would cost 244 MB.
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X30 Y0 S500\nG1 X30 Y20 S900\nG25\nG1 X0 Y20 S200\n');
  const out = path.join(dir, 'out.png');
  const result = runIsolated(`
    const job = ${JSON.stringify(job)}, out = ${JSON.stringify(out)};
    const missing = job + '.missing', noFolder = ${JSON.stringify(path.join(dir, 'no', 'x.png'))};
    const cycle = (i) => {
      const summary = JSON.parse(gcode.readFile(job, 10, i & 1));
      if (summary.totalLines !== 6) throw new Error('summary ' + JSON.stringify(summary));
      if (gcode.save(out) !== 0) throw new Error('save');
      if (i % 10 === 0) {
        // The failure paths: a job that cannot be opened, no image, no folder,
        // a Canvas dropped by the next job without a save, a refused path.
        try { gcode.readFile(missing, 10, 0); } catch (e) { if (e.code !== 'ENOENT') throw e; }
        if (gcode.save(out) !== 1001) throw new Error('save without an image');
        gcode.readFile(job, 10, 0);
        gcode.readFile(job, 10, 0);
        if (gcode.save(noFolder) !== 79) throw new Error('save into a missing folder');
        try { gcode.readFile(job + '\\0', 10, 0); } catch (e) { if (e.code !== 'ERR_INVALID_ARG_VALUE') throw e; }
        gcode.getBounds();
        gcode.getTotalTime();
      }
    };
    require('v8').setFlagsFromString('--expose-gc');
    const gc = require('vm').runInNewContext('gc');
    const rss = () => { gc(); return process.memoryUsage.rss(); };
    for (let i = 0; i < 100; i++) cycle(i);  // warm up the allocator and the heap
    const before = rss();
    for (let i = 0; i < 1000; i++) cycle(i);
    console.error(JSON.stringify({ before, after: rss() }));
  `);
  assert.strictEqual(result.status, 0, result.stderr);
  const { before, after } = JSON.parse(result.stderr.trim().split('\n').pop());
  const growthMiB = (after - before) / 2 ** 20;
  t.diagnostic(`resident ${(before / 2 ** 20).toFixed(1)} MiB -> ${(after / 2 ** 20).toFixed(1)} MiB`);
  assert.ok(growthMiB < 8, `resident memory grew by ${growthMiB.toFixed(1)} MiB over 1,000 cycles`);
});

test('50,000 asynchronous calls with signals, aborted and not, leave the JavaScript heap flat', (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X3 Y2 S500\n');
  // A FunctionTemplate per call used to leak about 1.6 KB each: 80 MB here.
  const result = runIsolated(`
    const job = ${JSON.stringify(job)};
    require('v8').setFlagsFromString('--expose-gc');
    const gc = require('vm').runInNewContext('gc');
    const heap = () => { gc(); return process.memoryUsage().heapUsed; };
    // Batches of 100 queued calls, each with its own signal; every second one
    // is aborted while it waits, and every tenth batch also shares one signal.
    const batch = async (b) => {
      const calls = [];
      const shared = new AbortController();
      for (let i = 0; i < 100; i++) {
        const controller = b % 10 === 0 && i >= 50 ? shared : new AbortController();
        calls.push(gcode.readFileAsync(job, 10, 0, { signal: controller.signal }));
        if (i % 2 === 1 && controller !== shared) controller.abort();
      }
      if (b % 10 === 0) shared.abort();
      const settled = await Promise.allSettled(calls);
      if (settled.filter((s) => s.status === 'fulfilled').length < 20) throw new Error('too few calls ran');
    };
    (async () => {
      for (let b = 0; b < 20; b++) await batch(b);  // warm up
      const before = heap();
      for (let b = 0; b < 500; b++) await batch(b);
      console.error(JSON.stringify({ before, after: heap() }));
    })();
  `);
  assert.strictEqual(result.status, 0, result.stderr);
  const { before, after } = JSON.parse(result.stderr.trim().split('\n').pop());
  const growthMiB = (after - before) / 2 ** 20;
  t.diagnostic(`heap ${(before / 2 ** 20).toFixed(1)} MiB -> ${(after / 2 ** 20).toFixed(1)} MiB`);
  assert.ok(growthMiB < 8, `the heap grew by ${growthMiB.toFixed(1)} MiB over 50,000 calls`);
});
