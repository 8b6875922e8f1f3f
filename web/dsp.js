// The page's copy of the shape library: the mode display must show what the instrument plays, so
// every formula keeps the constants and the order of operations of the C++ ShapeLib.
// Plain browser script (no modules); Node loads it through module.exports at the end.

function shapeLib() {
  "use strict";

  const PI = 3.141592653589793;
  const TWO_PI = 6.283185307179586;
  const MAX_BASE = 48;
  const MAX_MODES = 72;

  // ---- helpers -----------------------------------------------------------------------------

  // Mulberry32; Math.imul and >>> keep every step in unsigned 32-bit arithmetic as in C++.
  function rng(seed) {
    let s = seed >>> 0;
    return function next() {
      s = (s + 0x6d2b79f5) >>> 0;
      let t = s;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  const pt = (v) => 0.015 + 0.485 * v;
  const sn = (k, x) => Math.sin(k * PI * x);
  const lerp = (a, b, t) => a + (b - a) * t;

  // ---- log-gamma and Bessel functions ------------------------------------------------------

  const LANCZOS = [
    676.5203681218851, -1259.1392167224028, 771.3234287776531, -176.6150291621406,
    12.507343278686905, -0.13857109526572012, 9.984369578019572e-6, 1.5056327351493116e-7,
  ];

  function lgamma(x) {
    if (x < 0.5) return Math.log(PI / Math.abs(Math.sin(x * PI))) - lgamma(1 - x);
    const y = x - 1;
    let a = 0.9999999999998099;
    for (let i = 0; i < 8; i++) a += LANCZOS[i] / (y + (i + 1));
    const t = y + 7.5;
    return (Math.log(t) * (y + 0.5) + 0.9189385332046727 - t) + Math.log(a);
  }

  function besselJ(nu, x) {
    if (x <= 0) return nu === 0 ? 1 : 0;
    let term = Math.exp(Math.log(x * 0.5) * nu - lgamma(nu + 1));
    let sum = term;
    for (let k = 1; ; k++) {
      term = ((x * x * -0.25) / ((nu + k) * k)) * term;
      sum = sum + term;
      if (k > 158 || (k > x && Math.abs(sum) * 1e-16 > Math.abs(term))) break;
    }
    return sum;
  }

  const zeroCache = new Map();

  function besselZeros(nu, xmax) {
    const key = nu.toFixed(4) + ":" + xmax;
    const cached = zeroCache.get(key);
    if (cached !== undefined) return cached;

    // J_nu(0.02) with ln(0.01) and (0.02 / 2)^2 folded into constants, as the C++ scan does.
    let term = Math.exp(-4.605170185988091 * nu - lgamma(nu + 1));
    let y0 = term;
    for (let k = 1; ; k++) {
      term = (-0.0001 / ((nu + k) * k)) * term;
      y0 = y0 + term;
      if (k > 158 || Math.abs(y0) * 1e-16 > Math.abs(term)) break;
    }

    const zeros = [];
    let h = 0.06;
    while (h < xmax) {
      const y = besselJ(nu, h);
      if ((y0 < 0) !== (y < 0)) {
        let a = h - 0.04;
        let b = h;
        let ya = y0;
        for (let i = 0; i < 40; i++) {
          const mid = (a + b) * 0.5;
          const ym = besselJ(nu, mid);
          if ((ym < 0) === (ya < 0)) {
            a = mid;
            ya = ym;
          } else {
            b = mid;
          }
        }
        zeros.push((a + b) * 0.5);
      }
      y0 = y;
      h = h + 0.04;
    }
    zeroCache.set(key, zeros);
    return zeros;
  }

  // ---- one-dimensional models --------------------------------------------------------------

  const FREE_B = [4.7300408, 7.8532046, 10.9956078, 14.1371655, 17.2787597];
  const CANT_B = [1.8751041, 4.6940911, 7.8547574, 10.9955407, 14.1371684];

  const freeBeta = (n) => (n <= 5 ? FREE_B[n - 1] : (2 * n + 1) * PI * 0.5);
  const cantBeta = (n) => (n <= 5 ? CANT_B[n - 1] : (2 * n - 1) * PI * 0.5);

  function freePhi(n, x) {
    const b = freeBeta(n);
    const s = n % 2 === 1 ? 1 : -1;
    return 0.5 * (Math.cos(b * x) - Math.sin(b * x) + Math.exp(-b * x) + s * Math.exp(-b * (1 - x)));
  }

  function genString(A, pos, pick) {
    const out = [];
    for (let n = 1; n <= 64; n++) {
      out.push([n * Math.sqrt(1 + A * n * n), sn(n, pt(pos)) * sn(n, 0.5 * pt(pick) + 0.01), 3]);
    }
    return out;
  }

  const barAmp = (n, pos, pick) => freePhi(n, pt(pos)) * (freePhi(n, 0.3 * pt(pick)) + 0.4);

  function genFreeBar(A, pos, pick) {
    const out = [];
    for (let n = 1; n <= 26; n++) {
      const q = freeBeta(n) / 4.7300408;
      out.push([q * q, barAmp(n, pos, pick), 1]);
    }
    if (A > 0) {
      for (let n = 1; n <= 12; n++) {
        out.push([3.13 * n, (0.6 * A * sn(n, pt(pos) + 0.13)) / Math.sqrt(n), 1]);
      }
    }
    return out;
  }

  function genTunedBar(A, pos, pick) {
    const r3 = A * (0.5 * A + 0.5);
    const out = [];
    for (let n = 1; n <= 26; n++) {
      const b = freeBeta(n) / 4.7300408;
      const q = b * b;
      const ratio = n === 1 ? q : n === 2 ? A : n === 3 ? r3 : (q * r3) / 5.404;
      out.push([ratio, barAmp(n, pos, pick), 1]);
    }
    return out;
  }

  function genTine(A, pos, pick) {
    const x1 = 0.05 + 0.95 * pos;
    const x2 = 0.05 + 0.95 * pick;
    const out = [];
    for (let n = 1; n <= 24; n++) {
      const b = cantBeta(n) / 1.8751041;
      const r = b * b;
      const w = Math.max(1, Math.floor(r + 0.5));
      out.push([lerp(r, w, A), Math.sin((n - 0.5) * PI * x1) * Math.sin((n - 0.5) * PI * x2), 1]);
    }
    return out;
  }

  function genChime(A, pos, pick) {
    const strike = 0.02 + 0.2 * pos;
    const listen = 0.4 * pt(pick);
    const out = [];
    for (let n = 1; n <= 26; n++) {
      const b = freeBeta(n) / 4.7300408;
      const low = n <= 3 ? 0.8 * A : 1;
      const amp = low * (Math.abs(freePhi(n, strike)) + 0.3) * (0.4 * freePhi(n, listen) + 0.6);
      out.push([(b * b) / 4.47, amp, 2]);
    }
    return out;
  }

  function genTube(A, pos, pick) {
    const out = [];
    for (let n = 1; n <= 48; n++) {
      const open = sn(n, pt(pos));
      const closed = Math.sin((n - 0.5) * PI * (0.5 * pos + 0.02));
      out.push([n + (n - 1) * A, lerp(open, closed, A) * (0.5 + 0.5 * Math.abs(sn(n, pt(pick)))), 1]);
    }
    return out;
  }

  // ---- membrane, plates, bell, bowl --------------------------------------------------------

  function genMembrane(A, pos, pick) {
    const j01 = besselZeros(0, 30)[0];
    const j11 = besselZeros(1, 30)[0];
    const norm = lerp(j01, j11, A);
    const rs = 0.05 + 0.9 * pos;
    const rp = 0.1 + 0.8 * pick;
    const out = [];
    for (let m = 0; m <= 14; m++) {
      const z = besselZeros(m, 28);
      const kmax = Math.min(z.length, 6);
      for (let k = 0; k < kmax; k++) {
        const f = k === 0 && m >= 1 ? lerp(z[0], (j11 * (m + 1)) / 2, A) : z[k];
        let amp = besselJ(m, z[k] * rs) * (0.5 * besselJ(m, z[k] * rp) * Math.cos(0.7 * m) + 0.5);
        if (m === 0) amp = amp * (1 - 0.75 * A);
        out.push([f / norm, amp, m === 0 ? 1 : 2]);
      }
    }
    return out;
  }

  function genCircPlate(A, pos, pick) {
    const rs = 0.03 + 0.95 * pos;
    const rp = 0.1 + 0.8 * pick;
    const out = [];
    for (let n = 0; n <= 5; n++) {
      for (let m = n === 0 ? 2 : 0; m <= 16; m++) {
        const f = (m * m + 7.76 * n * n + 7.72 * m * n - 0.84 * n) * 0.25;
        const k = 2.29 * Math.sqrt(f);
        const amp = (Math.abs(besselJ(m, k * rs)) + 0.25) * (0.5 * Math.abs(besselJ(m, k * rp)) + 0.5);
        out.push([Math.pow(f, A), amp, m === 0 ? 1 : 2]);
      }
    }
    return out;
  }

  function genRectPlate(A, pos, pick) {
    const f11 = 1 + 1 / (A * A);
    const x1 = 0.05 + 0.45 * pos;
    const y1 = 0.12 + 0.33 * pos;
    const x2 = 0.2 + 0.3 * pick;
    const y2 = 0.07 + 0.4 * pick;
    const out = [];
    for (let a = 1; a <= 12; a++) {
      for (let b = 1; b <= 12; b++) {
        const ratio = (a * a + (b / A) * (b / A)) / f11;
        out.push([ratio, sn(a, x1) * sn(b, y1) * (0.4 + 0.6 * sn(a, x2) * sn(b, y2)), 1]);
      }
    }
    return out;
  }

  const BELL_WEIGHTS = [
    0.55, 0.65, 0.8, 0.45, 1.0, 0.55, 0.5, 0.35, 0.4, 0.33, 0.27, 0.22, 0.18, 0.15, 0.12, 0.1, 0.08, 0.06,
  ];

  function genBell(A, pos, pick) {
    const ratios = [
      0.5, 1.0, A, 1.506, 2.0, 2.514, 2.662, 3.011, 4.166, 5.433, 6.796, 8.215, 9.78, 11.49, 13.3, 15.25,
      17.4, 19.6,
    ];
    const tilt = (pos - 0.5) * 0.9;
    const out = [];
    for (let i = 0; i < 18; i++) {
      const ratio = ratios[i];
      out.push([ratio, BELL_WEIGHTS[i] * Math.pow(ratio, tilt) * (0.7 + 0.3 * Math.cos(1.7 * i + 5 * pick)), 2]);
    }
    return out;
  }

  function genBowl(A, pos, pick) {
    const A4 = Math.pow(A, 4);
    const g = (n) => (n * (n * n - 1)) / Math.sqrt(n * n + 1) / Math.sqrt(1 + (3 * A4) / n);
    const g2 = 2.6832815729997477 / Math.sqrt(1 + 1.5 * A4);
    const h = 0.35 + 0.65 * pos;
    const w = 1 + 3 * pick;
    const out = [];
    for (let n = 2; n <= 30; n++) {
      out.push([g(n) / g2, Math.pow(h, (n - 2) * 0.5) * (0.7 + 0.3 * Math.cos(n * w)), 2]);
    }
    return out;
  }

  // ---- n-cube and n-ball -------------------------------------------------------------------

  // One 0..1 control gives every dimension its own point between 0.03 and 0.5 of the edge.
  function coords(v, D, salt) {
    const c = [];
    for (let d = 0; d < D; d++) c.push(0.03 + 0.47 * ((((0.21 * d + 0.55) * v + 0.137 * d) + salt) % 1));
    return c;
  }

  function genNCube(A, pos, pick) {
    const D = Math.max(1, Math.min(8, Math.floor(A + 0.5)));
    const cs = coords(pos, D, 0.11);
    const cp = coords(pick, D, 0.53);
    const Smax = D <= 2 ? D + 160 : D <= 4 ? D + 70 : D + 46;
    const v = new Array(D).fill(1);
    const groups = [];
    const index = new Map();

    const enumerateLattice = (d, S) => {
      if (d < D) {
        // D - d - 1 reserves 1 for each coordinate still to come, so no walk overshoots Smax.
        for (let k = 1; S + k * k + (D - d - 1) <= Smax; k++) {
          v[d] = k;
          enumerateLattice(d + 1, S + k * k);
        }
        return;
      }
      let a = 1;
      let b = 1;
      for (let i = 0; i < D; i++) {
        a *= Math.sin(v[i] * PI * cs[i]);
        b *= Math.sin(v[i] * PI * cp[i]);
      }
      let g = index.get(S);
      if (g === undefined) {
        g = { S, energy: 0, count: 0 };
        index.set(S, g);
        groups.push(g);
      }
      g.energy += a * a * (b * b + 0.3);
      g.count += 1;
    };
    enumerateLattice(0, 0);

    return groups.map((g) => [Math.sqrt(g.S / D), Math.sqrt(g.energy), g.count]);
  }

  function genNBall(A, pos, pick) {
    const rs = 0.84 * pos + 0.08;
    const rp = 0.7 * pick + 0.15;
    let base = 0;
    const out = [];
    for (let l = 0; l <= 16; l++) {
      const nu = (0.5 * A + l) - 1;
      if (nu < -0.5) continue;
      const z = besselZeros(nu, 28);
      let M = 1;
      if (l === 0) {
        base = z.length > 0 ? z[0] : NaN;
      } else {
        const x = (l + A) - 2;
        if (A - 1 > 0 && x > 0) M = ((2 * l + A) - 2) * Math.exp(lgamma(x) - lgamma(l + 1) - lgamma(A - 1));
        if (!Number.isFinite(M) || M < 1) M = 1;
      }
      const mult = Math.floor(Math.min(M, 99) + 0.5);
      const w = Math.sqrt(Math.min(M, 9));
      const kmax = Math.min(z.length, 7);
      for (let k = 0; k < kmax; k++) {
        const xs = z[k] * rs;
        const xp = z[k] * rp;
        const sc = Math.pow(xs, 1 - 0.5 * A);
        const pc = Math.pow(xp, 1 - 0.5 * A);
        out.push([z[k], Math.abs(sc * besselJ(nu, xs)) * (Math.abs(pc * besselJ(nu, xp)) + 0.4) * w, mult]);
      }
    }
    for (const e of out) e[0] = e[0] / base;
    return out;
  }

  // ---- torus, Klein bottle, quasicrystal, series, chaos billiard ---------------------------

  // Stable sort, then the lowest ratio read once, so the lowest mode lands on exactly 1.
  function normaliseLowest(out) {
    out.sort((x, y) => x[0] - y[0]);
    if (out.length > 0) {
      const r0 = out[0][0];
      for (const e of out) e[0] = e[0] / r0;
    }
    return out;
  }

  function genTorus(A, pos, pick) {
    const groups = [];
    const index = new Map();
    for (let m = -9; m <= 9; m++) {
      for (let n = -9; n <= 9; n++) {
        if (m === 0 && n === 0) continue;
        const f = Math.sqrt((n / A) * (n / A) + m * m);
        const key = Math.floor(f * 10000 + 0.5);
        const c1 = Math.cos(TWO_PI * (n * 0.21 + m * pick));
        const c2 = Math.cos(TWO_PI * (n * (0.4 * pos + 0.3) + pos * m * 0.7));
        const a = (0.4 * Math.abs(c1) + 0.6) * Math.abs(c2) + 0.3;
        let g = index.get(key);
        if (g === undefined) {
          g = { f, energy: 0, count: 0 };
          index.set(key, g);
          groups.push(g);
        }
        g.energy += a * a;
        g.count += 1;
      }
    }
    return normaliseLowest(groups.map((g) => [g.f, Math.sqrt(g.energy), g.count]));
  }

  function genKlein(A, pos, pick) {
    const twoA = A + A;
    const out = [];
    for (let m = 0; m <= 10; m++) {
      for (let n = 0; n <= 16; n++) {
        if (m === 0 && n % 2 === 1) continue;
        if (m === 0 && n === 0) continue;
        const ratio = Math.sqrt(m * m + (n / twoA) * (n / twoA));
        const s = Math.abs(Math.sin((m + 1) * PI * (pick + 0.2)));
        const c = Math.abs(Math.cos((0.5 * n * pos + (pos + 0.1) * m) * PI));
        out.push([ratio, (0.4 * s + 0.6) * c + 0.3, m > 0 && n > 0 ? 2 : 1]);
      }
    }
    return normaliseLowest(out);
  }

  function genQuasi(A, pos, pick) {
    const out = [];
    for (let m = 0; m <= 12; m++) {
      for (let n = 0; n <= 8; n++) {
        if (m === 0 && n === 0) continue;
        const c = Math.abs(Math.cos((2 * pick + 2) * n + m * (3 * pos + 1)));
        out.push([m + n * A, (0.6 * c + 0.4) / Math.sqrt(m + n), 1]);
      }
    }
    return normaliseLowest(out);
  }

  function genPrimes(A, pos, pick) {
    const primes = [];
    for (let k = 2; primes.length < 48; k++) {
      let prime = true;
      for (const p of primes) {
        if (p * p > k) break;
        if (k % p === 0) {
          prime = false;
          break;
        }
      }
      if (prime) primes.push(k);
    }
    return primes.map((p) => [
      Math.pow(0.5 * p, A),
      (0.7 * Math.abs(sn(p, pt(pos))) + 0.3) * (0.5 * Math.abs(sn(p, pt(pick))) + 0.5),
      1,
    ]);
  }

  function genCantor(A, pos, pick) {
    const Q = 0.3 * pos + 1;
    const g = 0.1 * pick + 0.78;
    const out = [];
    for (let k = 0; k < 64; k++) {
      let ratio = 1;
      let bits = 0;
      for (let j = 0; j < 6; j++) {
        if ((k >> j) & 1) {
          ratio = ratio + 6 * Math.pow(A, 5 - j) * Q;
          bits++;
        }
      }
      out.push([ratio, (0.4 * Math.abs(Math.sin(0.9 * k + 4 * pos)) + 0.6) * Math.pow(g, bits), 1]);
    }
    return out;
  }

  function genRecip(A, pos, pick) {
    const N = Math.floor(A + 0.5);
    const out = [];
    for (let n = N; n >= 1; n--) {
      out.push([N / n, (0.5 * Math.abs(Math.cos(n * (3 * pos + 0.4) + pick)) + 0.5) * Math.pow(n / N, 0.4), 1]);
    }
    return out;
  }

  function genChaos(A, pos, pick) {
    const next = rng((Math.floor(A + 0.5) * 7919 + 17) >>> 0);
    let E = 1;
    const out = [];
    for (let i = 0; i < 60; i++) {
      const R1 = next();
      const R2 = next();
      const R3 = next();
      const R4 = next();
      // The 1e-12 keeps the logarithm finite when a draw is 0.
      const g1 = Math.sqrt(-2 * Math.log(R1 + 1e-12)) * Math.cos(2 * PI * R2);
      const g2 = Math.sqrt(-2 * Math.log(R3 + 1e-12)) * Math.cos(2 * PI * R4);
      const amp = Math.abs(g1 * (1 - 0.5 * pos) + 0.5 * pos * g2) * (0.4 * Math.abs(g2 * pick + g1 * (1 - pick)) + 0.6);
      out.push([Math.sqrt(E), amp, 1]);
      const R5 = next();
      const s = Math.sqrt(Math.log(1 - 0.999999 * R5) * -1.2732395447351628);
      E = E + 1.1 * s;
    }
    return out;
  }

  // ---- shape table -------------------------------------------------------------------------

  const row = (name, label, min, max, def, step, desc, gen) => ({ name, a: [label, min, max, def, step], desc, gen });

  const SHAPES = {
    string: row("String", "Stiffness", 0, 0.05, 0.0005, 0.0001,
      "Ideal string, harmonic partials. Stiffness stretches the upper partials like piano wire. Split detunes a 3-string course.",
      genString),
    freeBar: row("Free Bar", "Torsion", 0, 1, 0, 0.01,
      "Untuned bar free at both ends (glockenspiel, lithophone). Partials at 1, 2.76, 5.40, 8.93... Torsion adds twisting modes.",
      genFreeBar),
    tunedBar: row("Tuned Bar", "2nd partial", 2, 6, 4, 0.01,
      "Undercut bar like marimba (1:4:10) or xylophone (1:3:6). The control sets where the second partial is tuned.",
      genTunedBar),
    tine: row("Tine", "Harmonize", 0, 1, 0.2, 0.01,
      "Clamped at one end (kalimba, music box, stalactite). Partials at 1, 6.27, 17.5... Harmonize pulls them toward whole numbers.",
      genTine),
    chime: row("Chime Tube", "Hum level", 0, 1, 0.35, 0.01,
      "Tubular bell. The heard pitch is a virtual one formed by partials 4, 5 and 6, so the true lowest mode sits far below the key.",
      genChime),
    tube: row("Air Column", "Closed end", 0, 1, 0, 0.01,
      "A column of air. Open pipe gives all harmonics, closed pipe gives odd ones (clarinet-like). Best with Rub for a breathy tone or Bow for a reedy one.",
      genTube),
    membrane: row("Membrane", "Air loading", 0, 1, 0, 0.01,
      "Round drumhead (Bessel modes). Air loading pulls the main modes toward 1 : 1.5 : 2 : 2.5 like timpani and tabla.",
      genMembrane),
    circPlate: row("Round Plate", "Dome", 0.6, 1.3, 1, 0.01,
      "Free circular plate (cymbal, gong, tam-tam). Dense, inharmonic, every mode a pair. Dome below 1 imitates a curved cymbal.",
      genCircPlate),
    rectPlate: row("Rect Plate", "Aspect", 1, 4, 1.4, 0.01,
      "Rectangular plate with simply supported edges (thunder sheet, tile, slit drum). Frequencies follow a^2 + (b/aspect)^2.",
      genRectPlate),
    bell: row("Bell", "Tierce", 1.15, 1.27, 1.183, 0.001,
      "Church bell partials: hum, prime, tierce, quint, nominal... Tierce 1.183 is the classic minor-third bell, 1.26 a major-third bell.",
      genBell),
    bowl: row("Bowl / Glass", "Liquid fill", 0, 1, 0, 0.01,
      "Thin shell ring modes n(n^2-1)/sqrt(n^2+1): wine glass, singing bowl, teacup. Liquid fill lowers the low modes more than the high ones.",
      genBowl),
    nCube: row("N-Cube", "Dimensions", 1, 8, 4, 1,
      "A drum shaped like a hypercube in N dimensions. Modes at sqrt(a^2 + b^2 + ...). 1 = string, 2 = square drum, 3 = cube, 4 = tesseract.",
      genNCube),
    nBall: row("N-Ball", "Dimensions", 1, 8, 4, 0.01,
      "A drum shaped like a ball in N dimensions, and N does not have to be a whole number. Zeros of Bessel J of order l + N/2 - 1.",
      genNBall),
    torus: row("Flat Torus", "Aspect", 1, 3, 1.618, 0.001,
      "A drumhead wrapped onto a donut with no edges. Every direction is periodic, so modes come in large degenerate families.",
      genTorus),
    klein: row("Klein Bottle", "Aspect", 0.5, 3, 1, 0.01,
      "A drumhead on a flat Klein bottle: a surface with no inside or outside. The twist removes half of the torus modes.",
      genKlein),
    quasi: row("Quasicrystal", "Generator", 1.05, 3, 1.618, 0.001,
      "Partials at m + n*g for whole m and n. With g = golden ratio the spectrum is ordered but never repeats.",
      genQuasi),
    primes: row("Prime Series", "Exponent", 0.5, 1.5, 1, 0.01,
      "Only prime-numbered harmonics: 2, 3, 5, 7, 11... (divided by 2). Exponent bends the series.",
      genPrimes),
    cantor: row("Cantor Comb", "Fractal ratio", 0.25, 0.75, 0.333, 0.001,
      "A self-similar spectrum: partials cluster in groups, groups in supergroups, like Cantor dust.",
      genCantor),
    recip: row("Reciprocal", "Depth N", 3, 32, 8, 1,
      "An inverted harmonic series: partials at N/N, N/(N-1) ... N/1. The partials crowd together at the bottom and spread out toward the top.",
      genRecip),
    chaos: row("Chaos Billiard", "Seed", 1, 99, 7, 1,
      "An irregular solid (a stone, a stadium-shaped plate). Level spacings follow the Wigner law of chaotic systems and amplitudes follow Porter-Thomas.",
      genChaos),
  };

  // ---- template builder --------------------------------------------------------------------

  const isNum = (x) => typeof x === "number" && !Number.isNaN(x);

  function buildTemplate(p) {
    // hasOwnProperty: an id such as "toString" must not reach Object.prototype.
    const shape = Object.prototype.hasOwnProperty.call(SHAPES, p.shape) ? SHAPES[p.shape] : SHAPES.string;
    const st = isNum(p.stretch) && p.stretch !== 0 ? p.stretch : 1;
    const warp = p.warp ?? 0;
    const bright = p.bright ?? 0;

    let list = [];
    for (const [ratio, amp, mult] of shape.gen(p.A, p.pos, p.pick)) {
      if (Number.isFinite(ratio) && Number.isFinite(amp) && ratio > 0) {
        list.push({ ratio: Math.pow(ratio, st), amp, mult: isNum(mult) && mult !== 0 ? mult : 1 });
      }
    }

    let amax = 0;
    for (const e of list) amax = Math.max(amax, Math.abs(e.amp));
    list = list.filter((e) => Math.abs(e.amp) > amax * 0.002);

    list.sort((x, y) => x.ratio - y.ratio);

    // Every later entry of a run is compared with the run's first ratio, so a slow drift never chains.
    const merged = [];
    for (const e of list) {
      const L = merged[merged.length - 1];
      if (L !== undefined && e.ratio * 1e-9 > Math.abs(L.ratio - e.ratio)) {
        const mag = Math.sqrt(L.amp * L.amp + e.amp * e.amp);
        L.amp = L.amp + e.amp < 0 ? -mag : mag;
        L.mult += e.mult;
      } else {
        merged.push({ ratio: e.ratio, amp: e.amp, mult: e.mult });
      }
    }
    const base = merged.slice(0, MAX_BASE);

    const r = [];
    const a = [];
    let budget = MAX_MODES - base.length;
    const split = rng(1234);
    for (const e of base) {
      const c = Math.min(3, e.mult);
      if (warp > 0 && c > 1 && budget >= c - 1) {
        budget -= Math.trunc(c - 1);
        const half = (c - 1) * 0.5;
        for (let j = 0; j < c; j++) {
          const u = split();
          const off = ((0.6 * u + 0.7) * ((j - half) * warp)) / 1200;
          r.push(e.ratio * Math.pow(2, off));
          a.push(e.amp / Math.sqrt(c));
        }
      } else {
        r.push(e.ratio);
        a.push(e.amp);
      }
    }

    const n = a.length;
    let neg = 0;
    for (const x of a) if (x < 0) neg++;
    if (n > 0 && (neg < 0.1 * n || neg > 0.9 * n)) {
      const sign = rng(777);
      for (let i = 0; i < n; i++) a[i] = sign() < 0.5 ? -Math.abs(a[i]) : Math.abs(a[i]);
    }

    let E = 0;
    for (let i = 0; i < n; i++) {
      a[i] = a[i] * Math.pow(r[i], -bright);
      E += a[i] * a[i];
    }
    const k = E > 0 ? 1 / Math.sqrt(E) : 1;
    const count = Math.min(n, MAX_MODES);
    r.length = count;
    a.length = count;
    for (let i = 0; i < count; i++) a[i] = a[i] * k;
    return { r, a };
  }

  return { SHAPES, buildTemplate, besselJ, besselZeros, rng };
}

if (typeof module !== "undefined" && module.exports) module.exports = { shapeLib };
