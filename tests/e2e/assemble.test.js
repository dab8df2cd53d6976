'use strict';
// The fixture server's page assembler (assemble-page.js) against the build's
// (cmake/AssemblePage.cmake, run with cmake -P): the same bytes for both
// pages, the same result for a template that exercises the rule, and the same
// refusals of malformed ones.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { assemblePage, PAGES_DIR } = require('./assemble-page');

const SCRIPT = path.resolve(__dirname, '..', '..', 'cmake', 'AssemblePage.cmake');

// Runs the build's assembler: { ok, page (Buffer) | error (text) }.
function cmakeAssemble(file, dir) {
  const out = path.join(dir, 'cmake-out.html');
  fs.rmSync(out, { force: true });
  const r = spawnSync('cmake', ['-DIN=' + file, '-DOUT=' + out, '-P', SCRIPT], { encoding: 'utf8' });
  assert.ok(!r.error, 'cmake could not be run: ' + (r.error && r.error.message));
  if (r.status !== 0) return { ok: false, error: r.stderr };
  return { ok: true, page: fs.readFileSync(out) };
}

function jsAssemble(file) {
  try {
    return { ok: true, page: assemblePage(file) };
  } catch (e) {
    return { ok: false, error: e.message };
  }
}

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-assemble-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeFiles(dir, files) {
  for (const [name, body] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), body);
}

test('both pages assemble to the same bytes in the build and in the fixture server', (t) => {
  const dir = tempDir(t);
  for (const name of ['main', 'detail']) {
    const file = path.join(PAGES_DIR, name, name + '.html');
    const js = jsAssemble(file);
    const cm = cmakeAssemble(file, dir);
    assert.ok(js.ok, name + ': ' + js.error);
    assert.ok(cm.ok, name + ': ' + cm.error);
    assert.ok(js.page.equals(cm.page), name + ': the two assemblers differ');
    const html = js.page.toString('utf8');
    assert.ok(!html.includes('<!-- @include'), name + ': an include line was left in the page');
    assert.match(html, /^<!doctype html>\n[\s\S]*<style>\n[^<][\s\S]*<\/style>[\s\S]*<script>\n'use strict';\n[\s\S]*<\/script>\n<\/body>\n<\/html>\n$/);
  }
});

test('an include line is replaced by the part, newline included, and nothing else changes', (t) => {
  const dir = tempDir(t);
  writeFiles(dir, {
    'page.html': '<p>维托</p>\n<style>\n<!-- @include a.css -->\n</style>\n<script>\n<!-- @include one.js -->\n\n<!-- @include two.js -->\n</script>\n  <!-- @include-like text, not a marker -->\nend',
    'a.css': 'p { color: red; }\n',
    'one.js': "const s = '<!-- @include two.js -->';\n",
    'two.js': 'let x = `${s}`; // ;[]\\\n\n',
  });
  const want = '<p>维托</p>\n<style>\np { color: red; }\n</style>\n<script>\n' +
    "const s = '<!-- @include two.js -->';\n\nlet x = `${s}`; // ;[]\\\n\n</script>\n  <!-- @include-like text, not a marker -->\nend";
  const file = path.join(dir, 'page.html');
  const js = jsAssemble(file);
  const cm = cmakeAssemble(file, dir);
  assert.ok(js.ok, js.error);
  assert.ok(cm.ok, cm.error);
  assert.strictEqual(js.page.toString('utf8'), want);
  assert.strictEqual(cm.page.toString('utf8'), want);
});

test('both assemblers refuse the same malformed templates', (t) => {
  const dir = tempDir(t);
  writeFiles(dir, { 'ok.js': 'ok();\n', 'open.js': 'no newline at the end;', 'sub.js': 'x;\n' });
  fs.mkdirSync(path.join(dir, 'folder.js'));
  const cases = {
    'not at the start of a line': '<script> <!-- @include ok.js -->\n',
    'trailing space': '<!-- @include ok.js --> \n',
    'no newline after it': 'a\n<!-- @include ok.js -->',
    'a missing part': '<!-- @include gone.js -->\n',
    'a part without a final newline': '<!-- @include open.js -->\n',
    'a folder as the part': '<!-- @include folder.js -->\n',
    'a path': '<!-- @include ../sub.js -->\n',
    'an unclosed marker': '<!-- @include ok.js\n',
  };
  for (const [label, template] of Object.entries(cases)) {
    const file = path.join(dir, 'page.html');
    fs.writeFileSync(file, template);
    assert.strictEqual(jsAssemble(file).ok, false, label + ': accepted by assemble-page.js');
    assert.strictEqual(cmakeAssemble(file, dir).ok, false, label + ': accepted by AssemblePage.cmake');
  }
});
