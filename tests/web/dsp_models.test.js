// The page's twenty shape models: raw lists of [ratio, amp, mult].
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const { shapeLib } = require(path.join(__dirname, "..", "..", "web", "dsp.js"));

const lib = shapeLib();
const gen = (id, A, pos = 0.3, pick = 0.2) => lib.SHAPES[id].gen(A, pos, pick);
const build = (p) => lib.buildTemplate({ stretch: 1, warp: 0, bright: 0, pos: 0.3, pick: 0.2, ...p });
const ratios = (raw) => raw.map((e) => e[0]);
const mults = (raw) => raw.map((e) => e[2]);
const byRatio = (raw) => raw.slice().sort((x, y) => x[0] - y[0]);
const range = (from, to, step = 1) => Array.from({ length: Math.floor((to - from) / step) + 1 }, (_, i) => from + i * step);

// Values quoted to a few decimals are compared to half a unit of their last digit.
function near(actual, expected, where) {
  assert.equal(actual.length >= expected.length, true, `${where}: ${actual.length} values`);
  expected.forEach((e, i) => {
    const digits = Math.max(0, (String(e).split(".")[1] || "").length);
    const tol = Math.max(0.5 * 10 ** -digits, 1e-12 * Math.abs(e));
    assert.ok(Math.abs(actual[i] - e) <= tol, `${where}[${i}]: ${actual[i]} vs ${e}`);
  });
}

test("lowest ratios", async (t) => {
  // [case, shape, A, pos, pick, sort?, expected first ratios]
  const cases = [
    ["string, A = 0: the harmonics", "string", 0, 0.3, 0.2, false, range(1, 64)],
    ["free bar", "freeBar", 0, 0.3, 0.2, false, [1, 2.7565, 5.4039, 8.933, 13.3443]],
    ["tuned bar, A = 4", "tunedBar", 4, 0.3, 0.2, false, [1, 4, 10, 16.5303, 24.6934]],
    ["tuned bar, A = 2", "tunedBar", 2, 0.3, 0.2, false, [1, 2, 3, 4.9591]],
    ["tine, A = 1: whole numbers", "tine", 1, 0.3, 0.2, false, [1, 6, 18, 34, 57, 85, 119, 158]],
    ["tine, A = 0: natural ratios", "tine", 0, 0.3, 0.2, false, [1, 6.2669, 17.5475, 34.3861]],
    ["chime", "chime", 0.35, 0.3, 0.2, false, [0.2237, 0.6167, 1.2089, 1.9984, 2.9853, 4.1695]],
    ["tube, A = 1: odd harmonics", "tube", 1, 0.3, 0.2, false, range(1, 95, 2)],
    ["tube, A = 0.5", "tube", 0.5, 0.3, 0.2, false, [1, 2.5, 4, 5.5]],
    ["membrane, A = 0", "membrane", 0, 0.3, 0.2, true, [1, 1.5933, 2.1355, 2.2954, 2.6531]],
    ["round plate, A = 1", "circPlate", 1, 0.3, 0.2, true, [1, 1.73, 2.25, 3.91, 4]],
    ["round plate, A = 1.3", "circPlate", 1.3, 0.3, 0.2, true, [1, 1.73 ** 1.3, 2.25 ** 1.3, 3.91 ** 1.3, 4 ** 1.3]],
    ["bowl, A = 0", "bowl", 0, 0.3, 0.2, false, [1, 2.8284, 5.4233, 8.7706]],
    ["bowl, A = 1", "bowl", 1, 0.3, 0.2, false, [1, 3.1623, 6.482, 10.9632]],
    ["n-cube, A = 1: a string", "nCube", 1, 0.3, 0.2, false, range(1, 12)],
    ["n-ball, A = 2: the round membrane", "nBall", 2, 0.3, 0.2, true, [1, 1.5933, 2.1355, 2.2954]],
    ["quasicrystal, golden", "quasi", 1.618, 0.3, 0.2, false, [1, 1.618, 2, 2.618, 3, 3.236, 3.618, 4]],
    ["primes, A = 1", "primes", 1, 0.3, 0.2, false, [1, 1.5, 2.5, 3.5, 5.5, 6.5, 8.5, 9.5, 11.5, 14.5]],
    ["cantor, A = 0.5, pos = 0", "cantor", 0.5, 0, 0.2, false, [1, 1.1875, 1.375, 1.5625]],
    ["reciprocal, A = 8", "recip", 8, 0.3, 0.2, false, [1, 1.1429, 1.3333, 1.6, 2, 2.6667, 4, 8]],
    ["chaos, A = 7", "chaos", 7, 0.3, 0.2, false, [1, 1.7451, 2.0992, 2.2681, 2.5407, 2.731]],
    ["chaos, A = 7, other pos and pick", "chaos", 7, 0.95, 0.01, false, [1, 1.7451, 2.0992, 2.2681, 2.5407, 2.731]],
    ["chaos, A = 6.6 rounds to 7", "chaos", 6.6, 0.3, 0.2, false, [1, 1.7451, 2.0992, 2.2681, 2.5407, 2.731]],
  ];
  for (const [name, id, A, pos, pick, sort, want] of cases) {
    await t.test(name, () => {
      const raw = gen(id, A, pos, pick);
      near(ratios(sort ? byRatio(raw) : raw), want, name);
    });
  }
});

test("list sizes and last ratios", async (t) => {
  // [case, shape, A, entries, last ratio or null]
  const cases = [
    ["stiff string, A = 0.05", "string", 0.05, 64, 918.13],
    ["free bar without torsion", "freeBar", 0, 26, null],
    ["free bar with torsion", "freeBar", 0.01, 38, 37.56],
    ["membrane", "membrane", 0.4, 74, null],
    ["round plate", "circPlate", 0.9, 100, null],
    ["rectangular plate", "rectPlate", 2.5, 144, null],
    ["bell", "bell", 1.2, 18, 19.6],
    ["n-ball, A = 4", "nBall", 4, 78, null],
    ["klein", "klein", 1.7, 178, null],
    ["quasicrystal", "quasi", 2.2, 116, null],
    ["primes, A = 1", "primes", 1, 48, 111.5],
    ["primes, A = 1.5", "primes", 1.5, 48, 1177.37],
    ["primes, A = 0.5", "primes", 0.5, 48, 10.5594],
    ["cantor, A = 0.5, pos = 0", "cantor", 0.5, 64, 12.8125],
    ["reciprocal, A = 3", "recip", 3, 3, 3],
    ["reciprocal, A = 31.5 rounds to 32", "recip", 31.5, 32, 32],
    ["reciprocal, N = 0 gives nothing", "recip", 0.4, 0, null],
    ["chaos", "chaos", 99, 60, null],
  ];
  for (const [name, id, A, count, last] of cases) {
    await t.test(name, () => {
      const raw = gen(id, A, id === "cantor" ? 0 : 0.3);
      assert.equal(raw.length, count);
      if (last !== null) near([raw[raw.length - 1][0]], [last], name);
    });
  }
});

test("one-dimensional models", async (t) => {
  await t.test("the string is a course of three", () => {
    assert.ok(mults(gen("string", 0.02)).every((m) => m === 3));
  });
  await t.test("string struck in the middle keeps only the odd partials", () => {
    const tpl = build({ shape: "string", A: 0, pos: 1 });
    assert.deepEqual(tpl.r, range(1, 63, 2));
  });
  await t.test("chime without hum starts at the fourth mode", () => {
    const raw = gen("chime", 0);
    assert.deepEqual(raw.slice(0, 3).map((e) => Math.abs(e[1])), [0, 0, 0]);
    near([build({ shape: "chime", A: 0 }).r[0]], [1.9984], "chime");
    assert.ok(mults(raw).every((m) => m === 2));
  });
  await t.test("free bar torsion modes scale with A", () => {
    const a = gen("freeBar", 0.25).slice(26);
    const b = gen("freeBar", 0.5).slice(26);
    a.forEach((e, i) => assert.ok(Math.abs(b[i][1] / e[1] - 2) < 1e-12));
  });
});

test("membrane, plates, bell, bowl", async (t) => {
  await t.test("membrane with full air loading", () => {
    const raw = gen("membrane", 1);
    // the lowest mode of each m >= 1 at (m + 1) / 2, the m = 0 family at its own zeros
    let at = 6;
    for (let m = 1; m <= 14; m++) {
      assert.ok(Math.abs(raw[at][0] - (m + 1) / 2) < 1e-12, `m = ${m}: ${raw[at][0]}`);
      assert.equal(raw[at][2], 2);
      at += m <= 6 ? 6 : m <= 9 ? 5 : m <= 11 ? 4 : 3;
    }
    near([raw[0][0]], [0.6276], "m = 0");
    const dry = gen("membrane", 0);
    for (let k = 0; k < 6; k++) {
      assert.ok(Math.abs(raw[k][1] / dry[k][1] - 0.25) < 1e-12, `m = 0, k = ${k}`);
      assert.equal(raw[k][2], 1);
    }
  });
  await t.test("round plate amplitudes never fall below 0.125", () => {
    for (const [A, pos, pick] of [[0.6, 0, 0], [1, 0.5, 0.5], [1.3, 1, 1]]) {
      assert.ok(gen("circPlate", A, pos, pick).every((e) => e[1] >= 0.125), `A ${A}`);
    }
    assert.equal(build({ shape: "circPlate", A: 1, warp: 0 }).r.length, 48);
  });
  await t.test("square plate: (a, b) and (b, a) coincide, merge and split", () => {
    const square = gen("rectPlate", 1);
    assert.equal(square[1 * 12 + 0][0], square[0 * 12 + 1][0]); // (2, 1) and (1, 2)
    const aspect = gen("rectPlate", 1.4);
    assert.notEqual(aspect[12][0], aspect[1][0]);
    const tpl = build({ shape: "rectPlate", A: 1, warp: 10 });
    assert.equal(tpl.r[0], 1);
    assert.ok(tpl.r[1] < 2.5 && tpl.r[2] > 2.5 && tpl.r[2] / tpl.r[1] < 1.01, `${tpl.r.slice(0, 3)}`);
  });
  await t.test("bell partials in table order, each a pair", () => {
    const raw = gen("bell", 1.2, 0.5, 0.7);
    const table = [0.5, 1, 1.2, 1.506, 2, 2.514, 2.662, 3.011, 4.166, 5.433, 6.796, 8.215, 9.78, 11.49, 13.3, 15.25, 17.4, 19.6];
    const weights = [0.55, 0.65, 0.8, 0.45, 1, 0.55, 0.5, 0.35, 0.4, 0.33, 0.27, 0.22, 0.18, 0.15, 0.12, 0.1, 0.08, 0.06];
    assert.deepEqual(ratios(raw), table);
    assert.ok(mults(raw).every((m) => m === 2));
    // pos 0.5: no tilt
    raw.forEach((e, i) => assert.ok(Math.abs(e[1] - weights[i] * (0.7 + 0.3 * Math.cos(1.7 * i + 3.5))) < 1e-15, `partial ${i}`));
  });
  await t.test("bowl amplitudes fall by the square root of h per ring mode", () => {
    // h^((n - 2) * 0.5): pos 0 gives h = 0.35, so mode n carries 0.35^((n - 2) / 2)
    const pick = 0.4;
    const w = 1 + 3 * pick;
    gen("bowl", 0.5, 0, pick).forEach((e, i) => {
      const n = i + 2;
      assert.ok(Math.abs(e[1] / (0.7 + 0.3 * Math.cos(n * w)) - 0.35 ** ((n - 2) * 0.5)) < 1e-14, `n = ${n}`);
      assert.equal(e[2], 2);
    });
    gen("bowl", 0.5, 1, pick).forEach((e, i) => assert.ok(Math.abs(e[1] - (0.7 + 0.3 * Math.cos((i + 2) * w))) < 1e-15));
  });
});

test("n-cube", async (t) => {
  // lattice points per dimension count: the multiplicities add up to them
  const points = [12, 115, 244, 1112, 1538, 4618, 12819, 33408];
  const groups = [12, 56, 46, 59, 39, 40, 40, 40];
  await t.test("groups and lattice points for 1 to 8 dimensions", () => {
    for (let D = 1; D <= 8; D++) {
      const raw = gen("nCube", D);
      assert.equal(raw.length, groups[D - 1], `D = ${D}`);
      assert.equal(mults(raw).reduce((s, m) => s + m, 0), points[D - 1], `D = ${D}`);
      assert.deepEqual(raw[0].slice(0, 1).concat(raw[0][2]), [1, 1], `D = ${D}`);
    }
  });
  await t.test("multiplicity counts the ordered points of one sum of squares", () => {
    const find = (raw, r) => raw.find((e) => Math.abs(e[0] - r) < 1e-12);
    const square = gen("nCube", 2);
    for (const [r, m] of [[Math.sqrt(5 / 2), 2], [5, 3], [Math.sqrt(65 / 2), 4]]) assert.equal(find(square, r)[2], m, `ratio ${r}`);
    // groups come in the order the walk meets them, so sort before reading the lowest
    const cube = byRatio(gen("nCube", 3));
    assert.deepEqual(mults(cube).slice(0, 6), [1, 3, 3, 3, 1, 6]);
    near(ratios(cube), [1, 1.4142, 1.7321, 1.9149, 2, 2.1602], "cube");
  });
  await t.test("A rounds to a whole number of dimensions from 1 to 8", () => {
    for (const [A, D] of [[8.4, 8], [4.5, 5], [0.2, 1], [12, 8], [2.49, 2]]) {
      assert.deepEqual(gen("nCube", A, 0.6, 0.1), gen("nCube", D, 0.6, 0.1), `A = ${A}`);
    }
  });
  await t.test("the listen point shades but never silences", () => {
    assert.ok(gen("nCube", 3, 0.4, 0).every((e) => e[1] > 0));
  });
});

test("n-ball", async (t) => {
  // Entries come degree by degree; a new multiplicity marks a new degree in these cases.
  const degreeMults = (raw) => mults(raw).filter((m, i, all) => i === 0 || m !== all[i - 1]);
  const cases = [
    ["A = 2: pairs", 2, [1, 2]],
    ["A = 3: 2l + 1", 3, [1, 3, 5, 7, 9, 11]],
    ["A = 4: (l + 1)^2", 4, [1, 4, 9, 16, 25]],
  ];
  for (const [name, A, want] of cases) {
    await t.test(name, () => assert.deepEqual(degreeMults(gen("nBall", A)).slice(0, want.length), want));
  }
  await t.test("A = 8: degree 3 has 112 harmonics, capped at multiplicity 99", () => {
    const raw = gen("nBall", 8);
    assert.deepEqual(degreeMults(raw).slice(0, 4), [1, 8, 35, 99]);
  });
  await t.test("A = 1: odd numbers, even numbers, then degree 2 in between", () => {
    const raw = gen("nBall", 1);
    assert.ok(mults(raw).every((m) => m === 1));
    near(ratios(raw).slice(0, 7), [1, 3, 5, 7, 9, 11, 13], "degree 0");
    near(ratios(raw).slice(7, 14), [2, 4, 6, 8, 10, 12, 14], "degree 1");
    near([raw[14][0]], [2.8606], "degree 2");
  });
  await t.test("the first entry is exactly 1", () => {
    for (const A of [1, 1.37, 2.5, 4, 6.01, 8]) assert.equal(gen("nBall", A)[0][0], 1, `A = ${A}`);
  });
});

test("torus, Klein bottle and the series", async (t) => {
  await t.test("torus groups", () => {
    for (const [A, count] of [[1, 50], [1.618, 99], [2, 83], [3, 89], [2.3, 99]]) assert.equal(gen("torus", A).length, count, `A = ${A}`);
    const square = gen("torus", 1);
    near(ratios(square), [1, 1.4142, 2, 2.2361, 2.8284, 3], "A = 1");
    assert.deepEqual(mults(square).slice(0, 6), [4, 4, 4, 8, 4, 4]);
    const golden = gen("torus", 1.618);
    near(ratios(golden), [1, 1.618, 1.9021, 2], "A = 1.618");
    assert.deepEqual(mults(golden).slice(0, 4), [2, 2, 4, 2]);
    assert.equal(gen("torus", 3).find((e) => Math.abs(e[0] - 3) < 1e-12)[2], 4);
  });
  await t.test("klein: two ratios of exactly 1 that the builder merges", () => {
    const raw = gen("klein", 1);
    assert.deepEqual(raw.slice(0, 2).map((e) => [e[0], e[2]]), [[1, 1], [1, 1]]);
    const tpl = build({ shape: "klein", A: 1, warp: 8 });
    assert.ok(tpl.r[0] < 1 && tpl.r[1] > 1 && tpl.r[1] < 1.01, `${tpl.r.slice(0, 2)}`);
  });
  await t.test("klein multiplicities", () => {
    // 8 entries of m = 0 (even n only), 10 with n = 0, the other 160 pairs
    const m = mults(gen("klein", 2.2));
    assert.equal(m.filter((x) => x === 1).length, 18);
    assert.equal(m.filter((x) => x === 2).length, 160);
  });
  await t.test("every model of this family starts at exactly 1", () => {
    const As = { torus: [1, 2.2, 3], klein: [0.5, 1.3, 3], quasi: [1.05, 2, 3], primes: [0.5, 1.5], cantor: [0.25, 0.75], recip: [3, 17, 32], chaos: [1, 50, 99] };
    for (const [id, list] of Object.entries(As)) {
      for (const A of list) {
        const r = ratios(gen(id, A, 0.7, 0.9));
        assert.equal(Math.min(...r), 1, `${id} A = ${A}`);
        assert.equal(r[0], 1, `${id} A = ${A}`);
        // the cantor comb lists its partials by bit pattern, the others ascend
        if (id !== "cantor") assert.deepEqual(r, r.slice().sort((x, y) => x - y), `${id} A = ${A}`);
      }
    }
  });
  await t.test("chaos ratios depend on the seed alone", () => {
    assert.deepEqual(ratios(gen("chaos", 12, 0, 0)), ratios(gen("chaos", 12, 1, 1)));
    assert.notDeepEqual(ratios(gen("chaos", 12)), ratios(gen("chaos", 13)));
    assert.notDeepEqual(gen("chaos", 12, 0, 0).map((e) => e[1]), gen("chaos", 12, 1, 1).map((e) => e[1]));
  });
  await t.test("amplitudes of this family are never negative", () => {
    for (const id of ["torus", "klein", "quasi", "primes", "cantor", "recip", "chaos"]) {
      const [, min, max] = lib.SHAPES[id].a;
      for (const A of [min, max]) assert.ok(gen(id, A, 0.9, 0.1).every((e) => e[1] >= 0 && Number.isInteger(e[2])), id);
    }
  });
});
