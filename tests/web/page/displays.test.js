// The mode display, the spectrum view and level meter, the status texts and held keys of a tick,
// and the page working on its own tables when there is no back end at all.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const h = require("./harness");
const { DEFAULTS } = require(path.join(h.ROOT, "web", "presets.js"));
const LIB = require(path.join(h.ROOT, "web", "dsp.js")).shapeLib();

const env = h.suite({ before, after });

const state = (page, p) => page.evaluate((m) => window.__ed.emit(m), { t: "state", p, mat: 0, pre: 0 });
const tick = (page, fields) => page.evaluate((f) => window.__ed.tick(f), fields);

// Counts the clears of each canvas from now on: one clear is one redraw.
const countRedraws = (page) => page.evaluate(() => {
  window.__redraws = {};
  const clear = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.clearRect = function (...a) {
    window.__redraws[this.canvas.id] = (window.__redraws[this.canvas.id] || 0) + 1;
    return clear.apply(this, a);
  };
});
const redraws = (page) => page.evaluate(() => Object.assign({ modes: 0, spec: 0, keys: 0 }, window.__redraws));

// The hues (in steps of 10 degrees) of a canvas's strongly coloured pixels: grey grid lines and
// labels are left out, and edges blended with them keep their hue.
const barColours = (page, id) => page.evaluate((cid) => {
  const c = document.getElementById(cid);
  const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  const out = new Set();
  for (let i = 0; i < d.length; i += 4) {
    const [r, g, b, a] = [d[i] / 255, d[i + 1] / 255, d[i + 2] / 255, d[i + 3]];
    const hi = Math.max(r, g, b);
    const span = hi - Math.min(r, g, b);
    if (a < 255 || span < 0.3) continue;
    let hue = hi === r ? ((g - b) / span) % 6 : hi === g ? (b - r) / span + 2 : (r - g) / span + 4;
    hue = (hue * 60 + 360) % 360;
    out.add(Math.round(hue / 10));
  }
  return [...out];
}, id);

const shownModes = (p) => {
  const q = Object.assign({}, DEFAULTS, p);
  const f0 = 261.63 * Math.pow(2, q.oct);
  return LIB.buildTemplate(q).r.filter((r) => f0 * r <= 20000).length;
};

test("the mode display counts and colours the modes that lie below 20 kHz", async () => {
  const { page } = await env.open({ adv: true });
  // [parameters, modes shown]
  const cases = [
    [{ shape: "string", A: 0.0005 }, shownModes({ shape: "string", A: 0.0005 })],
    [{ shape: "string", A: 0.0005, oct: 3 }, shownModes({ shape: "string", A: 0.0005, oct: 3 })],
    [{ shape: "bell", A: 1.183, oct: -3 }, shownModes({ shape: "bell", A: 1.183, oct: -3 })],
    [{ shape: "chaos", A: 23, warp: 5 }, shownModes({ shape: "chaos", A: 23, warp: 5 })],
  ];
  assert.ok(cases[1][1] < cases[0][1] && cases[1][1] <= 9, "octave +3 leaves out every mode above ratio 9.555");
  for (const [p, n] of cases) {
    await state(page, p);
    await h.settle(page);
    assert.equal(await page.textContent("#modeCount"), `${n} modes, color = ring time`, JSON.stringify(p));
  }

  await state(page, { shape: "string", A: 0.0005, hf: 0, decay: 3 });
  await h.settle(page);
  const hues = await barColours(page, "modes");
  assert.ok(hues.length > 0 && Math.max(...hues) - Math.min(...hues) <= 1, `without treble loss every mode rings as long: ${hues}`);
  await state(page, { shape: "string", A: 0.0005, hf: 2, decay: 3 });
  await h.settle(page);
  assert.ok((await barColours(page, "modes")).length > 5, "with treble loss the ring times spread");
});

test("the template is rebuilt only for template parameters, once per frame", async () => {
  const { page } = await env.open({ adv: true });
  await page.evaluate(() => {
    window.__builds = 0;
    const build = window.QUELTO.LIB.buildTemplate;
    window.QUELTO.LIB.buildTemplate = (p) => {
      window.__builds++;
      return build(p);
    };
  });
  await countRedraws(page);
  // [slider label, positions moved through within one frame, rebuilds]
  const cases = [
    ["Decay (s)", [100, 200, 300, 400], 0],
    ["Octave", [1, 2, 3], 0],
    ["Stretch", [0.6, 0.7, 0.8, 0.9, 1.1], 1],
    ["Strike point", [0.1, 0.2], 1],
    ["Dark tilt", [0.9], 1],
  ];
  for (const [label, positions, builds] of cases) {
    const before = await page.evaluate(() => window.__builds);
    const drawsBefore = (await redraws(page)).modes;
    await page.evaluate(([lb, xs]) => {
      const input = document.querySelector(`[aria-label="${lb}"]`);
      for (const x of xs) {
        input.value = String(x);
        input.dispatchEvent(new Event("input"));
      }
    }, [label, positions]);
    await h.settle(page);
    assert.equal((await page.evaluate(() => window.__builds)) - before, builds, label);
    assert.equal((await redraws(page)).modes - drawsBefore, 1, `${label}: one drawing`);
  }
});

test("a tick fills the status texts, the MIDI dot, the spectrum and the meter", async () => {
  const { page } = await env.open({ adv: true });
  const texts = () => page.evaluate(() => ["stVoices", "stModes", "stMod", "stBend", "stSus"].map((id) => document.getElementById(id).textContent));
  // [tick fields, texts, MIDI dot lit, meter width]
  const cases = [
    [{ v: 3, m: 144, mod: 64 / 127, bend: 0.25, sus: true, held: [60, 64], peak: -45 }, ["3", "144", "64", "+0.25", "down"], true, "50%"],
    [{ v: 0, m: 0, mod: 0, bend: 0, sus: false, held: [], peak: -200 }, ["0", "0", "0", "+0.00", "off"], false, "0%"],
    [{ v: 32, m: 2304, mod: 1, bend: -1, held: [21], peak: -10 }, ["32", "2304", "127", "-1.00", "off"], true, "100%"],
    [{ bend: 8191 / 8192, held: undefined, peak: 3 }, ["0", "0", "0", "+1.00", "off"], false, "100%"],
    [{ peak: -80 }, ["0", "0", "0", "+0.00", "off"], false, "0%"],
    [{ peak: -62.5 }, ["0", "0", "0", "+0.00", "off"], false, "25%"],
  ];
  for (const [fields, want, dot, width] of cases) {
    await tick(page, fields);
    await h.settle(page);
    assert.deepEqual(await texts(), want, JSON.stringify(fields));
    assert.equal(await page.locator("#midiDot").evaluate((d) => d.classList.contains("on")), dot);
    assert.equal(await page.locator("#meter i").evaluate((i) => i.style.width), width);
  }
});

test("the spectrum curve maps -120 to -10 dB onto the view's height in the material's colour", async () => {
  const { page } = await env.open();
  await page.evaluate(() => window.QUELTO.loadPreset(2, 0));
  await h.settle(page);
  const spec = Array.from({ length: 256 }, (_, i) => -100 + (80 * i) / 255);
  await tick(page, { spec });
  await h.settle(page);
  // The row where the curve crosses a column, in CSS pixels, and its colour.
  const probe = (fx) => page.evaluate((f) => {
    const c = document.getElementById("spec");
    const dpr = window.devicePixelRatio || 1;
    const x = Math.min(c.width - 2, Math.round(f * c.width));
    const d = c.getContext("2d").getImageData(x, 0, 1, c.height).data;
    let best = -1;
    let alpha = 0;
    for (let y = 0; y < c.height; y++) {
      if (d[y * 4 + 3] > alpha && !(d[y * 4] === d[y * 4 + 1] && d[y * 4 + 1] === d[y * 4 + 2])) {
        alpha = d[y * 4 + 3];
        best = y;
      }
    }
    return { y: best / dpr, rgb: [d[best * 4], d[best * 4 + 1], d[best * 4 + 2]], H: c.height / dpr };
  }, fx);
  for (const fx of [0.01, 0.5, 0.99]) {
    const { y, rgb, H } = await probe(fx);
    const dB = -100 + 80 * fx;
    assert.ok(Math.abs(y - H * (1 - (dB + 120) / 110)) < 2, `at ${fx}: row ${y}`);
    assert.ok(Math.abs(rgb[0] - 0xc9) < 40 && Math.abs(rgb[1] - 0x9a) < 40 && Math.abs(rgb[2] - 0x4b) < 40, `colour ${rgb}`);
  }

  for (const bad of [undefined, [-20], "nope"]) {
    await tick(page, { spec: bad });
    await h.settle(page);
    assert.deepEqual(await barColours(page, "spec"), [], `no curve for ${JSON.stringify(bad)}`);
  }
});

test("held keys light up; only a changed held list redraws the keyboard", async () => {
  const { page } = await env.open();
  const keyColour = (n) => page.evaluate((note) => {
    const c = document.getElementById("keys");
    const ww = c.width / 52;
    let whites = 0;
    for (let m = 21; m < note; m++) if (![1, 3, 6, 8, 10].includes(m % 12)) whites++;
    const d = c.getContext("2d").getImageData(Math.round((whites + 0.5) * ww), Math.round(c.height * 0.8), 1, 1).data;
    return `#${[d[0], d[1], d[2]].map((x) => x.toString(16).padStart(2, "0")).join("")}`;
  }, n);
  assert.equal(await keyColour(60), "#d9d6cf");

  await countRedraws(page);
  await tick(page, { held: [60, 64] });
  await tick(page, { held: [60, 64] });
  await tick(page, { held: [60, 64] });
  await h.settle(page);
  const lit = await keyColour(60);
  assert.notEqual(lit, "#d9d6cf");
  assert.deepEqual([await keyColour(60), await keyColour(62), await keyColour(64)], [lit, "#d9d6cf", lit]);
  let r = await redraws(page);
  assert.equal(r.keys, 1);

  // A key held with the pointer stays lit through the host's list.
  const box = await page.locator("#keys").boundingBox();
  await page.mouse.move(box.x + (30 + 0.5) * (box.width / 52), box.y + box.height * 0.9); // the 31st white key: C5
  await page.mouse.down();
  await tick(page, { held: [64] });
  await h.settle(page);
  assert.deepEqual([await keyColour(60), await keyColour(64), await keyColour(72)], ["#d9d6cf", lit, lit]);
  await page.mouse.up();
  await tick(page, { held: [] });
  await h.settle(page);
  assert.deepEqual([await keyColour(64), await keyColour(72)], ["#d9d6cf", "#d9d6cf"]);
  r = await redraws(page);
  assert.ok(r.keys >= 4);
});

// WCAG's contrast ratio of two [r, g, b] colours, and a colour's hue in degrees.
const contrast = (a, b) => {
  const lum = (c) => c.map((v) => v / 255).map((v) => (v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)))
    .reduce((s, v, i) => s + [0.2126, 0.7152, 0.0722][i] * v, 0);
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};
const hue = ([r, g, b]) => {
  const hi = Math.max(r, g, b);
  const d = hi - Math.min(r, g, b);
  const x = hi === r ? (g - b) / d : hi === g ? (b - r) / d + 2 : (r - g) / d + 4;
  return (x * 60 + 360) % 360;
};

test("held keys stand out from unheld ones on every material, in the material's hue", async () => {
  const { page } = await env.open({ user: [{ name: "Mine", p: {} }] });
  const pixel = (note) => page.evaluate((n) => {
    const c = document.getElementById("keys");
    const ww = c.width / 52;
    let whites = 0;
    for (let m = 21; m < n; m++) if (![1, 3, 6, 8, 10].includes(m % 12)) whites++;
    const black = [1, 3, 6, 8, 10].includes(n % 12);
    const x = black ? whites * ww : (whites + 0.5) * ww;
    const d = c.getContext("2d").getImageData(Math.round(x), Math.round(c.height * (black ? 0.3 : 0.8)), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, note);
  const mats = await page.$$eval("#matList .mt", (ms) => ms.length);
  assert.equal(mats, 13);
  await tick(page, { held: [] });
  const unheld = [await pixel(60), await pixel(61)];
  for (let mi = 0; mi < mats; mi++) {
    await page.evaluate((i) => window.QUELTO.loadPreset(i, 0), mi);
    await tick(page, { held: [60, 61, mi] }); // a list of its own each time, so that the keys are drawn again
    await h.settle(page);
    const colour = (await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim()))
      .match(/[0-9a-f]{2}/gi).map((x) => parseInt(x, 16));
    for (const [i, note] of [[0, 60], [1, 61]]) {
      const lit = await pixel(note);
      assert.ok(contrast(lit, unheld[i]) >= 3, `material ${mi}, note ${note}: ${lit} against ${unheld[i]}`);
      const turn = Math.abs(hue(lit) - hue(colour));
      assert.ok(Math.min(turn, 360 - turn) < 4, `material ${mi}, note ${note}: hue ${hue(lit)}, material ${hue(colour)}`);
    }
  }
});

test("a tick redraws the spectrum when what it shows changed, and leaves the same pixels when not", async () => {
  const { page } = await env.open();
  const view = () => page.evaluate(() => {
    const c = document.getElementById("spec");
    let hash = 2166136261;
    for (const x of c.getContext("2d").getImageData(0, 0, c.width, c.height).data) hash = Math.imul(hash ^ x, 16777619) >>> 0;
    return { hash, size: `${c.width}x${c.height}`, meter: document.querySelector("#meter i").style.width };
  });
  const ramp = Array.from({ length: 256 }, (_, i) => -100 + (80 * i) / 255);
  const bump = ramp.map((x, i) => (i === 128 ? x + 30 : x));
  await tick(page, { spec: ramp, peak: -40 });
  await h.settle(page);
  await countRedraws(page);

  // [what happens before a tick, the tick's fields (null: no tick), whether the view is drawn again]
  const cases = [
    ["nothing", { spec: ramp, peak: -40 }, false],
    ["nothing, once more", { spec: ramp, peak: -40 }, false],
    ["one point rises", { spec: bump, peak: -40 }, true],
    ["only the peak moves", { spec: bump, peak: -30 }, true],
    ["the same", { spec: bump, peak: -30 }, false],
    ["another material, so another colour", { spec: bump, peak: -30 }, true, () => page.evaluate(() => window.QUELTO.loadPreset(4, 0))],
    // The editor sends no tick while nothing changes in it: the new colour shows without one.
    ["another material, with no tick after it", null, true, () => page.evaluate(() => window.QUELTO.loadPreset(6, 0))],
    ["a state from the editor for another material, with no tick", null, true,
      () => page.evaluate(() => window.__ed.emit({ t: "state", p: {}, mat: 2, pre: 0 }))],
    ["a narrower window", { spec: bump, peak: -30 }, true, () => page.setViewportSize({ width: 1000, height: 820 })],
    ["silence", {}, true],
    ["silence again", {}, false],
    ["no spectrum in the tick", { spec: undefined }, true],
    ["none again", { spec: undefined }, false],
  ];
  for (const [label, fields, drawn, before] of cases) {
    const was = await view();
    const count = (await redraws(page)).spec;
    if (before) {
      await before();
      await h.settle(page);
    }
    if (fields) await tick(page, fields);
    await h.settle(page);
    const now = await view();
    assert.equal((await redraws(page)).spec > count, drawn, label);
    if (drawn) assert.notDeepEqual(now, was, `${label}: the view shows the change`);
    else assert.deepEqual(now, was, `${label}: the same pixels and meter`);
  }
});

test("without the back end the page still draws and plays on its own tables", async () => {
  const { page, errors } = await env.open({ backend: false });
  assert.equal(await page.evaluate(() => typeof window.__JUCE__), "undefined");
  assert.equal(await page.locator("#matList .mt").count(), 12);
  assert.equal(await page.locator("#preList .pre").count(), 10);
  assert.equal(await page.locator(".tile").count(), 26);
  assert.ok((await barColours(page, "modes")).length > 0, "the mode display is drawn");

  await page.locator("#matList .mt").nth(4).click();
  await page.locator("#preList .pre").nth(2).click();
  assert.equal(await page.textContent("#preName"), "Alu Chimes");
  assert.equal((await page.evaluate(() => window.QUELTO.params)).shape, "chime");
  await page.click("#advBtn");
  await page.locator('[aria-label="Body"]').selectOption("cave");
  await page.click("#saveOpen");
  await page.fill("#saveName", "x");
  await page.press("#saveName", "Enter");

  const box = await page.locator("#keys").boundingBox();
  await page.mouse.move(box.x + 23.5 * (box.width / 52), box.y + box.height * 0.9);
  await page.mouse.down();
  const lit = await page.evaluate(() => {
    const c = document.getElementById("keys");
    const d = c.getContext("2d").getImageData(Math.round(23.5 * (c.width / 52)), Math.round(c.height * 0.8), 1, 1).data;
    return [d[0], d[1], d[2]].join();
  });
  assert.notEqual(lit, "217,214,207", "the key held with the pointer is lit");
  await page.mouse.up();
  await page.keyboard.press("a");
  assert.deepEqual(errors, []);
});
