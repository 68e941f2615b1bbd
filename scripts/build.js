#!/usr/bin/env node
// Builds the add-on with node-gyp (build/Release/gcode_napi.node, the
// Node-API binding index.js loads, and build/Release/gcode.node, the classic
// one with the module record of one host's ABI), or the prebuilds a package
// carries.
//
// Offline-friendly: when the running Node has its headers installed
// (<prefix>/include/node) and the caller did not pick another host (an
// Electron target, a nodedir or a dist-url), those headers are handed to
// node-gyp, so nothing is downloaded.
//
// Options: --abi=N        the classic module record's ABI version; must be
//                         that of the headers (default: the headers')
//          --nodedir=DIR  host headers (a prefix holding include/node)
//          --target=V --runtime=R --dist-url=URL --arch=A
//                         node-gyp's own, passed on: build for another host,
//                         e.g. --target=21.4.4 --dist-url=https://electronjs.org/headers
//          --sanitize     address + undefined-behaviour sanitizers
//          --werror       warnings in our own code are errors (also when CI is set)
//          --debug        Debug build
//
// Modes:   --if-needed    the package's install step: with no target given
//                         the target is the running Node, and nothing is
//                         built when the package's Node-API prebuild for this
//                         platform loads into it (dlopen's own reason is
//                         printed when it does not) and there is no build/ of
//                         the package's own; else a source build
//          --prebuild     before packing: prebuilds/<platform>-<arch>/node.napi[.glibc].node
//                         for each platform of scripts/prebuilds.js, and
//                         LodePNG's two files in deps/lodepng/ and
//                         nlohmann/json's headers in deps/nlohmann-json/
//          --clean-prebuilds  after packing: removes prebuilds/ and deps/ again
//
// Environment (npm sets these from its options and .npmrc):
//   npm_config_build_from_source=true   compile even when a prebuild loads
//   npm_config_runtime, npm_config_target, npm_config_dist_url (or _disturl),
//   npm_config_nodedir, npm_config_arch, npm_config_devdir
//                                       the host to build for, read by node-gyp
//   npm_config_node_gyp                 which node-gyp to run
//   JOBS                                compile jobs (default: every core)
// A build checks the NODE_MODULE_VERSION of the headers it uses (and --abi)
// against the target asked for, or with none against the running Node,
// before and after compiling, and a build for the running Node must load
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

// True when the caller named a host to build for (an Electron or Node
// target, a download URL). Without one the target is the running Node, and
// headers given by a nodedir must be its own.
function targetGiven() {
  if (opt('target') || opt('dist-url')) return true;
  return Boolean(env.npm_config_target || env.npm_config_runtime || env.npm_config_dist_url || env.npm_config_disturl);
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
// caller asked for (an Electron or Node target; with none, the running Node)
// or the --abi given, or ''. An npm_config_nodedir (say from an .npmrc) wins
// over a target in node-gyp, which would otherwise build for the wrong host
// without a word.
function wrongHost(nodedir) {
  const headers = headerVersions(nodedir);
  if (!headers) return '';
  const made = opt('abi') ? Number(opt('abi')) : headers.abi;
  const runtime = opt('runtime') || env.npm_config_runtime || 'node';
  const target = String(opt('target') || env.npm_config_target || '').replace(/^v/, '');
  const used = `the headers in ${nodedir} (Node ${headers.version}, NODE_MODULE_VERSION ${headers.abi})` +
    (opt('abi') ? ` with --abi=${made}` : '');
  if (!target) {
    if (opt('abi') && made !== headers.abi) {
      return `--abi=${made} names another ABI than ${used.replace(` with --abi=${made}`, '')}`;
    }
    if (!targetGiven() && !opt('abi') && headers.abi !== Number(process.versions.modules)) {
      return `no target was given, so the build is for this Node (${process.version}, NODE_MODULE_VERSION ` +
        `${process.versions.modules}), but it would use ${used}`;
    }
    return '';
  }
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
  const hint = opt('abi') ? 'Leave out --abi, or give the headers of the host that has that ABI (--nodedir=DIR).'
    : 'Unset npm_config_nodedir (or remove nodedir from .npmrc), or point it at the headers of the host you build for' +
      (local ? ` (this Node's: ${local})` : '') + '.';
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
  if (!nodedir && !env.npm_config_nodedir && !targetGiven()) nodedir = local;
  const knownDir = nodedir || env.npm_config_nodedir;
  if (knownDir && wrongHost(knownDir)) return refuse(wrongHost(knownDir));
  if (!knownDir && opt('abi') && !targetGiven()) {
    return refuse(`--abi=${opt('abi')} needs the headers of that host, and this Node has none here: give them with --nodedir=DIR`);
  }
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

// The Node-API prebuild of this platform, as index.js names it.
function prebuildFile() {
  const libc = process.platform === 'linux' ? (fs.existsSync('/etc/alpine-release') ? '.musl' : '.glibc') : '';
  return path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, `node.napi${libc}.node`);
}

// With no target given the target is the running Node: the prebuild is used
// when it loads into it (in a child process), whatever headers a nodedir
// names. A package that has a build/ of its own (a checkout, or a package
// rebuilt for Electron) is rebuilt from source, so that no stale build is
// left to win over the prebuild when index.js loads.
function install() {
  const fromSource = env.npm_config_build_from_source === 'true' || opt('build-from-source') ||
    fs.existsSync(path.join(root, 'build'));
  if (!fromSource && !targetGiven() && !opt('abi')) {
    const prebuild = prebuildFile();
    if (fs.existsSync(prebuild)) {
      const reason = loadError(prebuild);
      if (!reason) {
        console.log(`gcode: using the prebuilt add-on ${path.relative(root, prebuild)}`);
        return 0;
      }
      console.log(`gcode: the prebuilt add-on ${path.relative(root, prebuild)} does not load into this host ` +
        `(${process.platform}-${process.arch}, Node ${process.version}): ${reason}; building from source`);
    } else if (fs.existsSync(path.join(root, 'prebuilds'))) {
      console.log(`gcode: no prebuilt add-on for this platform (${process.platform}-${process.arch}); building from source`);
    }
  }
  return buildFromSource();
}

// nlohmann/json's headers, for a source build on a machine without them:
// the folder that holds nlohmann/json.hpp on this one.
function systemJsonDir() {
  const pkg = spawnSync('pkg-config', ['--variable=includedir', 'nlohmann_json'], { encoding: 'utf8' });
  const dirs = [pkg.status === 0 ? pkg.stdout.trim() : '', '/usr/include', '/usr/local/include'];
  return dirs.find((d) => d && fs.existsSync(path.join(d, 'nlohmann', 'json.hpp')));
}

// The Node-API prebuilds, one per platform (scripts/prebuilds.js: its
// toolchains, roots and test runtimes are fetched on first use), made from
// this folder's sources into prebuilds/; build/ stays as it is.
// GCODE_PREBUILDS=linux-x64,win32-x64 makes only those.
async function prebuild() {
  const jsonDir = systemJsonDir();
  if (!jsonDir) {
    console.error('gcode: nlohmann/json.hpp not found (Debian: apt-get install nlohmann-json3-dev)');
    return 1;
  }
  const { TARGETS, buildTarget } = require('./prebuilds');
  const names = env.GCODE_PREBUILDS ? env.GCODE_PREBUILDS.split(',') : Object.keys(TARGETS);
  try {
    for (const name of names) {
      const file = await buildTarget(name, root);
      // The one this Node can load: it must.
      const reason = name === `${process.platform}-${process.arch}` ? loadError(file) : '';
      if (reason) throw new Error(`the prebuild ${path.relative(root, file)} does not load into this Node: ${reason}`);
    }
  } catch (error) {
    console.error(`gcode: ${error.message}`);
    return 1;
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
