// What a folder of host headers (<prefix>/include/node) declares: the module
// ABI version (NODE_MODULE_VERSION) and the Node release, or undefined.
'use strict';
const fs = require('fs');
const path = require('path');

function headerVersions(prefix) {
  let text;
  try {
    text = fs.readFileSync(path.join(prefix, 'include', 'node', 'node_version.h'), 'utf8');
  } catch {
    return undefined;
  }
  const define = (name) => (text.match(new RegExp(`#define ${name} (\\d+)`)) || [])[1];
  const abi = define('NODE_MODULE_VERSION');
  const version = ['NODE_MAJOR_VERSION', 'NODE_MINOR_VERSION', 'NODE_PATCH_VERSION'].map(define);
  if (!abi || version.includes(undefined)) return undefined;
  return { abi: Number(abi), version: version.join('.') };
}

module.exports = { headerVersions };
