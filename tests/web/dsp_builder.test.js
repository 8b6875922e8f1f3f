// The page's template builder: generator, post-processing, page-side inputs, shape table.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const DSP_PATH = path.join(__dirname, "..", "..", "web", "dsp.js");
const { shapeLib } = require(DSP_PATH);

const BASE = { shape: "string", A: 0, stretch: 1, warp: 0, bright: 0, pos: 0.3, pick: 0.2 };

// A fresh library whose "string" row yields a fixed raw list: the builder steps become visible.
function withRaw(raw) {
  const lib = shapeLib();
  lib.SHAPES.string.gen = () => raw.map((e) => e.slice());
  return (p = {}) => lib.buildTemplate({ ...BASE, ...p });
}

const energy = (t) => t.a.reduce((s, x) => s + x * x, 0);

// Reference Mulberry32 on BigInt: no 32-bit shortcuts that could hide a wrap-around fault.
function refMulberry(seed, count) {
  const M = 0xffffffffn;
  let s = BigInt(seed);
  const out = [];
  for (let i = 0; i < count; i++) {
    s = (s + 0x6d2b79f5n) & M;
    let t = s;
    t = ((t ^ (t >> 15n)) * (t | 1n)) & M;
    t = (t ^ ((t + (((t ^ (t >> 7n)) * (t | 61n)) & M)) & M)) & M;
    out.push(Number((t ^ (t >> 14n)) & M) / 4294967296);
  }
  return out;
}

test("Mulberry32", async (t) => {
  const { rng } = shapeLib();
  await t.test("known sequences", () => {
    for (const [seed, expected] of [
      [777, [0.686379, 0.034451, 0.192387]],
      [1234, [0.073295, 0.703412, 0.902856]],
    ]) {
      const next = rng(seed);
      assert.deepEqual(expected.map(() => Number(next().toFixed(6))), expected, `seed ${seed}`);
    }
  });
  await t.test("matches the unsigned 32-bit formulas for extreme seeds", () => {
    for (const seed of [0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0x92d68ca2]) {
      const next = rng(seed);
      const got = Array.from({ length: 200 }, () => next());
      assert.deepEqual(got, refMulberry(seed, 200), `seed ${seed}`);
    }
  });
});

test("validity filter and pruning", async (t) => {
  const cases = [
    {
      name: "non-finite and non-positive ratios, non-finite amplitudes are dropped",
      raw: [[NaN, 1, 1], [Infinity, 1, 1], [0, 1, 1], [-2, 1, 1], [3, NaN, 1], [4, -Infinity, 1], [2, 0.5, 1]],
      r: [2],
      a: [1], // one amplitude is always re-signed, and seed 777 starts above 0.5
    },
    { name: "all amplitudes 0 give an empty template", raw: [[1, 0, 1], [2, 0, 1]], r: [], a: [] },
    { name: "nothing usable gives an empty template", raw: [[NaN, NaN, 1]], r: [], a: [] },
    {
      name: "pruning keeps only amplitudes strictly above 0.002 of the largest",
      raw: [[1, 1, 1], [2, -0.002, 1], [3, 0.0021, 1], [4, -0.5, 1]],
      r: [1, 3, 4],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const tpl = withRaw(c.raw)();
      assert.deepEqual(tpl.r, c.r);
      if (c.a) assert.deepEqual(tpl.a, c.a);
    });
  }
});

test("stretch, merge and cap", async (t) => {
  await t.test("stretch 2 squares the ratios before they are merged", () => {
    // 7e-10 apart merge; squared, they are 1.4e-9 apart and stay two modes.
    const build = withRaw([[3, 0.6, 1], [1, 0.8, 1], [1 + 7e-10, -0.5, 1]]);
    assert.deepEqual(build({ stretch: 1 }).r, [1, 3]);
    assert.deepEqual(build({ stretch: 2 }).r, [1, (1 + 7e-10) ** 2, 9]);
  });

  const merges = [
    { name: "ratios 1 and 1 + 5e-10 merge", raw: [[1, 0.3, 1], [1 + 5e-10, 0.4, 1], [2, -1, 1]], r: [1, 2], first: 0.5 },
    { name: "ratios 1 and 1 + 2e-9 stay apart", raw: [[1, 0.3, 1], [1 + 2e-9, 0.4, 1], [2, -1, 1]], r: [1, 1 + 2e-9, 2] },
    { name: "0.3 and -0.3 merge to +0.4243 (a zero sum counts as positive)", raw: [[1, 0.3, 1], [1, -0.3, 1], [2, -1, 1], [3, 1, 1]], r: [1, 2, 3], first: Math.sqrt(0.18) },
    { name: "0.2 and -0.5 merge to -0.5385", raw: [[1, 0.2, 1], [1, -0.5, 1], [2, 1, 1], [3, -1, 1]], r: [1, 2, 3], first: -Math.sqrt(0.29) },
    // A run is measured from its first ratio, so 1 + 1.6e-9 starts a new entry although it is
    // within 1e-9 of the entry before it.
    { name: "a run never chains past 1e-9 of its first ratio", raw: [[1, 1, 1], [1 + 0.8e-9, 1, 1], [1 + 1.6e-9, -1, 1], [2, -1, 1]], r: [1, 1 + 1.6e-9, 2], first: Math.SQRT2 },
  ];
  for (const c of merges) {
    await t.test(c.name, () => {
      const tpl = withRaw(c.raw)();
      assert.deepEqual(tpl.r, c.r);
      if (c.first !== undefined) {
        // Signs stay (between 10 % and 90 % negative), and the normalisation keeps proportions.
        const shape = tpl.a;
        const last = c.raw[c.raw.length - 1][1];
        assert.ok(Math.abs(shape[0] / shape[shape.length - 1] - c.first / last) < 1e-12, `${shape}`);
      }
    });
  }

  await t.test("merged multiplicities add up and decide the split", () => {
    const tpl = withRaw([[1, 0.3, 1], [1 + 5e-10, 0.4, 1], [2, -1, 1]])({ warp: 10 });
    assert.equal(tpl.r.length, 3);
    assert.ok(tpl.r[0] < 1 && tpl.r[1] > 1 && tpl.r[2] === 2);
  });

  await t.test("at most 48 entries are kept, the lowest ratios", () => {
    const raw = Array.from({ length: 60 }, (_, i) => [60 - i, i % 3 === 0 ? -1 : 1, 1]);
    const tpl = withRaw(raw)();
    assert.deepEqual(tpl.r, Array.from({ length: 48 }, (_, i) => i + 1));
  });
});

test("splitting of degenerate modes", async (t) => {
  await t.test("warp 0 or less splits nothing", () => {
    for (const warp of [0, -5]) {
      const tpl = shapeLib().buildTemplate({ ...BASE, warp });
      assert.equal(tpl.r.length, 48, `warp ${warp}`);
    }
  });

  await t.test("string with warp: 12 triples, then 36 single modes", () => {
    const warp = 6;
    const tpl = shapeLib().buildTemplate({ ...BASE, warp });
    assert.equal(tpl.r.length, 72);
    const u = shapeLib().rng(1234);
    for (let n = 1; n <= 12; n++) {
      const offs = [-1, 0, 1].map((j) => ((0.6 * u() + 0.7) * (j * warp)) / 1200);
      assert.deepEqual(tpl.r.slice(3 * n - 3, 3 * n), offs.map((o) => n * Math.pow(2, o)), `partial ${n}`);
    }
    // the middle copy of a triple sits on the ratio itself
    assert.equal(tpl.r[4], 2);
    assert.deepEqual(tpl.r.slice(36), Array.from({ length: 36 }, (_, i) => i + 13));
    // each copy of a triple carries amp / sqrt(3)
    const shape = tpl.a;
    const mag = (i) => Math.abs(shape[i]);
    assert.ok(Math.abs(mag(0) / mag(1) - 1) < 1e-12 && Math.abs(mag(1) / mag(2) - 1) < 1e-12);
  });

  await t.test("offsets stay within the jitter range of plus and minus warp cents", () => {
    const warp = 30;
    const tpl = shapeLib().buildTemplate({ ...BASE, warp, bright: 0 });
    for (let n = 1; n <= 12; n++) {
      const lo = (1200 * Math.log2(tpl.r[3 * n - 3] / n)) / warp;
      const hi = (1200 * Math.log2(tpl.r[3 * n - 1] / n)) / warp;
      assert.ok(lo <= -0.7 + 1e-9 && lo > -1.3 - 1e-9, `low copy of ${n}: ${lo}`);
      assert.ok(hi >= 0.7 - 1e-9 && hi < 1.3 + 1e-9, `high copy of ${n}: ${hi}`);
    }
  });

  await t.test("a triple that no longer fits is kept whole, a later pair still splits", () => {
    // 11 triples (budget 24 -> 2), a pair (-> 1), a triple (needs 2: kept), a pair (-> 0), a pair.
    const mults = [...Array(11).fill(3), 2, 3, 2, 2, ...Array(33).fill(1)];
    const raw = mults.map((m, i) => [i + 1, i % 2 ? -1 : 1, m]);
    const tpl = withRaw(raw)({ warp: 4 });
    assert.equal(tpl.r.length, 72);
    const near = (x) => tpl.r.filter((r) => Math.abs(r / x - 1) < 0.01).length;
    assert.deepEqual([11, 12, 13, 14, 15, 16].map(near), [3, 2, 1, 2, 1, 1]);
  });

  await t.test("a multiplicity above 3 splits into three", () => {
    const tpl = withRaw([[1, 1, 7], [2, -1, 1]])({ warp: 5 });
    assert.equal(tpl.r.length, 4);
  });
});

test("sign scatter", async (t) => {
  const seq = (n) => {
    const u = shapeLib().rng(777);
    return Array.from({ length: n }, () => (u() < 0.5 ? -1 : 1));
  };
  const signs = (n, negAt) => Array.from({ length: n }, (_, i) => (negAt.includes(i) ? -1 : 1));
  const all = (n) => Array.from({ length: n }, (_, i) => i);
  const cases = [
    { name: "all positive takes the seed-777 signs", signs: signs(10, []), scatter: true },
    { name: "all negative takes the seed-777 signs", signs: signs(10, all(10)), scatter: true },
    { name: "1 negative of 11 (below 10 %) is re-signed", signs: signs(11, [4]), scatter: true },
    { name: "10 negatives of 11 (above 90 %) are re-signed", signs: signs(11, all(10)), scatter: true },
    { name: "1 negative of 10 (exactly 10 %) keeps its signs", signs: signs(10, [4]) },
    { name: "9 negatives of 10 (exactly 90 %) keep their signs", signs: signs(10, all(9)) },
    { name: "3 negatives of 10 keep their signs", signs: signs(10, [0, 3, 6]) },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const tpl = withRaw(c.signs.map((s, i) => [i + 1, s * (1 + 0.01 * i), 1]))();
      assert.deepEqual(tpl.a.map(Math.sign), c.scatter ? seq(c.signs.length) : c.signs);
      // magnitudes are kept
      tpl.a.forEach((x, i) => assert.ok(Math.abs(Math.abs(x / tpl.a[0]) - (1 + 0.01 * i)) < 1e-12));
    });
  }
});

test("tilt and energy", async (t) => {
  await t.test("bright 1 divides each amplitude by its ratio before the normalisation", () => {
    const tpl = withRaw([[1, 1, 1], [2, -1, 1], [4, 1, 1]])({ bright: 1 });
    const s = tpl.a;
    assert.ok(Math.abs(s[1] / s[0] + 0.5) < 1e-12 && Math.abs(s[2] / s[0] - 0.25) < 1e-12);
  });
  await t.test("bright -0.5 raises the upper amplitudes", () => {
    const tpl = withRaw([[1, 1, 1], [4, -1, 1], [9, 1, 1]])({ bright: -0.5 });
    const s = tpl.a;
    assert.ok(Math.abs(s[1] / s[0] + 2) < 1e-12 && Math.abs(s[2] / s[0] - 3) < 1e-12);
  });

  await t.test("every shape over a spread of inputs: unit energy, at most 72 finite modes", () => {
    const lib = shapeLib();
    for (const [id, row] of Object.entries(lib.SHAPES)) {
      const [, min, max] = row.a;
      for (const A of [min, (min + max) / 2, max]) {
        for (const [stretch, warp, bright, pos, pick] of [[1, 0, 0.3, 0.3, 0.2], [0.5, 30, -0.5, 1, 0], [2, 3, 1.5, 0, 1]]) {
          const tpl = lib.buildTemplate({ shape: id, A, stretch, warp, bright, pos, pick });
          const where = `${id} A=${A} stretch=${stretch} warp=${warp}`;
          assert.equal(tpl.r.length, tpl.a.length, where);
          assert.ok(tpl.r.length > 0 && tpl.r.length <= 72, where);
          assert.ok(tpl.r.every((r) => Number.isFinite(r) && r > 0) && tpl.a.every(Number.isFinite), where);
          assert.ok(Math.abs(energy(tpl) - 1) < 1e-12, where);
        }
      }
    }
  });

  await t.test("equal inputs give bit-identical templates whatever was built in between", () => {
    const lib = shapeLib();
    const ids = Object.keys(lib.SHAPES).filter((id) => id !== "nBall");
    const p = (id) => ({ shape: id, A: lib.SHAPES[id].a[3], stretch: 1.1, warp: 7, bright: 0.3, pos: 0.4, pick: 0.6 });
    const first = ids.map((id) => lib.buildTemplate(p(id)));
    lib.buildTemplate({ shape: "nBall", A: 3.3, pos: 0.1, pick: 0.9, stretch: 1, warp: 0, bright: 0 });
    lib.buildTemplate({ shape: "membrane", A: 0.7, pos: 0.9, pick: 0.1, stretch: 1, warp: 0, bright: 0 });
    ids.forEach((id, i) => assert.deepEqual(lib.buildTemplate(p(id)), first[i], id));
  });
});

test("page-side inputs", async (t) => {
  const lib = shapeLib();
  const string = lib.buildTemplate(BASE);

  await t.test("an unknown shape id gives the string template", () => {
    for (const shape of ["nope", undefined, null, "", 3, "String", "toString", "__proto__", "constructor", "hasOwnProperty"]) {
      assert.deepEqual(lib.buildTemplate({ ...BASE, shape }), string, `shape ${String(shape)}`);
    }
    assert.notDeepEqual(lib.buildTemplate({ ...BASE, shape: "chaos", A: 7 }), string);
  });

  await t.test("a stretch that is missing, 0 or not a number counts as 1", () => {
    const one = lib.buildTemplate({ ...BASE, warp: 5, stretch: 1 });
    for (const stretch of [undefined, 0, NaN, "1.5", null]) {
      const p = { ...BASE, warp: 5, stretch };
      if (stretch === undefined) delete p.stretch;
      assert.deepEqual(lib.buildTemplate(p), one, `stretch ${String(stretch)}`);
    }
    assert.notDeepEqual(lib.buildTemplate({ ...BASE, warp: 5, stretch: 1.5 }), one);
  });

  await t.test("a missing warp or bright counts as 0", () => {
    for (const key of ["warp", "bright"]) {
      const p = { ...BASE, warp: 5, bright: 0.7, [key]: 0 };
      const q = { ...p };
      delete q[key];
      assert.deepEqual(lib.buildTemplate(q), lib.buildTemplate(p), key);
    }
  });

  await t.test("a multiplicity that is 0 or not a number counts as 1", () => {
    const raw = (m) => [[1, 1, m], [2, -1, m], [3, 1, 1]];
    const ones = withRaw(raw(1))({ warp: 10 });
    assert.equal(ones.r.length, 3);
    for (const m of [0, NaN, undefined, "2"]) assert.deepEqual(withRaw(raw(m))({ warp: 10 }), ones, `mult ${String(m)}`);
    assert.equal(withRaw(raw(2))({ warp: 10 }).r.length, 5);
  });

  await t.test("the result holds only the modes", () => {
    const tpl = lib.buildTemplate({ ...BASE, shape: "recip", A: 8 });
    assert.deepEqual(Object.keys(tpl), ["r", "a"]);
    assert.equal(tpl.r.length, 8);
    assert.ok(Array.isArray(tpl.r) && Array.isArray(tpl.a));
  });
});

const TABLE = [
  ["string", "String", "Stiffness", 0, 0.05, 0.0005, 0.0001, "Ideal string, harmonic partials. Stiffness stretches the upper partials like piano wire. Split detunes a 3-string course."],
  ["freeBar", "Free Bar", "Torsion", 0, 1, 0, 0.01, "Untuned bar free at both ends (glockenspiel, lithophone). Partials at 1, 2.76, 5.40, 8.93... Torsion adds twisting modes."],
  ["tunedBar", "Tuned Bar", "2nd partial", 2, 6, 4, 0.01, "Undercut bar like marimba (1:4:10) or xylophone (1:3:6). The control sets where the second partial is tuned."],
  ["tine", "Tine", "Harmonize", 0, 1, 0.2, 0.01, "Clamped at one end (kalimba, music box, stalactite). Partials at 1, 6.27, 17.5... Harmonize pulls them toward whole numbers."],
  ["chime", "Chime Tube", "Hum level", 0, 1, 0.35, 0.01, "Tubular bell. The heard pitch is a virtual one formed by partials 4, 5 and 6, so the true lowest mode sits far below the key."],
  ["tube", "Air Column", "Closed end", 0, 1, 0, 0.01, "A column of air. Open pipe gives all harmonics, closed pipe gives odd ones (clarinet-like). Best with Rub for a breathy tone or Bow for a reedy one."],
  ["membrane", "Membrane", "Air loading", 0, 1, 0, 0.01, "Round drumhead (Bessel modes). Air loading pulls the main modes toward 1 : 1.5 : 2 : 2.5 like timpani and tabla."],
  ["circPlate", "Round Plate", "Dome", 0.6, 1.3, 1, 0.01, "Free circular plate (cymbal, gong, tam-tam). Dense, inharmonic, every mode a pair. Dome below 1 imitates a curved cymbal."],
  ["rectPlate", "Rect Plate", "Aspect", 1, 4, 1.4, 0.01, "Rectangular plate with simply supported edges (thunder sheet, tile, slit drum). Frequencies follow a^2 + (b/aspect)^2."],
  ["bell", "Bell", "Tierce", 1.15, 1.27, 1.183, 0.001, "Church bell partials: hum, prime, tierce, quint, nominal... Tierce 1.183 is the classic minor-third bell, 1.26 a major-third bell."],
  ["bowl", "Bowl / Glass", "Liquid fill", 0, 1, 0, 0.01, "Thin shell ring modes n(n^2-1)/sqrt(n^2+1): wine glass, singing bowl, teacup. Liquid fill lowers the low modes more than the high ones."],
  ["nCube", "N-Cube", "Dimensions", 1, 8, 4, 1, "A drum shaped like a hypercube in N dimensions. Modes at sqrt(a^2 + b^2 + ...). 1 = string, 2 = square drum, 3 = cube, 4 = tesseract."],
  ["nBall", "N-Ball", "Dimensions", 1, 8, 4, 0.01, "A drum shaped like a ball in N dimensions, and N does not have to be a whole number. Zeros of Bessel J of order l + N/2 - 1."],
  ["torus", "Flat Torus", "Aspect", 1, 3, 1.618, 0.001, "A drumhead wrapped onto a donut with no edges. Every direction is periodic, so modes come in large degenerate families."],
  ["klein", "Klein Bottle", "Aspect", 0.5, 3, 1, 0.01, "A drumhead on a flat Klein bottle: a surface with no inside or outside. The twist removes half of the torus modes."],
  ["quasi", "Quasicrystal", "Generator", 1.05, 3, 1.618, 0.001, "Partials at m + n*g for whole m and n. With g = golden ratio the spectrum is ordered but never repeats."],
  ["primes", "Prime Series", "Exponent", 0.5, 1.5, 1, 0.01, "Only prime-numbered harmonics: 2, 3, 5, 7, 11... (divided by 2). Exponent bends the series."],
  ["cantor", "Cantor Comb", "Fractal ratio", 0.25, 0.75, 0.333, 0.001, "A self-similar spectrum: partials cluster in groups, groups in supergroups, like Cantor dust."],
  ["recip", "Reciprocal", "Depth N", 3, 32, 8, 1, "An inverted harmonic series: partials at N/N, N/(N-1) ... N/1. The partials crowd together at the bottom and spread out toward the top."],
  ["chaos", "Chaos Billiard", "Seed", 1, 99, 7, 1, "An irregular solid (a stone, a stadium-shaped plate). Level spacings follow the Wigner law of chaotic systems and amplitudes follow Porter-Thomas."],
];

test("SHAPES table", async (t) => {
  const lib = shapeLib();
  await t.test("twenty rows keyed by id in shape-table order", () => {
    assert.deepEqual(Object.keys(lib.SHAPES), TABLE.map((r) => r[0]));
  });
  await t.test("names, A controls and descriptions", () => {
    for (const [id, name, label, min, max, def, step, desc] of TABLE) {
      const row = lib.SHAPES[id];
      assert.deepEqual(Object.keys(row), ["name", "a", "desc", "gen"], id);
      assert.equal(row.name, name, id);
      assert.deepEqual(row.a, [label, min, max, def, step], id);
      assert.equal(row.desc, desc, id);
      assert.equal(typeof row.gen, "function", id);
    }
  });
  await t.test("every model returns [ratio, amp, mult] triples at its default A", () => {
    for (const [id, row] of Object.entries(lib.SHAPES)) {
      const raw = row.gen(row.a[3], 0.3, 0.2);
      assert.ok(raw.length > 0 && raw.every((e) => Array.isArray(e) && e.length === 3), id);
    }
  });
});

test("plain browser script", async (t) => {
  await t.test("loads without module support and defines only the global shapeLib", () => {
    const ctx = vm.createContext({});
    vm.runInContext(fs.readFileSync(DSP_PATH, "utf8"), ctx);
    assert.deepEqual(Object.keys(ctx), ["shapeLib"]);
    const lib = ctx.shapeLib();
    assert.deepEqual(Object.keys(lib).sort(), ["SHAPES", "besselJ", "besselZeros", "buildTemplate", "rng"]);
    assert.equal(lib.buildTemplate({ ...BASE, shape: "recip", A: 8 }).r.length, 8);
  });
  await t.test("each shapeLib() has its own zero cache", () => {
    const a = shapeLib();
    const b = shapeLib();
    assert.equal(a.besselZeros(2, 28), a.besselZeros(2, 28));
    assert.notEqual(a.besselZeros(2, 28), b.besselZeros(2, 28));
    assert.deepEqual(a.besselZeros(2, 28), b.besselZeros(2, 28));
  });
});
