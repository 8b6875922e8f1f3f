#!/usr/bin/env node
// Expands the page's bank (web/presets.js) into the processor's bank (web/presets.json).
//   node tools/presets/expand.js          rewrite web/presets.json
//   node tools/presets/expand.js --check  exit 1 when web/presets.json differs from the expansion
"use strict";

const fs = require("node:fs");
const path = require("node:path");

// Every "p" starts as a copy of the defaults, so every key keeps the defaults' order whatever order the
// material settings and the row overrides list them in.
function expandBank({ DEFAULTS, MATERIALS }) {
  return {
    defaults: { ...DEFAULTS },
    materials: MATERIALS.map((m) => ({
      id: m.id,
      name: m.name,
      presets: m.presets.map(([name, shape, A, exc, overrides]) => ({
        name,
        p: { ...DEFAULTS, ...m.d, shape, A, exc, ...overrides },
      })),
    })),
  };
}

// One space per nesting level, shortest round-trip numbers, no line end after the last brace.
function bankText(bank) {
  return JSON.stringify(expandBank(bank), null, 1);
}

const webDir = path.join(__dirname, "..", "..", "web");
const jsonPath = path.join(webDir, "presets.json");

function main(argv) {
  const text = bankText(require(path.join(webDir, "presets.js")));
  if (argv.includes("--check")) {
    const current = fs.existsSync(jsonPath) ? fs.readFileSync(jsonPath, "utf8") : null;
    if (current !== text) {
      console.error("web/presets.json is not the expansion of web/presets.js; run node tools/presets/expand.js");
      return 1;
    }
    return 0;
  }
  fs.writeFileSync(jsonPath, text);
  return 0;
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = { expandBank, bankText };
