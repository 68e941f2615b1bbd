// The package as users get it: `npm pack` makes a tarball with a Node-API
// prebuild per platform and only what a user needs; installed offline into a
// new project, it loads without compiling and renders the sample job like
// the source build in each runtime the prebuilds are made for: Node 18, 20,
// 22 and 24 here and in a Debian 11 root, Linux arm64 under qemu, Windows
// under Wine. It installs under an npmrc nodedir of another Node, and builds
// from source on a machine without nlohmann/json's headers.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const gcode = require('../..');
const { root, tempDir, readPng } = require('./lib/fixtures');
const { runtimes, fetchRuntime, MAJORS } = require('../../scripts/node-runtimes');
const { debianRoot, testRuntime } = require('../../scripts/prebuilds');

// What a user of the package may get: the loader, typings, the tool, what a
// source build needs, the prebuild, and the notes.
const allowed = /^(package\.json|README\.md|LICENSE|CHANGELOG\.md|docs\/[\w-]+\.md|docs\/sample\.png|index\.m?js|index\.d\.m?ts|binding\.gyp|bin\/[^/]+|src\/.+|scripts\/[\w-]+\.js|prebuilds\/(linux-x64|linux-arm64|win32-x64)\/node\.napi(\.glibc)?\.node|deps\/lodepng\/lodepng\.[ch]|deps\/nlohmann-json\/nlohmann\/[\w/]+\.hpp)$/;

// The environment of what the package's user runs: this run's npm settings
// left out (under `npm test` they would point the nested npm at this
// package), but the same cache and configuration files; and no GCODE_ADDON,
// which picks this checkout's binding.
function userEnv(extra = {}) {
  const keep = new Set(['npm_config_cache', 'npm_config_userconfig', 'npm_config_globalconfig', 'npm_config_registry']);
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([key]) => !/^npm_/i.test(key) || keep.has(key.toLowerCase())));
  delete env.INIT_CWD;
  delete env.GCODE_ADDON;
  return { ...env, ...extra };
}

function npm(args, cwd, extra) {
  return spawnSync('npm', args, { cwd, env: userEnv(extra), encoding: 'utf8' });
}

const describe = (run) => `exit ${run.status}\n${run.stdout}\n${run.stderr}`;

// What a user does with the package, as an ES module run by one Node binary:
// named and default imports, readFile and save, readFileAsync and saveAsync
// (over an existing file), and which add-on file was loaded.
const smoke = `
import { createRequire } from 'node:module';
import { writeFileSync, readFileSync } from 'node:fs';
import gcode, { readFile, readFileAsync, save } from 'gcode-preview-native';
const require = createRequire(import.meta.url);
const [sample, png, asyncPng] = process.argv.slice(2);
const loaded = Object.keys(require.cache).find((file) => file.endsWith('.node'));
const summary = readFile(sample, 10, 0);
const code = save(png);
writeFileSync(asyncPng, 'an older file, replaced whole');
const asyncSummary = await readFileAsync(sample, 10, 0);
const asyncCode = await gcode.saveAsync(asyncPng);
const same = require('gcode-preview-native') === gcode;
console.log(JSON.stringify({ platform: process.platform, arch: process.arch, loaded, summary, code, asyncSummary,
  asyncCode, same }));
`;

function pack(dir) {
  // 1. The files npm would pack, copied to a scratch package: packing there
  // leaves this checkout's build/ alone and shows that they suffice to build.
  const dryRun = npm(['pack', '--dry-run', '--json', '--ignore-scripts'], root);
  assert.strictEqual(dryRun.status, 0, describe(dryRun));
  const listed = JSON.parse(dryRun.stdout)[0].files.map((f) => f.path)
    .filter((p) => !/^(prebuilds|deps)\//.test(p))  // made while packing
    .concat('scripts/node-runtimes.js', 'scripts/prebuilds.js');  // packing uses them; users do not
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
const PREBUILDS = ['prebuilds/linux-x64/node.napi.glibc.node', 'prebuilds/linux-arm64/node.napi.glibc.node',
  'prebuilds/win32-x64/node.napi.node'];

// The smoke run's result, checked against this checkout's build: the
// prebuild named `prebuild` loaded, the same summary, and the same pixels.
function checkSmoke(run, { prebuild, files, expected, ours }) {
  assert.strictEqual(run.status, 0, describe(run));
  const result = JSON.parse(run.stdout.trim().split('\n').pop());
  assert.ok(result.loaded.replace(/\\/g, '/').endsWith(`node_modules/gcode-preview-native/${prebuild}`), result.loaded);
  assert.deepStrictEqual({ ...result, loaded: undefined, platform: undefined, arch: undefined },
    { loaded: undefined, platform: undefined, arch: undefined, summary: expected, code: 0, asyncSummary: expected,
      asyncCode: 0, same: true });
  for (const file of files) {
    const theirs = readPng(file);
    assert.deepStrictEqual([theirs.width, theirs.height], [ours.width, ours.height]);
    assert.ok(theirs.data.equals(ours.data), `the picture ${path.basename(file)} differs`);
  }
  return result;
}

test('the packed tarball installs offline with its prebuilds and works in each supported runtime', { timeout: 1200000 }, async (t) => {
  const dir = tempDir(t);
  const tarball = pack(dir);
  const listing = spawnSync('tar', ['-tzf', tarball], { encoding: 'utf8' });
  assert.strictEqual(listing.status, 0, listing.stderr);
  const files = listing.stdout.trim().split('\n').map((f) => f.replace(/^package\//, ''));
  for (const needed of [...PREBUILDS, 'deps/lodepng/lodepng.c',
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
  assert.match(installed.stdout, /gcode: using the prebuilt add-on prebuilds\/linux-x64\/node\.napi\.glibc\.node/);
  const home = path.join(app, 'node_modules', 'gcode-preview-native');
  assert.ok(!fs.existsSync(path.join(home, 'build')), 'the install compiled the add-on');
  assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'lodepng')), 'lodepng (and its own binding) was installed');
  fs.writeFileSync(path.join(app, 'smoke.mjs'), smoke);

  // 4. The prebuild in each runtime renders the sample job as this
  // checkout's build does: through the library, and on the host through the tool.
  const sample = path.join(app, 'sample.gcode');
  fs.copyFileSync(path.join(root, 'examples', 'sample.gcode'), sample);
  const expected = gcode.readFile(sample, 10, 0);
  const ownPng = path.join(dir, 'own.png');
  assert.strictEqual(gcode.save(ownPng), 0);
  const ours = readPng(ownPng);
  const pngs = (name) => [path.join(app, `${name}.png`), path.join(app, `${name}-async.png`)];
  for (const runtime of nodes) {
    await t.test(`Node ${runtime.version}`, () => {
      const out = pngs(`node-${runtime.major}`);
      const run = spawnSync(runtime.node, ['smoke.mjs', sample, ...out], { cwd: app, encoding: 'utf8', env: userEnv() });
      checkSmoke(run, { prebuild: PREBUILDS[0], files: out, expected, ours });
      const tool = spawnSync(runtime.node, [path.join(home, 'bin', 'gcode-preview'), sample, '--out',
        path.join(app, `tool-${runtime.major}.png`)], { cwd: app, encoding: 'utf8', env: userEnv() });
      assert.strictEqual(tool.status, 0, describe(tool));
      assert.strictEqual(tool.stdout.trim(), expected);
    });
  }

  // In a Debian 11 root (glibc 2.31), with each Node of the registry, in a
  // mount namespace of its own that sees the project at the same path.
  const canChroot = process.getuid && process.getuid() === 0 && spawnSync('unshare', ['-m', 'true']).status === 0;
  await t.test('in a Debian 11 root', { skip: !canChroot && 'needs root and unshare' }, async (tt) => {
    const debian = debianRoot('amd64');
    for (const major of MAJORS) {
      const runtime = fetchRuntime(major);
      await tt.test(`Node ${runtime.version}`, () => {
        const out = pngs(`debian11-${major}`);
        const script = [
          `mkdir -p "${debian}${dir}" "${debian}/opt/node"`,
          `mount --bind "${dir}" "${debian}${dir}"`,
          `mount --bind "${runtime.prefix}" "${debian}/opt/node"`,
          `mount -t proc proc "${debian}/proc"`,
          `mount --rbind /dev "${debian}/dev"`,
          `exec chroot "${debian}" /bin/sh -c 'cd "${app}" && exec /opt/node/bin/node smoke.mjs "$@"' sh "$@"`,
        ].join(' && ');
        const run = spawnSync('unshare', ['-m', 'sh', '-c', script, 'sh', sample, ...out],
          { encoding: 'utf8', env: userEnv() });
        checkSmoke(run, { prebuild: PREBUILDS[0], files: out, expected, ours });
      });
    }
  });

  // Linux arm64 under qemu-user, with the root's C library.
  await t.test('linux-arm64 under qemu', () => {
    const runtime = testRuntime('linux-arm64');
    const out = pngs('arm64');
    const run = spawnSync(runtime.command, [...runtime.prefixArgs, 'smoke.mjs', sample, ...out],
      { cwd: app, encoding: 'utf8', env: userEnv() });
    const result = checkSmoke(run, { prebuild: PREBUILDS[1], files: out, expected, ours });
    assert.strictEqual(result.arch, 'arm64');
  });

  // Windows under Wine: the smoke run (whose saveAsync replaces an existing
  // file), then the file functions' Windows paths: errors, a name beyond
  // ASCII, and save over a file, into a missing folder, onto a folder.
  await t.test('win32-x64 under Wine', () => {
    const runtime = testRuntime('win32-x64');
    const win = (file) => `Z:${file.replace(/\//g, '\\')}`;
    const wine = (args) => {
      // Node's node.exe runs under Wine when its standard output and error are files.
      const logs = ['wine.out', 'wine.err'].map((name) => path.join(dir, name));
      const fds = logs.map((log) => fs.openSync(log, 'w'));
      const ran = spawnSync(runtime.command, [...runtime.prefixArgs, ...args], {
        cwd: app, encoding: 'utf8', stdio: ['ignore', ...fds],
        env: userEnv(runtime.env),
      });
      fds.forEach((fd) => fs.closeSync(fd));
      return { ...ran, stdout: fs.readFileSync(logs[0], 'utf8'), stderr: fs.readFileSync(logs[1], 'utf8') };
    };
    const out = pngs('win32');
    const result = checkSmoke(wine([win(path.join(app, 'smoke.mjs')), win(sample), ...out.map(win)]),
      { prebuild: PREBUILDS[2], files: out, expected, ours });
    assert.strictEqual(result.platform, 'win32');

    const named = path.join(app, 'Jöb façade 星.gcode');
    fs.copyFileSync(sample, named);
    fs.mkdirSync(path.join(app, 'folder.png'));
    const cases = `
      const gcode = require('gcode-preview-native');
      const [sample, named, app] = process.argv.slice(2);
      const tryRead = (file) => { try { return gcode.readFile(file, 10, 0).length > 0; } catch (e) { return e.code; } };
      const out = {
        missing: tryRead(app + '\\\\no such.gcode'),
        folder: tryRead(app),
        named: tryRead(named),
        namedPng: gcode.save(app + '\\\\Prévu 星.png'),
        noImage: gcode.save(app + '\\\\again.png'),
      };
      gcode.readFile(sample, 10, 0);
      out.missingFolder = gcode.save(app + '\\\\no folder\\\\x.png');
      gcode.readFile(sample, 10, 0);
      out.ontoFolder = gcode.save(app + '\\\\folder.png');
      console.log(JSON.stringify(out));`;
    fs.writeFileSync(path.join(app, 'cases.js'), cases);
    const run = wine([win(path.join(app, 'cases.js')), win(sample), win(named), win(app)]);
    assert.strictEqual(run.status, 0, describe(run));
    assert.deepStrictEqual(JSON.parse(run.stdout.trim().split('\n').pop()), {
      missing: 'ENOENT', folder: 'EISDIR', named: true, namedPng: 0, noImage: 1001, missingFolder: 79, ontoFolder: 79,
    });
    const written = readPng(path.join(app, 'Prévu 星.png'));
    assert.ok(written.data.equals(ours.data), 'the picture under a name beyond ASCII differs');
    assert.deepStrictEqual(fs.readdirSync(app).filter((f) => f.startsWith('.gcode-')), [], 'a temporary file was left');
  });

  // An npmrc nodedir naming another Node's headers: the install still takes
  // the prebuild, which loads; a source build for this Node refuses them.
  await t.test('with nodedir set to another Node\'s headers', () => {
    const other = nodes.find((n) => n.abi !== Number(process.versions.modules));
    const nodedirApp = newApp(dir, 'nodedir-app');
    const inst = npm(['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts', tarball], nodedirApp,
      { npm_config_nodedir: other.prefix });
    assert.strictEqual(inst.status, 0, describe(inst));
    assert.match(inst.stdout, /gcode: using the prebuilt add-on/);
    const run = spawnSync(process.execPath, ['-e', `console.log(require('gcode-preview-native').readFile(${JSON.stringify(sample)}, 10, 0))`],
      { cwd: nodedirApp, encoding: 'utf8', env: userEnv() });
    assert.strictEqual(run.status, 0, describe(run));
    assert.strictEqual(run.stdout.trim().split('\n').pop(), expected);
    const built = spawnSync(process.execPath, ['scripts/build.js', '--if-needed'], {
      cwd: path.join(nodedirApp, 'node_modules', 'gcode-preview-native'), encoding: 'utf8',
      env: userEnv({ npm_config_nodedir: other.prefix, npm_config_build_from_source: 'true' }),
    });
    assert.strictEqual(built.status, 1, describe(built));
    assert.ok(built.stderr.includes(`gcode: no target was given, so the build is for this Node (${process.version}, ` +
      `NODE_MODULE_VERSION ${process.versions.modules}), but it would use the headers in ${other.prefix} ` +
      `(Node ${other.version}, NODE_MODULE_VERSION ${other.abi}).`), built.stderr);
    assert.match(built.stderr, /Unset npm_config_nodedir \(or remove nodedir from \.npmrc\)/);

    // A prebuild that does not load: the install step gives dlopen's own
    // reason before it builds from source (here a node-gyp that fails at once).
    const home2 = path.join(nodedirApp, 'node_modules', 'gcode-preview-native');
    fs.writeFileSync(path.join(home2, PREBUILDS[0]), 'not a library');
    const broken = spawnSync(process.execPath, ['scripts/build.js', '--if-needed'], {
      cwd: home2, encoding: 'utf8', env: userEnv({ npm_config_node_gyp: '/bin/false' }),
    });
    assert.notStrictEqual(broken.status, 0, describe(broken));
    assert.match(broken.stdout, /gcode: the prebuilt add-on prebuilds\/linux-x64\/node\.napi\.glibc\.node does not load into this host \(linux-x64, Node v[\d.]+\): Error: .*node\.napi\.glibc\.node: (invalid ELF header|file too short); building from source/);
  });

  // 5. Built from source where nlohmann/json is not installed: the package
  // carries its headers. The system's are hidden in a mount namespace of
  // this process's own (root only).
  const canHide = canChroot && fs.existsSync('/usr/include/nlohmann') &&
    spawnSync('unshare', ['-m', 'true']).status === 0;
  await t.test('from source without the system nlohmann/json', { skip: !canHide && 'needs root and unshare' }, () => {
    const srcApp = newApp(dir, 'source-app');
    const env = userEnv();
    const script = 'mount -t tmpfs none /usr/include/nlohmann && ' +
      'test ! -e /usr/include/nlohmann/json.hpp && ' +
      `npm install --offline --no-audit --no-fund --foreground-scripts --build-from-source "${tarball}"`;
    const built = spawnSync('unshare', ['-m', 'sh', '-c', script], { cwd: srcApp, env, encoding: 'utf8' });
    assert.strictEqual(built.status, 0, describe(built));
    const srcHome = path.join(srcApp, 'node_modules', 'gcode-preview-native');
    const addon = path.join(srcHome, 'build', 'Release', 'gcode_napi.node');
    assert.ok(fs.existsSync(addon), 'no source build');
    assert.ok(fs.existsSync(path.join(srcHome, 'build', 'Release', 'gcode.node')), 'no classic binding');
    const run = spawnSync(process.execPath, ['-e', `
      const gcode = require('gcode-preview-native');
      console.log(JSON.stringify([Object.keys(require.cache).find((file) => file.endsWith('.node')),
        gcode.readFile(${JSON.stringify(sample)}, 10, 0)]));`], { cwd: srcApp, encoding: 'utf8', env });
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
