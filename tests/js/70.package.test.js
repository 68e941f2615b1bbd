// The package as users get it: `npm pack` makes a tarball with the prebuilt
// add-on and only what a user needs; installed offline into a new project, it
// loads without compiling and renders the sample job like the source build.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const gcode = require('../..');
const { root, tempDir, readPng } = require('./lib/fixtures');

// What a user of the package may get: the loader, typings, the tool, what a
// source build needs, the prebuild, and the notes.
const allowed = /^(package\.json|README\.md|LICENSE|CHANGELOG\.md|index\.js|index\.d\.ts|binding\.gyp|bin\/[^/]+|src\/.+|scripts\/[\w-]+\.js|prebuilds\/[\w-]+\/[\w.-]+\.node|deps\/lodepng\/lodepng\.[ch])$/;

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

test('the packed tarball installs offline with its prebuild and renders the sample job', { timeout: 240000 }, (t) => {
  const dir = tempDir(t);

  // 1. The files npm would pack, copied to a scratch package: packing there
  // leaves this checkout's build/ alone and shows that they suffice to build.
  const dryRun = npm(['pack', '--dry-run', '--json', '--ignore-scripts'], root);
  assert.strictEqual(dryRun.status, 0, describe(dryRun));
  const listed = JSON.parse(dryRun.stdout)[0].files.map((f) => f.path)
    .filter((p) => !/^(prebuilds|deps)\//.test(p));  // made while packing
  const pkg = path.join(dir, 'pkg');
  for (const file of listed) {
    fs.mkdirSync(path.dirname(path.join(pkg, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(pkg, file));
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(pkg, 'node_modules'), 'dir');

  // 2. npm pack: its prepack step makes the prebuild.
  const packed = npm(['pack', '--pack-destination', dir], pkg);
  assert.strictEqual(packed.status, 0, describe(packed));
  const tarballs = fs.readdirSync(dir).filter((f) => f.endsWith('.tgz'));
  assert.strictEqual(tarballs.length, 1, tarballs.join());
  const tarball = path.join(dir, tarballs[0]);
  const listing = spawnSync('tar', ['-tzf', tarball], { encoding: 'utf8' });
  assert.strictEqual(listing.status, 0, listing.stderr);
  const files = listing.stdout.trim().split('\n').map((f) => f.replace(/^package\//, ''));
  const prebuild = `prebuilds/${process.platform}-${process.arch}/node.abi${process.versions.modules}.node`;
  for (const needed of [prebuild, 'deps/lodepng/lodepng.c', 'index.js', 'index.d.ts', 'bin/gcode-preview',
    'binding.gyp', 'src/core-sources.txt', 'scripts/build.js', 'LICENSE', 'README.md', 'CHANGELOG.md']) {
    assert.ok(files.includes(needed), `${needed} is not in the tarball`);
  }
  assert.deepStrictEqual(files.filter((f) => !allowed.test(f)), [], 'files a user does not need');
  assert.ok(!fs.existsSync(path.join(pkg, 'build')), 'packing built in the package folder');

  // 3. Installed offline into a new project: the install step finds the prebuild.
  const app = path.join(dir, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  const installed = npm(['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts', tarball], app);
  assert.strictEqual(installed.status, 0, describe(installed));
  assert.match(installed.stdout, new RegExp(`gcode: using the prebuilt add-on ${prebuild.replace(/\./g, '\\.')}`));
  const home = path.join(app, 'node_modules', 'gcode-preview-native');
  assert.ok(!fs.existsSync(path.join(home, 'build')), 'the install compiled the add-on');
  assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'lodepng')), 'lodepng (and its own binding) was installed');

  // 4. The installed package renders the sample job as this checkout's build does.
  const sample = path.join(root, 'examples', 'sample.gcode');
  const png = path.join(app, 'sample.png');
  const run = spawnSync(process.execPath, ['-e', `
    const gcode = require('gcode-preview-native');
    const loaded = require('node-gyp-build').resolve(${JSON.stringify(home)});
    console.log(JSON.stringify({ loaded, summary: gcode.readFile(${JSON.stringify(sample)}, 10, 0),
      code: gcode.save(${JSON.stringify(png)}) }));`], { cwd: app, encoding: 'utf8' });
  assert.strictEqual(run.status, 0, describe(run));
  const result = JSON.parse(run.stdout.trim().split('\n').pop());
  assert.strictEqual(result.loaded, path.join(home, prebuild));
  const ownPng = path.join(dir, 'own.png');
  assert.strictEqual(result.summary, gcode.readFile(sample, 10, 0));
  assert.strictEqual(result.code, 0);
  assert.strictEqual(gcode.save(ownPng), 0);
  const [theirs, ours] = [readPng(png), readPng(ownPng)];
  assert.deepStrictEqual([theirs.width, theirs.height], [ours.width, ours.height]);
  assert.ok(theirs.data.equals(ours.data), 'the pictures differ');

  // 5. And so does its command-line tool.
  const bin = path.join(app, 'node_modules', '.bin', 'gcode-preview');
  const tool = spawnSync(bin, [sample, '--out', path.join(app, 'tool.png')], { cwd: app, encoding: 'utf8' });
  assert.strictEqual(tool.status, 0, describe(tool));
  assert.strictEqual(tool.stdout.trim(), result.summary);
});
