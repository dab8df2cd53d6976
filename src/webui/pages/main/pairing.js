/* ---------- pairing ---------- */

function showPairBox(code) {
  page.pairShown = true;
  $('pairBox').hidden = false;
  setText('pairCode', code);
  if (code !== page.pairQrCode) {
    page.pairQrCode = code;
    $('pairQr').src = '/api/ui/pair-qr?c=' + encodeURIComponent(code);
  }
}

function renderPair(pair) {
  pair = pair || {};
  if (pair.code) {
    showPairBox(pair.code);
    setText('pairHint', '剩余约 ' + (pair.expires_in || 0) + ' 秒 · 绿=内网 橙=公网');
  } else {
    page.pairQrCode = '';
  }
  const bonds = Array.isArray(pair.bonds) ? pair.bonds : [];
  $('bondList').innerHTML = bonds.length
    ? bonds.map((b) => '<div class="bond"><span title="' + esc(b.fingerprint ? '对方设备指纹 ' + b.fingerprint : '') + '">' +
        esc((b.peer_name || b.peer_id || '') + '（已保存）') + '</span>' +
        (b.encrypted ? '' : '<span class="plain-badge">未加密</span>') +
        '<button class="btn sm ghost" type="button" data-bond="' + esc(b.bond_id) + '">取消</button></div>').join('')
    : '<div class="none">还没有公网配对设备</div>';
  // The six digits both screens show after a pairing: the same on both only
  // when nobody in between swapped a key.
  const safety = pair.safety;
  $('pairSafety').hidden = !(safety && safety.code);
  setText('pairSafety', safety && safety.code
    ? '与「' + (safety.device || '对方') + '」的安全码：' + safety.code + ' · 请核对两台设备上显示的安全码是否一致，不一致请取消配对'
    : '');
  setText('deviceFingerprint', pair.fingerprint || '—');
  // Items from paired devices that could not be stored: they wait at the
  // relay until deleted here.
  const failed = Array.isArray(pair.failed) ? pair.failed : [];
  const list = $('arrivalFailedList');
  list.hidden = !failed.length;
  list.innerHTML = failed.map((f) => '<div class="bond failed"><span title="' + esc(f.error || '') + '">' +
      esc((f.name || '') + ' · 来自 ' + (f.from || '') + ' · 接收失败：' + (f.error || '')) + '</span>' +
      '<button class="btn sm ghost" type="button" data-arrival="' + esc(f.id) + '">删除</button></div>').join('');
}

async function startPair() {
  const reply = await apiPost('/api/ui/pair-start', {});
  if (!reply || reply.ok !== true) {
    window.alert((reply && reply.error) || '无法开始配对（检查中继）');
    return;
  }
  showPairBox(reply.code || '');
  setText('pairHint', '剩余约 ' + (reply.expires_in == null ? 300 : reply.expires_in) + ' 秒');
  await refresh(true);
}

async function joinPair() {
  const input = $('pairInput');
  const reply = await apiPost('/api/ui/pair-join', { code: input.value.trim() });
  if (!reply || reply.ok !== true) {
    window.alert((reply && reply.error) || '配对失败');
    return;
  }
  input.value = '';
  await refresh(true);
}

async function unpair(bondId) {
  noteNotSaved(await apiPost('/api/ui/unpair', { bond_id: bondId }));
  await refresh(true);
}

async function dropArrival(id) {
  const reply = await apiPost('/api/ui/relay-drop', { id });
  if (!reply || reply.ok !== true) showBanner((reply && reply.error) || '删除失败');
  await refresh(true);
}

/* ---------- relay address ---------- */

// What the program stores is shown unless the person is typing or has typed
// something not yet saved: a refresh must not take their text away.
function renderRelay(s) {
  const relay = (s.pair && s.pair.relay) || '';
  setText('relayNote', relay ? '正在使用 ' + relay : '留空使用内置中继');
  const input = $('relayInput');
  if (!page.relayEdited && document.activeElement !== input) input.value = s.relay_url || '';
}

async function saveRelay() {
  const input = $('relayInput');
  const reply = await apiPost('/api/ui/relay-url', { relay_url: input.value });
  if (!reply || reply.ok !== true) {
    input.setAttribute('aria-invalid', 'true');
    showBanner((reply && reply.error) || '中继地址保存失败');
    return;
  }
  input.removeAttribute('aria-invalid');
  page.relayEdited = false;
  input.value = reply.relay_url || '';
  showBanner(reply.relay_url ? '中继地址已保存' : '已恢复内置中继');
  await refresh(true);
}
