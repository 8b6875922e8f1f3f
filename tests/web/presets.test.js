// The factory bank exists twice (web/presets.js for the page, web/presets.json for the processor) and
// the two are addressed by the same indices, so these tests hold them together and keep every value
// playable.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const root = path.join(__dirname, "..", "..");
const bank = require(path.join(root, "web", "presets.js"));
const { expandBank, bankText } = require(path.join(root, "tools", "presets", "expand.js"));
const { SHAPES } = require(path.join(root, "web", "dsp.js")).shapeLib();

const { DEFAULTS, MATERIALS, BODIES } = bank;

const PERF_KEYS = ["bendRange", "bendMode", "pedal", "vol"];
const EXCITERS = ["mallet", "pluck", "bounce", "bow", "rub", "scrape"];
const CHOICES = {
  shape: Object.keys(SHAPES),
  exc: EXCITERS,
  body: Object.keys(BODIES),
  mod: ["vibrato", "damp", "stretch", "excite"],
  bendRange: [1, 2, 3, 5, 7, 12, 24],
  bendMode: ["pitch", "stretch"],
  pedal: ["normal", "invert"],
};
const RANGES = {
  stretch: [0.5, 2], warp: [0, 30], oct: [-3, 3], hard: [0, 1], swell: [0, 1], pos: [0, 1], pick: [0, 1],
  micClose: [0, 1], mic2m: [0, 1], micAud: [0, 1], micAmb: [0, 1], room: [0.3, 12], roomDamp: [0, 1],
  decay: [0.05, 120], hf: [0, 2], bright: [-0.5, 1.5], grain: [0, 50], release: [0, 1], glide: [-0.3, 0.3],
  bodyMix: [0, 1], width: [0, 1], vol: [0, 1.5],
};

function valueProblem(key, v, shape) {
  if (key in CHOICES) return CHOICES[key].includes(v) ? null : `unknown choice ${JSON.stringify(v)}`;
  if (typeof v !== "number" || !Number.isFinite(v)) return `not a number: ${JSON.stringify(v)}`;
  if (key === "A") {
    const [, min, max, , step] = SHAPES[shape].a;
    if (v < min || v > max) return `A ${v} outside ${min}..${max}`;
    if (step === 1 && !Number.isInteger(v)) return `A ${v} is not a whole number`;
    return null;
  }
  const [min, max] = RANGES[key];
  if (v < min || v > max) return `${v} outside ${min}..${max}`;
  if (key === "oct" && !Number.isInteger(v)) return `octave ${v} is not a whole number`;
  return null;
}

test("presets.json is the byte-for-byte expansion of presets.js", () => {
  const stored = fs.readFileSync(path.join(root, "web", "presets.json"));
  const expected = Buffer.from(bankText(bank), "utf8");
  assert.ok(stored.equals(expected), "web/presets.json is stale: run node tools/presets/expand.js");
  assert.ok(stored.every((b) => b >= 0x0a && b < 0x80 && b !== 0x0d), "ASCII with LF line ends only");
  assert.equal(stored[stored.length - 1], "}".charCodeAt(0), "no line end after the last brace");
});

test("expansion layers defaults, material, row and overrides, in the defaults' key order", () => {
  const tiny = {
    DEFAULTS: { shape: "string", A: 0, oct: 0, decay: 2, exc: "mallet", body: "none", width: 0.6 },
    MATERIALS: [
      {
        id: "m", name: "M & N", color: "#000000", desc: "x", d: { body: "box", decay: 0.6 },
        presets: [["One", "string", 0.0004, "pluck", { width: 1, oct: -2, body: "none" }]],
      },
    ],
  };
  const expected = [
    "{",
    ' "defaults": {',
    '  "shape": "string",', '  "A": 0,', '  "oct": 0,', '  "decay": 2,', '  "exc": "mallet",',
    '  "body": "none",', '  "width": 0.6',
    " },",
    ' "materials": [',
    "  {",
    '   "id": "m",',
    '   "name": "M & N",',
    '   "presets": [',
    "    {",
    '     "name": "One",',
    '     "p": {',
    '      "shape": "string",', '      "A": 0.0004,', '      "oct": -2,', '      "decay": 0.6,',
    '      "exc": "pluck",', '      "body": "none",', '      "width": 1',
    "     }",
    "    }",
    "   ]",
    "  }",
    " ]",
    "}",
  ].join("\n");
  assert.equal(bankText(tiny), expected);
});

test("the bank holds 12 materials and 121 presets in flat program order", () => {
  assert.equal(MATERIALS.length, 12);
  assert.deepEqual(MATERIALS.map((m) => m.presets.length), [10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 11, 10]);
  const flat = MATERIALS.flatMap((m) => m.presets.map((row) => `${m.name}: ${row[0]}`));
  assert.equal(flat.length, 121);
  for (const [index, name] of [
    [0, "Rosewood: Concert Marimba"],
    [27, "Bronze: Bonsho"],
    [93, "Gut & Nylon: Koto"],
    [100, "Hide: Floor Tom"],
    [110, "Hide: Toroidal Drum"],
    [120, "Aether: Rising Billiard"],
  ]) {
    assert.equal(flat[index], name, `program ${index}`);
  }
  assert.equal(new Set(flat).size, flat.length, "program names are unique");
  assert.equal(new Set(MATERIALS.map((m) => m.id)).size, 12, "material ids are unique");
});

test("materials carry a colour, a description and settings that are parameters", () => {
  for (const m of MATERIALS) {
    assert.match(m.color, /^#[0-9a-f]{6}$/, m.id);
    assert.ok(m.desc.length > 0, m.id);
    for (const [key, v] of Object.entries(m.d)) {
      assert.ok(key in DEFAULTS && !PERF_KEYS.includes(key), `${m.id}: ${key}`);
      assert.equal(valueProblem(key, v), null, `${m.id}: ${key}`);
    }
  }
});

test("every row is a playable sound whose overrides stay inside the parameter ranges", () => {
  for (const [key, v] of Object.entries(DEFAULTS)) {
    assert.equal(valueProblem(key, v, DEFAULTS.shape), null, `default ${key}`);
  }
  for (const m of MATERIALS) {
    for (const [name, shape, A, exc, overrides] of m.presets) {
      const where = `${m.id} "${name}"`;
      assert.ok(shape in SHAPES, `${where}: shape ${shape}`);
      assert.equal(valueProblem("A", A, shape), null, `${where}: A`);
      assert.ok(EXCITERS.includes(exc), `${where}: exciter ${exc}`);
      const keys = Object.keys(overrides);
      assert.ok(keys.length >= 2 && keys.length <= 10, `${where}: ${keys.length} overrides`);
      for (const key of keys) {
        assert.ok(key in DEFAULTS, `${where}: ${key} is no parameter`);
        assert.ok(!PERF_KEYS.includes(key), `${where}: ${key} belongs to the player`);
        assert.ok(!["shape", "A", "exc"].includes(key), `${where}: ${key} is the row's own column`);
        assert.equal(valueProblem(key, overrides[key], shape), null, `${where}: ${key}`);
      }
    }
  }
});

test("the performance parameters are the same in every expanded preset", () => {
  for (const m of expandBank(bank).materials) {
    for (const preset of m.presets) {
      assert.deepEqual(Object.keys(preset.p), Object.keys(DEFAULTS), preset.name);
      for (const key of PERF_KEYS) assert.equal(preset.p[key], DEFAULTS[key], `${preset.name}: ${key}`);
    }
  }
});

test("BODIES carries the processor's body table", () => {
  const header = fs.readFileSync(path.join(root, "processor", "dsp", "BodyTable.h"), "utf8");
  const rows = [...header.matchAll(/\{\s*"(\w+)",\s*"([^"]+)",\s*([^}]*)\}/g)].map((r) => {
    const [lo, hi, n, q, seed, helm] = r[3].split(",").map(Number);
    const body = r[1] === "none" ? { name: r[2] } : { name: r[2], lo, hi, n, q, seed };
    if (helm > 0) body.helm = helm;
    return [r[1], body];
  });
  assert.equal(rows.length, 7);
  assert.deepEqual(Object.entries(BODIES), rows);
});
