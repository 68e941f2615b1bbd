#!/usr/bin/env node
// Which threads of a pass pay: runs the generated jobs through runJobTool in
// a chain of thread configurations, each adding one kind of thread to the
// one before, on 2, 4, 8 and all cores (taskset), without and with a
// concurrent CPU load (busy loops on half the cores of the set, started and
// stopped by this script). Configurations are interleaved within each
// repetition; the figures are medians of readFile, and of the ratio of each
// configuration to the one before it in the same repetition.
//
//   node bench/threads.js [--reps=7] [--jobs=raster,vector,dots] [--cores=2,4,8,15]
//                         [--tool=out/cmake/runJobTool] [--configs=NAME,NAME,...]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { startLoad, stopLoad } = require('./busyLoad');

const root = path.join(__dirname, '..');

// Each adds one thread (or kind of thread) to the configuration before it;
// "default" is what the add-on chooses by itself on that many cores.
const configs = [
  { name: 'alone', env: { GCODE_READ: 'here', GCODE_DRAWING: '0', GCODE_TIMING: '0' } },
  { name: 'reader', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '0', GCODE_DRAWING: '0', GCODE_TIMING: '0' } },
  { name: '+1 converter', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '1', GCODE_DRAWING: '0', GCODE_TIMING: '0' } },
  { name: '+1 drawing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '1', GCODE_DRAWING: '1', GCODE_TIMING: '0' } },
  { name: '+2nd drawing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '1', GCODE_DRAWING: '2', GCODE_TIMING: '0' } },
  { name: '+timing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '1', GCODE_DRAWING: '2', GCODE_TIMING: '1' } },
  { name: 'default', env: {} },
];

// Other configurations, by name, for --configs (in the order given there):
// the former default and combinations of the threads that paid.
const more = [
  // The add-on's former default spelt out: a converter per core beyond three
  // (at most four), one drawing thread (two from six cores) and the timing
  // thread, from four cores on; the reader alone on two and three.
  {
    name: 'up to 4 converters',
    env: (cores) => (cores < 4 ? { GCODE_READ: 'ahead', GCODE_HELPERS: '0', GCODE_DRAWING: '0', GCODE_TIMING: '0' }
      : { GCODE_READ: 'ahead', GCODE_HELPERS: String(Math.min(cores - 3, 4)), GCODE_DRAWING: cores >= 6 ? '2' : '1', GCODE_TIMING: '1' }),
  },
  { name: '1 converter+1 drawing+timing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '1', GCODE_DRAWING: '1', GCODE_TIMING: '1' } },
  { name: '1 converter+1 drawing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '1', GCODE_DRAWING: '1', GCODE_TIMING: '0' } },
  { name: '2 converters+1 drawing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '2', GCODE_DRAWING: '1', GCODE_TIMING: '0' } },
  { name: 'alone+1 drawing', env: { GCODE_READ: 'here', GCODE_DRAWING: '1', GCODE_TIMING: '0' } },
  { name: '2 converters+2 drawing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '2', GCODE_DRAWING: '2', GCODE_TIMING: '0' } },
  { name: '2 converters+2 drawing+timing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '2', GCODE_DRAWING: '2', GCODE_TIMING: '1' } },
  { name: '3 converters+1 drawing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '3', GCODE_DRAWING: '1', GCODE_TIMING: '0' } },
  { name: '3 converters+2 drawing+timing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '3', GCODE_DRAWING: '2', GCODE_TIMING: '1' } },
  { name: '4 converters+2 drawing+timing', env: { GCODE_READ: 'ahead', GCODE_HELPERS: '4', GCODE_DRAWING: '2', GCODE_TIMING: '1' } },
];

function option(args, name, fallback) {
  const found = args.find((a) => a.startsWith(`--${name}=`));
  return found ? found.slice(name.length + 3) : fallback;
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
}

function cpuSet(cores) {
  return `0-${cores - 1}`;
}

function runTool(tool, job, cores, env) {
  const r = spawnSync('taskset', ['-c', cpuSet(cores), tool, job, '10'], {
    encoding: 'utf8',
    env: { ...process.env, ...env },
  });
  if (r.status !== 0) throw new Error(`runJobTool ${job} failed: ${r.stderr}`);
  const ms = Number(/readFile ([0-9.]+) ms/.exec(r.stderr)[1]);
  return { ms, summary: r.stdout };
}

function main() {
  const args = process.argv.slice(2);
  const reps = Number(option(args, 'reps', '7'));
  const jobNames = option(args, 'jobs', 'raster,vector,dots').split(',');
  const coreCounts = option(args, 'cores', `2,4,8,${os.cpus().length}`).split(',').map(Number);
  const picked = option(args, 'configs', '');
  if (picked) {
    const byName = new Map([...configs, ...more].map((c) => [c.name, c]));
    const chosen = picked.split(',').map((n) => {
      if (!byName.has(n)) throw new Error(`no configuration ${n}`);
      return byName.get(n);
    });
    configs.splice(0, configs.length, ...chosen);
  }
  const tool = path.resolve(option(args, 'tool', path.join(root, 'out', 'cmake', 'runJobTool')));
  const jobs = require('./genjobs').generate({});
  console.log(`# ${new Date().toISOString()}, ${os.cpus()[0].model}, ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`# node bench/threads.js ${args.join(' ')}; tool ${option(args, 'tool', 'out/cmake/runJobTool')}; medians of ${reps}`);
  console.log('');
  const header = ['job', 'cores', 'load', ...configs.map((c) => `${c.name} ms`)];
  console.log(`| ${header.join(' | ')} |`);
  console.log(`|${header.map(() => '---').join('|')}|`);
  const gains = [];
  let active = [];
  process.on('exit', () => stopLoad(active));
  process.on('SIGINT', () => process.exit(130));
  for (const cores of coreCounts) {
    for (const loaded of [false, true]) {
      active = loaded ? startLoad(cpuSet(cores), cores) : [];
      for (const name of jobNames) {
        const job = jobs[name];
        const times = configs.map(() => []);
        const ratios = configs.map(() => []);
        let expected = null;
        for (let rep = 0; rep < reps; rep++) {
          // A different configuration goes first in each repetition.
          const order = configs.map((_, i) => (i + rep) % configs.length);
          const got = [];
          for (const i of order) {
            const env = typeof configs[i].env === 'function' ? configs[i].env(cores) : configs[i].env;
            const r = runTool(tool, job, cores, env);
            if (expected === null) expected = r.summary;
            if (r.summary !== expected) throw new Error(`${name}: ${configs[i].name} gave another summary`);
            got[i] = r.ms;
          }
          got.forEach((ms, i) => {
            times[i].push(ms);
            if (i > 0) ratios[i].push(got[i - 1] / ms);
          });
        }
        const row = [name, cores, loaded ? `${Math.max(1, Math.floor(cores / 2))} busy` : 'none',
          ...times.map((t) => median(t).toFixed(1))];
        console.log(`| ${row.join(' | ')} |`);
        gains.push([name, cores, loaded ? 'busy' : 'none', ...ratios.map((r) => (r.length ? median(r).toFixed(2) : '-'))]);
      }
      stopLoad(active);
      active = [];
    }
  }
  console.log('');
  console.log('Speed-up of each configuration over the one before it in the list (median of the per-repetition ratios; above 1: the added thread pays):');
  console.log('');
  const gainHeader = ['job', 'cores', 'load', ...configs.map((c) => c.name)];
  console.log(`| ${gainHeader.join(' | ')} |`);
  console.log(`|${gainHeader.map(() => '---').join('|')}|`);
  for (const g of gains) console.log(`| ${g.join(' | ')} |`);
}

main();
