'use strict';
module.exports = require('./build/Release/gcode.node');
