// The page's Bessel function, zero search and zero cache.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const { shapeLib } = require(path.join(__dirname, "..", "..", "web", "dsp.js"));

const close = (a, b, tol, where) => assert.ok(Math.abs(a - b) <= tol, `${where}: ${a} vs ${b}`);

test("besselJ", async (t) => {
  const { besselJ } = shapeLib();
  await t.test("at and below x = 0", () => {
    for (const [nu, x, want] of [[0, 0, 1], [2, 0, 0], [0, -3, 1], [1.5, -0.1, 0], [-0.5, 0, 0]]) {
      assert.equal(besselJ(nu, x), want, `J_${nu}(${x})`);
    }
  });
  await t.test("reference values", () => {
    // [nu, x, J_nu(x), tolerance]: the terms of the series grow like I_nu(x) and cancel, so its
    // absolute error grows from rounding level at small x to about 1e-6 near x = 28.
    const cases = [
      [0, 1, 0.76519768655796655, 1e-15],
      [0, 2.404825557695773, -6.1087652597367304e-17, 1e-15],
      [1, 2.5, 0.49709410246427404, 1e-15],
      [0.37, 3.3, -0.14866323420361604, 1e-14],
      [2, 10, 0.25463031368512062, 1e-12],
      [7.25, 12.9, -0.22984889089144763, 1e-11],
      [5, 20, 0.15116976798239497, 1e-8],
      [14, 26.6, 0.043461158379730512, 1e-6],
      [0, 27.9, -0.05973436340613259, 1e-5],
    ];
    for (const [nu, x, want, tol] of cases) close(besselJ(nu, x), want, tol, `J_${nu}(${x})`);
  });
  // Half orders have closed forms; their series start from log-gamma of 0.5, 1.5, 2.5, ...
  await t.test("half orders against their closed forms", () => {
    const f = {
      "-0.5": (x) => Math.sqrt(2 / (Math.PI * x)) * Math.cos(x),
      "0.5": (x) => Math.sqrt(2 / (Math.PI * x)) * Math.sin(x),
      "1.5": (x) => Math.sqrt(2 / (Math.PI * x)) * (Math.sin(x) / x - Math.cos(x)),
      "2.5": (x) => Math.sqrt(2 / (Math.PI * x)) * ((3 / (x * x) - 1) * Math.sin(x) - (3 * Math.cos(x)) / x),
    };
    for (const [nu, g] of Object.entries(f)) {
      for (const [x, tol] of [[0.05, 1e-13], [0.7, 1e-15], [3.3, 1e-14], [12.9, 1e-11], [27.5, 1e-5]]) {
        close(besselJ(Number(nu), x), g(x), tol, `J_${nu}(${x})`);
      }
    }
  });
});

test("besselZeros", async (t) => {
  await t.test("zero lists of the membrane's orders", () => {
    const { besselZeros } = shapeLib();
    const cases = [
      // [nu, bound, count, first, last]
      [0, 30, 9, 2.4048256, 27.493476],
      [1, 30, 9, 3.831706, null],
      [0, 28, 9, 2.4048256, 27.493476],
      [14, 28, 3, 18.9, 26.9074],
      [0.5, 28, 8, Math.PI, 8 * Math.PI],
    ];
    for (const [nu, xmax, count, first, last] of cases) {
      const z = besselZeros(nu, xmax);
      assert.equal(z.length, count, `(${nu}, ${xmax})`);
      const tol = nu === 14 ? 5e-5 : 5e-7;
      close(z[0], first, tol, `(${nu}, ${xmax}) first`);
      if (last !== null) close(z[z.length - 1], last, tol, `(${nu}, ${xmax}) last`);
    }
    const z14 = besselZeros(14, 28);
    close(z14[1], 23.1158, 5e-5, "(14, 28) second");
  });
  await t.test("every zero is a sign change of the series, and they ascend", () => {
    const { besselZeros, besselJ } = shapeLib();
    for (const nu of [-0.5, 0, 0.37, 1.5, 3, 7.25, 14]) {
      const z = besselZeros(nu, 28);
      assert.ok(z.length > 0, `nu ${nu}`);
      z.forEach((x, i) => {
        assert.ok(besselJ(nu, x - 1e-4) * besselJ(nu, x + 1e-4) < 0, `J_${nu} around ${x}`);
        if (i > 0) assert.ok(x - z[i - 1] > 2, `nu ${nu}: zeros ${z[i - 1]}, ${x}`);
      });
      assert.ok(z[z.length - 1] < 28);
    }
  });
  await t.test("a bound below the first zero gives an empty list", () => {
    assert.deepEqual(shapeLib().besselZeros(3, 5), []);
  });
});

test("zero cache", async (t) => {
  await t.test("keyed by the order to four decimals and by the bound", () => {
    const { besselZeros } = shapeLib();
    const one = besselZeros(1, 28);
    assert.equal(besselZeros(1, 28), one);
    assert.equal(besselZeros(1.00004, 28), one);
    assert.equal(besselZeros(0.99996, 28), one);
    assert.notEqual(besselZeros(1.00006, 28), one);
    // the bound is part of the key even where both bounds hold the same zeros
    assert.notEqual(besselZeros(0, 30), besselZeros(0, 28));
    assert.deepEqual(besselZeros(0, 30), besselZeros(0, 28));
  });
  await t.test("a reused order returns its own zeros, not the requested order's", () => {
    const lib = shapeLib();
    const first = lib.besselZeros(2.5, 28).slice();
    assert.deepEqual(lib.besselZeros(2.50004, 28), first);
    assert.notDeepEqual(shapeLib().besselZeros(2.50004, 28), first);
  });
  await t.test("the n-ball fills 17 orders per A and reuses them", () => {
    const lib = shapeLib();
    const p = { shape: "nBall", A: 3.3, stretch: 1, warp: 0, bright: 0.3, pos: 0.3, pick: 0.2 };
    const cold = lib.buildTemplate(p);
    const orders = Array.from({ length: 17 }, (_, l) => 0.5 * 3.3 + l - 1);
    const lists = orders.map((nu) => lib.besselZeros(nu, 28));
    assert.deepEqual(lib.buildTemplate({ ...p, pos: 0.8 }).r.length > 0, true);
    orders.forEach((nu, i) => assert.equal(lib.besselZeros(nu, 28), lists[i], `nu ${nu}`));
    assert.deepEqual(lib.buildTemplate(p), cold);
    assert.deepEqual(shapeLib().buildTemplate(p), cold);
  });
});
