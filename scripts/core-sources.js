// Prints the core's source files for binding.gyp, from the list CMake reads too.
'use strict';
const fs = require('fs');
const path = require('path');
const list = fs.readFileSync(path.join(__dirname, '..', 'src', 'core-sources.txt'), 'utf8');
process.stdout.write(list.split(/\r?\n/).filter((l) => l.trim() !== '').join(' '));
