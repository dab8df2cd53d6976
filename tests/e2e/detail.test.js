'use strict';
// The detail page in a real browser against the fixture server.

const { test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, startFixture, waitFor } = require('./lib');
const { makePhoto } = require('./png');

let browser;
let fixture;
let base;
let page;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });
beforeEach(async () => { ({ fixture, base } = await startFixture()); });
afterEach(async () => {
  if (page) await page.close();
  page = null;
  await fixture.close();
});

async function openDetail(colorScheme) {
  page = await browser.context.newPage();
  page.on('pageerror', (e) => { throw e; });
  if (colorScheme) await page.emulateMedia({ colorScheme });
  await page.goto(base + '/detail');
  await page.waitForFunction(() => document.getElementById('card').textContent !== '加载中…');
  return page;
}

const visibleButtons = () => page.$$eval('footer button', (els) => els.filter((b) => !b.hidden).map((b) => b.textContent));

test('nothing received yet', async () => {
  await openDetail();
  assert.equal(await page.title(), '维托速递 · 收到内容');
  assert.equal(await page.textContent('#card'), '还没有收到内容');
  assert.equal(await page.textContent('#badge'), '收到内容');
  assert.deepEqual(await visibleButtons(), ['打开', '在文件夹中显示']);
  await page.click('#revealBtn');
  await waitFor(() => fixture.calls.some((c) => c.path === '/api/ui/reveal'), 3000, 'reveal');
  assert.deepEqual(fixture.calls.find((c) => c.path === '/api/ui/reveal').body, { side: 'recv', name: '', type: '' });
});

test('a text item keeps its line breaks and copies the whole file', async () => {
  const text = '第一段 <script>x</script>\n\n第二段\n  缩进的一行';
  fixture.receiveUpload('note.txt', Buffer.from(text));
  await openDetail();
  assert.equal(await page.textContent('pre.text'), text);
  assert.equal(await page.$$eval('#card script', (s) => s.length), 0);
  assert.equal(await page.textContent('#badge'), '刚刚收到文字');
  const d = new Date(fixture.received[0].mtime * 1000);
  const p = (n) => String(n).padStart(2, '0');
  assert.equal(await page.textContent('#time'), (d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes()));
  assert.deepEqual(await visibleButtons(), ['复制文字', '打开', '在文件夹中显示']);
  await page.click('#copyBtn');
  await page.waitForFunction(() => document.getElementById('copyBtn').textContent === '已复制');
  const call = fixture.calls.find((c) => c.path === '/api/ui/copy-text');
  assert.deepEqual(call.body, { name: fixture.received[0].name, type: 'text' });
  await page.waitForFunction(() => document.getElementById('copyBtn').textContent === '复制文字', null, { timeout: 4000 });
});

test('an image item shows its picture at most 210 px high', async () => {
  fixture.receiveUpload('tall.png', makePhoto(200, 600, 3));
  await openDetail();
  await page.waitForFunction(() => document.querySelector('.image img')?.complete);
  const box = await page.$eval('.image img', (i) => ({ h: i.getBoundingClientRect().height, nat: i.naturalHeight, src: i.getAttribute('src') }));
  assert.equal(box.nat, 600);
  assert.ok(box.h <= 210.5, 'height ' + box.h);
  assert.match(box.src, new RegExp('t=' + fixture.received[0].mtime + '$'));
  assert.match(box.src, /side=recv&.*type=image/);
  assert.equal(await page.textContent('#badge'), '刚刚收到图片');
  assert.deepEqual(await visibleButtons(), ['打开', '在文件夹中显示']);
});

test('a file item shows name and size; 3 GB reads with two decimals', async () => {
  fixture.receiveUpload('backup.tar', Buffer.from('x'));
  fixture.received[0].size = 3 * 1073741824;
  await openDetail();
  assert.equal(await page.textContent('.file .size'), '3.00 GB');
  assert.equal(await page.textContent('.file .name'), fixture.received[0].name);
  await page.click('#openBtn');
  await waitFor(() => fixture.calls.some((c) => c.path === '/api/ui/open'), 3000, 'open');
  assert.deepEqual(fixture.calls.find((c) => c.path === '/api/ui/open').body, { name: fixture.received[0].name, type: 'file' });
});

test('a newer item replaces the shown one through the poll', async () => {
  fixture.receiveUpload('one.txt', Buffer.from('first'));
  await openDetail();
  assert.equal(await page.textContent('pre.text'), 'first');
  fixture.receiveUpload('two.pdf', Buffer.from('x'));
  await page.waitForSelector('.file', { timeout: 7000 });
  assert.equal(await page.textContent('#badge'), '刚刚收到文件');
  assert.deepEqual(await visibleButtons(), ['打开', '在文件夹中显示']);
});

test('colours follow the system appearance without a reload', async () => {
  fixture.receiveUpload('one.txt', Buffer.from('first'));
  await openDetail('light');
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await bg(), 'rgb(244, 240, 233)');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await bg(), 'rgb(26, 25, 22)');
});
