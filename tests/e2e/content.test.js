'use strict';
// What a stranger uploads never runs as our page, and our pages never show
// inside another site's: a real browser against the real program on
// 127.0.0.1. Hostile items arrive as a phone would send them; the browser
// then opens every address that serves them. Their scripts would call a
// "/pwned-..." address, which the test watches for.

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const { waitFor } = require('./lib');
const { startReal, launchBrowserIn, phoneUpload, nsExec, binaryOrSkip } = require('./real-lib');

const SKIP = binaryOrSkip() ? false : 'VELTOSEND_BIN is not set to a built program';

let real = null;
let browser = null;

afterEach(async () => {
  if (browser) await browser.close();
  if (real) await real.stop();
  browser = real = null;
});

function svgCalling(tag) {
  return '<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">' +
    '<script>fetch("/pwned-' + tag + '")</script><rect width="40" height="40"/></svg>';
}

function htmlCalling(tag) {
  return '<html><body><script>fetch("/pwned-' + tag + '")</script>hello</body></html>';
}

const JPEG_MAGIC = Buffer.from([0xff, 0xd8, 0xff, 0xe0]);
const PNG = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.alloc(64, 0x70)]);
const MP4 = Buffer.concat([Buffer.from('00000018667479706973736f6d', 'hex').subarray(0, 12), Buffer.alloc(64, 0x6d)]);

// Records every request whose path starts with "/pwned-".
function watchPwned(context) {
  const seen = [];
  context.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith('/pwned-')) seen.push(p);
  });
  return seen;
}

// Opens url in a fresh tab: 'shown' when the browser showed what came
// (status 200), 'download' for an attachment, else the status.
async function open(context, url) {
  const page = await context.newPage();
  const download = page.waitForEvent('download', { timeout: 10000 }).then(() => 'download', () => null);
  const loaded = page.goto(url, { waitUntil: 'load', timeout: 10000 }).then(
    (res) => (res && res.status() === 200 ? 'shown' : String(res && res.status())), (e) => {
      if (/Download is starting|net::ERR_ABORTED/.test(String(e))) return null;
      throw e;
    });
  const how = (await loaded) || (await download);
  await page.close();
  return how;
}

// A site of its own on 127.0.0.1:port inside the namespace, answering every
// path with `html`; resolves with stop().
async function foreignSite(ns, port, html) {
  const script = "const http = require('http');" +
    'const body = ' + JSON.stringify(html) + ';' +
    "http.createServer((q, s) => { s.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }); s.end(body); })" +
    ".listen(" + port + ", '127.0.0.1', () => console.log('up'));";
  const child = spawn('ip', ['netns', 'exec', ns, 'node', '-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error('the foreign site exited: ' + code)));
  });
  return { stop: () => new Promise((resolve) => { child.once('exit', resolve); child.kill(); }) };
}

test('uploaded SVG, HTML behind image bytes and other items run no script wherever they are served', { skip: SKIP, timeout: 120000 }, async () => {
  real = await startReal({ prefix: 'vse2ec' });
  const items = [
    { name: 'pwn.svg', body: svgCalling('svg') },
    { name: 'pwn.html', body: Buffer.concat([JPEG_MAGIC, Buffer.from(htmlCalling('jpeghtml'))]) },
    { name: 'page.html', body: htmlCalling('html') },
    { name: 'photo.png', body: PNG },
    { name: 'note.txt', body: 'plain words <script>fetch("/pwned-text")</script>' },
    { name: 'clip.mp4', body: MP4 },
  ];
  const stored = [];
  for (const it of items) {
    const r = await phoneUpload(real, it.name, it.body, 'phone');
    assert.equal(r.ok, true, JSON.stringify(r));
    stored.push({ saved: r.saved, type: r.type });
  }
  const files = JSON.parse(await nsExec(real.ns, ['curl', '-sS', real.base + '/api/files']));
  assert.equal(files.topc.length, items.length, JSON.stringify(files.topc));

  browser = await launchBrowserIn(real.ns);
  const context = browser.context;
  const pwned = watchPwned(context);

  // The control: the same kind of SVG, served as the program served it
  // before, runs its script in this browser, and the watch sees it.
  await context.route(real.base + '/control.svg', (route) =>
    route.fulfill({ status: 200, contentType: 'image/svg+xml', body: svgCalling('control') }));
  await open(context, real.base + '/control.svg');
  await waitFor(() => pwned.includes('/pwned-control'), 10000, 'the control script');

  const urls = [];
  for (const row of files.topc) urls.push(real.base + '/topc/' + encodeURIComponent(row.name));
  for (const s of stored) {
    const q = 'side=recv&type=' + s.type + '&name=' + encodeURIComponent(s.saved);
    urls.push(real.base + '/api/ui/preview?' + q, real.base + '/api/ui/download?' + q);
  }
  const shown = [];
  for (const url of urls) {
    const how = await open(context, url);
    if (how === 'shown') shown.push(decodeURIComponent(new URL(url).pathname + new URL(url).search));
  }
  // The detail page shows the last item through the preview route.
  const detail = await context.newPage();
  await detail.goto(real.base + '/detail');
  await detail.close();

  // Anything that ran did so while its page loaded; one more round trip
  // through the browser makes sure every request it made has been seen.
  const page = await context.newPage();
  await page.goto(real.base + '/api/status');
  await page.evaluate(() => fetch('/pwned-fence'));
  await waitFor(() => pwned.includes('/pwned-fence'), 10000, 'the fence request');
  await page.close();
  assert.deepEqual(pwned.filter((p) => p !== '/pwned-control' && p !== '/pwned-fence'), []);
  // Only the passive items were shown in the browser at all.
  for (const s of shown) assert.match(s, /photo|clip/, s);
});

test('another site cannot frame our pages', { skip: SKIP, timeout: 60000 }, async () => {
  real = await startReal({ prefix: 'vse2ef' });
  const site = await foreignSite(real.ns, 8001,
    '<iframe id="ui" src="' + real.base + '/ui"></iframe>' +
    '<iframe id="detail" src="' + real.base + '/detail"></iframe>' +
    '<iframe id="status" src="' + real.base + '/api/status"></iframe>');
  try {
    browser = await launchBrowserIn(real.ns);
    const page = await browser.context.newPage();
    await page.goto('http://127.0.0.1:8001/');
    const frameOf = async (id) => (await page.$('#' + id)).contentFrame();
    const frameText = async (id) => {
      const frame = await frameOf(id);
      if (!frame) return '';
      return frame.evaluate(() => (document.body ? document.body.innerText : '')).catch(() => '');
    };
    // The control frame (a reply of the peer API) loads: frames work here.
    await waitFor(async () => /"service":"VeltoSend"/.test(await frameText('status')), 10000, 'the control frame');
    for (const id of ['ui', 'detail']) {
      const frame = await frameOf(id);
      assert.notEqual(frame ? frame.url() : '', real.base + '/' + id, id + ' was framed');
      assert.doesNotMatch(await frameText(id), /维托速递|文件|发送/, id + ' showed its content inside the frame');
    }
  } finally {
    await site.stop();
  }
});
