// The command-line tool as a user and a pipe see it: the summary alone on
// standard output, messages on standard error, exit codes 0, 1, 2 and 130,
// its options handed to render, pipes in and out, several jobs a run.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { root, tempDir, writeJob, readPng } = require('./lib/fixtures');

const bin = path.join(root, 'bin', 'gcode-preview');
const sample = path.join(root, 'examples', 'sample.gcode');
const cli = (args, options = {}) => spawnSync(process.execPath, [bin, ...args], { encoding: 'utf8', ...options });
const show = (run) => `exit ${run.status}\nstdout: ${run.stdout}\nstderr: ${run.stderr}`;

// A stand-in for render, loaded before the tool with --require: it writes
// the options it was given to $GCODE_FAKE_LOG and then runs the real call
// without its callbacks (or, with $GCODE_FAKE_HANG, waits for the abort
// signal). $GCODE_FAKE_SUMMARY replaces the summary's fields.
const fake = `
const fs = require('fs');
const gcode = require(${JSON.stringify(root)});
const real = gcode.render;
gcode.render = (file, options) => {
  const shown = Object.fromEntries(Object.entries(options).map(([k, v]) =>
    [k, typeof v === 'function' ? 'function' : v instanceof AbortSignal ? 'AbortSignal' : v]));
  fs.writeFileSync(process.env.GCODE_FAKE_LOG, JSON.stringify(shown));
  const fields = JSON.parse(process.env.GCODE_FAKE_SUMMARY || '{}');
  const { onProgress, signal, ...rest } = options;
  if (!process.env.GCODE_FAKE_HANG) {
    return real(file, rest).then((r) => {
      const summary = { ...r.summary, ...fields };
      return { ...r, summary, summaryText: JSON.stringify(summary) };
    });
  }
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve(real(file, rest)), 30000);
    signal.addEventListener('abort', () => {
      clearTimeout(timer);
      reject(Object.assign(new Error('The operation was aborted'), { name: 'AbortError' }));
    });
  });
};`;

function withFake(t) {
  const dir = tempDir(t);
  const preload = path.join(dir, 'fake.js');
  fs.writeFileSync(preload, fake);
  const log = path.join(dir, 'options.json');
  return { dir, log, run: (args, env = {}) => spawnSync(process.execPath, ['--require', preload, bin, ...args],
    { cwd: dir, encoding: 'utf8', env: { ...process.env, GCODE_FAKE_LOG: log, ...env } }) };
}

test('a job is summarised on standard output alone and its PNG written; long and short options agree', (t) => {
  const dir = tempDir(t);
  const gcode = require(root);
  const expected = gcode.readFile(sample, 20, 1);
  assert.strictEqual(gcode.save(path.join(dir, 'lib.png')), 0);
  const ours = readPng(path.join(dir, 'lib.png'));
  for (const args of [['--scale', '20', '--draw', '--out', 'long.png'], ['-s', '20', '-d', '-o', 'short.png'],
    ['--scale=20', '-d', '--out=joined.png'], ['-s20', '-d', '-oglued.png']]) {
    const run = cli([sample, ...args], { cwd: dir });
    assert.strictEqual(run.status, 0, show(run));
    assert.strictEqual(run.stdout, `${expected}\n`, args.join(' '));
    const out = path.join(dir, args[args.length - 1].replace(/^(--out=|-o)/, ''));
    assert.ok(readPng(out).data.equals(ours.data), `${args}: the picture differs`);
    const seconds = JSON.parse(expected).totalTime;
    assert.match(run.stderr, new RegExp(`estimated time ${seconds.toFixed(3)} s \\(${seconds.toFixed(1)} s\\)`));
  }
  assert.deepStrictEqual(fs.readdirSync(dir).filter((f) => f.startsWith('.')), [], 'a temporary file was left');
  // The firmware time model, end to end: the add-on's time for the options given.
  const firmware = gcode.readFile(sample, 10, 0, { timeModel: 'firmware', machine: { acceleration: 500 } });
  const timed = cli([sample, '--time', 'firmware', '--acceleration', '500', '-o', 'firmware.png'], { cwd: dir });
  assert.strictEqual(timed.status, 0, show(timed));
  assert.strictEqual(timed.stdout, `${firmware}\n`);
  assert.notStrictEqual(JSON.parse(firmware).totalTime, JSON.parse(expected).totalTime);
  // The default name: the job's, with .png, in the current folder.
  const run = cli([sample], { cwd: dir });
  assert.strictEqual(run.status, 0, show(run));
  assert.ok(fs.existsSync(path.join(dir, 'sample.png')));
  // Bundled short flags, and "--" before a job whose name looks like an option.
  fs.copyFileSync(sample, path.join(dir, '-d'));
  const bundled = cli(['-ds', '20', '-o', 'bundled.png', '--', '-d'], { cwd: dir });
  assert.strictEqual(bundled.status, 0, show(bundled));
  assert.strictEqual(bundled.stdout, `${expected}\n`);
  assert.ok(readPng(path.join(dir, 'bundled.png')).data.equals(ours.data));
});

test('usage errors exit 2 with the usage line on standard error and nothing on standard output', () => {
  for (const [args, message] of [
    [[], /no job file given/],
    [['--bogus', sample], /unknown option --bogus/],
    [['-dz', sample], /unknown option -z/],
    [['--help=x'], /--help takes no value/],
    [[sample, sample, '-o', '-'], /-o - writes one PNG to standard output: give one job/],
    [['-', '-'], /standard input \(-\) can be read once/],
    [[sample, path.join(root, 'examples', '..', 'examples', 'sample.gcode')], /would both be written to sample\.png/],
    [[sample, '--fit', '1x100'], /--fit takes WIDTHxHEIGHT in pixels, each at least 2/],
    [[sample, '--fit=wide'], /--fit takes WIDTHxHEIGHT/],
    [[sample, '--scale', '0'], /--scale takes a positive number, not "0"/],
    [[sample, '-s'], /-s needs a value/],
    [[sample, '--dialect', 'fancy'], /--dialect takes classic or standard, not "fancy"/],
    [[sample, '--max-pixels', '3'], /--max-pixels takes a whole number of at least 4, not "3"/],
    [[sample, '--time', 'slow'], /--time takes classic or firmware, not "slow"/],
    [[sample, '--acceleration', '500'], /need --time firmware/],
    [[sample, '--time', 'firmware', '--planner-blocks', '1.5'], /--planner-blocks takes a whole number/],
    [[sample, '--time', 'firmware', '--planner-blocks', '1'], /--planner-blocks takes a whole number from 2 to 256/],
    [[sample, '--time', 'firmware', '--max-rate', '2e9'], /--max-rate takes a number from 1e-6 to 1e9/],
    [[sample, '--time', 'firmware', '--dwell-unit', 'min'], /--dwell-unit takes s or ms, not "min"/],
  ]) {
    const run = cli(args);
    assert.strictEqual(run.status, 2, `${args}: ${show(run)}`);
    assert.strictEqual(run.stdout, '', String(args));
    assert.match(run.stderr, message, String(args));
    assert.match(run.stderr, /usage: gcode-preview \[options\] JOB\.\.\./);
  }
});

test('--help lists every option with its default and the exit codes; --version and -V print the version', () => {
  const help = cli(['--help']);
  assert.strictEqual(help.status, 0, show(help));
  for (const text of ['-s, --scale N', '(default 10)', '-o, --out FILE|DIR|-', '-d, --draw', '--fit WxH', '--dialect D',
    'classic (default)', '--max-pixels N', '--time M', '--max-rate N', '--acceleration N', '--junction-deviation N',
    '--steps-per-unit N', '--planner-blocks N', '--dwell-unit U', '-V, --version', 'Exit status: the worst',
    '0 written, 1 failure', '2 usage error',
    '130 interrupted']) {
    assert.ok(help.stdout.includes(text), `--help lacks ${text}`);
  }
  for (const flag of ['--version', '-V']) {
    assert.strictEqual(cli([flag]).stdout, `${require('../../package.json').version}\n`, flag);
  }
});

test('failures exit 1, say why on standard error, and leave standard output empty when the job cannot be read', (t) => {
  const dir = tempDir(t);
  for (const [job, message] of [
    [path.join(dir, 'missing.gcode'), /cannot open the job .*missing\.gcode: No such file or directory \(ENOENT, open\)\n/],
    [dir, /cannot open the job .*: it is a folder/],
  ]) {
    const run = cli([job, '-o', path.join(dir, 'x.png')]);
    assert.strictEqual(run.status, 1, show(run));
    assert.strictEqual(run.stdout, '');
    assert.match(run.stderr, message);
    assert.doesNotMatch(run.stderr, /open file error/);
  }
  // A PNG that cannot be written: found before the job is read, in the system's words.
  const file = writeJob(dir, 'file', 'not a folder');
  for (const [out, words] of [[path.join(dir, 'no-such-folder', 'x.png'), 'No such file or directory (ENOENT, stat)'],
    [path.join(file, 'x.png'), 'Not a directory (ENOTDIR, open)']]) {
    const run = cli([sample, '-o', out]);
    assert.strictEqual(run.status, 1, show(run));
    assert.strictEqual(run.stdout, '', 'the job was read');
    assert.ok(run.stderr.includes(`cannot write ${out}: ${words}\n`), run.stderr);
  }
});

test('a scale changed by the density floor is reported; comments in a classic run suggest --dialect standard', (t) => {
  const dir = tempDir(t);
  const plain = writeJob(dir, 'plain.gcode', 'G0 X0 Y0\nG1 X2 Y1 S500 F600\n');
  const commented = writeJob(dir, 'commented.gcode', '# {"density":12}\nG0 X0 Y0 ; home\nG1 X2 Y1 S500 F600\n');
  const raised = cli([plain, '--scale', '1', '-o', path.join(dir, 'a.png')]);
  assert.strictEqual(raised.status, 0, show(raised));
  assert.strictEqual(JSON.parse(raised.stdout).scale, 10);
  assert.match(raised.stderr, /drawn at scale 10 instead of 1: raised to the density floor/);
  assert.doesNotMatch(raised.stderr, /dialect/);
  const kept = cli([plain, '--scale', '15', '-o', path.join(dir, 'b.png')]);
  assert.doesNotMatch(kept.stderr, /drawn at scale/);
  const hinted = cli([commented, '-o', path.join(dir, 'c.png')]);
  assert.strictEqual(hinted.status, 0, show(hinted));
  assert.match(hinted.stderr, /drawn at scale 12 instead of 10/);
  assert.match(hinted.stderr, /';' or '\(' comments.*try --dialect standard/);
});

test('job options are handed to render with a progress callback and an abort signal', (t) => {
  const { dir, log, run } = withFake(t);
  const plain = writeJob(dir, 'plain.gcode', 'G0 X0 Y0\nG1 X2 Y1 S500 F600 ; done\n');
  const cases = [
    [[], { scale: 10, draw: false, onProgress: 'function', signal: 'AbortSignal' }],
    [['--dialect', 'standard', '--max-pixels', '5000', '--time', 'classic', '--fit', '640x480', '-d'],
      { dialect: 'standard', maxPixels: 5000, timeModel: 'classic', fit: { width: 640, height: 480 }, scale: 10,
        draw: true, onProgress: 'function', signal: 'AbortSignal' }],
    [['--time=firmware', '--max-rate', '6000', '--acceleration', '800.5', '--junction-deviation', '0.02',
      '--steps-per-unit', '80', '--planner-blocks', '16', '-s', '12'],
    { timeModel: 'firmware', machine: { maxRate: 6000, acceleration: 800.5, junctionDeviation: 0.02,
      stepsPerUnit: 80, plannerBlocks: 16 }, scale: 12, draw: false, onProgress: 'function', signal: 'AbortSignal' }],
  ];
  for (const [args, options] of cases) {
    const result = run([plain, ...args]);
    assert.strictEqual(result.status, 0, show(result));
    assert.deepStrictEqual(JSON.parse(fs.readFileSync(log, 'utf8')), options, args.join(' '));
    // A standard run needs no hint about comments.
    assert.strictEqual(/try --dialect standard/.test(result.stderr), !args.includes('standard'), args.join(' '));
  }
});

test('the time in hours, minutes and seconds; a scale lowered by the pixel limit or --fit', (t) => {
  const { dir, run } = withFake(t);
  for (const [seconds, shown] of [[4521.5, '4521.500 s (1 h 15 min 21.5 s)'], [59.96, '59.960 s (1 min 0.0 s)'],
    [0, '0.000 s (0.0 s)'], [7200, '7200.000 s (2 h 0 min 0.0 s)']]) {
    const result = run([sample, '-o', 'x.png'], { GCODE_FAKE_SUMMARY: JSON.stringify({ totalTime: seconds }) });
    assert.strictEqual(result.status, 0, show(result));
    assert.match(result.stderr, new RegExp(`estimated time ${shown.replace(/[()]/g, '\\$&')}\n`));
  }
  const lowered = run([sample, '-o', 'x.png', '--max-pixels', '100'], { GCODE_FAKE_SUMMARY: '{"scale":0.25}' });
  assert.match(lowered.stderr, /drawn at scale 0\.25 instead of 10: lowered so that the preview fits --max-pixels/);
  assert.ok(fs.existsSync(path.join(dir, 'x.png')));
  const thumbnail = cli([sample, '--fit', '100x100', '-o', path.join(dir, 'thumb.png')]);
  assert.strictEqual(thumbnail.status, 0, show(thumbnail));
  assert.deepStrictEqual([readPng(path.join(dir, 'thumb.png')).width, readPng(path.join(dir, 'thumb.png')).height], [100, 76]);
  assert.match(thumbnail.stderr, /lowered so that the preview fits --fit\n/);
});

test('Ctrl-C aborts the job through the signal, exits 130 and writes nothing', async (t) => {
  const { dir, log } = withFake(t);
  const out = path.join(dir, 'never.png');
  const child = spawn(process.execPath, ['--require', path.join(dir, 'fake.js'), bin, sample, '-o', out],
    { cwd: dir, env: { ...process.env, GCODE_FAKE_LOG: log, GCODE_FAKE_HANG: '1' } });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  // Interrupted once the job is under way.
  while (!fs.existsSync(log)) await new Promise((resolve) => setTimeout(resolve, 20));
  child.kill('SIGINT');
  const [code, signal] = await new Promise((resolve) => child.on('exit', (...a) => resolve(a)));
  assert.deepStrictEqual([code, signal], [130, null], stderr);
  assert.strictEqual(stdout, '');
  assert.match(stderr, /interrupted; nothing written/);
  assert.deepStrictEqual(fs.readdirSync(dir).filter((f) => f.endsWith('.png') || f.endsWith('.tmp')), []);
});

test('pipes: "-" reads standard input, "-o -" writes a PNG that decodes, the summary then on standard error', (t) => {
  const dir = tempDir(t);
  const gcode = require(root);
  const expected = gcode.readFile(sample, 10, 0);
  const fromStdin = cli(['-', '-o', path.join(dir, 'in.png')], { input: fs.readFileSync(sample) });
  assert.strictEqual(fromStdin.status, 0, show(fromStdin));
  assert.strictEqual(fromStdin.stdout, `${expected}\n`);
  assert.strictEqual(readPng(path.join(dir, 'in.png')).width, 402);
  // Its default name, in the current folder.
  assert.strictEqual(cli(['-'], { cwd: dir, input: fs.readFileSync(sample) }).status, 0);
  assert.ok(fs.existsSync(path.join(dir, 'stdin.png')));

  // Both ends piped: the PNG through a decoder, as a shell pipeline runs it.
  const decoder = `const { PNG } = require(${JSON.stringify(require.resolve('pngjs'))}); const parts = [];
    process.stdin.on('data', (d) => parts.push(d)).on('end', () => {
      const png = PNG.sync.read(Buffer.concat(parts)); console.log(png.width + 'x' + png.height); });`;
  const pipeline = spawnSync('sh', ['-c', '"$1" "$2" -s 20 -o - - < "$3" | "$1" -e "$4"', 'sh', process.execPath, bin, sample, decoder],
    { encoding: 'utf8' });
  assert.strictEqual(pipeline.status, 0, show(pipeline));
  assert.strictEqual(pipeline.stdout, '802x602\n');
  assert.ok(pipeline.stderr.includes(`${gcode.readFile(sample, 20, 0)}\n`), pipeline.stderr);

  // A named pipe fails at once and says what to do instead.
  const fifo = path.join(dir, 'fifo.gcode');
  spawnSync('mkfifo', [fifo]);
  const named = cli([fifo, '-o', path.join(dir, 'fifo.png')], { timeout: 20000 });
  assert.strictEqual(named.status, 1, show(named));
  assert.match(named.stderr, /cannot open the job .*fifo\.gcode: it is not a regular file .*pipe it into "-" instead/);
});

test('several jobs in one run: each its own PNG and summary line, the worst exit status', (t) => {
  const dir = tempDir(t);
  const gcode = require(root);
  const other = writeJob(dir, 'other.gcode', 'G90\nG1 X0 Y0 S500 F1200\nG1 X10 Y3\n');
  const missing = path.join(dir, 'missing.gcode');
  const out = path.join(dir, 'out');
  fs.mkdirSync(out);
  const run = cli([sample, missing, other, '-o', out]);
  assert.strictEqual(run.status, 1, show(run));
  // Each as in a fresh process: the sample's header does not carry over.
  assert.strictEqual(run.stdout, `${gcode.readFile(sample, 10, 0)}\n${cli([other, '-o', path.join(dir, 'alone.png')]).stdout}`);
  assert.match(run.stderr, /cannot open the job .*missing\.gcode: No such file or directory \(ENOENT, open\)/);
  assert.deepStrictEqual(fs.readdirSync(out).sort(), ['other.png', 'sample.png']);
  assert.strictEqual(readPng(path.join(out, 'other.png')).width, 102);
  // Without -o, in the current folder; all written: 0.
  const beside = cli([sample, other], { cwd: dir });
  assert.strictEqual(beside.status, 0, show(beside));
  assert.ok(fs.existsSync(path.join(dir, 'sample.png')) && fs.existsSync(path.join(dir, 'other.png')));
});

// Each cause as it really happens, also for root: an unwritable folder for
// another user, a read-only and a full file system (a private mount, where
// the machine allows one), a folder where the PNG should be.
test('a PNG that cannot be written says why in the system\'s words, before or after the job', (t) => {
  const dir = tempDir(t);
  const locked = path.join(dir, 'locked');
  fs.mkdirSync(locked, { mode: 0o555 });
  fs.chmodSync(dir, 0o755);
  const job = writeJob(dir, 'job.gcode', fs.readFileSync(sample, 'utf8'));
  fs.chmodSync(job, 0o644);
  const asNobody = cli([job, '-o', path.join(locked, 'x.png')], { uid: 65534, gid: 65534 });
  assert.strictEqual(asNobody.status, 1, show(asNobody));
  assert.strictEqual(asNobody.stdout, '');
  assert.match(asNobody.stderr, /cannot write .*x\.png: Permission denied \(EACCES, access\)\n/);

  const folder = path.join(dir, 'out');
  fs.mkdirSync(path.join(folder, 'job.png'), { recursive: true });
  const isFolder = cli([job, '-o', folder]);
  assert.strictEqual(isFolder.status, 1, show(isFolder));
  assert.match(isFolder.stderr, /cannot write .*job\.png: Is a directory \(EISDIR, open\)\n/);

  const mounts = path.join(dir, 'mounts');
  fs.mkdirSync(path.join(mounts, 'full'), { recursive: true });
  fs.mkdirSync(path.join(mounts, 'ro'));
  const script = 'mount -t tmpfs -o size=4k none "$1/full" && mount -t tmpfs -o ro none "$1/ro" && ' +
    '"$2" "$3" "$4" -o "$1/ro/x.png"; echo "exit $?" >&2; "$2" "$3" "$4" -o "$1/full/x.png"; echo "exit $?" >&2';
  const inNamespace = spawnSync('unshare', ['-rm', 'sh', '-c', script, 'sh', mounts, process.execPath, bin, job],
    { encoding: 'utf8' });
  if (inNamespace.error || /unshare: /.test(inNamespace.stderr)) {
    t.diagnostic(`no private mounts here: ${inNamespace.error || inNamespace.stderr}`);
    return;
  }
  const [readOnly, full] = inNamespace.stderr.split(/^exit \d+\n/m);
  assert.match(readOnly, /cannot write .*ro\/x\.png: Read-only file system \(EROFS, access\)\n/);
  assert.doesNotMatch(readOnly, /estimated time/, 'the job was read');
  assert.match(full, /cannot write .*full\/x\.png: No space left on device \(ENOSPC, write\)\n/);
  assert.deepStrictEqual(inNamespace.stderr.match(/^exit \d+$/gm), ['exit 1', 'exit 1']);
});

test('the job itself is never the output, and a FIFO as the job fails at once', (t) => {
  const dir = tempDir(t);
  const text = fs.readFileSync(sample, 'utf8');
  const asPng = writeJob(dir, 'job.png', text);  // its default output is itself
  const job = writeJob(dir, 'job.gcode', text);
  fs.symlinkSync(job, path.join(dir, 'link.png'));
  for (const args of [['job.png'], ['job.gcode', '-o', 'job.gcode'], ['job.gcode', '-o', 'link.png'],
    ['job.gcode', `--out=${job}`]]) {
    const result = cli(args, { cwd: dir });
    assert.strictEqual(result.status, 1, show(result));
    assert.match(result.stderr, /it is the job file itself/, args.join(' '));
    assert.strictEqual(result.stdout, '');
  }
  assert.strictEqual(fs.readFileSync(asPng, 'utf8'), text);
  assert.strictEqual(fs.readFileSync(job, 'utf8'), text);

  // It used to block in its own open, before Ctrl-C could stop it.
  const fifo = path.join(dir, 'fifo.gcode');
  spawnSync('mkfifo', [fifo]);
  const started = Date.now();
  const result = cli([fifo, '-o', path.join(dir, 'out.png')], { timeout: 20000 });
  assert.strictEqual(result.status, 1, show(result));
  assert.match(result.stderr, /cannot open the job .*fifo\.gcode: it is not a regular file/);
  assert.ok(Date.now() - started < 10000);
});

test('a job and an output whose names are not UTF-8 are opened by their bytes', { skip: process.platform !== 'linux' }, (t) => {
  const dir = tempDir(t);
  // "café" in Latin-1: the byte E9 alone, which Node decodes to U+FFFD.
  const name = (suffix) => Buffer.concat([Buffer.from(path.join(dir, 'caf')), Buffer.from([0xe9]), Buffer.from(suffix)]);
  fs.writeFileSync(name('.gcode'), fs.readFileSync(sample));
  const run = (extra) => spawnSync('sh', ['-c', `cd "$1" && exec "$2" "$3" "$(printf 'caf\\351.gcode')" ${extra}`, 'sh',
    dir, process.execPath, bin], { encoding: 'utf8' });
  const byDefault = run('');
  assert.strictEqual(byDefault.status, 0, show(byDefault));
  assert.deepStrictEqual(readPng(name('.png')).width, 402);
  const named = run(`-o "$(printf 'out\\351.png')"`);
  assert.strictEqual(named.status, 0, show(named));
  assert.ok(fs.existsSync(Buffer.concat([Buffer.from(path.join(dir, 'out')), Buffer.from([0xe9, 0x2e, 0x70, 0x6e, 0x67])])));
});
