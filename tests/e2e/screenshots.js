'use strict';
// Screenshots of both pages at two widths in both themes, with a realistic
// state, saved under artifacts/ for a person to look at.

const fs = require('fs');
const path = require('path');
const { launchBrowser, startFixture, drawWholePage, openMainFor, ARTIFACTS } = require('./lib');

const SIZES = [{ width: 1280, height: 860 }, { width: 760, height: 1000 }];

async function shoot() {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const { fixture, base } = await startFixture();
  fixture.seedRealistic();
  fixture.receiveUpload('周末安排.txt', Buffer.from('周六上午：带孩子去科技馆\n周六下午：超市采购\n\n周日：\n- 给阳台的花浇水\n- 整理书架，把旧杂志捐掉\n- 晚上和爸妈视频'));
  const browser = await launchBrowser();
  const written = [];
  try {
    for (const theme of ['light', 'dark']) {
      for (const size of SIZES) {
        const page = await openMainFor(browser, base, theme, size);
        await page.waitForFunction(() => Array.from(document.images).every((i) => i.complete || i.loading === 'lazy'));
        await page.waitForTimeout(300);
        const tag = theme + '-' + size.width + 'x' + size.height;
        const file = path.join(ARTIFACTS, 'main-' + tag + '.png');
        await page.screenshot({ path: file });
        written.push(file);
        await drawWholePage(page);
        const full = path.join(ARTIFACTS, 'main-' + tag + '-full.png');
        await page.screenshot({ path: full, fullPage: true });
        written.push(full);
        for (const id of ['inbox', 'sent', 'settings']) {
          const part = path.join(ARTIFACTS, 'main-' + tag + '-' + id + '.png');
          await page.locator('#' + id).screenshot({ path: part });
          written.push(part);
        }
        if (size.width === 1280) {
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.click('#bellBtn');
          await page.hover('#qrBtn');
          await page.waitForFunction(() => document.getElementById('qrImg').complete);
          await page.screenshot({ path: path.join(ARTIFACTS, 'main-' + tag + '-popups.png') });
          await page.mouse.move(600, 500);
          await page.click('#sendTextBtn');
          await page.fill('#textInput', '晚上七点，老地方见。');
          await page.screenshot({ path: path.join(ARTIFACTS, 'main-' + tag + '-dialog.png') });
          await page.keyboard.press('Escape');
          await page.click('#recvList .gimg .thumb');
          await page.waitForFunction(() => document.querySelector('#viewer img').complete);
          await page.screenshot({ path: path.join(ARTIFACTS, 'main-' + tag + '-viewer.png') });
          await page.keyboard.press('Escape');
          written.push('popups, dialog, viewer');
        }
        await page.goto(base + '/detail');
        await page.waitForSelector('pre.text, .image img, .file');
        const det = path.join(ARTIFACTS, 'detail-' + tag + '.png');
        await page.screenshot({ path: det });
        written.push(det);
        await page.close();
      }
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
  }
  return written;
}

module.exports = { shoot };

if (require.main === module) {
  shoot().then((files) => { files.forEach((f) => console.log(f)); }, (e) => { console.error(e); process.exit(1); });
}
