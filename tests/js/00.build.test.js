// The add-on as built: the binding GCODE_ADDON names (Node-API by default)
// loads into this Node through the package root, the Node-API one in any
// thread, one at a time; the classic module record carries the ABI version
// the build was asked for.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const classic = process.env.GCODE_ADDON === 'classic';
const addonPath = path.join(root, 'build', 'Release', classic ? 'gcode.node' : 'gcode_napi.node');

test('the build loads into this Node through the package root', () => {
  const exports = require(root);
  assert.strictEqual(exports, require(addonPath));
  assert.strictEqual(typeof exports.buildVersion, 'function');
  assert.strictEqual(exports.buildVersion(), 27);
});

// The job record is process-wide, and the calls of every thread queue for
// it: the Node-API binding loads in any number of threads at once, and in a
// thread started after another one that had it ended.
test('the Node-API binding loads in several worker threads at once, and after one ends', { skip: classic && 'Node-API only' }, () => {
  const script = `
    const { Worker } = require('worker_threads');
    const sample = ${JSON.stringify(path.join(root, 'examples', 'sample.gcode'))};
    const inWorker = (source) => new Promise((resolve) => {
      const worker = new Worker(\`const { parentPort } = require('worker_threads');
        try { const gcode = require(${JSON.stringify(root)}); \${source} }
        catch (e) { parentPort.postMessage(e.code + ' ' + e.message.split('\\\\n')[0]); }\`, { eval: true });
      worker.on('message', resolve);
    });
    (async () => {
      const owner = new Worker(\`const { parentPort, workerData } = require('worker_threads');
        const gcode = require(${JSON.stringify(root)});
        gcode.readFileAsync(workerData, 10, 0).then((s) => parentPort.postMessage(JSON.parse(s).totalLines));
        parentPort.on('message', () => process.exit(0));\`, { eval: true, workerData: sample });
      const lines = await new Promise((resolve) => owner.once('message', resolve));
      const alongside = await inWorker("parentPort.postMessage(JSON.parse(gcode.readFile(" + JSON.stringify(sample) + ", 10, 0)).totalLines)");
      owner.postMessage('end');
      await new Promise((resolve) => owner.once('exit', resolve));
      const later = await inWorker("parentPort.postMessage(JSON.parse(gcode.readFile(" + JSON.stringify(sample) + ", 10, 0)).totalLines)");
      console.log(JSON.stringify({ lines, alongside, later }));
    })();`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(run.status, 0, run.stderr);
  assert.deepStrictEqual(JSON.parse(run.stdout), { lines: 25968, alongside: 25968, later: 25968 });
});

// Builds a copy of the add-on in a temporary folder, so build/ stays the default build.
function buildCopy(buildArgs, env = process.env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gcode-build-'));
  for (const entry of ['binding.gyp', 'package.json', 'src', 'scripts']) {
    fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'), 'dir');
  const built = spawnSync(process.execPath, [path.join(dir, 'scripts', 'build.js'), ...buildArgs], {
    cwd: dir, encoding: 'utf8', env,
  });
  return { dir, built };
}

// The headers of this Node, relabelled as those of the ABI 109 host: what
// --abi=109 must be paired with.
function headers109(t) {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gcode-headers-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.cpSync(path.join(prefix, 'include', 'node'), path.join(dir, 'include', 'node'), { recursive: true });
  const version = path.join(dir, 'include', 'node', 'node_version.h');
  fs.writeFileSync(version, fs.readFileSync(version, 'utf8').replace(/#define NODE_MODULE_VERSION \d+/, '#define NODE_MODULE_VERSION 109'));
  return dir;
}

const haveHeaders = fs.existsSync(path.join(path.resolve(path.dirname(process.execPath), '..'), 'include', 'node', 'node_version.h'));

test('a build for ABI 109 is refused by this Node with its own message', { skip: !haveHeaders && 'no local headers' }, (t) => {
  const { dir, built } = buildCopy(['--abi=109', `--nodedir=${headers109(t)}`]);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  assert.strictEqual(built.status, 0, `build failed:\n${built.stdout}\n${built.stderr}`);

  const lib = path.join(dir, 'build', 'Release', 'gcode.node');
  // In a child process, so whatever a refused library leaves behind stays out of this one.
  const probe = spawnSync(process.execPath, ['-e', `
    try { process.dlopen({ exports: {} }, ${JSON.stringify(lib)}); console.log('loaded'); }
    catch (e) { console.log(e.message); }`], { encoding: 'utf8' });
  assert.strictEqual(probe.status, 0, probe.stderr);
  assert.match(probe.stdout, /was compiled against a different Node\.js version using\s+NODE_MODULE_VERSION 109\./);
  assert.match(probe.stdout, new RegExp(`requires\\s+NODE_MODULE_VERSION ${process.versions.modules}\\.`));
});

// Headers that are not the asked host's are refused before anything is
// compiled, with a message naming both: node-gyp itself would take an
// npm_config_nodedir over the target and build for the wrong host.
test('a build whose headers are not those of the host asked for fails and says why', { skip: !haveHeaders && 'no local headers' }, (t) => {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  const own = `Node ${process.versions.node}, NODE_MODULE_VERSION ${process.versions.modules}`;
  const other = headers109(t);
  const cases = [
    // No target: the running Node, whose ABI the headers and --abi must have.
    { env: { npm_config_nodedir: other }, args: [],
      message: `no target was given, so the build is for this Node (${process.version}, NODE_MODULE_VERSION ` +
        `${process.versions.modules}), but it would use the headers in ${other} (Node ${process.versions.node}, NODE_MODULE_VERSION 109)` },
    { env: {}, args: ['--abi=109'], message: `--abi=109 names another ABI than the headers in ${prefix} (${own})` },
    { env: { npm_config_runtime: 'electron', npm_config_target: '21.4.4', npm_config_nodedir: prefix }, args: [],
      message: `asked for Electron 21.4.4 (ABI 109), but the build used the headers in ${prefix} (${own})` },
    { env: {}, args: ['--target=18.20.8', `--nodedir=${prefix}`],
      message: `asked for Node 18.20.8, but the build used the headers in ${prefix} (${own})` },
    { env: {}, args: [`--target=${process.versions.node}`, `--nodedir=${prefix}`, '--abi=109'],
      message: `asked for Node ${process.versions.node}, but the build used the headers in ${prefix} (${own}) with --abi=109` },
  ];
  for (const { env, args, message } of cases) {
    const { dir, built } = buildCopy(args, { ...process.env, ...env });
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    assert.strictEqual(built.status, 1, `${args} ${JSON.stringify(env)}:\n${built.stdout}\n${built.stderr}`);
    assert.ok(built.stderr.includes(`gcode: ${message}.`), built.stderr);
    assert.ok(!fs.existsSync(path.join(dir, 'build')), 'it compiled first');
  }
});
