// The on-screen keyboard (pointer velocity, drags) and the computer keyboard (key map, octave keys,
// focus rules), in the standalone application and inside a host.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

const env = h.suite({ before, after });

// Page coordinates of a point on a key: fx across its width, fy down the height of the keyboard.
async function keyPoint(page, n, fx, fy) {
  const r = await page.locator("#keys").boundingBox();
  const ww = r.width / 52;
  const black = [1, 3, 6, 8, 10].includes(n % 12);
  let whites = 0;
  for (let m = 21; m < n; m++) if (![1, 3, 6, 8, 10].includes(m % 12)) whites++;
  const x = black ? whites * ww + (fx - 0.5) * 0.62 * ww : (whites + fx) * ww;
  return [r.x + x, r.y + fy * r.height];
}

const approx = (a, b) => Math.abs(a - b) < 0.01;

test("pointer velocity follows the height on the key", async () => {
  const { page } = await env.open();
  // [note, y as a fraction of the keyboard's height, velocity]
  const cases = [
    [60, 0, 1],
    [60, 0.5, 1 - 0.75 * 0.5],
    [60, 0.999, 0.25],
    [61, 0, 1],
    [61, 0.599, 0.25],
    [21, 0.3, 1 - 0.75 * 0.3],
    [108, 0.9, 1 - 0.75 * 0.9],
  ];
  for (const [n, fy, v] of cases) {
    await h.clear(page);
    const [x, y] = await keyPoint(page, n, 0.5, fy);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
    const notes = await h.notes(page);
    assert.equal(notes.length, 2, `${n} at ${fy}`);
    assert.deepEqual([notes[0][0], notes[0][1], notes[1]], ["on", n, ["off", n]]);
    assert.ok(approx(notes[0][2], v), `${n} at ${fy}: velocity ${notes[0][2]}, not ${v}`);
  }
});

test("a drag ends each note as the next one starts", async () => {
  const { page } = await env.open();
  // [y as a fraction of the keyboard's height, the notes the drag from C4 to E4 plays]
  const cases = [
    [0.85, [60, 62, 64]],
    [0.3, [60, 61, 62, 63, 64]],
  ];
  for (const [fy, played] of cases) {
    await h.clear(page);
    const [x0, y] = await keyPoint(page, 60, 0.3, fy);
    const [x1] = await keyPoint(page, 64, 0.7, fy);
    await page.mouse.move(x0, y);
    await page.mouse.down();
    await page.mouse.move(x0 + 2, y);
    await page.mouse.move(x1, y, { steps: 40 });
    await page.mouse.up();
    const want = [];
    played.forEach((n, i) => {
      want.push(["on", n]);
      if (i < played.length - 1) want.push(["off", n]);
    });
    want.push(["off", played[played.length - 1]]);
    assert.deepEqual((await h.notes(page)).map((e) => e.slice(0, 2)), want, `at ${fy}`);
  }
  // The velocity is taken once, when a key is entered.
  const ons = (await h.notes(page)).filter((e) => e[0] === "on");
  assert.ok(ons.every((e) => approx(e[2], 1 - 0.75 * (0.3 / 0.6)) || approx(e[2], 1 - 0.75 * 0.3)));
});

test("the pointer keeps its note when it leaves the keyboard, and a cancel ends it", async () => {
  const { page } = await env.open();
  const [x, y] = await keyPoint(page, 72, 0.5, 0.8);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 300, { steps: 5 });
  assert.deepEqual((await h.notes(page)).map((e) => e.slice(0, 2)), [["on", 72]], "moving off the keys changes nothing");
  await page.mouse.up();
  assert.deepEqual((await h.notes(page)).slice(-1), [["off", 72]]);

  await h.clear(page);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.locator("#keys").dispatchEvent("pointercancel");
  await page.mouse.up();
  assert.deepEqual((await h.notes(page)).map((e) => e.slice(0, 2)), [["on", 72], ["off", 72]]);
});

test("computer keys play from the base octave", async () => {
  const { page } = await env.open();
  const keys = "awsedftgyhujkolp;'";
  await h.clear(page);
  for (const k of keys) {
    await page.keyboard.down(k);
    await page.keyboard.up(k);
  }
  const notes = await h.notes(page);
  assert.deepEqual(notes.filter((e) => e[0] === "on").map((e) => e[1]), [...keys].map((_, i) => 60 + i));
  assert.ok(notes.filter((e) => e[0] === "on").every((e) => e[2] === 0.7));
  assert.deepEqual(notes.filter((e) => e[0] === "off").map((e) => e[1]), [...keys].map((_, i) => 60 + i));

  // [keys pressed with Shift held, notes played at velocity 1]
  await h.clear(page);
  await page.keyboard.down("Shift");
  await page.keyboard.press("KeyA");
  await page.keyboard.press("Semicolon"); // ":" is no key of the map
  await page.keyboard.up("Shift");
  assert.deepEqual(await h.notes(page), [["on", 60, 1], ["off", 60]]);

  await h.clear(page);
  await page.keyboard.press("Control+a");
  await page.keyboard.press("q");
  await page.keyboard.down("a");
  await page.keyboard.down("a"); // an automatic repeat
  await page.keyboard.up("a");
  assert.deepEqual(await h.notes(page), [["on", 60, 0.7], ["off", 60]]);
});

test("the octave keys move the base between C1 and C7; a note ends at the pitch it started", async () => {
  const { page } = await env.open({ adv: true });
  const oct = () => page.textContent("#kbOct");
  assert.equal(await oct(), "C4");
  // [key, text after it]
  const steps = [["z", "C3"], ["z", "C2"], ["z", "C1"], ["z", "C1"], ["x", "C2"], ["x", "C3"], ["x", "C4"], ["x", "C5"], ["x", "C6"], ["x", "C7"], ["x", "C7"]];
  for (const [k, text] of steps) {
    await page.keyboard.press(k);
    assert.equal(await oct(), text, k);
  }
  await h.clear(page);
  await page.keyboard.press("'");
  assert.deepEqual((await h.notes(page))[0], ["on", 113, 0.7], "the highest computer key");
  for (let i = 0; i < 6; i++) await page.keyboard.press("z");
  await page.keyboard.press("a");
  assert.deepEqual((await h.notes(page))[2], ["on", 24, 0.7], "the lowest computer key");

  for (let i = 0; i < 3; i++) await page.keyboard.press("x");
  await h.clear(page);
  await page.keyboard.down("a");
  await page.keyboard.press("x");
  await page.keyboard.up("a");
  assert.deepEqual(await h.notes(page), [["on", 60, 0.7], ["off", 60]]);
});

test("computer keys play unless the focus is in a text field or a list", async () => {
  const { page } = await env.open({ adv: true });
  // [what gets the focus, whether "a" then plays]
  const cases = [
    [async () => page.click("#saveOpen"), false],
    [async () => page.focus('[aria-label="Hardness"]'), true],
    [async () => page.focus('[aria-label="Close"]'), true],
    [async () => page.focus('[aria-label="Body"]'), false],
    [async () => page.focus("#advBtn"), true],
  ];
  for (const [focus, plays] of cases) {
    await focus();
    await h.clear(page);
    await page.keyboard.press("a");
    const notes = await h.notes(page);
    assert.equal(notes.length, plays ? 2 : 0, await page.evaluate(() => document.activeElement.outerHTML.slice(0, 60)));
  }
  await page.fill("#saveName", "");
  await page.focus("#saveName");
  await page.keyboard.type("sawed");
  assert.equal(await page.inputValue("#saveName"), "sawed", "the keys type into the name field");
  await page.keyboard.press("z");
  await page.keyboard.press("z");
  assert.equal(await page.textContent("#kbOct"), "C4");
});

test("inside a host the computer keys do nothing and their hint is hidden", async () => {
  // [initialisation data, inside a host]
  const cases = [
    [{ inDaw: [true] }, true],
    [{ inDaw: [false] }, false],
    [{ inDaw: true }, false],
    [{ inDaw: [] }, false],
    [{}, false],
  ];
  for (const [init, daw] of cases) {
    const { page, context } = await env.open({ init, adv: true });
    await h.clear(page);
    await page.keyboard.press("a");
    assert.equal((await h.notes(page)).length, daw ? 0 : 2, JSON.stringify(init));
    assert.equal(await page.locator(".qwerty").isVisible(), !daw, JSON.stringify(init));
    assert.equal(await page.locator(".kbhead").isVisible(), true);
    const [x, y] = await keyPoint(page, 60, 0.5, 0.9);
    await page.mouse.click(x, y);
    assert.deepEqual((await h.notes(page)).slice(-2).map((e) => e.slice(0, 2)), [["on", 60], ["off", 60]], "the on-screen keys still play");
    await context.close();
  }
});

test("notes outside the MIDI range send nothing; Panic stops everything", async () => {
  const { page } = await env.open({ adv: true });
  await h.clear(page);
  await page.evaluate(() => {
    window.QUELTO.noteOn(-1, 1);
    window.QUELTO.noteOn(128, 1);
    window.QUELTO.noteOff(128);
    window.QUELTO.noteOn(127, 0.5);
    window.QUELTO.noteOn(0, 0.25);
  });
  assert.deepEqual(await h.notes(page), [["on", 127, 0.5], ["on", 0, 0.25]]);
  await page.keyboard.down("a");
  await page.click("#panic");
  assert.deepEqual((await h.notes(page)).slice(-1), [["panic"]]);
  await page.keyboard.up("a");
  assert.deepEqual((await h.notes(page)).slice(-1), [["off", 60]], "a key held through Panic still ends its note");
});
