'use strict';
// Shared set-up of the browser tests: Debian's chromium driven by
// playwright-core (never a downloaded browser) and the fixture server.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const { Fixture } = require('./fixture-server');

const CHROMIUM = process.env.VELTOSEND_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.join(__dirname, 'artifacts');
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Each browser gets a profile directory of its own, removed on close.
// options.executablePath replaces the browser (a wrapper that starts chromium
// inside a network namespace, for the suite against the real program).
async function launchBrowser(options) {
  const o = options || {};
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'veltosend-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: o.executablePath || CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 860 },
    locale: 'zh-CN',
  });
  const close = async () => {
    await context.close();
    if (o.onClose) o.onClose();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

async function startFixture(options) {
  const fixture = new Fixture(options);
  const base = await fixture.start(0);
  return { fixture, base };
}

// Waits for a condition with a deadline.
async function waitFor(condition, timeoutMs, what) {
  const deadline = Date.now() + (timeoutMs || 5000);
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + (what || 'condition'));
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Long lists are drawn as they come near the viewport: before a picture of
// the whole page, scroll through it until every part is drawn, then back up.
async function drawWholePage(page) {
  await waitFor(async () => {
    const left = await page.evaluate(() => {
      const pending = document.querySelector('[data-chunk], [data-run], [data-sent-chunk]');
      if (pending) pending.scrollIntoView();
      return !!pending;
    });
    return !left;
  }, 20000, 'every part of the lists drawn');
  // Pictures far from the viewport wait to load; a picture of the whole page
  // wants them all.
  await page.evaluate(() => {
    document.querySelectorAll('img[loading="lazy"]').forEach((i) => { i.loading = 'eager'; });
    window.scrollTo(0, 0);
  });
  await page.waitForFunction(() => Array.from(document.images).every((i) => i.complete || !i.getAttribute('src')));
}

// A new page showing the main page at a size and theme, with every unread
// item still unread, once the received items are drawn.
async function openMainFor(browser, base, theme, size) {
  const page = await browser.context.newPage();
  await page.setViewportSize(size);
  await page.emulateMedia({ colorScheme: theme });
  await page.addInitScript((t) => { localStorage.setItem('velto_theme', t); localStorage.setItem('velto_ack_mtime', '0'); }, theme);
  await page.goto(base + '/ui');
  await page.waitForSelector('#recvList .group');
  return page;
}

module.exports = { launchBrowser, startFixture, waitFor, drawWholePage, openMainFor, ARTIFACTS, CHROMIUM, CHROMIUM_ARGS };
