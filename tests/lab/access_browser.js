'use strict';
// Debian's chromium, driven by playwright-core, inside the namespace this
// runs in (access_itest.py starts it with `ip netns exec`). Two roles:
//   node access_browser.js remote <base> <artifacts>   the browser on another device
//   node access_browser.js banner <base> <artifacts>   the page on the computer itself
// Each prints one JSON line per milestone; the suite waits for them.

const fs = require('fs');
const os = require('os');
const path = require('path');

const SRC = process.env.VELTOSEND_SRC || path.join(__dirname, '..', '..');
const { chromium } = require(path.join(SRC, 'tests', 'e2e', 'node_modules', 'playwright-core'));
const CHROMIUM = process.env.VELTOSEND_CHROMIUM || '/usr/bin/chromium';
const [role, base, artifacts] = process.argv.slice(2);
const STEP_DEADLINE = 60000;

function say(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

async function main() {
  fs.mkdirSync(artifacts, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'veltosend-access-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: role === 'remote' ? { width: 420, height: 760 } : { width: 1280, height: 860 },
    locale: 'zh-CN',
  });
  try {
    const page = await context.newPage();
    await page.goto(base + '/ui');
    const waitVisible = (shown) => page.waitForFunction((want) => {
      const el = document.getElementById('accessWait');
      return want ? !!el && !el.hidden : !el || el.hidden;
    }, shown, { timeout: STEP_DEADLINE });
    if (role === 'banner') {
      await page.waitForSelector('#accessBanner .access-ask', { timeout: STEP_DEADLINE });
      const text = await page.textContent('#accessBanner');
      await page.screenshot({ path: path.join(artifacts, 'access-banner.png') });
      say({ step: 'banner', text });
      return;
    }
    await waitVisible(true);
    await page.waitForFunction(() => /\d{3} \d{3}/.test(document.getElementById('accessWaitCode').textContent),
      null, { timeout: STEP_DEADLINE });
    // A mark that a reload would wipe: the page must get in without one.
    await page.evaluate(() => { window.accessMark = 1; });
    await page.screenshot({ path: path.join(artifacts, 'access-wait.png') });
    say({ step: 'waiting', code: (await page.textContent('#accessWaitCode')).replace(' ', '') });

    await waitVisible(false);
    await page.waitForFunction(() => / · v\d/.test(document.getElementById('brandMeta').textContent) &&
      document.documentElement.classList.contains('remote'), null, { timeout: STEP_DEADLINE });
    const cookies = (await context.cookies(base)).filter((c) => c.name === 'vs_browser');
    say({ step: 'in', reloaded: await page.evaluate(() => window.accessMark !== 1), cookies });

    // Removed on the computer: back to the waiting screen, with a new request.
    await waitVisible(true);
    await page.waitForFunction(() => /\d{3} \d{3}/.test(document.getElementById('accessWaitCode').textContent),
      null, { timeout: STEP_DEADLINE });
    say({ step: 'out', code: (await page.textContent('#accessWaitCode')).replace(' ', '') });

    // Refused on the computer: the page stays out and says so.
    await page.waitForFunction(() => document.getElementById('accessWait').dataset.state === 'refused',
      null, { timeout: STEP_DEADLINE });
    await page.screenshot({ path: path.join(artifacts, 'access-refused.png') });
    say({ step: 'refused', hidden: await page.evaluate(() => document.getElementById('accessWait').hidden) });
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
