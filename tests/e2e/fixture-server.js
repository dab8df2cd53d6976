'use strict';
// A stand-in for the program's HTTP server, enough to drive the two pages in
// a browser: it serves "/ui" and "/detail" assembled from their parts in
// src/webui/pages (by assemble-page.js, the build's rule) and answers
// the UI routes with the same JSON shapes, guards and refresh events as the
// program, over in-memory state. Listens on 127.0.0.1 only.
//
//   node fixture-server.js [--port 8899] [--seed] [--remote]

const http = require('http');
const { makePhoto, makeQr } = require('./png');
const { PHOTOS, TEXTS } = require('./samples');
const { programPage } = require('./assemble-page');

const REFRESH_FRAME = 'event: refresh\ndata: {}\n\n';
const PING_FRAME = ': ping\n\n';
const BROADCAST = { ip: '', name: '共享区（广播）', kind: 'broadcast' };
const DEFAULT_HINT = '维托速递已在运行，手机可自动发现此电脑';
const TYPE_EXTS = {
  image: ['.jpg', '.jpeg', '.png', '.gif', '.webp', '.heic', '.heif', '.bmp', '.tif', '.tiff', '.svg'],
  video: ['.mp4', '.mov', '.avi', '.mkv', '.webm', '.m4v', '.3gp', '.flv'],
  text: ['.txt', '.md', '.json', '.log', '.csv', '.xml', '.yaml', '.yml'],
};
const MIME = { '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.gif': 'image/gif', '.webp': 'image/webp', '.txt': 'text/plain; charset=utf-8' };

function classify(name) {
  const dot = name.lastIndexOf('.');
  const ext = dot < 0 ? '' : name.slice(dot).toLowerCase();
  for (const [type, list] of Object.entries(TYPE_EXTS)) if (list.includes(ext)) return type;
  return 'file';
}

function pad2(n) { return String(n).padStart(2, '0'); }

function stamp(date) {
  const d = date || new Date();
  return '' + d.getFullYear() + pad2(d.getMonth() + 1) + pad2(d.getDate()) + '_' + pad2(d.getHours()) + pad2(d.getMinutes()) + pad2(d.getSeconds());
}

function withStamp(name, date, taken) {
  const dot = name.lastIndexOf('.');
  const base = dot <= 0 ? name : name.slice(0, dot);
  const ext = dot <= 0 ? '' : name.slice(dot);
  let candidate = base + '_' + stamp(date) + ext;
  for (let n = 1; taken(candidate); n++) candidate = base + '_' + stamp(date) + '_' + n + ext;
  return candidate;
}

function safeName(name) {
  return String(name || '').replace(/[\\/:*?"<>|\x00-\x1f]/g, '_').trim();
}

// The upload's notice preview: trimmed, at most n characters, then "...".
function clipPreviewN(text, n) {
  const chars = Array.from(String(text).trim());
  return chars.length > n ? chars.slice(0, n).join('') + '...' : chars.join('');
}

function clipPreview(text) {
  const flat = String(text).trim().replace(/\s+/g, ' ');
  const chars = Array.from(flat);
  return chars.length > 24 ? chars.slice(0, 24).join('') + '…' : flat;
}

function nowSec() { return Math.floor(Date.now() / 1000); }

// fileInfo with the members in their order and empty ones left out.
function fileInfo(it) {
  const row = { name: it.name, size: it.size, mtime: it.mtime };
  if (it.type) row.type = it.type;
  if (it.preview) row.preview = it.preview;
  if (it.pulled && it.pulled.length) row.pulled = it.pulled.slice();
  return row;
}

function newestFirst(a, b) { return b.mtime - a.mtime; }

class Fixture {
  constructor(options) {
    const o = options || {};
    this.isLocal = o.isLocal !== false;
    this.failUploads = 0;          // answer the next n uploads with status 500
    this.uploadDelayMs = 0;        // hold each upload reply this long
    this.pairFails = false;        // pair-start answers ok false
    this.autostartFails = false;   // autostart answers ok false, nothing stored
    this.relayError = '';          // relay-url refuses every address with this error
    this.uploadAttempts = 0;       // requests seen on /api/pc2phone
    this.sendRefusal = '';         // pc2phone and share-text answer ok false with this error
    this.sendForbidden = '';       // pc2phone answers 403 with this error (the program's admission)
    this.hostNamesError = '';      // prefs refuses every host_names list with this error
    this.saveError = '';           // prefs and alias take the change but the file does not (this reason)
    this.pushOwnUploads = false;   // pc2phone lists a push of the upload while it holds the reply
    this.calls = [];               // every UI call: { path, body }
    this.subscribers = new Set();
    this.server = null;
    this.reset();
  }

  reset() {
    this.name = 'Linux-工作站';
    this.version = '4.0.1';
    this.ip = '192.168.31.20';
    this.recvDir = '/home/user/Downloads/VeltoSend';
    this.received = [];
    this.topc = [];
    this.devices = [];
    this.aliases = {};
    this.hint = '';
    this.autostart = false;
    this.settingsOpen = true;
    this.clipSync = true;
    this.notifyPopup = true;
    this.refuseUnencrypted = false;
    this.clipPreview = '';
    this.clipTime = 0;
    this.autoCleanup = false;
    this.circleName = '';
    this.target = Object.assign({}, BROADCAST);
    this.pair = { code: '', expiresAt: 0, bonds: [], failed: [] };
    this.relayUrl = '';
    this.hostNames = [];
    this.pushes = [];              // pushes in flight: { id, name, sent, total, upload }
    this.update = { status: 'idle', latest: '', notes: '', message: '', checked_at: 0 };
    this.lastRecv = null;
    this.storageTotal = 512 * 1073741824;
    this.diagnostics = healthyDiagnostics(this.ip);
  }

  url() { return 'http://' + this.ip + ':8899'; }

  relayBase() { return this.relayUrl || 'https://relay.veltosend.example'; }

  // Raises a refresh frame on every open event stream.
  notify() {
    for (const res of this.subscribers) res.write(REFRESH_FRAME);
  }

  setHint(text) {
    this.hint = text;
    this.notify();
  }

  addReceived(item) {
    const type = item.type || classify(item.name);
    const bytes = item.bytes || Buffer.from(item.text || '');
    const row = {
      name: item.name, size: item.size != null ? item.size : bytes.length, mtime: item.mtime || nowSec(), type,
      preview: type === 'text' && bytes.length > 0 && bytes.length < 16384 ? bytes.toString('utf8') : '',
      bytes,
    };
    this.received = this.received.filter((r) => !(r.name === row.name && r.type === row.type));
    this.received.push(row);
    this.received.sort(newestFirst);
    return row;
  }

  addShared(item) {
    const bytes = item.bytes || Buffer.from(item.text || '');
    const row = {
      name: item.name, size: item.size != null ? item.size : bytes.length, mtime: item.mtime || nowSec(),
      type: classify(item.name), preview: '', pulled: item.pulled || [], bytes,
    };
    if (row.type === 'text' && bytes.length > 0 && bytes.length < 16384) row.preview = bytes.toString('utf8');
    this.topc = this.topc.filter((r) => r.name !== row.name);
    this.topc.push(row);
    this.topc.sort(newestFirst);
    return row;
  }

  // A received item as the upload route records it: time-stamped name, type
  // folder, last-received record, hint and refresh. A phone's item is also
  // put into the share area under the same name.
  receiveUpload(name, bytes, direction) {
    const clean = safeName(name) || 'file_' + stamp().slice(9) + '.bin';
    const type = classify(clean);
    const stored = withStamp(clean, new Date(), (n) => this.received.some((r) => r.name === n));
    const row = this.addReceived({ name: stored, type, bytes });
    if (direction === 'phone') this.addShared({ name: stored, bytes, mtime: row.mtime });
    const text = type === 'text' ? bytes.toString('utf8') : '';
    this.lastRecv = { name: stored, type, body: text };
    const source = direction === 'phone' ? '手机' : direction === 'wan' ? '公网' : '电脑';
    const label = ({ image: '图片', video: '视频', text: '文字', file: '文件' })[type];
    this.hint = source + '发来' + label + ' · ' + (type === 'text' ? clipPreviewN(text, 100) : stored);
    this.notify();
    return row;
  }

  // Share items keep their own names whenever the name is free.
  uniqueShareName(name) {
    const taken = (n) => this.topc.some((r) => r.name === n);
    return taken(name) ? withStamp(name, new Date(), taken) : name;
  }

  shareStream(name, bytes) {
    const stored = this.uniqueShareName(safeName(name));
    this.addShared({ name: stored, bytes });
    this.hint = '已广播到共享区：「' + clipPreview(stored) + '」。手机打开「接收」即可看到';
    this.notify();
    return stored;
  }

  listDevices() {
    const self = { name: this.name, ip: this.ip, kind: 'desktop', os: 'Linux', pushable: true, self: true, path: 'lan', online: true };
    return [self].concat(this.devices.map((d) => {
      const row = { name: this.aliases[d.ip] || d.name, ip: d.ip, kind: d.kind };
      if (d.os) row.os = d.os;
      if (d.pushable) row.pushable = true;
      row.self = false;
      row.path = d.path || 'lan';
      row.online = d.online !== false;
      if (d.device_id) row.device_id = d.device_id;
      if (d.bond_id) row.bond_id = d.bond_id;
      if (d.unencrypted) row.unencrypted = true;
      if (d.verified) row.verified = true;
      if (d.key_changed) row.key_changed = true;
      if (d.fingerprint) row.fingerprint = d.fingerprint;
      return row;
    }));
  }

  pairStatus() {
    let expires = 0;
    if (this.pair.code) {
      expires = Math.max(0, Math.floor((this.pair.expiresAt - Date.now()) / 1000));
      if (expires <= 0) this.pair.code = '';
    }
    return {
      code: this.pair.code,
      expires_in: this.pair.code ? expires : 0,
      relay: this.relayBase(),
      bonds: this.pair.bonds.map((b) => ({ bond_id: b.bond_id, peer_id: b.peer_id, peer_name: b.peer_name, peer_kind: b.peer_kind,
        encrypted: b.encrypted !== false, fingerprint: b.fingerprint || '' })),
      qr: this.pair.code ? this.pairLink(this.pair.code) : '',
      failed: this.pair.failed.map((f) => Object.assign({}, f)),
      safety: this.pair.safety || null,
      fingerprint: this.pair.fingerprint === undefined ? '3F7A 91C2 0B4E 77D1 A05C' : this.pair.fingerprint,
    };
  }

  pairLink(code) {
    return 'veltosend://pair?c=' + encodeURIComponent(code) + '&r=' + encodeURIComponent(this.relayBase());
  }

  snapshot() {
    const used = this.received.concat(this.topc).reduce((n, r) => n + r.size, 0);
    return {
      ok: true,
      is_local: this.isLocal,
      version: this.version,
      name: this.name,
      os: 'Linux',
      url: this.url(),
      recv_dir: this.recvDir,
      autostart: this.autostart,
      hint: this.hint || DEFAULT_HINT,
      topc: this.topc.map(fileInfo),
      received: this.received.map(fileInfo),
      devices: this.listDevices(),
      settings_open: this.settingsOpen,
      storage_used: used,
      storage_total: this.storageTotal,
      clip_sync: this.clipSync,
      notify_popup: this.notifyPopup,
      refuse_unencrypted: this.refuseUnencrypted,
      clip_preview: this.clipPreview,
      clip_time: this.clipTime,
      auto_cleanup: this.autoCleanup,
      circle_name: this.circleName || '局域网设备',
      send_target: Object.assign({}, this.target),
      pair: this.pairStatus(),
      update: Object.assign({}, this.update),
      relay_url: this.relayUrl,
      host_names: this.hostNames.slice(),
      pushes: this.pushes.map((p) => Object.assign({}, p)),
    };
  }

  resolve(side, name, type) {
    const n = String(name || '').trim();
    if (!n || n === '.' || n === '..' || /[\\/]/.test(n)) return null;
    if (side === 'topc') return this.topc.find((r) => r.name === n) || null;
    const t = type || classify(n);
    if (!['image', 'video', 'text', 'file'].includes(t)) return null;
    return this.received.find((r) => r.name === n && r.type === t) || null;
  }

  /* ---------- HTTP ---------- */

  start(port) {
    this.server = http.createServer((req, res) => this.handle(req, res));
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port || 0, '127.0.0.1', () => {
        this.base = 'http://127.0.0.1:' + this.server.address().port;
        resolve(this.base);
      });
    });
  }

  close() {
    for (const res of this.subscribers) res.end();
    this.subscribers.clear();
    return new Promise((resolve) => {
      if (!this.server) return resolve();
      this.server.closeAllConnections && this.server.closeAllConnections();
      this.server.close(() => resolve());
    });
  }

  routes() {
    const P = ['POST'];
    return {
      '/ui': { handler: (q, r) => this.page(r, 'main') },
      '/detail': { handler: (q, r) => this.page(r, 'detail') },
      '/api/ui/events': { handler: (q, r) => this.events(q, r) },
      '/api/ui/state': { handler: (q, r) => json(r, this.snapshot()) },
      '/api/ui/last': { handler: (q, r) => json(r, this.last()) },
      '/api/ui/detail': { local: true, methods: P, handler: (q, r) => json(r, { ok: true }) },
      '/api/ui/qr': { handler: (q, r) => png(r, makeQr(this.url())) },
      '/api/ui/pair-qr': { handler: (q, r) => this.pairQr(r) },
      '/api/ui/pair-start': { methods: P, handler: (q, r) => this.pairStart(r) },
      '/api/ui/pair-join': { methods: P, body: 'json', handler: (q, r, b) => this.pairJoin(r, b) },
      '/api/ui/unpair': { methods: P, body: 'json', handler: (q, r, b) => this.unpair(r, b) },
      '/api/ui/relay-drop': { methods: P, body: 'json', handler: (q, r, b) => this.relayDrop(r, b) },
      '/api/ui/rescan': { methods: P, handler: (q, r) => { this.setHint('正在重新扫描局域网设备...'); json(r, { ok: true }); } },
      '/api/ui/send-target': { methods: P, body: 'json', handler: (q, r, b) => this.sendTarget(r, b) },
      '/api/ui/trust-key': { methods: P, body: 'json', handler: (q, r, b) => this.trustKey(r, b) },
      '/api/ui/share-text': { methods: P, body: 'raw', limit: 4194304, handler: (q, r, b) => this.shareText(r, b) },
      '/api/ui/delete-topc': { methods: P, handler: (q, r, b, url) => this.deleteTopc(r, url) },
      '/api/ui/copy-addr': { local: true, methods: P, handler: (q, r) => { this.setHint('已复制 ' + this.url()); json(r, { ok: true }); } },
      '/api/ui/open-folder': { local: true, methods: P, body: 'raw', limit: 1024, handler: (q, r) => json(r, { ok: true }) },
      '/api/ui/reveal': { local: true, methods: P, body: 'json', handler: (q, r) => json(r, { ok: true }) },
      '/api/ui/open': { local: true, methods: P, body: 'json', handler: (q, r) => json(r, { ok: true }) },
      '/api/ui/copy-text': { local: true, methods: P, body: 'json', handler: (q, r, b) => this.copyText(r, b) },
      '/api/ui/autostart': { local: true, methods: P, body: 'json', handler: (q, r, b) => this.setAutostart(r, b) },
      '/api/ui/check-update': { local: true, methods: P, handler: (q, r) => { this.setHint('正在检查更新...'); json(r, { ok: true }); } },
      '/api/ui/settings-open': { methods: P, body: 'json', handler: (q, r, b) => { this.settingsOpen = !!b.open; json(r, { ok: true }); } },
      '/api/ui/pick-recv-dir': { local: true, methods: P, handler: (q, r) => json(r, { ok: false, path: '' }) },
      '/api/ui/pick-share': { local: true, methods: P, handler: (q, r) => json(r, { ok: false, count: 0 }) },
      '/api/ui/pick-images': { local: true, methods: P, handler: (q, r) => json(r, { ok: false, count: 0 }) },
      '/api/ui/prefs': { methods: P, body: 'json', handler: (q, r, b) => this.prefs(r, b) },
      '/api/ui/alias': { methods: P, body: 'json', handler: (q, r, b) => this.alias(r, b) },
      '/api/ui/delete': { methods: P, body: 'json', limit: 65536, handler: (q, r, b) => this.deleteItems(r, b) },
      '/api/ui/preview': { handler: (q, r, b, url) => this.preview(r, url) },
      '/api/ui/download': { handler: (q, r, b, url) => this.download(q, r, url) },
      '/api/ui/export': { handler: (q, r) => this.exportLog(r) },
      '/api/ui/relay-url': { local: true, methods: P, body: 'json', handler: (q, r, b) => this.setRelay(r, b) },
      '/api/ui/diagnostics': { local: true, handler: (q, r) => json(r, this.diagnostics) },
      '/api/ui/access': { methods: P, body: 'json', handler: (q, r) => json(r, { ok: true, status: this.isLocal ? 'local' : 'open' }) },
      '/api/pc2phone': { methods: P, body: 'raw', limit: 4294967296, handler: (q, r, b, url) => this.pc2phone(q, r, b, url) },
      '/upload': { methods: P, body: 'raw', limit: 4294967296, handler: (q, r, b, url) => this.upload(q, r, b, url) },
    };
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = (this._routes || (this._routes = this.routes()))[url.pathname];
    if (!route) return plain(res, 404, '404 page not found');
    if (route.local && !this.isLocal) return json(res, { ok: false, error: 'local_only' }, 403);
    if (route.methods && !route.methods.includes(req.method)) return json(res, { ok: false, error: 'method_not_allowed' }, 405);
    if (route.methods && crossOrigin(req)) return json(res, { ok: false, error: 'cross_origin_forbidden' }, 403);
    let body = null;
    if (route.body) {
      const raw = await readBody(req, route.limit || 16384);
      if (route.body === 'json') {
        try { body = JSON.parse(raw.toString('utf8')) || {}; } catch (e) { body = {}; }
        if (typeof body !== 'object') body = {};
      } else {
        body = raw;
      }
    }
    if (url.pathname.startsWith('/api/ui/') && !['/api/ui/state', '/api/ui/events', '/api/ui/access'].includes(url.pathname)) {
      this.calls.push({ path: url.pathname, method: req.method, body: route.body === 'raw' ? null : body, query: url.search });
    }
    try {
      await route.handler(req, res, body, url);
    } catch (e) {
      if (!res.headersSent) plain(res, 500, String(e && e.message));
    }
  }

  page(res, name) {
    const html = programPage(name);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-cache' });
    res.end(html);
  }

  events(req, res) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
    res.write(REFRESH_FRAME);
    this.subscribers.add(res);
    const ping = setInterval(() => res.write(PING_FRAME), 25000);
    req.on('close', () => { clearInterval(ping); this.subscribers.delete(res); });
  }

  last() {
    let rec = this.lastRecv;
    if (!rec && this.received.length) {
      const r = this.received[0];
      rec = { name: r.name, type: r.type, body: r.type === 'text' ? r.bytes.toString('utf8') : '' };
    }
    if (!rec) return { ok: false, name: '', type: '', path: '', body: '', size: 0, mtime: 0, dir: '.', url: this.url() };
    const row = this.resolve('recv', rec.name, rec.type);
    const dir = this.recvDir + '/' + rec.type;
    return {
      ok: true, name: rec.name, type: rec.type, path: row ? dir + '/' + rec.name : '', body: rec.body,
      size: row ? row.size : 0, mtime: row ? row.mtime : 0, dir: row ? dir : '.', url: this.url(),
    };
  }

  pairQr(res) {
    if (!this.pairStatus().code) return plain(res, 404, 'no pair');
    png(res, makeQr(this.pairLink(this.pair.code)));
  }

  pairStart(res) {
    if (this.pairFails) return json(res, { ok: false, error: 'relay unreachable' });
    const code = String(100000 + Math.floor(Math.random() * 900000));
    this.pair.code = code;
    this.pair.expiresAt = Date.now() + 300000;
    json(res, { ok: true, code, expires_in: 300, qr: this.pairLink(code), relay: this.relayBase() });
  }

  pairJoin(res, body) {
    const code = String(body.code || '').trim();
    if (Buffer.byteLength(code) < 4 || Buffer.byteLength(code) > 8) return json(res, { ok: false, error: '请输入 4–8 位配对短码' });
    const peer = { bond_id: 'b' + code, peer_id: 'p' + code.padEnd(32, '0'), peer_name: '远方的笔记本', peer_kind: 'desktop' };
    this.pair.bonds.push(peer);
    this.setHint('已配对：' + peer.peer_name);
    json(res, { ok: true });
  }

  // As the program: the dispatch answers 200 with the reason and says so in the hint.
  refuseSend(res) {
    this.setHint('发送失败: ' + this.sendRefusal);
    json(res, { ok: false, error: this.sendRefusal });
  }

  unpair(res, body) {
    const gone = this.pair.bonds.filter((b) => b.bond_id === body.bond_id);
    this.pair.bonds = this.pair.bonds.filter((b) => b.bond_id !== body.bond_id);
    // Sending to the device no longer paired goes back to the share area.
    if (gone.some((b) => this.target.ip === 'wan:' + b.peer_id)) {
      this.target = Object.assign({}, BROADCAST);
      this.setHint('已切换为广播：任意手机打开「接收」都能取');
    }
    this.notify();
    json(res, { ok: true });
  }

  // Deletes a failed arrival (the program deletes it at the relay).
  relayDrop(res, body) {
    const known = this.pair.failed.some((f) => f.id === body.id);
    if (!known) return json(res, { ok: false, error: '没有这个接收失败的文件' });
    this.pair.failed = this.pair.failed.filter((f) => f.id !== body.id);
    this.setHint('已删除中继上接收失败的文件');
    this.notify();
    json(res, { ok: true });
  }

  // As the program: the fingerprint must be that of the key the desktop announces now.
  trustKey(res, body) {
    const d = this.devices.find((x) => x.ip === body.ip);
    if (!d || !d.fingerprint) return json(res, { ok: false, error: '该设备没有公布设备密钥' });
    if (d.fingerprint !== body.fingerprint) return json(res, { ok: false, error: '对方的设备密钥已变，请重新核对' });
    d.verified = true;
    d.key_changed = false;
    this.notify();
    json(res, { ok: true });
  }

  sendTarget(res, body) {
    const ip = String(body.ip || '').trim();
    let name = String(body.name || '').trim();
    let kind = String(body.kind || '').trim();
    if (!ip || ip === 'broadcast' || ip === 'self' || ip === this.ip || ip === '127.0.0.1') {
      this.target = Object.assign({}, BROADCAST);
      this.setHint('已切换为广播：任意手机打开「接收」都能取');
    } else {
      if (!name) name = kind === 'phone' ? '手机' : kind === 'desktop' ? '电脑' : ip;
      if (!kind && !ip.startsWith('wan:')) kind = 'phone';
      this.target = { ip, name, kind };
      this.setHint('已选定：' + name + ' · 接下来发送只给它');
    }
    json(res, Object.assign({ ok: true }, this.target));
  }

  shareText(res, raw) {
    const text = raw.toString('utf8').trim();
    if (!text) return json(res, { ok: false, error: 'empty' });
    if (this.sendRefusal) return this.refuseSend(res);
    const name = this.uniqueShareName('文字_' + stamp() + '.txt');
    this.addShared({ name, bytes: Buffer.from(text) });
    this.setHint('已广播：「' + clipPreview(text) + '」。手机打开「接收」即可看到');
    json(res, { ok: true });
  }

  deleteTopc(res, url) {
    const row = this.resolve('topc', url.searchParams.get('name'), '');
    if (!row) return json(res, { ok: false });
    this.topc = this.topc.filter((r) => r !== row);
    this.setHint('已删除 ' + row.name);
    json(res, { ok: true });
  }

  copyText(res, body) {
    const row = this.resolve('recv', body.name, body.type);
    let text = '';
    if (row && (body.type === 'text' || String(body.name || '').toLowerCase().endsWith('.txt'))) text = row.bytes.toString('utf8');
    if (!text && this.lastRecv && this.lastRecv.type === 'text') text = this.lastRecv.body;
    if (!text) return json(res, { ok: false });
    this.clipPreview = clipPreview(text);
    this.clipTime = nowSec();
    this.setHint('已复制：「' + this.clipPreview + '」');
    json(res, { ok: true });
  }

  setAutostart(res, body) {
    if (this.autostartFails) return json(res, { ok: false, error: 'autostart unavailable' });
    this.autostart = !!body.on;
    this.setHint(this.autostart ? '已开启开机自启动' : '已关闭开机自启动');
    json(res, { ok: true, on: this.autostart });
  }

  prefs(res, body) {
    // The program's check of the names is its own (and tested there).
    let hostNames = null;
    if ('host_names' in body) {
      if (!Array.isArray(body.host_names)) return json(res, { ok: false, error: '主机名无效' });
      if (this.hostNamesError) return json(res, { ok: false, error: this.hostNamesError });
      hostNames = [...new Set(body.host_names.map((n) => String(n).trim().toLowerCase()).filter((n) => n))];
      this.hostNames = hostNames;
    }
    if (typeof body.auto_cleanup === 'boolean') this.autoCleanup = body.auto_cleanup;
    if (typeof body.clip_sync === 'boolean') this.clipSync = body.clip_sync;
    if (typeof body.notify_popup === 'boolean') this.notifyPopup = body.notify_popup;
    if (typeof body.refuse_unencrypted === 'boolean') this.refuseUnencrypted = body.refuse_unencrypted;
    if (typeof body.circle_name === 'string' && body.circle_name.trim()) this.circleName = body.circle_name.trim();
    this.notify();
    if (this.saveError) return this.notSaved(res, '设置');
    json(res, hostNames ? { ok: true, host_names: hostNames } : { ok: true });
  }

  notSaved(res, what) {
    const error = what + '未能保存: ' + this.saveError;
    this.setHint(error);
    json(res, { ok: false, not_saved: true, error: error });
  }

  // The program's check of the address is its own (and tested there); here
  // a test decides whether the address is refused.
  setRelay(res, body) {
    if (typeof body.relay_url !== 'string') return json(res, { ok: false, error: '中继地址无效' });
    if (this.relayError) return json(res, { ok: false, error: this.relayError });
    this.relayUrl = body.relay_url.trim().replace(/\/+$/, '');
    this.setHint(this.relayUrl ? '中继地址已改为 ' + this.relayUrl : '已恢复内置中继');
    json(res, { ok: true, relay_url: this.relayUrl });
  }

  alias(res, body) {
    const ip = String(body.ip || '').trim();
    if (!ip) return json(res, { ok: false });
    const name = String(body.name || '').trim();
    if (name) this.aliases[ip] = name; else delete this.aliases[ip];
    this.notify();
    if (this.saveError) return this.notSaved(res, '备注名');
    json(res, { ok: true });
  }

  deleteItems(res, body) {
    const items = Array.isArray(body.items) ? body.items : [];
    let count = 0;
    for (const it of items) {
      const row = this.resolve(body.side, it && it.name, it && it.type);
      if (!row) continue;
      if (body.side === 'topc') this.topc = this.topc.filter((r) => r !== row);
      else this.received = this.received.filter((r) => r !== row);
      count++;
    }
    if (count > 0) this.setHint('已删除 ' + count + ' 项');
    json(res, { ok: count > 0, count });
  }

  preview(res, url) {
    const q = url.searchParams;
    const row = this.resolve(q.get('side') || '', q.get('name') || '', q.get('type') || '');
    if (!row || row.type !== 'image' || row.size > 16777216) return plain(res, 404, '404 page not found');
    const ext = row.name.slice(row.name.lastIndexOf('.')).toLowerCase();
    res.writeHead(200, { 'Content-Type': MIME[ext] || 'image/png', 'Cache-Control': 'max-age=60', 'Content-Length': row.bytes.length });
    res.end(row.bytes);
  }

  download(req, res, url) {
    if (req.method !== 'GET') return plain(res, 405, 'method not allowed');
    const q = url.searchParams;
    const row = this.resolve(q.get('side') || '', q.get('name') || '', q.get('type') || '');
    if (!row) return plain(res, 404, '404 page not found');
    const ext = row.name.slice(row.name.lastIndexOf('.')).toLowerCase();
    res.writeHead(200, {
      'Content-Type': MIME[ext] || 'application/octet-stream',
      'Content-Disposition': 'attachment; filename="' + safeName(row.name) + '"',
      'Content-Length': row.bytes.length,
    });
    res.end(row.bytes);
  }

  exportLog(res) {
    const body = JSON.stringify({
      exported_at: new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'), version: this.version, url: this.url(),
      received: this.received.map(fileInfo), topc: this.topc.map(fileInfo),
    });
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Disposition': 'attachment; filename="veltosend-log.json"' });
    res.end(body);
  }

  async pc2phone(req, res, raw, url) {
    this.uploadAttempts++;
    let push = null;
    if (this.pushOwnUploads) {
      push = { id: 'p' + this.uploadAttempts, name: String(req.headers['x-filename'] || ''), sent: Math.floor(raw.length / 2),
        total: raw.length, upload: String(req.headers['x-upload-id'] || '') };
      this.pushes.push(push);
      this.notify();
    }
    if (this.uploadDelayMs) await new Promise((r) => setTimeout(r, this.uploadDelayMs));
    if (push) this.pushes = this.pushes.filter((p) => p !== push);
    if (this.failUploads > 0) {
      this.failUploads--;
      return plain(res, 500, 'forced failure');
    }
    if (this.sendForbidden) return json(res, { ok: false, error: this.sendForbidden }, 403);
    if (this.sendRefusal) return this.refuseSend(res);
    let name = req.headers['x-filename'] || url.searchParams.get('name') || '';
    if (name.includes('%')) {
      try { const d = decodeURIComponent(name.replace(/\+/g, ' ')); if (d) name = d; } catch (e) { /* keep as sent */ }
    }
    name = safeName(name);
    if (!name || name === 'shared.bin') name = 'shared_' + stamp().slice(9) + '.bin';
    const stored = this.shareStream(name, raw);
    json(res, { ok: true, shared: stored });
  }

  upload(req, res, raw, url) {
    let name = req.headers['x-filename'] || '';
    if (!name || name === 'file.bin') name = url.searchParams.get('name') || '';
    if (name.includes('%')) {
      try { const d = decodeURIComponent(name.replace(/\+/g, ' ')); if (d) name = d; } catch (e) { /* keep as sent */ }
    }
    const row = this.receiveUpload(name, raw, req.headers['x-direction'] || '');
    json(res, { ok: true, path: this.recvDir + '/' + row.type + '/' + row.name, saved: row.name, type: row.type });
  }

  /* ---------- a realistic state for screenshots ---------- */

  seedRealistic() {
    const now = new Date();
    const at = (daysAgo, h, m) => {
      const d = new Date(now); d.setDate(d.getDate() - daysAgo); d.setHours(h, m, 0, 0);
      return Math.floor(d.getTime() / 1000);
    };
    let spread = 0;
    const clampToNow = (t) => Math.min(t, nowSec() - 60 - 97 * spread++);
    const photos = PHOTOS;
    photos.forEach((p, i) => {
      const day = i < 5 ? 0 : i < 8 ? 1 : 3 + i;
      const t = clampToNow(at(day, 9 + (i * 3) % 12, (i * 17) % 60));
      const d = new Date(t * 1000);
      const bytes = makePhoto(480, 300, i);
      this.addReceived({ name: p + '_' + stamp(d) + (i % 3 === 0 ? '.png' : '.jpg'), type: 'image', bytes, size: bytes.length + 1800000 + i * 153331, mtime: t });
    });
    const texts = TEXTS.concat(['会议纪要已发邮箱，请查收']);
    texts.forEach((t, i) => {
      const day = i < 4 ? 0 : i < 7 ? 1 : 2 + i;
      const ts = clampToNow(at(day, 8 + (i * 5) % 13, (i * 23) % 60));
      this.addReceived({ name: '文字_' + stamp(new Date(ts * 1000)) + '.txt', type: 'text', text: t, mtime: ts });
    });
    const files = [
      ['季度报表.xlsx', 284331], ['合同扫描件.pdf', 3481002], ['设计稿-v3.zip', 58320011], ['会议录音.m4a', 9823110],
      ['安装包.dmg', 143200111], ['简历.docx', 88211], ['演示文稿.pptx', 12883001], ['旅行视频.mp4', 3221225472],
      ['数据备份.tar', 734003200], ['说明书.pdf', 2210334], ['app-release.hap', 45001233], ['photos.rar', 203003110],
    ];
    files.forEach(([n, size], i) => {
      const day = i < 4 ? 0 : i < 7 ? 1 : 4 + i;
      const ts = clampToNow(at(day, 10 + (i * 7) % 11, (i * 13) % 60));
      const dot = n.lastIndexOf('.');
      const name = n.slice(0, dot) + '_' + stamp(new Date(ts * 1000)) + n.slice(dot);
      this.addReceived({ name, type: classify(name) === 'video' ? 'video' : 'file', bytes: Buffer.from('x'), size, mtime: ts });
    });
    this.addShared({ name: '产品手册_' + stamp(new Date((nowSec() - 600) * 1000)) + '.pdf', bytes: Buffer.from('pdf'), size: 4821133, mtime: nowSec() - 600, pulled: ['小米 14 · 192.168.31.45'] });
    this.addShared({ name: '文字_' + stamp(new Date((nowSec() - 1500) * 1000)) + '.txt', text: '下午三点的会改到四点了', mtime: nowSec() - 1500 });
    const shot = makePhoto(480, 300, 5);
    this.addShared({ name: '截图_' + stamp(new Date((nowSec() - 3600) * 1000)) + '.png', bytes: shot, size: shot.length, mtime: nowSec() - 3600, pulled: ['小米 14 · 192.168.31.45', '妈妈的 iPhone · 192.168.31.62'] });
    this.devices = [
      { name: '小米 14', ip: '192.168.31.45', kind: 'phone', os: 'android', path: 'lan' },
      { name: 'veltosend-书房 iMac', ip: '192.168.31.8', kind: 'desktop', os: 'macOS', pushable: true, path: 'lan' },
      { name: '妈妈的 iPhone', ip: 'wan:9f2c4be01d7a4c3e8b11d2f0aa6c5e77', kind: 'phone', path: 'wan', online: true, device_id: '9f2c4be01d7a4c3e8b11d2f0aa6c5e77', bond_id: 'bd01' },
    ];
    this.pair = { code: '482915', expiresAt: Date.now() + 287000, bonds: [{ bond_id: 'bd01', peer_id: '9f2c4be01d7a4c3e8b11d2f0aa6c5e77', peer_name: '妈妈的 iPhone', peer_kind: 'phone' }], failed: [] };
    this.clipPreview = '验证码 482913，五分钟内有效';
    this.clipTime = nowSec() - 320;
    this.hint = '收到文字 · 已复制到剪贴板';
    this.lastRecv = null;
  }
}

// The discovery diagnostics of a computer on a LAN where every path works.
function healthyDiagnostics(ip) {
  return {
    findings: [],
    interfaces: [
      { name: 'lo', address: '127.0.0.1', private: false, chosen: false, left_out: 'loopback' },
      { name: 'wlp2s0', address: ip, private: true, chosen: true, left_out: '' },
    ],
    mdns: { daemon: 'reachable', state: 'registered', name: 'veltosend-linux', error: '', browse_ago: 14, browse_found: 2, browse_error: '' },
    beacon: { group_ifaces: ['wlp2s0'], broadcast_listener: true, sent: 412, heard_ago: 2, heard_from: '192.168.31.8', heard_name: '书房 iMac', own_multicast: 'heard', own_heard_ago: 1 },
    scan: { scans: 9, last_ago: 31, probed: 253, answered: 2 },
    incoming: { last_ago: 4, from: '192.168.31.45', probe_answered_ago: 6, probe_answered_by: '192.168.31.8' },
    relay: { called: false, address: '', last_ago: null, ok: false, error: '', failing_for: null },
  };
}

// A computer whose router drops multicast and whose relay is away: the
// beacon's own group beacons never come back, the relay fails.
function troubledDiagnostics(ip) {
  const d = healthyDiagnostics(ip);
  d.findings = [
    { code: 'multicast_blocked', text: '这台电脑收不到自己在 wlp2s0 上发出的组播信标：组播被网卡、防火墙或路由器拦截了。广播和扫描仍能发现设备；可在路由器中开启组播（关闭 IGMP 过滤或“组播转单播”），并让防火墙放行 UDP 8898 端口。' },
    { code: 'relay_unreachable', text: '连不上中继服务器 https://relay.veltosend.example（Could not resolve host: relay.veltosend.example）：已配对设备显示的在线状态可能不准。请检查网络，或在设置中核对中继服务器地址。' },
  ];
  Object.assign(d.beacon, { own_multicast: 'missing', own_heard_ago: null, heard_ago: null, heard_from: '', heard_name: '' });
  Object.assign(d.scan, { answered: 0 });
  d.relay = { called: true, address: 'https://relay.veltosend.example', last_ago: 3, ok: false, error: 'Could not resolve host: relay.veltosend.example', failing_for: 95 };
  return d;
}

function json(res, obj, status) {
  const body = JSON.stringify(obj);
  res.writeHead(status || 200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function plain(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(text + '\n');
}

function png(res, bytes) {
  res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-cache', 'Content-Length': bytes.length });
  res.end(bytes);
}

function crossOrigin(req) {
  const origin = req.headers.origin;
  if (!origin || origin === 'null') return false;
  try { return new URL(origin).host !== req.headers.host; } catch (e) { return true; }
}

function readBody(req, limit) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      if (size >= limit) return;
      const take = c.length > limit - size ? c.subarray(0, limit - size) : c;
      size += take.length;
      chunks.push(take);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(Buffer.concat(chunks)));
  });
}

module.exports = { Fixture, classify, REFRESH_FRAME, healthyDiagnostics, troubledDiagnostics };

if (require.main === module) {
  const args = process.argv.slice(2);
  const portArg = args.indexOf('--port');
  const fixture = new Fixture({ isLocal: !args.includes('--remote') });
  if (args.includes('--seed')) fixture.seedRealistic();
  fixture.start(portArg >= 0 ? Number(args[portArg + 1]) : 8899).then((base) => {
    console.log('fixture server on ' + base + '/ui');
  });
}
