#!/usr/bin/env node
// What the standard dialect costs: readFile of the generated jobs in the
// classic dialect, in the standard one, and in the classic one of another
// build (the one before a change), interleaved, each run in a fresh process,
// on one core (taskset) and on all. Medians.
//
//   node bench/dialects.js [--reps=9] [--base=path/to/gcode.node] [--jobs=raster,vector]
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');

if (process.argv[2] === '--child') {
  const [, , , addon, job, dialect] = process.argv;
  const gcode = require(path.resolve(addon));
  const t = process.hrtime.bigint();
  const summary = gcode.readFile(job, 10, 0, dialect === 'none' ? undefined : { dialect });
  const ns = Number(process.hrtime.bigint() - t);
  process.stdout.write(JSON.stringify({ ns, summary }));
  process.exit(0);
}

const args = process.argv.slice(2);
const option = (name, fallback) => (args.find((a) => a.startsWith(`--${name}=`)) || `=${fallback}`).split('=')[1];
const reps = Number(option('reps', 9));
const base = option('base', '');
const only = option('jobs', 'raster,vector').split(',');
const ours = path.join(root, 'build', 'Release', 'gcode.node');
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)];

const hasTaskset = spawnSync('taskset', ['--version']).status === 0;
const jobs = require('./genjobs').generate();
const variants = [['ours, classic', ours, 'none'], ['ours, standard', ours, 'standard']];
if (base) variants.unshift(['base, classic', base, 'none']);

const rows = [];
for (const name of only) {
  for (const cores of hasTaskset ? ['1', 'all'] : ['all']) {
    const times = variants.map(() => []);
    for (let i = 0; i < reps; i++) {
      for (const [k, [, addon, dialect]] of variants.entries()) {
        const command = [process.execPath, __filename, '--child', addon, jobs[name], dialect];
        const r = cores === '1' ? spawnSync('taskset', ['-c', '0', ...command], { encoding: 'utf8' })
          : spawnSync(command[0], command.slice(1), { encoding: 'utf8' });
        if (r.status !== 0) throw new Error(r.stderr);
        times[k].push(JSON.parse(r.stdout).ns);
      }
    }
    const first = median(times[0]);
    for (const [k, [label]] of variants.entries()) {
      const ms = median(times[k]) / 1e6;
      rows.push({ job: name, cores, variant: label, 'readFile ms': ms.toFixed(1), 'x first': (median(times[k]) / first).toFixed(3) });
    }
  }
}
console.log(`medians of ${reps} interleaved runs, scale 10`);
console.table(rows);
