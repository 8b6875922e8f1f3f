// Material tiles, preset rows, the user bank, saving and deleting, and the info text.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const h = require("./harness");
const { MATERIALS } = require(path.join(h.ROOT, "web", "presets.js"));

const env = h.suite({ before, after });

const USER = [
  { name: "A", p: { shape: "bell", A: 1.2, exc: "rub", decay: 7 } },
  { name: "B", p: { decay: 3 } },
  { name: "C", p: { shape: "chaos", A: 9, exc: "scrape" } },
];

// What the lists show, read in one go.
const lists = (page) => page.evaluate(() => ({
  mats: [...document.querySelectorAll("#matList .mt")].map((b) => b.textContent),
  selMat: [...document.querySelectorAll("#matList .mt")].findIndex((b) => b.classList.contains("sel")),
  title: document.getElementById("preTitle").textContent,
  rows: [...document.querySelectorAll("#preList .pre .nm")].map((e) => e.textContent),
  selRow: [...document.querySelectorAll("#preList .pre")].findIndex((r) => r.classList.contains("sel")),
  accent: document.documentElement.style.getPropertyValue("--accent"),
  preName: document.getElementById("preName").textContent,
  matName: document.getElementById("matName").textContent,
}));

const rgb = (hex) => `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;

test("the factory bank's materials and presets are listed, with faces, icons and tooltips", async () => {
  const { page, errors } = await env.open();
  const l = await lists(page);
  assert.deepEqual(l.mats, MATERIALS.map((m) => m.name));
  assert.equal(l.selMat, 0);
  assert.equal(l.title, "Rosewood presets");
  assert.deepEqual(l.rows, MATERIALS[0].presets.map((r) => r[0]));
  assert.equal(l.selRow, 0);
  assert.equal(l.accent, "#b8643a");
  assert.deepEqual([l.preName, l.matName], ["Concert Marimba", "Rosewood"]);

  const faces = await page.$$eval("#matList .face", (fs) => fs.map((f) => getComputedStyle(f).backgroundColor));
  assert.deepEqual(faces, MATERIALS.map((m) => rgb(m.color)));
  const layers = await page.$$eval("#matList .face", (fs) => fs.map((f) => getComputedStyle(f).backgroundImage.split("gradient(").length - 1));
  assert.ok(layers.every((n) => n >= 2), "every face has gradient layers over its colour");
  assert.equal(new Set(await page.$$eval("#matList .face", (fs) => fs.map((f) => getComputedStyle(f).backgroundImage))).size, 12,
    "each material has a face of its own");

  const rows = await page.$$eval("#preList .pre", (rs) => rs.map((r) => [r.title, r.querySelectorAll("svg").length, r.querySelectorAll("svg path, svg circle, svg rect, svg ellipse").length > 2]));
  assert.deepEqual(rows[0], ["Tuned Bar + Mallet", 2, true]);
  assert.deepEqual(rows[6], ["Tuned Bar + Bow", 2, true]);
  assert.deepEqual(rows[9], ["N-Ball + Scrape", 2, true]);
  assert.deepEqual(env.server.misses, []);
  assert.deepEqual(errors, []);
});

test("a material tile shows its first preset at once and asks the processor for it", async () => {
  const { page, errors } = await env.open();
  await page.evaluate(() => window.__ed.hostSet("vol", 1.2));
  await page.evaluate(() => window.__ed.tick());
  await h.settle(page);
  await h.clear(page);
  // The page's own values, read before any reply can arrive.
  const shown = await page.evaluate(() => {
    document.querySelectorAll("#matList .mt")[2].click();
    return window.QUELTO.params;
  });
  assert.deepEqual([shown.shape, shown.A, shown.exc, shown.oct, shown.decay, shown.micAmb], ["bell", 1.183, "mallet", -1, 14, 0.35]);
  assert.equal(shown.vol, 1.2, "a preset leaves the performance settings as they are");
  assert.deepEqual(await h.got(page), [{ t: "preset", mat: 2, pre: 0 }]);
  await h.settle(page);
  const l = await lists(page);
  assert.deepEqual([l.selMat, l.selRow, l.title, l.accent, l.preName, l.matName], [2, 0, "Bronze presets", "#c99a4b", "Church Bell", "Bronze"]);
  const state = (await h.sent(page)).find((m) => m.t === "state");
  assert.deepEqual(await page.evaluate(() => window.QUELTO.params), state.p);
  assert.deepEqual(errors, []);
});

test("a preset row selects that preset; a rejected selection is put back by the reply", async () => {
  const { page } = await env.open();
  await page.locator("#preList .pre").nth(3).click();
  await h.settle(page);
  assert.deepEqual((await h.got(page)).slice(-1), [{ t: "preset", mat: 0, pre: 3 }]);
  let l = await lists(page);
  assert.deepEqual([l.selMat, l.selRow, l.preName], [0, 3, "Slit Drum"]);

  // aether has presets 0 to 9: the processor keeps the selection and its reply says so.
  await page.evaluate(() => window.QUELTO.loadPreset(11, 10));
  await h.settle(page);
  l = await lists(page);
  assert.deepEqual([l.selMat, l.selRow, l.title], [0, 3, "Rosewood presets"]);
});

test("a state message replaces values and selection; malformed or unknown messages are ignored", async () => {
  const { page, errors } = await env.open();
  await page.evaluate(() => window.__ed.emit({ t: "state", p: { decay: 7, shape: "torus" }, mat: 5, pre: 2 }));
  await h.settle(page);
  const p = await page.evaluate(() => window.QUELTO.params);
  assert.deepEqual([p.decay, p.shape, p.hf, p.A], [7, "torus", 0.8, 0], "missing keys take the defaults");
  let l = await lists(page);
  assert.deepEqual([l.selMat, l.selRow, l.preName], [5, 2, "Glass Marimba"]);

  for (const m of [null, {}, { t: "" }, { t: "bogus", p: { decay: 1 } }, { p: { decay: 1 } }]) {
    await page.evaluate((x) => window.__ed.emit(x), m);
  }
  await h.settle(page);
  assert.equal((await page.evaluate(() => window.QUELTO.params)).decay, 7);
  l = await lists(page);
  assert.equal(l.selMat, 5);
  assert.deepEqual(errors, []);
});

test("the user bank is listed only while it holds presets", async () => {
  const { page } = await env.open({ user: USER });
  let l = await lists(page);
  assert.equal(l.mats.length, 13);
  assert.equal(l.mats[12], "Saved");
  assert.equal(await page.locator("#matList .face").nth(12).evaluate((f) => getComputedStyle(f).backgroundColor), rgb("#7fc28a"));

  await page.locator("#matList .mt").nth(12).click();
  await h.settle(page);
  assert.deepEqual((await h.got(page)).slice(-1), [{ t: "preset", mat: 12, pre: 0 }]);
  l = await lists(page);
  assert.deepEqual([l.title, l.rows, l.selRow, l.accent, l.preName, l.matName], ["Saved presets", ["A", "B", "C"], 0, "#7fc28a", "A", "Saved"]);
  const rows = await page.$$eval("#preList .pre", (rs) => rs.map((r) => [r.title, r.querySelectorAll("svg").length, r.querySelector(".del")?.title]));
  assert.deepEqual(rows, [["Bell + Rub", 2, "Delete"], [" + ", 0, "Delete"], ["Chaos Billiard + Scrape", 2, "Delete"]]);
  // A user preset is heard on top of the defaults, not of what was current.
  const p = await page.evaluate(() => window.QUELTO.params);
  assert.deepEqual([p.shape, p.A, p.exc, p.decay, p.hf], ["bell", 1.2, "rub", 7, 0.8]);

  await page.evaluate(() => window.__ed.emit({ t: "user", list: [] }));
  await h.settle(page);
  l = await lists(page);
  assert.deepEqual([l.mats.length, l.selMat, l.selRow, l.title], [12, 0, 0, "Rosewood presets"], "the lists fall back to material 0 when the bank vanishes");
  await page.evaluate(() => window.__ed.emit({ t: "user", list: "nonsense" }));
  await h.settle(page);
  assert.equal((await lists(page)).mats.length, 12);
});

test("a delete mark deletes without selecting; the last deletion removes the Saved bank", async () => {
  const { page } = await env.open({ user: USER });
  await page.locator("#matList .mt").nth(12).click();
  await h.settle(page);
  await h.clear(page);

  await page.locator("#preList .pre .del").nth(1).click();
  assert.deepEqual(await h.got(page), [{ t: "delUser", i: 1 }], "the click sends only the deletion");
  await h.settle(page);
  let l = await lists(page);
  assert.deepEqual([l.rows, l.selRow, l.preName], [["A", "C"], 1, "C"], "the preset that moved up is selected");

  await page.locator("#preList .pre .del").nth(1).click();
  await h.settle(page);
  l = await lists(page);
  assert.deepEqual([l.rows, l.selRow], [["A"], 0]);

  await page.locator("#preList .pre .del").nth(0).click();
  await h.settle(page);
  l = await lists(page);
  assert.deepEqual([l.mats.length, l.selMat, l.selRow, l.title], [12, 0, 0, "Rosewood presets"]);
  assert.equal((await h.got(page)).filter((m) => m.t === "preset").length, 0);
});

test("saving names the sound and the processor's reply selects it", async () => {
  const { page } = await env.open({ user: USER });
  const row = page.locator("#saveRow");
  assert.equal(await row.isVisible(), false);
  await page.click("#saveOpen");
  assert.equal(await row.isVisible(), true);
  assert.equal(await page.locator("#saveOpen").isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "saveName");

  // [typed text, key that saves, name sent]
  const cases = [
    ["  Night Bell  ", "Enter", "Night Bell"],
    ["   ", "Enter", "Sound 5"],
    ["", "click", "Sound 6"],
    ["x".repeat(50), "Enter", "x".repeat(40)],
  ];
  for (const [typed, how, name] of cases) {
    await h.clear(page);
    if (!(await row.isVisible())) await page.click("#saveOpen");
    await page.locator("#saveName").pressSequentially(typed);
    if (how === "click") await page.click("#saveBtn");
    else await page.press("#saveName", how);
    assert.deepEqual(await h.got(page), [{ t: "saveUser", name }], JSON.stringify(typed));
    assert.equal(await page.inputValue("#saveName"), "");
    assert.equal(await row.isVisible(), false);
    assert.equal(await page.locator("#saveOpen").isVisible(), true);
    await h.settle(page);
    const l = await lists(page);
    assert.deepEqual([l.selMat, l.rows[l.selRow], l.preName], [12, name, name]);
  }

  await page.click("#saveOpen");
  await page.locator("#saveName").pressSequentially("never");
  await h.clear(page);
  await page.press("#saveName", "Escape");
  assert.equal(await row.isVisible(), false);
  assert.equal(await page.locator("#saveOpen").isVisible(), true);
  assert.deepEqual(await h.got(page), []);
});

test("the info text describes material, shape and exciter, as text only", async () => {
  const { page } = await env.open({ user: [{ name: "<b>bold</b>", p: { shape: "nope", exc: "nope" } }] });
  assert.equal(await page.locator("#info").isVisible(), false);
  await page.click("#aboutBtn");
  assert.equal(await page.locator("#info").isVisible(), true);
  assert.equal(await page.locator("#aboutBtn").getAttribute("class"), "about on");
  let paras = await page.$$eval("#info p", (ps) => ps.map((p) => [p.querySelector(".tag").textContent, p.textContent]));
  assert.deepEqual(paras.map((p) => p[0]), ["Material.", "Tuned Bar.", "Mallet."]);
  assert.ok(paras[0][1].endsWith(MATERIALS[0].desc));
  assert.ok(paras[2][1].includes("Hardness sets the contact time"));

  await page.locator("#matList .mt").nth(12).click();
  await h.settle(page);
  paras = await page.$$eval("#info p", (ps) => ps.map((p) => p.querySelector(".tag").textContent));
  assert.deepEqual(paras, ["Saved.", "String.", "Mallet."], "unknown shape and exciter read as string and mallet");
  assert.equal(await page.textContent("#preName"), "<b>bold</b>");
  assert.equal(await page.locator("#preName b, #preList b").count(), 0);

  await page.click("#aboutBtn");
  assert.equal(await page.locator("#info").isVisible(), false);
  assert.equal(await page.locator("#aboutBtn").getAttribute("class"), "about");
});

test("a shape that recommends exciters names exciters the page offers", async () => {
  const { page } = await env.open();
  const exciters = await page.$$eval("#panels .tiles.exc .tile .nm", (ns) => ns.map((n) => n.textContent));
  const shapes = await page.$$eval("#panels .tiles:not(.exc) .tile", (ts) => ts.map((t) => [t.textContent, t.title]));
  let recommending = 0;
  for (const [name, desc] of shapes) {
    const advice = /Best with ([^.]*)/.exec(desc);
    if (!advice) continue;
    recommending++;
    const named = advice[1].match(/\b[A-Z][a-z]+\b/g) || [];
    assert.ok(named.length > 0, name);
    for (const word of named) assert.ok(exciters.includes(word), `${name} recommends "${word}", not one of ${exciters.join(", ")}`);
  }
  assert.ok(recommending > 0);
});
