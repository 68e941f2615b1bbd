#!/usr/bin/env node
// End-to-end benchmark: every generated job through readFile and save, each
// repetition in a fresh process, side by side with a JavaScript peer (the
// gcode-toolpath package computing the bounds of the work moves in one pass)
// and two read floors: bench/readFloor reading the file twice and finding
// each line feed with memchr, and its --vector mode counting them 16 bytes
// at a time (the true floor). Each repetition runs ours, an optional
// baseline build, both floors and the peer one after the other, in an order
// shuffled afresh, once on one core (taskset -c 0) and once on all; the
// figures are medians, and every ratio is the median of the ratios within
// a repetition. The first lines say when, where and how the figures were
// made, so that they can be quoted.
//
//   npm run bench [-- --reps=N] [-- --big] [-- --jobs=raster,vector]
//                 [-- --no-peer] [-- --cores=1,all] [-- --busy]
//                 [-- --addon=PATH] [-- --baseline=PATH] [-- --options=JSON]
//                 [-- --standard] [-- --markdown]
//
// --addon loads that build of the add-on (a gcode.node) instead of the
// package's own; --baseline times a second build beside it and prints how
// much faster ours is (base/ours above 1: ours is faster) and whether both
// gave the same summary and PNG bytes. --options hands readFile those
// options (JSON) in both builds. --busy runs every set of cores a second
// time with busy loops on half of its cores (at least one), started and
// stopped by this script. --standard also times ours in the standard
// dialect with the firmware time model, in the same repetitions, against
// ours as run without it. --markdown prints the tables as Markdown.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { startLoad, stopLoad } = require('./busyLoad');

const root = path.join(__dirname, '..');

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]), process.argv[5], process.argv[6], process.argv[7]);
} else if (process.argv[2] === '--peer') {
  peer(process.argv[3]);
} else {
  main();
}

// `addon`: the gcode.node to load (this checkout's build when left out);
// `options`: readFile's options as JSON.
function child(job, scale, out, addon, options) {
  const before = process.memoryUsage().rss;
  const gcode = addon ? require(path.resolve(addon)) : require(root);
  const loaded = process.memoryUsage().rss;
  let t = process.hrtime.bigint();
  const text = options ? gcode.readFile(job, scale, 0, JSON.parse(options)) : gcode.readFile(job, scale, 0);
  const readNs = Number(process.hrtime.bigint() - t);
  const summary = JSON.parse(text);
  t = process.hrtime.bigint();
  const code = gcode.save(out);
  const saveNs = Number(process.hrtime.bigint() - t);
  const png = fs.readFileSync(out);
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  fs.unlinkSync(out);
  const digest = crypto.createHash('sha256').update(text).update(png).digest('hex');
  process.stdout.write(JSON.stringify({
    readNs, saveNs, code, lines: summary.totalLines, width, height, pngBytes: png.length, digest,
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

function hasTaskset() {
  return process.platform === 'linux' && spawnSync('taskset', ['-c', '0', 'true']).status === 0;
}

// The command, pinned to the cores of `cpus` when it is a taskset list.
function pinned(cpus, command, args) {
  return cpus ? ['taskset', ['-c', cpus, command, ...args]] : [command, args];
}

function runJson(cpus, args) {
  const [command, list] = pinned(cpus, process.execPath, ['--max-old-space-size=8192', ...args]);
  const r = spawnSync(command, list, { encoding: 'utf8', maxBuffer: 1 << 24 });
  if (r.status !== 0) throw new Error(`${args.join(' ')} failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// Seconds of bench/readFloor (built by the C++ build), in ns; without it,
// two runs of wc -l.
function readFloor(cpus, job, vector) {
  const exe = path.join(root, 'out', 'cmake', 'readFloor');
  if (fs.existsSync(exe)) {
    const [command, list] = pinned(cpus, exe, vector ? ['--vector', job] : [job]);
    const r = spawnSync(command, list, { encoding: 'utf8' });
    if (r.status === 0) return Number(r.stdout.split(' ')[0]) * 1e9;
  }
  if (vector) return NaN;
  const t = process.hrtime.bigint();
  for (let i = 0; i < 2; i++) spawnSync('wc', ['-l', job]);
  return Number(process.hrtime.bigint() - t);
}

// A seeded shuffle, so that a run can be repeated in the same order.
function shuffler(seed) {
  let state = (seed * 2654435761) >>> 0 || 1;
  const next = () => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state / 4294967296;
  };
  return (items) => {
    const list = [...items];
    for (let i = list.length - 1; i > 0; i--) {
      const j = Math.floor(next() * (i + 1));
      [list[i], list[j]] = [list[j], list[i]];
    }
    return list;
  };
}

function ms(ns) {
  return Number.isNaN(ns) ? '-' : (ns / 1e6).toFixed(1);
}

function ratio(values, digits = 2) {
  const finite = values.filter((v) => Number.isFinite(v));
  return finite.length ? median(finite).toFixed(digits) : '-';
}

function printTable(rows, markdown) {
  if (!markdown) {
    console.table(rows);
    return;
  }
  const keys = Object.keys(rows[0] || {});
  console.log(`| ${keys.join(' | ')} |`);
  console.log(`|${keys.map(() => '---').join('|')}|`);
  for (const row of rows) console.log(`| ${keys.map((k) => row[k]).join(' | ')} |`);
  console.log('');
}

function main() {
  const args = process.argv.slice(2);
  const option = (name, fallback) => {
    const found = args.find((a) => a.startsWith(`--${name}=`));
    return found ? found.slice(name.length + 3) : fallback;
  };
  const reps = Number(option('reps', '5'));
  const only = option('jobs', '').split(',').filter(Boolean);
  const withPeer = !args.includes('--no-peer');
  const addon = path.resolve(option('addon', root));
  const baselineOption = option('baseline', '');
  const jobOptions = option('options', '');  // readFile's options as JSON, for both builds
  const baseline = baselineOption ? path.resolve(baselineOption) : null;
  const all = os.cpus().length;
  const pinning = hasTaskset();
  const coreSets = option('cores', '1,all').split(',').filter((c) => pinning || c === 'all');
  const loads = args.includes('--busy') ? [false, true] : [false];
  const standard = args.includes('--standard');
  const markdown = args.includes('--markdown');
  const standardOptions = JSON.stringify({ dialect: 'standard', timeModel: 'firmware' });
  let active = [];
  process.on('exit', () => stopLoad(active));
  process.on('SIGINT', () => process.exit(130));
  const { generate } = require('./genjobs');
  const jobs = generate({ big: args.includes('--big') || only.includes('huge') });
  const out = path.join(os.tmpdir(), `gcode-bench-${process.pid}.png`);

  console.log(`${new Date().toISOString()}  ${os.cpus()[0].model}, ${all} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}, node ${process.version}, ${os.platform()} ${os.release()}`);
  console.log(`command: node bench/run.js ${args.join(' ')}`.trimEnd());
  console.log(`add-on: ${path.relative(root, addon) || 'the package (index.js)'}${baseline ? `, baseline: ${baselineOption}` : ''}; medians of ${reps} runs, scale 10${pinning ? '' : ' (no taskset here: all cores only)'}`);

  const speed = [];
  const output = [];
  for (const set of coreSets) {
    const cpus = pinning ? (set === 'all' ? `0-${all - 1}` : `0-${Number(set) - 1}`) : null;
    const cores = set === 'all' ? all : Number(set);
    for (const busy of loads) {
      active = busy ? startLoad(cpus, cores) : [];
      for (const [name, job] of Object.entries(jobs)) {
        if (only.length && !only.includes(name)) continue;
        const bytes = fs.statSync(job).size;
        const timePeer = withPeer && name !== 'huge';
        const runs = [];
        const bases = [];
        const floors = [];
        const trueFloors = [];
        const peers = [];
        const vsFloor = [];
        const vsTrueFloor = [];
        const vsPeer = [];
        const vsBaseRead = [];
        const vsBaseSave = [];
        const standards = [];
        const vsClassic = [];
        const random = shuffler(reps);
        for (let i = 0; i < reps; i++) {
          const extra = jobOptions ? [jobOptions] : [];
          const runOurs = () => runs.push(runJson(cpus, [__filename, '--child', job, '10', out, addon, ...extra]));
          const runBase = () => bases.push(runJson(cpus, [__filename, '--child', job, '10', out, baseline, ...extra]));
          // Ours and the baseline one right after the other, each first in
          // every other repetition, so that both see the same machine; the
          // rest in an order shuffled afresh each time, so that nothing always
          // runs right after the same thing (right after the peer, whose memory
          // the system is still taking back, a job with a big Canvas is slower).
          const steps = [baseline ? (i % 2 ? () => { runBase(); runOurs(); } : () => { runOurs(); runBase(); }) : runOurs,
            () => floors.push(readFloor(cpus, job, false)),
            () => trueFloors.push(readFloor(cpus, job, true))];
          if (timePeer) steps.push(() => peers.push(runJson(cpus, [__filename, '--peer', job]).ns));
          if (standard) steps.push(() => standards.push(runJson(cpus, [__filename, '--child', job, '10', out, addon, standardOptions]).readNs));
          for (const step of random(steps)) step();
          const ours = runs[i].readNs;
          vsFloor.push(ours / floors[i]);
          vsTrueFloor.push(ours / trueFloors[i]);
          if (timePeer) vsPeer.push(peers[i] / ours);
          if (standard) vsClassic.push(standards[i] / ours);
          if (baseline) {
            vsBaseRead.push(bases[i].readNs / ours);
            vsBaseSave.push(bases[i].saveNs / runs[i].saveNs);
          }
        }
        const readNs = median(runs.map((r) => r.readNs));
        const saveNs = median(runs.map((r) => r.saveNs));
        const { lines, width, height, pngBytes, digest } = runs[0];
        const row = {
          job: name,
          cores,
          ...(loads.length > 1 ? { load: busy ? `${Math.max(1, Math.floor(cores / 2))} busy` : 'none' } : {}),
          lines,
          'readFile ms': ms(readNs),
          'save ms': ms(saveNs),
          'ns/line/pass': (readNs / lines / 2).toFixed(1),
          'MB/s': ((2 * bytes) / 1e6 / (readNs / 1e9)).toFixed(0),
          'floor ms': ms(median(floors)),
          'x floor': ratio(vsFloor),
          'true floor ms': ms(median(trueFloors)),
          'x true floor': ratio(vsTrueFloor, 1),
          'peer ms': timePeer ? ms(median(peers)) : '-',
          'peer/ours': timePeer ? ratio(vsPeer, 0) : '-',
        };
        if (baseline) {
          row['base readFile ms'] = ms(median(bases.map((r) => r.readNs)));
          row['base save ms'] = ms(median(bases.map((r) => r.saveNs)));
          row['readFile base/ours'] = ratio(vsBaseRead);
          row['save base/ours'] = ratio(vsBaseSave);
          row['same results'] = bases.every((r) => r.digest === digest) && runs.every((r) => r.digest === digest) ? 'yes' : 'NO';
        }
        if (standard) {
          row['std+fw readFile ms'] = ms(median(standards));
          row['std+fw/classic'] = ratio(vsClassic);
        }
        speed.push(row);
        if (set === coreSets[coreSets.length - 1] && !busy) {
          const canvas = width * height * 4;
          const peak = Math.max(...runs.map((r) => r.rssPeak));
          const base = median(runs.map((r) => r.rssLoaded));
          output.push({
            job: name,
            'MB': (bytes / 1e6).toFixed(1),
            lines,
            canvas: `${width}x${height}`,
            'PNG KB': (pngBytes / 1024).toFixed(0),
            'PNG share': `${((100 * saveNs) / (readNs + saveNs)).toFixed(0)}%`,
            'peak RSS MB': (peak / 1048576).toFixed(0),
            'over canvas+node MB': ((peak - base - canvas) / 1048576).toFixed(1),
          });
        }
      }
      stopLoad(active);
      active = [];
    }
  }
  printTable(speed, markdown);
  printTable(output, markdown);
}
