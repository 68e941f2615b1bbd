#!/usr/bin/env node
// Two builds of runJobTool side by side on the same cores: each repetition
// runs both on every job, in an order that alternates, and the figures are
// the medians of readFile and of the ratio within a repetition (base/new
// above 1: the new build is faster). Both must print the same summary.
//
//   node bench/compareTools.js BASE_TOOL NEW_TOOL [--cpus=0] [--reps=21]
//                              [--jobs=raster,vector,dots]
//
// With the environment of the caller, so GCODE_READ=here and the other
// runJobTool variables apply to both.
'use strict';
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
}

function run(cpus, tool, job) {
  const r = spawnSync('taskset', ['-c', cpus, tool, job, '10'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${tool} ${job} failed: ${r.stderr}`);
  return { ms: Number(/readFile ([0-9.]+) ms/.exec(r.stderr)[1]), summary: r.stdout };
}

function main() {
  const args = process.argv.slice(2);
  const option = (name, fallback) => {
    const found = args.find((a) => a.startsWith(`--${name}=`));
    return found ? found.slice(name.length + 3) : fallback;
  };
  const [base, next] = args.filter((a) => !a.startsWith('--')).map((t) => path.resolve(t));
  if (!base || !next) {
    console.error('usage: node bench/compareTools.js BASE_TOOL NEW_TOOL [--cpus=0] [--reps=21] [--jobs=...]');
    process.exit(2);
  }
  const cpus = option('cpus', '0');
  const reps = Number(option('reps', '21'));
  const names = option('jobs', 'raster,vector,dots').split(',');
  const jobs = require('./genjobs').generate({});
  console.log(`# ${new Date().toISOString()}, ${os.cpus()[0].model}, ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`# node bench/compareTools.js ${args.join(' ')}; taskset -c ${cpus}; medians of ${reps}`);
  console.log('');
  console.log('| job | base readFile ms | new readFile ms | base/new |');
  console.log('|---|---|---|---|');
  for (const name of names) {
    const baseMs = [];
    const nextMs = [];
    const ratios = [];
    for (let i = 0; i < reps; i++) {
      const order = i % 2 ? [next, base] : [base, next];
      const got = new Map(order.map((tool) => [tool, run(cpus, tool, jobs[name])]));
      if (got.get(base).summary !== got.get(next).summary) throw new Error(`${name}: the summaries differ`);
      baseMs.push(got.get(base).ms);
      nextMs.push(got.get(next).ms);
      ratios.push(got.get(base).ms / got.get(next).ms);
    }
    console.log(`| ${name} | ${median(baseMs).toFixed(1)} | ${median(nextMs).toFixed(1)} | ${median(ratios).toFixed(3)} |`);
  }
}

main();
