#!/usr/bin/env node
// Builds build/Release/gcode.node with node-gyp, or the prebuild a package carries.
//
// Offline-friendly: when the running Node has its headers installed
// (<prefix>/include/node) and the caller did not pick another host (an
// Electron target, a nodedir or a dist-url), those headers are handed to
// node-gyp, so nothing is downloaded.
//
// Options: --abi=N        module record ABI version (default: the headers')
//          --nodedir=DIR  host headers (a prefix holding include/node)
//          --target=V --dist-url=URL --arch=A
//                         node-gyp's own, passed on: build for another host,
//                         e.g. --target=21.4.4 --dist-url=https://electronjs.org/headers
//          --sanitize     address + undefined-behaviour sanitizers
//          --werror       warnings in our own code are errors (also when CI is set)
//          --debug        Debug build
//
// Modes:   --if-needed    the package's install step: nothing to do when the
//                         package carries a prebuild that loads into this host
//                         and has no build/ of its own, else a source build
//          --prebuild     before packing: prebuilds/<platform>-<arch>/node.abi<N>.node
//                         for this Node, made in a scratch copy so build/ stays
//                         as it is, and LodePNG's two files in deps/lodepng/
//          --clean-prebuilds  after packing: removes prebuilds/ and deps/ again
//
// After a successful source build, build/options.txt holds one line naming
// the options it was made with, so scripts/test can tell a default build from
// an ABI-override or sanitizer build left behind and rebuild.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const args = process.argv.slice(2);
const opt = (name) => {
  const hit = args.find((a) => a === `--${name}` || a.startsWith(`--${name}=`));
  if (!hit) return undefined;
  return hit.includes('=') ? hit.slice(hit.indexOf('=') + 1) : true;
};
const env = process.env;

// binding.gyp compiles LodePNG from node_modules/lodepng/vendor. A checkout has
// it there (a dev dependency). An installed package carries the two files in
// deps/lodepng instead: as a dependency, lodepng would make every install
// compile its own binding, which the add-on does not use.
const lodepngDir = path.join(root, 'node_modules', 'lodepng', 'vendor');
const lodepngFiles = ['lodepng.c', 'lodepng.h'];
const shippedLodepng = path.join(root, 'deps', 'lodepng');
const shippedJson = path.join(root, 'deps', 'nlohmann-json');

function findNodeGyp() {
  const candidates = [
    env.npm_config_node_gyp,
    path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
    path.join(path.dirname(process.execPath), 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
  ];
  try { candidates.push(require.resolve('node-gyp/bin/node-gyp.js')); } catch { /* not installed locally */ }
  return candidates.find((c) => c && fs.existsSync(c));
}

function localHeaders() {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  const versionFile = path.join(prefix, 'include', 'node', 'node_version.h');
  if (!fs.existsSync(versionFile)) return undefined;
  const text = fs.readFileSync(versionFile, 'utf8');
  const part = (n) => (text.match(new RegExp(`#define NODE_${n}_VERSION (\\d+)`)) || [])[1];
  const version = `v${part('MAJOR')}.${part('MINOR')}.${part('PATCH')}`;
  return version === process.version ? prefix : undefined;
}

const local = localHeaders();

// True when the caller asked for a host other than the running Node: an
// Electron or other Node target, a download URL, or headers that are not this
// Node's own.
function otherHost() {
  if (opt('target') || opt('dist-url')) return true;
  if (env.npm_config_target || env.npm_config_runtime || env.npm_config_dist_url || env.npm_config_disturl) return true;
  const dir = opt('nodedir') || env.npm_config_nodedir;
  return Boolean(dir) && !(local && path.resolve(dir) === local);
}

function nodeGypOrExit() {
  const nodeGyp = findNodeGyp();
  if (!nodeGyp) {
    console.error('gcode: node-gyp not found; install it (npm install -g node-gyp) and retry.');
    process.exit(1);
  }
  return nodeGyp;
}

function jobCount() {
  return Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length);
}

function buildFromSource() {
  const nodeGyp = nodeGypOrExit();
  const gypArgs = [nodeGyp, 'rebuild'];
  let nodedir = opt('nodedir');
  const otherHostEnv = env.npm_config_target || env.npm_config_nodedir || env.npm_config_dist_url || env.npm_config_disturl;
  if (!nodedir && !otherHostEnv && !opt('target') && !opt('dist-url')) nodedir = local;
  if (nodedir) gypArgs.push(`--nodedir=${nodedir}`);
  for (const name of ['target', 'dist-url', 'arch']) if (opt(name)) gypArgs.push(`--${name}=${opt(name)}`);
  if (opt('debug')) gypArgs.push('--debug');
  gypArgs.push(`--jobs=${jobCount()}`);
  gypArgs.push('--');
  const werror = Boolean(opt('werror') || env.CI === 'true');
  if (opt('abi')) gypArgs.push(`-Dgcode_abi=${opt('abi')}`);
  if (werror) gypArgs.push('-Dgcode_werror=1');
  if (opt('sanitize')) gypArgs.push('-Dgcode_sanitize=1');

  const result = spawnSync(process.execPath, gypArgs, { cwd: root, stdio: 'inherit' });
  if (result.status === 0) {
    // "local": made for the running Node, whichever way its headers were named.
    const dir = nodedir || env.npm_config_nodedir;
    const sameHost = !env.npm_config_target && !env.npm_config_dist_url && !env.npm_config_disturl &&
      !opt('target') && !opt('dist-url');
    const host = sameHost && dir && local && path.resolve(dir) === local ? 'local' : 'other';
    const line = `abi=${opt('abi') || 'default'} host=${host} sanitize=${opt('sanitize') ? 1 : 0} ` +
      `debug=${opt('debug') ? 1 : 0} werror=${werror ? 1 : 0}\n`;
    fs.writeFileSync(path.join(root, 'build', 'options.txt'), line);
  }
  return result.status === null ? 1 : result.status;
}

// The prebuild node-gyp-build would load into this host, or undefined.
// Loaded in a child process, so a refused library leaves nothing behind here.
function loadablePrebuild() {
  try {
    require.resolve('node-gyp-build', { paths: [root] });
  } catch {
    return undefined;
  }
  return prebuildFor(process.execPath);
}

// A package that has a build/ of its own (a checkout, or a package rebuilt for
// Electron) is rebuilt from source, so that no stale build is left to win over
// the prebuild when index.js loads.
function install() {
  const fromSource = env.npm_config_build_from_source === 'true' || opt('build-from-source') ||
    fs.existsSync(path.join(root, 'build'));
  if (!fromSource && !otherHost()) {
    const prebuild = loadablePrebuild();
    if (prebuild) {
      console.log(`gcode: using the prebuilt add-on ${path.relative(root, prebuild)}`);
      return 0;
    }
    if (fs.existsSync(path.join(root, 'prebuilds'))) {
      console.log(`gcode: no prebuilt add-on loads into this host (${process.platform}-${process.arch}, ` +
        `Node ABI ${process.versions.modules}); building from source`);
    }
  }
  return buildFromSource();
}

// The prebuild node-gyp-build would load into the Node at nodeBinary from
// this package, or undefined; loaded in that Node, in a child process.
function prebuildFor(nodeBinary) {
  const loader = require.resolve('node-gyp-build', { paths: [root] });
  const probe = spawnSync(nodeBinary, ['-e', `
    const file = require(${JSON.stringify(loader)}).resolve(${JSON.stringify(root)});
    process.dlopen({ exports: {} }, file);
    console.log(file);`], { encoding: 'utf8', env: { ...env, PREBUILDS_ONLY: '1' } });
  return probe.status === 0 ? probe.stdout.trim() : undefined;
}

// nlohmann/json's headers, for a source build on a machine without them:
// the folder that holds nlohmann/json.hpp on this one.
function systemJsonDir() {
  const pkg = spawnSync('pkg-config', ['--variable=includedir', 'nlohmann_json'], { encoding: 'utf8' });
  const dirs = [pkg.status === 0 ? pkg.stdout.trim() : '', '/usr/include', '/usr/local/include'];
  return dirs.find((d) => d && fs.existsSync(path.join(d, 'nlohmann', 'json.hpp')));
}

// One prebuild per supported Node release, each compiled against that
// release's own headers and loaded in that release's own binary.
async function prebuild() {
  const prebuildify = require('prebuildify');
  const nodeGyp = nodeGypOrExit();
  const jsonDir = systemJsonDir();
  if (!jsonDir) {
    console.error('gcode: nlohmann/json.hpp not found (Debian: apt-get install nlohmann-json3-dev)');
    return 1;
  }
  const { runtimes } = require('./node-runtimes');
  const nodes = opt('nodedir') ? [{ prefix: opt('nodedir'), node: process.execPath, version: process.versions.node }]
    : runtimes();
  env.JOBS = env.JOBS || String(jobCount());  // node-gyp reads it: make -j
  // prebuildify runs node-gyp in the folder it is given and moves the result
  // out of its build/: a scratch copy keeps this checkout's build/ as it is.
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'gcode-prebuild-'));
  try {
    for (const entry of ['binding.gyp', 'package.json', 'src', 'scripts']) {
      fs.cpSync(path.join(root, entry), path.join(scratch, entry), { recursive: true });
    }
    fs.symlinkSync(path.join(root, 'node_modules'), path.join(scratch, 'node_modules'), 'dir');
    for (const runtime of nodes) {
      env.npm_config_nodedir = runtime.prefix;  // that release's headers: nothing downloaded
      const options = {
        cwd: scratch,
        out: root,
        name: 'node',  // node.abi<N>.<libc>.node: node-gyp-build matches runtime, ABI and libc
        napi: false,
        tagLibc: true,
        targets: [runtime.version],
        strip: true,
        nodeGyp,
      };
      const error = await new Promise((resolve) => prebuildify(options, resolve));
      if (error) {
        console.error(`gcode: prebuild for Node ${runtime.version} failed: ${error.message || error}`);
        return 1;
      }
      const made = prebuildFor(runtime.node);
      if (!made) {
        console.error(`gcode: the prebuild for Node ${runtime.version} does not load into ${runtime.node}`);
        return 1;
      }
      console.log(`gcode: made ${path.relative(root, made)} (Node ${runtime.version})`);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  fs.mkdirSync(shippedLodepng, { recursive: true });
  for (const f of lodepngFiles) fs.copyFileSync(path.join(lodepngDir, f), path.join(shippedLodepng, f));
  fs.cpSync(path.join(jsonDir, 'nlohmann'), path.join(shippedJson, 'nlohmann'), { recursive: true });
  return 0;
}

function cleanPrebuilds() {
  for (const dir of ['prebuilds', 'deps']) fs.rmSync(path.join(root, dir), { recursive: true, force: true });
  return 0;
}

const status = opt('prebuild') ? prebuild()
  : opt('clean-prebuilds') ? cleanPrebuilds()
    : opt('if-needed') ? install()
      : buildFromSource();
Promise.resolve(status).then((code) => process.exit(code));
