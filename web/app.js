// The page logic: lists, controls, displays and keyboards. The processor owns the sound; the page
// shows its own edits at once and takes whatever the processor sends back as the truth.
// Plain browser script loaded after dsp.js and presets.js; all state stays inside this function.
(function () {
  "use strict";

  const LIB = shapeLib();
  const SHAPES = LIB.SHAPES;
  const $ = (id) => document.getElementById(id);
  const own = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);
  const isObj = (x) => x !== null && typeof x === "object" && !Array.isArray(x);
  const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
  const num = (x) => (Number.isFinite(Number(x)) ? Number(x) : 0);

  // ---- messages --------------------------------------------------------------------------------

  function backend() {
    const j = window.__JUCE__;
    return j && j.backend && typeof j.backend.emitEvent === "function" ? j.backend : null;
  }

  function send(m) {
    const b = backend();
    if (b) b.emitEvent("toPlugin", m);
  }

  const IN_DAW = (() => {
    try {
      const d = window.__JUCE__.initialisationData.inDaw;
      return d[0] === true;
    } catch (e) {
      return false;
    }
  })();

  // ---- tables ----------------------------------------------------------------------------------

  const EXCITERS = {
    mallet: { label: "Mallet", desc: "Struck with a mallet. Hardness sets the contact time: soft is a dark thump, hard is a bright click. Velocity hardens the hit." },
    pluck: { label: "Pluck", desc: "Plucked or flicked: a very short contact with a little finger noise. Hardness: soft flesh to hard pick." },
    bounce: { label: "Bounce", desc: "A dropped mallet that bounces, each hit faster and softer than the last. Hardness sets the mallet, velocity the bounce rate." },
    bow: { label: "Bow", desc: "Bowed: a stick-slip pulse train at the key pitch feeds the object for as long as you hold the key. Swell sets the attack." },
    rub: { label: "Rub", desc: "Rubbed: filtered friction noise, like a wet finger on a glass rim. Brightness sets the friction tone, Swell the attack." },
    scrape: { label: "Scrape", desc: "Scraped: random clicks while the key is held. Density sets how fast they come, Swell the attack." },
  };

  const MODS = { vibrato: "Vibrato", damp: "Damp (mute)", stretch: "Stretch geometry", excite: "Bow / rub pressure" };

  const EXC_CTL = {
    mallet: { hard: "Hardness", swell: null },
    pluck: { hard: "Hardness", swell: null },
    bounce: { hard: "Hardness", swell: null },
    bow: { hard: null, swell: "Swell" },
    rub: { hard: "Brightness", swell: "Swell" },
    scrape: { hard: "Density", swell: "Swell" },
  };

  const opts = (o) => Object.keys(o).map((k) => ({ key: k, label: o[k] }));
  const FADER = { kind: "fader", min: 0, max: 1, step: 0.005 };

  const GROUPS = [
    { title: "Object", wide: true, items: [
      { key: "shape", kind: "tiles", icons: "shape" },
      { key: "A", kind: "slider", label: "Shape param" },
      { key: "stretch", kind: "slider", label: "Stretch", min: 0.5, max: 2, step: 0.005 },
      { key: "warp", kind: "slider", label: "Split (cents)", min: 0, max: 30, step: 0.1 },
      { key: "oct", kind: "slider", label: "Octave", min: -3, max: 3, step: 1 },
    ] },
    { title: "Exciter", wide: true, items: [
      { key: "exc", kind: "tiles", icons: "exc" },
      { key: "hard", kind: "slider", label: "Hardness", min: 0, max: 1, step: 0.01 },
      { key: "swell", kind: "slider", label: "Swell", min: 0, max: 1, step: 0.01 },
      { key: "pos", kind: "slider", label: "Strike point", min: 0, max: 1, step: 0.005 },
      { key: "pick", kind: "slider", label: "Listen point", min: 0, max: 1, step: 0.005 },
    ] },
    { title: "Room", side: true, items: [
      Object.assign({ key: "micClose", label: "Close" }, FADER),
      Object.assign({ key: "mic2m", label: "2 Meter" }, FADER),
      Object.assign({ key: "micAud", label: "Audience" }, FADER),
      Object.assign({ key: "micAmb", label: "Ambience" }, FADER),
      { key: "room", kind: "slider", log: true, label: "Hall decay", min: 0.3, max: 12 },
      { key: "roomDamp", kind: "slider", label: "Darkness", min: 0, max: 1, step: 0.01 },
    ] },
    { title: "Material", adv: true, items: [
      { key: "decay", kind: "slider", log: true, label: "Decay (s)", min: 0.05, max: 120 },
      { key: "hf", kind: "slider", label: "Treble loss", min: 0, max: 2, step: 0.01 },
      { key: "bright", kind: "slider", label: "Dark tilt", min: -0.5, max: 1.5, step: 0.01 },
      { key: "grain", kind: "slider", label: "Grain (cents)", min: 0, max: 50, step: 0.1 },
      { key: "release", kind: "slider", label: "Damper", min: 0, max: 1, step: 0.01 },
      { key: "glide", kind: "slider", label: "Pitch glide", min: -0.3, max: 0.3, step: 0.001 },
    ] },
    { title: "Body resonator", adv: true, items: [
      { key: "body", kind: "select", label: "Body", opts: Object.keys(BODIES).map((k) => ({ key: k, label: BODIES[k].name })) },
      { key: "bodyMix", kind: "slider", label: "Body mix", min: 0, max: 1, step: 0.01 },
    ] },
    { title: "Play", adv: true, items: [
      { key: "width", kind: "slider", label: "Width", min: 0, max: 1, step: 0.01 },
      { key: "vol", kind: "slider", label: "Volume", min: 0, max: 1.5, step: 0.01 },
      { key: "mod", kind: "select", label: "Mod wheel", opts: opts(MODS) },
      { key: "bendRange", kind: "select", numeric: true, label: "Bend range",
        opts: [1, 2, 3, 5, 7, 12, 24].map((n) => ({ key: n, label: n + " semitones" })) },
      { key: "bendMode", kind: "select", label: "Bend does", opts: opts({ pitch: "Pitch", stretch: "Stretch geometry" }) },
      { key: "pedal", kind: "select", label: "Sustain pedal", opts: opts({ normal: "Normal", invert: "Inverted" }) },
    ] },
  ];

  const PERF_KEYS = ["bendRange", "bendMode", "pedal", "vol"];
  const TPL_KEYS = ["shape", "A", "stretch", "warp", "bright", "pos", "pick"];
  const KEYMAP = "awsedftgyhujkolp;'";
  const NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];

  // ---- pictures --------------------------------------------------------------------------------

  // Line drawings on a 48 x 48 grid; class "f" fills a part, class "t" draws it faint.
  const SHAPE_ICONS = {
    string: '<path d="M9 12v22M39 12v22M5 34h8M35 34h8"/><path d="M9 21h30"/><path class="t" d="M9 21q15 6 30 0"/><path class="t" d="M9 21q15-6 30 0"/>',
    freeBar: '<rect x="5" y="18" width="38" height="8" rx="1.5"/><path d="M13 26v3M35 26v3"/><path d="M10 34h6M32 34h6"/><path class="t" d="M13 29l-3 5M13 29l3 5M35 29l-3 5M35 29l3 5"/>',
    tunedBar: '<path d="M5 16h38v10h-7c-3 0-5-4-12-4s-9 4-12 4H5z"/><path d="M11 26v6M37 26v6"/><path class="t" d="M18 28h12v14H18z"/>',
    tine: '<rect x="6" y="33" width="36" height="9" rx="2"/><path d="M6 29h36"/><path d="M11 29V17M17 29V11M23 29V7M29 29V13M35 29V19"/>',
    chime: '<path d="M6 6h36"/><path d="M13 6v5M24 6v5M35 6v5"/><rect x="10" y="11" width="6" height="30" rx="3"/><rect x="21" y="11" width="6" height="24" rx="3"/><rect x="32" y="11" width="6" height="18" rx="3"/>',
    tube: '<path d="M10 16h28M10 32h28"/><ellipse cx="10" cy="24" rx="3.5" ry="8"/><ellipse cx="38" cy="24" rx="3.5" ry="8"/><path class="t" d="M13 24q6.25-5 12.5 0t12.5 0"/>',
    membrane: '<ellipse cx="24" cy="15" rx="17" ry="5.5"/><path d="M7 15v16c0 3.3 7.6 6 17 6s17-2.7 17-6V15"/><path class="t" d="M7 21l5 14M13 20l5 16.5M21 20.5l5 16.5M29 20.5l5 15.5M36 19.5l4 12"/>',
    circPlate: '<path d="M4 24c6-3.6 13-5 20-5s14 1.4 20 5"/><path d="M4 24c6-1.4 13-2 20-2s14 .6 20 2"/><path d="M20 19.6c.4-2.4 1.8-3.6 4-3.6s3.6 1.2 4 3.6"/><path d="M24 22v19M18 41h12"/>',
    rectPlate: '<path d="M15 5v9M33 5v9"/><rect x="8" y="14" width="32" height="26" rx="1.5"/><path class="t" d="M8 27h32M24 14v26"/>',
    bell: '<path d="M24 8c-7 0-11 5-11 13v7c0 4-3 6-6 9h34c-3-3-6-5-6-9v-7c0-8-4-13-11-13z"/><path d="M21 8V4h6v4"/><path d="M7 37h34"/><circle cx="24" cy="41" r="2.5"/>',
    bowl: '<ellipse cx="24" cy="19" rx="18" ry="4"/><path d="M6 19c0 10 8 17 18 17s18-7 18-17"/><path d="M17 38.5h14"/><path class="t" d="M10 26c4 2 24 2 28 0"/>',
    nCube: '<rect x="7" y="7" width="34" height="34" rx="1"/><rect x="16" y="16" width="16" height="16" rx="1"/><path d="M7 7l9 9M41 7l-9 9M7 41l9-9M41 41l-9-9"/>',
    nBall: '<circle cx="24" cy="24" r="17"/><ellipse cx="24" cy="24" rx="17" ry="6"/><ellipse cx="24" cy="24" rx="6.5" ry="17"/>',
    torus: '<ellipse cx="24" cy="25" rx="20" ry="12"/><path d="M13 23.5c5 4.5 17 4.5 22 0"/><path d="M15.5 25.5c4.5-3 12.5-3 17 0"/>',
    klein: '<path d="M15 22C14 12 19 5 27 5s14 5 14 13c0 6-2 10-5 13"/><path d="M21 21c0-5 2-9 6-9s7 3 7 7c0 3-1 6-3 8"/><path d="M15 22C8 25 5 31 7 37s9 7 16 6c7-1 11-6 13-12"/><path d="M21 21c4 1 8 3 10 6"/><path class="t" d="M31 27c-4 3-8 8-9 16M36 31c-2 5-4 9-7 11"/>',
    quasi: '<path d="M24 5l18 13-7 21H13L6 18z"/><path d="M24 5l11 34L6 18h36L13 39z"/>',
    primes: '<path d="M4 41h40"/><path d="M8 41V9M12 41V16M20 41V22M28 41V27M44 41V33"/><path class="t" d="M16 41v-3M24 41v-3M32 41v-3M36 41v-3M40 41v-3"/>',
    cantor: '<path d="M5 12h38" stroke-width="4"/><path d="M5 23h12.5M30.5 23H43" stroke-width="4"/><path d="M5 34h3.5M14 34h3.5M30.5 34H34M39.5 34H43" stroke-width="4"/><path class="t" d="M5 42h1M8 42h1M14 42h1M17 42h1M30.5 42h1M33.5 42h1M39.5 42h1M42 42h1" stroke-width="2"/>',
    recip: '<path d="M4 42h40"/><path d="M6 42V10M7 42V12M8.2 42V14.5M9.8 42V17.5M12 42V21M15.6 42V25.5M22 42V30M42 42V36"/><path class="t" d="M6 7q4 28 38 30"/>',
    chaos: '<rect x="4" y="11" width="40" height="26" rx="13"/><path class="t" d="M11 30L21 12.5 28 36 37 13.5 40 28 9 19.5"/><circle class="f" cx="9" cy="19.5" r="2"/>',
  };

  const EXC_ICONS = {
    mallet: '<path d="M9 41l19-19"/><circle cx="32.5" cy="17.5" r="7"/><path class="t" d="M28 12.5c2-1 5-1 7 1"/><path d="M4 44h18" class="t"/>',
    pluck: '<path d="M3 34h42"/><path d="M21 8c5-1.6 11 0 13.5 3.4 1.6 2.4-2.2 10-8 16-5-5.2-9.2-11-9.2-14.2 0-2.4 1.4-4.4 3.7-5.2z"/><path class="t" d="M3 34q21 5 42 0"/>',
    bounce: '<path d="M3 42h42"/><path class="t" d="M6 9q4.5 33 9 33 3.8-19 7.6 0 2.8-11 5.6 0 2-6 4-0"/><circle class="f" cx="37.5" cy="38" r="4"/><circle cx="6" cy="9" r="3" class="t"/>',
    bow: '<path d="M15 5v38M23 5v38M31 5v38"/><path d="M4 35L43 14"/><path d="M5 39.5L44 18.5"/><path d="M4 35l1 4.5M43 14l1 4.5"/><rect x="2" y="34" width="6" height="6" rx="1" transform="rotate(-28 5 37)"/>',
    rub: '<path d="M13 8h22c0 11-4.5 17.5-11 17.5S13 19 13 8z"/><path d="M24 25.5V38M16 40.5h16"/><path d="M10 5.5c5-3.5 23-3.5 28 0"/><path d="M35 1.5l3 4-4.5 1.5"/><path class="t" d="M15 14h18"/>',
    scrape: '<path d="M4 40h40"/><path d="M7 40v-8M12 40v-8M17 40v-8M22 40v-8M27 40v-8M32 40v-8M37 40v-8M42 40v-8"/><path d="M8 8l26 22"/><path d="M5 11l6-6"/><path d="M8 8l-4-4"/>',
  };

  const MAT_FACE = {
    rosewood: "radial-gradient(ellipse 22% 16% at 70% 42%, rgba(50,14,2,.55) 0 35%, transparent 40% 58%, rgba(50,14,2,.3) 62% 70%, transparent 74%), repeating-linear-gradient(99deg, transparent 0 4px, rgba(60,18,4,.32) 4px 5px, transparent 5px 8px, rgba(255,210,170,.08) 8px 9px, transparent 9px 13px), linear-gradient(180deg, rgba(255,230,200,.18), rgba(40,10,0,.35))",
    steel: "repeating-linear-gradient(0deg, rgba(255,255,255,.09) 0 1px, rgba(0,0,0,.07) 1px 2px, transparent 2px 3px), linear-gradient(128deg, rgba(255,255,255,.5), rgba(255,255,255,.05) 38%, rgba(0,0,0,.05) 60%, rgba(255,255,255,.22) 72%, rgba(0,0,0,.38))",
    bronze: "radial-gradient(circle at 74% 72%, rgba(64,128,104,.55) 0 7%, transparent 12%), radial-gradient(circle at 20% 80%, rgba(64,128,104,.4) 0 4%, transparent 8%), radial-gradient(circle, rgba(60,30,0,.2) 0 1.2px, transparent 1.8px) 0 0/6px 6px, radial-gradient(circle at 32% 28%, rgba(255,240,200,.6), transparent 45%), linear-gradient(180deg, transparent 50%, rgba(40,20,0,.4))",
    brass: "repeating-radial-gradient(circle at 50% 50%, rgba(90,60,0,.1) 0 1.5px, transparent 1.5px 4px), linear-gradient(155deg, rgba(255,255,230,.6) 0 8%, transparent 34%, transparent 58%, rgba(255,250,210,.25) 68%, rgba(70,40,0,.45))",
    aluminum: "repeating-linear-gradient(90deg, rgba(255,255,255,.1) 0 1px, transparent 1px 2px, rgba(0,0,0,.05) 2px 3px), linear-gradient(180deg, rgba(255,255,255,.45), rgba(255,255,255,.08) 45%, rgba(0,0,0,.12) 55%, rgba(0,0,0,.3))",
    glass: "linear-gradient(118deg, transparent 28%, rgba(255,255,255,.6) 30%, rgba(255,255,255,.15) 36%, transparent 40%, transparent 54%, rgba(255,255,255,.35) 56%, transparent 61%), radial-gradient(ellipse at 50% 115%, rgba(0,50,70,.6), transparent 62%), linear-gradient(180deg, rgba(255,255,255,.2), transparent 40%)",
    porcelain: "radial-gradient(circle at 50% 55%, transparent 0 24%, rgba(40,70,150,.55) 25% 27%, transparent 28% 34%, rgba(40,70,150,.35) 35% 36%, transparent 37%), radial-gradient(circle at 32% 26%, rgba(255,255,255,.85), transparent 36%), linear-gradient(180deg, transparent 55%, rgba(90,70,40,.25))",
    slate: "radial-gradient(circle, rgba(255,255,255,.12) 0 .8px, transparent 1.2px) 0 0/5px 7px, repeating-linear-gradient(173deg, rgba(0,0,0,.22) 0 2px, transparent 2px 6px, rgba(255,255,255,.08) 6px 7px, transparent 7px 11px, rgba(0,0,0,.12) 11px 14px, transparent 14px 19px), linear-gradient(180deg, rgba(255,255,255,.1), rgba(0,0,0,.35))",
    ice: "linear-gradient(33deg, transparent 47.5%, rgba(255,255,255,.8) 48.5%, transparent 49.5%), linear-gradient(-62deg, transparent 58%, rgba(255,255,255,.6) 59%, transparent 60%), linear-gradient(95deg, transparent 70%, rgba(255,255,255,.45) 70.8%, transparent 71.6%), radial-gradient(circle at 72% 30%, rgba(255,255,255,.75) 0 1.6px, transparent 2.4px), radial-gradient(circle at 24% 62%, rgba(255,255,255,.6) 0 1.2px, transparent 2px), radial-gradient(ellipse at 30% 85%, rgba(255,255,255,.45), transparent 55%), linear-gradient(180deg, rgba(255,255,255,.25), rgba(30,90,140,.35))",
    gut: "repeating-linear-gradient(90deg, transparent 0 6px, rgba(255,250,235,.75) 6px 7px, rgba(60,40,10,.35) 7px 8.5px, transparent 8.5px 13px), repeating-linear-gradient(45deg, rgba(60,40,0,.08) 0 1px, transparent 1px 3px), linear-gradient(180deg, rgba(255,240,200,.25), rgba(70,45,10,.4))",
    hide: "radial-gradient(circle, rgba(60,30,10,.18) 0 1px, transparent 1.6px) 0 0/7px 5px, radial-gradient(ellipse 38% 52% at 50% 50%, rgba(255,236,210,.4) 0 70%, rgba(60,28,8,.6) 74% 84%, transparent 88%), linear-gradient(180deg, rgba(255,255,255,.08), rgba(40,16,0,.4))",
    aether: "radial-gradient(circle at 28% 34%, rgba(255,255,255,.95) 0 1.5px, transparent 2.5px), radial-gradient(circle at 66% 22%, rgba(255,255,255,.8) 0 1px, transparent 2px), radial-gradient(circle at 82% 70%, rgba(255,255,255,.8) 0 1px, transparent 2px), radial-gradient(circle at 30% 40%, rgba(255,255,255,.45), transparent 22%), radial-gradient(circle at 70% 66%, rgba(110,220,255,.55), transparent 42%), radial-gradient(circle at 18% 84%, rgba(255,110,210,.5), transparent 40%), linear-gradient(160deg, rgba(40,10,90,.2), rgba(20,0,50,.5))",
    user: "repeating-linear-gradient(180deg, transparent 0 7px, rgba(0,40,10,.22) 7px 8px), linear-gradient(90deg, transparent 18%, rgba(150,40,40,.35) 18% 20%, transparent 20%), linear-gradient(135deg, rgba(255,255,255,.35), transparent 45%, rgba(0,30,0,.3))",
  };

  function svg(body) {
    return '<svg viewBox="0 0 48 48" aria-hidden="true" stroke-linecap="round" stroke-linejoin="round">' + body + "</svg>";
  }
  const TILE_NONE = '<circle cx="24" cy="24" r="14"/>';

  // ---- state -----------------------------------------------------------------------------------

  let params = Object.assign({}, DEFAULTS);
  let curMat = 0;
  let curPre = 0;
  let userPresets = [];
  const ctlEls = {};
  let sideBox = null;

  const held = new Set();
  let heldSig = "";
  let spec = null;
  let specPeak = -200;
  let specDrawnFrom = [];

  let tpl = null;
  let tplSig = "";
  let modesPending = false;
  let keyRects = [];
  let mouseNote = -1;
  let kbBase = 60;
  const kbDown = {};

  const USER_MAT = {
    id: "user", name: "Saved", color: "#7fc28a", user: true,
    desc: "Sounds you have saved. They are shared by every copy of Quelto on this computer.",
  };

  const shapeOf = (id) => (own(SHAPES, id) ? SHAPES[id] : SHAPES.string);
  const excOf = (id) => (own(EXCITERS, id) ? EXCITERS[id] : EXCITERS.mallet);
  const accent = () => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim() || "#c99a4b";

  const WHITE_KEY = "#d9d6cf";
  const BLACK_KEY = "#1b1c1e";

  // WCAG's relative luminance of an "#rrggbb" colour, null for any other text.
  function luminance(hex) {
    const m = /^#([0-9a-f]{6})$/i.exec(hex);
    if (!m) return null;
    const lin = (i) => {
      const c = parseInt(m[1].slice(i, i + 2), 16) / 255;
      return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(0) + 0.7152 * lin(2) + 0.0722 * lin(4);
  }

  const contrast = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);

  // A held key in the material's hue, darkened on the white keys and lightened on the black ones
  // until it stands out from the unheld key by more than 3 : 1: pale materials vanished on white keys.
  const HELD_CONTRAST = 3.2;
  function heldColour(hex, unheld) {
    const lu = luminance(unheld);
    if (luminance(hex) === null || contrast(luminance(hex), lu) >= HELD_CONTRAST) return hex;
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
    const hi = Math.max(r, g, b);
    const lo = Math.min(r, g, b);
    const d = hi - lo;
    let l = (hi + lo) / 2;
    const s = d === 0 ? 0 : d / (1 - Math.abs(2 * l - 1));
    const hue = d === 0 ? 0 : hi === r ? ((g - b) / d + 6) % 6 : hi === g ? (b - r) / d + 2 : (r - g) / d + 4;
    const darker = lu > 0.18;
    const toHex = (ll) => {
      const c = (1 - Math.abs(2 * ll - 1)) * s;
      const x = c * (1 - Math.abs((hue % 2) - 1));
      const k = [[c, x, 0], [x, c, 0], [0, c, x], [0, x, c], [x, 0, c], [c, 0, x]][Math.floor(hue) % 6];
      return "#" + k.map((v) => Math.round((v + ll - c / 2) * 255).toString(16).padStart(2, "0")).join("");
    };
    let out = toHex(l);
    while (contrast(luminance(out), lu) < HELD_CONTRAST && l > 0 && l < 1) {
      l = clamp(l + (darker ? -0.01 : 0.01), 0, 1);
      out = toHex(l);
    }
    return out;
  }

  // ---- presets and lists -----------------------------------------------------------------------

  function allMats() {
    return userPresets.length ? MATERIALS.concat([USER_MAT]) : MATERIALS.slice();
  }

  function hasPreset(mi, pi) {
    const m = allMats()[mi];
    if (!m) return false;
    return m.user ? pi >= 0 && pi < userPresets.length : pi >= 0 && pi < m.presets.length;
  }

  function presetParams(mi, pi) {
    const perf = {};
    for (const k of PERF_KEYS) perf[k] = params[k];
    const m = allMats()[mi];
    if (!m) return Object.assign({}, params);
    if (m.user) {
      const u = userPresets[pi];
      return Object.assign({}, DEFAULTS, u && isObj(u.p) ? u.p : {}, perf);
    }
    const row = m.presets[pi];
    if (!row) return Object.assign({}, params);
    const [, shape, A, exc, over] = row;
    const out = Object.assign({}, DEFAULTS, m.d);
    out.shape = shape;
    out.A = A != null ? A : shapeOf(shape).a[3];
    out.exc = exc;
    return Object.assign(out, over || {}, perf);
  }

  function loadPreset(mi, pi) {
    curMat = mi;
    curPre = pi;
    params = presetParams(mi, pi);
    renderLists();
    syncControls();
    refreshModes();
    send({ t: "preset", mat: mi, pre: pi });
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }

  function renderLists() {
    const mats = allMats();
    if (!(curMat < mats.length)) {
      curMat = 0;
      curPre = 0;
    }
    const matList = $("matList");
    matList.textContent = "";
    mats.forEach((m, i) => {
      const b = el("button", i === curMat ? "mt sel" : "mt");
      b.title = m.name;
      const face = el("span", "face");
      face.style.background = (own(MAT_FACE, m.id) ? MAT_FACE[m.id] : MAT_FACE.user) + ", " + m.color;
      b.append(face, el("span", "nm", m.name));
      b.addEventListener("click", () => loadPreset(i, 0));
      matList.appendChild(b);
    });

    const m = mats[curMat];
    const list = $("preList");
    list.textContent = "";
    if (!m) return;
    document.documentElement.style.setProperty("--accent", m.color);
    // The curve takes the material's colour now: the next tick comes only once something sounds.
    drawSpec();
    $("preTitle").textContent = m.name + " presets";

    const rows = m.user
      ? userPresets.map((u) => {
        const p = u && isObj(u.p) ? u.p : {};
        return [u && u.name != null ? String(u.name) : "", p.shape, p.exc];
      })
      : m.presets.map((r) => [r[0], r[1], r[3]]);
    rows.forEach(([name, shape, exc], i) => {
      const row = el("div", i === curPre ? "pre sel" : "pre");
      const sName = own(SHAPES, shape) ? SHAPES[shape].name : "";
      const eName = own(EXCITERS, exc) ? EXCITERS[exc].label : "";
      row.title = sName + " + " + eName;
      let icons = "";
      if (shape !== undefined) icons += svg(own(SHAPE_ICONS, shape) ? SHAPE_ICONS[shape] : "");
      if (exc !== undefined) icons += svg(own(EXC_ICONS, exc) ? EXC_ICONS[exc] : "");
      row.insertAdjacentHTML("beforeend", icons);
      row.appendChild(el("span", "nm", name));
      if (m.user) {
        const del = el("span", "del", "x");
        del.title = "Delete";
        del.addEventListener("click", (e) => {
          e.stopPropagation();
          send({ t: "delUser", i: i });
        });
        row.appendChild(del);
      }
      row.addEventListener("click", () => loadPreset(curMat, i));
      list.appendChild(row);
    });
  }

  function renderInfo() {
    const m = allMats()[curMat];
    if (!m) return;
    const sh = shapeOf(params.shape);
    const ex = excOf(params.exc);
    let name = "";
    if (m.user) {
      const u = userPresets[curPre];
      name = u && u.name != null ? String(u.name) : "";
    } else if (m.presets[curPre]) {
      name = m.presets[curPre][0];
    }
    $("preName").textContent = name;
    $("matName").textContent = m.name;
    const info = $("info");
    info.textContent = "";
    for (const [tag, text] of [[m.user ? "Saved." : "Material.", m.desc], [sh.name + ".", sh.desc], [ex.label + ".", ex.desc]]) {
      const p = el("p");
      p.append(el("span", "tag", tag), document.createTextNode(text));
      info.appendChild(p);
    }
  }

  // ---- controls --------------------------------------------------------------------------------

  function rangeOf(it) {
    if (it.key === "A") {
      const a = shapeOf(params.shape).a;
      return { min: a[1], max: a[2], step: a[4], log: false };
    }
    return it;
  }

  function toSlider(it, v) {
    return it.log ? (1000 * Math.log(v / it.min)) / Math.log(it.max / it.min) : v;
  }

  function fromSlider(it, x) {
    return it.log ? it.min * Math.pow(it.max / it.min, x / 1000) : Number(x);
  }

  function fmt(k, v) {
    const x = Number(v);
    if (!Number.isFinite(x)) return String(v);
    if (k === "decay" || k === "room") return (x < 10 ? x.toFixed(2) : x.toFixed(0)) + (k === "room" ? " s" : "");
    if (k.startsWith("mic")) {
      const g = 2 * x * x;
      if (g < 0.001) return "off";
      const d = Math.round(20 * Math.log10(g) * 10) / 10;
      if (d === 0) return "0.0";
      return (d > 0 ? "+" : "") + d.toFixed(1);
    }
    if (k === "oct") {
      const n = Math.round(x);
      return (n > 0 ? "+" : "") + n;
    }
    if (k === "A") {
      const step = shapeOf(params.shape).a[4];
      if (step >= 1) return String(Math.round(x));
      return x.toFixed(step < 0.001 ? 4 : 3);
    }
    if (k === "warp" || k === "grain") return x.toFixed(1);
    return x.toFixed(2);
  }

  function resetToPreset(k) {
    if (!hasPreset(curMat, curPre)) return;
    params[k] = presetParams(curMat, curPre)[k];
    syncControls();
    changed(k);
  }

  function buildControls() {
    const panels = $("panels");
    panels.textContent = "";
    for (const g of GROUPS) {
      const sec = el("section", "group" + (g.wide ? " wide" : "") + (g.adv ? " advonly" : ""));
      sec.appendChild(el("h3", null, g.title));
      let mics = null;
      let rows = null;
      for (const it of g.items) {
        const k = it.key;
        const c = { it };
        ctlEls[k] = c;
        if (it.kind === "tiles") {
          const grid = el("div", it.icons === "exc" ? "tiles exc" : "tiles");
          const icons = it.icons === "exc" ? EXC_ICONS : SHAPE_ICONS;
          const keys = it.icons === "exc" ? Object.keys(EXCITERS) : Object.keys(SHAPES);
          c.tiles = {};
          for (const key of keys) {
            const isExc = it.icons === "exc";
            const b = el("button", "tile");
            b.title = isExc ? EXCITERS[key].desc : SHAPES[key].desc;
            b.insertAdjacentHTML("beforeend", svg(own(icons, key) ? icons[key] : TILE_NONE));
            b.appendChild(el("span", "nm", isExc ? EXCITERS[key].label : SHAPES[key].name));
            b.addEventListener("click", () => {
              params[k] = key;
              if (k === "shape") params.A = SHAPES[key].a[3];
              syncControls();
              changed(k);
            });
            c.tiles[key] = b;
            grid.appendChild(b);
          }
          sec.appendChild(grid);
        } else if (it.kind === "fader") {
          if (!mics) {
            mics = el("div", "mics");
            sec.appendChild(mics);
          }
          const col = el("div", "mic");
          c.val = el("span", "val");
          const fv = el("div", "fv");
          c.input = el("input");
          c.input.type = "range";
          c.input.min = "0";
          c.input.max = "1";
          c.input.step = "0.005";
          c.input.setAttribute("aria-label", it.label);
          c.label = el("span", "lb", it.label);
          fv.appendChild(c.input);
          col.append(c.val, fv, c.label);
          c.row = col;
          c.input.addEventListener("input", () => {
            params[k] = Number(c.input.value);
            c.val.textContent = fmt(k, params[k]);
            changed(k);
          });
          c.input.addEventListener("dblclick", () => resetToPreset(k));
          mics.appendChild(col);
        } else {
          if (!rows) {
            rows = el("div", "advrows advonly" + (mics ? " withmics" : ""));
            sec.appendChild(rows);
          }
          const row = el("div", "ctl");
          c.row = row;
          c.label = el("span", "lb", it.label);
          row.appendChild(c.label);
          if (it.kind === "select") {
            c.input = el("select");
            for (const o of it.opts) {
              const op = el("option", null, o.label);
              op.value = String(o.key);
              c.input.appendChild(op);
            }
            c.input.addEventListener("change", () => {
              params[k] = it.numeric ? Number(c.input.value) : c.input.value;
              changed(k);
            });
            row.appendChild(c.input);
          } else {
            c.input = el("input");
            c.input.type = "range";
            c.val = el("span", "val");
            c.input.addEventListener("input", () => {
              params[k] = fromSlider(rangeOf(it), c.input.value);
              c.val.textContent = fmt(k, params[k]);
              changed(k);
            });
            c.input.addEventListener("dblclick", () => resetToPreset(k));
            row.append(c.input, c.val);
          }
          c.input.setAttribute("aria-label", it.label);
          rows.appendChild(row);
        }
      }
      if (g.side) sideBox = sec;
      panels.appendChild(sec);
    }
    placeSide();
  }

  function placeSide() {
    if (!sideBox) return;
    const narrow = window.matchMedia ? window.matchMedia("(max-width: 1180px)").matches : window.innerWidth <= 1180;
    if (!narrow) {
      if (sideBox.parentNode !== $("roomHome")) $("roomHome").appendChild(sideBox);
    } else {
      const panels = $("panels");
      if (sideBox.parentNode !== panels) panels.insertBefore(sideBox, panels.children[2] || null);
    }
  }

  function syncControls() {
    for (const k of Object.keys(ctlEls)) {
      const c = ctlEls[k];
      const it = c.it;
      const v = params[k];
      if (it.kind === "tiles") {
        for (const key of Object.keys(c.tiles)) c.tiles[key].classList.toggle("sel", key === String(v));
      } else if (it.kind === "select") {
        c.input.value = String(v);
      } else if (it.kind === "fader") {
        c.input.value = String(v);
        c.val.textContent = fmt(k, v);
      } else {
        const r = rangeOf(it);
        if (it.log) {
          c.input.min = "0";
          c.input.max = "1000";
          c.input.step = "1";
        } else {
          c.input.min = String(r.min);
          c.input.max = String(r.max);
          c.input.step = String(r.step || 0.01);
        }
        c.input.value = String(toSlider(r, v));
        c.val.textContent = fmt(k, v);
        if (k === "A") c.label.textContent = shapeOf(params.shape).a[0];
      }
    }
    const ec = own(EXC_CTL, params.exc) ? EXC_CTL[params.exc] : EXC_CTL.mallet;
    for (const k of ["hard", "swell"]) {
      const c = ctlEls[k];
      c.row.hidden = !ec[k];
      if (ec[k]) c.label.textContent = ec[k];
    }
    renderInfo();
  }

  function changed(k) {
    if (k === "shape" || k === "exc") renderInfo();
    const p = {};
    p[k] = params[k];
    if (k === "shape") p.A = params.A;
    send({ t: "set", p: p });
    refreshModes();
  }

  function setAdv(on, tell) {
    document.body.classList.toggle("adv", !!on);
    if (tell) send({ t: "adv", on: !!on });
    requestAnimationFrame(() => {
      drawKeys();
      drawModes();
      drawSpec();
    });
  }

  // ---- displays --------------------------------------------------------------------------------

  function fitCanvas(c) {
    const r = c.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(10, Math.round(r.width * dpr));
    const h = Math.max(10, Math.round(r.height * dpr));
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
    }
    const ctx = c.getContext("2d");
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    return [ctx, r.width, r.height];
  }

  function refreshModes() {
    if (modesPending) return;
    modesPending = true;
    requestAnimationFrame(() => {
      modesPending = false;
      const sig = TPL_KEYS.map((k) => String(params[k])).join("|");
      if (sig !== tplSig || tpl === null) {
        tpl = LIB.buildTemplate(params);
        tplSig = sig;
      }
      drawModes();
    });
  }

  function drawModes() {
    if (tpl === null) return;
    const c = $("modes");
    const [ctx, W, H] = fitCanvas(c);
    ctx.clearRect(0, 0, W, H);
    const X = (r) => ((Math.log2(r) + 2) / 9) * W;
    ctx.strokeStyle = "#2a2e33";
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let n = 1; n <= 24; n++) {
      const x = Math.round(X(n)) + 0.5;
      ctx.moveTo(x, 0);
      ctx.lineTo(x, H - 14);
    }
    ctx.stroke();
    ctx.font = "10px sans-serif";
    ctx.fillStyle = "#6d716f";
    for (const r of [0.25, 0.5, 1, 2, 4, 8, 16, 32, 64]) ctx.fillText(r >= 1 ? String(r) : "1/" + 1 / r, X(r) + 2, H - 3);

    const f0 = 261.63 * Math.pow(2, num(params.oct));
    let amax = 0;
    for (const a of tpl.a) amax = Math.max(amax, Math.abs(a));
    if (!(amax > 0)) amax = 1;
    const decay = num(params.decay);
    const hf = num(params.hf);
    let shown = 0;
    for (let i = 0; i < tpl.r.length; i++) {
      const f = f0 * tpl.r[i];
      if (f > 20000) continue;
      shown++;
      const dB = 20 * Math.log10(Math.abs(tpl.a[i]) / amax + 1e-9);
      const h = Math.max(2, (1 + dB / 60) * (H - 20));
      const x = Math.pow(f / 500, -hf);
      const T = clamp((decay * 3 * x) / (2 + x), 0.004, 200);
      const u = clamp((Math.log10(T) + 2) / 4, 0, 1);
      ctx.fillStyle = "hsl(" + (20 + 200 * u) + ",70%," + (45 + 15 * u) + "%)";
      ctx.fillRect(X(tpl.r[i]) - 1, H - 14 - h, 2.2, h);
    }
    $("modeCount").textContent = shown + " modes, color = ring time";
  }

  // Everything the spectrum view and the meter are drawn from. A tick that brings the same as the
  // last drawing (silence does, 30 times a second) would only make the browser paint the same pixels.
  function specInputs() {
    const r = $("spec").getBoundingClientRect();
    const head = [r.width, r.height, window.devicePixelRatio || 1, accent(), specPeak, Array.isArray(spec)];
    return head.concat(Array.isArray(spec) ? spec : [spec]);
  }

  function drawSpec() {
    const inputs = specInputs();
    if (inputs.length === specDrawnFrom.length && inputs.every((x, i) => Object.is(x, specDrawnFrom[i]))) return;
    specDrawnFrom = inputs;
    const [ctx, W, H] = fitCanvas($("spec"));
    ctx.clearRect(0, 0, W, H);
    const lo = Math.log(20);
    const span = Math.log(20000) - lo;
    ctx.strokeStyle = "#2a2e33";
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (const f of [100, 1000, 10000]) {
      const x = Math.round(((Math.log(f) - lo) / span) * W) + 0.5;
      ctx.moveTo(x, 0);
      ctx.lineTo(x, H);
    }
    ctx.stroke();
    if (Array.isArray(spec) && spec.length >= 2) {
      const n = spec.length - 1;
      ctx.beginPath();
      for (let px = 0; px <= W; px++) {
        const u = (px / W) * n;
        const j = Math.min(n - 1, Math.floor(u));
        const t = u - j;
        const dB = num(spec[j]) * (1 - t) + num(spec[j + 1]) * t;
        const y = H - H * clamp((dB + 120) / 110, 0, 1);
        if (px === 0) ctx.moveTo(px, y);
        else ctx.lineTo(px, y);
      }
      ctx.lineWidth = 1.5;
      ctx.strokeStyle = accent();
      ctx.stroke();
    }
    const pct = clamp(((num(specPeak) + 80) / 70) * 100, 0, 100);
    $("meter").firstElementChild.style.width = pct + "%";
  }

  function drawKeys() {
    const [ctx, W, H] = fitCanvas($("keys"));
    ctx.clearRect(0, 0, W, H);
    const isBlack = (n) => [1, 3, 6, 8, 10].includes(n % 12);
    const ww = W / 52;
    const acc = accent();
    const heldWhite = heldColour(acc, WHITE_KEY);
    const heldBlack = heldColour(acc, BLACK_KEY);
    const rects = [];
    let x = 0;
    ctx.font = "9px sans-serif";
    for (let n = 21; n <= 108; n++) {
      if (isBlack(n)) continue;
      ctx.fillStyle = held.has(n) ? heldWhite : WHITE_KEY;
      ctx.fillRect(x + 0.5, 0, ww - 1, H);
      if (n % 12 === 0) {
        ctx.fillStyle = "#77736c";
        ctx.fillText("C" + (n / 12 - 1), x + 2, H - 4);
      }
      rects.push([n, x, 0, ww, H, false]);
      x += ww;
    }
    const bw = 0.62 * ww;
    x = 0;
    for (let n = 21; n <= 108; n++) {
      if (!isBlack(n)) {
        x += ww;
        continue;
      }
      ctx.fillStyle = held.has(n) ? heldBlack : BLACK_KEY;
      ctx.fillRect(x - bw / 2, 0, bw, 0.6 * H);
      rects.push([n, x - bw / 2, 0, bw, 0.6 * H, true]);
    }
    keyRects = rects;
  }

  function keyAt(px, py) {
    for (let i = keyRects.length - 1; i >= 0; i--) {
      const k = keyRects[i];
      if (!k[5]) break;
      if (k[1] <= px && px <= k[1] + k[3] && py <= k[4]) return k;
    }
    for (const k of keyRects) {
      if (k[5]) break;
      if (k[1] <= px && px < k[1] + k[3]) return k;
    }
    return null;
  }

  function noteName(n) {
    return NOTE_NAMES[((n % 12) + 12) % 12] + (Math.floor(n / 12) - 1);
  }

  // ---- notes -----------------------------------------------------------------------------------

  const inRange = (n) => Number.isInteger(n) && n >= 0 && n <= 127;

  function noteOn(n, v) {
    if (!inRange(n)) return;
    held.add(n);
    drawKeys();
    send({ t: "on", n: n, v: v });
  }

  function noteOff(n) {
    if (!inRange(n)) return;
    held.delete(n);
    drawKeys();
    send({ t: "off", n: n });
  }

  function panic() {
    held.clear();
    drawKeys();
    send({ t: "panic" });
  }

  function mousePlay(e) {
    const c = $("keys");
    const r = c.getBoundingClientRect();
    const py = e.clientY - r.top;
    const k = keyAt(e.clientX - r.left, py);
    if (!k || k[0] === mouseNote) return;
    if (mouseNote >= 0) noteOff(mouseNote);
    mouseNote = k[0];
    noteOn(k[0], 1 - 0.75 * clamp(py / k[4], 0, 1));
  }

  // ---- messages from the editor ----------------------------------------------------------------

  const toIndex = (x) => (Number.isFinite(Number(x)) ? Math.trunc(Number(x)) : 0);

  // Written only when it differs: the same text written again still makes the browser lay out the page.
  function setText(id, text) {
    const e = $(id);
    if (e.textContent !== text) e.textContent = text;
  }

  function onPlugin(m) {
    if (!m || !m.t) return;
    switch (m.t) {
      case "state":
        params = Object.assign({}, DEFAULTS, isObj(m.p) ? m.p : {});
        curMat = toIndex(m.mat);
        curPre = toIndex(m.pre);
        renderLists();
        syncControls();
        refreshModes();
        break;
      case "user":
        userPresets = Array.isArray(m.list) ? m.list : [];
        renderLists();
        renderInfo();
        break;
      case "adv":
        setAdv(!!m.on, false);
        break;
      case "tick": {
        setText("stVoices", String(m.v));
        setText("stModes", String(m.m));
        setText("stMod", String(Math.round(num(m.mod) * 127)));
        const bend = num(m.bend);
        setText("stBend", (bend >= 0 ? "+" : "") + bend.toFixed(2));
        setText("stSus", m.sus === true ? "down" : "off");
        spec = m.spec;
        specPeak = m.peak;
        const list = Array.isArray(m.held) ? m.held : [];
        const sig = list.join(",");
        if (sig !== heldSig) {
          heldSig = sig;
          held.clear();
          for (const n of list) held.add(n);
          if (mouseNote >= 0) held.add(mouseNote);
          for (const ch of Object.keys(kbDown)) held.add(kbDown[ch]);
          drawKeys();
        }
        $("midiDot").classList.toggle("on", list.length > 0);
        drawSpec();
        break;
      }
      default:
        break;
    }
  }

  // ---- wiring ----------------------------------------------------------------------------------

  const keys = $("keys");
  keys.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    try {
      keys.setPointerCapture(e.pointerId);
    } catch (err) {
      // a pointer that is already gone cannot be captured; the note still plays
    }
    mousePlay(e);
  });
  keys.addEventListener("pointermove", (e) => {
    if (mouseNote >= 0) mousePlay(e);
  });
  const pointerEnd = () => {
    if (mouseNote >= 0) noteOff(mouseNote);
    mouseNote = -1;
  };
  keys.addEventListener("pointerup", pointerEnd);
  keys.addEventListener("pointercancel", pointerEnd);

  window.addEventListener("keydown", (e) => {
    if (IN_DAW || e.repeat || e.metaKey || e.ctrlKey) return;
    const a = document.activeElement;
    if (a && ((a.tagName === "INPUT" && a.type !== "range") || a.tagName === "SELECT")) return;
    const ch = String(e.key || "").toLowerCase();
    if (ch === "z" || ch === "x") {
      kbBase = ch === "z" ? Math.max(24, kbBase - 12) : Math.min(96, kbBase + 12);
      $("kbOct").textContent = noteName(kbBase);
      return;
    }
    const i = ch.length === 1 ? KEYMAP.indexOf(ch) : -1;
    if (i < 0) return;
    e.preventDefault();
    const n = kbBase + i;
    kbDown[ch] = n;
    noteOn(n, e.shiftKey ? 1 : 0.7);
  });
  window.addEventListener("keyup", (e) => {
    const ch = String(e.key || "").toLowerCase();
    if (!own(kbDown, ch)) return;
    const n = kbDown[ch];
    delete kbDown[ch];
    noteOff(n);
  });

  $("panic").addEventListener("click", panic);
  $("advBtn").addEventListener("click", () => setAdv(!document.body.classList.contains("adv"), true));
  $("aboutBtn").addEventListener("click", () => {
    const info = $("info");
    info.hidden = !info.hidden;
    $("aboutBtn").classList.toggle("on", !info.hidden);
  });

  const closeSave = () => {
    $("saveRow").hidden = true;
    $("saveOpen").hidden = false;
  };
  $("saveOpen").addEventListener("click", () => {
    $("saveRow").hidden = false;
    $("saveOpen").hidden = true;
    $("saveName").focus();
  });
  $("saveName").addEventListener("keydown", (e) => {
    if (e.key === "Enter") $("saveBtn").click();
    else if (e.key === "Escape") closeSave();
  });
  $("saveBtn").addEventListener("click", () => {
    const name = $("saveName").value.trim().slice(0, 40) || "Sound " + (userPresets.length + 1);
    send({ t: "saveUser", name: name });
    $("saveName").value = "";
    closeSave();
  });

  window.addEventListener("resize", () => {
    placeSide();
    drawKeys();
    drawModes();
    drawSpec();
  });

  if (backend() && typeof backend().addEventListener === "function") backend().addEventListener("fromPlugin", onPlugin);
  if (IN_DAW) for (const q of document.querySelectorAll(".qwerty")) q.hidden = true;

  // ---- start-up --------------------------------------------------------------------------------

  buildControls();
  renderLists();
  syncControls();
  refreshModes();
  drawKeys();
  drawSpec();
  send({ t: "ready" });

  window.QUELTO = Object.freeze({
    get params() {
      return Object.assign({}, params);
    },
    loadPreset,
    noteOn,
    noteOff,
    LIB,
  });
})();
