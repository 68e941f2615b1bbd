// The package as users get it: `npm pack` makes a tarball with a prebuilt
// add-on for each supported Node release and only what a user needs;
// installed offline into a new project, it loads without compiling in each of
// those Node binaries and renders the sample job like the source build, and
// it builds from source on a machine without nlohmann/json's headers.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const gcode = require('../..');
const { root, tempDir, readPng } = require('./lib/fixtures');
const { runtimes } = require('../../scripts/node-runtimes');

// What a user of the package may get: the loader, typings, the tool, what a
// source build needs, the prebuild, and the notes.
const allowed = /^(package\.json|README\.md|LICENSE|CHANGELOG\.md|docs\/[\w-]+\.md|docs\/sample\.png|index\.m?js|index\.d\.m?ts|binding\.gyp|bin\/[^/]+|src\/.+|scripts\/[\w-]+\.js|prebuilds\/[\w-]+\/[\w.-]+\.node|deps\/lodepng\/lodepng\.[ch]|deps\/nlohmann-json\/nlohmann\/[\w/]+\.hpp)$/;

// npm with this run's npm settings left out (under `npm test` they would point
// the nested npm at this package), but the same cache and configuration files.
function npm(args, cwd) {
  const keep = new Set(['npm_config_cache', 'npm_config_userconfig', 'npm_config_globalconfig', 'npm_config_registry']);
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([key]) => !/^npm_/i.test(key) || keep.has(key.toLowerCase())));
  delete env.INIT_CWD;
  return spawnSync('npm', args, { cwd, env, encoding: 'utf8' });
}

const describe = (run) => `exit ${run.status}\n${run.stdout}\n${run.stderr}`;

// What a user does with the package, as an ES module run by one Node binary:
// named and default imports, readFile and save, readFileAsync and saveAsync.
const smoke = `
import { createRequire } from 'node:module';
import gcode, { readFile, readFileAsync, save } from 'gcode-preview-native';
const require = createRequire(import.meta.url);
const [sample, home, png, asyncPng] = process.argv.slice(2);
const loaded = require('node-gyp-build').resolve(home);
const summary = readFile(sample, 10, 0);
const code = save(png);
const asyncSummary = await readFileAsync(sample, 10, 0);
const asyncCode = await gcode.saveAsync(asyncPng);
const same = require('gcode-preview-native') === gcode;
console.log(JSON.stringify({ loaded, summary, code, asyncSummary, asyncCode, same }));
`;

function pack(dir) {
  // 1. The files npm would pack, copied to a scratch package: packing there
  // leaves this checkout's build/ alone and shows that they suffice to build.
  const dryRun = npm(['pack', '--dry-run', '--json', '--ignore-scripts'], root);
  assert.strictEqual(dryRun.status, 0, describe(dryRun));
  const listed = JSON.parse(dryRun.stdout)[0].files.map((f) => f.path)
    .filter((p) => !/^(prebuilds|deps)\//.test(p))  // made while packing
    .concat('scripts/node-runtimes.js');  // packing uses it; users do not
  const pkg = path.join(dir, 'pkg');
  for (const file of listed) {
    fs.mkdirSync(path.dirname(path.join(pkg, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(pkg, file));
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(pkg, 'node_modules'), 'dir');

  // 2. npm pack: its prepack step makes the prebuilds.
  const packed = npm(['pack', '--pack-destination', dir], pkg);
  assert.strictEqual(packed.status, 0, describe(packed));
  const tarballs = fs.readdirSync(dir).filter((f) => f.endsWith('.tgz'));
  assert.strictEqual(tarballs.length, 1, tarballs.join());
  assert.ok(!fs.existsSync(path.join(pkg, 'build')), 'packing built in the package folder');
  return path.join(dir, tarballs[0]);
}

function newApp(dir, name) {
  const app = path.join(dir, name);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }));
  return app;
}

const nodes = runtimes();

test('the packed tarball installs offline with its prebuilds and works in each supported Node', { timeout: 600000 }, async (t) => {
  const dir = tempDir(t);
  const tarball = pack(dir);
  const listing = spawnSync('tar', ['-tzf', tarball], { encoding: 'utf8' });
  assert.strictEqual(listing.status, 0, listing.stderr);
  const files = listing.stdout.trim().split('\n').map((f) => f.replace(/^package\//, ''));
  const prebuildOf = (abi) => `prebuilds/${process.platform}-${process.arch}/node.abi${abi}.glibc.node`;
  for (const needed of [...nodes.map((n) => prebuildOf(n.abi)), 'deps/lodepng/lodepng.c',
    'deps/nlohmann-json/nlohmann/json.hpp', 'index.js', 'index.mjs', 'index.d.ts', 'index.d.mts',
    'bin/gcode-preview', 'docs/electron.md', 'binding.gyp', 'src/core-sources.txt', 'scripts/build.js', 'LICENSE', 'README.md',
    'CHANGELOG.md']) {
    assert.ok(files.includes(needed), `${needed} is not in the tarball`);
  }
  assert.deepStrictEqual(files.filter((f) => !allowed.test(f)), [], 'files a user does not need');

  // 3. Installed offline into a new project: the install step finds a prebuild.
  const app = newApp(dir, 'app');
  const installed = npm(['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts', tarball], app);
  assert.strictEqual(installed.status, 0, describe(installed));
  assert.match(installed.stdout, new RegExp(`gcode: using the prebuilt add-on ${prebuildOf(process.versions.modules).replace(/\./g, '\\.')}`));
  const home = path.join(app, 'node_modules', 'gcode-preview-native');
  assert.ok(!fs.existsSync(path.join(home, 'build')), 'the install compiled the add-on');
  assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'lodepng')), 'lodepng (and its own binding) was installed');
  fs.writeFileSync(path.join(app, 'smoke.mjs'), smoke);

  // 4. Each Node loads its own prebuild and renders the sample job as this
  // checkout's build does, through the library and through the tool.
  const sample = path.join(root, 'examples', 'sample.gcode');
  const expected = gcode.readFile(sample, 10, 0);
  const ownPng = path.join(dir, 'own.png');
  assert.strictEqual(gcode.save(ownPng), 0);
  const ours = readPng(ownPng);
  for (const runtime of nodes) {
    await t.test(`Node ${runtime.version}`, () => {
      const png = path.join(app, `sample-${runtime.major}.png`);
      const asyncPng = path.join(app, `async-${runtime.major}.png`);
      const run = spawnSync(runtime.node, ['smoke.mjs', sample, home, png, asyncPng], { cwd: app, encoding: 'utf8' });
      assert.strictEqual(run.status, 0, describe(run));
      const result = JSON.parse(run.stdout.trim().split('\n').pop());
      assert.deepStrictEqual(result, { loaded: path.join(home, prebuildOf(runtime.abi)), summary: expected, code: 0,
        asyncSummary: expected, asyncCode: 0, same: true });
      for (const file of [png, asyncPng]) {
        const theirs = readPng(file);
        assert.deepStrictEqual([theirs.width, theirs.height], [ours.width, ours.height]);
        assert.ok(theirs.data.equals(ours.data), `the picture ${path.basename(file)} differs`);
      }
      const tool = spawnSync(runtime.node, [path.join(home, 'bin', 'gcode-preview'), sample, '--out',
        path.join(app, `tool-${runtime.major}.png`)], { cwd: app, encoding: 'utf8' });
      assert.strictEqual(tool.status, 0, describe(tool));
      assert.strictEqual(tool.stdout.trim(), expected);
    });
  }

  // 5. Built from source where nlohmann/json is not installed: the package
  // carries its headers. The system's are hidden in a mount namespace of
  // this process's own (root only).
  const canHide = process.getuid && process.getuid() === 0 && fs.existsSync('/usr/include/nlohmann') &&
    spawnSync('unshare', ['-m', 'true']).status === 0;
  await t.test('from source without the system nlohmann/json', { skip: !canHide && 'needs root and unshare' }, () => {
    const srcApp = newApp(dir, 'source-app');
    const env = Object.fromEntries(Object.entries(process.env).filter(([key]) => !/^npm_/i.test(key) ||
      /^npm_config_(cache|userconfig|globalconfig|registry)$/i.test(key)));
    const script = 'mount -t tmpfs none /usr/include/nlohmann && ' +
      'test ! -e /usr/include/nlohmann/json.hpp && ' +
      `npm install --offline --no-audit --no-fund --foreground-scripts --build-from-source "${tarball}"`;
    const built = spawnSync('unshare', ['-m', 'sh', '-c', script], { cwd: srcApp, env, encoding: 'utf8' });
    assert.strictEqual(built.status, 0, describe(built));
    const srcHome = path.join(srcApp, 'node_modules', 'gcode-preview-native');
    const addon = path.join(srcHome, 'build', 'Release', 'gcode.node');
    assert.ok(fs.existsSync(addon), 'no source build');
    const run = spawnSync(process.execPath, ['-e', `
      const gcode = require('gcode-preview-native');
      console.log(JSON.stringify([require.resolve('node-gyp-build') && require('node-gyp-build').resolve(${JSON.stringify(srcHome)}),
        gcode.readFile(${JSON.stringify(sample)}, 10, 0)]));`], { cwd: srcApp, encoding: 'utf8' });
    assert.strictEqual(run.status, 0, describe(run));
    assert.deepStrictEqual(JSON.parse(run.stdout.trim().split('\n').pop()), [addon, expected]);
  });
});

test('the ES module re-exports every function of the add-on by name, and the add-on as default', async () => {
  const esm = await import(path.join(root, 'index.mjs'));
  const names = Object.keys(gcode).sort();
  assert.deepStrictEqual(Object.keys(esm).filter((k) => k !== 'default').sort(), names);
  assert.strictEqual(esm.default, gcode);
  for (const name of names) assert.strictEqual(esm[name], gcode[name], name);
});
