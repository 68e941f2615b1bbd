// Checks that every include between the folders of src/ goes down the layers
// (a folder includes only itself and the folders listed before it), which
// also rules out cycles. Exits non-zero and names each include that goes up.
'use strict';
const fs = require('fs');
const path = require('path');

const layers = ['base', 'parallel', 'lines', 'motion', 'raster', 'interp', 'export', 'job', 'gcode'];
const src = path.join(__dirname, '..', 'src');
const problems = [];
for (const folder of fs.readdirSync(src)) {
  const dir = path.join(src, folder);
  if (!fs.statSync(dir).isDirectory()) continue;
  const level = layers.indexOf(folder);
  if (level < 0) {
    problems.push(`src/${folder}/ is in no layer: add it to scripts/check-layers.js`);
    continue;
  }
  for (const name of fs.readdirSync(dir)) {
    if (!/\.(h|cpp)$/.test(name)) continue;
    const lines = fs.readFileSync(path.join(dir, name), 'utf8').split('\n');
    lines.forEach((line, i) => {
      const m = /^\s*#\s*include\s+"([^/"]+)\/[^"]+"/.exec(line);
      if (!m) return;
      const target = layers.indexOf(m[1]);
      if (target < 0 || target > level) {
        problems.push(`src/${folder}/${name}:${i + 1}: ${line.trim()} (${folder} may include only ${layers.slice(0, level + 1).join(', ')})`);
      }
    });
  }
}
if (problems.length > 0) {
  for (const p of problems) console.error(p);
  process.exit(1);
}
console.log(`layers: ${layers.join(' < ')}: no include goes up`);
