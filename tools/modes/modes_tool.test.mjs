// Runs quelto-modes (path in QUELTO_MODES) and checks what it prints and how it fails.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";

const tool = process.env.QUELTO_MODES;

function run(...args) {
    return spawnSync(tool, args.map(String), { encoding: "utf8" });
}

function runJson(...args) {
    const r = run(...args);
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
}

test("a small template by id and by index, worked out by hand", () => {
    // recip N = 3, pos 0, pick 0, bright 0: raw amps (0.5 |cos 0.4 n| + 0.5) (n / 3)^0.4 for n = 3, 2, 1;
    // all positive, so they take the signs of the seed-777 draws 0.686, 0.034, 0.192: +, -, -.
    const raw = [3, 2, 1].map((n) => (0.5 * Math.abs(Math.cos(0.4 * n)) + 0.5) * Math.pow(n / 3, 0.4));
    const norm = Math.hypot(...raw);
    const expected = [raw[0] / norm, -raw[1] / norm, -raw[2] / norm];
    for (const shape of ["recip", 18]) {
        const t = runJson(shape, 3, 1, 0, 0, 0, 0);
        assert.deepEqual(Object.keys(t), ["count", "ratio", "amp"]);
        assert.equal(t.count, 3);
        assert.deepEqual(t.ratio, [1, 1.5, 3]);
        t.amp.forEach((a, i) => assert.ok(Math.abs(a - expected[i]) < 1e-12, `amp ${i}: ${a}`));
    }
});

test("numbers print at full precision", () => {
    const t = runJson("tunedBar", 4, 1, 0, 0.3, 0.3, 0.2);
    assert.equal(t.count, 26);
    assert.deepEqual(t.ratio.slice(0, 3), [1, 4, 10]);
    assert.ok(Math.abs(t.ratio[3] - 16.5303) < 1e-4);
    // A shortened print would lose the last digits and break exact equality with the raw list's value.
    const raw = runJson("--raw", "tunedBar", 4, 0.3, 0.2);
    assert.equal(t.ratio[3], raw[3][0]);
});

test("an index outside the table is the string", () => {
    assert.deepEqual(runJson(25, 0, 1, 0, 0.3, 0.3, 0.2), runJson("string", 0, 1, 0, 0.3, 0.3, 0.2));
    assert.deepEqual(runJson(-1, 0, 1, 0, 0.3, 0.3, 0.2), runJson(0, 0, 1, 0, 0.3, 0.3, 0.2));
});

test("raw lists are [ratio, amp, mult] triples, non-finite numbers as null", () => {
    const bar = runJson("--raw", "tunedBar", 4, 0.3, 0.2);
    assert.equal(bar.length, 26);
    assert.deepEqual(bar.slice(0, 3).map((e) => [e[0], e[2]]), [[1, 1], [4, 1], [10, 1]]);

    // Below one dimension the ball loses its lowest degree, so every ratio divides by a base of 0.
    const ball = runJson("--raw", "nBall", 0.5, 0.3, 0.2);
    assert.ok(ball.length > 0);
    for (const e of ball) {
        assert.equal(e[0], null);
        assert.equal(typeof e[1], "number");
    }
});

test("bad arguments give a usage line and exit code 2", () => {
    const cases = [
        ["unknown shape", ["drum", 0, 1, 0, 0.3, 0.3, 0.2]],
        ["non-numeric A", ["string", "x", 1, 0, 0.3, 0.3, 0.2]],
        ["number with a tail", ["string", "0.5s", 1, 0, 0.3, 0.3, 0.2]],
        ["empty number", ["string", "", 1, 0, 0.3, 0.3, 0.2]],
        ["fractional index", ["2.5", 0, 1, 0, 0.3, 0.3, 0.2]],
        ["too few arguments", ["string", 0, 1]],
        ["raw with too many", ["--raw", "string", 0, 0.3, 0.2, 1]],
        ["raw with a bad number", ["--raw", "string", 0, "pos", 0.2]],
        ["nothing", []],
    ];
    for (const [name, args] of cases) {
        const r = run(...args);
        assert.equal(r.status, 2, name);
        assert.match(r.stderr, /^usage: /, name);
        assert.equal(r.stdout, "", name);
    }
});
