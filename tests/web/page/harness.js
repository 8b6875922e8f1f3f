// Drives the page in Debian's headless Chromium. The page files are served by name only, as the
// editor's resource provider serves them, and a stand-in for the editor's back end is injected
// before the page's scripts: it records every message the page sends and answers as the editor does.
"use strict";

const http = require("node:http");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const ROOT = path.join(__dirname, "..", "..", "..");
const WEB = path.join(ROOT, "web");
const FILES = { "index.html": "text/html", "app.js": "text/javascript", "dsp.js": "text/javascript", "presets.js": "text/javascript" };

const CHROMIUM = process.env.QUELTO_CHROMIUM || "/usr/bin/chromium";
const FLAGS = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];

function startServer() {
  const misses = [];
  const server = http.createServer((req, res) => {
    let name = decodeURIComponent(req.url.split("?")[0]);
    name = name.slice(name.lastIndexOf("/") + 1) || "index.html";
    if (!Object.prototype.hasOwnProperty.call(FILES, name)) {
      misses.push(req.url);
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": FILES[name] + "; charset=utf-8", "Cache-Control": "no-store" });
    res.end(fs.readFileSync(path.join(WEB, name)));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, misses, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// Chromium keeps crash-report settings and caches in the home folder and its settings store in the
// runtime folder, so it gets a home of its own with both.
function launch(home) {
  const run = path.join(home, "run");
  fs.mkdirSync(run, { mode: 0o700, recursive: true });
  const env = Object.assign({}, process.env, {
    HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_DATA_HOME: path.join(home, ".local", "share"), XDG_RUNTIME_DIR: run,
  });
  return chromium.launch({ executablePath: CHROMIUM, args: FLAGS, env });
}

// Runs inside the page before its scripts. Mirrors the editor's handling of page messages and the
// processor operations behind it, on the page's own copy of the bank (the processor's is the same).
function standIn(cfg) {
  const ORDER = ["shape", "A", "stretch", "warp", "oct", "exc", "hard", "swell", "pos", "pick", "micClose", "mic2m",
    "micAud", "micAmb", "room", "roomDamp", "decay", "hf", "bright", "grain", "release", "glide", "body", "bodyMix",
    "width", "vol", "mod", "bendRange", "bendMode", "pedal"];
  const PERF = ["bendRange", "bendMode", "pedal", "vol"];
  const isObj = (x) => x !== null && typeof x === "object" && !Array.isArray(x);
  const int = (x) => Math.trunc(Number(x)) || 0;
  const listeners = {};
  let shapes = null;
  let vals = null;

  const ed = {
    got: [], sent: [], notes: [], pending: 0, pageReady: false,
    counter: 1, seen: 0, mat: 0, pre: 0, adv: !!cfg.adv,
    user: JSON.parse(JSON.stringify(cfg.user || [])),
  };
  window.__ed = ed;

  function values() {
    if (!vals) {
      shapes = shapeLib().SHAPES;
      vals = Object.assign({}, DEFAULTS);
      selectPreset(0, 0); // as the processor's constructor does
    }
    return vals;
  }
  const range = (id) => (shapes[id] || shapes.string).a;

  // "A" is held as a fraction of the current shape's range, as the processor's parameter is.
  function setParam(k, v) {
    const p = values();
    if (!ORDER.includes(k)) return;
    const before = JSON.stringify(p);
    if (k === "shape") {
      const [, lo, hi] = range(p.shape);
      const frac = hi > lo ? (p.A - lo) / (hi - lo) : 0;
      p.shape = String(v);
      const [, lo2, hi2] = range(p.shape);
      p.A = lo2 + frac * (hi2 - lo2);
    } else if (k === "A") {
      const [, lo, hi] = range(p.shape);
      p.A = Math.min(hi, Math.max(lo, Number(v)));
    } else {
      p[k] = v;
    }
    if (JSON.stringify(p) !== before) ed.counter++;
  }

  function paramsObject() {
    const p = values();
    const o = {};
    for (const k of ORDER) o[k] = typeof p[k] === "number" ? Math.round(p[k] * 1e6) / 1e6 : p[k];
    return o;
  }

  function apply(p) {
    if (Object.prototype.hasOwnProperty.call(p, "shape")) setParam("shape", p.shape);
    for (const k of Object.keys(p)) if (k !== "shape" && !PERF.includes(k)) setParam(k, p[k]);
  }

  function selectPreset(mat, pre) {
    values();
    const n = MATERIALS.length;
    if (mat >= 0 && mat < n) {
      const m = MATERIALS[mat];
      const row = m.presets[pre];
      if (!(pre >= 0) || !row) return;
      const p = Object.assign({}, DEFAULTS, m.d, { shape: row[1], A: row[2], exc: row[3] }, row[4]);
      apply(p);
    } else if (mat === n && pre >= 0 && pre < ed.user.length) {
      const u = ed.user[pre];
      apply(Object.assign({}, DEFAULTS, isObj(u) && isObj(u.p) ? u.p : {}));
    } else {
      return;
    }
    ed.mat = mat;
    ed.pre = pre;
    ed.counter++;
  }

  function emit(obj) {
    const text = JSON.stringify(obj);
    ed.sent.push(JSON.parse(text));
    ed.pending++;
    setTimeout(() => {
      ed.pending--;
      for (const fn of listeners.fromPlugin || []) fn(JSON.parse(text));
    }, 0);
  }
  function sendState() {
    ed.seen = ed.counter;
    emit({ t: "state", p: paramsObject(), mat: ed.mat, pre: ed.pre });
  }
  const sendUser = () => emit({ t: "user", list: ed.user });

  function handle(m) {
    const n = MATERIALS.length;
    switch (String(m.t ?? "")) {
      case "ready":
        ed.pageReady = true;
        sendUser();
        sendState();
        emit({ t: "adv", on: ed.adv });
        break;
      case "set":
        if (isObj(m.p)) {
          if (Object.prototype.hasOwnProperty.call(m.p, "shape")) setParam("shape", m.p.shape);
          for (const k of Object.keys(m.p)) if (k !== "shape") setParam(k, m.p[k]);
        }
        ed.seen = ed.counter;
        break;
      case "preset":
        selectPreset(int(m.mat), int(m.pre));
        sendState();
        break;
      case "saveUser":
        ed.user.push({ name: m.name == null ? "" : String(m.name), p: paramsObject() });
        ed.mat = n;
        ed.pre = ed.user.length - 1;
        ed.counter++;
        sendUser();
        sendState();
        break;
      case "delUser": {
        const i = int(m.i);
        if (i >= 0 && i < ed.user.length) {
          ed.user.splice(i, 1);
          if (ed.user.length) selectPreset(n, Math.min(i, ed.user.length - 1));
          else selectPreset(0, 0);
        }
        sendUser();
        sendState();
        break;
      }
      case "on": ed.notes.push(["on", int(m.n), Number(m.v) || 0]); break;
      case "off": ed.notes.push(["off", int(m.n)]); break;
      case "panic": ed.notes.push(["panic"]); break;
      case "adv": ed.adv = !!m.on; break;
      default: break;
    }
  }

  // The editor's timer: a fresh "state" when something else moved the counter, then the tick.
  ed.tick = (fields) => {
    if (!ed.pageReady) return;
    if (ed.counter !== ed.seen) sendState();
    emit(Object.assign({ t: "tick", v: 0, m: 0, spec: new Array(256).fill(-200), peak: -200, mod: 0, bend: 0, sus: false, held: [] }, fields));
  };
  ed.hostSet = (k, v) => setParam(k, v);
  ed.emit = emit;
  ed.clear = () => {
    ed.got = [];
    ed.sent = [];
    ed.notes = [];
  };

  window.__JUCE__ = {
    initialisationData: cfg.init || { inDaw: [!!cfg.inDaw] },
    backend: {
      addEventListener(id, fn) {
        (listeners[id] = listeners[id] || []).push(fn);
        return [id, listeners[id].length - 1];
      },
      emitEvent(id, obj) {
        if (id !== "toPlugin") return;
        const m = JSON.parse(JSON.stringify(obj));
        ed.got.push(m);
        handle(m);
      },
    },
  };
}

// Opens the page in a fresh context. backend false leaves window.__JUCE__ out, as in a plain browser.
async function openPage(browser, server, opts = {}) {
  const { backend = true, width = 1280, height = 820 } = opts;
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  if (backend) await page.addInitScript(standIn, { inDaw: opts.inDaw, init: opts.init, user: opts.user, adv: opts.adv });
  await page.goto(server.url);
  await page.waitForFunction(() => window.QUELTO);
  await settle(page);
  return { page, context, errors };
}

// Lets every reply of the stand-in arrive and two animation frames pass.
async function settle(page) {
  await page.waitForFunction(() => !window.__ed || window.__ed.pending === 0);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.waitForFunction(() => !window.__ed || window.__ed.pending === 0);
}

const got = (page) => page.evaluate(() => window.__ed.got);
const sent = (page) => page.evaluate(() => window.__ed.sent);
const notes = (page) => page.evaluate(() => window.__ed.notes);
const clear = (page) => page.evaluate(() => window.__ed.clear());

// A test group: one browser and one server for all the cases in a file.
function suite({ before, after }) {
  const env = {};
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quelto-chromium-"));
  const removeHome = () => fs.rmSync(home, { recursive: true, force: true });
  // Also when the run ends before the last test, with the browser still open.
  process.on("exit", removeHome);
  before(async () => {
    env.server = await startServer();
    env.browser = await launch(home);
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) await env.server.close();
    removeHome();
  });
  env.open = async (opts) => {
    const r = await openPage(env.browser, env.server, opts);
    env.last = r;
    return r;
  };
  return env;
}

module.exports = { ROOT, startServer, launch, openPage, settle, got, sent, notes, clear, suite };
