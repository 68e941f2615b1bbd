// The asynchronous calls: work off the main thread, progress, one job at a
// time in call order, EBUSY for synchronous calls meanwhile, and the same
// results and errors as the synchronous functions.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const gcode = require('../..');
const { root, tempDir, writeJob, readPng, runIsolated } = require('./lib/fixtures');

// A raster job of about `lines` lines (tens of MiB): many read blocks per pass.
function writeRaster(dir, lines) {
  const file = path.join(dir, 'raster.gcode');
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, 'G90\nM3 S0 F6000\n');
  for (let r = 0; r * 1000 < lines; r++) {
    const row = [`G0 X0 Y${(r * 0.1).toFixed(1)} S0`];
    for (let c = 1; c < 1000; c++) row.push(`G1 X${(c * 0.1).toFixed(1)} S${(c * 7 + r) % 1000}`);
    fs.writeSync(fd, row.join('\n') + '\n');
  }
  fs.closeSync(fd);
  return file;
}

// Small jobs that set every parameter they use, so that their results do not
// depend on the job before them (header parameters and feeds carry over).
const smallJobs = {
  a: '# {"offset":{"x":0,"y":0},"start":{"x":0,"y":0}}\nG90\nG0 X0 Y0 F3000\nG1 X4 Y2 S500 F1200\n',
  b: '# {"offset":{"x":1,"y":2},"start":{"x":1,"y":1}}\nG90\nG0 X1 Y1 F6000\nG1 X2 Y7 S1000 F600\nG1 X6 Y7\n',
  c: '# {"offset":{"x":3,"y":4},"start":{"x":0,"y":0}}\nG90\nG0 X0 Y0 F2000\nG1 X9 Y1 S300 F3000\n',
};

test('readFileAsync leaves the main thread free and reports progress from 0 to exactly 1', async (t) => {
  const dir = tempDir(t);
  const job = writeRaster(dir, 2e6);
  const fractions = [];
  let ticks = 0;
  const interval = setInterval(() => { ticks += 1; }, 10);
  const started = Date.now();
  let summary;
  try {
    summary = await gcode.readFileAsync(job, 10, 0, { onProgress: (f) => fractions.push(f) });
  } finally {
    clearInterval(interval);
  }
  const elapsed = Date.now() - started;

  assert.strictEqual(summary, gcode.readFile(job, 10, 0));
  assert.ok(ticks >= 3, `${ticks} ticks of a 10 ms timer during a ${elapsed} ms job`);
  assert.strictEqual(fractions[0], 0);
  assert.strictEqual(fractions[fractions.length - 1], 1);
  for (let i = 1; i < fractions.length; i++) {
    assert.ok(fractions[i] > fractions[i - 1], `not rising: ${fractions}`);
    // Throttled to steps of at least 1 %, except the final 1.
    if (i < fractions.length - 1) assert.ok(fractions[i] - fractions[i - 1] >= 0.01, `step too small: ${fractions}`);
  }
  if (elapsed > 200) assert.ok(fractions.length > 2, `nothing between 0 and 1 in ${elapsed} ms: ${fractions}`);
});

test('queued calls settle in call order, each with its own job', async (t) => {
  const dir = tempDir(t);
  const files = Object.fromEntries(Object.entries(smallJobs).map(([name, text]) => [name, writeJob(dir, `${name}.gcode`, text)]));
  const missing = path.join(dir, 'missing.gcode');
  const out = (name) => path.join(dir, name);

  const order = [];
  const calls = [
    gcode.readFileAsync(files.a, 10, 0),
    gcode.saveAsync(out('a-async.png')),
    gcode.readFileAsync(files.b, 20, 1),
    gcode.saveAsync(out('b-async.png')),
    gcode.readFileAsync(missing, 10, 0),
    gcode.readFileAsync(files.c, 10, 0),
  ].map((promise, i) => promise.finally(() => order.push(i)));
  const settled = await Promise.allSettled(calls);
  assert.deepStrictEqual(order, [0, 1, 2, 3, 4, 5]);

  // The same calls made synchronously give the same results and the same pictures.
  const expected = [gcode.readFile(files.a, 10, 0), gcode.save(out('a.png')),
    gcode.readFile(files.b, 20, 1), gcode.save(out('b.png'))];
  assert.throws(() => gcode.readFile(missing, 10, 0), { code: 'ENOENT' });
  expected.push(undefined, gcode.readFile(files.c, 10, 0));
  for (const i of [0, 1, 2, 3, 5]) {
    assert.deepStrictEqual(settled[i], { status: 'fulfilled', value: expected[i] }, `call ${i}`);
  }
  assert.strictEqual(settled[4].status, 'rejected');
  assert.strictEqual(settled[4].reason.code, 'ENOENT');
  for (const name of ['a', 'b']) {
    assert.deepStrictEqual(readPng(out(`${name}-async.png`)).data, readPng(out(`${name}.png`)).data, name);
  }
});

test('a synchronous call while an asynchronous one runs throws EBUSY and changes nothing', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', smallJobs.b);
  const other = writeJob(dir, 'other.gcode', smallJobs.c);
  const png = path.join(dir, 'busy.png');
  const expected = gcode.readFile(job, 10, 0);

  const pending = gcode.readFileAsync(job, 10, 0);
  const busyCalls = {
    readFile: () => gcode.readFile(other, 50, 1),
    save: () => gcode.save(png),
    getTotalTime: () => gcode.getTotalTime(),
    getBounds: () => gcode.getBounds(),
  };
  for (const [name, call] of Object.entries(busyCalls)) {
    assert.throws(call, (error) => {
      assert.ok(error instanceof Error, name);
      assert.strictEqual(error.code, 'EBUSY', name);
      assert.match(error.message, new RegExp(`^${name}: `));
      return true;
    });
  }
  assert.strictEqual(gcode.buildVersion(), 27);
  assert.strictEqual(await pending, expected);

  // The job's results are intact and the record is free again.
  assert.strictEqual(gcode.getBounds(), expected);
  assert.strictEqual(gcode.getTotalTime().toFixed(3), JSON.parse(expected).totalTime.toFixed(3));
  assert.ok(!fs.existsSync(png));
  assert.strictEqual(gcode.save(png), 0);
  assert.deepStrictEqual([readPng(png).width, readPng(png).height], [52, 62]);
});

test('readFileAsync rejects with the error readFile throws, printing the same message', (t) => {
  const dir = tempDir(t);
  const cases = {
    missing: JSON.stringify(path.join(dir, 'missing.gcode')),
    directory: JSON.stringify(dir),
    nul: JSON.stringify('job\0.gcode'),
    symbol: 'Symbol("job")',
  };
  // A child process, to see its standard output.
  const result = runIsolated(`
    const describe = (e) => ({ type: e.constructor.name, message: e.message, code: e.code,
      errno: e.errno, syscall: e.syscall, path: e.path });
    (async () => {
      for (const [name, arg] of [${Object.entries(cases).map(([n, a]) => `[${JSON.stringify(n)}, ${a}]`).join(', ')}]) {
        let thrown;
        try { gcode.readFile(arg, 10, 0); } catch (e) { thrown = describe(e); }
        let rejected;
        await gcode.readFileAsync(arg, 10, 0).catch((e) => { rejected = describe(e); });
        console.log(JSON.stringify({ name, thrown, rejected }));
      }
    })();`);
  assert.strictEqual(result.status, 0, result.stderr);
  const lines = result.stdout.trim().split('\n');
  const reports = lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
  assert.deepStrictEqual(reports.map((r) => r.name), Object.keys(cases));
  for (const { name, thrown, rejected } of reports) {
    assert.ok(thrown, name);
    assert.deepStrictEqual(rejected, thrown, name);
  }
  assert.deepStrictEqual(reports.map((r) => r.thrown.code), ['ENOENT', 'EISDIR', 'ERR_INVALID_ARG_VALUE', undefined]);
  // Twice for each file that cannot be opened (once per call), never for a refused argument.
  assert.strictEqual(lines.filter((l) => l === 'open file error').length, 4);
});

test('saveAsync resolves to the code save returns, or rejects with the system error of one that failed', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', smallJobs.a);
  const noFolder = path.join(dir, 'no', 'such', 'folder.png');
  const good = path.join(dir, 'job.png');
  // A save that cannot open its file still consumes the image; the next finds none.
  gcode.readFile(job, 10, 0);
  const syncCodes = [gcode.save(noFolder), gcode.save(good)];
  gcode.readFile(job, 10, 0);
  syncCodes.push(gcode.save(good));

  await gcode.readFileAsync(job, 10, 0);
  const missing = { code: 'ENOENT', syscall: 'open', path: noFolder, saveCode: 79 };
  await assert.rejects(gcode.saveAsync(noFolder), missing);
  const asyncCodes = [79, await gcode.saveAsync(good)];
  await gcode.readFileAsync(job, 10, 0);
  asyncCodes.push(await gcode.saveAsync(good));

  assert.deepStrictEqual(syncCodes, [79, 1001, 0]);
  assert.deepStrictEqual(asyncCodes, syncCodes);
  await assert.rejects(gcode.saveAsync('a\0b.png'), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' });
});

test('onProgress: a handler that is not a function is refused, one that throws rejects the job', async (t) => {
  const dir = tempDir(t);
  const job = writeJob(dir, 'job.gcode', smallJobs.a);
  for (const options of [{ onProgress: 5 }, 'fast', 7]) {
    await assert.rejects(gcode.readFileAsync(job, 10, 0, options), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' },
      JSON.stringify(options));
  }
  assert.strictEqual(await gcode.readFileAsync(job, 10, 0, null), gcode.readFile(job, 10, 0));

  const failure = new Error('handler failed');
  const options = {
    calls: [],
    onProgress(fraction) {
      this.calls.push(fraction);
      throw failure;
    },
  };
  await assert.rejects(gcode.readFileAsync(job, 20, 0, options), (error) => error === failure);
  assert.deepStrictEqual(options.calls, [0]);  // `this` is the options object; no call after the throw
  assert.strictEqual(JSON.parse(gcode.getBounds()).scale, 20);  // the job itself ran to its end
});

test('the command-line tool shows a progress bar on a terminal, for a long job only', { skip: !hasScript() }, (t) => {
  const dir = tempDir(t);
  // Long lines at a large scale: slow to draw, whatever the read speed (well
  // past the bar's half second on a fast machine).
  const lines = ['G90', 'M3 S0 F6000'];
  for (let i = 0; i < 400000; i++) lines.push('G1 X0 Y0 S500', `G1 X100 Y${i % 100} S800`);
  const slow = writeJob(dir, 'slow.gcode', lines.join('\n') + '\n');
  const quick = writeJob(dir, 'quick.gcode', smallJobs.a);
  const bin = path.join(root, 'bin', 'gcode-preview');
  const out = path.join(dir, 'out.png');
  const bar = /\r\[[#.]{30}\] \d+%/;

  const piped = spawnSync(process.execPath, [bin, slow, '--scale', '20', '--out', out], { encoding: 'utf8' });
  assert.strictEqual(piped.status, 0, piped.stderr);
  assert.doesNotMatch(piped.stderr, /\r/);  // no bar, no redrawn line
  assert.ok(piped.stderr.endsWith(`gcode-preview: wrote ${out}\n`), piped.stderr);

  const onTerminal = (job) => {
    const command = [process.execPath, bin, job, '--scale', '20', '--out', out].map((a) => `'${a}'`).join(' ');
    const run = spawnSync('script', ['-qfec', command, '/dev/null'], { encoding: 'utf8' });
    assert.strictEqual(run.status, 0, run.stdout);
    return run.stdout;
  };
  const long = onTerminal(slow);
  assert.match(long, bar);
  assert.match(long, /\] 100%\r?\n/);
  assert.doesNotMatch(onTerminal(quick), bar);
});

function hasScript() {
  return spawnSync('script', ['--version'], { encoding: 'utf8' }).status === 0;
}

test('an AbortSignal stops readFileAsync: running, waiting or aborted before the call', async (t) => {
  const dir = tempDir(t);
  const big = writeRaster(dir, 2e6);
  const small = writeJob(dir, 'small.gcode', smallJobs.a);
  const { getEventListeners } = require('events');
  // `signal`'s reason is its cause (read when the promise rejects: abort() sets it).
  const isAbortError = (signal) => (error) => {
    assert.strictEqual(error.name, 'AbortError');
    assert.strictEqual(error.code, 'ABORT_ERR');
    assert.ok(error instanceof Error);
    assert.strictEqual(error.cause, signal.reason);
    return true;
  };
  const stopped = JSON.parse(gcode.readFile(small, 10, 0));
  stopped.bounds = { left: 9999, top: 9999, right: -9999, bottom: -9999 };
  stopped.totalLines = 0;
  stopped.totalTime = 0;

  // Running (aborted as it reports its start): stopped at its next block or
  // batch, long before its end.
  const running = new AbortController();
  const fractions = [];
  const started = Date.now();
  const abortAtStart = (controller, reason) => (fraction) => {
    fractions.push(fraction);
    controller.abort(reason);
  };
  const pending = gcode.readFileAsync(big, 10, 0, { signal: running.signal, onProgress: abortAtStart(running) });
  await assert.rejects(pending, isAbortError(running.signal));
  const stoppedAfter = Date.now() - started;
  const whole = Date.now();
  const summary = await gcode.readFileAsync(big, 10, 0);
  t.diagnostic(`stopped after ${stoppedAfter} ms; the whole job takes ${Date.now() - whole} ms`);
  assert.deepStrictEqual(fractions, [0]);
  // What a stopped job leaves: an empty box, no lines, no time, no picture.
  await gcode.readFileAsync(small, 10, 0);
  const aborted = new AbortController();
  const late = gcode.readFileAsync(big, 10, 0, { signal: aborted.signal, onProgress: abortAtStart(aborted, new Error('closed')) });
  await assert.rejects(late, isAbortError(aborted.signal));
  assert.deepStrictEqual(JSON.parse(gcode.getBounds()), stopped);
  assert.strictEqual(gcode.save(path.join(dir, 'none.png')), 1001);
  assert.strictEqual(await gcode.readFileAsync(big, 10, 0), summary);

  // Waiting behind another call: rejects at once, the call before it runs on.
  const waiting = new AbortController();
  const first = gcode.readFileAsync(small, 20, 0);
  const second = gcode.readFileAsync(big, 10, 0, { signal: waiting.signal });
  waiting.abort('not needed');
  const order = [];
  await Promise.all([first.then(() => order.push('first')), second.catch(isAbortError(waiting.signal)).then(() => order.push('second'))]);
  assert.deepStrictEqual(order, ['second', 'first']);
  assert.strictEqual(JSON.parse(gcode.getBounds()).scale, 20);

  // Aborted before the call: rejects without running; the record is as it was.
  const before = gcode.getBounds();
  const early = AbortSignal.abort('early');
  await assert.rejects(gcode.readFileAsync(big, 30, 0, { signal: early }), isAbortError(early));
  assert.strictEqual(gcode.getBounds(), before);

  // A signal that is never used keeps no listener once the call settles.
  const unused = new AbortController();
  await gcode.readFileAsync(small, 10, 0, { signal: unused.signal });
  assert.strictEqual(getEventListeners(unused.signal, 'abort').length, 0);

  for (const signal of [null, 5, {}, { aborted: false }]) {
    await assert.rejects(gcode.readFileAsync(small, 10, 0, { signal }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' },
      String(signal));
  }
});

test('ending the worker thread that loaded the add-on while readFileAsync runs does not end the process', (t) => {
  const dir = tempDir(t);
  const big = writeRaster(dir, 2e6);
  // Both used to kill the process (SIGSEGV): the library was unloaded while a
  // pool thread ran the job.
  const endings = {
    terminate: 'parentPort.postMessage("running")',
    'process.exit()': 'setTimeout(() => process.exit(3), 30)',
  };
  for (const [name, ending] of Object.entries(endings)) {
    for (let run = 0; run < 3; run++) {
      const result = spawnSync(process.execPath, ['-e', `
        const { Worker } = require('worker_threads');
        const worker = new Worker(\`
          const { parentPort } = require('worker_threads');
          const gcode = require(${JSON.stringify(root)});
          gcode.readFileAsync(${JSON.stringify(big)}, 10, 0).then(() => parentPort.postMessage('finished'));
          ${ending};
        \`, { eval: true });
        worker.on('message', (m) => { if (m === 'running') setTimeout(() => worker.terminate(), 30); });
        worker.on('exit', (code) => setTimeout(() => console.log('worker ended', code), 100));
      `], { encoding: 'utf8', timeout: 60000 });
      assert.strictEqual(result.signal, null, `${name}, run ${run}: ${result.stderr}`);
      assert.strictEqual(result.status, 0, `${name}, run ${run}: ${result.stderr}`);
      assert.match(result.stdout, /^worker ended \d\n$/, `${name}, run ${run}`);
    }
  }
});

test('workers that abort their calls and are then terminated never take the process down', (t) => {
  const dir = tempDir(t);
  const big = writeRaster(dir, 2e6);
  // Each worker keeps queueing calls and aborting them while the main thread
  // terminates it at a random moment: the abort listener then ran while the
  // worker's isolate was going away and read empty handles (SIGSEGV).
  const result = spawnSync(process.execPath, ['-e', `
    const { Worker } = require('worker_threads');
    let left = 100;
    const next = () => {
      if (left-- === 0) return console.log('all ended');
      const worker = new Worker(\`
        const { parentPort } = require('worker_threads');
        const gcode = require(${JSON.stringify(root)});
        const job = ${JSON.stringify(big)};
        gcode.readFileAsync(job, 10, 0).catch(() => {});
        parentPort.postMessage('running');
        for (;;) {
          const controller = new AbortController();
          gcode.readFileAsync(job, 10, 0, { signal: controller.signal }).catch(() => {});
          controller.abort();
        }
      \`, { eval: true });
      worker.on('message', () => setTimeout(() => worker.terminate(), Math.random() * 30));
      worker.on('exit', next);
    };
    next();
  `], { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(result.signal, null, result.stderr);
  assert.strictEqual(result.status, 0, result.stderr);
  assert.strictEqual(result.stdout, 'all ended\n');
});

test('process.exit() during a job returns at the job\'s next cancel check, not at its end', (t) => {
  const dir = tempDir(t);
  // Long lines at a large scale: about a second of drawing, checked every batch of lines.
  const lines = ['G90', 'M3 S0 F6000'];
  for (let i = 0; i < 200000; i++) lines.push('G1 X0 Y0 S500', `G1 X100 Y${i % 100} S800`);
  const slow = writeJob(dir, 'slow.gcode', lines.join('\n') + '\n');
  const timed = (source) => {
    const started = process.hrtime.bigint();
    const result = runIsolated(source);
    assert.strictEqual(result.status, 0, result.stderr);
    return Number(process.hrtime.bigint() - started) / 1e6;
  };
  const whole = timed(`gcode.readFile(${JSON.stringify(slow)}, 30, 0);`);
  const exited = timed(`
    gcode.readFileAsync(${JSON.stringify(slow)}, 30, 0);
    setTimeout(() => process.exit(0), 50);
  `);
  t.diagnostic(`the whole job ${whole.toFixed(0)} ms; exit during it ${exited.toFixed(0)} ms`);
  assert.ok(exited < whole / 2, `process.exit() took ${exited.toFixed(0)} ms; the whole job ${whole.toFixed(0)} ms`);
});

test('calls sharing a signal share one abort listener, and an abort stops only them', async (t) => {
  const dir = tempDir(t);
  const small = writeJob(dir, 'small.gcode', smallJobs.a);
  const { getEventListeners } = require('events');
  const warnings = [];
  const onWarning = (warning) => warnings.push(warning.name);
  process.on('warning', onWarning);
  t.after(() => process.off('warning', onWarning));

  const shared = new AbortController();
  const other = new AbortController();
  const sharedCalls = Array.from({ length: 20 }, () => gcode.readFileAsync(small, 10, 0, { signal: shared.signal }));
  const otherCalls = Array.from({ length: 3 }, () => gcode.readFileAsync(small, 10, 0, { signal: other.signal }));
  assert.strictEqual(getEventListeners(shared.signal, 'abort').length, 1);
  assert.strictEqual(getEventListeners(other.signal, 'abort').length, 1);
  shared.abort('enough');
  const settled = await Promise.allSettled([...sharedCalls, ...otherCalls]);
  // The first shared call was running and may have finished before it saw the abort: it rejects all the same.
  assert.deepStrictEqual(settled.map((s) => s.status), [...Array(20).fill('rejected'), ...Array(3).fill('fulfilled')]);
  for (const { reason } of settled.slice(0, 20)) assert.strictEqual(reason.code, 'ABORT_ERR');
  assert.strictEqual(getEventListeners(other.signal, 'abort').length, 0, 'the last call took the listener off');
  await new Promise(setImmediate);
  assert.deepStrictEqual(warnings, []);
});
