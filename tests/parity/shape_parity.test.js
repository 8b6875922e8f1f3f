// The page's shapeLib against the C++ ShapeLib, through quelto-modes.
// Usage: node shape_parity.test.js PATH_TO_QUELTO_MODES   (or QUELTO_MODES=PATH)
//
// Both sides run the same operations in the same order, so they part only where the two platforms'
// exp, log, pow, sin and cos round differently (about one call in ten differs by one unit in the last
// place). Most values then agree to a few 1e-16, and BOUND holds everywhere that is well conditioned.
// The Bessel power series is not: near x = 28 its terms reach about 1e11 and cancel down to J ~ 0.1,
// so one ulp in its first term moves J by 1e-6 or more (membrane, round plate, n-ball amplitudes, and
// the zeros found near the end of the scan). For such values the allowance adds SLACK times their
// measured sensitivity: the spread of the page's own result when every call of those functions is
// nudged by one ulp. A well-conditioned value has no spread and keeps BOUND. (On the first sweep
// the worst difference was 7.3 times its spread, so SLACK leaves a margin of four.)
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFile } = require("node:child_process");

const { shapeLib } = require(path.join(__dirname, "..", "..", "web", "dsp.js"));

const TOOL = process.argv[2] || process.env.QUELTO_MODES;
const BOUND = 1e-12;
const SLACK = 32;
const NUDGED_RUNS = 4;
const PRUNE = 0.002;

// ---- running the tool ----------------------------------------------------------------------

const queue = [];
let running = 0;
const parallel = Math.max(2, (os.availableParallelism?.() ?? os.cpus().length) - 1);

function tool(args) {
  return new Promise((resolve, reject) => {
    const start = () => {
      running++;
      execFile(TOOL, args.map(String), { maxBuffer: 1 << 24 }, (err, stdout, stderr) => {
        running--;
        if (queue.length > 0) queue.shift()();
        if (err) reject(new Error(`quelto-modes ${args.join(" ")}: ${stderr || err.message}`));
        else resolve(JSON.parse(stdout));
      });
    };
    if (running < parallel) start();
    else queue.push(start);
  });
}

// ---- sensitivity of the page's result to one-ulp differences of the maths functions -----------

const NUDGED = ["exp", "log", "pow", "sin", "cos"];

function withNudgedMath(seed, fn) {
  const saved = NUDGED.map((k) => Math[k]);
  const next = shapeLib().rng(seed);
  NUDGED.forEach((k, i) => {
    const f = saved[i];
    Math[k] = (...args) => {
      const r = f(...args);
      const u = next();
      return u < 1 / 3 ? r : r + r * (u < 2 / 3 ? -2.220446049250313e-16 : 2.220446049250313e-16);
    };
  });
  try {
    return fn();
  } finally {
    NUDGED.forEach((k, i) => (Math[k] = saved[i]));
  }
}

// A fresh library per run: the tool starts every call with an empty zero cache too.
const pageTemplate = (p) => shapeLib().buildTemplate(p);
const pageRaw = (id, A, pos, pick) => shapeLib().SHAPES[id].gen(A, pos, pick);

// Absolute spread of each value over the nudged runs. A nudged run that changes the shape of the
// result (a mode crossing the pruning, merging or rounding threshold) is left out and the case is
// noted: the page and C++ must still agree on it, as they do while they round it alike.
const atThreshold = new Set();

// structure(result) names what must not move: the count of a template, the multiplicities of a raw list.
function spread(compute, flatten, structure, where) {
  const first = compute();
  const base = flatten(first);
  const s = new Array(base.length).fill(0);
  for (let run = 1; run <= NUDGED_RUNS; run++) {
    const nudged = withNudgedMath(run * 7919, compute);
    if (structure(nudged) !== structure(first)) {
      atThreshold.add(where);
      continue;
    }
    flatten(nudged).forEach((x, i) => {
      const d = Number.isFinite(x) && Number.isFinite(base[i]) ? Math.abs(x - base[i]) : 0;
      s[i] = Math.max(s[i], d);
    });
  }
  return s;
}

// ---- comparison ----------------------------------------------------------------------------

const stats = {}; // kind ("template ratio", ...) -> largest differences overall and where well conditioned
const perShape = {}; // shape id -> kind -> largest relative difference

function record(kind, id, where, rel, allowed, wellConditioned) {
  const e = (stats[kind] ??= { max: 0, where: "", maxWell: 0, whereWell: "", worstUse: 0, whereUse: "" });
  if (rel > e.max) Object.assign(e, { max: rel, where });
  if (wellConditioned && rel > e.maxWell) Object.assign(e, { maxWell: rel, whereWell: where });
  if (rel / allowed > e.worstUse) Object.assign(e, { worstUse: rel / allowed, whereUse: where });
  const shape = (perShape[id] ??= {});
  shape[kind] = Math.max(shape[kind] ?? 0, rel);
}

// page value v, C++ value w (null for a non-finite number), scale floor, sensitivity s
function compare(kind, id, where, v, w, floor, s, failures) {
  if (!Number.isFinite(v) || w === null) {
    if (Number.isFinite(v) || w !== null) failures.push(`${where} ${kind}: page ${v}, C++ ${w}`);
    return;
  }
  const scale = Math.max(Math.abs(v), Math.abs(w), floor);
  const rel = v === w ? 0 : Math.abs(v - w) / scale;
  const allowed = BOUND + (SLACK * s) / scale;
  record(kind, id, where, rel, allowed, s <= 0.01 * BOUND * scale);
  if (!(rel <= allowed)) failures.push(`${where} ${kind}: page ${v}, C++ ${w}, rel ${rel.toExponential(2)} > ${allowed.toExponential(2)}`);
}

async function checkTemplate(id, A, stretch, warp, bright, pos, pick, failures) {
  const p = { shape: id, A, stretch, warp, bright, pos, pick };
  const where = `${id} A=${A} stretch=${stretch} warp=${warp} bright=${bright} pos=${pos} pick=${pick}`;
  const pending = tool([id, A, stretch, warp, bright, pos, pick]);
  const page = pageTemplate(p);
  const s = spread(() => pageTemplate(p), (t) => [...t.r, ...t.a], (t) => t.r.length, where);
  const cpp = await pending;
  if (cpp.count !== page.r.length) {
    failures.push(`${where}: count page ${page.r.length}, C++ ${cpp.count}`);
    return;
  }
  const n = page.r.length;
  for (let i = 0; i < n; i++) {
    compare("template ratio", id, `${where} [${i}]`, page.r[i], cpp.ratio[i], 0, s[i], failures);
    compare("template amp", id, `${where} [${i}]`, page.a[i], cpp.amp[i], 0, s[n + i], failures);
  }
}

async function checkRaw(id, A, pos, pick, failures) {
  const where = `--raw ${id} A=${A} pos=${pos} pick=${pick}`;
  const pending = tool(["--raw", id, A, pos, pick]);
  const page = pageRaw(id, A, pos, pick);
  const s = spread(() => pageRaw(id, A, pos, pick), (raw) => raw.flat(), (raw) => raw.map((e) => e[2]).join(), where);
  const cpp = await pending;
  if (cpp.length !== page.length) {
    failures.push(`${where}: ${page.length} entries on the page, ${cpp.length} in C++`);
    return;
  }
  // Amplitudes below the pruning threshold never reach a template (rounding residues at a node):
  // they are compared on the scale of that threshold rather than on their own.
  let amax = 0;
  for (const e of page) if (Number.isFinite(e[1])) amax = Math.max(amax, Math.abs(e[1]));
  page.forEach((e, i) => {
    const at = `${where} [${i}]`;
    compare("raw ratio", id, at, e[0], cpp[i][0], 0, s[3 * i], failures);
    compare("raw amp", id, at, e[1], cpp[i][1], PRUNE * amax, s[3 * i + 1], failures);
    if (e[2] !== cpp[i][2]) failures.push(`${at} mult: page ${e[2]}, C++ ${cpp[i][2]}`);
  });
}

// ---- the sweep -----------------------------------------------------------------------------

// [stretch, warp, bright, pos, pick]
const SETTINGS = [
  [1, 0, 0.3, 0.3, 0.2],
  [1, 12, 0, 0, 0],
  [0.5, 30, -0.5, 1, 1],
  [2, 3.7, 1.5, 0.5, 0.5],
  [1.37, 0.4, 0.85, 0.77, 0.13],
  [0.83, 21, 0.1, 0.06, 0.94],
];

// Both ends, the default, two values inside; halves for the whole-number shapes. The n-ball adds
// 1.3 (its log-gamma goes through the reflection), 7.99, and 2.5, where the degree-1 multiplicity
// M = A sits on the rounding tie of floor(M + 0.5): both sides round it up because their log-gamma
// of 2 comes out as exactly 0, and the summary lists it among the cases at a threshold.
const EXTRA_A = { nCube: [1.5, 4.5, 7.5], recip: [3.5, 17.5, 31.5], chaos: [1.5, 50.5, 98.5], nBall: [1.3, 2.5, 7.99] };

function sweepA(id, [, min, max, def]) {
  const round = (x) => Number(x.toPrecision(12));
  const values = [min, max, def, round(min + 0.37 * (max - min)), round(min + 0.71 * (max - min)), ...(EXTRA_A[id] ?? [])];
  return [...new Set(values)];
}

const SHAPES = shapeLib().SHAPES;

test("quelto-modes is given", () => {
  assert.ok(TOOL && fs.existsSync(TOOL), `pass the path of quelto-modes as the argument or in QUELTO_MODES (got ${TOOL})`);
});

test("shape table agrees with the C++ shapeTable", () => {
  const header = fs.readFileSync(path.join(__dirname, "..", "..", "shapes", "ShapeTypes.h"), "utf8");
  const rows = [...header.matchAll(/\{\s*"(\w+)",\s*"([^"]+)",\s*([-\d.e]+),\s*([-\d.e]+),\s*([-\d.e]+),\s*([-\d.e]+)\s*\}/g)];
  assert.deepEqual(
    rows.map((m) => [m[1], m[2], ...m.slice(3).map(Number)]),
    Object.entries(SHAPES).map(([id, row]) => [id, row.name, ...row.a.slice(1)]),
  );
});

for (const [id, row] of Object.entries(SHAPES)) {
  test(`templates and raw lists: ${id}`, { skip: !TOOL }, async () => {
    const failures = [];
    const jobs = [];
    for (const A of sweepA(id, row.a)) {
      for (const [stretch, warp, bright, pos, pick] of SETTINGS) {
        jobs.push(checkTemplate(id, A, stretch, warp, bright, pos, pick, failures));
      }
      for (const [, , , pos, pick] of SETTINGS.slice(0, 4)) jobs.push(checkRaw(id, A, pos, pick, failures));
    }
    await Promise.all(jobs);
    assert.deepEqual(failures.slice(0, 12), [], `${failures.length} differences`);
  });
}

test("largest differences seen", { skip: !TOOL }, (t) => {
  const f = (x) => (x === undefined ? "-" : x.toExponential(1));
  for (const [id, kinds] of Object.entries(perShape)) {
    t.diagnostic(`${id.padEnd(10)} ${Object.entries(kinds).map(([k, v]) => `${k} ${f(v)}`).join(", ")}`);
  }
  for (const [kind, e] of Object.entries(stats)) {
    t.diagnostic(`${kind}: largest ${f(e.max)} (${e.where})`);
    t.diagnostic(`${kind}: largest where well conditioned ${f(e.maxWell)} (${e.whereWell})`);
    t.diagnostic(`${kind}: largest share of its allowance ${f(e.worstUse)} (${e.whereUse})`);
  }
  for (const where of atThreshold) t.diagnostic(`at a threshold under one-ulp changes, agreed: ${where}`);
});
