'use strict';
// Set-up of the suite against the real program: realhost.py starts
// $VELTOSEND_BIN in a namespace of its own (fresh HOME, loopback only, or a
// small lab when a second host is needed), chromium runs inside a namespace
// through a wrapper script, and "phone" requests are made from inside the
// namespace with curl or a short node script.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFile } = require('child_process');
const { launchBrowser, CHROMIUM } = require('./lib');

const LAUNCHER = path.join(__dirname, 'realhost.py');

function binaryOrSkip() {
  const bin = process.env.VELTOSEND_BIN;
  if (bin && fs.existsSync(bin)) return bin;
  return null;
}

// Starts the program; resolves with the launcher's JSON line plus stop().
// options: { prefix, hosts, peers, relay, config, history }; history holds
// received items already there when the program starts:
// [{ path: '<type>/<name>', b64, mtime }].
function startReal(options) {
  const o = options || {};
  const args = [LAUNCHER, '--prefix', o.prefix || 'vse2e'];
  if (o.hosts) args.push('--hosts', String(o.hosts));
  if (o.peers) args.push('--peers');
  if (o.relay) args.push('--relay');
  if (o.config) args.push('--config', JSON.stringify(o.config));
  let historyDir = '';
  if (o.history) {
    historyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltosend-history-'));
    fs.writeFileSync(path.join(historyDir, 'items.json'), JSON.stringify(o.history));
    args.push('--history', path.join(historyDir, 'items.json'));
  }
  const child = spawn('python3', args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => {
    if (historyDir) fs.rmSync(historyDir, { recursive: true, force: true });
    resolve(code);
  }));
  return new Promise((resolve, reject) => {
    let out = '';
    const onData = (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      child.stdout.off('data', onData);
      let info;
      try { info = JSON.parse(out.slice(0, nl)); } catch (e) { reject(new Error('launcher said: ' + out + err)); return; }
      info.base = 'http://' + info.server + ':' + info.port;
      info.stop = async () => {
        child.stdin.end();
        await exited;
      };
      info.log = () => err;
      resolve(info);
    };
    child.stdout.on('data', onData);
    exited.then((code) => reject(new Error('launcher exited (' + code + ') before the program answered:\n' + err)));
  });
}

// Chromium inside namespace ns, through a wrapper script handed to playwright.
async function launchBrowserIn(ns) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltosend-e2e-ns-'));
  const wrapper = path.join(dir, 'chromium-in-ns');
  fs.writeFileSync(wrapper, '#!/bin/sh\nexec ip netns exec ' + ns + ' ' + CHROMIUM + ' "$@"\n', { mode: 0o755 });
  return launchBrowser({ executablePath: wrapper, onClose: () => fs.rmSync(dir, { recursive: true, force: true }) });
}

// Runs argv inside ns; resolves with stdout (rejects on a non-zero exit).
function nsExec(ns, argv, input) {
  return new Promise((resolve, reject) => {
    const child = execFile('ip', ['netns', 'exec', ns].concat(argv), { maxBuffer: 64 * 1048576, encoding: 'utf8' },
      (error, stdout, stderr) => {
        if (error) reject(new Error(argv.join(' ') + ' failed: ' + (stderr || error.message)));
        else resolve(stdout);
      });
    if (input != null) child.stdin.end(input);
    else child.stdin.end();
  });
}

// A phone's upload to "/upload", sent with curl from inside the namespace.
async function phoneUpload(real, name, body, direction) {
  const out = await nsExec(real.ns, ['curl', '-sS', '--fail-with-body', '-X', 'POST',
    '-H', 'X-Filename: ' + encodeURIComponent(name), '-H', 'X-Direction: ' + (direction || 'phone'),
    '--data-binary', '@-', real.base + '/upload'], body);
  return JSON.parse(out);
}

// Requests over one keep-alive connection from inside the namespace: items
// are { path, name, body (string) | b64 (base64), direction }.
const POST_SCRIPT = `
const http = require('http');
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const [base] = process.argv.slice(1);
function post(it) {
  const body = it.b64 != null ? Buffer.from(it.b64, 'base64') : Buffer.from(it.body || '');
  const headers = { 'X-Filename': encodeURIComponent(it.name), 'Content-Length': body.length };
  if (it.direction) headers['X-Direction'] = it.direction;
  return new Promise((resolve, reject) => {
    const req = http.request(base + (it.path || '/upload'), { method: 'POST', agent, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => { try { resolve(JSON.parse(text)); } catch (e) { resolve({ ok: false, status: res.statusCode, text }); } });
    });
    req.on('error', reject);
    req.end(body);
  });
}
`;

// All items from stdin as one JSON array; all replies as one.
const BULK_SCRIPT = POST_SCRIPT + `
let raw = '';
process.stdin.on('data', (d) => { raw += d; });
process.stdin.on('end', async () => {
  const out = [];
  for (const it of JSON.parse(raw)) out.push(await post(it));
  agent.destroy();
  process.stdout.write(JSON.stringify(out));
});
`;

// One item per line on stdin, one reply per line on stdout, until stdin ends.
const LINE_SCRIPT = POST_SCRIPT + `
let raw = '';
let chain = Promise.resolve();
process.stdin.on('data', (d) => {
  raw += d;
  let nl;
  while ((nl = raw.indexOf('\\n')) >= 0) {
    const it = JSON.parse(raw.slice(0, nl));
    raw = raw.slice(nl + 1);
    chain = chain.then(() => post(it)).catch((e) => ({ ok: false, error: String(e) }))
      .then((r) => process.stdout.write(JSON.stringify(r) + '\\n'));
  }
});
process.stdin.on('end', () => chain.then(() => agent.destroy()));
`;

async function bulkPost(real, items) {
  const out = await nsExec(real.ns, [process.execPath, '-e', BULK_SCRIPT, real.base], JSON.stringify(items));
  return JSON.parse(out);
}

// A phone that stays connected: upload(name, body, direction) resolves with
// the program's reply; no process starts per upload, so nothing but the
// upload itself runs beside what a test measures.
function phoneUploader(real) {
  const child = spawn('ip', ['netns', 'exec', real.ns, process.execPath, '-e', LINE_SCRIPT, real.base],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    out += d;
    let nl;
    while ((nl = out.indexOf('\n')) >= 0) {
      const line = out.slice(0, nl);
      out = out.slice(nl + 1);
      const next = waiting.shift();
      if (next) next(JSON.parse(line));
    }
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    upload(name, body, direction) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(JSON.stringify({ name, body, direction: direction || 'phone' }) + '\n');
      });
    },
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}

function readConfig(real) {
  try { return JSON.parse(fs.readFileSync(real.config, 'utf8')); } catch (e) { return {}; }
}

module.exports = { startReal, launchBrowserIn, nsExec, phoneUpload, phoneUploader, bulkPost, readConfig, binaryOrSkip };
