'use strict';
// The main page in a real browser against the fixture server.

const { test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { launchBrowser, startFixture, waitFor, ARTIFACTS } = require('./lib');
const { makePhoto } = require('./png');
const { healthyDiagnostics, troubledDiagnostics } = require('./fixture-server');

let browser;
let fixture;
let base;
let page;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Every test gets its own fixture server, so its own origin and storage.
beforeEach(async () => {
  ({ fixture, base } = await startFixture());
});
afterEach(async () => {
  if (page) await page.close();
  page = null;
  await fixture.close();
});

async function openMain() {
  page = await browser.context.newPage();
  page.on('pageerror', (e) => { throw e; });
  await page.goto(base + '/ui');
  await page.waitForFunction(() => document.getElementById('brandMeta').textContent.includes('v4.0.1'));
  return page;
}

// Waits for a condition in the page while the server keeps announcing
// changes: a refresh event that reaches the page while a refresh is in flight
// is dropped by design.
async function untilShown(fn, arg, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      await page.waitForFunction(fn, arg, { timeout: 1000 });
      return;
    } catch (e) {
      if (Date.now() > deadline) throw e;
      fixture.notify();
    }
  }
}

function phoneUpload(name, body) {
  return fetch(base + '/upload', {
    method: 'POST',
    headers: { 'X-Filename': encodeURIComponent(name), 'X-Direction': 'phone' },
    body,
  }).then((r) => r.json());
}

function seedShared(n) {
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < n; i++) fixture.addShared({ name: 'doc' + i + '_20250101_12000' + i + '.pdf', text: 'x'.repeat(10 + i), mtime: now - 100 * (n - i) });
}

function callsTo(path) {
  return fixture.calls.filter((c) => c.path === path);
}

test('first render with empty folders', async () => {
  await openMain();
  assert.equal(await page.title(), '维托速递 · v4.0');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.equal(await page.textContent('#brandMeta'), 'Linux-工作站 · v4.0.1');
  assert.equal(await page.textContent('#recvList'), '没有匹配的内容。在手机点「发送」即可实时出现。');
  assert.equal(await page.textContent('#sentList'), '还没有要发的内容。拖文件进来，或按 Ctrl+V / 点「发文字」。');
  assert.equal(await page.textContent('#stripList'), '暂无文字或链接，手机复制或分享文字会自动出现在这里');
  assert.equal(await page.textContent('#stripCount'), '0');
  assert.equal(await page.textContent('#radarCount'), '1 台在线');
  assert.equal(await page.textContent('#selfName'), 'Linux-工作站');
  assert.equal(await page.textContent('#addrText'), 'http://192.168.31.20:8899');
  assert.equal(await page.getAttribute('#qrImg', 'src'), '/api/ui/qr?t=' + encodeURIComponent('http://192.168.31.20:8899'));
  assert.equal(await page.isVisible('#bellBadge'), false);
  assert.equal(await page.textContent('#dropLine'), '拖拽文件到这里，或 Ctrl+V 发往共享区（广播）');
  assert.equal(await page.textContent('#hintLine'), '维托速递已在运行，手机可自动发现此电脑');
  assert.equal(await page.textContent('#footer'), '维托速递已在运行，手机可自动发现此电脑 · 局域网直连，不经云端');
  assert.equal(await page.textContent('#storageText'), '0 B / 512.0 GB');
  assert.equal(await page.textContent('#updateLabel'), '检查更新（当前 v4.0.1）');
  assert.equal(await page.getAttribute('#themeBtn', 'title'), '切换暗色模式 (Ctrl+Shift+D)');
  await page.click('#bellBtn');
  assert.equal(await page.textContent('#notifPanel'), '暂无新接收');
});

test('an upload from a phone appears through the event stream, with banner and bell badge', async () => {
  await openMain();
  await page.evaluate(() => { window.__sameDocument = true; });
  await phoneUpload('report.pdf', 'pdf bytes');
  await page.waitForSelector('#recvList .gcard[data-name^="report_"]');
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'no reload');
  await untilShown(() => document.getElementById('banner')?.textContent === '收到文件：report.pdf');
  assert.equal(await page.textContent('#bellBadge'), '1');

  // The next item must be newer by the clock's whole seconds, or the two
  // tie and either may count as the newest.
  await waitFor(() => Math.floor(Date.now() / 1000) > fixture.received[0].mtime, 3000, 'a later second');
  await phoneUpload('note.txt', '<b>明天</b>   见\n不见不散');
  await untilShown(() => document.getElementById('banner').textContent === '收到文字：「<b>明天</b> 见 不见不散」');
  assert.equal(await page.textContent('#bellBadge'), '2');
  assert.equal(await page.$$eval('#stripList b', (b) => b.length), 0, 'text is escaped, not markup');
  assert.match(await page.textContent('#stripList .tcard p'), /<b>明天<\/b>/);

  // Opening the bell acknowledges everything, across reloads too.
  await page.click('#bellBtn');
  assert.equal(await page.isVisible('#bellBadge'), false);
  assert.match(await page.textContent('#notifPanel'), /report\.pdf/);
  const ack = await page.evaluate(() => localStorage.getItem('velto_ack_mtime'));
  assert.equal(Number(ack), fixture.received[0].mtime);
  // While the panel is open, a newer item shows up in it as unread.
  await waitFor(() => Math.floor(Date.now() / 1000) > fixture.received[0].mtime, 3000, 'a later second');
  await phoneUpload('while-open.pdf', 'pdf');
  await untilShown(() => /新收到 1 项/.test(document.getElementById('notifPanel').textContent) &&
    /while-open\.pdf/.test(document.getElementById('notifPanel').textContent));
  assert.equal(await page.textContent('#bellBadge'), '1');
  await page.click('#bellBtn');
  assert.equal(await page.isVisible('#notifPanel'), false);
  await page.click('#bellBtn');
  assert.equal(await page.isVisible('#bellBadge'), false);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('brandMeta').textContent.includes('v4.0.1'));
  assert.equal(await page.isVisible('#bellBadge'), false);

  // Twelve unread items read "9+".
  await page.evaluate(() => localStorage.setItem('velto_ack_mtime', '0'));
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < 10; i++) fixture.addReceived({ name: 'p' + i + '.jpg', type: 'image', bytes: Buffer.from('x'), mtime: now - 1000 - i });
  fixture.notify();
  await untilShown(() => document.getElementById('bellBadge').textContent === '9+');
});

test('received items: timestamp suffix, date groups, filter, search and list view', async () => {
  const now = Math.floor(Date.now() / 1000);
  fixture.addReceived({ name: 'photo_20250101_120000.jpg', type: 'image', bytes: makePhoto(64, 40, 1), mtime: now - 60 });
  fixture.addReceived({ name: '文字_20250101_120001.txt', type: 'text', text: '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十', mtime: now - 120 });
  fixture.addReceived({ name: 'old.zip', type: 'file', bytes: Buffer.alloc(2048), mtime: 1000 });
  await openMain();
  const names = await page.$$eval('#recvList .gname', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ['photo.jpg', '「一二三四五六七八九十一二三四五六七八九十一二三四五六…」', 'old.zip']);
  const groups = await page.$$eval('#recvList .group-h', (els) => els.map((e) => e.textContent));
  assert.deepEqual(groups, ['今天2 项', '更早1 项']);

  await page.click('[data-filter="image"]');
  assert.deepEqual(await page.$$eval('#recvList [data-name]', (els) => els.map((e) => e.dataset.name)), ['photo_20250101_120000.jpg']);
  await page.click('[data-filter="all"]');
  await page.fill('#searchBox', 'OLD');
  assert.deepEqual(await page.$$eval('#recvList [data-name]', (els) => els.map((e) => e.dataset.name)), ['old.zip']);
  await page.fill('#searchBox', '');
  await page.click('[data-view="list"]');
  assert.equal(await page.$$eval('#recvList .row', (els) => els.length), 3);
  assert.match(await page.textContent('#recvList .row[data-name="old.zip"] .meta'), /^2\.0 KB · /);

  // Clicking a row selects it; a refresh with an unchanged snapshot keeps it.
  await page.click('#recvList .row[data-name="old.zip"] .nm');
  assert.equal(await page.$$eval('#recvList .sel', (els) => els.map((e) => e.dataset.name).join()), 'old.zip');
  await page.click('#openSelBtn');
  await waitFor(() => callsTo('/api/ui/open').length === 1, 3000, 'open call');
  assert.deepEqual(callsTo('/api/ui/open')[0].body, { name: 'old.zip', type: 'file' });
});

test('an unchanged snapshot re-renders no list', async () => {
  seedShared(2);
  await openMain();
  const counts = () => page.evaluate(() => ({
    render: performance.getEntriesByName('velto:render').length,
    unchanged: performance.getEntriesByName('velto:refresh:unchanged').length,
  }));
  await page.waitForFunction(() => performance.getEntriesByName('velto:render').length >= 1);
  await waitFor(async () => !(await page.evaluate(() => document.hidden)) , 2000);
  const before = await counts();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await waitFor(async () => (await counts()).unchanged > before.unchanged, 5000, 'unchanged refresh');
  assert.equal((await counts()).render, before.render);
  // A change does re-render, but only the list it concerns: a new share
  // item leaves the received cards in place.
  fixture.addReceived({ name: 'kept.pdf', type: 'file', bytes: Buffer.from('x'), mtime: Math.floor(Date.now() / 1000) - 60 });
  fixture.notify();
  await untilShown(() => !!document.querySelector('#recvList .gcard[data-name="kept.pdf"]'));
  await page.evaluate(() => { document.querySelector('#recvList .gcard[data-name="kept.pdf"]').__marked = true; });
  const renders = (await counts()).render;
  fixture.addShared({ name: 'new_20250101_120000.txt', text: 'new' });
  fixture.notify();
  await untilShown(() => !!document.querySelector('#sentList [data-name="new_20250101_120000.txt"]'));
  assert.ok((await counts()).render > renders, 're-render after change');
  assert.equal(await page.evaluate(() => document.querySelector('#recvList .gcard[data-name="kept.pdf"]').__marked), true,
    'received list not rebuilt for a share change');
  // A received item does rebuild the received list.
  fixture.addReceived({ name: 'later.pdf', type: 'file', bytes: Buffer.from('y'), mtime: Math.floor(Date.now() / 1000) - 30 });
  fixture.notify();
  await untilShown(() => !!document.querySelector('#recvList .gcard[data-name="later.pdf"]'));
  assert.equal(await page.evaluate(() => document.querySelector('#recvList .gcard[data-name="kept.pdf"]').__marked), undefined);
});

test('chosen files upload with progress and land in the sent list', async () => {
  await openMain();
  fixture.uploadDelayMs = 600;
  await page.setInputFiles('#fileInput', [
    { name: '报告 2025.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(3 * 1048576, 1) },
    { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('second') },
  ]);
  await page.waitForSelector('#sentList .row[data-kind="up"] .bar');
  assert.match(await page.textContent('#sentList .row[data-kind="up"] .prog-text'), /^\d+%/);
  await page.waitForFunction(() => document.querySelectorAll('#sentList .row[data-kind]').length === 0 &&
    document.querySelectorAll('#sentList .row').length === 2);
  const rows = await page.$$eval('#sentList .row', (els) => els.map((e) => e.querySelector('.nm').textContent + '|' + e.querySelector('.pull').textContent));
  assert.deepEqual(rows.sort(), ['「second」|等待手机收取', '报告 2025.pdf|等待手机收取'].sort());
  assert.ok(fixture.topc.some((r) => r.name === '报告 2025.pdf' && r.size === 3 * 1048576), 'decoded name kept, full body');
});

test('a push the program runs shows its progress like an upload; the page\'s own upload is shown once', async () => {
  await openMain();
  const GiB = 1073741824;
  fixture.pushes = [{ id: 'p7', name: '视频 4K.mp4', sent: GiB, total: 4 * GiB, upload: '' }];
  fixture.notify();
  const progress = (want) => {
    const row = document.querySelector('#sentList .row[data-up="p7"]');
    return !!row && row.querySelector('.nm').textContent === '视频 4K.mp4' &&
      row.querySelector('.bar i').style.width === want + '%' && row.querySelector('.prog-text').textContent.startsWith(want + '%');
  };
  await untilShown(progress, 25);
  assert.match(await page.textContent('#sentList .row[data-up="p7"] .meta'), /^4\.0 GB · /);
  await new Promise((r) => setTimeout(r, 300));
  fixture.pushes[0].sent = 2 * GiB;
  fixture.notify();
  await untilShown(progress, 50);
  assert.match(await page.textContent('#sentList .row[data-up="p7"] .prog-text'), /^50% · \d+\.\d MB\/s$/);
  await page.screenshot({ path: path.join(ARTIFACTS, 'main-push-progress.png') });
  fixture.pushes = [];
  fixture.notify();
  await untilShown(() => !document.querySelector('#sentList .row[data-up="p7"]'));

  // The program lists the push that carries this page's upload: the upload row stands for it.
  fixture.pushOwnUploads = true;
  fixture.uploadDelayMs = 1500;
  await page.setInputFiles('#fileInput', [{ name: 'own.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(65536, 2) }]);
  await untilShown(() => page.snap.pushes.length === 1);
  assert.equal(fixture.pushes[0].upload.length > 0, true);
  assert.equal(await page.$$eval('#sentList .row[data-kind="up"]', (els) => els.length), 1);
  assert.equal(await page.$eval('#sentList .row[data-kind="up"]', (e) => e.dataset.up), await page.evaluate(() => page.uploads[0].id));
  await page.waitForFunction(() => document.querySelectorAll('#sentList .row[data-kind]').length === 0);
});

test('a failing upload is tried three times, then offers a retry', async () => {
  await openMain();
  fixture.failUploads = 3;
  await page.setInputFiles('#fileInput', [{ name: 'fail.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('abc') }]);
  await page.waitForSelector('#sentList .row.failed');
  assert.equal(fixture.uploadAttempts, 3);
  assert.equal(await page.textContent('#sentList .row.failed .prog-text'), '传输失败');
  assert.equal(await page.$$eval('#sentList .row.failed', (els) => els.length), 1);
  await page.click('#sentList .row.failed button:has-text("重试传输")');
  await page.waitForFunction(() => !document.querySelector('#sentList .row.failed') &&
    document.querySelector('#sentList .pull.wait'));
  assert.equal(fixture.uploadAttempts, 4);

  // With automatic retry off, one attempt only.
  await page.click('#retryToggle');
  assert.equal(await page.evaluate(() => localStorage.getItem('velto_auto_retry')), '0');
  fixture.failUploads = 5;
  await page.setInputFiles('#fileInput', [{ name: 'once.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('abc') }]);
  await page.waitForSelector('#sentList .row.failed');
  assert.equal(fixture.uploadAttempts, 5);

  // A checked failed row goes away with the batch delete, locally.
  await page.check('#sentList .row.failed input[type="checkbox"]');
  assert.equal(await page.textContent('#batchCount'), '已选 1 项');
  await page.click('#batchDeleteBtn');
  await page.waitForFunction(() => !document.querySelector('#sentList .row.failed'));
  assert.equal(callsTo('/api/ui/delete').length, 0);
});

test('a send the program refuses shows its reason; unpairing the chosen device goes back to broadcast', async () => {
  fixture.seedRealistic();
  await openMain();
  const far = 'wan:9f2c4be01d7a4c3e8b11d2f0aa6c5e77';
  await page.click('#radarNodes .node[data-ip="' + far + '"]');
  await page.waitForFunction(() => document.getElementById('modeBadge').textContent === '定向');
  const sentBefore = fixture.topc.length;

  // Answered 200 with ok false: a failure with the reason, where the progress was, and not sent again.
  fixture.sendRefusal = '公网中继单文件上限 80MB';
  await page.setInputFiles('#fileInput', [{ name: '太大的视频.mp4', mimeType: 'video/mp4', buffer: Buffer.alloc(200000, 7) }]);
  await page.waitForSelector('#sentList .row.failed');
  assert.equal(fixture.uploadAttempts, 1, 'a refusal is not retried on its own');
  assert.equal(await page.textContent('#sentList .row.failed .prog-text'), '传输失败：公网中继单文件上限 80MB');
  await page.waitForFunction(() => document.getElementById('hintLine').textContent === '发送失败: 公网中继单文件上限 80MB');
  assert.equal(fixture.topc.length, sentBefore);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.locator('#sentList .row.failed').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(ARTIFACTS, 'main-send-refused.png') });

  // The retry it offers sends it once the refusal is gone.
  fixture.sendRefusal = '';
  await page.click('#sentList .row.failed button:has-text("重试传输")');
  await page.waitForFunction(() => !document.querySelector('#sentList .row.failed') &&
    document.querySelector('#sentList .row .nm')?.textContent === '太大的视频.mp4');
  assert.equal(fixture.uploadAttempts, 2);

  // A refused text: the banner and the hint say so.
  fixture.sendRefusal = '中继发送失败: unknown bond';
  await page.click('#sendTextBtn');
  await page.fill('#textInput', '到了吗');
  await page.click('#textSendBtn');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '发送失败：中继发送失败: unknown bond');
  await page.waitForFunction(() => document.getElementById('hintLine').textContent === '发送失败: 中继发送失败: unknown bond');
  fixture.sendRefusal = '';

  await page.click('#bondList button:has-text("取消")');
  await page.waitForFunction(() => document.getElementById('modeBadge').textContent === '广播');
  assert.deepEqual(callsTo('/api/ui/unpair').pop().body, { bond_id: 'bd01' });
  assert.equal(await page.textContent('#dropLine'), '拖拽文件到这里，或 Ctrl+V 发往共享区（广播）');
  assert.equal(await page.$$eval('#radarNodes .node.target', (els) => els.length), 0);
});

test('text dialog sends with Ctrl+Enter and refuses blank text', async () => {
  await openMain();
  await page.click('#sendTextBtn');
  assert.equal(await page.isVisible('#textDialog'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'textInput');
  await page.fill('#textInput', '  \n   ');
  await page.click('#textSendBtn');
  assert.equal(await page.isVisible('#textDialog'), true);
  await page.keyboard.press('Control+Enter');
  assert.equal(await page.isVisible('#textDialog'), true);
  assert.equal(callsTo('/api/ui/share-text').length, 0);

  await page.fill('#textInput', '  晚上七点见  ');
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('#textDialog', { state: 'hidden' });
  await page.waitForFunction(() => document.querySelector('#sentList .nm')?.textContent === '「晚上七点见」');
  assert.equal(fixture.topc[0].bytes.toString(), '晚上七点见');
  assert.equal(await page.textContent('#hintLine'), '已广播：「晚上七点见」。手机打开「接收」即可看到');

  // Ctrl+N opens it again, emptied; Esc closes it without sending.
  await page.keyboard.press('Control+n');
  assert.equal(await page.isVisible('#textDialog'), true);
  assert.equal(await page.inputValue('#textInput'), '');
  await page.fill('#textInput', 'draft');
  // A stray click beside the dialog keeps it and the draft.
  await page.mouse.click(5, 5);
  assert.equal(await page.isVisible('#textDialog'), true);
  assert.equal(await page.inputValue('#textInput'), 'draft');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#textDialog'), false);
  assert.equal(callsTo('/api/ui/share-text').length, 1);
});

test('choosing a device on the radar and going back to broadcast', async () => {
  fixture.seedRealistic();
  await openMain();
  const nodes = await page.$$eval('#radarNodes .node', (els) => els.map((e) => ({
    ip: e.dataset.ip, label: e.querySelector('.node-label').textContent, left: e.style.left, top: e.style.top, cls: e.className,
  })));
  assert.equal(nodes.length, 3);
  assert.deepEqual([parseFloat(nodes[0].left), parseFloat(nodes[0].top)], [50, 9], 'first device straight above the centre');
  assert.equal(nodes[1].label, '书房 iMac', 'the veltosend- prefix is dropped');
  assert.match(nodes[2].cls, /\bwan\b/);

  await page.click('#radarNodes .node[data-ip="192.168.31.45"]');
  await page.waitForFunction(() => document.getElementById('modeBadge').textContent === '定向');
  assert.deepEqual(callsTo('/api/ui/send-target').pop().body, { ip: '192.168.31.45', name: '小米 14', kind: 'phone' });
  assert.equal(await page.textContent('#dropLine'), '拖入或 Ctrl+V 发往：小米 14');
  assert.match(await page.getAttribute('#radarNodes .node[data-ip="192.168.31.45"]', 'class'), /\btarget\b/);
  assert.equal(await page.textContent('#bcastLine'), '点击切回全员可取');

  await page.click('#bcastCard');
  await page.waitForFunction(() => document.getElementById('modeBadge').textContent === '广播');
  assert.deepEqual(callsTo('/api/ui/send-target').pop().body, { ip: 'broadcast', name: '共享区（广播）', kind: 'broadcast' });
  assert.equal(await page.textContent('#dropLine'), '拖拽文件到这里，或 Ctrl+V 发往共享区（广播）');
  assert.equal(await page.textContent('#bcastLine'), '当前发送目标 · 所有人可取');
  assert.equal(await page.$$eval('#radarNodes .node.target', (els) => els.length), 0);

  // Four devices sit at the top, right, bottom and left.
  fixture.devices.push({ name: 'pad', ip: '192.168.31.77', kind: 'phone', online: false });
  fixture.notify();
  await page.waitForFunction(() => document.querySelectorAll('#radarNodes .node').length === 4);
  const spots = await page.$$eval('#radarNodes .node', (els) => els.map((e) => [Math.round(parseFloat(e.style.left)), Math.round(parseFloat(e.style.top))]));
  assert.deepEqual(spots, [[50, 9], [91, 50], [50, 91], [9, 50]]);
  assert.match(await page.getAttribute('#radarNodes .node[data-ip="192.168.31.77"]', 'class'), /\boffline\b/);
  assert.equal(await page.textContent('#radarCount'), '5 台在线');
});

test('renaming the chosen device stores an alias', async () => {
  fixture.seedRealistic();
  await openMain();
  await page.click('#radarNodes .node[data-ip="192.168.31.45"]');
  await page.waitForSelector('#targetRow:not([hidden])');
  page.once('dialog', (d) => d.accept('客厅手机'));
  await page.click('#renameBtn');
  await page.waitForFunction(() => document.querySelector('#radarNodes .node[data-ip="192.168.31.45"] .node-label').textContent === '客厅手机');
  assert.deepEqual(callsTo('/api/ui/alias').pop().body, { ip: '192.168.31.45', name: '客厅手机' });
});

test('deleting sent items with the batch bar, the Delete key and the newest button', async () => {
  seedShared(4);
  await openMain();
  const sentNames = () => page.$$eval('#sentList .row', (els) => els.map((e) => e.dataset.name));
  assert.equal((await sentNames()).length, 4);
  await page.check('#sentList .row[data-name="doc0_20250101_120000.pdf"] input');
  await page.check('#sentList .row[data-name="doc1_20250101_120001.pdf"] input');
  assert.equal(await page.isVisible('#batchBar'), true);
  assert.equal(await page.textContent('#batchCount'), '已选 2 项');
  await page.click('#batchDeleteBtn');
  await page.waitForFunction(() => document.querySelectorAll('#sentList .row').length === 2);
  assert.deepEqual(callsTo('/api/ui/delete').pop().body, { side: 'topc', items: [
    { name: 'doc0_20250101_120000.pdf', type: 'file' }, { name: 'doc1_20250101_120001.pdf', type: 'file' }] });
  assert.equal(await page.isVisible('#batchBar'), false);

  // Backspace while typing in the search box deletes characters only.
  await page.check('#sentList .row[data-name="doc2_20250101_120002.pdf"] input');
  await page.fill('#searchBox', 'do');
  await page.press('#searchBox', 'Backspace');
  assert.equal(await page.inputValue('#searchBox'), 'd');
  assert.equal(callsTo('/api/ui/delete').length, 1);
  await page.fill('#searchBox', '');

  // Delete outside a text field deletes the checked items.
  await page.click('#sent h2');
  await page.keyboard.press('Delete');
  await page.waitForFunction(() => document.querySelectorAll('#sentList .row').length === 1);
  assert.deepEqual(await sentNames(), ['doc3_20250101_120003.pdf']);

  // Nothing checked: the button deletes the newest; with an empty area, nothing.
  await page.click('#deleteSentBtn');
  await page.waitForFunction(() => document.querySelectorAll('#sentList .row').length === 0);
  const before = callsTo('/api/ui/delete').length;
  await page.click('#deleteSentBtn');
  assert.equal(callsTo('/api/ui/delete').length, before);

  // Esc unchecks all.
  seedShared(1);
  fixture.notify();
  await page.waitForSelector('#sentList .row input');
  await page.check('#sentList .row input');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#batchBar'), false);
  assert.equal(await page.isChecked('#sentList .row input'), false);
});

test('settings toggles settle on the stored values', async () => {
  await openMain();
  assert.equal(await page.isChecked('#clipToggle'), true);
  await page.click('#clipToggle');
  await waitFor(() => fixture.clipSync === false, 3000, 'clip_sync stored');
  await page.waitForFunction(() => document.getElementById('clipLabel').textContent === '剪贴板同步已关闭');
  assert.equal(await page.isChecked('#clipToggle'), false);
  assert.deepEqual(callsTo('/api/ui/prefs').pop().body, { clip_sync: false });

  await page.click('#cleanupToggle');
  await waitFor(() => fixture.autoCleanup === true, 3000, 'auto_cleanup stored');
  await page.click('#notifyToggle');
  await waitFor(() => fixture.notifyPopup === false, 3000, 'notify_popup stored');

  // A refused change flips back to what is stored.
  fixture.autostartFails = true;
  await page.click('#autostartToggle');
  await waitFor(() => callsTo('/api/ui/autostart').length === 1, 3000, 'autostart call');
  await page.waitForFunction(() => document.getElementById('autostartToggle').checked === false);
  fixture.autostartFails = false;
  await page.click('#autostartToggle');
  await page.waitForFunction(() => document.getElementById('hintLine').textContent === '已开启开机自启动');
  assert.equal(await page.isChecked('#autostartToggle'), true);

  // A change the program's file missed holds until it restarts: the banner says so.
  fixture.saveError = 'No space left on device';
  await page.click('#notifyToggle');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '设置未能保存: No space left on device');
  assert.equal(await page.isChecked('#notifyToggle'), true);
  fixture.saveError = '';

  // A change made elsewhere shows up too.
  fixture.clipSync = true;
  fixture.notify();
  await page.waitForFunction(() => document.getElementById('clipToggle').checked === true);

  // Circle name through a prompt; blank answers change nothing.
  page.once('dialog', (d) => d.accept('   '));
  await page.click('#circleBtn');
  page.once('dialog', (d) => { assert.equal(d.message(), '共享圈名称'); assert.equal(d.defaultValue(), '局域网设备'); d.accept(' 我家 '); });
  await page.click('#circleBtn');
  await page.waitForFunction(() => document.getElementById('circleName').textContent === '我家');
  assert.equal(callsTo('/api/ui/prefs').filter((c) => 'circle_name' in c.body).length, 1);

  // The panel header folds the body and stores it.
  await page.click('#settingsHead');
  assert.equal(await page.isVisible('#settingsBody'), false);
  await waitFor(() => fixture.settingsOpen === false, 3000, 'settings_open stored');
  await page.reload();
  await page.waitForFunction(() => document.getElementById('brandMeta').textContent.includes('v4.0.1'));
  assert.equal(await page.isVisible('#settingsBody'), false);
  await page.click('.nav-btn[data-nav="settings"]');
  assert.equal(await page.isVisible('#settingsBody'), true);
  await waitFor(() => fixture.settingsOpen === true, 3000, 'settings_open stored');
});

test('pairing box: start, errors, join and unpair', async () => {
  await openMain();
  assert.equal(await page.isVisible('#pairBox'), false);
  assert.equal(await page.isVisible('#bondList'), false, 'bonds live in the hidden box');
  assert.equal(await page.textContent('#bondList'), '还没有公网配对设备');

  fixture.pairFails = true;
  const failed = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
  await page.click('#pairStartBtn');
  assert.equal(await failed, 'relay unreachable');
  assert.equal(await page.isVisible('#pairBox'), false);

  fixture.pairFails = false;
  await page.click('#pairStartBtn');
  await page.waitForSelector('#pairBox:not([hidden])');
  const code = fixture.pair.code;
  assert.equal(await page.textContent('#pairCode'), code);
  assert.equal(await page.getAttribute('#pairQr', 'src'), '/api/ui/pair-qr?c=' + code);
  await page.waitForFunction(() => / 秒 · 绿=内网 橙=公网$/.test(document.getElementById('pairHint').textContent));
  assert.match(await page.textContent('#pairHint'), /^剩余约 (29\d|300) 秒 · 绿=内网 橙=公网$/);
  assert.equal(await page.evaluate(() => document.getElementById('pairQr').naturalWidth), 256);

  const tooShort = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
  await page.fill('#pairInput', '12');
  await page.click('#pairJoinBtn');
  assert.equal(await tooShort, '请输入 4–8 位配对短码');
  assert.equal(await page.getAttribute('#pairInput', 'maxlength'), '8');

  await page.fill('#pairInput', ' AB12CD ');
  await page.click('#pairJoinBtn');
  await page.waitForFunction(() => document.getElementById('bondList').textContent.includes('远方的笔记本（已保存）'));
  assert.deepEqual(callsTo('/api/ui/pair-join').pop().body, { code: 'AB12CD' });
  assert.equal(await page.inputValue('#pairInput'), '');

  await page.click('#bondList button:has-text("取消")');
  await page.waitForFunction(() => document.getElementById('bondList').textContent === '还没有公网配对设备');
  assert.deepEqual(callsTo('/api/ui/unpair').pop().body, { bond_id: 'bAB12CD' });

  // The code expired: the box keeps what it shows.
  fixture.pair.code = '';
  fixture.notify();
  await page.waitForFunction(() => document.getElementById('hintLine').textContent.length > 0);
  assert.equal(await page.isVisible('#pairBox'), true);
});

test('an item from a paired device that could not be stored is listed with its reason until deleted', async () => {
  fixture.pair.failed = [{ id: 'it-1', name: '报告.pdf', from: '远方的手机', error: 'rename file/报告.pdf: No space left on device' }];
  await openMain();
  await page.click('.nav-btn[data-nav="settings"]');
  await page.waitForSelector('#arrivalFailedList:not([hidden])');
  await page.locator('#arrivalFailedList').scrollIntoViewIfNeeded();
  assert.equal(await page.isVisible('#pairBox'), false, 'shown without the pairing box');
  assert.equal(await page.textContent('#arrivalFailedList .bond span'),
    '报告.pdf · 来自 远方的手机 · 接收失败：rename file/报告.pdf: No space left on device');
  await page.screenshot({ path: path.join(ARTIFACTS, 'relay-failed-arrival.png') });
  await page.click('#arrivalFailedList button:has-text("删除")');
  await page.waitForSelector('#arrivalFailedList', { state: 'hidden' });
  assert.deepEqual(callsTo('/api/ui/relay-drop').pop().body, { id: 'it-1' });
});

test('paired devices: this computer\'s fingerprint, the pairing\'s safety code, 未加密 marks and the refusal setting', async () => {
  fixture.pair.bonds = [
    { bond_id: 'b1', peer_id: 'p1', peer_name: '远方的笔记本', peer_kind: 'desktop', encrypted: true, fingerprint: 'AB12 CD34 EF56 0718 293A' },
    { bond_id: 'b2', peer_id: 'p2', peer_name: '旧手机', peer_kind: 'phone', encrypted: false },
  ];
  fixture.pair.safety = { device: '远方的笔记本', code: '042913' };
  fixture.devices = [
    { name: '远方的笔记本', ip: 'wan:p1', kind: 'desktop', path: 'wan', device_id: 'p1', bond_id: 'b1' },
    { name: '旧手机', ip: 'wan:p2', kind: 'phone', path: 'wan', device_id: 'p2', bond_id: 'b2', unencrypted: true },
  ];
  await openMain();
  // The radar marks the one whose items go in plain, and so does the send row once it is chosen.
  await page.waitForSelector('.node[data-ip="wan:p2"] .node-plain');
  assert.equal(await page.textContent('.node[data-ip="wan:p2"] .node-plain'), '未加密');
  assert.equal(await page.locator('.node[data-ip="wan:p1"] .node-plain').count(), 0);
  await page.click('.node[data-ip="wan:p2"]');
  await page.waitForFunction(() => /· 未加密$/.test(document.getElementById('targetName').textContent));
  await page.click('.node[data-ip="wan:p1"]');
  await page.waitForFunction(() => !/未加密/.test(document.getElementById('targetName').textContent));

  await page.click('.nav-btn[data-nav="settings"]');
  assert.equal(await page.textContent('#deviceFingerprint'), '3F7A 91C2 0B4E 77D1 A05C');
  await page.waitForSelector('#pairSafety:not([hidden])');
  assert.equal(await page.textContent('#pairSafety'),
    '与「远方的笔记本」的安全码：042913 · 请核对两台设备上显示的安全码是否一致，不一致请取消配对');
  await page.locator('#pairSafety').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(ARTIFACTS, 'relay-safety-code.png') });
  fixture.pair.safety = null;
  fixture.notify();
  await page.waitForSelector('#pairSafety', { state: 'hidden' });

  assert.equal(await page.isChecked('#refuseUnencryptedToggle'), false);
  await page.click('#refuseUnencryptedToggle');
  await waitFor(() => fixture.refuseUnencrypted === true, 3000, 'refuse_unencrypted stored');
  assert.deepEqual(callsTo('/api/ui/prefs').pop().body, { refuse_unencrypted: true });

  // The bond list (in the pairing box) marks the plain bond too.
  await page.click('#pairStartBtn');
  await page.waitForSelector('#pairBox:not([hidden])');
  assert.equal(await page.locator('#bondList .plain-badge').count(), 1);
  assert.equal(await page.getAttribute('#bondList .bond span[title]', 'title'), '对方设备指纹 AB12 CD34 EF56 0718 293A');
});

test('a LAN desktop\'s key is confirmed once, by its fingerprint, before it is chosen', async () => {
  fixture.devices = [
    { name: '书房', ip: '192.168.31.42', kind: 'desktop', os: 'Linux', pushable: true, fingerprint: '8091 9443 091B DD73 0BB4' },
    { name: '客厅', ip: '192.168.31.43', kind: 'desktop', os: 'Linux', pushable: true, fingerprint: '1111 2222 3333 4444 5555', key_changed: true },
  ];
  await openMain();
  await page.waitForSelector('.node[data-ip="192.168.31.42"]');
  // Declined: nothing is trusted, nothing chosen.
  let asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.dismiss(); }));
  await page.click('.node[data-ip="192.168.31.42"]');
  assert.equal(await asked, '首次向「书房」发送\n对方设备指纹：8091 9443 091B DD73 0BB4\n请在对方电脑「设置 → 本机设备指纹」核对，一致再确定。');
  assert.equal(callsTo('/api/ui/trust-key').length, 0);
  assert.equal(callsTo('/api/ui/send-target').length, 0);
  // Accepted: the key is trusted, then the desktop chosen, and it shows as verified.
  asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
  await page.click('.node[data-ip="192.168.31.42"]');
  await asked;
  await waitFor(() => callsTo('/api/ui/send-target').length === 1, 3000, 'the target set');
  assert.deepEqual(callsTo('/api/ui/trust-key').pop().body, { ip: '192.168.31.42', fingerprint: '8091 9443 091B DD73 0BB4' });
  await page.waitForSelector('.node[data-ip="192.168.31.42"] .node-verified');
  assert.equal(await page.textContent('.node[data-ip="192.168.31.42"] .node-verified'), '已验证');
  // Chosen again: not asked again.
  await page.click('.node[data-ip="192.168.31.42"]');
  await waitFor(() => callsTo('/api/ui/send-target').length === 2, 3000, 'chosen again');
  assert.equal(callsTo('/api/ui/trust-key').length, 1);
  // A desktop whose key changed says so on the radar and in the question.
  assert.equal(await page.textContent('.node[data-ip="192.168.31.43"] .node-plain'), '密钥已变');
  await page.screenshot({ path: path.join(ARTIFACTS, 'lan-key-confirm.png') });
  // Paired through the relay with the same key: the question says so.
  fixture.pair.bonds = [{ bond_id: 'b9', peer_id: 'p9', peer_name: '客厅电脑', peer_kind: 'desktop', encrypted: true,
    fingerprint: '1111 2222 3333 4444 5555' }];
  fixture.notify();
  await untilShown(() => document.getElementById('bondList').textContent.includes('客厅电脑'));
  asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.dismiss(); }));
  await page.click('.node[data-ip="192.168.31.43"]');
  assert.match(await asked, /^「客厅」的设备密钥已改变\n新的设备指纹：1111 2222 3333 4444 5555\n.*\n这是与本机公网配对的「客厅电脑」的密钥（配对时已核对安全码）。$/);
});

test('relay address: the stored one is shown, a refused one stays for correcting, empty is the default', async () => {
  fixture.relayUrl = 'https://relay.home.example';
  await openMain();
  assert.equal(await page.inputValue('#relayInput'), 'https://relay.home.example');
  assert.equal(await page.textContent('#relayNote'), '正在使用 https://relay.home.example');

  // Refused: the program's words in the banner, the field marked, the text
  // kept for correcting, also across a refresh once the field lost focus.
  fixture.relayError = '中继地址无效：需以 https:// 或 http:// 开头';
  await page.fill('#relayInput', 'relay.office.example');
  await page.click('#relaySaveBtn');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '中继地址无效：需以 https:// 或 http:// 开头');
  assert.equal(await page.getAttribute('#relayInput', 'aria-invalid'), 'true');
  await page.evaluate(() => document.activeElement.blur());
  fixture.setHint('另一处的变化');
  await untilShown(() => document.getElementById('hintLine').textContent === '另一处的变化');
  assert.equal(await page.inputValue('#relayInput'), 'relay.office.example');
  assert.equal(fixture.relayUrl, 'https://relay.home.example');

  // Typing again clears the mark; Enter saves what was typed.
  fixture.relayError = '';
  await page.fill('#relayInput', ' https://relay.office.example/ ');
  assert.equal(await page.getAttribute('#relayInput', 'aria-invalid'), null);
  await page.press('#relayInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '中继地址已保存');
  assert.deepEqual(callsTo('/api/ui/relay-url').pop().body, { relay_url: ' https://relay.office.example/ ' });
  assert.equal(await page.inputValue('#relayInput'), 'https://relay.office.example');
  await untilShown(() => document.getElementById('relayNote').textContent === '正在使用 https://relay.office.example');

  // Empty goes back to the built-in relay.
  await page.fill('#relayInput', '');
  await page.click('#relaySaveBtn');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '已恢复内置中继');
  await untilShown(() => document.getElementById('relayNote').textContent === '正在使用 https://relay.veltosend.example');
  assert.equal(fixture.relayUrl, '');
  assert.equal(await page.inputValue('#relayInput'), '');
});

test('other host names: the stored ones are shown, saving sends the list, a refused one stays for correcting', async () => {
  fixture.hostNames = ['desk.lan'];
  await openMain();
  assert.equal(await page.textContent('#hostNamesRow .set-label'), '其他主机名');
  assert.equal(await page.inputValue('#hostNamesInput'), 'desk.lan');

  // Refused: the program's sentence in the banner, the field marked, the
  // text kept across a refresh.
  fixture.hostNamesError = '「http://desk」不是有效的主机名或 IP 地址';
  await page.fill('#hostNamesInput', 'http://desk');
  await page.click('#hostNamesSaveBtn');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '「http://desk」不是有效的主机名或 IP 地址');
  assert.equal(await page.getAttribute('#hostNamesInput', 'aria-invalid'), 'true');
  await page.evaluate(() => document.activeElement.blur());
  fixture.setHint('另一处的变化');
  await untilShown(() => document.getElementById('hintLine').textContent === '另一处的变化');
  assert.equal(await page.inputValue('#hostNamesInput'), 'http://desk');
  assert.deepEqual(fixture.hostNames, ['desk.lan']);

  // Commas (also the Chinese ones) and spaces separate the names; Enter saves.
  fixture.hostNamesError = '';
  await page.fill('#hostNamesInput', ' Desk.LAN，nas-pc  media.home, ');
  assert.equal(await page.getAttribute('#hostNamesInput', 'aria-invalid'), null);
  await page.press('#hostNamesInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '主机名已保存');
  assert.deepEqual(callsTo('/api/ui/prefs').pop().body, { host_names: ['Desk.LAN', 'nas-pc', 'media.home'] });
  assert.equal(await page.inputValue('#hostNamesInput'), 'desk.lan, nas-pc, media.home');

  // Empty removes them all.
  await page.fill('#hostNamesInput', '');
  await page.click('#hostNamesSaveBtn');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '已清除其他主机名');
  assert.deepEqual(fixture.hostNames, []);
  await page.locator('#hostNamesRow').scrollIntoViewIfNeeded();
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, 'main-host-names.png') });
});

test('an upload the computer does not admit says why, once', async () => {
  await openMain();
  fixture.sendForbidden = 'local_only';
  await page.setInputFiles('#fileInput', [{ name: 'lan.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
  await page.waitForSelector('#sentList .row.failed');
  assert.equal(fixture.uploadAttempts, 1, 'a refusal is not retried on its own');
  assert.equal(await page.textContent('#sentList .row.failed .prog-text'), '传输失败：这台电脑只允许在本机发送');
  assert.equal(fixture.topc.length, 0);
});

test('remote mode hides every local-only element', async () => {
  fixture.isLocal = false;
  fixture.seedRealistic();
  await openMain();
  await page.waitForFunction(() => document.documentElement.classList.contains('remote'));
  const visible = await page.$$eval('.local-only', (els) => els.filter((e) => e.offsetParent !== null || e.getClientRects().length > 0).length);
  const total = await page.$$eval('.local-only', (els) => els.length);
  assert.ok(total >= 12, 'local-only elements are marked (' + total + ')');
  assert.equal(visible, 0);
  // Each named control is among them.
  for (const sel of ['#addrPill', '#openRecvBtn', '#copyLastBtn', '#openSelBtn', '#revealSelBtn', '#revealSentBtn',
    '#pickRecvDirBtn', '#autostartToggle', '#notifyToggle', '#checkUpdateBtn', '.keys', '.gfile [data-act="reveal"]',
    '#relayInput', '#hostNamesInput']) {
    assert.equal(await page.isVisible(sel), false, sel + ' hidden');
  }

  // The pickers are the browser's own here.
  const chooser = page.waitForEvent('filechooser');
  await page.click('#pickImagesBtn');
  const fc = await chooser;
  assert.equal(fc.isMultiple(), true);
  assert.equal(callsTo('/api/ui/pick-images').length, 0);
  await fc.setFiles([{ name: 'from-lan.png', mimeType: 'image/png', buffer: makePhoto(32, 20, 2) }]);
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#sentList .row:not([data-kind]) .nm')).some((e) => e.textContent === 'from-lan.png'));
});

// What a narrow window must not do, measured in the page: scroll sideways,
// put a control of the quick bar, the inbox toolbar or the sent header past
// an edge or cut its label, offer a phone a small tap target, make a grid
// column narrower than 195 px while one of 195 px fits, or break a meta line
// of the received items anywhere but between its " · " parts, leaving a line
// that starts or ends with "·" or a time split over two lines.
function layoutProblems(minTap) {
  const problems = [];
  const vw = window.innerWidth;
  const shown = (el) => el.getClientRects().length > 0;
  const label = (el) => (el.id ? '#' + el.id : '') + ' "' + el.textContent.trim() + '"';
  if (document.documentElement.scrollWidth > vw) problems.push('the page is ' + document.documentElement.scrollWidth + ' px wide');
  const controls = document.querySelectorAll('.quickbar .dropzone, .quickbar button, #inbox .toolbar button, #inbox .toolbar .search, #sent .card-h button');
  for (const el of controls) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.left < 0 || r.right > vw) problems.push(label(el) + ' reaches ' + Math.round(r.left) + '..' + Math.round(r.right));
    if (el.scrollWidth > el.clientWidth) problems.push(label(el) + ' cuts its label');
    if (r.height < minTap) problems.push(label(el) + ' is ' + r.height + ' px tall');
  }
  for (const g of document.querySelectorAll('#recvList .gallery')) {
    const narrowest = Math.min(...getComputedStyle(g).gridTemplateColumns.split(' ').map(parseFloat));
    if (narrowest < Math.min(195, g.clientWidth) - 0.5) problems.push('a grid column of ' + narrowest + ' px in ' + g.clientWidth + ' px');
  }
  let metas = 0;
  for (const meta of document.querySelectorAll('#recvList .meta')) {
    if (!shown(meta)) continue;
    metas++;
    const what = meta.closest('[data-name]').dataset.name;
    if (meta.scrollWidth > meta.clientWidth) problems.push(what + ': meta line cut off');
    const parts = meta.textContent.split('·').map((p) => p.replace(/\s+/g, ''));
    // Visible characters by line; a character outside the box is clipped.
    const box = meta.getBoundingClientRect();
    const lines = [];
    const walker = document.createTreeWalker(meta, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.data.length; i++) {
        if (/\s/.test(n.data[i])) continue;
        const range = document.createRange();
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        const r = range.getBoundingClientRect();
        if (!r.width || r.left < box.left - 0.5 || r.right > box.right + 0.5) continue;
        const mid = r.top + r.height / 2;
        let line = lines.find((l) => Math.abs(l.mid - mid) < 4);
        if (!line) lines.push(line = { mid, chars: [] });
        line.chars.push({ ch: n.data[i], x: r.left });
      }
    }
    for (const line of lines) {
      const text = line.chars.sort((a, b) => a.x - b.x).map((c) => c.ch).join('');
      if (/^·|·$/.test(text)) problems.push(what + ': a meta line reads "' + text + '"');
      else if (text.split('·').some((p) => !parts.includes(p))) problems.push(what + ': a meta line breaks inside a part: "' + text + '"');
    }
  }
  return { problems, metas };
}

// Phones at their common widths, a narrow window without the sidebar and the
// narrowest window with the sidebar and the text strip beside the grid.
const NARROW_LAYOUTS = [
  { width: 360, minTap: 32 },
  { width: 390, minTap: 32 },
  { width: 430, minTap: 32 },
  { width: 760, minTap: 0 },
  { width: 1020, minTap: 0 },
];

for (const mode of ['remote', 'local']) {
  test('the page fits phones and narrow windows (' + mode + ')', async () => {
    fixture.isLocal = mode === 'local';
    fixture.seedRealistic();
    const now = Math.floor(Date.now() / 1000);
    fixture.addReceived({ name: '文字_20250101_120000.txt', type: 'text', text: '会议纪要：'.repeat(2400), mtime: now - 5 });
    fixture.addReceived({ name: 'Krita-5.2_20250101_120000.appimage', bytes: Buffer.from('x'), size: 310000000, mtime: now - 6 });
    await openMain();
    await page.waitForFunction((remote) => document.documentElement.classList.contains('remote') === remote, mode === 'remote');
    await page.waitForSelector('#recvList .gcard');
    for (const { width, minTap } of NARROW_LAYOUTS) {
      await page.setViewportSize({ width, height: 860 });
      for (const view of ['grid', 'list']) {
        await page.click('#viewSeg [data-view="' + view + '"]');
        await page.waitForSelector(view === 'grid' ? '#recvList .gcard' : '#recvList .row');
        const found = await page.evaluate(layoutProblems, minTap);
        assert.deepEqual(found.problems, [], mode + ', ' + view + ' view at ' + width + ' px');
        assert.ok(found.metas > 0, 'meta lines checked in the ' + view + ' view at ' + width + ' px');
      }
    }
  });
}

test('local pickers go through the program', async () => {
  await openMain();
  await page.click('#pickFilesBtn');
  await waitFor(() => callsTo('/api/ui/pick-share').length === 1, 3000, 'pick-share');
  await page.click('#pickImagesBtn');
  await waitFor(() => callsTo('/api/ui/pick-images').length === 1, 3000, 'pick-images');
  await page.click('#openRecvBtn');
  await waitFor(() => callsTo('/api/ui/open-folder').length === 1, 3000, 'open-folder');
  await page.click('#addrPill');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '已复制本机地址');
});

test('dark theme persists across reloads; Ctrl+Shift+D switches back', async () => {
  await openMain();
  assert.equal(await page.getAttribute('html', 'data-theme'), null);
  await page.click('#themeBtn');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('velto_theme')), 'dark');
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, 'rgb(21, 20, 18)');
  await page.reload();
  // The head script applies it before the body is parsed.
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  await page.keyboard.press('Control+Shift+D');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.evaluate(() => localStorage.getItem('velto_theme')), 'light');
  // On this computer each switch is also written to the program's file.
  await waitFor(() => callsTo('/api/ui/prefs').length === 2, 5000, 'the two switches sent');
  assert.deepEqual(callsTo('/api/ui/prefs').map((c) => c.body), [{ theme: 'dark' }, { theme: 'light' }]);
});

test('a browser elsewhere keeps its theme to itself', async () => {
  fixture.isLocal = false;
  await openMain();
  await page.click('#themeBtn');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.click('#sendTextBtn');
  await page.waitForSelector('#textDialog:not([hidden])');
  assert.deepEqual(callsTo('/api/ui/prefs'), []);
});

test('item actions: image viewer, copying text, pasting files', async () => {
  const now = Math.floor(Date.now() / 1000);
  fixture.addReceived({ name: 'pic_20250101_120000.png', type: 'image', bytes: makePhoto(80, 50, 2), mtime: now - 30 });
  fixture.addReceived({ name: '文字_20250101_120001.txt', type: 'text', text: '取件码 7731', mtime: now - 60 });
  await openMain();

  await page.click('#recvList .gcard[data-name="pic_20250101_120000.png"] .thumb');
  await page.waitForSelector('#viewer:not([hidden])');
  assert.match(await page.getAttribute('#viewer img', 'src'), /^\/api\/ui\/preview\?side=recv&name=pic_20250101_120000\.png&type=image&t=\d+$/);
  assert.equal(await page.getAttribute('#viewer [data-viewer="save"]', 'download'), 'pic_20250101_120000.png');
  await page.waitForFunction(() => document.querySelector('#viewer img').naturalWidth === 80);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#viewer'), false);
  // A click anywhere but on its two actions closes it, the picture too.
  await page.click('#recvList .gcard[data-name="pic_20250101_120000.png"] .thumb');
  await page.waitForSelector('#viewer:not([hidden])');
  await page.click('#viewer img');
  assert.equal(await page.isVisible('#viewer'), false);
  assert.equal(await page.$$eval('#recvList .sel', (els) => els.map((e) => e.dataset.name).join()), 'pic_20250101_120000.png');

  await page.click('#recvList .gtext [data-act="copy-text"]');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '已复制文字');
  assert.deepEqual(callsTo('/api/ui/copy-text').pop().body, { name: '文字_20250101_120001.txt', type: 'text' });
  await page.waitForFunction(() => document.getElementById('clipTime').textContent !== '等待同步');

  const paste = (selector) => page.evaluate((sel) => {
    const dt = new DataTransfer();
    dt.items.add(new File(['pasted bytes'], 'clip.bin', { type: 'application/octet-stream' }));
    document.querySelector(sel).dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, selector);
  await paste('#searchBox');
  await paste('#sent h2');
  await page.waitForFunction(() => document.getElementById('banner').textContent === '正在发送粘贴的 1 项内容');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#sentList .row:not([data-kind]) .nm')).some((e) => e.textContent === 'clip.bin'));
  assert.equal(fixture.uploadAttempts, 1, 'the paste into the search box uploaded nothing');
});

test('a long history renders in chunks and every item is reachable', async () => {
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < 200; i++) fixture.addReceived({ name: 'f' + String(i).padStart(3, '0') + '.pdf', type: 'file', bytes: Buffer.from('x'), mtime: now - 60 - i });
  await openMain();
  const cards = () => page.$$eval('#recvList .gcard', (els) => els.length);
  assert.ok(await cards() < 200, 'not everything at once');
  await waitFor(async () => {
    await page.evaluate(() => window.scrollBy(0, 1500));
    return (await cards()) === 200;
  }, 10000, 'all chunks filled');
  const names = await page.$$eval('#recvList .gcard', (els) => els.map((e) => e.dataset.name));
  assert.equal(names[0], 'f000.pdf');
  assert.equal(names[199], 'f199.pdf');
});

// ---- "why is nothing found?"

async function diagLineShown() {
  return page.evaluate(() => {
    const l = document.getElementById('diagLine');
    return l.hidden ? '' : document.getElementById('diagText').textContent;
  });
}

test('a finding shows as one line in the device area and opens the panel of every path', async () => {
  fixture.seedRealistic();  // other devices are listed: the line is there for the finding
  fixture.diagnostics = troubledDiagnostics(fixture.ip);
  await openMain();
  await waitFor(diagLineShown, 8000, 'the diagnostics line');
  assert.equal(await diagLineShown(), '组播被拦截，信标收不到');
  assert.equal(await page.textContent('#diagOpen'), '查看原因');
  assert.ok(await page.evaluate(() => document.getElementById('radar').closest('.card').contains(document.getElementById('diagLine'))));

  await page.click('#diagOpen');
  await page.waitForSelector('#diagDialog:not([hidden]) .diag-row');
  const rows = await page.$$eval('#diagPaths .diag-row', (rs) => rs.map((r) =>
    [r.querySelector('b').textContent, r.dataset.level, r.querySelector('.diag-facts').textContent]));
  assert.deepEqual(rows.map((r) => r.slice(0, 2)),
    [['网络', 'ok'], ['mDNS', 'ok'], ['信标', 'bad'], ['扫描', 'warn'], ['传入连接', 'ok'], ['中继', 'bad']]);
  assert.equal(rows[0][2], 'wlp2s0 · 192.168.31.20');
  assert.equal(rows[1][2], '已广播为 veltosend-linux · 14 秒前搜索到 2 台');
  assert.equal(rows[2][2], '已发 412 次 · 收不到自己的组播 · 还没收到其他设备的信标');
  assert.equal(rows[3][2], '31 秒前探测 253 个地址，0 台应答');
  assert.equal(rows[5][2], 'https://relay.veltosend.example 失败：Could not resolve host: relay.veltosend.example（已 1 分钟）');
  const findings = await page.$$eval('#diagFindings .diag-finding', (fs) => fs.map((f) => [f.dataset.code, f.querySelector('b').textContent, f.querySelector('p').textContent]));
  assert.deepEqual(findings, fixture.diagnostics.findings.map((f) => [f.code, f.code === 'multicast_blocked' ? '组播被拦截，信标收不到' : '连不上中继服务器', f.text]));
  // Dots take the theme's colours: green, amber, red.
  const colours = await page.$$eval('#diagPaths .diag-dot', (ds) => ds.map((d) => getComputedStyle(d).backgroundColor));
  assert.equal(new Set(colours).size, 3);

  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#diagDialog'), false);

  // The program finds nothing wrong any more and devices are listed: the line goes.
  fixture.diagnostics = healthyDiagnostics(fixture.ip);
  await waitFor(async () => (await diagLineShown()) === '', 12000, 'the line to go');
});

test('with no finding, the line comes once the list has held only this computer for ten seconds', async () => {
  page = await browser.context.newPage();
  page.on('pageerror', (e) => { throw e; });
  await page.clock.install();
  await page.goto(base + '/ui');
  await waitFor(() => page.evaluate(() => typeof diag !== 'undefined' && diag.report !== null && diag.aloneSince > 0), 8000, 'the first report');
  const since = await page.evaluate(() => diag.aloneSince);
  await page.clock.pauseAt(since + 9000);
  assert.equal(await diagLineShown(), '');
  await page.clock.pauseAt(since + 10000);
  await waitFor(diagLineShown, 3000, 'the line');
  assert.equal(await diagLineShown(), '只找到了这台电脑');
  await page.click('#diagOpen');
  assert.match(await page.textContent('#diagFindings'), /各条发现途径都正常/);
  await page.keyboard.press('Escape');

  // A device shows up: the line goes, and a later lonely spell counts anew.
  fixture.devices = [{ name: '小米 14', ip: '192.168.31.45', kind: 'phone', os: 'android' }];
  fixture.notify();
  await waitFor(async () => (await diagLineShown()) === '', 5000, 'the line to go');
  fixture.devices = [];
  fixture.notify();
  await waitFor(() => page.evaluate(() => diag.aloneSince > 0), 5000, 'alone again');
  const again = await page.evaluate(() => diag.aloneSince);
  await page.clock.pauseAt(again + 9500);
  assert.equal(await diagLineShown(), '');
});

test('a browser elsewhere on the LAN neither asks for the diagnostics nor shows them', async () => {
  fixture.isLocal = false;
  fixture.diagnostics = troubledDiagnostics(fixture.ip);
  page = await browser.context.newPage();
  page.on('pageerror', (e) => { throw e; });
  const asked = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/ui/diagnostics') asked.push(r.url()); });
  await page.clock.install();
  await page.goto(base + '/ui');
  await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('remote')), 8000, 'remote mode');
  await page.clock.fastForward(30000);
  assert.equal(await diagLineShown(), '');
  assert.equal(await page.isVisible('#diagLine'), false);
  assert.deepEqual(asked, []);
});

// What scrolls under the sticky quick bar, seen at points across the band
// between the window's top and the bar: anything that is not the bar itself
// (or the page's background) showing there is content above the bar.
function contentAboveBar() {
  const bar = document.querySelector('.quickbar').getBoundingClientRect();
  const seen = [];
  for (let y = 0; y < Math.floor(bar.top); y += 2) {
    for (let x = bar.left + 2; x < bar.right - 2; x += 40) {
      const el = document.elementFromPoint(x, y);
      if (!el || el === document.documentElement || el === document.body || el.closest('.quickbar')) continue;
      seen.push(Math.round(x) + ',' + y + ' ' + el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + '.' + el.className);
    }
  }
  return { top: bar.top, seen: seen.slice(0, 5) };
}

// The banner against the controls it could hide: those of the quick bar
// always, and at the top of the page every control in the window.
function bannerOverlaps(all) {
  const b = document.getElementById('banner').getBoundingClientRect();
  const sel = all ? 'button, input, a[href], [role="button"], .search' : '.quickbar .dropzone, .quickbar button';
  const hit = [];
  for (const el of document.querySelectorAll(sel)) {
    if (el.closest('#banner') || !el.getClientRects().length) continue;
    const r = el.getBoundingClientRect();
    if (r.right <= b.left || r.left >= b.right || r.bottom <= b.top || r.top >= b.bottom) continue;
    hit.push((el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + el.className) + ' ' + JSON.stringify([r.left, r.top, r.right, r.bottom].map(Math.round)));
  }
  return { banner: [b.left, b.top, b.right, b.bottom].map(Math.round), hit };
}

for (const width of [1280, 390]) {
  test('the quick bar keeps what scrolls under it out of sight, and the arrival banner covers none of its controls (' + width + ' px)', async () => {
    fixture.isLocal = true;
    fixture.seedRealistic();
    await openMain();
    await page.setViewportSize({ width, height: 860 });
    await page.waitForSelector('#recvList .gcard');

    // Scrolled: nothing of the content shows above the bar.
    const to = await page.evaluate(() => document.querySelector('.workspace').offsetTop + 700);
    await page.evaluate((y) => window.scrollTo(0, y), to);
    await page.waitForFunction((y) => Math.abs(window.scrollY - y) < 1 && document.querySelector('.quickbar').getBoundingClientRect().top < 20, to);
    const band = await page.evaluate(contentAboveBar);
    assert.ok(band.top >= 1, 'the bar stops ' + band.top + ' px from the top');
    assert.deepEqual(band.seen, []);
    await page.screenshot({ path: path.join(ARTIFACTS, 'quickbar-scrolled-' + width + '.png'), clip: { x: 0, y: 0, width, height: 200 } });

    // An item arrives while scrolled, then again at the top of the page.
    await phoneUpload('arrived.pdf', 'pdf bytes');
    await untilShown(() => document.getElementById('banner')?.textContent === '收到文件：arrived.pdf' &&
      document.getElementById('banner').classList.contains('show'));
    const scrolled = await page.evaluate(bannerOverlaps, false);
    assert.deepEqual(scrolled.hit, [], 'banner at ' + scrolled.banner);
    await page.screenshot({ path: path.join(ARTIFACTS, 'banner-scrolled-' + width + '.png'), clip: { x: 0, y: 0, width, height: 240 } });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForFunction(() => window.scrollY === 0);
    const atTop = await page.evaluate(bannerOverlaps, true);
    assert.deepEqual(atTop.hit, [], 'banner at ' + atTop.banner);
    await page.screenshot({ path: path.join(ARTIFACTS, 'banner-top-' + width + '.png'), clip: { x: 0, y: 0, width, height: 320 } });
  });
}
