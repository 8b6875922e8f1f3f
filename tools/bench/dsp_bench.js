// Template build time of the page's shape library, per shape at its default A:
// cold (a fresh shapeLib() per build, so an empty zero cache) and warm (one shapeLib() throughout).
// Run: node tools/bench/dsp_bench.js [milliseconds per measurement, default 300]
"use strict";

const path = require("node:path");
const { shapeLib } = require(path.join(__dirname, "..", "..", "web", "dsp.js"));

const budgetMs = Number(process.argv[2]) || 300;
const params = (id, A) => ({ shape: id, A, stretch: 1, warp: 0, bright: 0.3, pos: 0.3, pick: 0.2 });

// Microseconds per call: batches grow until one takes a tenth of the budget, then the fastest of
// the batches that fit in the budget counts (the least disturbed by collection and scheduling).
function measure(fn) {
  let sink = 0;
  for (let i = 0; i < 5; i++) sink += fn();
  let n = 1;
  for (;;) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) sink += fn();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (ms >= budgetMs / 10) break;
    n *= 2;
  }
  let best = Infinity;
  const end = Date.now() + budgetMs;
  do {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) sink += fn();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e3 / n);
  } while (Date.now() < end);
  if (sink === -1) console.log(sink); // keeps the builds from being optimised away
  return best;
}

const warmLib = shapeLib();
const rows = [];
for (const [id, row] of Object.entries(warmLib.SHAPES)) {
  const p = params(id, row.a[3]);
  const cold = measure(() => shapeLib().buildTemplate(p).r.length);
  const warm = measure(() => warmLib.buildTemplate(p).r.length);
  rows.push([id, row.a[3], warmLib.buildTemplate(p).r.length, cold, warm]);
}

const fmt = (us) => (us >= 1000 ? `${(us / 1000).toFixed(2)} ms` : `${us.toFixed(1)} us`).padStart(10);
console.log(`node ${process.version}, ${budgetMs} ms per measurement; time per buildTemplate`);
console.log(`${"shape".padEnd(10)} ${"A".padStart(7)} ${"modes".padStart(5)} ${"cold".padStart(10)} ${"warm".padStart(10)}`);
for (const [id, A, count, cold, warm] of rows) {
  console.log(`${id.padEnd(10)} ${String(A).padStart(7)} ${String(count).padStart(5)} ${fmt(cold)} ${fmt(warm)}`);
}
const sum = (i) => rows.reduce((s, r) => s + r[i], 0);
console.log(`${"all 20".padEnd(24)} ${fmt(sum(3))} ${fmt(sum(4))}`);
