#!/usr/bin/env node
'use strict';
// Main page rendering with a long history: the real program ($VELTOSEND_BIN)
// in a loopback-only namespace holds N received items (default 2,000, uploaded
// through "/upload"); chromium in the same namespace shows the page. Measures,
// from the page's own performance measures:
//   - the first load: from the start of the navigation to the first frame
//     drawn with the lists, in a browser just started and in L more tabs
//     (--loads, default 7);
//   - a changed snapshot: time from the refresh event to the next drawn frame
//     after the re-render ("velto:refresh:painted"), to the end of the page's
//     script ("velto:refresh") and the list rendering alone ("velto:render"),
//     over R phone uploads, each announced by the event stream;
//   - an unchanged snapshot (focus refreshes): "velto:refresh:unchanged", and
//     that no "velto:render" happened meanwhile.
// Reference, measured in the same page and run: fetching and parsing the same
// snapshot alone ("/api/ui/state", fetch + JSON.parse), the floor any refresh
// pays; the ratios say how much the page adds on top.
//
// With --direct 1 the history is written straight into the type folders
// before the program starts (same names, kinds and sizes; much quicker to
// set up than N uploads).
//
//   VELTOSEND_BIN=build/veltosend node bench/page.js [--items 2000] [--rounds 20] [--direct 1] [--loads 7]
// (needs tests/e2e/node_modules: run tests/e2e/run.sh or npm ci there once)

const path = require('path');
const E2E = path.join(__dirname, '..', 'tests', 'e2e');
const { startReal, launchBrowserIn, bulkPost, phoneUploader } = require(path.join(E2E, 'real-lib'));
const { makePhoto } = require(path.join(E2E, 'png'));

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 ? Number(process.argv[i + 1]) : def;
}

function stats(values) {
  const v = values.slice().sort((a, b) => a - b);
  const pick = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  const mean = v.reduce((a, b) => a + b, 0) / (v.length || 1);
  return { n: v.length, median: pick(0.5), p90: pick(0.9), max: v[v.length - 1], mean };
}

function fmt(s) {
  return 'median ' + s.median.toFixed(1) + ' ms, p90 ' + s.p90.toFixed(1) + ' ms, max ' + s.max.toFixed(1) + ' ms (n=' + s.n + ')';
}

async function main() {
  const items = arg('items', 2000);
  const rounds = arg('rounds', 20);
  if (!process.env.VELTOSEND_BIN) throw new Error('set VELTOSEND_BIN to the built program');
  let real = null;
  let browser;
  try {
    // A mix like a real history: mostly files and texts, some images.
    const photo = (i) => makePhoto(64, 40, i % 12);
    const batch = [];
    for (let i = 0; i < items; i++) {
      const k = i % 10;
      if (k < 2) {
        const b = Buffer.concat([photo(i), Buffer.from(String(i))]);
        batch.push({ name: 'IMG_' + i + '.png', b64: b.toString('base64'), direction: 'phone' });
      } else if (k < 5) {
        batch.push({ name: '文字.txt', body: '第 ' + i + ' 条文字：明天上午十点开会，记得带上报表。', direction: 'phone' });
      } else {
        batch.push({ name: 'file-' + i + '.pdf', body: 'file body ' + i, direction: 'phone' });
      }
    }
    const t0 = Date.now();
    if (arg('direct', 0)) {
      // Already in the type folders when the program starts, as a long
      // history is.
      const start = Math.floor(Date.now() / 1000) - items;
      const history = batch.map((it, i) => {
        const body = it.b64 != null ? Buffer.from(it.b64, 'base64') : Buffer.from(it.body);
        const dot = it.name.lastIndexOf('.');
        const kind = it.name.endsWith('.png') ? 'image' : it.name.endsWith('.txt') ? 'text' : 'file';
        const name = (kind === 'text' ? '文字_' + i : it.name.slice(0, dot)) + '_20250101_' + String(100000 + i) + it.name.slice(dot);
        return { path: kind + '/' + name, b64: body.toString('base64'), mtime: start + i };
      });
      real = await startReal({ prefix: 'vsbpage', history });
      console.log('started with ' + items + ' items in ' + ((Date.now() - t0) / 1000).toFixed(1) + ' s');
    } else {
      real = await startReal({ prefix: 'vsbpage' });
      const replies = await bulkPost(real, batch);
      const stored = replies.filter((r) => r.ok).length;
      console.log('uploaded ' + stored + '/' + items + ' items in ' + ((Date.now() - t0) / 1000).toFixed(1) + ' s');
    }

    browser = await launchBrowserIn(real.ns);
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 860 });
    // The first load, by the page's own clock: from the start of the
    // navigation to the first frame drawn after the lists were rendered.
    // Asked through the DevTools protocol, which puts no helper script into
    // the page while it loads; once in a browser just started, once in a
    // second tab of the same browser.
    const firstLoad = async (p) => {
      const cdp = await browser.context.newCDPSession(p);
      const t0 = Date.now();
      await p.goto(real.base + '/ui');
      const read = async () => (await cdp.send('Runtime.evaluate', {
        expression: `(() => {
          const frame = performance.getEntriesByName('velto:refresh:frame')[0];
          if (!frame) return null;
          const nav = performance.getEntriesByType('navigation')[0];
          const one = (n) => { const e = performance.getEntriesByName(n)[0]; return e ? e.duration : 0; };
          return { frame: frame.startTime, dcl: nav ? nav.domContentLoadedEventEnd : 0,
                   fetch: one('velto:refresh:fetch'), render: one('velto:render') };
        })()`,
        returnByValue: true,
      })).result.value;
      let got = null;
      while (!(got = await read())) {
        if (Date.now() - t0 > 60000) throw new Error('the lists were not drawn within 60 s');
        await new Promise((r) => setTimeout(r, 25));
      }
      await cdp.detach();
      return got;
    };
    const loadLine = (label, t) => console.log(label + t.frame.toFixed(0) + ' ms (document ready ' + t.dcl.toFixed(0) +
      ' ms, snapshot fetch + parse ' + t.fetch.toFixed(0) + ' ms, render ' + t.render.toFixed(0) + ' ms)');
    loadLine('first load to drawn lists, browser just started: ', await firstLoad(page));
    const tabs = [];
    for (let i = 0; i < arg('loads', 7); i++) {
      const tab = await browser.context.newPage();
      await tab.setViewportSize({ width: 1280, height: 860 });
      const t = await firstLoad(tab);
      loadLine('first load to drawn lists, another tab:          ', t);
      tabs.push(t.frame);
      await tab.close();
    }
    if (tabs.length) console.log('first load in another tab: ' + fmt(stats(tabs)));
    const state = await page.evaluate(() => fetch('/api/ui/state').then((r) => r.json()).then((s) => s.received.length));
    console.log('received items in the snapshot: ' + state);

    const entries = () => page.evaluate(() => ({
      render: performance.getEntriesByName('velto:render').map((e) => e.duration),
      refresh: performance.getEntriesByName('velto:refresh').map((e) => e.duration),
      painted: performance.getEntriesByName('velto:refresh:painted').map((e) => e.duration),
      fetch: performance.getEntriesByName('velto:refresh:fetch').map((e) => e.duration),
      unchanged: performance.getEntriesByName('velto:refresh:unchanged').map((e) => e.duration),
    }));
    // Each round: one phone upload; the event stream raises a refresh that
    // finds a changed snapshot and re-renders.
    // The phone stays connected, as a real one does: no process starts
    // beside the page for each upload.
    const phone = phoneUploader(real);
    const renders = [];
    const refreshes = [];
    const painted = [];
    const fetches = [];
    for (let r = 0; r < rounds; r++) {
      await page.evaluate(() => performance.clearMeasures());
      await phone.upload('bench-' + r + '.txt', 'round ' + r);
      await page.waitForFunction(() => performance.getEntriesByName('velto:refresh:painted').length >= 1, null, { timeout: 15000 });
      const e = await entries();
      renders.push(e.render[0]);
      refreshes.push(e.refresh[0]);
      painted.push(e.painted[0]);
      fetches.push(e.fetch[0]);
    }
    await phone.close();
    // Unchanged snapshots: focus refreshes with nothing new.
    await page.evaluate(() => performance.clearMeasures());
    for (let r = 0; r < rounds; r++) {
      const before = (await entries()).unchanged.length;
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.waitForFunction((n) => performance.getEntriesByName('velto:refresh:unchanged').length > n, before, { timeout: 15000 });
    }
    const e = await entries();
    // The reference: the same snapshot fetched and parsed alone, in the page.
    const bare = await page.evaluate(async (n) => {
      const out = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        const r = await fetch('/api/ui/state');
        JSON.parse(await r.text());
        out.push(performance.now() - t0);
      }
      return out;
    }, rounds);
    const ref = stats(bare);
    const line = (label, s) => console.log(label + fmt(s) + ' → ' + (s.median / ref.median).toFixed(2) + '× the reference');
    console.log('reference, fetch + parse of the snapshot alone:                         ' + fmt(ref));
    line('changed snapshot, refresh event to drawn frame (velto:refresh:painted): ', stats(painted));
    line('changed snapshot, refresh event to end of script (velto:refresh):       ', stats(refreshes));
    console.log('changed snapshot, fetch + parse within the refresh:                 ' + fmt(stats(fetches)));
    console.log('changed snapshot, list re-render alone (velto:render):                  ' + fmt(stats(renders)));
    line('unchanged snapshot (velto:refresh:unchanged):                           ', stats(e.unchanged));
    console.log('list re-renders during ' + rounds + ' unchanged refreshes: ' + e.render.length);
    const target = stats(painted).p90 < 100 ? 'met' : 'MISSED';
    console.log('target < 100 ms per full render (p90, refresh event to drawn frame): ' + target);
  } finally {
    if (browser) await browser.close();
    if (real) await real.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
