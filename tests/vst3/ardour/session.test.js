"use strict";
// Ardour 7 (Debian 12's) with the built Quelto.vst3, through its headless session tool: a factory
// program picked right after inserting the plug-in and tweaked, the session saved and reopened.
// The tool aborts at exit in about one run in three, with or without Quelto, so a run is judged
// by the session files it wrote.
const { test, after } = require("node:test");
const assert = require("node:assert");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const VST3 = process.env.QUELTO_VST3;
const LUA = process.env.QUELTO_ARDOUR_LUA;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "quelto-ardour-"));
after(() => fs.rmSync(work, { recursive: true, force: true }));

const home = path.join(work, "home");
const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"),
              XDG_CACHE_HOME: path.join(home, ".cache"), DBUS_SESSION_BUS_ADDRESS: "disabled:", NO_AT_BRIDGE: "1" };
delete env.DISPLAY;

// In a process group of its own, which goes whole, whatever the run did.
function run(command, args, extraEnv = {}) {
  const r = spawnSync(command, args, { env: { ...env, ...extraEnv }, encoding: "utf8", timeout: 60000, detached: true });
  try { process.kill(-r.pid, "SIGKILL"); } catch (e) { /* the group has gone already */ }
  return r;
}

// The plug-in's state in a session file: its parameters and preset indices.
function pluginState(file) {
  const text = fs.readFileSync(file, "utf8");
  const chunk = /<chunk>([^<]+)<\/chunk>/.exec(text);
  assert.ok(chunk, `no plug-in state in ${file}`);
  const xml = Buffer.from(chunk[1], "base64").toString("latin1");
  const root = /<QueltoState[^>]* mat="(\d+)" pre="(\d+)"/.exec(xml);
  const params = Object.fromEntries([...xml.matchAll(/<PARAM id="([^"]+)" value="([^"]+)"\/>/g)].map((m) => [m[1], Number(m[2])]));
  const ports = Object.fromEntries([...text.matchAll(/<Port id="(\d+)" value="([^"]+)"/g)].map((m) => [m[1], Number(m[2])]));
  return { mat: Number(root[1]), pre: Number(root[2]), params, ports };
}

test("a tweaked factory program comes back from a saved session", () => {
  fs.mkdirSync(path.join(home, ".vst3"), { recursive: true });
  const bundle = path.join(home, ".vst3", "Quelto.vst3");
  fs.symlinkSync(path.resolve(VST3), bundle);
  // The scan Ardour's own interface would run, so that the session tool finds the plug-in.
  const lib = path.join(path.dirname(fs.realpathSync(LUA)), "..", "lib", "ardour7");
  const scan = run(path.join(lib, "ardour-vst3-scanner"), ["-f", bundle], { LD_LIBRARY_PATH: lib });
  assert.strictEqual(scan.status, 0, scan.stderr);

  const folder = path.join(work, "session");
  const first = run(LUA, [path.join(__dirname, "pick_and_tweak.lua"), folder, "q"]);
  const saved = path.join(folder, "q.ardour");
  assert.ok(fs.existsSync(saved), `no session saved:\n${first.stdout}\n${first.stderr}`);
  const before = pluginState(saved);
  // Steel: Music Box (a tine), not the first program whose values the host held when it was inserted.
  assert.deepStrictEqual([before.mat, before.pre], [1, 0]);
  assert.strictEqual(before.params.shape, 3);
  for (const [id, value] of [["hard", 0.9], ["bodyMix", 0.5], ["width", 0.9]]) {
    assert.ok(Math.abs(before.params[id] - value) < 1e-6, `${id} ${before.params[id]}`);
  }

  const second = run(LUA, [path.join(__dirname, "reopen.lua"), folder, "q"]);
  const reopened = path.join(folder, "reopened.ardour");
  assert.ok(fs.existsSync(reopened), `no session saved after reopening:\n${second.stdout}\n${second.stderr}`);
  const again = pluginState(reopened);
  assert.deepStrictEqual(again.params, before.params);
  assert.deepStrictEqual([again.mat, again.pre], [before.mat, before.pre]);
  assert.deepStrictEqual(again.ports, before.ports);
});
