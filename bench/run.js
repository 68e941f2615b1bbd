#!/usr/bin/env node
// End-to-end benchmark: every generated job through readFile and save, each
// repetition in a fresh process, side by side with a JavaScript peer (the
// gcode-toolpath package computing the bounds of the work moves in one pass)
// and the read floor (reading the file twice in large blocks, counting line
// feeds). Medians of several repetitions; ratios in one run are the figures
// that count on a shared machine.
//
//   npm run bench [-- --reps N] [-- --big] [-- --jobs raster,vector]
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]), process.argv[5], process.argv[6], process.argv[7]);
} else if (process.argv[2] === '--peer') {
  peer(process.argv[3]);
} else {
  main();
}

// `addon`: a gcode.node to load instead of this checkout's build;
// `options`: readFile's options as JSON.
function child(job, scale, out, addon, options) {
  const before = process.memoryUsage().rss;
  const gcode = addon ? require(path.resolve(addon)) : require(root);
  const loaded = process.memoryUsage().rss;
  let t = process.hrtime.bigint();
  const summary = JSON.parse(options ? gcode.readFile(job, scale, 0, JSON.parse(options)) : gcode.readFile(job, scale, 0));
  const readNs = Number(process.hrtime.bigint() - t);
  t = process.hrtime.bigint();
  const code = gcode.save(out);
  const saveNs = Number(process.hrtime.bigint() - t);
  const png = fs.readFileSync(out);
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  fs.unlinkSync(out);
  process.stdout.write(JSON.stringify({
    readNs, saveNs, code, lines: summary.totalLines, width, height, pngBytes: png.length,
    rssStart: before, rssLoaded: loaded, rssPeak: process.resourceUsage().maxRSS * 1024,
  }));
}

function peer(job) {
  const Toolpath = require('gcode-toolpath');
  const box = { minX: Infinity, minY: Infinity, maxX: -Infinity, maxY: -Infinity };
  const widen = (v) => {
    if (v.x < box.minX) box.minX = v.x;
    if (v.x > box.maxX) box.maxX = v.x;
    if (v.y < box.minY) box.minY = v.y;
    if (v.y > box.maxY) box.maxY = v.y;
  };
  const toolpath = new Toolpath({
    addLine: (modal, v1, v2) => { if (modal.motion !== 'G0') { widen(v1); widen(v2); } },
    addArcCurve: (modal, v1, v2) => { widen(v1); widen(v2); },
  });
  const t = process.hrtime.bigint();
  toolpath.loadFromFileSync(job);
  const ns = Number(process.hrtime.bigint() - t);
  process.stdout.write(JSON.stringify({ ns, box }));
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
}

function runJson(args) {
  const r = spawnSync(process.execPath, ['--max-old-space-size=8192', ...args], { encoding: 'utf8', maxBuffer: 1 << 24 });
  if (r.status !== 0) throw new Error(`${args.join(' ')} failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

function readFloor(job) {
  const exe = path.join(root, 'out', 'cmake', 'readFloor');
  if (fs.existsSync(exe)) {
    const r = spawnSync(exe, [job], { encoding: 'utf8' });
    if (r.status === 0) return Number(r.stdout.split(' ')[0]) * 1e9;
  }
  const t = process.hrtime.bigint();
  for (let i = 0; i < 2; i++) spawnSync('wc', ['-l', job]);
  return Number(process.hrtime.bigint() - t);
}

function main() {
  const args = process.argv.slice(2);
  const reps = Number((args.find((a) => a.startsWith('--reps=')) || '--reps=5').slice(7));
  const only = (args.find((a) => a.startsWith('--jobs=')) || '').slice(7).split(',').filter(Boolean);
  const withPeer = !args.includes('--no-peer');
  const { generate } = require('./genjobs');
  const jobs = generate({ big: args.includes('--big') || only.includes('huge') });
  const out = path.join(require('os').tmpdir(), `gcode-bench-${process.pid}.png`);
  const rows = [];
  for (const [name, job] of Object.entries(jobs)) {
    if (only.length && !only.includes(name)) continue;
    const bytes = fs.statSync(job).size;
    // Interleaved, so that ours, the floor and the peer see the same states
    // of a machine whose speed drifts.
    const runs = [];
    const floors = [];
    const peers = [];
    const peerReps = name === 'huge' || !withPeer ? 0 : Math.min(3, reps);
    for (let i = 0; i < reps; i++) {
      runs.push(runJson([__filename, '--child', job, '10', out]));
      floors.push(readFloor(job));
      if (i < peerReps) peers.push(runJson([__filename, '--peer', job]).ns);
    }
    const readNs = median(runs.map((r) => r.readNs));
    const saveNs = median(runs.map((r) => r.saveNs));
    const { lines, width, height, pngBytes } = runs[0];
    const canvas = width * height * 4;
    const peak = Math.max(...runs.map((r) => r.rssPeak));
    const base = median(runs.map((r) => r.rssLoaded));
    const floorNs = median(floors);
    const peerNs = peers.length ? median(peers) : NaN;
    rows.push({
      job: name,
      'MB': (bytes / 1e6).toFixed(1),
      lines,
      'readFile ms': (readNs / 1e6).toFixed(1),
      'save ms': (saveNs / 1e6).toFixed(1),
      'PNG share': `${((100 * saveNs) / (readNs + saveNs)).toFixed(0)}%`,
      'ns/line/pass': (readNs / lines / 2).toFixed(1),
      'MB/s': ((2 * bytes) / 1e6 / (readNs / 1e9)).toFixed(0),
      'canvas': `${width}x${height}`,
      'PNG KB': (pngBytes / 1024).toFixed(0),
      'peak RSS MB': (peak / 1048576).toFixed(0),
      'over canvas+node MB': ((peak - base - canvas) / 1048576).toFixed(1),
      'floor ms': (floorNs / 1e6).toFixed(1),
      'x floor': (readNs / floorNs).toFixed(2),
      'peer ms': Number.isNaN(peerNs) ? '-' : (peerNs / 1e6).toFixed(0),
      'peer/ours': Number.isNaN(peerNs) ? '-' : (peerNs / readNs).toFixed(0),
    });
  }
  console.log(`node ${process.version}, ${require('os').cpus()[0].model}, ${require('os').cpus().length} cores; medians of ${reps} runs, scale 10`);
  console.table(rows);
}
