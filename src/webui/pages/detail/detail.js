'use strict';

const POLL_MS = 4000;
const TYPE_NAMES = { text: '文字', image: '图片', video: '视频', file: '文件' };
const shown = { name: '', type: '' };

function esc(value) {
  return String(value == null ? '' : value)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function fmtSize(n) {
  n = Number(n) || 0;
  if (n <= 0) return '';
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MB';
  return (n / 1073741824).toFixed(2) + ' GB';
}

function fmtTime(sec) {
  if (!sec) return '';
  const d = new Date(sec * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return (d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}

function setCard(html) {
  const card = document.getElementById('card');
  if (card.innerHTML !== html) card.innerHTML = html;
}

function textBody(item) {
  return '<pre class="text">' + esc(item.body) + '</pre>';
}

// A file name that may wrap after "_" and before its extension, rather than
// anywhere in the middle of the time stamp.
function nameHTML(name) {
  return esc(name).replace(/_/g, '_<wbr>').replace(/\.(?=[^.]*$)/, '<wbr>.');
}

function imageBody(item) {
  const q = new URLSearchParams({ side: 'recv', name: item.name || '', type: 'image', t: String(item.mtime || 0) });
  return '<div class="image"><img alt="" src="/api/ui/preview?' + esc(q.toString()) + '"></div>' +
    '<div class="name">' + nameHTML(item.name || '') + '</div><div class="size">' + esc(fmtSize(item.size)) + '</div>';
}

function fileBody(item) {
  return '<div class="file"><span class="tile"><svg viewBox="0 0 24 24"><path d="M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z"/><path d="M14 3v6h6M8 13h8M8 17h5"/></svg></span>' +
    '<div><div class="name">' + nameHTML(item.name || '') + '</div><div class="size">' + esc(fmtSize(item.size)) + '</div></div></div>';
}

function render(item) {
  const copy = document.getElementById('copyBtn');
  if (!item || item.ok !== true) {
    setCard('<div class="note">还没有收到内容</div>');
    copy.hidden = true;
    return;
  }
  shown.name = item.name || '';
  shown.type = item.type || '';
  document.getElementById('badge').textContent = '刚刚收到' + (TYPE_NAMES[item.type] || '文件');
  document.getElementById('time').textContent = fmtTime(item.mtime);
  if (item.type === 'text') setCard(textBody(item));
  else if (item.type === 'image') setCard(imageBody(item));
  else setCard(fileBody(item));
  copy.hidden = item.type !== 'text';
}

async function load() {
  let item;
  try {
    const res = await fetch('/api/ui/last', { cache: 'no-store' });
    item = await res.json();
  } catch (e) {
    setCard('<div class="note">读取失败</div>');
    return;
  }
  render(item);
}

function post(path, body) {
  return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
    .catch(() => null);
}

async function copyText() {
  const btn = document.getElementById('copyBtn');
  const reply = await post('/api/ui/copy-text', { name: shown.name, type: shown.type });
  if (!reply) return;  // no answer: nothing was copied
  const label = btn.dataset.label || (btn.dataset.label = btn.textContent);
  btn.textContent = '已复制';
  setTimeout(() => { btn.textContent = label; }, 1200);
}

document.getElementById('copyBtn').addEventListener('click', copyText);
document.getElementById('openBtn').addEventListener('click', () => post('/api/ui/open', { name: shown.name, type: shown.type }));
document.getElementById('revealBtn').addEventListener('click', () => post('/api/ui/reveal', { side: 'recv', name: shown.name, type: shown.type }));

load();
setInterval(() => { if (!document.hidden) load(); }, POLL_MS);
