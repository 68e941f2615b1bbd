'use strict';
// Loads the native add-on. By default the Node-API binding, which loads in
// every Node from 18 on and every Electron: a source build in build/Release
// (or build/Debug) when there is one, else the prebuild of this platform in
// prebuilds/<platform>-<arch>/. GCODE_ADDON=classic loads the classic
// binding instead (build/Release/gcode.node, built for one host's ABI).
const fs = require('fs');
const path = require('path');

// glibc or musl (Alpine): the Linux prebuilds are made for glibc.
function libc() {
  if (process.platform !== 'linux') return '';
  return fs.existsSync('/etc/alpine-release') ? '.musl' : '.glibc';
}

function candidates() {
  if (process.env.GCODE_ADDON === 'classic') {
    return ['build/Release/gcode.node', 'build/Debug/gcode.node'];
  }
  return ['build/Release/gcode_napi.node', 'build/Debug/gcode_napi.node',
    `prebuilds/${process.platform}-${process.arch}/node.napi${libc()}.node`];
}

function load() {
  const tried = candidates().map((file) => path.join(__dirname, file));
  const found = tried.find((file) => fs.existsSync(file));
  try {
    if (!found) throw new Error('no add-on file found for this platform');
    return require(found);
  } catch (error) {
    const message = String(error.message);
    const hint = /NODE_MODULE_VERSION|different Node\.js version/.test(message)
      ? 'The classic binding was built for another Node.js or Electron version: rebuild it for this host (npm rebuild gcode-preview-native; see docs/electron.md in the package).'
      : /did not self-register/.test(message)
        ? 'The classic binding loads once per process, in the thread that loads it first: require it in the main thread only.'
        : /EBUSY|in use by another environment/.test(message)
          ? 'Another environment of this thread has the add-on loaded: use it from that one.'
          : 'Build it with "npm run build" in the package, or reinstall the package so that its install step builds it.';
    error.message = `gcode: cannot load the native add-on (${found ? `loading ${found}` : `looked for ${tried.join(', ')}`}): ${error.message}\n${hint}`;
    throw error;
  }
}

module.exports = load();
