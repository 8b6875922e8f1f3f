// The control panels: what each view shows, value texts and slider scales, exciter rows, the
// messages a control sends, double-click resets, where the Room group sits, and the echo rules.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

const env = h.suite({ before, after });

// The input, value text and label of the control whose input carries this label.
const control = (page, label) => page.evaluate((lb) => {
  const input = document.querySelector(`[aria-label="${lb}"]`);
  const box = input.closest(".ctl, .mic");
  const val = box.querySelector(".val");
  return {
    pos: Number(input.value), min: Number(input.min), max: Number(input.max), step: input.step,
    text: val ? val.textContent : null, label: box.querySelector(".lb").textContent,
    shown: box.offsetParent !== null && !box.hidden,
  };
}, label);

// Moves a slider as a drag does: a new position and an input event.
const slide = (page, label, pos) => page.evaluate(([lb, x]) => {
  const input = document.querySelector(`[aria-label="${lb}"]`);
  input.value = String(x);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}, [label, pos]);

const state = (page, p, mat = 0, pre = 0) => page.evaluate((m) => window.__ed.emit(m), { t: "state", p, mat, pre });
const visible = (page, sel) => page.$$eval(sel, (es) => es.filter((e) => e.offsetParent !== null || getComputedStyle(e).position === "fixed").length);

test("the default view shows only the tiles and faders; Advanced shows every control", async () => {
  const { page } = await env.open();
  const groups = () => page.$$eval(".group", (gs) => gs.filter((g) => g.offsetParent !== null).map((g) => g.querySelector("h3").textContent).sort());
  assert.deepEqual(await groups(), ["Exciter", "Object", "Room"]);
  assert.equal(await visible(page, ".ctl"), 0);
  assert.equal(await visible(page, ".tile"), 26);
  assert.equal(await visible(page, ".mic"), 4);
  assert.equal(await page.locator("#roomHome .mic").count(), 4, "wide windows keep the faders under the materials");
  for (const sel of [".pill.advonly", "#panic", ".kbhead", "#modeCount", ".cap .advonly"]) assert.equal(await visible(page, sel), 0, sel);
  assert.equal(await page.locator("#midiDot").isVisible(), true);

  await page.click("#advBtn");
  assert.deepEqual((await h.got(page)).slice(-1), [{ t: "adv", on: true }]);
  await h.settle(page);
  assert.deepEqual(await groups(), ["Body resonator", "Exciter", "Material", "Object", "Play", "Room"]);
  assert.equal(await visible(page, ".ctl"), 28 - 4 - 1, "every slider and select but the four faders, the tiles and a hidden exciter row");
  for (const sel of ["#panic", ".kbhead", "#modeCount"]) assert.equal(await visible(page, sel), 1, sel);
  assert.equal(await visible(page, ".pill.advonly"), 2);

  await page.click("#advBtn");
  assert.deepEqual((await h.got(page)).slice(-1), [{ t: "adv", on: false }]);
  assert.equal(await visible(page, ".ctl"), 0);
});

test("the processor's advanced flag sets the view without an answer", async () => {
  const { page } = await env.open({ adv: true });
  assert.equal(await page.evaluate(() => document.body.classList.contains("adv")), true);
  assert.deepEqual((await h.got(page)).map((m) => m.t), ["ready"]);
  await page.evaluate(() => window.__ed.emit({ t: "adv", on: false }));
  await h.settle(page);
  assert.equal(await page.evaluate(() => document.body.classList.contains("adv")), false);
  assert.deepEqual((await h.got(page)).map((m) => m.t), ["ready"]);
});

test("value texts and slider positions", async () => {
  const { page } = await env.open({ adv: true });
  // [parameters, control label, text, slider position or null]
  const cases = [
    [{ micClose: 0.707 }, "Close", "0.0", 0.705],
    [{ micClose: 0.3 }, "Close", "-14.9", 0.3],
    [{ micClose: 1 }, "Close", "+6.0", 1],
    [{ micClose: 0.0224 }, "Close", "-60.0", null],
    [{ micClose: 0.0223 }, "Close", "off", null],
    [{ micAmb: 0 }, "Ambience", "off", 0],
    [{ room: 2.5 }, "Hall decay", "2.50 s", 575],
    [{ room: 0.3 }, "Hall decay", "0.30 s", 0],
    [{ room: 10 }, "Hall decay", "10 s", null],
    [{ room: 11.2 }, "Hall decay", "11 s", null],
    [{ room: 12 }, "Hall decay", "12 s", 1000],
    [{ decay: 2 }, "Decay (s)", "2.00", 474],
    [{ decay: 9.999 }, "Decay (s)", "10.00", null],
    [{ decay: 120 }, "Decay (s)", "120", 1000],
    [{ oct: 2 }, "Octave", "+2", 2],
    [{ oct: -1 }, "Octave", "-1", -1],
    [{ oct: 0 }, "Octave", "0", 0],
    [{ warp: 2.5 }, "Split (cents)", "2.5", 2.5],
    [{ grain: 3 }, "Grain (cents)", "3.0", 3],
    [{ stretch: 1 }, "Stretch", "1.00", 1],
    [{ bright: -0.5 }, "Dark tilt", "-0.50", -0.5],
    [{ glide: -0.25 }, "Pitch glide", "-0.25", -0.25],
    [{ shape: "chaos", A: 7 }, "Shape param", "7", 7],
    [{ shape: "string", A: 0.0005 }, "Shape param", "0.0005", 0.0005],
    [{ shape: "bell", A: 1.183 }, "Shape param", "1.183", 1.183],
    [{ shape: "tunedBar", A: 4 }, "Shape param", "4.000", 4],
  ];
  for (const [p, label, text, pos] of cases) {
    await state(page, p);
    await h.settle(page);
    const c = await control(page, label);
    assert.equal(c.text, text, `${JSON.stringify(p)} text`);
    if (pos !== null) assert.equal(c.pos, pos, `${JSON.stringify(p)} position`);
  }

  // [shape, A label, min, max, step]
  const ranges = [["chaos", "Seed", 1, 99, "1"], ["nCube", "Dimensions", 1, 8, "1"], ["bell", "Tierce", 1.15, 1.27, "0.001"], ["nope", "Stiffness", 0, 0.05, "0.0001"]];
  for (const [shape, label, min, max, step] of ranges) {
    await state(page, { shape });
    await h.settle(page);
    const c = await control(page, "Shape param");
    assert.deepEqual([c.label, c.min, c.max, c.step], [label, min, max, step], shape);
  }
  const log = await control(page, "Hall decay");
  assert.deepEqual([log.min, log.max, log.step], [0, 1000, "1"]);
});

test("the exciter decides which of its rows show and what they are called", async () => {
  const { page } = await env.open({ adv: true });
  // [exciter, Hardness row label or null when hidden, Swell row label or null]
  const cases = [
    ["mallet", "Hardness", null],
    ["pluck", "Hardness", null],
    ["bounce", "Hardness", null],
    ["bow", null, "Swell"],
    ["rub", "Brightness", "Swell"],
    ["scrape", "Density", "Swell"],
  ];
  for (const [exc, hard, swell] of cases) {
    await h.clear(page);
    await page.locator(".tiles.exc .tile", { hasText: new RegExp(`^${exc}$`, "i") }).click();
    assert.deepEqual(await h.got(page), [{ t: "set", p: { exc } }]);
    const [hc, sc] = [await control(page, "Hardness"), await control(page, "Swell")];
    assert.deepEqual([hc.shown && hc.label, sc.shown && sc.label], [hard || false, swell || false], exc);
    assert.equal(await page.$$eval(".tiles.exc .tile.sel", (ts) => ts.map((t) => t.textContent).join()), exc[0].toUpperCase() + exc.slice(1));
  }
  await state(page, { exc: "nope" });
  await h.settle(page);
  const [hc, sc] = [await control(page, "Hardness"), await control(page, "Swell")];
  assert.deepEqual([hc.shown, sc.shown], [true, false], "an unknown exciter counts as mallet");
  const tips = await page.$$eval(".tiles.exc .tile", (ts) => ts.map((t) => t.title));
  assert.ok(tips[3].startsWith("Bowed: a stick-slip pulse train"));
});

test("a shape tile sends the shape and its default A in one message", async () => {
  const { page } = await env.open({ adv: true });
  await h.clear(page);
  await page.locator(".tiles:not(.exc) .tile", { hasText: /^Bell$/ }).click();
  const got = await h.got(page);
  assert.deepEqual(got, [{ t: "set", p: { shape: "bell", A: 1.183 } }]);
  assert.deepEqual(Object.keys(got[0].p), ["shape", "A"]);
  const c = await control(page, "Shape param");
  assert.deepEqual([c.label, c.text, c.min, c.max], ["Tierce", "1.183", 1.15, 1.27]);
  const tip = await page.locator(".tiles:not(.exc) .tile.sel").getAttribute("title");
  assert.ok(tip.startsWith("Church bell partials"));
  await h.settle(page);
  assert.deepEqual(await h.sent(page), [], "the processor does not answer a set");
});

test("sliders, faders and selects send one set per change, in preset units", async () => {
  const { page } = await env.open({ adv: true });
  await h.clear(page);
  await slide(page, "Hall decay", 700);
  await slide(page, "Hall decay", 701);
  await slide(page, "Audience", 0.62);
  await slide(page, "Octave", -2);
  await slide(page, "Treble loss", 1.37);
  const got = await h.got(page);
  assert.deepEqual(got.map((m) => Object.keys(m.p)), [["room"], ["room"], ["micAud"], ["oct"], ["hf"]]);
  assert.ok(Math.abs(got[0].p.room - 0.3 * Math.pow(40, 0.7)) < 1e-12);
  assert.ok(Math.abs(got[1].p.room - 0.3 * Math.pow(40, 0.701)) < 1e-12);
  assert.deepEqual(got.slice(2).map((m) => Object.values(m.p)[0]), [0.62, -2, 1.37]);
  assert.equal((await control(page, "Hall decay")).text, (0.3 * Math.pow(40, 0.701)).toFixed(2) + " s");
  assert.equal((await control(page, "Audience")).text, (20 * Math.log10(2 * 0.62 * 0.62)).toFixed(1));

  const options = await page.$$eval('[aria-label="Bend range"] option', (os) => os.map((o) => o.textContent));
  assert.deepEqual(options, ["1 semitones", "2 semitones", "3 semitones", "5 semitones", "7 semitones", "12 semitones", "24 semitones"]);
  const bodies = await page.$$eval('[aria-label="Body"] option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(bodies[3], ["guitar", "Guitar Body"]);
  assert.equal(bodies.length, 7);
  await h.clear(page);
  await page.selectOption('[aria-label="Bend range"]', "12");
  await page.selectOption('[aria-label="Mod wheel"]', "damp");
  await page.selectOption('[aria-label="Sustain pedal"]', "invert");
  assert.deepEqual(await h.got(page), [
    { t: "set", p: { bendRange: 12 } }, { t: "set", p: { mod: "damp" } }, { t: "set", p: { pedal: "invert" } },
  ]);
});

test("only changes from elsewhere come back as state", async () => {
  const { page } = await env.open({ adv: true });
  await slide(page, "Treble loss", 1.5);
  await h.clear(page);
  await page.evaluate(() => window.__ed.tick());
  await h.settle(page);
  assert.deepEqual((await h.sent(page)).map((m) => m.t), ["tick"], "the page's own change is not echoed");
  assert.equal((await control(page, "Treble loss")).text, "1.50");

  await page.evaluate(() => window.__ed.hostSet("decay", 7));
  await h.clear(page);
  await page.evaluate(() => window.__ed.tick());
  await page.evaluate(() => window.__ed.tick());
  await h.settle(page);
  assert.deepEqual((await h.sent(page)).map((m) => m.t), ["state", "tick", "tick"]);
  assert.equal((await control(page, "Decay (s)")).text, "7.00");
  assert.equal((await control(page, "Treble loss")).text, "1.50", "the state carries the page's earlier edit too");
});

test("a double-click resets a control to the current preset's value", async () => {
  const { page } = await env.open({ adv: true });
  await page.evaluate(() => window.QUELTO.loadPreset(0, 0)); // Concert Marimba: hard 0.4, A 4
  await h.settle(page);
  const last = async () => (await h.got(page)).slice(-1)[0];

  await slide(page, "Hardness", 0.9);
  await page.locator('[aria-label="Hardness"]').dblclick();
  assert.equal((await page.evaluate(() => window.QUELTO.params)).hard, 0.4);
  assert.deepEqual(await last(), { t: "set", p: { hard: 0.4 } });
  assert.equal((await control(page, "Hardness")).text, "0.40");

  await slide(page, "Close", 0.2);
  await page.locator('[aria-label="Close"]').dblclick();
  assert.deepEqual(await last(), { t: "set", p: { micClose: 0.707 } });

  // On the thumb itself, so that the clicks do not move it first.
  await slide(page, "Volume", 1.2);
  await page.locator('[aria-label="Volume"]').dispatchEvent("dblclick");
  assert.equal((await page.evaluate(() => window.QUELTO.params)).vol, 1.2, "performance settings are never reset");

  await page.locator(".tiles:not(.exc) .tile", { hasText: /^N-Ball$/ }).click();
  await page.locator('[aria-label="Shape param"]').dblclick();
  const p = await page.evaluate(() => window.QUELTO.params);
  assert.deepEqual([p.shape, p.A], ["nBall", 4], "A takes the preset's value whatever shape is current");

  await state(page, { hard: 0.77 }, 0, 50);
  await h.settle(page);
  await h.clear(page);
  await page.locator('[aria-label="Hardness"]').dispatchEvent("dblclick");
  assert.deepEqual(await h.got(page), [], "no preset row, no reset");
  assert.equal((await page.evaluate(() => window.QUELTO.params)).hard, 0.77);
});

test("the Room group follows the window width", async () => {
  const { page } = await env.open({ width: 1280, height: 820 });
  const where = () => page.evaluate(() => {
    const room = [...document.querySelectorAll(".group")].find((g) => g.querySelector("h3").textContent === "Room");
    return room.parentNode.id + ":" + [...room.parentNode.children].indexOf(room);
  });
  assert.equal(await where(), "roomHome:0");
  await page.setViewportSize({ width: 1180, height: 820 });
  await h.settle(page);
  assert.equal(await where(), "panels:2");
  await page.setViewportSize({ width: 700, height: 820 });
  await h.settle(page);
  assert.equal(await where(), "panels:2");
  await page.setViewportSize({ width: 1181, height: 820 });
  await h.settle(page);
  assert.equal(await where(), "roomHome:0");
});
