// The command-line tool as a user and a pipe see it: the summary alone on
// standard output, messages on standard error, exit codes 0, 1, 2 and 130,
// and its options handed to the add-on.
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

// A stand-in for readFileAsync, loaded before the tool with --require: it
// writes the options it was given to $GCODE_FAKE_LOG and then runs the real
// call without them (or, with $GCODE_FAKE_HANG, waits for the abort signal).
// $GCODE_FAKE_SUMMARY replaces the summary's fields, $GCODE_FAKE_SAVE the
// code saveAsync gives.
const fake = `
const fs = require('fs');
const gcode = require(${JSON.stringify(root)});
const real = gcode.readFileAsync;
if (process.env.GCODE_FAKE_SAVE) gcode.saveAsync = async () => Number(process.env.GCODE_FAKE_SAVE);
gcode.readFileAsync = (file, scale, draw, options) => {
  const shown = Object.fromEntries(Object.entries(options).map(([k, v]) =>
    [k, typeof v === 'function' ? 'function' : v instanceof AbortSignal ? 'AbortSignal' : v]));
  fs.writeFileSync(process.env.GCODE_FAKE_LOG, JSON.stringify(shown));
  const fields = JSON.parse(process.env.GCODE_FAKE_SUMMARY || '{}');
  if (!process.env.GCODE_FAKE_HANG) {
    return real(file, scale, draw).then((text) => JSON.stringify({ ...JSON.parse(text), ...fields }));
  }
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve(real(file, scale, draw)), 30000);
    options.signal.addEventListener('abort', () => {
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
});

test('usage errors exit 2 with the usage line on standard error and nothing on standard output', () => {
  for (const [args, message] of [
    [[], /no job file given/],
    [['--bogus', sample], /unknown option --bogus/],
    [[sample, 'second'], /unexpected argument second/],
    [[sample, '--scale', '0'], /--scale takes a positive number, not "0"/],
    [[sample, '-s'], /-s needs a value/],
    [[sample, '--dialect', 'fancy'], /--dialect takes classic or standard, not "fancy"/],
    [[sample, '--max-pixels', '3'], /--max-pixels takes a whole number of at least 4, not "3"/],
    [[sample, '--time', 'slow'], /--time takes classic or firmware, not "slow"/],
    [[sample, '--acceleration', '500'], /need --time firmware/],
    [[sample, '--time', 'firmware', '--planner-blocks', '1.5'], /--planner-blocks takes a whole number/],
    [[sample, '--time', 'firmware', '--planner-blocks', '1'], /--planner-blocks takes a whole number from 2 to 256/],
    [[sample, '--time', 'firmware', '--max-rate', '2e9'], /--max-rate takes a number from 1e-6 to 1e9/],
  ]) {
    const run = cli(args);
    assert.strictEqual(run.status, 2, `${args}: ${show(run)}`);
    assert.strictEqual(run.stdout, '', String(args));
    assert.match(run.stderr, message, String(args));
    assert.match(run.stderr, /usage: gcode-preview \[options\] JOB/);
  }
});

test('--help lists every option with its default and the exit codes; --version prints the version', () => {
  const help = cli(['--help']);
  assert.strictEqual(help.status, 0, show(help));
  for (const text of ['-s, --scale N', '(default 10)', '-o, --out FILE', '-d, --draw', '--dialect D',
    'classic (default)', '--max-pixels N', '--time M', '--max-rate N', '--acceleration N', '--junction-deviation N',
    '--steps-per-unit N', '--planner-blocks N', '--version', 'Exit status: 0 written, 1 failure', '2 usage error',
    '130 interrupted']) {
    assert.ok(help.stdout.includes(text), `--help lacks ${text}`);
  }
  const version = cli(['--version']);
  assert.strictEqual(version.stdout, `${require('../../package.json').version}\n`);
});

test('failures exit 1, say why on standard error, and leave standard output empty when the job cannot be read', (t) => {
  const dir = tempDir(t);
  for (const [job, message] of [
    [path.join(dir, 'missing.gcode'), /cannot open the job .*missing\.gcode: ENOENT/],
    [dir, /cannot open the job .*: it is a folder/],
  ]) {
    const run = cli([job, '-o', path.join(dir, 'x.png')]);
    assert.strictEqual(run.status, 1, show(run));
    assert.strictEqual(run.stdout, '');
    assert.match(run.stderr, message);
    assert.doesNotMatch(run.stderr, /open file error/);
  }
  // A PNG that cannot be written: the job was read, so its summary stands.
  for (const out of [path.join(dir, 'no-such-folder', 'x.png'), dir]) {
    const run = cli([sample, '-o', out]);
    assert.strictEqual(run.status, 1, show(run));
    assert.match(run.stderr, /cannot write .*: cannot open the PNG for writing/);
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

test('job options are handed to readFileAsync with a progress callback and an abort signal', (t) => {
  const { dir, log, run } = withFake(t);
  const plain = writeJob(dir, 'plain.gcode', 'G0 X0 Y0\nG1 X2 Y1 S500 F600 ; done\n');
  const cases = [
    [[], { onProgress: 'function', signal: 'AbortSignal' }],
    [['--dialect', 'standard', '--max-pixels', '5000', '--time', 'classic'],
      { dialect: 'standard', maxPixels: 5000, timeModel: 'classic', onProgress: 'function', signal: 'AbortSignal' }],
    [['--time=firmware', '--max-rate', '6000', '--acceleration', '800.5', '--junction-deviation', '0.02',
      '--steps-per-unit', '80', '--planner-blocks', '16'],
    { timeModel: 'firmware', machine: { maxRate: 6000, acceleration: 800.5, junctionDeviation: 0.02,
      stepsPerUnit: 80, plannerBlocks: 16 }, onProgress: 'function', signal: 'AbortSignal' }],
  ];
  for (const [args, options] of cases) {
    const result = run([plain, ...args]);
    assert.strictEqual(result.status, 0, show(result));
    assert.deepStrictEqual(JSON.parse(fs.readFileSync(log, 'utf8')), options, args.join(' '));
    // A standard run needs no hint about comments.
    assert.strictEqual(/try --dialect standard/.test(result.stderr), !args.includes('standard'), args.join(' '));
  }
});

test('save codes in words, the time in hours, minutes and seconds, a scale lowered by the pixel limit', (t) => {
  const { dir, run } = withFake(t);
  for (const [code, words] of [[1001, 'no image'], [1002, 'write failed'], [79, 'cannot open the PNG for writing'],
    [48, 'PNG encoder error 48']]) {
    const result = run([sample, '-o', 'x.png'], { GCODE_FAKE_SAVE: String(code) });
    assert.strictEqual(result.status, 1, show(result));
    assert.ok(result.stderr.includes(`cannot write x.png: ${words} (code ${code})\n`), result.stderr);
  }
  for (const [seconds, shown] of [[4521.5, '4521.500 s (1 h 15 min 21.5 s)'], [59.96, '59.960 s (1 min 0.0 s)'],
    [0, '0.000 s (0.0 s)'], [7200, '7200.000 s (2 h 0 min 0.0 s)']]) {
    const result = run([sample, '-o', 'x.png'], { GCODE_FAKE_SUMMARY: JSON.stringify({ totalTime: seconds }) });
    assert.strictEqual(result.status, 0, show(result));
    assert.match(result.stderr, new RegExp(`estimated time ${shown.replace(/[()]/g, '\\$&')}\n`));
  }
  const lowered = run([sample, '-o', 'x.png', '--max-pixels', '100'], { GCODE_FAKE_SUMMARY: '{"scale":0.25}' });
  assert.match(lowered.stderr, /drawn at scale 0\.25 instead of 10: lowered so that the preview fits --max-pixels/);
  assert.ok(fs.existsSync(path.join(dir, 'x.png')));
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
