#!/usr/bin/env node
// Two builds side by side: readFile and save of every benchmark job, each
// run in a fresh process, the builds alternating within every round (which
// goes first alternates too), so that both see the same states of a shared
// machine. Medians, the second build's times as a share of the first's, and
// the median peak resident memory of each.
//
//   node bench/compare.js --base=OTHER/gcode.node [--new=build/Release/gcode.node]
//       [--reps=7] [--jobs=raster,vector,dots] [--new-options=JSON]
//
// --new-options passes readFile options to the second build only, to set
// an option's cost against the same or another build without it, e.g.
// --base=build/Release/gcode.node --new-options='{"timeModel":"firmware"}'.
//
// Prefix with `taskset -c 0,1` for the figures on two cores.
'use strict';
const path = require('path');
const os = require('os');
const { spawnSync } = require('child_process');
const { generate } = require('./genjobs');

const args = Object.fromEntries(process.argv.slice(2).map((a) => {
  const m = /^--([^=]+)=(.*)$/.exec(a);
  if (!m) { console.error(`usage: see the top of ${__filename}`); process.exit(2); }
  return [m[1], m[2]];
}));
if (!args.base) { console.error('--base=PATH/gcode.node is required'); process.exit(2); }
const builds = [path.resolve(args.base), path.resolve(args.new || path.join(__dirname, '..', 'build/Release/gcode.node'))];
const reps = Number(args.reps || 7);
const only = (args.jobs || 'raster,vector,dots').split(',');
const out = path.join(os.tmpdir(), `gcode-compare-${process.pid}.png`);

const newOptions = args['new-options'] ? [JSON.stringify(JSON.parse(args['new-options']))] : [];

function run(addon, job, options) {
  const r = spawnSync(process.execPath, [path.join(__dirname, 'run.js'), '--child', job, '10', out, addon, ...options],
                      { encoding: 'utf8', maxBuffer: 1 << 24 });
  if (r.status !== 0) throw new Error(`${addon} on ${job} failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const ms = (ns) => (ns / 1e6).toFixed(1);

const rows = [];
for (const [name, job] of Object.entries(generate())) {
  if (!only.includes(name)) continue;
  const runs = [[], []];
  for (let i = 0; i < reps; i++) {
    for (const b of i % 2 ? [1, 0] : [0, 1]) runs[b].push(run(builds[b], job, b === 1 ? newOptions : []));
  }
  const [base, next] = runs.map((list) => ({
    read: median(list.map((r) => r.readNs)), save: median(list.map((r) => r.saveNs)), png: list[0].pngBytes,
    peak: median(list.map((r) => r.rssPeak)),
  }));
  rows.push({
    job: name,
    'base readFile ms': ms(base.read), 'base save ms': ms(base.save),
    'new readFile ms': ms(next.read), 'new save ms': ms(next.save),
    'readFile new/base': (next.read / base.read).toFixed(2),
    'save new/base': (next.save / base.save).toFixed(2),
    'new save/readFile': (next.save / next.read).toFixed(2),
    'peak RSS MB base/new': `${(base.peak / 1048576).toFixed(0)}/${(next.peak / 1048576).toFixed(0)}`,
    'same PNG size': base.png === next.png,
  });
}
console.log(`node ${process.version}, ${os.cpus()[0].model}, ${os.cpus().length} cores; medians of ${reps} rounds, scale 10`);
console.log(`base ${builds[0]}\nnew  ${builds[1]}${newOptions.length ? ` with ${newOptions[0]}` : ''}`);
console.table(rows);
