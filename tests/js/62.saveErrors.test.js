// Why a save failed: save keeps its codes and lastSaveError() gives the
// system's error; saveAsync rejects with it. Each cause as it really happens,
// also for root (the tests' usual user): a folder another user cannot write, a
// read-only and a full file system (private mounts, where the machine allows
// them), a missing folder, a folder where the file should be.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { root, tempDir, writeJob } = require('./lib/fixtures');

const sample = path.join(root, 'examples', 'sample.gcode');

// save, then saveAsync, to each target in a fresh process: the codes, what
// lastSaveError() said after each save, and saveAsync's rejection.
const script = `
  const gcode = require(${JSON.stringify(root)});
  const pick = (e) => e && { code: e.code, syscall: e.syscall, path: e.path, saveCode: e.saveCode, message: e.message };
  (async () => {
    const results = [];
    for (const target of JSON.parse(process.env.GCODE_TARGETS)) {
      gcode.readFile(${JSON.stringify(sample)}, 10, 0);
      const code = gcode.save(target);
      const error = pick(gcode.lastSaveError());
      await gcode.readFileAsync(${JSON.stringify(sample)}, 10, 0);
      const rejected = await gcode.saveAsync(target).then((c) => ({ resolved: c }), pick);
      results.push({ code, error, rejected, after: pick(gcode.lastSaveError()) });
    }
    process.stdout.write(JSON.stringify(results));
  })();`;

function saveIn(targets, spawnOptions = {}, wrap = []) {
  const run = spawnSync(wrap[0] || process.execPath, [...wrap.slice(1), ...(wrap.length ? [process.execPath] : []), '-e', script],
    { encoding: 'utf8', env: { ...process.env, GCODE_TARGETS: JSON.stringify(targets) }, ...spawnOptions });
  return run;
}

function check(result, target, code, syscall, saveCode) {
  const expected = { code, syscall, path: target, saveCode };
  assert.strictEqual(result.code, saveCode, target);
  assert.deepStrictEqual({ ...result.error, message: undefined }, { ...expected, message: undefined }, target);
  assert.match(result.error.message, new RegExp(`^${code}: .*, ${syscall} '`), target);
  assert.deepStrictEqual(result.rejected, result.error, `${target}: saveAsync`);
  assert.deepStrictEqual(result.after, result.error, `${target}: lastSaveError after saveAsync`);
}

test('save codes keep their numbers and lastSaveError and saveAsync give the system\'s reason', (t) => {
  const dir = tempDir(t);
  fs.chmodSync(dir, 0o755);
  const good = path.join(dir, 'good.png');
  const cases = [
    [path.join(dir, 'no', 'such', 'folder.png'), 'ENOENT', 'open', 79],
    [dir, 'EISDIR', 'open', 79],
  ];
  const run = saveIn([...cases.map(([target]) => target), good]);
  assert.strictEqual(run.status, 0, run.stderr);
  const results = JSON.parse(run.stdout);
  cases.forEach(([target, ...rest], i) => check(results[i], target, ...rest));
  // A save that worked leaves no error behind; nor does one without an image.
  assert.deepStrictEqual(results[2], { code: 0, error: null, rejected: { resolved: 0 }, after: null });
  const gcode = require(root);
  assert.strictEqual(gcode.save(good), 1001);
  assert.strictEqual(gcode.lastSaveError(), null);

  const locked = path.join(dir, 'locked');
  fs.mkdirSync(locked, { mode: 0o555 });
  const asNobody = saveIn([path.join(locked, 'x.png')], { uid: 65534, gid: 65534 });
  assert.strictEqual(asNobody.status, 0, asNobody.stderr);
  check(JSON.parse(asNobody.stdout)[0], path.join(locked, 'x.png'), 'EACCES', 'open', 79);
});

test('a read-only and a full file system: EROFS when opening, ENOSPC when writing', (t) => {
  const dir = tempDir(t);
  for (const sub of ['ro', 'full']) fs.mkdirSync(path.join(dir, sub));
  // The mounts exist in a private namespace only, gone with the process.
  const mount = `mount -t tmpfs -o ro none "${dir}/ro" && mount -t tmpfs -o size=4k none "${dir}/full" && exec "$@"`;
  const targets = [path.join(dir, 'ro', 'x.png'), path.join(dir, 'full', 'x.png')];
  const run = saveIn(targets, {}, ['unshare', '-rm', 'sh', '-c', mount, 'sh']);
  if (run.error || run.status !== 0 && /unshare|mount/.test(run.stderr)) {
    t.skip(`no private mounts here: ${run.error || run.stderr.trim()}`);
    return;
  }
  assert.strictEqual(run.status, 0, run.stderr);
  const [readOnly, full] = JSON.parse(run.stdout);
  check(readOnly, targets[0], 'EROFS', 'open', 79);
  check(full, targets[1], 'ENOSPC', 'write', 1002);
});
