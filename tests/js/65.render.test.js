// render: one call that reads a job and encodes its PNG in memory, as a fresh
// process would, whatever the shared record holds, and leaves that record as
// it was; any number at once, from the main thread and from workers.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile, spawnSync } = require('child_process');
const { PNG } = require('pngjs');
const gcode = require('../..');
const { root, tempDir, writeJob } = require('./lib/fixtures');

const classic = process.env.GCODE_ADDON === 'classic';
const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const corpus = path.join(root, '..', 'shared', 'corpus');
const files = fs.existsSync(corpus)
  ? fs.readdirSync(corpus).filter((n) => !n.endsWith('.md')).sort().map((n) => path.join(corpus, n))
  : [];

// A header that changes what the jobs after it start from, and a job without one.
const headerJob = '# {"offset":{"x":5,"y":5},"density":20,"powerFactor":2}\nG90\nG1 X1 Y1 S300 F600\nG1 X4 Y2\n';
const plainJob = 'G90\nG1 X10 Y3 S500 F1200\nG1 X2 Y5\nG0 X0 Y0\nG1 X7 Y1 S900\n';

// The five functions on `file` in a fresh process: the summary text, the warnings and the saved PNG's hash.
function inFreshProcess(file, scale, drawMode, options) {
  const script = `const gcode = require(${JSON.stringify(root)});
    const out = require('path').join(require('os').tmpdir(), 'gcode-render-' + process.pid + '.png');
    const summary = gcode.readFile(${JSON.stringify(file)}, ${scale}, ${drawMode}, ${JSON.stringify(options)});
    if (gcode.save(out) !== 0) throw new Error('not saved');
    const bytes = require('fs').readFileSync(out);
    require('fs').rmSync(out);
    console.log(JSON.stringify({ summary, warnings: gcode.getWarnings(),
      sha: require('crypto').createHash('sha256').update(bytes).digest('hex') }));`;
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], { maxBuffer: 1 << 20 }, (error, stdout) => {
      if (error) reject(error);
      else resolve(JSON.parse(stdout.split('\n').filter(Boolean).pop()));
    });
  });
}

async function pool(items, size, work) {
  const results = new Array(items.length);
  let next = 0;
  await Promise.all(Array.from({ length: size }, async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await work(items[i], i);
    }
  }));
  return results;
}

// Every corpus file at scale 10 (the pixel limit keeps the dozen huge ones
// quick; it is the same option in both runs), gray and draw mode in turn.
test('render under Promise.all over the corpus gives each file the PNG and summary of a fresh process', {
  skip: files.length === 0 && `no corpus at ${corpus}`,
}, async () => {
  const options = { maxPixels: 4e6 };
  const fresh = await pool(files, Math.min(6, os.availableParallelism ? os.availableParallelism() : 4),
    (file, i) => inFreshProcess(file, 10, i % 2, options));
  // A job before them all that leaves header state behind.
  gcode.readFile(path.join(root, 'examples', 'sample.gcode'), 20, 0);
  const before = gcode.getBounds();
  const rendered = await Promise.all(files.map((file, i) => gcode.render(file, { ...options, draw: i % 2 === 1 })));
  for (const [i, file] of files.entries()) {
    const name = path.basename(file);
    assert.strictEqual(rendered[i].summaryText, fresh[i].summary, name);
    assert.deepStrictEqual(rendered[i].summary, JSON.parse(fresh[i].summary), name);
    assert.strictEqual(sha(rendered[i].png), fresh[i].sha, `${name}: the PNG bytes`);
    assert.deepStrictEqual(rendered[i].warnings, fresh[i].warnings, `${name}: the warnings`);
  }
  // Its width and height are the PNG's.
  const decoded = PNG.sync.read(rendered[0].png);
  assert.deepStrictEqual([decoded.width, decoded.height], [rendered[0].width, rendered[0].height]);
  assert.strictEqual(gcode.getBounds(), before, 'the shared record changed');
});

test('render after a job that set header state starts fresh and leaves that job\'s record', async (t) => {
  const dir = tempDir(t);
  const header = writeJob(dir, 'header.gcode', headerJob);
  const plain = writeJob(dir, 'plain.gcode', plainJob);
  const fresh = await inFreshProcess(plain, 10, 0, {});

  const afterHeader = gcode.readFile(header, 10, 0);
  const time = gcode.getTotalTime();
  const warnings = gcode.getWarnings();
  const result = await gcode.render(plain);
  assert.strictEqual(result.summaryText, fresh.summary);
  assert.strictEqual(sha(result.png), fresh.sha);
  assert.deepStrictEqual([result.width, result.height, result.summary.scale], [102, 52, 10]);
  // The header job's record is whole: its summary, time and image.
  assert.strictEqual(gcode.getBounds(), afterHeader);
  assert.strictEqual(gcode.getTotalTime(), time);
  assert.deepStrictEqual(gcode.getWarnings(), warnings);
  const out = path.join(dir, 'header.png');
  assert.strictEqual(gcode.save(out), 0);
  const saved = PNG.sync.read(fs.readFileSync(out));
  assert.strictEqual(saved.width, Math.trunc(3 * JSON.parse(afterHeader).scale + 2.5));
  // The same job read next through the five functions still sees the header's density.
  assert.strictEqual(JSON.parse(gcode.readFile(plain, 10, 0)).scale, 20);
});

test('fit gives the largest scale up to scale whose PNG fits; bad options reject with the key named', async (t) => {
  const dir = tempDir(t);
  const plain = writeJob(dir, 'plain.gcode', plainJob);  // 10 x 5 units
  for (const [fit, scale, size] of [
    [{ width: 1000, height: 1000 }, 10, [102, 52]],
    [{ width: 52, height: 1000 }, 10, [52, 27]],
    [{ width: 1000, height: 27 }, 10, [53, 27]],
    [{ width: 2, height: 2 }, 10, [2, 2]],
    [{ width: 300, height: 300 }, 40, [300, 151]],
  ]) {
    const result = await gcode.render(plain, { fit, scale });
    assert.deepStrictEqual([result.width, result.height], size, JSON.stringify(fit));
    const decoded = PNG.sync.read(result.png);
    assert.deepStrictEqual([decoded.width, decoded.height], size);
    if (result.summary.scale < scale && size[0] > 2) {
      // One pixel more on the deciding side would not fit at any larger scale.
      const next = await gcode.render(plain, { scale: result.summary.scale * 1.0001 });
      assert.ok(next.width > fit.width || next.height > fit.height, JSON.stringify(fit));
    }
  }
  for (const [options, key] of [
    [{ scale: 0 }, 'scale'], [{ scale: '10' }, 'scale'], [{ scale: Infinity }, 'scale'],
    [{ draw: 1 }, 'draw'], [{ fit: { width: 1, height: 10 } }, 'fit'], [{ fit: { width: 10.5, height: 10 } }, 'fit'],
    [{ fit: [10, 10] }, 'fit'], [{ fit: { width: 10 } }, 'fit'], [{ dialect: 'fancy' }, 'dialect'],
    [{ maxPixels: 3 }, 'maxPixels'],
  ]) {
    await assert.rejects(gcode.render(plain, options),
      { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', message: new RegExp(`'options\\.${key}'`) }, JSON.stringify(options));
  }
  await assert.rejects(gcode.render(plain, 7), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  await assert.rejects(gcode.render('a\0b'), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' });
});

test('render rejects a job it cannot open like Node, and never prints on standard output', (t) => {
  const dir = tempDir(t);
  const missing = path.join(dir, 'missing.gcode');
  const run = spawnSync(process.execPath, ['-e', `const gcode = require(${JSON.stringify(root)});
    Promise.allSettled([gcode.render(${JSON.stringify(missing)}), gcode.render(${JSON.stringify(dir)})])
      .then((r) => process.stderr.write(JSON.stringify(r.map((x) => [x.reason.code, x.reason.syscall, x.reason.path]))));`],
  { encoding: 'utf8' });
  assert.strictEqual(run.stdout, '');
  assert.deepStrictEqual(JSON.parse(run.stderr), [['ENOENT', 'open', missing], ['EISDIR', 'open', dir]]);
});

// A raster job of about `lines` lines: long enough to abort and to report progress.
function writeRaster(dir, lines) {
  const rows = [];
  for (let r = 0; r * 1000 < lines; r++) {
    rows.push(`G0 X0 Y${(r * 0.1).toFixed(1)} S0`);
    for (let c = 1; c < 1000; c++) rows.push(`G1 X${(c * 0.1).toFixed(1)} S${(c * 7 + r) % 1000}`);
  }
  return writeJob(dir, 'raster.gcode', `G90\nM3 S0 F6000\n${rows.join('\n')}\n`);
}

test('render reports progress from 0 to 1 and stops for its signal, running or waiting', async (t) => {
  const dir = tempDir(t);
  const big = writeRaster(dir, 1e6);
  const plain = writeJob(dir, 'plain.gcode', plainJob);
  const fractions = [];
  const options = { onProgress(f) { fractions.push([f, this]); } };
  await gcode.render(big, options);
  assert.strictEqual(fractions[0][0], 0);
  assert.strictEqual(fractions[fractions.length - 1][0], 1);
  assert.ok(fractions.every(([f, self], i) => self === options && (i === 0 || f > fractions[i - 1][0])), 'not rising');

  const before = gcode.readFile(plain, 10, 0);
  const running = new AbortController();
  const waiting = new AbortController();
  const calls = Promise.allSettled([
    gcode.render(big, { signal: running.signal, onProgress: (f) => { if (f > 0.2) running.abort('enough'); } }),
    gcode.render(big, { signal: waiting.signal }),
    gcode.render(plain),
  ]);
  waiting.abort('not needed');
  const [first, second, third] = await calls;
  for (const [{ reason }, signal] of [[first, running.signal], [second, waiting.signal]]) {
    assert.deepStrictEqual([reason.name, reason.code, reason.cause], ['AbortError', 'ABORT_ERR', signal.reason]);
  }
  assert.strictEqual(third.value.width, 102, 'the call after them runs');
  await assert.rejects(gcode.render(plain, { signal: AbortSignal.abort('early') }), { name: 'AbortError' });
  assert.strictEqual(gcode.getBounds(), before, 'an aborted render changed the shared record');
});

test('render from two workers and the main thread at once: each gets its own image', { skip: classic && 'Node-API only' }, (t) => {
  const dir = tempDir(t);
  const header = writeJob(dir, 'header.gcode', headerJob);
  const plain = writeJob(dir, 'plain.gcode', plainJob);
  const big = writeRaster(dir, 3e5);
  // Each worker first reads a job that sets header state, then renders the
  // others at several scales; the main thread renders meanwhile.
  const script = `
    const { Worker } = require('worker_threads');
    const crypto = require('crypto');
    const gcode = require(${JSON.stringify(root)});
    const jobs = ${JSON.stringify([plain, big])};
    const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
    const source = \`const { parentPort, workerData } = require('worker_threads');
      const crypto = require('crypto');
      const gcode = require(${JSON.stringify(root)});
      gcode.readFileAsync(${JSON.stringify(header)}, 10, 0).then(() => Promise.all(workerData.flatMap((job) =>
        [10, 20].map((scale) => gcode.render(job, { scale })))))
        .then((rs) => parentPort.postMessage(rs.map((r) => crypto.createHash('sha256').update(r.png).digest('hex') + ' ' + r.width)));\`;
    const inWorker = () => new Promise((resolve, reject) => {
      const worker = new Worker(source, { eval: true, workerData: jobs });
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    (async () => {
      const [a, b, main] = await Promise.all([inWorker(), inWorker(),
        Promise.all(jobs.flatMap((job) => [10, 20].map((scale) => gcode.render(job, { scale }))))
          .then((rs) => rs.map((r) => sha(r.png) + ' ' + r.width))]);
      console.log(JSON.stringify({ a, b, main }));
    })();`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(run.status, 0, run.stderr);
  const { a, b, main } = JSON.parse(run.stdout);
  assert.deepStrictEqual(main.map((r) => Number(r.split(' ')[1])), [102, 202, 1001, 2000]);
  assert.deepStrictEqual(a, main);
  assert.deepStrictEqual(b, main);
});

// A thread that ends stops and waits for its own calls only: the record
// goes on to the next thread's, which still settles.
test('a worker that ends while its render runs leaves the other threads\' calls to run', { skip: classic && 'Node-API only' }, (t) => {
  const dir = tempDir(t);
  const big = writeRaster(dir, 2e6);
  const plain = writeJob(dir, 'plain.gcode', plainJob);
  for (const ending of ['worker.terminate()', 'worker.postMessage("exit")']) {
    const script = `
      const { Worker } = require('worker_threads');
      const gcode = require(${JSON.stringify(root)});
      const worker = new Worker(\`const { parentPort } = require('worker_threads');
        const gcode = require(${JSON.stringify(root)});
        parentPort.on('message', () => process.exit(3));
        gcode.render(${JSON.stringify(big)}, { onProgress: (f) => { if (f > 0) parentPort.postMessage('running'); } });\`,
        { eval: true });
      worker.once('message', () => {
        const behind = new Worker(\`const { parentPort } = require('worker_threads');
          require(${JSON.stringify(root)}).render(${JSON.stringify(plain)}).then((r) => parentPort.postMessage(r.width));\`,
          { eval: true });
        const mine = gcode.render(${JSON.stringify(plain)}).then((r) => r.width);
        setTimeout(() => ${ending}, 20);
        Promise.all([new Promise((resolve) => behind.once('message', resolve)), mine])
          .then((widths) => console.log(JSON.stringify(widths)));
      });`;
    const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(run.signal, null, `${ending}: ${run.stderr}`);
    assert.strictEqual(run.status, 0, `${ending}: ${run.stderr}`);
    assert.strictEqual(run.stdout, '[102,102]\n', ending);
  }
});
