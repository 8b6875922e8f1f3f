// Pictures of the page for a person to look at: default and Advanced view, wide and narrow windows.
// They are written as test artefacts; the checks here only make sure each view drew.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./harness");

const OUT = process.env.QUELTO_PAGE_SHOTS || path.join(h.ROOT, "build", "page", "page-shots");
const env = h.suite({ before, after });

const SIZES = [
  ["wide", 1280, 820],
  ["medium", 1000, 700],
  ["narrow", 720, 900],
];
const USER = [{ name: "My Bell", p: { shape: "bell", A: 1.2, exc: "mallet", decay: 9 } }];

test("screenshots of every view", async () => {
  fs.mkdirSync(OUT, { recursive: true });
  for (const [label, width, height] of SIZES) {
    for (const adv of [false, true]) {
      const { page, context, errors } = await env.open({ width, height, adv, user: USER });
      await page.evaluate(() => window.QUELTO.loadPreset(2, 0));
      await h.settle(page);
      const spec = Array.from({ length: 256 }, (_, i) => -30 - 40 * (i / 255) - 12 * Math.abs(Math.sin(i / 6)));
      await page.evaluate((s) => window.__ed.tick({ v: 3, m: 144, spec: s, peak: -18, mod: 0.25, bend: -0.5, held: [60, 64, 67] }), spec);
      await h.settle(page);
      const file = path.join(OUT, `page-${label}-${adv ? "advanced" : "default"}.png`);
      await page.screenshot({ path: file });
      assert.ok(fs.statSync(file).size > 10000, file);
      assert.deepEqual(errors, []);
      await context.close();
    }
  }
});
