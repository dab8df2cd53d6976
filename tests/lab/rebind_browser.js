'use strict';
// Debian's chromium, driven by playwright-core, inside the namespace this runs
// in (faults_itest.py and access_itest.py start it with `ip netns exec`). The
// browser resolves the rebound base's name to the program's address
// (127.0.0.1 unless given), as a DNS rebinding attack would make it do, loads
// a page from each base and calls the program's routes from it with fetch:
// from the rebound page the local routes, the peer routes and an upload; from
// the real base only reads. Prints one JSON line: per base, the page's status
// and each route's status and body.
//   node rebind_browser.js <rebound base> <real base> [address the name maps to]

const path = require('path');
const fs = require('fs');
const os = require('os');

const SRC = process.env.VELTOSEND_SRC || path.join(__dirname, '..', '..');
const { chromium } = require(path.join(SRC, 'tests', 'e2e', 'node_modules', 'playwright-core'));
const CHROMIUM = process.env.VELTOSEND_CHROMIUM || '/usr/bin/chromium';
const [rebound, real, mapTo] = process.argv.slice(2);
const reboundName = new URL(rebound).hostname;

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
  ['POST', '/api/pc2phone', 'from a rebound page'],
  // The peer API: a rebound page would read the share area and store items
  // as a phone of the LAN.
  ['GET', '/api/status'],
  ['GET', '/api/files'],
  ['POST', '/upload', 'from a rebound page'],
];
// From the real base only what reads.
const READS = [['GET', '/api/ui/state'], ['GET', '/api/status'], ['GET', '/api/files']];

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
      `--host-resolver-rules=MAP ${reboundName} ${mapTo || '127.0.0.1'}`],
  });
  try {
    // From the real base only reads: the calls that act would act.
    const out = { rebound: await visit(context, rebound, CALLS), real: await visit(context, real, READS) };
    process.stdout.write(JSON.stringify(out) + '\n');
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
