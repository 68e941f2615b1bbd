'use strict';
// Real job files written by other tools (../shared/corpus/, see its
// SOURCES.md): every file at scales 1, 10 and 40, draw mode off and on. No
// crash, a summary that parses as JSON, a PNG that decodes to the Canvas size,
// and the same summaries and PNG bytes when the file is run again in a fresh
// process. Then every file once more in the standard dialect.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');
const { root, tempDir } = require('./lib/fixtures');

const corpus = path.join(root, '..', 'shared', 'corpus');
const configs = [1, 10, 40].flatMap((scale) => [[scale, 0], [scale, 1]]);

// A Canvas above this many bytes (64 MiB, 16 Mpx) is not saved: encoding
// takes LodePNG about 1 s per 100 MB, and a dozen files whose coordinates run
// to thousands of units (most of them relative-mode jobs, G90 lost to a
// comment) reach the 2 GiB cap. One such PNG per test run is still saved and
// checked, in the second run of the first file that has one.
const bigCanvasBytes = 64 * 2 ** 20;

// One run of every configuration of one file, in a fresh process. Each PNG is
// checked there, streamed, so a big one never has to be held decoded. A job
// whose scale was lowered to fit the 32-bit byte count is the very same job
// at every larger scale, so those configurations are skipped.
async function runFile(file, dir, bigLimit, saveOneBig, runCount) {
  const fs = require('fs');
  const zlib = require('zlib');
  const crypto = require('crypto');
  const path = require('path');
  const gcode = require(process.env.GCODE_ROOT);
  const options = JSON.parse(process.env.GCODE_OPTIONS || 'null') || undefined;
  const { PNG } = require(require.resolve('pngjs', { paths: [process.env.GCODE_ROOT] }));

  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };

  // Chunks with their CRCs, the header, and the image data inflated to
  // exactly one filter byte (0..4) and one row of pixels per row.
  async function checkPng(bytes, drawMode) {
    if (!bytes.subarray(0, 8).equals(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]))) throw new Error('no PNG signature');
    let at = 8;
    let header;
    const data = [];
    for (;;) {
      const length = bytes.readUInt32BE(at);
      const type = bytes.toString('latin1', at + 4, at + 8);
      if (crc32(bytes.subarray(at + 4, at + 8 + length)) !== bytes.readUInt32BE(at + 8 + length)) {
        throw new Error(`bad CRC in ${type}`);
      }
      const body = bytes.subarray(at + 8, at + 8 + length);
      if (type === 'IHDR') {
        header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colorType: body[9] };
      }
      if (type === 'IDAT') data.push(body);
      at += 12 + length;
      if (type === 'IEND') break;
    }
    if (at !== bytes.length) throw new Error('bytes after IEND');
    const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[header.colorType];
    const rowBytes = 1 + Math.ceil((header.width * channels * header.depth) / 8);
    let seen = 0;
    await new Promise((resolve, reject) => {
      const inflate = zlib.createInflate();
      inflate.on('data', (piece) => {
        for (let i = (rowBytes - (seen % rowBytes)) % rowBytes; i < piece.length; i += rowBytes) {
          if (piece[i] > 4) reject(new Error(`filter byte ${piece[i]}`));
        }
        seen += piece.length;
      });
      inflate.on('end', resolve);
      inflate.on('error', reject);
      inflate.end(Buffer.concat(data));
    });
    if (seen !== rowBytes * header.height) throw new Error(`${seen} bytes of image data for ${rowBytes} x ${header.height}`);
    if (header.width * header.height <= 4 * 2 ** 20) {
      // Small enough to decode whole: every pixel gray, opaque unless drawn.
      const png = PNG.sync.read(bytes);
      for (let i = 0; i < png.data.length; i += 4) {
        const [r, g, b, a] = png.data.subarray(i, i + 4);
        if (r !== g || r !== b || (!drawMode && a !== 255)) throw new Error(`pixel ${i / 4} is ${[r, g, b, a]}`);
      }
    }
    return header;
  }

  const results = [];
  let loweredAt = Infinity;  // the requested scale at which the Canvas was lowered to fit
  let bigSaved = !saveOneBig;
  for (const [scale, drawMode] of JSON.parse(process.env.GCODE_CONFIGS).slice(0, runCount)) {
    if (scale > loweredAt) {
      results.push({ scale, drawMode, skipped: `same job as at scale ${loweredAt}` });
      continue;
    }
    const started = process.hrtime.bigint();
    const summary = gcode.readFile(file, scale, drawMode, options);
    const read = Number(process.hrtime.bigint() - started) / 1e6;
    const { scale: used, bounds } = JSON.parse(summary);
    if (used < Math.max(scale, 10) - 0.005) loweredAt = scale;
    const empty = bounds.left > bounds.right;
    const width = empty ? 1 : Math.trunc((bounds.right - bounds.left) * used + 2.5);
    const height = empty ? 1 : Math.trunc((bounds.bottom - bounds.top) * used + 2.5);
    const result = { scale, drawMode, summary, read, width, height, lowered: loweredAt === scale };
    const big = width * height * 4 > bigLimit;
    if (!big || !bigSaved) {
      bigSaved ||= big;
      const out = path.join(dir, 'out.png');
      const saveStarted = process.hrtime.bigint();
      result.save = gcode.save(out);
      result.saveTime = Number(process.hrtime.bigint() - saveStarted) / 1e6;
      const bytes = fs.readFileSync(out);
      fs.rmSync(out);
      result.png = await checkPng(bytes, drawMode);
      // A big PNG is checked, not compared: it is saved in one run only.
      if (!big) result.sha = crypto.createHash('sha256').update(bytes).digest('hex');
    }
    results.push(result);
  }
  return results;
}

function runInChild(file, dir, { saveOneBig = false, runCount, runConfigs = configs, options = null } = {}) {
  const args = [file, dir, bigCanvasBytes, saveOneBig, runCount ?? runConfigs.length].map((a) => JSON.stringify(a)).join(', ');
  const script = `(${runFile})(${args})` +
    '.then((r) => process.stdout.write(JSON.stringify(r)), (e) => { console.error(e); process.exit(1); });';
  const env = { ...process.env, GCODE_ROOT: root, GCODE_CONFIGS: JSON.stringify(runConfigs),
    GCODE_OPTIONS: JSON.stringify(options) };
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], { env, maxBuffer: 64 * 2 ** 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${path.basename(file)}: ${error.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

// Runs `task` over `items`, `workers` at a time.
async function pool(items, workers, task) {
  const results = new Array(items.length);
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(workers, items.length) }, async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await task(items[i], i);
    }
  }));
  return results;
}

// Each worker may hold a 2 GiB Canvas and LodePNG's copies of it.
const workers = Math.max(1, Math.min(4, os.availableParallelism ? os.availableParallelism() : os.cpus().length,
  Math.floor(os.totalmem() / (6 * 2 ** 30))));

const files = fs.existsSync(corpus)
  ? fs.readdirSync(corpus).filter((n) => !n.endsWith('.md')).sort().map((n) => path.join(corpus, n))
  : [];

const cap = 2 ** 31 - 1;

test('every corpus file at scales 1, 10 and 40, draw mode off and on', {
  skip: files.length === 0 && `no corpus at ${corpus}`,
}, async (t) => {
  const dir = tempDir(t);
  const started = Date.now();
  const first = await pool(files, workers, (file, i) => runInChild(file, fs.mkdtempSync(path.join(dir, `${i}-`))));
  // The second run stops before the first big Canvas (they come last: the
  // Canvas grows with the scale), so the state every configuration starts
  // from is the one it started from in the first run. The first file with a
  // big Canvas makes and saves that one too.
  const firstBig = first.map((runs) => {
    const k = runs.findIndex((r) => !r.skipped && r.width * r.height * 4 > bigCanvasBytes);
    return k < 0 ? configs.length : k;
  });
  const bigOne = firstBig.findIndex((k) => k < configs.length);
  const again = await pool(files, workers, (file, i) => runInChild(file, fs.mkdtempSync(path.join(dir, `${i}-`)),
    { saveOneBig: i === bigOne, runCount: firstBig[i] + (i === bigOne ? 1 : 0) }));
  t.diagnostic(`${files.length} files, twice each, ${workers} at a time: ${Date.now() - started} ms`);

  for (const [i, file] of files.entries()) {
    await t.test(path.basename(file), () => {
      for (const [k, run] of first[i].entries()) {
        const label = `scale ${run.scale}, draw mode ${run.drawMode}`;
        if (run.skipped) continue;
        const other = again[i][k] && !again[i][k].skipped ? again[i][k] : undefined;
        if (other) {
          assert.strictEqual(other.summary, run.summary, `${label}: the summary of a second run`);
          assert.strictEqual(other.sha, run.sha, `${label}: the PNG of a second run`);
        }
        const summary = JSON.parse(run.summary);
        assert.ok(Number.isFinite(summary.scale) && summary.scale > 0, label);
        for (const png of [run.png, other && other.png].filter(Boolean)) {
          const { width: w, height: h } = png;
          assert.ok(w * h * 4 <= cap, `${label}: ${w} x ${h}`);
          if (run.lowered) {
            // The largest scale that fits: one more pixel on a side would not.
            assert.ok(Math.max((w + 1) * h, w * (h + 1)) * 4 > cap, `${label}: ${w} x ${h} is not the largest`);
          } else {
            // The size the summary implies; its bounds carry two decimals.
            const slack = Math.ceil(0.01 * summary.scale) + 1;
            assert.ok(Math.abs(w - run.width) <= slack && Math.abs(h - run.height) <= slack,
              `${label}: PNG ${w} x ${h}, summary ${run.width} x ${run.height}`);
          }
        }
        for (const r of [run, other].filter((x) => x && x.png)) assert.strictEqual(r.save, 0, label);
      }
    });
  }
  if (bigOne >= 0) {
    assert.ok(again[bigOne].some((r) => r.png && !r.sha), 'the one big PNG was saved and checked');
  }

  for (const [i, file] of files.entries()) {
    const ran = first[i].filter((r) => !r.skipped);
    const time = ran.reduce((sum, r) => sum + r.read + (r.saveTime || 0), 0);
    const atTen = JSON.parse((first[i].find((r) => r.scale === 10 && !r.skipped) || ran[0]).summary);
    const b = atTen.bounds;
    t.diagnostic(`${path.basename(file)}: ${atTen.totalLines} lines, ${Math.round(time)} ms for ${ran.length} runs; ` +
      `scale ${atTen.scale}, bounds ${b.left} ${b.top} ${b.right} ${b.bottom}, time ${atTen.totalTime} s`);
  }
  const slowest = first.flatMap((runs, i) => runs.filter((r) => !r.skipped).map((r) => ({ name: path.basename(files[i]), ...r })))
    .concat(again[bigOne] ? again[bigOne].filter((r) => r.png && !r.sha).map((r) => ({ name: path.basename(files[bigOne]), ...r })) : [])
    .sort((a, b) => (b.read + (b.saveTime || 0)) - (a.read + (a.saveTime || 0))).slice(0, 6);
  for (const r of slowest) {
    t.diagnostic(`slow: ${r.name} at scale ${r.scale}, draw mode ${r.drawMode}: ${r.width} x ${r.height}, ` +
      `read ${Math.round(r.read)} ms, save ${r.saveTime === undefined ? 'none' : `${Math.round(r.saveTime)} ms`}`);
  }
});

// Read as the standard G-code they are, the files' toolpaths are the size
// their tools drew: no Canvas at scale 10 comes near the 2 GiB cap.
const standardCanvasBytes = 256 * 2 ** 20;

test('every corpus file in the standard dialect at scale 10, draw mode off and on', {
  skip: files.length === 0 && `no corpus at ${corpus}`,
}, async (t) => {
  const dir = tempDir(t);
  const runConfigs = [[10, 0], [10, 1]];
  const options = { dialect: 'standard' };
  const runs = await pool(files, workers, (file, i) =>
    runInChild(file, fs.mkdtempSync(path.join(dir, `s${i}-`)), { runConfigs, options }));
  for (const [i, file] of files.entries()) {
    const [gray, drawn] = runs[i];
    const summary = JSON.parse(gray.summary);
    const label = path.basename(file);
    assert.strictEqual(JSON.stringify({ ...JSON.parse(drawn.summary), totalTime: 0 }),
      JSON.stringify({ ...summary, totalTime: 0 }), `${label}: draw mode changes only the picture`);
    assert.ok(gray.width * gray.height * 4 <= standardCanvasBytes, `${label}: ${gray.width} x ${gray.height}`);
    assert.strictEqual(summary.scale, 10, `${label}: the scale was lowered`);
    for (const run of [gray, drawn].filter((r) => r.png)) assert.strictEqual(run.save, 0, label);
    const b = summary.bounds;
    t.diagnostic(`${label}: bounds ${b.left} ${b.top} ${b.right} ${b.bottom}, ${gray.width} x ${gray.height}, ` +
      `time ${summary.totalTime} s, read ${Math.round(gray.read)} ms`);
  }
});
