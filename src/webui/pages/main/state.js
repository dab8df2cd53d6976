'use strict';

/* ---------- constants and page memory ---------- */

const BROADCAST = Object.freeze({ ip: '', name: '共享区（广播）', kind: 'broadcast' });
const REFRESH_PERIOD_MS = 12000;
const BANNER_MS = 3600;
const MAX_ATTEMPTS = 3;
const IS_APPLE = /Mac|iPhone|iPad|iPod/i.test(navigator.platform || navigator.userAgent || '');

const page = {
  snap: { topc: [], received: [], devices: [], send_target: Object.assign({}, BROADCAST) },
  isLocal: true,
  target: Object.assign({}, BROADCAST),
  uploads: [],
  failed: [],
  pushes: [],
  ownUploads: new Set(),
  checked: new Set(),
  selRecv: null,
  search: '',
  filter: 'all',
  view: 'grid',
  lastSnap: '',
  drawn: { sent: null, recv: null, radar: null },
  textOpen: false,
  refreshing: false,
  bannerKey: '',
  bellHtml: '',
  listWidth: 0,
  bannerInit: false,
  qrUrl: '',
  pairQrCode: '',
  pairShown: false,
  relayEdited: false,
  hostNamesEdited: false,
  uploadChain: Promise.resolve(),
  bannerTimer: 0,
};

const $ = (id) => document.getElementById(id);

/* ---------- formatting ---------- */

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function esc(value) {
  return String(value == null ? '' : value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function keyLabel(keys) {
  if (IS_APPLE) return keys;
  let rest = keys;
  const parts = [];
  if (rest.startsWith('⌘')) { parts.push('Ctrl'); rest = rest.slice(1); }
  if (rest.startsWith('⇧')) { parts.push('Shift'); rest = rest.slice(1); }
  parts.push(rest);
  return parts.join('+');
}

function fmtSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MB';
  return (n / 1073741824).toFixed(1) + ' GB';
}

function pad2(n) { return String(n).padStart(2, '0'); }

function fmtTime(sec) {
  if (!sec) return '';
  const d = new Date(sec * 1000);
  return pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

function dayBounds() {
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  return { today: midnight.getTime(), yesterday: midnight.getTime() - 86400000 };
}

function dateGroupIn(sec, bounds) {
  if (!sec) return '更早';
  const ms = sec * 1000;
  if (ms >= bounds.today) return '今天';
  if (ms >= bounds.yesterday) return '昨天';
  return '更早';
}

function isTextItem(it) {
  return it.type === 'text' || String(it.name || '').startsWith('文字_');
}

function displayName(it) {
  const name = String(it.name || '');
  if (isTextItem(it) && it.preview) {
    const chars = Array.from(String(it.preview).trim().replace(/\s+/g, ' '));
    const text = chars.length > 26 ? chars.slice(0, 26).join('') + '…' : chars.join('');
    return '「' + text + '」';
  }
  const stripped = name.replace(/_\d{8}_\d{6}(\.[^.]*)?$/, '$1');
  return stripped || name;
}

const ARCHIVE_EXT = ['ZIP', 'RAR', '7Z', 'TAR', 'GZ'];
const EXEC_EXT = ['EXE', 'DMG', 'MSI', 'PKG', 'HAP'];
const DOC_EXT = ['DOC', 'DOCX', 'PDF', 'PPT', 'PPTX', 'XLS', 'XLSX'];
const IMAGE_EXT = ['PNG', 'JPG', 'JPEG', 'GIF', 'WEBP', 'HEIC', 'HEIF', 'BMP', 'TIF', 'TIFF'];

function extOf(name) {
  const dot = String(name || '').lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toUpperCase().slice(0, 5);
}

function isImageItem(it) {
  return it.type === 'image' || (!it.type && IMAGE_EXT.includes(extOf(it.name)));
}

function typeChip(it) {
  const ext = extOf(it.name);
  if (isTextItem(it)) return { cls: 'text', label: 'TEXT' };
  if (isImageItem(it)) return { cls: 'image', label: ext || 'IMG' };
  if (ARCHIVE_EXT.includes(ext)) return { cls: 'archive', label: ext };
  if (EXEC_EXT.includes(ext)) return { cls: 'executable', label: ext };
  if (DOC_EXT.includes(ext)) return { cls: 'document', label: ext };
  return { cls: 'other', label: ext || 'FILE' };
}

function iconFor(cls) {
  const id = cls === 'image' ? 'i-image' : cls === 'archive' ? 'i-box' : cls === 'text' ? 'i-textdoc' : 'i-file';
  return '<svg class="i"><use href="#' + id + '"/></svg>';
}

function icon(id) { return '<svg class="i"><use href="#' + id + '"/></svg>'; }

function metaParts(it) {
  return [it.size ? fmtSize(it.size) : '', fmtTime(it.mtime)];
}

// The meta line of a card or row: its parts joined by " · ", wrapping only
// between parts (see .meta.parts).
function metaHtml(parts) {
  const shown = parts.filter((p) => p);
  return '<div class="meta parts"><span class="meta-line">' + shown.map((p, i) =>
    '<span class="meta-part">' + (i ? '<span class="meta-sep"> · </span>' : '') + esc(p) + '</span>').join('') + '</span></div>';
}

function matchesSearch(it) {
  if (!page.search) return true;
  const hay = (displayName(it) + (it.name || '') + (it.preview || '')).toLowerCase();
  return hay.includes(page.search);
}

function matchesFilter(it) {
  if (page.filter === 'image') return it.type === 'image';
  if (page.filter === 'text') return isTextItem(it);
  if (page.filter === 'file') return it.type !== 'image' && !isTextItem(it);
  return true;
}

function itemUrl(route, side, it, type) {
  return route + '?side=' + encodeURIComponent(side) + '&name=' + encodeURIComponent(it.name || '') +
    '&type=' + encodeURIComponent(type == null ? (it.type || '') : type);
}

function previewUrl(side, it, stamp) {
  return itemUrl('/api/ui/preview', side, it, 'image') + (stamp ? '&t=' + Date.now() : '');
}

/* ---------- calls ---------- */

async function apiGet(path) {
  try {
    const res = await fetch(path, { cache: 'no-store' });
    return noteAccessReply(await res.json());
  } catch (e) {
    return { ok: false };
  }
}

async function apiPost(path, body) {
  try {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
    });
    return noteAccessReply(await res.json());
  } catch (e) {
    return { ok: false };
  }
}

async function apiPostRaw(path, text) {
  try {
    const res = await fetch(path, { method: 'POST', body: text });
    return noteAccessReply(await res.json());
  } catch (e) {
    return { ok: false };
  }
}

/* ---------- the state snapshot, whole or as changes ---------- */

// The page holds the version of the snapshot it drew last and asks only for
// what changed since: the changed keys, and the received list as runs of the
// rows the page already has and the new rows. With a long history that is a
// few hundred bytes where the whole snapshot is a megabyte. A version the
// program no longer knows gets the whole snapshot.
const stateSync = { tag: '', receivedSeq: 0, parts: null, more: false, early: null };

// Without a version the page asks for the newest rows alone
// (FIRST_STATE_URL), draws them, and then asks for the rest as the changes
// since that reply: with a long history the first frame waits for a few
// kilobytes, not a megabyte.
function stateUrl(tag, whole) {
  if (tag || whole) return '/api/ui/state?since=' + encodeURIComponent(tag);
  return FIRST_STATE_URL;
}

function stateReply(res, reply) {
  const etag = (res.headers.get('ETag') || '').replace(/^"|"$/g, '');
  return { reply, tag: (reply && typeof reply.tag === 'string') ? reply.tag : etag,
    more: res.headers.get('X-Received-More') === '1' };
}

async function fetchStateSince(tag, whole) {
  try {
    const res = await fetch(stateUrl(tag, whole), { cache: 'no-store' });
    return stateReply(res, noteAccessReply(await res.json()));
  } catch (e) {
    return { reply: { ok: false }, tag: '' };
  }
}

// The first snapshot is asked for from the document's head, before the page
// knows whether it may use the computer's routes: on this computer, or for a
// browser already let in, it is there when the page starts. A refusal is
// left to the access check.
function takeFirstState() {
  stateSync.early = firstCalls.state.then(({ res, reply }) => stateReply(res, reply)).catch(() => null);
}

function isChanges(reply) {
  return typeof reply.since === 'string' && !!reply.set && typeof reply.set === 'object';
}

// The received list rebuilt from the one the page holds; null when the
// changes don't fit it.
function applyReceivedOps(before, ops) {
  if (!Array.isArray(ops)) return null;
  const out = [];
  for (const op of ops) {
    if (Array.isArray(op)) {
      const [start, count] = op;
      if (!Number.isInteger(start) || !Number.isInteger(count) || start < 0 || count < 0 || start + count > before.length) return null;
      for (let i = start; i < start + count; i++) out.push(before[i]);
    } else if (op && typeof op === 'object') {
      out.push(op);
    } else {
      return null;
    }
  }
  return out;
}

// The next snapshot and which of its keys changed (null: unknown, a whole
// snapshot), or null when there is none.
async function fetchState() {
  let got = null;
  if (stateSync.early) {
    const early = stateSync.early;
    stateSync.early = null;
    got = await early;
    if (stateSync.tag || !got || !got.reply || got.reply.ok !== true) got = null;
  }
  if (!got) got = await fetchStateSince(stateSync.tag);
  if (got.reply && got.reply.ok === true && isChanges(got.reply)) {
    const r = got.reply;
    if (r.since === stateSync.tag && stateSync.tag) {
      const snap = Object.assign({}, page.snap, r.set);
      const changed = new Set(Object.keys(r.set));
      if ('received_ops' in r) {
        snap.received = applyReceivedOps(page.snap.received, r.received_ops);
        changed.add('received');
      }
      if (snap.received) {
        stateSync.tag = got.tag;
        return { snap, changed };
      }
    }
    // The list drawn now stays until the whole snapshot replaces it.
    got = await fetchStateSince('', true);
  }
  if (!got.reply || got.reply.ok !== true || isChanges(got.reply)) return null;
  stateSync.tag = got.tag;
  return { snap: got.reply, changed: null, more: got.more };
}

/* ---------- refresh ---------- */

// The serialised lists are kept apart so that a refresh can tell which of
// them changed and rebuild only those. The received list, the long one, is
// serialised only for a whole snapshot from a program that keeps no
// versions; otherwise a new list gets a new mark.
function snapParts(s, changed, tagged) {
  const before = stateSync.parts;
  let received;
  if (before && changed && !changed.has('received')) received = before.received;
  else if (changed || tagged) received = '#' + (++stateSync.receivedSeq);
  else received = JSON.stringify(s.received);
  return { topc: JSON.stringify(s.topc), received, devices: JSON.stringify(s.devices), pushes: JSON.stringify(s.pushes) };
}

function snapKey(s, parts) {
  return parts.topc + '\n' + parts.pushes + '\n' + parts.received + '\n' + parts.devices + '\n' +
    JSON.stringify([s.url, s.hint, s.storage_used, s.storage_total, s.clip_time, s.clip_sync, s.auto_cleanup,
      s.autostart, s.circle_name, s.settings_open, s.send_target, s.update, s.host_names]);
}

function markPerf(name) {
  try { performance.mark(name); } catch (e) { /* no user timing */ }
}

const PERF_MARKS = ['velto:refresh:start', 'velto:refresh:state', 'velto:refresh:end', 'velto:render:start', 'velto:render:end'];

function clearPerfMarks() {
  try { PERF_MARKS.forEach((m) => performance.clearMarks(m)); } catch (e) { /* no user timing */ }
}

function measurePerf(name, from, to) {
  try {
    performance.measure(name, from, to);
    if (performance.getEntriesByType('measure').length > 500) performance.clearMeasures();
  } catch (e) { /* no user timing */ }
}

async function refresh(force) {
  if (page.refreshing || (page.textOpen && !force)) return;
  page.refreshing = true;
  try {
    clearPerfMarks();
    markPerf('velto:refresh:start');
    const got = await fetchState();
    if (!got) return;
    const snap = got.snap;
    stateSync.more = !!got.more;
    markPerf('velto:refresh:state');
    measurePerf('velto:refresh:fetch', 'velto:refresh:start', 'velto:refresh:state');
    normaliseSnap(snap);
    page.snap = snap;
    trackPushes(snap.pushes);
    const parts = snapParts(snap, got.changed, !!stateSync.tag);
    stateSync.parts = parts;
    const key = snapKey(snap, parts);
    renderGeneral(snap);
    renderAccess(snap);
    renderBell();
    checkNewItem();
    if (key === page.lastSnap && !page.uploads.length && !page.failed.length && !force) {
      markPerf('velto:refresh:end');
      measurePerf('velto:refresh:unchanged', 'velto:refresh:start', 'velto:refresh:end');
      return;
    }
    page.lastSnap = key;
    markPerf('velto:render:start');
    renderChanged(parts, force);
    markPerf('velto:render:end');
    measurePerf('velto:render', 'velto:render:start', 'velto:render:end');
    measurePerf('velto:refresh', 'velto:refresh:start', 'velto:render:end');
    // Only the first rows came: the rest once they are on screen.
    const more = stateSync.more;
    const drawn = afterNextFrame(() => {
      markPerf('velto:refresh:frame');
      measurePerf('velto:refresh:painted', 'velto:refresh:start', 'velto:refresh:frame');
      if (more) refresh(false);
    });
    if (more && !drawn) setTimeout(() => refresh(false), 0);
  } finally {
    page.refreshing = false;
    pageShown();
  }
}

// Runs fn once the browser has drawn the next frame; false (fn never runs)
// when no frame is coming.
function afterNextFrame(fn) {
  if (typeof requestAnimationFrame !== 'function' || document.hidden) return false;
  requestAnimationFrame(() => setTimeout(fn, 0));
  return true;
}

// Rebuilds the lists and the radar whose content changed since they were
// last drawn (all of them when forced or while uploads are shown).
function renderChanged(parts, force) {
  const all = force || page.uploads.length > 0 || page.failed.length > 0;
  const sentKey = parts.topc + '|' + parts.pushes;
  const recvKey = parts.received + '|' + receivedViewKey();
  const radarKey = parts.devices + '|' + JSON.stringify(page.target);
  if (all || sentKey !== page.drawn.sent) renderSentList();
  if (all || recvKey !== page.drawn.recv) {
    renderStrip();
    renderReceived();
  }
  updateBatchBar();
  if (all || radarKey !== page.drawn.radar) renderRadar();
  page.drawn = { sent: sentKey, recv: recvKey, radar: radarKey };
}

// What else decides how the received items look: filter, search, view and
// the day (for the date groups). A selection is drawn in place.
function receivedViewKey() {
  return [page.filter, page.search, page.view, dayBounds().today].join('|');
}

function normaliseSnap(s) {
  if (!Array.isArray(s.topc)) s.topc = [];
  if (!Array.isArray(s.received)) s.received = [];
  if (!Array.isArray(s.devices)) s.devices = [];
  if (!Array.isArray(s.pushes)) s.pushes = [];
  if (!s.send_target || typeof s.send_target !== 'object') s.send_target = Object.assign({}, BROADCAST);
  if (!s.pair || typeof s.pair !== 'object') s.pair = {};
  if (!s.update || typeof s.update !== 'object') s.update = {};
}

function targetFrom(t) {
  t = t || {};
  return { ip: t.ip || BROADCAST.ip, name: t.name || BROADCAST.name, kind: t.kind || BROADCAST.kind };
}

function isBroadcastTarget() {
  return !page.target.ip || page.target.kind === 'broadcast';
}
