'use strict';
// Loads the native add-on from the one place a build puts it.
const path = require('path');

const binary = path.join(__dirname, 'build', 'Release', 'gcode.node');

function load() {
  try {
    return require(binary);
  } catch (error) {
    const hint = /NODE_MODULE_VERSION|different Node\.js version/.test(String(error.message))
      ? 'It was built for another Node.js or Electron version: rebuild it for this host (npm rebuild, or @electron/rebuild in an Electron app).'
      : 'Build it with "npm run build" (or reinstall the package).';
    error.message = `gcode: cannot load the native add-on at ${binary}: ${error.message}\n${hint}`;
    throw error;
  }
}

module.exports = load();
