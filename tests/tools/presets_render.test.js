"use strict";
// Every factory preset, played as a musician would try it (single notes, a chord, a held note),
// must sound: finite, audible, not pinned at the clipper's ceiling, and fading once released.
// The measured figures are written to presets-render.md beside the test's output.
const { test, after } = require("node:test");
const assert = require("node:assert");
const { execFile } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const RENDER = process.env.QUELTO_RENDER;
const REPORT = process.env.QUELTO_PRESET_REPORT;
const bank = JSON.parse(fs.readFileSync(path.join(__dirname, "../../web/presets.json"), "utf8"));
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quelto-presets-"));
// Removed after the last test, also when some failed.
after(() => fs.rmSync(dir, { recursive: true, force: true }));
const RATE = 48000;

const RELEASE = 5.3;
const LENGTH = RELEASE + 4;
const NOTES = [
  "60,0,0.5,0.8", "67,0.7,0.3,0.5", "48,1.2,0.5,1",
  "60,2,1,0.7", "64,2,1,0.7", "67,2,1,0.7",
  "60,3.3,2,0.8",                                  // held: the continuous exciters drive all along
];

function wavSamples(file) {
  const b = fs.readFileSync(file);
  for (let at = 12; at + 8 <= b.length;) {
    const size = b.readUInt32LE(at + 4);
    if (b.toString("ascii", at, at + 4) === "data")
      return new Float32Array(b.buffer.slice(b.byteOffset + at + 8, b.byteOffset + at + 8 + size));
    at += 8 + size + (size & 1);
  }
  throw new Error("no data chunk");
}

function renderProgram(index) {
  const out = path.join(dir, `p${index}.wav`);
  const args = ["--program", String(index), "--length", String(LENGTH), "-o", out];
  for (const n of NOTES) args.push("--note", n);
  return new Promise((resolve, reject) =>
    execFile(RENDER, args, (err, stdout, stderr) => (err ? reject(new Error(stderr || err.message)) : resolve(out))));
}

const db = (x) => (x > 0 ? 20 * Math.log10(x) : -200);

function analyse(interleaved) {
  const frames = interleaved.length / 2;
  let peak = 0, finite = true, atCeiling = 0, run = 0, longestRun = 0;
  for (let i = 0; i < interleaved.length; i++) {
    const x = interleaved[i];
    if (!Number.isFinite(x)) { finite = false; continue; }
    const m = Math.abs(x);
    peak = Math.max(peak, m);
    if (m >= 0.999) { atCeiling++; run++; longestRun = Math.max(longestRun, run); } else run = 0;
  }
  const rms = (from, to) => {
    let s = 0;
    const a = Math.floor(from * RATE) * 2, b = Math.min(frames, Math.floor(to * RATE)) * 2;
    for (let i = a; i < b; i++) s += interleaved[i] * interleaved[i];
    return Math.sqrt(s / Math.max(1, b - a));
  };
  let loudest = 0;
  for (let t = 0; t + 0.05 <= LENGTH; t += 0.05) loudest = Math.max(loudest, rms(t, t + 0.05));
  const atRelease = rms(RELEASE, RELEASE + 0.25);
  const end = rms(LENGTH - 0.25, LENGTH);
  return {
    finite, peak, ceilingShare: atCeiling / interleaved.length, longestRun: longestRun / 2,
    loudest, atRelease, end,
  };
}

async function pool(items, width, fn) {
  const results = new Array(items.length);
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < items.length) { const i = next++; results[i] = await fn(items[i], i); }
  }));
  return results;
}

test("every factory preset sounds, stays off the ceiling and fades after release", async () => {
  const programs = [];
  for (const m of bank.materials) for (const p of m.presets) programs.push({ material: m.name, name: p.name, p: p.p });
  assert.strictEqual(programs.length, 121);

  const width = Math.max(2, Math.min(8, os.cpus().length - 1));
  const results = await pool(programs, width, async (prog, i) => {
    const file = await renderProgram(i);
    const a = analyse(wavSamples(file));
    fs.unlinkSync(file);
    return { ...prog, ...a };
  });

  const rows = ["| # | material | preset | exciter | peak dBFS | loudest 50 ms RMS dB | at release dB | end dB | fade dB | ceiling % |",
                "|---|---|---|---|---|---|---|---|---|---|"];
  const faults = [];
  results.forEach((r, i) => {
    const fade = db(r.atRelease) - db(r.end);
    rows.push(`| ${i} | ${r.material} | ${r.name} | ${r.p.exc} | ${db(r.peak).toFixed(1)} | ${db(r.loudest).toFixed(1)} | ` +
              `${db(r.atRelease).toFixed(1)} | ${db(r.end).toFixed(1)} | ${fade.toFixed(1)} | ${(100 * r.ceilingShare).toFixed(3)} |`);
    const where = `${i} ${r.material} / ${r.name}`;
    if (!r.finite) faults.push(`${where}: non-finite samples`);
    if (r.peak < 0.03) faults.push(`${where}: barely audible (peak ${db(r.peak).toFixed(1)} dBFS)`);
    // A peak may touch the ceiling; staying there is distortion.
    if (r.ceilingShare > 0.001 || r.longestRun > 0.005 * RATE)
      faults.push(`${where}: held at the clipper's ceiling (${(100 * r.ceilingShare).toFixed(3)} %, run ${r.longestRun} frames)`);
    if (!(fade >= 6)) faults.push(`${where}: does not fade after release (${fade.toFixed(1)} dB in 4 s)`);
  });
  if (REPORT) fs.writeFileSync(REPORT, rows.join("\n") + "\n");
  assert.deepStrictEqual(faults, []);
});
