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
function buildCopy(buildArgs, env = process.env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gcode-build-'));
  for (const entry of ['binding.gyp', 'package.json', 'src', 'scripts']) {
    fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'), 'dir');
  const built = spawnSync(process.execPath, [path.join(dir, 'scripts', 'build.js'), ...buildArgs], {
    cwd: dir, encoding: 'utf8', env,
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

// Headers that are not the asked host's are refused before anything is
// compiled, with a message naming both: node-gyp itself would take an
// npm_config_nodedir over the target and build for the wrong host.
test('a build whose headers are not those of the host asked for fails and says why', (t) => {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  if (!fs.existsSync(path.join(prefix, 'include', 'node', 'node_version.h'))) return t.skip('no local headers');
  const own = `Node ${process.versions.node}, NODE_MODULE_VERSION ${process.versions.modules}`;
  const cases = [
    { env: { npm_config_runtime: 'electron', npm_config_target: '21.4.4', npm_config_nodedir: prefix }, args: [],
      message: `asked for Electron 21.4.4 (ABI 109), but the build used the headers in ${prefix} (${own})` },
    { env: {}, args: ['--target=18.20.8', `--nodedir=${prefix}`],
      message: `asked for Node 18.20.8, but the build used the headers in ${prefix} (${own})` },
    { env: {}, args: [`--target=${process.versions.node}`, `--nodedir=${prefix}`, '--abi=109'],
      message: `asked for Node ${process.versions.node}, but the build used the headers in ${prefix} (${own}) with --abi=109` },
  ];
  for (const { env, args, message } of cases) {
    const { dir, built } = buildCopy(args, { ...process.env, ...env });
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    assert.strictEqual(built.status, 1, `${args} ${JSON.stringify(env)}:\n${built.stdout}\n${built.stderr}`);
    assert.ok(built.stderr.includes(`gcode: ${message}.`), built.stderr);
    assert.ok(!fs.existsSync(path.join(dir, 'build')), 'it compiled first');
  }
});
