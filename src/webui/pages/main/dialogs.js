/* ---------- text dialog ---------- */

function openTextDialog() {
  page.textOpen = true;
  const box = $('textInput');
  box.value = '';
  $('textDialog').hidden = false;
  box.focus();
}

function closeTextDialog() {
  page.textOpen = false;
  $('textDialog').hidden = true;
}

async function sendText() {
  const text = $('textInput').value.trim();
  if (!text) return;
  closeTextDialog();
  const r = await apiPostRaw('/api/ui/share-text', text);
  if (!r || r.ok !== true) showBanner('发送失败：' + ((r && r.error) || '请稍后再试'));
  await refresh(true);
}

/* ---------- banner and image viewer ---------- */

// A change the program made but could not write to its file holds only until
// it restarts: the reply says so and the banner tells the person.
function noteNotSaved(reply) {
  if (reply && reply.not_saved === true && typeof reply.error === 'string') showBanner(reply.error);
}

// The banner is a row of the quick bar, under the drop zone and the buttons;
// while the image viewer or a dialog covers the page, or the bar is out of
// sight (a phone's page at its top), it floats at the top of the window.
function showBanner(message) {
  let el = $('banner');
  if (!el) {
    el = document.createElement('div');
    el.id = 'banner';
    el.className = 'banner';
    el.setAttribute('role', 'status');
  }
  const bar = document.querySelector('.quickbar');
  const covered = document.querySelector('.viewer:not([hidden]), .overlay:not([hidden])');
  const box = bar && bar.getClientRects().length ? bar.getBoundingClientRect() : null;
  const floating = !box || box.bottom <= 0 || box.top >= window.innerHeight || !!covered;
  const host = floating ? document.body : bar;
  if (el.parentNode !== host) host.appendChild(el);
  el.classList.toggle('floating', floating);
  el.textContent = message;
  el.classList.add('show');
  clearTimeout(page.bannerTimer);
  page.bannerTimer = setTimeout(() => el.classList.remove('show'), BANNER_MS);
}

function ensureViewer() {
  let el = $('viewer');
  if (el) return el;
  el = document.createElement('div');
  el.id = 'viewer';
  el.className = 'viewer';
  el.hidden = true;
  el.innerHTML = '<button class="viewer-close" type="button" aria-label="关闭">×</button><img alt="">' +
    '<div class="viewer-bar"><span></span><button class="btn sm primary" type="button" data-viewer="copy">复制图片</button>' +
    '<a class="btn sm" data-viewer="save">保存原图</a></div>';
  el.addEventListener('click', (e) => {
    if (e.target.closest('[data-viewer="copy"]')) { copyImage(el.dataset.side, { name: el.dataset.name, type: 'image' }); return; }
    if (e.target.closest('[data-viewer="save"]')) return;
    closeViewer();
  });
  document.body.appendChild(el);
  return el;
}

function openViewer(side, it) {
  const el = ensureViewer();
  el.dataset.side = side;
  el.dataset.name = it.name;
  el.querySelector('img').src = previewUrl(side, it, true);
  el.querySelector('.viewer-bar span').textContent = it.name;
  const save = el.querySelector('[data-viewer="save"]');
  save.href = itemUrl('/api/ui/download', side, it, 'image');
  save.setAttribute('download', it.name);
  el.hidden = false;
}

function closeViewer() {
  const el = $('viewer');
  if (el) el.hidden = true;
}

/* ---------- clipboard ---------- */

async function writeClipboardText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (e) { /* fall back below */ }
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
  document.body.appendChild(ta);
  ta.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
  ta.remove();
  return ok;
}

function toPng(blob) {
  return new Promise((resolve) => {
    const url = URL.createObjectURL(blob);
    const img = new Image();
    img.onload = () => {
      try {
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        canvas.getContext('2d').drawImage(img, 0, 0);
        canvas.toBlob((png) => { URL.revokeObjectURL(url); resolve(png || blob); }, 'image/png');
      } catch (e) {
        URL.revokeObjectURL(url);
        resolve(blob);
      }
    };
    img.onerror = () => { URL.revokeObjectURL(url); resolve(blob); };
    img.src = url;
  });
}

async function copyImage(side, it) {
  try {
    if (!navigator.clipboard || !navigator.clipboard.write || typeof ClipboardItem === 'undefined') throw new Error('no image clipboard');
    const res = await fetch(previewUrl(side, it, true));
    if (!res.ok) throw new Error('preview ' + res.status);
    let blob = await res.blob();
    if (blob.type !== 'image/png') blob = await toPng(blob);
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
    showBanner('已复制图片到剪贴板，可直接 ' + keyLabel('⌘V') + ' 粘贴');
  } catch (e) {
    showBanner('复制失败，请点击「保存」或「放大」');
  }
}

function findItem(side, name) {
  const list = side === 'topc' ? page.snap.topc : page.snap.received;
  return list.find((it) => it.name === name);
}

async function copyText(side, name) {
  const it = findItem(side, name);
  if (!it || !it.preview) return;
  if (page.isLocal && side === 'recv') {
    const r = await apiPost('/api/ui/copy-text', { name: it.name, type: 'text' });
    if (!r || !r.ok) {
      showBanner((r && r.error) || '复制失败');
      return;
    }
  } else {
    await writeClipboardText(it.preview);
  }
  showBanner('已复制文字');
}

async function copyLast() {
  if (page.isLocal) {
    await apiPost('/api/ui/copy-text', page.selRecv ? { name: page.selRecv.name, type: page.selRecv.type } : {});
    showBanner('已复制文字');
    return;
  }
  let it = page.selRecv ? findItem('recv', page.selRecv.name) : null;
  if (!it || !isTextItem(it)) it = page.snap.received.find(isTextItem);
  if (it && it.preview && await writeClipboardText(it.preview)) showBanner('已复制文字');
}
