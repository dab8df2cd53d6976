'use strict';
// Screenshots of both pages in both themes, with a realistic state, saved
// under artifacts/ for a person to look at: a desktop window and a narrow one
// on the computer itself, and a phone that opened the page over the LAN (the
// local-only controls hidden).

const fs = require('fs');
const path = require('path');
const { launchBrowser, startFixture, drawWholePage, openMainFor, ARTIFACTS } = require('./lib');
const { troubledDiagnostics } = require('./fixture-server');

// pops: 'hover' or 'tap' for shots of the pop-ups, dialog and viewer, opened
// the way a mouse or a finger would (a tap opens one pop-up at a time).
const SHOTS = [
  { local: true, size: { width: 1280, height: 860 }, pops: 'hover' },
  { local: true, size: { width: 760, height: 1000 } },
  { local: false, size: { width: 390, height: 844 }, pops: 'tap', phone: true },
];

function shotTag(shot, theme) {
  return (shot.local ? '' : 'remote-') + theme + '-' + shot.size.width + 'x' + shot.size.height;
}

function seed(fixture) {
  fixture.seedRealistic();
  fixture.receiveUpload('周末安排.txt', Buffer.from('周六上午：带孩子去科技馆\n周六下午：超市采购\n\n周日：\n- 给阳台的花浇水\n- 整理书架，把旧杂志捐掉\n- 晚上和爸妈视频'));
}

async function shoot() {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const { fixture, base } = await startFixture();
  seed(fixture);
  const remote = await startFixture({ isLocal: false });
  seed(remote.fixture);
  const browser = await launchBrowser();
  const written = [];
  const snap = async (page, name, options) => {
    const file = path.join(ARTIFACTS, name + '.png');
    await page.screenshot(Object.assign({ path: file }, options));
    written.push(file);
  };
  try {
    for (const theme of ['light', 'dark']) {
      for (const shot of SHOTS) {
        const at = shot.local ? base : remote.base;
        const page = await openMainFor(browser, at, theme, shot.size);
        await page.waitForFunction(() => Array.from(document.images).every((i) => i.complete || i.loading === 'lazy'));
        await page.waitForTimeout(300);
        const tag = shotTag(shot, theme);
        await snap(page, 'main-' + tag);
        if (shot.phone) {
          // Scrolled into the inbox: the quick bar stays on top of the list.
          await page.evaluate(() => { document.getElementById('inbox').scrollIntoView(); window.scrollBy(0, 320); });
          await page.waitForFunction(() => Array.from(document.images).every((i) => i.complete || i.loading === 'lazy'));
          await snap(page, 'main-' + tag + '-scrolled');
        }
        await drawWholePage(page);
        await snap(page, 'main-' + tag + '-full', { fullPage: true });
        // A section as it lies in the whole page: on a phone it is taller
        // than the screen, and the sticky quick bar would cover its top.
        await page.evaluate(() => window.scrollTo(0, 0));
        for (const id of ['inbox', 'sent', 'settings']) {
          const clip = await page.evaluate((sel) => {
            const r = document.querySelector(sel).getBoundingClientRect();
            return { x: r.left + window.scrollX, y: r.top + window.scrollY, width: r.width, height: r.height };
          }, '#' + id);
          await snap(page, 'main-' + tag + '-' + id, { fullPage: true, clip });
        }
        if (shot.pops) {
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.click('#bellBtn');
          if (shot.pops === 'tap') await snap(page, 'main-' + tag + '-bell');
          if (shot.pops === 'hover') await page.hover('#qrBtn');
          else await page.click('#qrBtn');
          await page.waitForFunction(() => document.getElementById('qrImg').complete);
          if (shot.pops === 'tap') await page.locator('#qrWrap .qr-pop').scrollIntoViewIfNeeded();
          await snap(page, 'main-' + tag + '-popups');
          await page.keyboard.press('Escape');
          await page.mouse.move(5, 5);
          await page.click('#sendTextBtn');
          await page.fill('#textInput', '晚上七点，老地方见。');
          await snap(page, 'main-' + tag + '-dialog');
          await page.keyboard.press('Escape');
          await page.click('#recvList .gimg .thumb');
          await page.waitForFunction(() => document.querySelector('#viewer img').complete);
          await snap(page, 'main-' + tag + '-viewer');
          await page.keyboard.press('Escape');
        }
        await page.goto(at + '/detail');
        await page.waitForSelector('pre.text, .image img, .file');
        await snap(page, 'detail-' + tag);
        await page.close();
      }
    }
    // "Why is nothing found?": the line in the device area and its panel, on
    // a computer whose router drops multicast and whose relay is away.
    const troubled = await startFixture();
    seed(troubled.fixture);
    troubled.fixture.diagnostics = troubledDiagnostics(troubled.fixture.ip);
    try {
      for (const theme of ['light', 'dark']) {
        for (const size of [{ width: 1280, height: 860 }, { width: 760, height: 1000 }]) {
          const page = await openMainFor(browser, troubled.base, theme, size);
          await page.waitForSelector('#diagLine:not([hidden])');
          const tag = theme + '-' + size.width + 'x' + size.height;
          const card = await page.evaluate(() => {
            const r = document.getElementById('radar').closest('.card').getBoundingClientRect();
            return { x: r.left + window.scrollX, y: r.top + window.scrollY, width: r.width, height: r.height };
          });
          await snap(page, 'main-' + tag + '-diag-line', { fullPage: true, clip: card });
          await page.click('#diagOpen');
          await page.waitForSelector('#diagDialog:not([hidden]) .diag-row');
          await snap(page, 'main-' + tag + '-diag-panel');
          await page.close();
        }
      }
    } finally {
      await troubled.fixture.close();
    }
    // The detail panel at its own size, for each kind of item.
    for (const theme of ['light', 'dark']) {
      for (const kind of ['image', 'file']) {
        const page = await browser.context.newPage();
        await page.setViewportSize({ width: 360, height: 440 });
        await page.emulateMedia({ colorScheme: theme });
        if (kind === 'image') fixture.receiveUpload('海边.png', require('./png').makePhoto(480, 300, 1));
        else fixture.receiveUpload('年度总结-终稿.pdf', Buffer.alloc(3 * 1073741824 > 0 ? 10 : 0));
        if (kind === 'file') fixture.received[0].size = 3 * 1073741824;
        await page.goto(base + '/detail');
        await page.waitForSelector(kind === 'image' ? '.image img' : '.file');
        await page.waitForTimeout(200);
        const file = path.join(ARTIFACTS, 'detail-panel-' + kind + '-' + theme + '.png');
        await page.screenshot({ path: file });
        written.push(file);
        await page.close();
      }
    }
  } finally {
    await browser.close();
    await fixture.close();
    await remote.fixture.close();
  }
  return written;
}

module.exports = { shoot };

if (require.main === module) {
  shoot().then((files) => { files.forEach((f) => console.log(f)); }, (e) => { console.error(e); process.exit(1); });
}
