// The add-on as an ES module: Node cannot see the names a native module's
// exports object will have, so they are re-exported here one by one.
import gcode from './index.js';

export const {
  buildVersion, readFile, save, getTotalTime, getBounds, getWarnings, readFileAsync, saveAsync, render, lastSaveError,
} = gcode;
export default gcode;
