'use strict';
// Debian's chromium, driven by playwright-core, inside the namespace this runs
// in (faults_itest.py starts it with `ip netns exec`). The browser resolves
// rebind.example to 127.0.0.1, as a DNS rebinding attack would make it do,
// loads a page from each base and calls the program's local routes from it
// with fetch. Prints one JSON line: per base, the page's status and each
// route's status and body.
//   node rebind_browser.js <rebound base> <loopback base>

const path = require('path');
const fs = require('fs');
const os = require('os');

const SRC = process.env.VELTOSEND_SRC || path.join(__dirname, '..', '..');
const { chromium } = require(path.join(SRC, 'tests', 'e2e', 'node_modules', 'playwright-core'));
const CHROMIUM = process.env.VELTOSEND_CHROMIUM || '/usr/bin/chromium';
const [rebound, loopback] = process.argv.slice(2);

// Routes that act on this computer or read its state; each would be a prize
// for a page that got the browser to treat it as the same origin.
const CALLS = [
  ['GET', '/api/ui/state'],
  ['GET', '/api/ui/last'],
  ['GET', '/api/ui/events'],
  ['POST', '/api/ui/show', ''],
  ['POST', '/api/ui/copy-text', JSON.stringify({ text: 'rebound' })],
  ['POST', '/api/ui/prefs', JSON.stringify({ circle_name: 'rebound' })],
  ['POST', '/api/ui/open-folder', '{}'],
  ['POST', '/api/ui/share-text', 'from a rebound page'],
];

async function visit(context, base, calls) {
  const page = await context.newPage();
  const resp = await page.goto(base + '/ui', { waitUntil: 'domcontentloaded' });
  const fetches = await page.evaluate(async (calls) => {
    const out = {};
    for (const [method, p, body] of calls) {
      const ctl = new AbortController();
      // An event stream that is let through never ends: read its head only.
      const timer = setTimeout(() => ctl.abort(), 5000);
      try {
        const r = await fetch(p, { method, body: method === 'POST' ? body : undefined, signal: ctl.signal,
          headers: method === 'POST' ? { 'Content-Type': 'application/json' } : {} });
        const text = p === '/api/ui/events' && r.status === 200 ? '' : await r.text();
        out[p] = { status: r.status, body: text.slice(0, 300) };
      } catch (e) {
        out[p] = { status: 0, body: String(e) };
      } finally {
        clearTimeout(timer);
      }
    }
    return out;
  }, calls);
  await page.close();
  return { page: resp ? resp.status() : 0, fetches };
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'veltosend-rebind-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-proxy-server',
      '--host-resolver-rules=MAP rebind.example 127.0.0.1'],
  });
  try {
    // From the loopback address only a read: the calls that act would act.
    const out = { rebound: await visit(context, rebound, CALLS),
      loopback: await visit(context, loopback, CALLS.filter(([m, p]) => p === '/api/ui/state')) };
    process.stdout.write(JSON.stringify(out) + '\n');
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
