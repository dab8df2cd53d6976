'use strict';
// Both pages in a real browser against the real program ($VELTOSEND_BIN).
// Each test starts the program with a fresh HOME in a namespace of its own and
// chromium inside the same namespace (or, for remote mode, inside a second lab
// host that opens the page by its LAN address).

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { waitFor, drawWholePage, ARTIFACTS } = require('./lib');
const { startReal, launchBrowserIn, nsExec, phoneUpload, bulkPost, readConfig, binaryOrSkip } = require('./real-lib');
const { makePhoto } = require('./png');

// A refresh event that arrives while a refresh is in flight is dropped (the
// page then catches up on its 12 s timer), so waits for lists that several
// quick changes feed allow for one timer period.
const REFRESH_DEADLINE = 15000;

const SKIP = binaryOrSkip() ? false : 'VELTOSEND_BIN is not set to a built program';

let real = null;
let browser = null;
let page = null;

afterEach(async () => {
  if (page) await page.close().catch(() => {});
  if (browser) await browser.close();
  if (real) await real.stop();
  page = browser = real = null;
});

// The program on loopback, chromium next to it, the main page (or path) open;
// seed(real) runs before the page opens.
async function openReal(options, pagePath, seed) {
  real = await startReal(Object.assign({ prefix: 'vse2e' }, options));
  if (seed) await seed(real);
  const clientNs = real.clients.length ? real.clients[0].ns : real.ns;
  browser = await launchBrowserIn(clientNs);
  page = await browser.context.newPage();
  page.on('pageerror', (e) => { throw e; });
  await page.goto(real.base + (pagePath || '/ui'));
  if (!pagePath || pagePath === '/ui') {
    await page.waitForFunction(() => / · v\d/.test(document.getElementById('brandMeta').textContent));
  }
  return page;
}

// A received history written into the type folders before the program
// starts: n items, texts where isText(i), item i last changed at timeOf(i).
function writeHistory(r, n, isText, timeOf) {
  for (let i = 0; i < n; i++) {
    const text = isText(i);
    const dir = path.join(r.recv_dir, text ? 'text' : 'file');
    const name = (text ? '文字_' : 'old-') + i + '_20250101_' + (100000 + i) + (text ? '.txt' : '.pdf');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, name), text ? '旧文字 ' + i : 'x');
    fs.utimesSync(path.join(dir, name), timeOf(i), timeOf(i));
  }
}

function state() {
  return page.evaluate(() => fetch('/api/ui/state').then((r) => r.json()));
}

function countRequests(pathname) {
  const seen = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === pathname) seen.push(r); });
  return seen;
}

function topcDirFiles() {
  return page.evaluate(() => fetch('/api/ui/state').then((r) => r.json()).then((s) => s.topc.map((t) => t.name)));
}

test('first render with empty folders', { skip: SKIP }, async () => {
  await openReal();
  const s = await state();
  assert.equal(s.is_local, true);
  assert.deepEqual([s.received.length, s.topc.length], [0, 0]);
  assert.match(await page.title(), /^维托速递 · v\d+\.\d+$/);
  assert.equal(await page.textContent('#brandMeta'), s.name + ' · v' + s.version);
  assert.equal(await page.textContent('#recvList'), '没有匹配的内容。在手机点「发送」即可实时出现。');
  assert.equal(await page.textContent('#sentList'), '还没有要发的内容。拖文件进来，或按 Ctrl+V / 点「发文字」。');
  assert.equal(await page.textContent('#stripList'), '暂无文字或链接，手机复制或分享文字会自动出现在这里');
  assert.equal(await page.textContent('#stripCount'), '0');
  assert.equal(await page.textContent('#radarCount'), '1 台在线');
  assert.equal(await page.textContent('#selfName'), s.name);
  assert.equal(await page.textContent('#addrText'), s.url);
  assert.equal(await page.textContent('#recvDir'), real.recv_dir);
  assert.equal(await page.isVisible('#bellBadge'), false);
  assert.equal(await page.textContent('#hintLine'), s.hint);
  assert.match(await page.textContent('#storageText'), /^0 B \/ \d/);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('remote')), false);
  // The address QR is a real PNG from the program.
  await page.waitForFunction(() => document.getElementById('qrImg').complete);
  assert.ok(await page.evaluate(() => document.getElementById('qrImg').naturalWidth) > 0, 'QR image decodes');
});

test('a phone upload appears through the event stream, with banner and bell badge', { skip: SKIP }, async () => {
  await openReal();
  await page.evaluate(() => { window.__sameDocument = true; });
  const reply = await phoneUpload(real, 'report.pdf', 'pdf bytes from the phone');
  assert.equal(reply.ok, true);
  assert.match(reply.saved, /^report_\d{8}_\d{6}\.pdf$/);
  // Well inside the 12 s timer: the event stream carried it.
  await page.waitForSelector('#recvList .gcard[data-name="' + reply.saved + '"]', { timeout: 6000 });
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'no reload');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '收到文件：report.pdf', null, { timeout: 3000 });
  assert.equal(await page.textContent('#bellBadge'), '1');
  assert.ok(fs.existsSync(path.join(real.recv_dir, 'file', reply.saved)), 'stored under file/');

  const text = await phoneUpload(real, 'note.txt', '<b>明天</b>   见\n不见不散');
  assert.equal(text.type, 'text');
  await page.waitForFunction(() => document.getElementById('banner').textContent === '收到文字：「<b>明天</b> 见 不见不散」', null, { timeout: 6000 });
  assert.equal(await page.textContent('#bellBadge'), '2');
  assert.equal(await page.textContent('#stripCount'), '1');
  assert.equal(await page.$$eval('#stripList b', (b) => b.length), 0, 'text is escaped, not markup');

  const png = makePhoto(120, 80, 4);
  const image = await phoneUpload(real, 'IMG_0042.png', png);
  assert.equal(image.type, 'image');
  await page.waitForSelector('#recvList .gimg[data-name="' + image.saved + '"] img', { timeout: 6000 });
  await page.waitForFunction((n) => {
    const img = document.querySelector('#recvList [data-name="' + n + '"] img');
    return img && img.complete && img.naturalWidth === 120;
  }, image.saved, { timeout: 5000 });
  assert.equal(await page.textContent('#bellBadge'), '3');

  // Opening the bell acknowledges everything, across reloads too.
  await page.click('#bellBtn');
  assert.equal(await page.isVisible('#bellBadge'), false);
  await page.reload();
  await page.waitForFunction(() => / · v\d/.test(document.getElementById('brandMeta').textContent));
  assert.equal(await page.isVisible('#bellBadge'), false);
});

test('after the first snapshot the page asks only for changes; an unknown version gets the whole one', { skip: SKIP }, async () => {
  await openReal();
  const replies = [];
  page.on('response', async (r) => {
    const u = new URL(r.url());
    if (u.pathname !== '/api/ui/state' || !u.searchParams.has('since')) return;
    try { replies.push({ since: u.searchParams.get('since'), first: u.searchParams.get('first'), body: await r.json() }); } catch (e) { /* the page went on */ }
  });
  const seeded = await bulkPost(real, [
    { name: 'old-1.pdf', body: 'one', direction: 'phone' },
    { name: 'old-2.pdf', body: 'two', direction: 'phone' },
  ]);
  const card = (n) => '#recvList [data-name="' + n + '"]';
  for (const r of seeded) await page.waitForSelector(card(r.saved), { timeout: REFRESH_DEADLINE });
  const shown = () => page.$$eval('#recvList [data-name]', (els) => els.map((e) => e.dataset.name));
  const names = async () => (await state()).received.map((r) => r.name);

  // A new item comes as a row of its own beside runs of the rows the page has.
  const up = await phoneUpload(real, 'new.pdf', 'three');
  await page.waitForSelector(card(up.saved), { timeout: REFRESH_DEADLINE });
  const change = replies.find((x) => Array.isArray(x.body.received_ops) &&
    x.body.received_ops.some((op) => !Array.isArray(op) && op.name === up.saved));
  assert.ok(change, 'the upload arrived as a change: ' + JSON.stringify(replies.map((x) => x.body).slice(-3)));
  assert.equal(change.body.received, undefined);
  assert.ok(change.body.received_ops.some(Array.isArray), 'the older rows are kept, not sent again');
  assert.deepEqual(await shown(), await names());

  // A removed item disappears.
  const del = await page.evaluate((n) => fetch('/api/ui/delete', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ side: 'recv', items: [{ name: n, type: 'file' }] }),
  }).then((r) => r.json()), seeded[0].saved);
  assert.equal(del.count, 1);
  await page.waitForFunction((sel) => !document.querySelector(sel), card(seeded[0].saved), { timeout: REFRESH_DEADLINE });
  assert.deepEqual(await shown(), await names());

  // A version the program doesn't know: the whole snapshot, then changes again.
  await page.evaluate(() => { stateSync.tag = 'stale-1'; });
  const late = await phoneUpload(real, 'late.pdf', 'four');
  await page.waitForSelector(card(late.saved), { timeout: REFRESH_DEADLINE });
  const whole = replies.find((x) => x.since === 'stale-1');
  assert.ok(whole, 'the page asked with the stale version');
  assert.ok(Array.isArray(whole.body.received) && !('since' in whole.body), 'and got the whole snapshot');
  assert.deepEqual(await shown(), await names());
  const before = replies.length;
  const last = await phoneUpload(real, 'last.pdf', 'five');
  await page.waitForSelector(card(last.saved), { timeout: REFRESH_DEADLINE });
  assert.ok(replies.slice(before).some((x) => Array.isArray(x.body.received_ops)), 'changes again after the fallback');
  assert.deepEqual(await shown(), await names());

  // Changes that don't fit the list the page holds: it asks for the whole
  // snapshot (not for the first rows again) and draws it.
  await page.evaluate(() => { page.snap.received = page.snap.received.slice(0, 1); });
  const since = replies.length;
  const odd = await phoneUpload(real, 'odd.pdf', 'six');
  await page.waitForSelector(card(odd.saved), { timeout: REFRESH_DEADLINE });
  const again = replies.slice(since).find((x) => x.since === '');
  assert.ok(again, 'the page asked again without a version');
  assert.equal(again.first, null);
  assert.ok(Array.isArray(again.body.received) && !('since' in again.body));
  assert.deepEqual(await shown(), await names());
});

test('a long history: the first rows are drawn first, without counts that would be wrong, then the rest', { skip: SKIP }, async () => {
  // 300 items: 100 from today, 200 from three days ago; every fifth a text.
  const now = Math.floor(Date.now() / 1000);
  await openReal({}, '/ui', (r) => writeHistory(r, 300, (i) => i % 5 === 0, (i) => (i < 100 ? now - 60 - i : now - 3 * 86400 - i)));
  await page.waitForFunction(() => document.querySelectorAll('#recvList [data-name]').length > 0);

  // Loaded again with the rest held back: the first rows are on screen, and
  // the counts that depend on the rest are left out.
  const asked = [];
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route((u) => u.pathname === '/api/ui/state', async (route) => {
    const since = new URL(route.request().url()).searchParams.get('since');
    asked.push(since);
    if (since && since.includes('~')) await held;
    await route.continue();
  });
  const firstReply = page.waitForResponse((r) => new URL(r.url()).searchParams.get('since') === '');
  await page.reload();
  const first = await firstReply;
  assert.equal(first.headers()['x-received-more'], '1');
  assert.equal((await first.json()).received.length, 240);
  await page.waitForFunction(() => document.querySelectorAll('#recvList section.group').length === 2);
  await waitFor(() => asked.some((x) => x && x.includes('~')), 5000, 'the page asks for the rest');
  const partial = await page.evaluate(() => ({
    heads: Array.from(document.querySelectorAll('#recvList .group-h')).map((h) => h.textContent),
    strip: document.getElementById('stripCount').textContent,
    rows: page.snap.received.length,
  }));
  assert.deepEqual(partial, { heads: ['今天100 项', '更早'], strip: '', rows: 240 });

  // The rest arrives as changes since the first rows.
  const restReply = page.waitForResponse((r) => (new URL(r.url()).searchParams.get('since') || '').includes('~'));
  release();
  const rest = await (await restReply).json();
  assert.ok(Array.isArray(rest.received_ops), 'the rest comes as changes');
  assert.deepEqual(rest.received_ops[0], [0, 240]);
  await page.waitForFunction(() => document.getElementById('stripCount').textContent === '60');
  await drawWholePage(page);
  const full = await page.evaluate(() => ({
    heads: Array.from(document.querySelectorAll('#recvList .group-h')).map((h) => h.textContent),
    names: Array.from(document.querySelectorAll('#recvList [data-name]')).map((e) => e.dataset.name),
  }));
  assert.deepEqual(full.heads, ['今天100 项', '更早200 项']);
  assert.deepEqual(full.names, (await state()).received.map((r) => r.name));
  // The first snapshot was asked for once (beside the access check), then
  // only changes.
  assert.equal(asked.filter((x) => x === '').length, 1, JSON.stringify(asked));
});

test('new items at the top are drawn in place, and the list is what drawing it anew gives', { skip: SKIP }, async () => {
  // 61 items: five full chunks of 12 and one of a single item; the strip
  // shows the newest texts.
  const now = Math.floor(Date.now() / 1000);
  await openReal({}, '/ui', (r) => writeHistory(r, 61, (i) => i % 7 === 3, (i) => now - 200 - i));
  await page.waitForFunction(() => document.querySelectorAll('#recvList [data-name]').length > 0);
  // Every chunk drawn, then the cards as sections of chunks, and the strip.
  const drawn = async () => {
    await drawWholePage(page);
    return page.evaluate(() => ({
      sections: Array.from(document.querySelectorAll('#recvList section.group')).map((sec) => ({
        head: sec.querySelector('.group-h').textContent,
        chunks: Array.from(sec.querySelectorAll('.chunk')).map((c) => Array.from(c.children).map((e) => e.outerHTML)),
      })),
      strip: document.getElementById('stripList').innerHTML,
      sent: document.getElementById('sentList').innerHTML,
    }));
  };
  const check = async (name, kept, what) => {
    const got = await drawn();
    assert.equal(got.sections[0].chunks[0].length > 0, true, what);
    assert.ok(got.sections[0].chunks[0][0].includes('data-name="' + name + '"'), what + ': the new item first: ' + name + ' ' + got.sections[0].chunks[0].map((h) => h.match(/data-name="([^"]*)"/)[1]).join(' '));
    assert.equal(await page.evaluate(() => document.contains(window.keptCard) && document.contains(window.keptText)), kept,
      what + (kept ? ': the cards already drawn stayed' : ': drawn anew'));
    // The share list (a phone's item goes there too): its rows stay while it
    // is short enough to be drawn whole.
    if (count - 61 <= 24) {
      assert.ok(await page.evaluate(() => !window.keptRow || document.contains(window.keptRow)), what + ': the sent rows stayed');
    }
    await page.evaluate(() => {
      drawnRecv.items = null;
      drawnRecv.strip = null;
      sentLazy.drawn = null;
      renderStrip();
      renderReceived();
      renderSentList();
    });
    assert.deepEqual(await drawn(), got, what + ': the same as the list drawn anew');
  };
  const keep = () => page.evaluate(() => {
    window.keptCard = document.querySelector('#recvList .chunk [data-name]');
    window.keptText = document.querySelector('#stripList .tcard');
    window.keptRow = document.querySelector('#sentList .row');
  });
  let count = 61;
  let second = 0;
  const upload = async (name, body, unfilled) => {
    // Items of the same second are listed by folder and name: each upload
    // waits for a new second, so that it is the newest item.
    await waitFor(() => Math.floor(Date.now() / 1000) > second, 2000, 'the next second');
    // Unfilled: the list as a page shows it before scrolling, the far
    // chunks (the group's last among them) still waiting to be drawn.
    if (unfilled) {
      await page.evaluate(() => { drawnRecv.items = null; renderReceived(); window.scrollTo(0, 0); });
      assert.ok(await page.evaluate(() => !!document.querySelector('#recvList [data-chunk], #recvList [data-run]')), 'chunks wait');
    }
    await keep();
    const up = await phoneUpload(real, name, body);
    second = Math.floor(Date.now() / 1000);
    await page.waitForSelector('#recvList [data-name="' + up.saved + '"]', { timeout: REFRESH_DEADLINE });
    count++;
    return up.saved;
  };
  // Up to 72 items the six chunks take them; the 73rd needs a seventh, and
  // so does the 85th (then while the last chunk waits to be drawn).
  for (let i = 0; i < 24; i++) {
    const saved = await upload(i % 2 ? 'new-' + i + '.pdf' : 'new-' + i + '.txt', '新的 ' + i, i % 3 === 2);
    await check(saved, true, 'item ' + count + ' in the grid');
  }
  await page.click('#viewSeg [data-view="list"]');
  await page.waitForSelector('#recvList .rows.chunk');
  for (let i = 0; i < 2; i++) {
    const saved = await upload('row-' + i + '.txt', '一行 ' + i);
    await check(saved, true, 'item ' + count + ' in the list');
  }
});

test('chosen files upload with progress and land in the share list', { skip: SKIP }, async () => {
  await openReal();
  // Throttled so the progress row is on screen long enough to be seen.
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 2 * 1048576,
  });
  await page.evaluate(() => {
    window.__progress = [];
    new MutationObserver(() => {
      document.querySelectorAll('#sentList .row[data-kind="up"] .prog-text').forEach((e) => window.__progress.push(e.textContent));
    }).observe(document.getElementById('sentList'), { childList: true, subtree: true, characterData: true });
  });
  const big = Buffer.alloc(3 * 1048576);
  for (let i = 0; i < big.length; i++) big[i] = (i * 31) & 0xff;
  await page.setInputFiles('#fileInput', [
    { name: '报告 2025.pdf', mimeType: 'application/pdf', buffer: big },
    { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('second file') },
  ]);
  await page.waitForSelector('#sentList .row[data-kind="up"] .bar', { timeout: 5000 });
  await page.waitForFunction(() => document.querySelectorAll('#sentList .row[data-kind]').length === 0 &&
    document.querySelectorAll('#sentList .row').length === 2, null, { timeout: 20000 });
  const seen = await page.evaluate(() => window.__progress);
  assert.ok(seen.some((t) => /^\d+% · \d+(\.\d)? MB\/s$/.test(t)), 'progress with speed: ' + seen.slice(0, 5).join(' | '));
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

  const rows = await page.$$eval('#sentList .row', (els) => els.map((e) => e.querySelector('.nm').textContent + '|' + e.querySelector('.pull').textContent));
  assert.deepEqual(rows.sort(), ['「second file」|等待手机收取', '报告 2025.pdf|等待手机收取'].sort());
  // The share area keeps the names as chosen, decoded from the header.
  const topc = (await state()).topc;
  assert.deepEqual(topc.map((t) => t.name).sort(), ['b.txt', '报告 2025.pdf'].sort());
  assert.equal(topc.find((t) => t.name === '报告 2025.pdf').size, big.length, 'the whole body arrived');
});

test('the text dialog sends with Ctrl+Enter and refuses blank text', { skip: SKIP }, async () => {
  await openReal();
  const posts = countRequests('/api/ui/share-text');
  await page.click('#sendTextBtn');
  assert.equal(await page.isVisible('#textDialog'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'textInput');
  await page.fill('#textInput', '  \n   ');
  await page.click('#textSendBtn');
  await page.keyboard.press('Control+Enter');
  assert.equal(await page.isVisible('#textDialog'), true);
  assert.equal(posts.length, 0);

  await page.fill('#textInput', '  晚上七点见\n老地方  ');
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('#textDialog', { state: 'hidden' });
  await page.waitForFunction(() => document.querySelector('#sentList .nm')?.textContent === '「晚上七点见 老地方」', null, { timeout: REFRESH_DEADLINE });
  assert.equal(posts.length, 1);
  assert.equal(await page.textContent('#sentList .pull'), '等待手机收取');
  const s = await state();
  assert.equal(s.topc.length, 1);
  assert.match(s.topc[0].name, /\.txt$/);
  assert.equal(s.topc[0].preview, '晚上七点见\n老地方');
  assert.equal(await page.textContent('#hintLine'), '已广播：「晚上七点见\n老地方」。手机打开「接收」即可看到');
});

test('deleting sent items with the batch bar and the Delete key', { skip: SKIP }, async () => {
  await openReal();
  const replies = await bulkPost(real, ['a', 'b', 'c', 'd'].map((x, i) => ({ path: '/api/pc2phone', name: 'doc-' + x + '.pdf', body: 'body ' + x + i })));
  assert.ok(replies.every((r) => r.ok), JSON.stringify(replies));
  await page.waitForFunction(() => document.querySelectorAll('#sentList .row').length === 4, null, { timeout: REFRESH_DEADLINE });
  const stored = replies.map((r) => r.shared);
  await page.check('#sentList .row[data-name="' + stored[0] + '"] input');
  await page.check('#sentList .row[data-name="' + stored[1] + '"] input');
  assert.equal(await page.isVisible('#batchBar'), true);
  assert.equal(await page.textContent('#batchCount'), '已选 2 项');
  await page.click('#batchDeleteBtn');
  await page.waitForFunction(() => document.querySelectorAll('#sentList .row').length === 2, null, { timeout: REFRESH_DEADLINE });
  assert.equal(await page.isVisible('#batchBar'), false);
  assert.deepEqual((await topcDirFiles()).sort(), [stored[2], stored[3]].sort());

  await page.check('#sentList .row[data-name="' + stored[2] + '"] input');
  await page.click('#sent h2');
  await page.keyboard.press('Delete');
  await page.waitForFunction(() => document.querySelectorAll('#sentList .row').length === 1, null, { timeout: REFRESH_DEADLINE });
  assert.deepEqual(await topcDirFiles(), [stored[3]]);
});

test('settings toggles settle on the values stored in config.json', { skip: SKIP }, async () => {
  await openReal();
  assert.equal(await page.isChecked('#clipToggle'), true);
  await page.click('#clipToggle');
  await waitFor(() => readConfig(real).clip_sync === false, 5000, 'clip_sync stored');
  await page.waitForFunction(() => document.getElementById('clipLabel').textContent === '剪贴板同步已关闭');
  assert.equal(await page.isChecked('#clipToggle'), false);

  await page.click('#cleanupToggle');
  await waitFor(() => readConfig(real).auto_cleanup === true, 5000, 'auto_cleanup stored');
  await page.click('#notifyToggle');
  await waitFor(() => readConfig(real).notify_popup === false, 5000, 'notify_popup stored');

  // Launch at login is the XDG autostart entry.
  const entry = path.join(real.home, '.config', 'autostart', 'com.velto.send.app.desktop');
  await page.click('#autostartToggle');
  await waitFor(() => fs.existsSync(entry), 5000, 'autostart entry');
  await page.waitForFunction(() => document.getElementById('autostartToggle').checked === true);
  await page.click('#autostartToggle');
  await waitFor(() => !fs.existsSync(entry), 5000, 'autostart entry removed');
  await page.waitForFunction(() => document.getElementById('autostartToggle').checked === false);

  page.once('dialog', (d) => d.accept(' 我家 '));
  await page.click('#circleBtn');
  await page.waitForFunction(() => document.getElementById('circleName').textContent === '我家');
  await waitFor(() => readConfig(real).circle_name === '我家', 5000, 'circle_name stored');

  await page.click('#settingsHead');
  await waitFor(() => readConfig(real).settings_open === false, 5000, 'settings_open stored');

  // After a reload every control shows what is stored.
  await page.reload();
  await page.waitForFunction(() => / · v\d/.test(document.getElementById('brandMeta').textContent));
  assert.equal(await page.isVisible('#settingsBody'), false);
  await page.click('.nav-btn[data-nav="settings"]');
  assert.deepEqual(await page.evaluate(() => ['clipToggle', 'cleanupToggle', 'notifyToggle', 'autostartToggle'].map((id) => document.getElementById(id).checked)),
    [false, true, false, false]);
  await waitFor(() => readConfig(real).settings_open === true, 5000, 'settings_open stored again');
  const c = readConfig(real);
  assert.deepEqual([c.clip_sync, c.auto_cleanup, c.notify_popup, c.circle_name], [false, true, false, '我家']);
});

test('remote mode: a page opened from a second host hides every local-only element', { skip: SKIP }, async () => {
  // The page open to the LAN: what a remote page shows once it is let in.
  await openReal({ prefix: 'vse2er', hosts: 2, config: { lan_page_access: 'open' } });
  assert.equal(real.base, 'http://' + real.server + ':8899');
  assert.notEqual(real.server, '127.0.0.1');
  const s = await state();
  assert.equal(s.is_local, false);
  await page.waitForFunction(() => document.documentElement.classList.contains('remote'));
  // A received file brings its own local-only action ("在文件夹中显示").
  const reply = await bulkPost({ ns: real.ns, base: 'http://127.0.0.1:8899' }, [{ name: 'plan.pdf', body: 'remote view', direction: 'phone' }]);
  await page.waitForSelector('#recvList .gfile[data-name="' + reply[0].saved + '"]', { timeout: REFRESH_DEADLINE });
  const total = await page.$$eval('.local-only', (els) => els.length);
  const visible = await page.$$eval('.local-only', (els) => els.filter((e) => e.getClientRects().length > 0).map((e) => e.id || e.className));
  assert.ok(total >= 11, 'local-only elements are marked (' + total + ')');
  assert.deepEqual(visible, []);
  for (const sel of ['#addrPill', '#openRecvBtn', '#copyLastBtn', '#openSelBtn', '#revealSelBtn', '#revealSentBtn',
    '#pickRecvDirBtn', '#autostartToggle', '#notifyToggle', '#checkUpdateBtn', '.keys', '#relayInput']) {
    assert.equal(await page.isVisible(sel), false, sel + ' hidden');
  }
  // The program refuses the local routes from here.
  const status = await page.evaluate(() => fetch('/api/ui/open-folder', { method: 'POST', body: '' }).then((r) => r.status));
  assert.equal(status, 403);

  assert.equal(await page.isVisible('#recvList .gfile [data-act="reveal"]'), false);

  // The browser's own picker uploads through "/api/pc2phone".
  const chooser = page.waitForEvent('filechooser');
  await page.click('#pickImagesBtn');
  const fc = await chooser;
  await fc.setFiles([{ name: 'from-lan.png', mimeType: 'image/png', buffer: makePhoto(32, 20, 2) }]);
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#sentList .row:not([data-kind]) .nm')).some((e) => e.textContent === 'from-lan.png'), null, { timeout: REFRESH_DEADLINE });
  assert.ok((await state()).topc.some((t) => t.name === 'from-lan.png'));
});

test('the detail page for text, image and file items', { skip: SKIP }, async () => {
  real = await startReal({ prefix: 'vse2e' });
  browser = await launchBrowserIn(real.ns);
  page = await browser.context.newPage();
  page.on('pageerror', (e) => { throw e; });
  await page.goto(real.base + '/detail');
  await page.waitForFunction(() => document.getElementById('card').textContent !== '加载中…');
  assert.equal(await page.textContent('#card'), '还没有收到内容');
  const buttons = () => page.$$eval('footer button', (els) => els.filter((b) => !b.hidden).map((b) => b.textContent));

  const text = '第一段 <script>x</script>\n\n第二段\n  缩进的一行';
  await phoneUpload(real, 'note.txt', text);
  // The 4 s poll picks it up without a reload.
  await page.waitForSelector('pre.text', { timeout: 9000 });
  assert.equal(await page.textContent('pre.text'), text);
  assert.equal(await page.$$eval('#card script', (s) => s.length), 0);
  assert.equal(await page.textContent('#badge'), '刚刚收到文字');
  assert.deepEqual(await buttons(), ['复制文字', '打开', '在文件夹中显示']);

  const img = await phoneUpload(real, 'tall.png', makePhoto(200, 600, 3));
  await page.reload();
  await page.waitForFunction(() => document.querySelector('.image img')?.complete);
  const box = await page.$eval('.image img', (i) => ({ h: i.getBoundingClientRect().height, nat: i.naturalHeight, src: i.getAttribute('src') }));
  assert.equal(box.nat, 600);
  assert.ok(box.h <= 210.5, 'height ' + box.h);
  assert.ok(box.src.includes(encodeURIComponent(img.saved)), box.src);
  assert.equal(await page.textContent('#badge'), '刚刚收到图片');

  const file = await phoneUpload(real, 'backup.tar', Buffer.alloc(5 * 1048576 + 123, 7));
  await page.reload();
  await page.waitForSelector('.file');
  assert.equal(await page.textContent('.file .name'), file.saved);
  assert.equal(await page.textContent('.file .size'), '5.0 MB');
  assert.equal(await page.textContent('#badge'), '刚刚收到文件');
  assert.deepEqual(await buttons(), ['打开', '在文件夹中显示']);
});

test('dark theme persists across reloads', { skip: SKIP }, async () => {
  await openReal();
  assert.equal(await page.getAttribute('html', 'data-theme'), null);
  await page.click('#themeBtn');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('velto_theme')), 'dark');
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(21, 20, 18)');
  await page.keyboard.press('Control+Shift+D');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.evaluate(() => localStorage.getItem('velto_theme')), 'light');
  await page.reload();
  assert.notEqual(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(250, 248, 245)');
});

test('the pairing box shows a code from a real relay', { skip: SKIP }, async () => {
  await openReal({ relay: true });
  assert.equal(await page.isVisible('#pairBox'), false);
  await page.click('#pairStartBtn');
  await page.waitForSelector('#pairBox:not([hidden])', { timeout: 10000 });
  const code = (await page.textContent('#pairCode')).trim();
  assert.match(code, /^[0-9A-Z]{4,8}$/);
  const s = await state();
  assert.equal(s.pair.code, code);
  assert.equal(s.pair.relay, real.relay);
  await page.waitForFunction(() => document.getElementById('pairQr').complete && document.getElementById('pairQr').naturalWidth > 0);
  assert.match(await page.textContent('#pairHint'), /^剩余约 \d+ 秒 · 绿=内网 橙=公网$/);
});

test('relay address: a refused one leaves config.json alone, a saved one is what pairing uses', { skip: SKIP }, async () => {
  await openReal({ relay: true });
  assert.equal(await page.inputValue('#relayInput'), real.relay);
  assert.equal(await page.textContent('#relayNote'), '正在使用 ' + real.relay);

  await page.fill('#relayInput', real.relay.replace('http://', ''));
  await page.click('#relaySaveBtn');
  await page.waitForFunction(() => document.getElementById('banner')?.textContent === '中继地址无效：需以 https:// 或 http:// 开头');
  assert.equal(readConfig(real).relay_url, real.relay);

  // Empty: the built-in relay again.
  await page.fill('#relayInput', '');
  await page.click('#relaySaveBtn');
  await waitFor(() => readConfig(real).relay_url === '', 5000, 'relay_url emptied');
  const builtIn = (await state()).pair.relay;
  assert.notEqual(builtIn, real.relay);
  await page.waitForFunction((r) => document.getElementById('relayNote').textContent === '正在使用 ' + r, builtIn,
    { timeout: REFRESH_DEADLINE });

  // Back to the local relay, typed with a trailing slash: stored without it,
  // and pairing asks that relay for its code.
  await page.fill('#relayInput', real.relay + '/');
  await page.press('#relayInput', 'Enter');
  await waitFor(() => readConfig(real).relay_url === real.relay, 5000, 'relay_url stored');
  await page.click('#pairStartBtn');
  await page.waitForSelector('#pairBox:not([hidden])', { timeout: 10000 });
  assert.match((await page.textContent('#pairCode')).trim(), /^[0-9A-Z]{4,8}$/);
  assert.equal((await state()).pair.relay, real.relay);
});

// A device on the LAN that answers the program's status probe with a name of
// its choosing: arguments are its address and that name.
const STATUS_SERVER = `
const http = require('http');
const [ip, name] = process.argv.slice(1);
http.createServer((req, res) => {
  res.setHeader('Content-Type', 'application/json');
  res.end(JSON.stringify({ ok: true, service: 'VeltoSend', name, kind: 'phone', os: 'Android' }));
}).listen(8899, ip, () => process.stdout.write('ready\\n'));
`;

test('an approval request from a device with a disguised name shows the name plain in the banner', { skip: SKIP }, async () => {
  real = await startReal({ prefix: 'vse2ea', hosts: 2 });
  const phone = real.clients[0];
  // A right-to-left override in the middle (it reversed the address and the
  // code after it) and markup that would run.
  const name = 'evil\u202E<img src=x onerror="window.__ran = 1">\u2066';
  const shownName = 'evil<img src=x onerror="window.__ran = 1">';
  const device = spawn('ip', ['netns', 'exec', phone.ns, process.execPath, '-e', STATUS_SERVER, phone.ip, name],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const stopped = new Promise((resolve) => device.once('exit', resolve));
  try {
    await new Promise((resolve, reject) => {
      device.stdout.once('data', resolve);
      device.once('exit', (code) => reject(new Error('status server exited: ' + code)));
    });
    browser = await launchBrowserIn(real.ns);
    page = await browser.context.newPage();
    page.on('pageerror', (e) => { throw e; });
    await page.goto('http://127.0.0.1:' + real.port + '/ui');
    await page.waitForFunction(() => / · v\d/.test(document.getElementById('brandMeta').textContent));

    // The device's call makes the program ask it who it is; it joins the
    // device list under its cleaned name.
    await nsExec(phone.ns, ['curl', '-sS', '--fail', '-o', '/dev/null', real.base + '/api/status']);
    await waitFor(async () => (await state()).devices.some((d) => d.ip === phone.ip && d.name === shownName),
      10000, 'the device in the list');
    await page.waitForFunction((n) => Array.from(document.querySelectorAll('.node-label')).some((e) => e.textContent === n),
      shownName, { timeout: REFRESH_DEADLINE });

    // Its browser asks to use the page.
    const ask = JSON.parse(await nsExec(phone.ns, ['curl', '-sS', '-X', 'POST', '-H', 'Content-Type: application/json',
      '--data', '{}', real.base + '/api/ui/access']));
    assert.equal(ask.status, 'pending');
    await page.waitForSelector('#accessBanner .access-ask', { timeout: REFRESH_DEADLINE });
    const line = await page.textContent('#accessBanner .access-ask > span');
    assert.equal(line, shownName + '（' + phone.ip + '）请求使用此网页 · 验证码 ' + ask.code);
    assert.equal(await page.$$eval('#accessBanner img, .node-label img', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.locator('#accessBanner').screenshot({ path: path.join(ARTIFACTS, 'real-access-banner.png') });
    // Drawn in reading order: the name ends before the address starts, and
    // the address before the code (on the same line, further right; or on a
    // later line).
    const boxes = await page.evaluate(() => {
      const ask = document.querySelector('#accessBanner .access-ask');
      const rects = (el) => Array.from(el.getClientRects()).map((r) => ({ top: r.top, left: r.left, right: r.right }));
      const range = document.createRange();
      const addressNode = ask.querySelector('bdi').parentNode.nextSibling;
      range.selectNodeContents(addressNode);
      return { name: rects(ask.querySelector('bdi')), address: Array.from(range.getClientRects()).map((r) => ({ top: r.top, left: r.left, right: r.right })), code: rects(ask.querySelector('b.mono')) };
    });
    const before = (a, b) => b.top > a.top + 1 || (Math.abs(b.top - a.top) <= 1 && b.left >= a.right - 1);
    assert.ok(before(boxes.name.at(-1), boxes.address[0]) && before(boxes.address.at(-1), boxes.code[0]), JSON.stringify(boxes));
  } finally {
    device.kill();
    await stopped;
  }
});
