'use strict';
// Loads the native add-on: a source build in build/Release (or build/Debug)
// when there is one, else the prebuild in prebuilds/<platform>-<arch>/ made
// for this runtime and ABI (node-gyp-build picks it).
const path = require('path');
const nodeGypBuild = require('node-gyp-build');

function load() {
  try {
    return nodeGypBuild(__dirname);
  } catch (error) {
    const message = String(error.message);
    const hint = /NODE_MODULE_VERSION|different Node\.js version/.test(message)
      ? 'It was built for another Node.js or Electron version: rebuild it for this host (npm rebuild gcode-preview-native; see docs/electron.md in the package).'
      : /did not self-register/.test(message)
        ? 'The add-on loads once per process, in the thread that loads it first: require it in the main thread only, not in worker threads.'
        : 'Build it with "npm run build" in the package, or reinstall the package so that its install step builds it.';
    const tried = ['build/Release', 'build/Debug', `prebuilds/${process.platform}-${process.arch}`]
      .map((dir) => path.join(__dirname, dir)).join(', ');
    error.message = `gcode: cannot load the native add-on (looked in ${tried}): ${error.message}\n${hint}`;
    throw error;
  }
}

module.exports = load();
