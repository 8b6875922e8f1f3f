"use strict";
// The renderer must drive the built-in processor and the built Quelto.vst3 alike.
const { test, after } = require("node:test");
const assert = require("node:assert");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const RENDER = process.env.QUELTO_RENDER;
const VST3 = process.env.QUELTO_VST3;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quelto-render-"));
// Removed after the last test, also when some failed.
after(() => fs.rmSync(dir, { recursive: true, force: true }));

function render(args, name) {
  const out = path.join(dir, name);
  const r = spawnSync(RENDER, [...args, "-o", out], { encoding: "utf8" });
  return { status: r.status, stderr: r.stderr, stats: r.status === 0 ? JSON.parse(r.stdout) : null, file: out };
}

// Samples of a 32-bit float WAV written by the renderer (data chunk located by its id).
function wavSamples(file) {
  const b = fs.readFileSync(file);
  let at = 12;
  while (at + 8 <= b.length) {
    const id = b.toString("ascii", at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === "data") return new Float32Array(b.buffer.slice(b.byteOffset + at + 8, b.byteOffset + at + 8 + size));
    at += 8 + size + (size & 1);
  }
  throw new Error("no data chunk");
}

// A dry sound (all room microphones off), so nothing in it depends on background loading.
const dry = ["--set", "mic2m=0", "--set", "micAud=0", "--set", "micAmb=0"];
const notes = ["--note", "60,0,0.5,0.787401574803", "--note", "67,0.25,0.5,0.5"];

test("a note through the built Quelto.vst3 is finite and audible", () => {
  const r = render(["--vst3", VST3, "--set", "shape=tunedBar", "--note", "60,0,1,0.8", "--tail", "1"], "vst3.wav");
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stats.finite, true);
  assert.ok(r.stats.peak > 1e-3 && r.stats.peak < 1, `peak ${r.stats.peak}`);
  assert.strictEqual(r.stats.samples, 96000);
});

test("the bundle and the built-in processor render the same samples", () => {
  const a = render([...dry, "--set", "shape=bell", "--set", "decay=3", ...notes, "--tail", "0.5"], "direct.wav");
  const b = render(["--vst3", VST3, ...dry, "--set", "shape=bell", "--set", "decay=3", ...notes, "--tail", "0.5"], "hosted.wav");
  assert.strictEqual(a.status, 0, a.stderr);
  assert.strictEqual(b.status, 0, b.stderr);
  assert.ok(a.stats.peak > 1e-3);
  assert.deepStrictEqual(wavSamples(a.file), wavSamples(b.file));
});

test("a standard MIDI file plays like the same note list", () => {
  // Format 0, 480 ticks per quarter at the default 120 bpm, so 240 ticks (0x81 0x70) are 0.25 s:
  // the same two notes as the list above.
  const track = Buffer.from([
    0x00, 0x90, 60, 100,
    0x81, 0x70, 0x90, 67, 64,        // 0.25 s
    0x81, 0x70, 0x80, 60, 0,         // 0.5 s
    0x81, 0x70, 0x80, 67, 0,         // 0.75 s
    0x00, 0xff, 0x2f, 0x00,
  ]);
  const header = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xe0]);
  const len = Buffer.alloc(4);
  len.writeUInt32BE(track.length);
  const mid = path.join(dir, "two.mid");
  fs.writeFileSync(mid, Buffer.concat([header, Buffer.from("MTrk"), len, track]));

  const fromList = render([...dry, ...notes, "--length", "1.5"], "list.wav");
  const fromFile = render([...dry, "--midi", mid, "--length", "1.5"], "midi.wav");
  assert.strictEqual(fromFile.status, 0, fromFile.stderr);
  assert.deepStrictEqual(wavSamples(fromFile.file), wavSamples(fromList.file));
});

test("bad arguments are refused with exit code 2", () => {
  for (const args of [["--set", "nosuch=1"], ["--set", "exc=violin"], ["--note", "60,0,1"], ["--rate", "fast"], []]) {
    const r = spawnSync(RENDER, args.length ? [...args, "-o", path.join(dir, "x.wav")] : [], { encoding: "utf8" });
    assert.strictEqual(r.status, 2, `${args.join(" ")}: ${r.stderr}`);
  }
});
