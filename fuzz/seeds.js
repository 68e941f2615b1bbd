#!/usr/bin/env node
// Writes the seed inputs of one fuzz target into a folder, cut from the
// sample jobs in examples/ and the third-party files in ../shared/corpus/
// (when that folder exists), plus a few texts of our own for what those
// files never hold (JSON headers, odd numbers). The planner's seeds are
// binary move lists of our own (see fuzz/plannerFuzz.cpp).
//
//   node fuzz/seeds.js TARGET FOLDER      TARGET: tokenizer, interpreter, header, job, planner
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const [target, out] = process.argv.slice(2);
const targets = ['tokenizer', 'interpreter', 'header', 'job', 'planner'];
if (!targets.includes(target) || !out) {
  console.error(`usage: node fuzz/seeds.js ${targets.join('|')} FOLDER`);
  process.exit(2);
}

function jobFiles() {
  const folders = [path.join(root, 'examples'), path.join(root, '..', 'shared', 'corpus')];
  const files = [];
  for (const folder of folders) {
    if (!fs.existsSync(folder)) continue;
    for (const name of fs.readdirSync(folder).sort()) {
      const file = path.join(folder, name);
      if (name.endsWith('.md') || !fs.statSync(file).isFile()) continue;
      files.push(file);
    }
  }
  return files;
}

// Up to `count` pieces of about `bytes` bytes each, cut at line feeds and
// spread evenly over the file, the first one from its start.
function chunks(data, bytes, count) {
  if (data.length <= bytes) return [data];
  const pieces = [];
  const step = Math.max(bytes, Math.floor(data.length / count));
  for (let at = 0; at < data.length && pieces.length < count; at += step) {
    const start = at === 0 ? 0 : data.indexOf(10, at) + 1;
    if (at > 0 && start === 0) break;  // no line feed after `at`
    let end = Math.min(data.length, start + bytes);
    const lastFeed = data.lastIndexOf(10, end - 1);
    if (lastFeed > start && end < data.length) end = lastFeed + 1;
    pieces.push(data.subarray(start, end));
  }
  return pieces;
}

function distinctLines(data, limit, keep) {
  const seen = new Set();
  const lines = [];
  for (const line of data.toString('latin1').split('\n')) {
    if (lines.length >= limit) break;
    const text = line.slice(0, 4096);
    if (text.length === 0 || seen.has(text) || !keep(text)) continue;
    seen.add(text);
    lines.push(Buffer.from(text, 'latin1'));
  }
  return lines;
}

const ownLines = [
  'G1 X10 E5', 'G1 X1e999 Ynan S500', 'G1 X-1e300 Y1e300 S-0', 'G92 X0x1p3 Y-inf', 'G1 X1 0 Y.5 F+1.e3',
  'M3 S1500 F1200', 'G25 S1', 'G1 V-1 U5', 'G256', 'G99999999999 X1', 'g1x10y-5.5', ' ', '\t', 'G1 X10\t',
  '; move to start', 'N10 G1 X5', 'T1', 'G2 X10 Y5 I3 J4 R5', 'G1 X' + '9'.repeat(400),
];
// The standard dialect's commands beyond moves, for the job target, which
// reads a seed in that dialect when bit 4 of its size is set.
const ownLanguage = [
  'G10 L2 P2 X5 Y5', 'G55', 'G92 X1 Z2', 'G0 X3', 'G92.1', 'G53 G0 X0', 'G28 X3 Y1', 'G28.1', 'G30', 'G30.1',
  'G10 L20 P0 X0 Z0', 'G54', 'G98 G81 X2 Y2 Z-1 R1 F300 S400', 'X4 L3', 'G91 G99 G83 X1 Z-2 R0 Q0.5 L2', 'G90',
  'G73 X6 Z-3 R1 Q1', 'G82 X7 P0.1', 'G85 X8', 'G89 X9 P0.2', 'G80', 'X1 Y1', 'M300 S30', 'G1 X5 Y5', 'M300 S50',
  'G1 X1', 'M106 S255', 'M107', 'G5 X1 I1 J1', 'G1 X#1', 'G1 Y[1]', 'O100', 'G4 P100', 'M2', 'G1 X50',
];
const ownHeaders = [
  '# {"offset":{"x":12.5,"y":8.0},"start":{"x":0,"y":0},"size":{"w":40,"h":30},"density":10,"powerFactor":1}',
  '# {"rm":2,"keys":["u","y"]}', '# {"keys":["y","x"]}', '# {"type":"knife","action":"start"}',
  '# {"type":"knife","action":"end"}', '# {"size":{"w":100.9,"h":true}}', '# {"density":2147483647}',
  '# {"rm":0,"powerFactor":-1}', '# {"offset":{"x":1e300,"y":-1e999}}', '#{"size":{"w":-3,"h":4294967296}}',
  '# {"rm":"2","offset":[1,2],"keys":[1,"x"],"size":{"w":1}}', '# {"a":{"b":[[[[{}]]]]}}', '#', '#{}',
];

// Planner input: a machine byte (and settings), then 5 bytes per operation:
// kind (0-3 work, 4 rapid, 5 stop, 6 dwell, 7 set position; bits 3-4 the
// coordinate scale, bits 5-7 the feed) and x, y as little-endian int16.
function plannerSeeds() {
  const op = (kind, x, y) => {
    const b = Buffer.alloc(5);
    b[0] = kind;
    b.writeInt16LE(Math.round(x), 1);
    b.writeInt16LE(Math.round(y), 3);
    return b;
  };
  const work = 0x10 | 0x20;  // scale 0.1 mm, F6000
  const rapid = 0x10 | 4;
  const raster = [Buffer.from([0])];
  for (let row = 0; row < 18; row++) {
    raster.push(op(rapid, row % 2 ? 400 : 0, row));
    for (let i = 1; i <= 40; i++) raster.push(op(work, row % 2 ? 400 - i * 10 : i * 10, row));
  }
  raster.push(op(5, 0, 0));
  const square = [Buffer.from([0]), op(0x10, 100, 0), op(0x10, 100, 100), op(0x10, 0, 100), op(0x10, 0, 0),
    op(0x10 | 6, 15, 0), op(0x10 | 7, 500, 500), op(0x10, 600, 500)];
  const circle = [Buffer.from([1, 0x80, 0xc0, 0xff, 0xc8, 0x40, 0xb0, 0x40, 0xb0, 0x00, 0x30, 0x20, 0x80, 16])];
  for (let i = 0; i <= 158; i++) {
    const a = (2 * Math.PI * i) / 158;
    circle.push(op(0x08, 800 * Math.cos(a), 800 * Math.sin(a)));
  }
  const odd = [Buffer.from([1, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 2]), op(0x38, 1, 1), op(0xff, -1, 0),
    op(0x40, 5, 5), op(0x80, 5, 5), op(0xa0, 32767, -32768), op(0x30, 7, 7), op(0xe0, 1, 0)];
  return [raster, square, circle, odd].map((parts) => Buffer.concat(parts));
}

const files = jobFiles();
const seeds = [];
if (target === 'planner') {
  seeds.push(...plannerSeeds());
} else if (target === 'tokenizer') {
  for (const file of files) seeds.push(...distinctLines(fs.readFileSync(file), 40, (l) => l[0] !== '#'));
  seeds.push(...ownLines.map((l) => Buffer.from(l, 'latin1')));
} else if (target === 'header') {
  for (const file of files) seeds.push(...distinctLines(fs.readFileSync(file), 40, (l) => l[0] === '#'));
  seeds.push(...ownHeaders.map((l) => Buffer.from(l, 'latin1')));
} else if (target === 'interpreter') {
  // The first byte holds the settings; vary it over the seeds.
  let n = 0;
  const withSettings = (piece) => Buffer.concat([Buffer.from([(n++ * 37) & 0xff]), piece]);
  for (const file of files) {
    for (const piece of chunks(fs.readFileSync(file), 2048, 6)) seeds.push(withSettings(piece));
  }
  seeds.push(withSettings(Buffer.from(`G90\n${ownHeaders[0]}\n${ownLines.join('\n')}\n`, 'latin1')));
} else {
  for (const file of files) seeds.push(...chunks(fs.readFileSync(file), 8192, 4));
  seeds.push(Buffer.from(`${ownHeaders.join('\n')}\nG90\nG0 X0 Y0\nG1 X10 Y5 S500\n${ownLines.join('\n')}`, 'latin1'));
  // Padded to sizes that pick the standard dialect, in either time model.
  for (const firmware of [0, 1]) {
    let text = `${ownLanguage.join('\n')}\n;`;
    while (((text.length >> 4) & 1) !== 1 || ((text.length >> 5) & 1) !== firmware) text += 'x';
    seeds.push(Buffer.from(text, 'latin1'));
  }
}

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
seeds.forEach((seed, i) => fs.writeFileSync(path.join(out, `seed-${String(i).padStart(5, '0')}`), seed));
console.log(`fuzz: ${seeds.length} seeds for ${target}${target === 'planner' ? '' : ` from ${files.length} files`}`);
