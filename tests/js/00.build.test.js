// The add-on as built: it loads into this Node through the package root, and
// its module record carries the ABI version the build was asked for.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const addonPath = path.join(root, 'build', 'Release', 'gcode.node');

test('the default build loads into this Node through the package root', () => {
  const exports = require(root);
  assert.strictEqual(exports, require(addonPath));
  assert.strictEqual(typeof exports.buildVersion, 'function');
  assert.strictEqual(exports.buildVersion(), 27);
});

// Builds a copy of the add-on in a temporary folder, so build/ stays the default build.
function buildCopy(buildArgs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gcode-build-'));
  for (const entry of ['binding.gyp', 'package.json', 'src', 'scripts']) {
    fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'), 'dir');
  const built = spawnSync(process.execPath, [path.join(dir, 'scripts', 'build.js'), ...buildArgs], {
    cwd: dir, encoding: 'utf8',
  });
  return { dir, built };
}

test('a build for ABI 109 is refused by this Node with its own message', (t) => {
  const { dir, built } = buildCopy(['--abi=109']);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  assert.strictEqual(built.status, 0, `build failed:\n${built.stdout}\n${built.stderr}`);

  const lib = path.join(dir, 'build', 'Release', 'gcode.node');
  // In a child process, so whatever a refused library leaves behind stays out of this one.
  const probe = spawnSync(process.execPath, ['-e', `
    try { process.dlopen({ exports: {} }, ${JSON.stringify(lib)}); console.log('loaded'); }
    catch (e) { console.log(e.message); }`], { encoding: 'utf8' });
  assert.strictEqual(probe.status, 0, probe.stderr);
  assert.match(probe.stdout, /was compiled against a different Node\.js version using\s+NODE_MODULE_VERSION 109\./);
  assert.match(probe.stdout, new RegExp(`requires\\s+NODE_MODULE_VERSION ${process.versions.modules}\\.`));
});
