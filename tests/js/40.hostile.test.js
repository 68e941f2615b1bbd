'use strict';
// Hostile paths and files through the Node face: every one gets a defined
// outcome (a result, an Error like Node's own, or a save code), never a crash,
// a hang or unbounded memory.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const gcode = require('../..');
const { spawn, spawnSync } = require('child_process');
const { root, tempDir, writeJob, readPng, runIsolated } = require('./lib/fixtures');

// Tests run as root here and in CI, and root may read and write any file:
// permission cases then run in a child process as "nobody".
const isRoot = process.getuid && process.getuid() === 0;
const nobody = isRoot ? { uid: 65534, gid: 65534 } : {};

// A folder that "nobody" can enter and write in.
function openDir(t) {
  const dir = tempDir(t);
  fs.chmodSync(dir, 0o777);
  return dir;
}

// Runs `source` with the add-on in a child process; the child reports on
// standard error as JSON lines, the add-on's own messages go to its standard
// output.
function child(source, options = {}) {
  const result = runIsolated(`const report = (v) => console.error(JSON.stringify(v));\n${source}`, options);
  assert.strictEqual(result.status, 0, result.stderr);
  const lines = result.stderr.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return { stdout: result.stdout, lines };
}

test('job paths that cannot be read throw like fs, after "open file error"', (t) => {
  const dir = openDir(t);
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X4 Y3 S500\n');
  const locked = writeJob(dir, 'locked.gcode', 'G90\nG1 X1 Y1 S500\n');
  fs.chmodSync(locked, 0o000);
  fs.chmodSync(job, 0o644);
  const cases = [
    ['missing', path.join(dir, 'missing.gcode'), 'ENOENT'],
    ['a directory', dir, 'EISDIR'],
    ['through a file', path.join(job, 'x.gcode'), 'ENOTDIR'],
    ['empty', '', 'ENOENT'],
    ['no read permission', locked, 'EACCES'],
  ];
  const { stdout, lines } = child(`
    const fs = require('fs');
    const cases = ${JSON.stringify(cases)};
    const before = gcode.readFile(${JSON.stringify(job)}, 10, 0);
    for (const [name, file] of cases) {
      let fsCode;
      try { fs.readFileSync(file); } catch (e) { fsCode = e.code; }
      try { gcode.readFile(file, 20, 1); report({ name, threw: false }); } catch (e) {
        report({ name, fsCode, code: e.code, errno: e.errno, syscall: e.syscall, path: e.path,
          message: e.message, isError: e instanceof Error });
      }
    }
    // A NUL in the path is refused before anything happens: no message, no change.
    try { gcode.readFile(${JSON.stringify(job)} + '\\0.txt', 30, 0); } catch (e) {
      report({ name: 'nul', code: e.code, isTypeError: e instanceof TypeError });
    }
    report({ before, after: gcode.getBounds() });
  `, nobody);
  assert.strictEqual(stdout, 'open file error\n'.repeat(cases.length));
  for (const [name, file, code] of cases) {
    const seen = lines.find((l) => l.name === name);
    assert.ok(seen && seen.isError, name);
    assert.strictEqual(seen.code, code, name);
    assert.strictEqual(seen.fsCode, code, `${name}: fs agrees`);
    assert.strictEqual(seen.syscall, 'open', name);
    assert.strictEqual(seen.path, file, name);
    assert.ok(seen.errno < 0, name);
    assert.ok(seen.message.startsWith(`${code}: `) && seen.message.endsWith(`, open '${file}'`), seen.message);
  }
  assert.deepStrictEqual(lines.find((l) => l.name === 'nul'), { name: 'nul', code: 'ERR_INVALID_ARG_VALUE', isTypeError: true });
  // The failed opens changed the scale only; the NUL path not even that.
  const { before, after } = lines[lines.length - 1];
  assert.strictEqual(after, before.replace('"scale":10.00', '"scale":20.00'));
});

test('a FIFO or a device as the job path is refused at once, not waited on', (t) => {
  const dir = tempDir(t);
  const fifo = path.join(dir, 'job.fifo');
  const made = spawnSync('mkfifo', [fifo]);
  const paths = made.status === 0 ? [fifo, '/dev/zero'] : ['/dev/zero'];
  // Without the check, opening the FIFO blocks for a writer and /dev/zero never ends.
  const result = runIsolated(`
    for (const file of ${JSON.stringify(paths)}) {
      try { gcode.readFile(file, 10, 0); console.error('no error'); } catch (e) { console.error(e.code, e.syscall); }
    }`, { timeout: 20000 });
  assert.strictEqual(result.signal, null, 'the child was not stopped by the timeout');
  assert.strictEqual(result.stdout, 'open file error\n'.repeat(paths.length));
  assert.deepStrictEqual(result.stderr.trim().split('\n'), paths.map(() => 'ESPIPE open'));
});

test('non-ASCII paths open and write exactly the file they name', (t) => {
  const dir = tempDir(t);
  // Look-alike names: the NFC and NFD spellings of "ö", and the Latin-1
  // reading of the UTF-8 bytes. Each file draws a box of its own width.
  const names = ['jöb 日本 🙂.gcode', 'jo\u0308b 日本 🙂.gcode', Buffer.from('jöb 日本 🙂.gcode').toString('latin1'),
    'quote \' " and\nnewline.gcode'];
  names.forEach((name, i) => writeJob(dir, name, `G90\nG0 X0 Y0\nG1 X${i + 1} Y1 S500\n`));
  names.forEach((name, i) => {
    const summary = JSON.parse(gcode.readFile(path.join(dir, name), 10, 0));
    assert.strictEqual(summary.bounds.right, i + 1, JSON.stringify(name));
    const out = path.join(dir, `${name}.png`);
    assert.strictEqual(gcode.save(out), 0);
    assert.strictEqual(readPng(out).width, (i + 1) * 10 + 2);
  });
  const pngs = fs.readdirSync(dir).filter((n) => n.endsWith('.png')).sort();
  assert.deepStrictEqual(pngs, names.map((n) => `${n}.png`).sort());
});

test('PNG targets that cannot be written return 79 and leave everything as it was', (t) => {
  const dir = openDir(t);
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X1 Y1 S500\n');
  fs.chmodSync(job, 0o644);
  const readOnly = writeJob(dir, 'read-only.png', 'old');
  fs.chmodSync(readOnly, 0o444);
  const closed = path.join(dir, 'closed');
  fs.mkdirSync(closed);
  fs.chmodSync(closed, 0o555);
  const cases = [
    ['a read-only file', readOnly],
    ['a folder without write permission', path.join(closed, 'out.png')],
    ['a missing folder', path.join(dir, 'no', 'such', 'out.png')],
    ['through a file', path.join(job, 'out.png')],
    ['a name ending in a slash', path.join(dir, 'out.png') + '/'],
    // These two used to give 1002: a temporary file was made, then could not be renamed.
    ['a directory', closed],
    ['the empty path', ''],
  ];
  const { lines } = child(`
    for (const [name, target] of ${JSON.stringify(cases)}) {
      gcode.readFile(${JSON.stringify(job)}, 10, 0);
      report({ name, code: gcode.save(target), again: gcode.save(target) });
    }
  `, { ...nobody, cwd: dir });
  for (const [name] of cases) {
    // The image is consumed by the failed save: a second one has none.
    assert.deepStrictEqual(lines.find((l) => l.name === name), { name, code: 79, again: 1001 }, name);
  }
  assert.strictEqual(fs.readFileSync(readOnly, 'utf8'), 'old');
  assert.deepStrictEqual(fs.readdirSync(closed), []);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['closed', 'job.gcode', 'read-only.png']);
});

test('save writes through /dev/null as any user, and replaces a file only once its bytes are on the disk', {
  skip: spawnSync('strace', ['-V']).status !== 0 && 'no strace',
}, (t) => {
  const dir = openDir(t);
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X1 Y1 S500\n');
  fs.chmodSync(job, 0o644);
  // As root /dev/null was replaced by a file; as anyone else the save failed with 79.
  const { lines } = child(`
    gcode.readFile(${JSON.stringify(job)}, 10, 0);
    report(gcode.save('/dev/null'));
  `, nobody);
  assert.deepStrictEqual(lines, [0]);
  assert.ok(fs.statSync('/dev/null').isCharacterDevice());

  // A new target and an existing one: the file is synced before it is
  // linked or renamed into place, and its folder after.
  const out = path.join(dir, 'out.png');
  const traced = spawnSync('strace', ['-f', '-qq', '-e', 'trace=openat,fsync,linkat,rename,renameat,renameat2',
    process.execPath, '-e', `
      const gcode = require(${JSON.stringify(root)});
      for (let i = 0; i < 2; i++) {
        gcode.readFile(${JSON.stringify(job)}, 10, 0);
        if (gcode.save(${JSON.stringify(out)}) !== 0) process.exit(1);
      }`], { encoding: 'utf8' });
  assert.strictEqual(traced.status, 0, traced.stderr);
  const calls = traced.stderr.split('\n').filter((l) => l.includes(dir) || /fsync\(/.test(l))
    .map((l) => l.replace(/^\[pid +\d+\] /, ''));
  const saves = [];
  for (const line of calls) {
    if (line.includes('O_TMPFILE')) saves.push([]);
    if (saves.length) saves[saves.length - 1].push(line);
  }
  assert.strictEqual(saves.length, 2, calls.join('\n'));
  for (const steps of saves) {
    const file = steps[0].match(/= (\d+)$/)[1];
    const placed = steps.findIndex((l) => l.includes(`"${out}"`));
    const synced = steps.indexOf(steps.find((l) => l.startsWith(`fsync(${file})`)));
    assert.ok(synced > 0 && synced < placed, steps.join('\n'));
    const folder = steps.slice(placed).find((l) => l.includes('O_DIRECTORY'));
    assert.ok(folder, steps.join('\n'));
    const folderFd = folder.match(/= (\d+)$/)[1];
    assert.ok(steps.slice(steps.indexOf(folder)).some((l) => l.startsWith(`fsync(${folderFd})`)), steps.join('\n'));
  }
});

test('a 1 GiB file without a line feed runs in bounded memory', (t) => {
  const dir = tempDir(t);
  // One line: a move, then a hole of zero bytes (a sparse file, no disk).
  // Four times the line limit; 4.5 GiB behaves the same but takes 13 s, as
  // the system fills its page cache with the zero bytes of both passes.
  const job = writeJob(dir, 'sparse.gcode', 'G1 X1 Y1 S500');
  fs.truncateSync(job, 2 ** 30);
  const started = Date.now();
  const { lines } = child(`
    const summary = JSON.parse(gcode.readFile(${JSON.stringify(job)}, 10, 0));
    report({ summary, save: gcode.save(${JSON.stringify(path.join(dir, 'sparse.png'))}),
      maxRssMiB: process.resourceUsage().maxRSS / 1024 });
  `);
  const [{ summary, save, maxRssMiB }] = lines;
  t.diagnostic(`1 GiB without a line feed: ${Date.now() - started} ms, peak ${Math.round(maxRssMiB)} MiB`);
  // The first 256 MiB are the line (the zero bytes join the s word), the rest is skipped.
  assert.strictEqual(summary.totalLines, 1);
  assert.deepStrictEqual(summary.bounds, { left: 0, top: 0, right: 1, bottom: 1 });
  assert.strictEqual(save, 0);
  // One line's 256 MiB and the host's own memory, not the file.
  assert.ok(maxRssMiB < 1024, `peak ${maxRssMiB} MiB`);
});

test('running out of memory throws ENOMEM, and the record stays usable', { skip: !hasPrlimit() }, (t) => {
  const dir = tempDir(t);
  const small = writeJob(dir, 'small.gcode', 'G90\nG0 X0 Y0\nG1 X4 Y3 S500\n');
  // A header of 1 MB of nesting: parsing it takes about 32 MB.
  const deep = writeJob(dir, 'deep.gcode', `# {"powerFactor":${'['.repeat(500000)}${']'.repeat(500000)}}\nG90\nG1 X1 Y1 S500\n`);
  const png = path.join(dir, 'out.png');
  // The child limits its own address space to what it uses after a first
  // job of each kind (the thread pool and the reading threads exist then)
  // and 16 MiB more. This used to end the process (std::bad_alloc, abort).
  const { lines } = child(`
    const { execFileSync } = require('child_process');
    const fs = require('fs');
    (async () => {
      const expected = gcode.readFile(${JSON.stringify(small)}, 10, 0);
      gcode.save(${JSON.stringify(png)});
      await gcode.readFileAsync(${JSON.stringify(small)}, 10, 0);
      await gcode.saveAsync(${JSON.stringify(png)});
      const used = Number(/VmSize:\\s+(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
      execFileSync('prlimit', ['--pid=' + process.pid, '--as=' + (used + 16 * 2 ** 20)]);
      const seen = {};
      try { gcode.readFile(${JSON.stringify(deep)}, 10, 0); } catch (e) { seen.sync = [e.code, e.message, e instanceof Error]; }
      seen.after = [JSON.parse(gcode.getBounds()).totalLines, gcode.save(${JSON.stringify(png)})];
      await gcode.readFileAsync(${JSON.stringify(deep)}, 10, 0).catch((e) => { seen.async = [e.code, e.message]; });
      seen.later = [gcode.readFile(${JSON.stringify(small)}, 10, 0) === expected, gcode.save(${JSON.stringify(png)})];
      report(seen);
    })();
  `);
  assert.deepStrictEqual(lines, [{
    sync: ['ENOMEM', 'readFile: out of memory', true],
    after: [0, 1001], // no half-made picture: as after a stopped job
    async: ['ENOMEM', 'readFileAsync: out of memory'],
    later: [true, 0],
  }]);
});

test('a save killed at any moment leaves nothing beside its target', async (t) => {
  const dir = tempDir(t);
  // A 2002 x 2002 canvas: each cycle spends about half its time in save.
  const job = writeJob(dir, 'job.gcode', 'G90\nG0 X0 Y0\nG1 X200 Y200 S500\n');
  const out = path.join(dir, 'out.png');
  const script = `const gcode = require(${JSON.stringify(root)});
    process.stdout.write('ready\\n');
    for (;;) { gcode.readFile(${JSON.stringify(job)}, 10, 0); gcode.save(${JSON.stringify(out)}); }`;
  for (let trial = 0; trial < 12; trial++) {
    const worker = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve) => worker.stdout.once('data', resolve));
    await new Promise((resolve) => setTimeout(resolve, 40 + trial * 23));
    worker.kill('SIGKILL');
    await new Promise((resolve) => worker.once('exit', resolve));
    // The old temporary file, "out.png.<pid>.tmp", was left in about half the
    // trials, cut short. Now the image is complete before it gets a name; only
    // a kill in the instant between that name and the rename over the existing
    // target can leave it, whole, under its random name.
    for (const name of fs.readdirSync(dir).filter((n) => n !== 'job.gcode' && n !== 'out.png')) {
      assert.match(name, /^\.gcode-[0-9a-f]{16}\.tmp$/, `trial ${trial}`);
      assert.strictEqual(readPng(path.join(dir, name)).width, 2002, `trial ${trial}: ${name} is whole`);
      fs.rmSync(path.join(dir, name));
    }
  }
  assert.ok(readPng(out).width === 2002);
});

function hasPrlimit() {
  return process.platform === 'linux' && spawnSync('prlimit', ['--version']).status === 0;
}

test('arcs of any radius cost what their picture and time need: a 100 KB file of huge circles runs at once', (t) => {
  const dir = tempDir(t);
  // 9-byte arcs of radius 1.8e6: each used to be 65,536 chords, timed,
  // planned, bounded and drawn one by one (70 s for this file, in readFile
  // and readFileAsync alike, with onProgress at 0 and an abort seconds late).
  const job = writeJob(dir, 'circles.gcode', 'G90\nG0 X0 Y0\nM3 S500\n' + 'G2 X0 Y0 I1800000 F1000\n'.repeat(4200));
  const result = runIsolated(`
    const job = ${JSON.stringify(job)};
    const timed = (options) => {
      const started = Date.now();
      const summary = JSON.parse(gcode.readFile(job, 10, 0, { dialect: 'standard', maxPixels: 1e6, ...options }));
      return { ms: Date.now() - started, summary };
    };
    const classic = timed({});
    const firmware = timed({ timeModel: 'firmware' });
    const controller = new AbortController();
    const fractions = [];
    const started = Date.now();
    gcode.readFileAsync(job, 10, 0, { dialect: 'standard', maxPixels: 1e6, signal: controller.signal,
      onProgress: (f) => fractions.push(f) }).then((text) => {
      console.log(JSON.stringify({ classic, firmware, async: { ms: Date.now() - started, fractions: fractions.length,
        same: JSON.stringify(JSON.parse(text)) === JSON.stringify(classic.summary) } }));
    });
  `, { timeout: 60000 });
  assert.strictEqual(result.status, 0, result.stderr);
  const { classic, firmware, async } = JSON.parse(result.stdout);
  t.diagnostic(`readFile ${classic.ms} ms (classic time), ${firmware.ms} ms (firmware time); readFileAsync ${async.ms} ms`);
  // Generous bounds, far below the old cost on any machine.
  for (const ms of [classic.ms, firmware.ms, async.ms]) assert.ok(ms < 10000, `${ms} ms`);
  assert.ok(async.same);
  // The circles' own extent, and the time of their chords: 4,200 turns of
  // 2 pi 1.8e6 units at 1000 units a minute, about 2.85e9 s.
  assert.deepStrictEqual(classic.summary.bounds, { left: 0, top: -1800000, right: 3600000, bottom: 1800000 });
  for (const time of [classic.summary.totalTime, firmware.summary.totalTime]) {
    assert.ok(Math.abs(time / (4200 * 2 * Math.PI * 1.8e6 * 60 / 1000) - 1) < 1e-6, String(time));
  }
});
