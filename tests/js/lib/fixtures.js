'use strict';
// Small helpers for the add-on tests: job files in a fresh temporary folder,
// the add-on in a child process (each test file runs in its own process, which
// suits the one process-wide job record), and PNG decoding.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { PNG } = require('pngjs');

const root = path.join(__dirname, '..', '..', '..');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gcode-test-'));
  if (t && t.after) t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeJob(dir, name, text) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, text);
  return file;
}

function readPng(file) {
  return PNG.sync.read(fs.readFileSync(file));
}

function pixel(png, c, r) {
  const i = (r * png.width + c) * 4;
  return Array.from(png.data.subarray(i, i + 4));
}

// Runs `source` (a function body using `gcode`) in a fresh node process.
function runIsolated(source, options = {}) {
  const script = `const gcode = require(${JSON.stringify(root)});\n${source}`;
  return spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', ...options });
}

module.exports = { root, tempDir, writeJob, readPng, pixel, runIsolated };
