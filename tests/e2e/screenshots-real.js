'use strict';
// Screenshots of both pages against the real program, with a realistic state:
// a dozen received items of each type uploaded through "/upload" (spread over
// several days), a few items in the share area, the other hosts of a small lab
// as devices and a pairing code from a relay. Saved under artifacts/real-*.png.

const fs = require('fs');
const path = require('path');
const { ARTIFACTS, waitFor, drawWholePage, openMainFor } = require('./lib');
const { startReal, launchBrowserIn, bulkPost } = require('./real-lib');
const { makePhoto } = require('./png');
const { PHOTOS, TEXTS: SAMPLE_TEXTS } = require('./samples');

const SIZES = [{ width: 1280, height: 860 }, { width: 760, height: 1000 }];

const VIDEOS = ['生日派对', 'VID_0311', '旅行 vlog', '猫咪跳跃', 'VID_0420', '会议录像', '演唱会', 'VID_0502', '烟花', '滑雪', '宝宝学步', 'VID_0618'];
const TEXTS = SAMPLE_TEXTS.concat(['周六上午：带孩子去科技馆\n周六下午：超市采购\n\n周日：\n- 给阳台的花浇水\n- 整理书架']);
const FILES = [
  ['季度报表.xlsx', 28433], ['合同扫描件.pdf', 34810], ['设计稿-v3.zip', 58320], ['会议录音.m4a', 98231],
  ['安装包.dmg', 143200], ['简历.docx', 8821], ['演示文稿.pptx', 128830], ['数据备份.tar', 73400],
  ['说明书.pdf', 22103], ['app-release.hap', 45001], ['photos.rar', 203003], ['年度总结-终稿.pdf', 61234],
];

function filler(size, seed) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 131 + seed * 7919) & 0xff;
  return b;
}

// Days ago for the i-th item of a type: five today, three yesterday, the rest older.
function daysAgo(i) { return i < 5 ? 0 : i < 8 ? 1 : 3 + i; }

async function seed(real) {
  const items = [];
  PHOTOS.forEach((p, i) => items.push({ name: p + (i % 3 === 0 ? '.png' : '.jpg'), b64: makePhoto(480, 300, i).toString('base64'), direction: 'lan', day: daysAgo(i), i }));
  VIDEOS.forEach((v, i) => items.push({ name: v + '.mp4', b64: filler(40000 + i * 997, i + 50).toString('base64'), direction: 'lan', day: daysAgo(i), i }));
  TEXTS.forEach((t, i) => items.push({ name: '文字.txt', body: t, direction: 'lan', day: daysAgo(i), i }));
  FILES.forEach(([n, size], i) => items.push({ name: n, b64: filler(size, i).toString('base64'), direction: 'lan', day: daysAgo(i), i }));
  const replies = await bulkPost(real, items);
  // Spread the items over several days by their modification times.
  const now = Date.now() / 1000;
  replies.forEach((r, k) => {
    if (!r.ok) throw new Error('upload failed: ' + JSON.stringify(r));
    const it = items[k];
    const t = now - it.day * 86400 - (it.i * 1931 + k * 37) % 30000 - 60;
    fs.utimesSync(r.path, t, t);
  });
  // What the user on this computer sends: the page's upload route answers
  // this computer's own loopback calls.
  const local = Object.assign({}, real, { base: 'http://127.0.0.1:' + real.port });
  const shared = await bulkPost(local, [
    { path: '/api/pc2phone', name: '产品手册.pdf', b64: filler(48211, 3).toString('base64') },
    { path: '/api/pc2phone', name: '截图.png', b64: makePhoto(480, 300, 5).toString('base64') },
    { path: '/api/pc2phone', name: '下午三点的会改到四点了.txt', body: '下午三点的会改到四点了' },
  ]);
  if (!shared.every((r) => r.ok)) throw new Error('share failed: ' + JSON.stringify(shared));
  return replies.length;
}

async function shoot() {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const real = await startReal({ prefix: 'vse2es', hosts: 4, peers: true, relay: true });
  const written = [];
  let browser;
  try {
    await seed(real);
    browser = await launchBrowserIn(real.ns);
    // The program's own view: loopback, so is_local holds.
    const base = 'http://127.0.0.1:' + real.port;
    const setup = await browser.context.newPage();
    await setup.goto(base + '/ui');
    // Wait for the other hosts to be found, then ask the relay for a code.
    await waitFor(() => setup.evaluate(() => fetch('/api/ui/state').then((r) => r.json()).then((s) => s.devices.length >= 4)), 30000, 'three devices');
    const pair = await setup.evaluate(() => fetch('/api/ui/pair-start', { method: 'POST' }).then((r) => r.json()));
    if (!pair.ok) console.error('pairing code unavailable: ' + JSON.stringify(pair));
    await setup.close();
    for (const theme of ['light', 'dark']) {
      for (const size of SIZES) {
        const page = await openMainFor(browser, base, theme, size);
        if (pair.ok) await page.waitForSelector('#pairBox:not([hidden])');
        await page.waitForFunction(() => Array.from(document.images).every((i) => i.complete || i.loading === 'lazy'));
        await page.waitForTimeout(400);
        const tag = 'real-' + theme + '-' + size.width + 'x' + size.height;
        const shot = async (suffix, opts) => {
          const file = path.join(ARTIFACTS, 'main-' + tag + suffix + '.png');
          await page.screenshot(Object.assign({ path: file }, opts || {}));
          written.push(file);
        };
        await shot('');
        await drawWholePage(page);
        await shot('-full', { fullPage: true });
        await page.click('[data-view="list"]');
        await page.waitForSelector('#recvList .row');
        await drawWholePage(page);
        await page.locator('#inbox').screenshot({ path: path.join(ARTIFACTS, 'main-' + tag + '-listview.png') });
        written.push('listview');
        await page.click('[data-view="grid"]');
        await page.goto(base + '/detail');
        await page.waitForSelector('pre.text, .image img, .file');
        await page.waitForTimeout(200);
        const det = path.join(ARTIFACTS, 'detail-' + tag + '.png');
        await page.screenshot({ path: det });
        written.push(det);
        await page.close();
      }
    }
  } finally {
    if (browser) await browser.close();
    await real.stop();
  }
  return written;
}

module.exports = { shoot };

if (require.main === module) {
  shoot().then((files) => { files.forEach((f) => console.log(f)); }, (e) => { console.error(e); process.exit(1); });
}
