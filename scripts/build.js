#!/usr/bin/env node
// Builds build/Release/gcode.node with node-gyp.
//
// Offline-friendly: when the running Node has its headers installed
// (<prefix>/include/node) and the caller did not pick another host (an
// Electron target, a nodedir or a dist-url), those headers are handed to
// node-gyp, so nothing is downloaded.
//
// Options: --abi=N        module record ABI version (default: the headers')
//          --nodedir=DIR  host headers (a prefix holding include/node)
//          --sanitize     address + undefined-behaviour sanitizers
//          --werror       warnings in our own code are errors (also when CI is set)
//          --debug        Debug build
//
// After a successful build, build/options.txt holds one line naming the
// options it was made with, so scripts/test can tell a default build from an
// ABI-override or sanitizer build left behind and rebuild.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const args = process.argv.slice(2);
const opt = (name) => {
  const hit = args.find((a) => a === `--${name}` || a.startsWith(`--${name}=`));
  if (!hit) return undefined;
  return hit.includes('=') ? hit.slice(hit.indexOf('=') + 1) : true;
};

function findNodeGyp() {
  const candidates = [
    process.env.npm_config_node_gyp,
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

const nodeGyp = findNodeGyp();
if (!nodeGyp) {
  console.error('gcode: node-gyp not found; install it (npm install -g node-gyp) and retry.');
  process.exit(1);
}

const gypArgs = [nodeGyp, 'rebuild'];
const env = process.env;
let nodedir = opt('nodedir');
const otherHost = env.npm_config_target || env.npm_config_nodedir || env.npm_config_dist_url || env.npm_config_disturl;
const local = localHeaders();
if (!nodedir && !otherHost) nodedir = local;
if (nodedir) gypArgs.push(`--nodedir=${nodedir}`);
if (opt('debug')) gypArgs.push('--debug');
const jobs = Math.max(1, require('os').availableParallelism ? require('os').availableParallelism() : require('os').cpus().length);
gypArgs.push(`--jobs=${jobs}`);
gypArgs.push('--');
const werror = Boolean(opt('werror') || env.CI === 'true');
if (opt('abi')) gypArgs.push(`-Dgcode_abi=${opt('abi')}`);
if (werror) gypArgs.push('-Dgcode_werror=1');
if (opt('sanitize')) gypArgs.push('-Dgcode_sanitize=1');

const result = spawnSync(process.execPath, gypArgs, { cwd: root, stdio: 'inherit' });
if (result.status === 0) {
  // "local": made for the running Node, whichever way its headers were named.
  const dir = nodedir || env.npm_config_nodedir;
  const sameHost = !env.npm_config_target && !env.npm_config_dist_url && !env.npm_config_disturl;
  const host = sameHost && dir && local && path.resolve(dir) === local ? 'local' : 'other';
  const line = `abi=${opt('abi') || 'default'} host=${host} sanitize=${opt('sanitize') ? 1 : 0} ` +
    `debug=${opt('debug') ? 1 : 0} werror=${werror ? 1 : 0}\n`;
  fs.writeFileSync(path.join(root, 'build', 'options.txt'), line);
}
process.exit(result.status === null ? 1 : result.status);
