'use strict';
// Assembles a page from its parts the way the build does
// (cmake/AssemblePage.cmake), so that the fixture server serves the same bytes
// the program embeds. The rule: a line of <page>.html that reads exactly
//   <!-- @include NAME -->
// (NAME: letters, digits, '.', '_', '-'; a file next to <page>.html) is
// replaced, newline included, by the bytes of NAME, which must end with a
// newline. Every other byte is copied as is; included files are not searched
// for markers. "<!-- @include " anywhere else, a missing part or a part
// without a final newline is an error.
//
//   node assemble-page.js <dir>/<page>.html > page.html

const fs = require('fs');
const path = require('path');

const PAGES_DIR = path.resolve(__dirname, '..', '..', 'src', 'webui', 'pages');
const MARKER = '<!-- @include ';
const LINE = /^<!-- @include ([A-Za-z0-9._-]+) -->$/;

// Bytes are handled as latin1 strings: one character per byte, nothing lost.
function assemblePage(file) {
  let rest = fs.readFileSync(file, 'latin1');
  const dir = path.dirname(file);
  let page = '';
  for (;;) {
    const at = rest.indexOf(MARKER);
    if (at < 0) break;
    if (at > 0 && rest[at - 1] !== '\n') throw new Error(file + ': an include marker that does not start a line');
    page += rest.slice(0, at);
    rest = rest.slice(at);
    const eol = rest.indexOf('\n');
    if (eol < 0) throw new Error(file + ': an include marker on a line without a newline');
    const m = LINE.exec(rest.slice(0, eol));
    if (!m) throw new Error(file + ': not an include line: ' + rest.slice(0, eol));
    const part = path.join(dir, m[1]);
    if (!fs.existsSync(part) || fs.statSync(part).isDirectory()) throw new Error(file + ': no part ' + m[1]);
    const body = fs.readFileSync(part, 'latin1');
    if (!body.endsWith('\n')) throw new Error(part + ': does not end with a newline');
    page += body;
    rest = rest.slice(eol + 1);
  }
  return Buffer.from(page + rest, 'latin1');
}

// One of the program's pages ("main", "detail") from src/webui/pages.
function programPage(name) {
  return assemblePage(path.join(PAGES_DIR, name, name + '.html'));
}

module.exports = { assemblePage, programPage, PAGES_DIR };

if (require.main === module) {
  if (process.argv.length !== 3) {
    process.stderr.write('usage: node assemble-page.js <dir>/<page>.html\n');
    process.exit(2);
  }
  process.stdout.write(assemblePage(process.argv[2]));
}
