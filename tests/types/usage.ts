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
gcode.readFile('job.gcode', 10, 0, { dialect: 'standard', maxPixels: 1e6 });
gcode.readFile('job.gcode', 10, 0, { maxPixels: Infinity });
gcode.readFile('job.gcode', 10, 0, { timeModel: 'firmware', machine: { maxRate: { x: 5000 }, acceleration: 800 } });
const machine: gcode.FirmwareMachine = { junctionDeviation: 0.02, stepsPerUnit: 100, plannerBlocks: 32, zMaxRate: 500,
  zAcceleration: 50, dwellUnit: 'ms' };
gcode.readFile('job.gcode', 10, 0, { dialect: 'standard', tool: 'pen', yAxis: 'down', maxPower: 255 });
gcode.readFile('job.gcode', 10, 0, { tool: 'auto', yAxis: 'up', maxPower: 'auto' });
const warnings: gcode.JobWarning[] = gcode.getWarnings();
const firstLine: number = warnings.length ? warnings[0].line + warnings[0].count : 0;
const warningCode: string = warnings.length ? warnings[0].code + warnings[0].message : '';
// @ts-expect-error no such tool
gcode.readFile('job.gcode', 10, 0, { tool: 'brush' });
// @ts-expect-error yAxis is 'up' or 'down'
gcode.readFile('job.gcode', 10, 0, { yAxis: 'left' });
// @ts-expect-error maxPower is a number or 'auto'
gcode.readFile('job.gcode', 10, 0, { maxPower: 'max' });

const seen: number[] = [];
async function later(): Promise<number> {
  const summaryText: string = await gcode.readFileAsync('job.gcode', 10, 0, {
    onProgress(fraction: number) { seen.push(fraction); },
  });
  await gcode.readFileAsync('job.gcode', 10);
  const options: gcode.ReadFileOptions = { dialect: 'classic', timeModel: 'classic', machine };
  await gcode.readFileAsync('job.gcode', 10, true, options);
  const signal: gcode.AbortSignalLike = {
    aborted: false, addEventListener() {}, removeEventListener() {},
  };
  await gcode.readFileAsync('job.gcode', 10, 0, { signal });
  return JSON.parse(summaryText).totalLines + (await gcode.saveAsync('job.png'));
}

async function thumbnails(files: string[]): Promise<number> {
  const results: gcode.RenderResult[] = await Promise.all(files.map((file) => gcode.render(file, {
    scale: 20, draw: true, fit: { width: 256, height: 256 }, dialect: 'standard', onProgress: (f: number) => f,
  })));
  const png: Uint8Array = results[0].png;
  const first: gcode.Summary = results[0].summary;
  const warnings: gcode.JobWarning[] = results[0].warnings;
  const text: string = results[0].summaryText;
  const failure: gcode.SaveError | null = gcode.lastSaveError();
  return png.length + first.scale + warnings.length + text.length + results[0].width + results[0].height +
    (failure ? failure.saveCode + failure.code.length + failure.syscall.length : 0) + (await gcode.render('x')).width;
}

// @ts-expect-error fit needs both sides
gcode.render('job.gcode', { fit: { width: 100 } });
// @ts-expect-error draw is a boolean
gcode.render('job.gcode', { draw: 1 });
// @ts-expect-error render resolves to a result, not text
const wrongRender: Promise<string> = gcode.render('job.gcode');
// @ts-expect-error onProgress takes a number
gcode.readFileAsync('job.gcode', 10, 0, { onProgress: (text: string) => text.length });
// @ts-expect-error a signal needs "aborted" and its listener methods
gcode.readFileAsync('job.gcode', 10, 0, { signal: {} });
// @ts-expect-error no such dialect
gcode.readFile('job.gcode', 10, 0, { dialect: 'gnu' });
// @ts-expect-error maxPixels is a number
gcode.readFileAsync('job.gcode', 10, 0, { maxPixels: 'big' });
// @ts-expect-error no such time model
gcode.readFile('job.gcode', 10, 0, { timeModel: 'grbl' });
// @ts-expect-error dwellUnit is 's' or 'ms'
gcode.readFile('job.gcode', 10, 0, { machine: { dwellUnit: 'min' } });
// @ts-expect-error plannerBlocks is a number
gcode.readFileAsync('job.gcode', 10, 0, { machine: { plannerBlocks: '16' } });
// @ts-expect-error saveAsync resolves to a code
const wrongAsync: Promise<string> = gcode.saveAsync('x.png');
// @ts-expect-error the path is required
gcode.readFile();
// @ts-expect-error save returns a code, not text
const wrong: string = gcode.save('x.png');

export { width, lines, code, seconds, again, build, wrong, later, wrongAsync, thumbnails, wrongRender };
