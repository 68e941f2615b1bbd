// Compiled with tsc --noEmit: the typings must accept real usage and reject misuse.
import gcode = require('../..');

const text: string = gcode.readFile('job.gcode', 10, 0);
const summary: gcode.Summary = JSON.parse(text);
const width: number = summary.bounds.right - summary.bounds.left;
const lines: number = summary.totalLines + summary.size.w + summary.offset.x + summary.start.y;
const code: number = gcode.save('job.png');
const seconds: number = gcode.getTotalTime();
const again: string = gcode.getBounds();
const build: number = gcode.buildVersion();
gcode.readFile('job.gcode', 10);
gcode.readFile('job.gcode', 10, true);

// @ts-expect-error the path is required
gcode.readFile();
// @ts-expect-error save returns a code, not text
const wrong: string = gcode.save('x.png');

export { width, lines, code, seconds, again, build, wrong };
