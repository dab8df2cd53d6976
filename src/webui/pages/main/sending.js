/* ---------- batch bar and checks ---------- */

function updateBatchBar() {
  const n = page.checked.size;
  $('batchBar').hidden = n === 0;
  setText('batchCount', '已选 ' + n + ' 项');
}

function checkedRealItems() {
  const items = [];
  page.checked.forEach((k) => {
    if (!k.startsWith('topc:')) return;
    const it = page.snap.topc.find((x) => 'topc:' + x.name === k);
    if (it) items.push({ name: it.name, type: it.type || '' });
  });
  return items;
}

function checkedFailedRows() {
  return page.failed.filter((u) => page.checked.has('fail:' + u.id));
}

function uncheckAll() {
  page.checked.clear();
  document.querySelectorAll('#sentList input[type="checkbox"]').forEach((c) => { c.checked = false; });
  updateBatchBar();
}

async function deleteSent(items) {
  if (!items.length) return;
  items.forEach((it) => page.checked.delete('topc:' + it.name));
  await apiPost('/api/ui/delete', { side: 'topc', items: items });
  await refresh(true);
}

async function deleteCheckedOrNewest() {
  let items = checkedRealItems();
  if (!items.length && page.snap.topc.length) {
    const newest = page.snap.topc[0];
    items = [{ name: newest.name, type: newest.type || '' }];
  }
  await deleteSent(items);
}

async function batchDelete() {
  const failedChecked = checkedFailedRows();
  page.failed = page.failed.filter((u) => !failedChecked.includes(u));
  failedChecked.forEach((u) => page.checked.delete('fail:' + u.id));
  const items = checkedRealItems();
  if (items.length) {
    items.forEach((it) => page.checked.delete('topc:' + it.name));
    await apiPost('/api/ui/delete', { side: 'topc', items: items });
  }
  await refresh(true);
}

function retryCheckedFailed() {
  checkedFailedRows().forEach((u) => {
    page.checked.delete('fail:' + u.id);
    retryFailed(u.id);
  });
  updateBatchBar();
}

/* ---------- uploads ---------- */

function autoRetryOn() {
  return localStorage.getItem('velto_auto_retry') !== '0';
}

function newUploadRow(file) {
  return {
    id: 'u' + Date.now() + Math.floor(Math.random() * 0xffffffff).toString(16),
    name: file.name, size: file.size, mtime: Math.floor(Date.now() / 1000), type: '',
    pct: 0, speed: '', file: file,
  };
}

// Resolves to { ok, refused, error }: refused when the program answered but
// did not send the item (its reply's `ok` is false), with its reason.
const SEND_REFUSED_TEXT = {
  approval_required: '需要先在电脑上允许这个浏览器，才能从这里发送',
  local_only: '这台电脑只允许在本机发送',
  host_forbidden: '请用电脑的地址打开网页后再发送',
};

function postFile(row) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    let sampleAt = performance.now();
    let sampleBytes = 0;
    xhr.open('POST', '/api/pc2phone');
    xhr.setRequestHeader('X-Filename', encodeURIComponent(row.name));
    xhr.setRequestHeader('X-Upload-Id', row.id);
    xhr.upload.onprogress = (e) => {
      if (!e.lengthComputable || !e.total) return;
      row.pct = Math.max(1, Math.round(e.loaded / e.total * 100));
      const now = performance.now();
      if (now - sampleAt > 200) {
        row.speed = ((e.loaded - sampleBytes) / 1048576 / ((now - sampleAt) / 1000)).toFixed(1) + ' MB/s';
        sampleAt = now;
        sampleBytes = e.loaded;
        renderSentList();
      }
    };
    xhr.onload = () => {
      let reply = null;
      try { reply = JSON.parse(xhr.responseText); } catch (e) { reply = null; }
      // Refused by this computer's admission: say so, and a browser whose
      // approval was withdrawn goes back to the waiting screen.
      if (xhr.status === 403 && reply && reply.ok === false) {
        noteAccessReply(reply);
        return resolve({ ok: false, refused: true, error: SEND_REFUSED_TEXT[reply.error] || '电脑拒绝了这次发送' });
      }
      if (xhr.status < 200 || xhr.status > 299) return resolve({ ok: false, refused: false, error: '' });
      if (reply && reply.ok === true) return resolve({ ok: true, refused: false, error: '' });
      resolve({ ok: false, refused: true, error: (reply && typeof reply.error === 'string' && reply.error) || '发送失败' });
    };
    xhr.onerror = () => resolve({ ok: false, refused: false, error: '' });
    xhr.onabort = () => resolve({ ok: false, refused: false, error: '' });
    xhr.send(row.file);
  });
}

async function uploadOne(file) {
  for (let attempt = 1; ; attempt++) {
    const row = newUploadRow(file);
    page.ownUploads.add(row.id);
    page.uploads.push(row);
    renderSentList();
    updateBatchBar();
    const result = await postFile(row);
    page.uploads = page.uploads.filter((u) => u !== row);
    if (result.ok) {
      renderLists();
      await refresh(true);
      return;
    }
    // A refusal (too large, not paired, the relay down) says why; sending the
    // same item again at once would only be refused again.
    if (!result.refused && autoRetryOn() && attempt < MAX_ATTEMPTS) continue;
    row.error = result.error;
    page.failed.push(row);
    renderLists();
    // The program's hint says the send failed.
    if (result.refused) await refresh(true);
    return;
  }
}

function uploadFiles(files) {
  Array.from(files || []).forEach((file) => {
    page.uploadChain = page.uploadChain.then(() => uploadOne(file));
  });
  return page.uploadChain;
}

/* ---------- pushes the program runs ---------- */

// Pushes to a LAN device in flight (the snapshot's `pushes`), kept as upload
// rows are: the share sent and the speed between snapshots.
function trackPushes(list) {
  const now = performance.now();
  const before = new Map(page.pushes.map((r) => [r.id, r]));
  page.pushes = list.map((p) => {
    const sent = Number(p.sent) || 0;
    const total = Number(p.total);
    let row = before.get(p.id);
    if (!row) {
      row = {
        id: String(p.id), name: String(p.name || ''), type: '', upload: String(p.upload || ''),
        mtime: Math.floor(Date.now() / 1000), pct: 0, speed: '', sampleAt: now, sampleBytes: sent,
      };
    }
    row.size = total > 0 ? total : 0;
    row.pct = total > 0 ? Math.min(100, Math.max(1, Math.round(sent / total * 100))) : 0;
    if (now - row.sampleAt > 200) {
      row.speed = ((sent - row.sampleBytes) / 1048576 / ((now - row.sampleAt) / 1000)).toFixed(1) + ' MB/s';
      row.sampleAt = now;
      row.sampleBytes = sent;
    }
    return row;
  });
}

// The pushes shown: not those carrying this page's own uploads, which their
// upload rows show.
function shownPushes() {
  return page.pushes.filter((p) => !p.upload || !page.ownUploads.has(p.upload));
}

function retryFailed(id) {
  const row = page.failed.find((u) => u.id === id);
  if (!row) return;
  page.failed = page.failed.filter((u) => u !== row);
  renderSentList();
  uploadFiles([row.file]);
}
