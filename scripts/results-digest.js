#!/usr/bin/env node
// Prints a digest of every result the add-on gives for the sample job, the
// benchmark jobs (when generated) and every real-world job file: the summary
// text at one scale and the PNG bytes at another, draw mode off and on. Two
// builds give the same digest exactly when their results are bit-identical:
//
//   node scripts/results-digest.js [--addon=build/Release/gcode.node] [--jobs=4]
//       [--summary-scale=10] [--png-scale=2] [--options=JSON] > digest.txt
//
// Each job runs in a child process of its own (the job record is process-wide).
'use strict';
const { execFileSync, spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');

if (process.argv[2] === '--child') {
  const [, , , addon, file, summaryScale, pngScale, optionsText] = process.argv;
  const gcode = require(path.resolve(addon));
  const options = optionsText ? JSON.parse(optionsText) : undefined;
  const out = { file: path.relative(root, file) };
  const hashPng = (scale, drawMode) => {
    gcode.readFile(file, scale, drawMode, options);
    const png = path.join(os.tmpdir(), `digest-${process.pid}-${drawMode}.png`);
    const code = gcode.save(png);
    const digest = code === 0 ? crypto.createHash('sha256').update(fs.readFileSync(png)).digest('hex').slice(0, 16) : `code ${code}`;
    fs.rmSync(png, { force: true });
    return digest;
  };
  out.summary = gcode.readFile(file, Number(summaryScale), 0, options);
  out.time = gcode.getTotalTime();
  out.png = hashPng(Number(pngScale), 0);
  out.pngDraw = hashPng(Number(pngScale), 1);
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
}

const args = Object.fromEntries(process.argv.slice(2).map((a) => {
  const m = /^--([^=]+)=(.*)$/.exec(a);
  if (!m) { console.error(`usage: see the top of ${__filename}`); process.exit(2); }
  return [m[1], m[2]];
}));
const addon = path.resolve(args.addon || path.join(root, 'build/Release/gcode.node'));
const jobs = Number(args.jobs || 4);
const files = [path.join(root, 'examples/sample.gcode')];
for (const dir of ['bench/jobs', '../shared/corpus', '../shared/corpus-unlicensed']) {
  const full = path.join(root, dir);
  if (!fs.existsSync(full)) continue;
  for (const name of fs.readdirSync(full).sort()) {
    if (/\.(md|txt|ok)$/i.test(name) || name.startsWith('big')) continue;
    const file = path.join(full, name);
    if (fs.statSync(file).isFile()) files.push(file);
  }
}

const results = new Map();
let next = 0;
function runOne() {
  if (next >= files.length) return Promise.resolve();
  const file = files[next++];
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [__filename, '--child', addon, file, args['summary-scale'] || '10',
      args['png-scale'] || '2', args.options || ''], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('close', (code) => {
      // The message of a file that cannot be opened is part of the result too.
      results.set(file, code === 0 ? out.trim().split('\n').pop() : JSON.stringify({ file, exit: code, out }));
      resolve();
    });
  }).then(runOne);
}
Promise.all(Array.from({ length: jobs }, runOne)).then(() => {
  for (const file of files) process.stdout.write(results.get(file) + '\n');
});
