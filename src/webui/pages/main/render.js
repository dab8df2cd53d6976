/* ---------- rendering: general fields ---------- */

function setText(id, text) {
  const el = $(id);
  if (el && el.textContent !== text) el.textContent = text;
}

function renderGeneral(s) {
  page.isLocal = s.is_local !== false;
  document.documentElement.classList.toggle('remote', !page.isLocal);
  setText('brandMeta', (s.name || '') + ' · v' + (s.version || ''));
  setText('addrText', s.url || '');
  setText('qrAddr', s.url || '');
  if ((s.url || '') !== page.qrUrl) {
    page.qrUrl = s.url || '';
    $('qrImg').src = '/api/ui/qr?t=' + encodeURIComponent(page.qrUrl);
  }
  setText('recvDir', s.recv_dir || '');
  $('recvDir').title = s.recv_dir || '';
  setText('circleName', s.circle_name || '局域网设备');
  renderPair(s.pair);
  renderRelay(s);
  renderHostNames(s);
  page.target = targetFrom(s.send_target);
  renderStorage(s);
  renderClip(s);
  setText('hintLine', s.hint || '文字、图片、文件都会出现在手机「接收」页。');
  setText('footer', (s.hint || '维托速递已在运行') + ' · 局域网直连，不经云端');
  $('autostartToggle').checked = !!s.autostart;
  $('clipToggle').checked = s.clip_sync !== false;
  $('notifyToggle').checked = s.notify_popup !== false;
  $('refuseUnencryptedToggle').checked = !!s.refuse_unencrypted;
  $('cleanupToggle').checked = !!s.auto_cleanup;
  $('retryToggle').checked = autoRetryOn();
  renderUpdate(s);
  setSettingsOpen(s.settings_open !== false);
}

function renderStorage(s) {
  const used = Number(s.storage_used) || 0;
  const total = Number(s.storage_total) || 0;
  const pct = total > 0 ? Math.min(100, Math.round(used / total * 1000) / 10) : 0;
  $('storageBar').style.width = pct + '%';
  setText('storageText', total > 0 ? fmtSize(used) + ' / ' + fmtSize(total) : fmtSize(used));
}

function renderClip(s) {
  const on = s.clip_sync !== false;
  setText('clipLabel', on ? '剪贴板同步已开启' : '剪贴板同步已关闭');
  setText('clipTime', s.clip_time ? fmtTime(s.clip_time) : (on ? '等待同步' : ''));
}

function renderUpdate(s) {
  const u = s.update || {};
  setText('updateLabel', u.message ? '版本更新 · ' + u.message : '检查更新（当前 v' + (s.version || '') + '）');
  const busy = { checking: '检查中…', downloading: '下载中…', applying: '安装中…' }[u.status];
  setText('checkUpdateBtn', busy || '立即检查');
}

function setSettingsOpen(open) {
  $('settingsBody').hidden = !open;
  $('settingsHead').setAttribute('aria-expanded', open ? 'true' : 'false');
}

/* ---------- rendering: notification bell ---------- */

function ackMtime() {
  const v = parseInt(localStorage.getItem('velto_ack_mtime') || '0', 10);
  return isFinite(v) ? v : 0;
}

function unreadItems() {
  const ack = ackMtime();
  return page.snap.received.filter((it) => (it.mtime || 0) > ack);
}

function renderBell() {
  const unread = unreadItems();
  const badge = $('bellBadge');
  badge.hidden = unread.length === 0;
  badge.textContent = unread.length > 9 ? '9+' : String(unread.length);
  if (!$('notifPanel').hidden) renderBellPanel(unread);
}

// The panel's list is built only while it is open: with a long unread
// history it is the largest thing a refresh could draw.
function renderBellPanel(unread) {
  const received = page.snap.received;
  const shown = unread.length ? unread : received.slice(0, 8);
  const title = unread.length ? '新收到 ' + unread.length + ' 项' : '最近接收';
  const html = shown.length
    ? '<h3>' + esc(title) + '</h3>' + shown.map((it) =>
        '<div class="notif-item" role="menuitem"><b>' + esc(displayName(it)) + '</b><span class="mono">' + esc(fmtTime(it.mtime)) + '</span></div>').join('')
    : '<div class="notif-empty">暂无新接收</div>';
  if (html !== page.bellHtml) {
    page.bellHtml = html;
    $('notifPanel').innerHTML = html;
  }
}

function toggleBell() {
  const panel = $('notifPanel');
  const opening = panel.hidden;
  panel.hidden = !opening;
  $('bellBtn').setAttribute('aria-expanded', opening ? 'true' : 'false');
  const newest = page.snap.received.reduce((m, it) => Math.max(m, it.mtime || 0), 0);
  if (newest > ackMtime()) localStorage.setItem('velto_ack_mtime', String(newest));
  renderBell();
}

function checkNewItem() {
  const newest = page.snap.received[0];
  const key = newest ? newest.name + '|' + newest.mtime : '';
  if (!page.bannerInit) {
    page.bannerInit = true;
    page.bannerKey = key;
    return;
  }
  if (newest && key !== page.bannerKey) {
    page.bannerKey = key;
    showBanner('收到' + (newest.type === 'text' ? '文字' : '文件') + '：' + displayName(newest));
  }
}

/* ---------- rendering: lists ---------- */

function renderLists() {
  renderSentList();
  renderStrip();
  renderReceived();
  updateBatchBar();
}

function sentRows() {
  const rows = [];
  page.uploads.forEach((u) => rows.push({ kind: 'up', item: u }));
  shownPushes().forEach((u) => rows.push({ kind: 'up', item: u }));
  page.failed.forEach((u) => rows.push({ kind: 'fail', item: u }));
  page.snap.topc.filter(matchesSearch).forEach((it) => rows.push({ kind: 'topc', item: it }));
  return rows;
}

function rowKey(kind, it) {
  return kind === 'topc' ? 'topc:' + it.name : kind + ':' + it.id;
}

// Sent rows past the first ones are filled in when they come near the
// viewport, like the received items, so a long share area costs little.
// A short list is drawn whole; its rows' markup is kept, and a row whose
// markup did not change keeps its element.
const sentLazy = { chunks: [], observer: null, drawn: null };

function renderSentList() {
  const rows = sentRows();
  const live = new Set(rows.map((r) => rowKey(r.kind, r.item)));
  page.checked.forEach((k) => { if (!live.has(k)) page.checked.delete(k); });
  const box = $('sentList');
  if (sentLazy.observer) sentLazy.observer.disconnect();
  sentLazy.chunks = [];
  const drawn = sentLazy.drawn;
  sentLazy.drawn = null;
  if (!rows.length) {
    box.innerHTML = '<div class="empty">' + esc('还没有要发的内容。拖文件进来，或按 ' + keyLabel('⌘V') + ' / 点「发文字」。') + '</div>';
    return;
  }
  if (rows.length <= EAGER_ITEMS) {
    const html = rows.map((r) => compactRow(r.item, 'topc', r.kind));
    if (drawn && box.children.length === drawn.length) keepCards(box, drawn, html, (h) => h);
    else box.innerHTML = html.join('');
    sentLazy.drawn = html;
    return;
  }
  const html = [];
  for (let i = 0; i < rows.length; i += CHUNK_SIZE) {
    const part = rows.slice(i, i + CHUNK_SIZE);
    if (i < EAGER_ITEMS) {
      html.push(sentRowsHtml(part));
    } else {
      const index = sentLazy.chunks.push(part) - 1;
      html.push('<div class="sent-chunk" data-sent-chunk="' + index + '" style="height:' + (part.length * 68) + 'px"></div>');
    }
  }
  box.innerHTML = html.join('');
  if (sentLazy.chunks.length) observeSentChunks(box);
}

function sentRowsHtml(rows) {
  return rows.map((r) => compactRow(r.item, 'topc', r.kind)).join('');
}

function observeSentChunks(box) {
  const pending = box.querySelectorAll('[data-sent-chunk]');
  if (typeof IntersectionObserver === 'undefined') {
    pending.forEach(fillSentChunk);
    return;
  }
  sentLazy.observer = new IntersectionObserver((entries) => {
    entries.forEach((e) => { if (e.isIntersecting) fillSentChunk(e.target); });
  }, { rootMargin: '1200px 0px' });
  pending.forEach((el) => sentLazy.observer.observe(el));
}

function fillSentChunk(el) {
  if (!el.hasAttribute('data-sent-chunk')) return;
  if (sentLazy.observer) sentLazy.observer.unobserve(el);
  const rows = sentLazy.chunks[Number(el.getAttribute('data-sent-chunk'))] || [];
  el.removeAttribute('data-sent-chunk');
  el.removeAttribute('style');
  el.insertAdjacentHTML('beforebegin', sentRowsHtml(rows));
  el.remove();
}

// What the strip and the received list show now: a refresh that only brings
// new items adds their cards in place, and the cards already drawn stay as
// they are (the browser then lays out a few new cards, not the whole list
// again). Items are compared as the objects the page holds: a list rebuilt
// from changes keeps the objects of the rows it kept.
const drawnRecv = { items: null, view: '', firstLabel: '', firstGroup: 0, firstChunks: [], strip: null };

const STRIP_CARDS = 12;

function renderStrip() {
  const texts = page.snap.received.filter(isTextItem);
  // While only the first rows are here the counts aren't known yet.
  setText('stripCount', stateSync.more ? '' : String(texts.length));
  const shown = texts.slice(0, STRIP_CARDS);
  const box = $('stripList');
  const was = drawnRecv.strip;
  if (was && shown.length && box.children.length === was.length) {
    keepCards(box, was, shown, textStripCard);
  } else {
    box.innerHTML = texts.length
      ? shown.map(textStripCard).join('')
      : '<div class="empty">暂无文字或链接，手机复制或分享文字会自动出现在这里</div>';
  }
  drawnRecv.strip = shown.length ? shown : null;
}

// Turns the cards of `box`, drawn for the items `was`, into those for `now`:
// cards of items both lists hold in the same order stay, the others are
// drawn by cardHtml or removed.
function keepCards(box, was, now, cardHtml) {
  let at = 0;
  let card = box.firstElementChild;
  for (const it of now) {
    if (card && was[at] === it) {
      at++;
      card = card.nextElementSibling;
    } else if (card) {
      card.insertAdjacentHTML('beforebegin', cardHtml(it));
    } else {
      box.insertAdjacentHTML('beforeend', cardHtml(it));
    }
  }
  while (card) {
    const next = card.nextElementSibling;
    card.remove();
    card = next;
  }
}

function textStripCard(it) {
  return '<article class="tcard" data-side="recv" data-name="' + esc(it.name) + '" data-type="' + esc(it.type || '') + '">' +
    '<p>' + esc(it.preview || displayName(it)) + '</p>' +
    '<footer><span class="meta">' + esc(fmtTime(it.mtime)) + '</span>' +
    '<button class="btn sm" type="button" data-act="copy-text">' + icon('i-copy') + '复制</button></footer></article>';
}

// Received items are rendered in chunks: the first ones at once, the others
// when they come near the viewport, so that a long history costs little. A
// chunk is a grid of its own, so its size is a multiple of every column count
// the gallery can have (one to four), and no row is left half empty between
// two chunks.
const CHUNK_SIZE = 12;
const EAGER_ITEMS = 24;
// Far chunks wait as runs of up to this many under one placeholder, split
// into single ones when the run comes near: a long history then costs the
// browser a few dozen empty boxes to lay out, not one per chunk.
const RUN_CHUNKS = 16;

function renderReceived() {
  const items = page.snap.received.filter((it) => matchesFilter(it) && matchesSearch(it));
  const view = receivedViewKey();
  if (view === drawnRecv.view && addNewItems(items)) return;
  drawnRecv.items = null;
  drawnRecv.view = view;
  const box = $('recvList');
  page.chunks = [];
  if (chunkObserver) chunkObserver.disconnect();
  if (!items.length) {
    box.innerHTML = '<div class="empty">没有匹配的内容。在手机点「发送」即可实时出现。</div>';
    return;
  }
  const groups = { '今天': [], '昨天': [], '更早': [] };
  const bounds = dayBounds();
  items.forEach((it) => groups[dateGroupIn(it.mtime, bounds)].push(it));
  drawnRecv.items = items;
  drawnRecv.firstLabel = ['今天', '昨天', '更早'].find((label) => groups[label].length);
  drawnRecv.firstGroup = groups[drawnRecv.firstLabel].length;
  drawnRecv.firstChunks = [];
  for (let c = 0; c * CHUNK_SIZE < drawnRecv.firstGroup; c++) drawnRecv.firstChunks.push(c);
  const html = [];
  let eager = EAGER_ITEMS;
  let lazy = false;
  const lastLabel = ['更早', '昨天', '今天'].find((label) => groups[label].length);
  ['今天', '昨天', '更早'].forEach((label) => {
    const list = groups[label];
    if (!list.length) return;
    // The oldest group shown may go on past the first rows.
    const count = stateSync.more && label === lastLabel ? '' : list.length + ' 项';
    const parts = [];
    let run = null;  // lazy chunks not yet placed: { first, count }
    const placeRun = () => {
      if (run) parts.push(run.count === 1 ? chunkPlaceholder(run.first) : runPlaceholder(run.first, run.count));
      run = null;
    };
    for (let i = 0; i < list.length; i += CHUNK_SIZE) {
      const index = page.chunks.push(list.slice(i, i + CHUNK_SIZE)) - 1;
      const now = eager > 0;
      eager -= page.chunks[index].length;
      if (now) {
        parts.push(drawnChunk(index));
        continue;
      }
      lazy = true;
      if (!run) run = { first: index, count: 0 };
      if (++run.count === RUN_CHUNKS) placeRun();
    }
    placeRun();
    html.push('<section class="group"><h3 class="group-h">' + label + '<span>' + count + '</span></h3>' + parts.join('') + '</section>');
  });
  box.innerHTML = html.join('');
  if (lazy) observeChunks(box);
}

// New items in the first date group (the usual upload), drawn in place:
// every drawn chunk keeps the cards it still shows, takes the new ones and
// those the chunk before passes on, and passes its last ones on to the next,
// so each chunk keeps its size and its place; the group's last chunk may
// pass some on to a new one after it. False (nothing touched) when the
// change is anything else.
function addNewItems(items) {
  const old = drawnRecv.items;
  if (!old || !old.length || stateSync.more) return false;
  const k = items.length - old.length;
  if (k <= 0 || k > CHUNK_SIZE) return false;
  const before = drawnRecv.firstGroup;
  const after = before + k;
  const bounds = dayBounds();
  // Every old item still there, in its order; the others are new and in the
  // first group.
  let j = 0;
  for (let i = 0; i < items.length; i++) {
    if (j < old.length && items[i] === old[j]) {
      j++;
    } else if (i >= after || dateGroupIn(items[i].mtime, bounds) !== drawnRecv.firstLabel) {
      return false;
    }
  }
  if (j !== old.length) return false;
  const section = $('recvList').querySelector('section.group');
  const count = section && section.querySelector('.group-h span');
  if (!count) return false;
  const grid = page.view === 'grid';
  const indices = drawnRecv.firstChunks;
  const drawn = new Map();
  section.querySelectorAll('[data-ci]').forEach((el) => drawn.set(Number(el.getAttribute('data-ci')), el));
  const last = indices[indices.length - 1];
  // Where the group's last chunk is: its own element, or the run it waits in.
  let lastEl = drawn.get(last) || null;
  section.querySelectorAll('[data-run]').forEach((el) => {
    const first = Number(el.getAttribute('data-run'));
    if (first <= last && last < first + Number(el.getAttribute('data-count'))) lastEl = el;
  });
  if (!lastEl) return false;
  if (Math.ceil(after / CHUNK_SIZE) > indices.length) {
    // A new chunk after the last one: drawn at once when the last one is, or
    // waiting like the others until it comes near.
    const index = page.chunks.push([]) - 1;
    indices.push(index);
    const waits = lastEl.hasAttribute('data-chunk') || lastEl.hasAttribute('data-run');
    lastEl.insertAdjacentHTML('afterend', waits ? chunkPlaceholder(index) : drawnChunk(index));
    const el = lastEl.nextElementSibling;
    drawn.set(index, el);
    if (waits && chunkObserver) chunkObserver.observe(el);
  }
  indices.forEach((index, c) => {
    const was = page.chunks[index];
    const now = items.slice(c * CHUNK_SIZE, Math.min(after, (c + 1) * CHUNK_SIZE));
    page.chunks[index] = now;
    const el = drawn.get(index);
    if (!el) return;  // waits in a run
    if (el.hasAttribute('data-chunk')) {
      if (now.length !== was.length) el.style.height = chunkHeight(now.length, grid) + 'px';
      if (!chunkObserver) fillChunk(el);
      return;
    }
    // The cards it keeps come in the same order; those left after them pass
    // on to the next chunk.
    keepCards(el, was, now, recvCardHtml);
  });
  // The group's last chunk grew: a run it waits in grows with it.
  if (lastEl.hasAttribute('data-run')) {
    lastEl.style.height = runHeight(Number(lastEl.getAttribute('data-run')), Number(lastEl.getAttribute('data-count'))) + 'px';
  }
  count.textContent = after + ' 项';
  drawnRecv.items = items;
  drawnRecv.firstGroup = after;
  return true;
}

function chunkClass() {
  return (page.view === 'grid' ? 'gallery' : 'rows') + ' chunk';
}

function chunkPlaceholder(index) {
  return '<div class="' + chunkClass() + '" data-chunk="' + index + '" data-ci="' + index + '" style="height:' +
    chunkHeight(page.chunks[index].length, page.view === 'grid') + 'px"></div>';
}

// As tall as its chunks' placeholders with the gaps between them.
function runHeight(first, count) {
  const grid = page.view === 'grid';
  let height = (count - 1) * (grid ? 12 : 6);
  for (let i = first; i < first + count; i++) height += chunkHeight(page.chunks[i].length, grid);
  return height;
}

function runPlaceholder(first, count) {
  return '<div class="' + chunkClass() + '" data-run="' + first + '" data-count="' + count + '" style="height:' +
    runHeight(first, count) + 'px"></div>';
}

function chunkHtml(index) {
  return (page.chunks[index] || []).map(recvCardHtml).join('');
}

function drawnChunk(index) {
  return '<div class="' + chunkClass() + '" data-ci="' + index + '">' + chunkHtml(index) + '</div>';
}

// One received item as the view draws it: a card or a row.
function recvCardHtml(it) {
  return page.view === 'grid' ? galleryCard(it) : compactRow(it, 'recv', 'recv');
}

// An estimate of a chunk's height before it is filled, so that the page's
// scroll length stays close to the real one.
function chunkHeight(count, grid) {
  if (!grid) return count * 62;
  const width = page.listWidth || 600;
  const cols = Math.max(1, Math.floor((width + 12) / (195 + 12)));
  return Math.ceil(count / cols) * 232;
}

let chunkObserver = null;

// The list's width, for the estimates above, follows the layout without ever
// asking for it in the middle of a render (which would force a layout).
function watchListWidth() {
  if (typeof ResizeObserver === 'undefined') return;
  new ResizeObserver((entries) => {
    const w = entries[entries.length - 1].contentRect.width;
    if (w > 0) page.listWidth = w;
  }).observe($('recvList'));
}

function observeChunks(box) {
  const pending = box.querySelectorAll('[data-chunk], [data-run]');
  if (typeof IntersectionObserver === 'undefined') {
    pending.forEach((el) => (el.hasAttribute('data-run') ? splitRun(el) : [el]).forEach(fillChunk));
    return;
  }
  chunkObserver = new IntersectionObserver((entries) => {
    entries.forEach((e) => {
      if (!e.isIntersecting) return;
      if (e.target.hasAttribute('data-run')) splitRun(e.target).forEach((el) => chunkObserver.observe(el));
      else fillChunk(e.target);
    });
  }, { rootMargin: '1200px 0px' });
  pending.forEach((el) => chunkObserver.observe(el));
}

// Puts a run's single placeholders in its place; returns them.
function splitRun(el) {
  if (!el.hasAttribute('data-run')) return [];
  if (chunkObserver) chunkObserver.unobserve(el);
  const first = Number(el.getAttribute('data-run'));
  const count = Number(el.getAttribute('data-count'));
  const t = document.createElement('template');
  let html = '';
  for (let i = first; i < first + count; i++) html += chunkPlaceholder(i);
  t.innerHTML = html;
  const nodes = Array.from(t.content.children);
  el.replaceWith(...nodes);
  return nodes;
}

function fillChunk(el) {
  if (!el.hasAttribute('data-chunk')) return;
  if (chunkObserver) chunkObserver.unobserve(el);
  el.innerHTML = chunkHtml(Number(el.getAttribute('data-chunk')));
  el.removeAttribute('data-chunk');
  el.style.height = '';
}

function isSelected(it) {
  return !!page.selRecv && page.selRecv.name === it.name;
}

function itemAttrs(side, it, extraClass) {
  return ' class="' + extraClass + (side === 'recv' && isSelected(it) ? ' sel' : '') + '" data-side="' + side +
    '" data-name="' + esc(it.name) + '" data-type="' + esc(it.type || '') + '"';
}

function downloadLink(side, it, label, cls) {
  return '<a class="' + cls + '" href="' + esc(itemUrl('/api/ui/download', side, it)) + '" download="' + esc(it.name) +
    '" title="下载">' + label + '</a>';
}

function galleryCard(it) {
  const chip = typeChip(it);
  if (it.type === 'image') {
    return '<article' + itemAttrs('recv', it, 'gcard gimg') + '>' +
      '<div class="thumb"><img loading="lazy" decoding="async" alt="" src="' + esc(previewUrl('recv', it)) + '">' +
      '<span class="tbadge">' + esc(chip.label) + '</span>' +
      '<div class="hoverbar"><button class="btn sm primary" type="button" data-act="copy-image">复制图片</button>' +
      '<button class="btn sm" type="button" data-act="zoom">放大</button>' + downloadLink('recv', it, '保存', 'btn sm') + '</div></div>' +
      '<div class="gbody"><div class="gname" title="' + esc(it.name) + '">' + esc(displayName(it)) + '</div>' + metaHtml(metaParts(it)) + '</div></article>';
  }
  if (isTextItem(it)) {
    const preview = Array.from(String(it.preview || '')).slice(0, 68).join('');
    return '<article' + itemAttrs('recv', it, 'gcard gtext') + '><div class="gbody">' +
      '<div class="ghead"><span class="ficon text">' + iconFor('text') + '</span><div><div class="gname">' + esc(displayName(it)) + '</div>' +
      metaHtml(metaParts(it)) + '</div></div>' +
      '<div class="gpreview"><span>' + esc(preview) + '</span></div>' +
      '<div class="gactions"><button class="btn sm primary" type="button" data-act="copy-text">复制文字</button>' +
      downloadLink('recv', it, '导出', 'btn sm') + '</div></div></article>';
  }
  return '<article' + itemAttrs('recv', it, 'gcard gfile') + '><div class="gbody">' +
    '<div class="ghead"><span class="ficon">' + iconFor(chip.cls) + '</span><div><div class="gname" title="' + esc(it.name) + '">' + esc(displayName(it)) + '</div>' +
    metaHtml([chip.label].concat(metaParts(it))) + '</div></div>' +
    '<div class="gactions"><button class="btn sm local-only" type="button" data-act="reveal">在文件夹中显示</button>' +
    downloadLink('recv', it, '下载', 'btn sm') + '</div></div></article>';
}

function rowThumb(side, it, chip) {
  if (isImageItem(it) && it.type) {
    return '<div class="rthumb"><img loading="lazy" decoding="async" alt="" src="' + esc(previewUrl(side, it)) + '"></div>';
  }
  return '<div class="rthumb ' + (chip.cls === 'text' || chip.cls === 'image' ? chip.cls : '') + '">' + iconFor(chip.cls) + '</div>';
}

function progressBlock(kind, it) {
  if (kind === 'up') {
    return '<div class="prog"><span class="bar"><i style="width:' + it.pct + '%"></i></span>' +
      '<span class="prog-text">' + it.pct + '%' + (it.speed ? ' · ' + esc(it.speed) : '') + '</span></div>';
  }
  if (kind === 'fail') {
    return '<div class="prog"><span class="bar fail"><i style="width:' + it.pct + '%"></i></span>' +
      '<span class="prog-text fail"' + (it.error ? ' title="' + esc(it.error) + '"' : '') + '>传输失败' +
      (it.error ? '：' + esc(it.error) : '') + '</span>' +
      '<button class="btn sm" type="button" data-act="retry">重试传输</button></div>';
  }
  const pulled = Array.isArray(it.pulled) && it.pulled.length
    ? it.pulled.map((p) => '<span class="pull">' + esc(p) + '</span>').join('')
    : '<span class="pull wait">等待手机收取</span>';
  return '<div class="prog"><span class="bar done"><i style="width:100%"></i></span><span class="prog-text ok">已完成</span>' + pulled + '</div>';
}

function compactRow(it, side, kind) {
  const chip = typeChip(it);
  const real = kind === 'topc' || kind === 'recv';
  const key = rowKey(kind, it);
  let cls = 'row';
  if (kind === 'fail') cls += ' failed';
  let attrs = itemAttrs(side, it, cls);
  if (!real) attrs += ' data-up="' + esc(it.id) + '" data-kind="' + kind + '"';
  const check = side === 'topc'
    ? '<input type="checkbox" aria-label="选择此项" data-key="' + esc(key) + '"' + (page.checked.has(key) ? ' checked' : '') + '>'
    : '';
  let actions = '';
  if (real) {
    if (isTextItem(it) && it.preview) actions += '<button class="btn sm" type="button" data-act="copy-text">复制文字</button>';
    else if (it.type === 'image') actions += '<button class="btn sm" type="button" data-act="copy-image">复制图片</button>';
    actions += downloadLink(side, it, icon('i-download'), 'icon-btn sm');
  }
  return '<div' + attrs + '>' + check + rowThumb(side, it, chip) +
    '<div class="rmain"><div class="rname"><span class="nm" title="' + esc(it.name) + '">' + esc(displayName(it)) + '</span>' +
    '<span class="chip ' + chip.cls + '">' + esc(chip.label) + '</span></div>' +
    metaHtml(metaParts(it)) + (side === 'topc' ? progressBlock(kind, it) : '') + '</div>' +
    (actions ? '<div class="ractions">' + actions + '</div>' : '') + '</div>';
}

/* ---------- rendering: radar ---------- */

function deviceLabel(name) {
  return String(name || '').replace(/^veltosend-/, '');
}

function renderRadar() {
  const devices = page.snap.devices;
  if (page.lastSnap) {  // the markup's "1 台在线" stands until the first snapshot
    const count = devices.length + ' 台在线';
    setText('onlineCount', count);
    setText('radarCount', count);
  }
  renderTargetLine();
  const self = devices.find((d) => d.self);
  setText('selfName', self ? (self.name || '本机') : '本机');
  const others = devices.filter((d) => !d.self);
  const n = Math.max(1, others.length);
  $('radarNodes').innerHTML = others.map((d, i) => deviceNode(d, i, n)).join('');
  diagTick();
}

function deviceNode(d, i, n) {
  const angle = (360 / n * i - 90) * Math.PI / 180;
  const x = 50 + 41 * Math.cos(angle);
  const y = 50 + 41 * Math.sin(angle);
  const path = d.path || 'lan';
  let cls = 'node';
  if (d.online === false) cls += ' offline';
  else if (path === 'wan') cls += ' wan';
  if (!isBroadcastTarget() && d.ip === page.target.ip) cls += ' target';
  return '<button type="button" class="' + cls + '" style="left:' + x.toFixed(2) + '%;top:' + y.toFixed(2) + '%"' +
    ' data-ip="' + esc(d.ip) + '" data-name="' + esc(d.name) + '" data-kind="' + esc(d.kind) + '"' +
    ' title="' + esc((d.name || '') + ' · ' + (d.ip || '')) + '">' +
    '<span class="node-icon">' + icon(d.kind === 'phone' ? 'i-phone' : 'i-desktop') + '</span>' +
    '<span class="node-label">' + esc(deviceLabel(d.name)) + '</span>' +
    (d.unencrypted ? '<span class="node-plain">未加密</span>' : '') +
    (d.key_changed ? '<span class="node-plain">密钥已变</span>' : d.verified ? '<span class="node-verified">已验证</span>' : '') +
    '</button>';
}

// The current target, when it is a paired device whose items go in plain.
function targetUnencrypted() {
  if (isBroadcastTarget()) return false;
  const d = (page.snap.devices || []).find((x) => x.ip === page.target.ip);
  return !!(d && d.unencrypted);
}

function renderTargetLine() {
  const bcast = isBroadcastTarget();
  setText('dropLine', bcast
    ? '拖拽文件到这里，或 ' + keyLabel('⌘V') + ' 发往共享区（广播）'
    : '拖入或 ' + keyLabel('⌘V') + ' 发往：' + (page.target.name || page.target.ip));
  setText('modeBadge', bcast ? '广播' : '定向');
  $('bcastCard').classList.toggle('target', bcast);
  setText('bcastLine', bcast ? '当前发送目标 · 所有人可取' : '点击切回全员可取');
  $('targetRow').hidden = bcast;
  setText('targetName', bcast ? '' : deviceLabel(page.target.name || page.target.ip) +
    (targetUnencrypted() ? ' · 未加密' : ''));
}
