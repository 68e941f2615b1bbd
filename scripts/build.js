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
//          --target=V --runtime=R --dist-url=URL --arch=A
//                         node-gyp's own, passed on: build for another host,
//                         e.g. --target=21.4.4 --dist-url=https://electronjs.org/headers
//          --sanitize     address + undefined-behaviour sanitizers
//          --werror       warnings in our own code are errors (also when CI is set)
//          --debug        Debug build
//
// Modes:   --if-needed    the package's install step: nothing to do when the
//                         package carries a prebuild that loads into this host
//                         and has no build/ of its own, else a source build
//          --prebuild     before packing: prebuilds/<platform>-<arch>/node.abi<N>.<libc>.node
//                         for each Node of scripts/node-runtimes.js (or the
//                         --nodedir given), made in a scratch copy so build/
//                         stays as it is; LodePNG's two files in deps/lodepng/
//                         and nlohmann/json's headers in deps/nlohmann-json/
//          --clean-prebuilds  after packing: removes prebuilds/ and deps/ again
//
// Environment (npm sets these from its options and .npmrc):
//   npm_config_build_from_source=true   compile even when a prebuild loads
//   npm_config_runtime, npm_config_target, npm_config_dist_url (or _disturl),
//   npm_config_nodedir, npm_config_arch, npm_config_devdir
//                                       the host to build for, read by node-gyp
//   npm_config_node_gyp                 which node-gyp to run
//   JOBS                                compile jobs (default: every core)
// A build checks the NODE_MODULE_VERSION of the headers it used (and --abi)
// against the target asked for, and a build for the running Node must load
// into it; either failing removes the result and exits 1 with the reason.
//
// After a successful source build, build/options.txt holds one line naming
// the options it was made with, so scripts/test can tell a default build from
// an ABI-override or sanitizer build left behind and rebuild.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { headerVersions } = require('./node-headers');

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
  const headers = headerVersions(prefix);
  return headers && headers.version === process.versions.node ? prefix : undefined;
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

// JOBS (as node-gyp reads it) or every core.
function jobCount() {
  if (Number(env.JOBS) > 0) return Number(env.JOBS);
  return Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length);
}

// Electron's module ABI for a release, from node-abi where the project has
// it (Electron tooling brings it), else undefined.
function electronAbi(target) {
  try {
    return Number(require(require.resolve('node-abi', { paths: [root] })).getAbi(target, 'electron'));
  } catch {
    return undefined;
  }
}

// Why a build against the headers under nodedir does not fit the host the
// caller asked for (an Electron or Node target, an --abi override), or ''.
// An npm_config_nodedir (say from an .npmrc) wins over a target in node-gyp,
// which would otherwise build for the wrong host without a word.
function wrongHost(nodedir) {
  const headers = headerVersions(nodedir);
  if (!headers) return '';
  const made = opt('abi') ? Number(opt('abi')) : headers.abi;
  const runtime = opt('runtime') || env.npm_config_runtime || 'node';
  const target = String(opt('target') || env.npm_config_target || '').replace(/^v/, '');
  const used = `the headers in ${nodedir} (Node ${headers.version}, NODE_MODULE_VERSION ${headers.abi})` +
    (opt('abi') ? ` with --abi=${made}` : '');
  if (!target) return '';
  if (runtime === 'electron') {
    const abi = electronAbi(target);
    const wrong = abi !== undefined ? made !== abi : headers.version === process.versions.node;
    return wrong ? `asked for Electron ${target}${abi !== undefined ? ` (ABI ${abi})` : ''}, but the build used ${used}` : '';
  }
  if (headers.version !== target || made !== headers.abi) {
    return `asked for Node ${target}, but the build used ${used}`;
  }
  return '';
}

function refuse(reason) {
  const hint = opt('abi') ? 'Leave out --abi, or ask for the host that has that ABI.'
    : 'Unset npm_config_nodedir (or remove nodedir from .npmrc), or point it at the headers of the host you build for.';
  console.error(`gcode: ${reason}.\n${hint} See docs/electron.md in the package.`);
  return 1;
}

// Why the add-on at lib does not load into this Node, or ''; in a child
// process, so a refused library leaves nothing behind here.
function loadError(lib) {
  const probe = spawnSync(process.execPath, ['-e', `process.dlopen({ exports: {} }, ${JSON.stringify(lib)})`],
    { encoding: 'utf8' });
  return probe.status === 0 ? '' : (probe.stderr.match(/Error: .*/) || [probe.stderr.trim()])[0];
}

function buildFromSource() {
  const nodeGyp = nodeGypOrExit();
  const gypArgs = [nodeGyp, 'rebuild'];
  let nodedir = opt('nodedir');
  const otherHostEnv = env.npm_config_target || env.npm_config_nodedir || env.npm_config_dist_url || env.npm_config_disturl;
  if (!nodedir && !otherHostEnv && !opt('target') && !opt('dist-url')) nodedir = local;
  const knownDir = nodedir || env.npm_config_nodedir;
  if (knownDir && wrongHost(knownDir)) return refuse(wrongHost(knownDir));
  if (nodedir) gypArgs.push(`--nodedir=${nodedir}`);
  for (const name of ['target', 'runtime', 'dist-url', 'arch']) if (opt(name)) gypArgs.push(`--${name}=${opt(name)}`);
  if (opt('debug')) gypArgs.push('--debug');
  gypArgs.push(`--jobs=${jobCount()}`);
  gypArgs.push('--');
  const werror = Boolean(opt('werror') || env.CI === 'true');
  if (opt('abi')) gypArgs.push(`-Dgcode_abi=${opt('abi')}`);
  if (werror) gypArgs.push('-Dgcode_werror=1');
  if (opt('sanitize')) gypArgs.push('-Dgcode_sanitize=1');

  const result = spawnSync(process.execPath, gypArgs, { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) return result.status === null ? 1 : result.status;

  // The headers node-gyp really used, whichever way they were named.
  const out = path.join(root, 'build', opt('debug') ? 'Debug' : 'Release');
  const lib = path.join(out, 'gcode.node');
  const napiLib = path.join(out, 'gcode_napi.node');
  const config = fs.readFileSync(path.join(root, 'build', 'config.gypi'), 'utf8');
  const usedDir = (config.match(/"nodedir": "([^"]*)"/) || [])[1];
  const sameHost = !env.npm_config_target && !env.npm_config_dist_url && !env.npm_config_disturl &&
    [undefined, '', 'node'].includes(opt('runtime') || env.npm_config_runtime) && !opt('target') && !opt('dist-url');
  const reason = usedDir ? wrongHost(usedDir) : '';
  // A build for the running Node (its ABI, no other host asked for) must load
  // into it; a sanitizer build needs its runtime loaded first.
  const used = usedDir && headerVersions(usedDir);
  const made = opt('abi') ? Number(opt('abi')) : used && used.abi;
  const forThisNode = sameHost && made === Number(process.versions.modules);
  // The Node-API binding loads into any Node: into this one whenever it was built here.
  const loadReason = reason || opt('sanitize') ? ''
    : (forThisNode && loadError(lib)) || (sameHost && loadError(napiLib));
  if (reason || loadReason) {
    fs.rmSync(lib, { force: true });
    fs.rmSync(napiLib, { force: true });
    return refuse(reason || `the build does not load into this Node (${process.version}, ` +
      `NODE_MODULE_VERSION ${process.versions.modules}): ${loadReason}; it was removed`);
  }
  // "local": made for the running Node, whichever way its headers were named.
  const host = sameHost && usedDir && local && path.resolve(usedDir) === local ? 'local' : 'other';
  const line = `abi=${opt('abi') || 'default'} host=${host} sanitize=${opt('sanitize') ? 1 : 0} ` +
    `debug=${opt('debug') ? 1 : 0} werror=${werror ? 1 : 0}\n`;
  fs.writeFileSync(path.join(root, 'build', 'options.txt'), line);
  return 0;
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
  // --nodedir: that one host alone, tested in the running Node.
  const given = opt('nodedir') && headerVersions(opt('nodedir'));
  const nodes = given ? [{ prefix: opt('nodedir'), node: process.execPath, version: given.version }] : runtimes();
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
