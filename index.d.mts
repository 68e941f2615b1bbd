// Typings of the ES module: the same functions, by name and as the default export.
import * as gcode from './index.js';

export * from './index.js';
export default gcode;
