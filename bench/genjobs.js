#!/usr/bin/env node
// Writes the benchmark jobs into bench/jobs/ (not committed). Deterministic:
// the same seed gives the same bytes. A job that exists with the right size
// marker is kept.
//
//   node bench/genjobs.js [--big] [--out DIR]
//
// raster  a photo-like raster: W x H units at L lines per unit, bidirectional
//         rows, one G1 per pixel with varying S, G0 between rows
// vector  many closed polylines with G0 travel between them
// dots    a grid of G25 dots with varying power
// huge    (--big) a raster of about 1 GB, for the memory figure
'use strict';
const fs = require('fs');
const path = require('path');

function rng(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s / 4294967296;
  };
}

// Buffered writer: jobs run to gigabytes, so text goes out in large chunks.
function writer(file) {
  const fd = fs.openSync(file, 'w');
  let parts = [];
  let size = 0;
  let total = 0;
  return {
    line(text) {
      parts.push(text);
      size += text.length + 1;
      if (size > 1 << 22) this.flush();
    },
    flush() {
      if (parts.length === 0) return;
      const chunk = parts.join('\n') + '\n';
      fs.writeSync(fd, chunk);
      total += chunk.length;
      parts = [];
      size = 0;
    },
    close() { this.flush(); fs.closeSync(fd); return total; },
  };
}

function raster(file, { width, height, linesPerUnit, seed }) {
  const rand = rng(seed);
  const w = writer(file);
  const pitch = 1 / linesPerUnit;
  const cols = Math.round(width * linesPerUnit);
  const rows = Math.round(height * linesPerUnit);
  w.line('# {"offset":{"x":0,"y":0},"start":{"x":0,"y":0},"size":{"w":' + width + ',"h":' + height + '},"powerFactor":1}');
  w.line('G90');
  w.line('M3 S0 F6000');
  for (let r = 0; r < rows; r++) {
    const y = (r * pitch).toFixed(3);
    const forward = r % 2 === 0;
    w.line(`G0 X${forward ? '0' : (cols * pitch).toFixed(3)} Y${y} S0`);
    for (let i = 1; i <= cols; i++) {
      const c = forward ? i : cols - i;
      // A smooth picture plus grain: neighbouring pixels differ like a photo's.
      const v = 0.5 + 0.35 * Math.sin(c * 0.013 + r * 0.007) * Math.cos(r * 0.011) + 0.15 * (rand() - 0.5);
      const s = Math.max(0, Math.min(1000, Math.round(v * 1000)));
      w.line(`G1 X${(c * pitch).toFixed(3)} S${s}`);
    }
  }
  w.line('M5');
  return w.close();
}

function vector(file, { shapes, points, seed }) {
  const rand = rng(seed);
  const w = writer(file);
  w.line('G90');
  w.line('M3 S1000');
  for (let k = 0; k < shapes; k++) {
    const cx = rand() * 300;
    const cy = rand() * 200;
    const radius = 1 + rand() * 10;
    const pts = [];
    for (let i = 0; i < points; i++) {
      const a = (i / points) * 2 * Math.PI;
      const rr = radius * (0.7 + 0.3 * rand());
      pts.push([cx + rr * Math.cos(a), cy + rr * Math.sin(a)]);
    }
    w.line(`G0 X${pts[0][0].toFixed(4)} Y${pts[0][1].toFixed(4)}`);
    for (let i = 1; i <= points; i++) {
      const [x, y] = pts[i % points];
      w.line(`G1 X${x.toFixed(4)} Y${y.toFixed(4)} S${800 + (k % 200)} F1500`);
    }
  }
  w.line('M5');
  return w.close();
}

function dots(file, { cols, rows, seed }) {
  const rand = rng(seed);
  const w = writer(file);
  w.line('G90');
  w.line('M3 S0 F3000');
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < cols; c++) {
      w.line(`G0 X${(c * 0.5).toFixed(1)} Y${(r * 0.5).toFixed(1)}`);
      w.line(`G25 X${(c * 0.5).toFixed(1)} Y${(r * 0.5).toFixed(1)} S${Math.round(rand() * 1000)}`);
    }
  }
  return w.close();
}

const jobs = {
  raster: { make: raster, args: { width: 100, height: 100, linesPerUnit: 10, seed: 1 } },
  vector: { make: vector, args: { shapes: 20000, points: 50, seed: 2 } },
  dots: { make: dots, args: { cols: 700, rows: 700, seed: 3 } },
  huge: { make: raster, args: { width: 350, height: 350, linesPerUnit: 20, seed: 4 }, big: true },
};

// Bump when the text a generator writes changes, so cached jobs are rewritten.
const formatVersion = 2;

function generate({ big = false, dir = path.join(__dirname, 'jobs') } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const made = {};
  for (const [name, job] of Object.entries(jobs)) {
    if (job.big && !big) continue;
    const file = path.join(dir, `${name}.gcode`);
    const marker = `${file}.v${formatVersion}.${JSON.stringify(job.args).replace(/[^a-z0-9]/gi, '')}.ok`;
    if (!fs.existsSync(file) || !fs.existsSync(marker)) {
      process.stderr.write(`generating ${file} ... `);
      const bytes = job.make(file, job.args);
      fs.writeFileSync(marker, String(bytes));
      process.stderr.write(`${(bytes / 1e6).toFixed(1)} MB\n`);
    }
    made[name] = file;
  }
  return made;
}

module.exports = { generate };

if (require.main === module) {
  const args = process.argv.slice(2);
  const outIndex = args.indexOf('--out');
  generate({ big: args.includes('--big'), dir: outIndex >= 0 ? args[outIndex + 1] : undefined });
}
