// The ES module's typings, imported by the package's name as a user would.
import gcode, { readFile, readFileAsync, render, lastSaveError, save, type Summary, type RenderResult } from 'gcode-preview-native';

const summary: Summary = JSON.parse(readFile('job.gcode', 10, 0));
const code: number = save('job.png');
const later: Promise<string> = readFileAsync('job.gcode', 10, 0, { onProgress: (fraction: number) => fraction });
const same: typeof readFile = gcode.readFile;
const rendered: Promise<RenderResult> = render('job.gcode', { fit: { width: 64, height: 64 } });
const reason: Error | null = lastSaveError();
// @ts-expect-error save returns a code, not text
const wrong: string = save('x.png');

export { summary, code, later, same, wrong, rendered, reason };
