/* ---------- LAN page access ---------- */

// A browser elsewhere on the LAN may have to be let in on the computer first.
// Until then its calls answer "approval_required": the page shows a waiting
// screen with the request's short code and asks again by itself, and it
// starts (or picks up again) without a reload once the user said yes.
const ACCESS_POLL_MS = 2000;
const ACCESS_TEXT = {
  pending: '请在电脑上的维托速递中点「允许」，并核对下面的验证码。',
  refused: '电脑上拒绝了这次请求，稍后会自动再问一次。',
  rate_limited: '请求太频繁，稍后自动重试。',
  local_only: '这台电脑只允许在本机使用网页。',
  offline: '连不上电脑，正在重试…',
};
const accessState = { start: null, started: false, asking: false, lost: false, timer: 0, shownKey: '' };

function accessWaitScreen() {
  let el = $('accessWait');
  if (el) return el;
  el = document.createElement('div');
  el.id = 'accessWait';
  el.className = 'access-wait';
  el.setAttribute('role', 'dialog');
  el.setAttribute('aria-live', 'polite');
  el.innerHTML =
    '<div class="access-card">' +
    '<div class="logo" aria-hidden="true"><svg class="i"><use href="#i-upload"/></svg></div>' +
    '<h1>等待电脑确认</h1>' +
    '<p id="accessWaitText"></p>' +
    '<div class="access-code mono" id="accessWaitCode"></div>' +
    '<div class="access-spin" aria-hidden="true"></div>' +
    '</div>';
  document.body.appendChild(el);
  return el;
}

function showAccessWait(kind, code) {
  pageShown();
  const el = accessWaitScreen();
  el.hidden = false;
  el.dataset.state = kind;
  setText('accessWaitText', ACCESS_TEXT[kind] || ACCESS_TEXT.offline);
  const c = $('accessWaitCode');
  c.textContent = code ? code.replace(/^(\d{3})(\d{3})$/, '$1 $2') : '';
  c.hidden = !code;
}

function hideAccessWait() {
  const el = $('accessWait');
  if (el) el.hidden = true;
}

async function askAccess() {
  try {
    // The first ask went out from the document's head.
    const first = firstCalls.access;
    firstCalls.access = null;
    if (first) return await first;
    const res = await fetch('/api/ui/access', {
      method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    return await res.json();
  } catch (e) {
    return { ok: false, error: 'offline' };
  }
}

function askAccessLater(ms) {
  clearTimeout(accessState.timer);
  accessState.timer = setTimeout(checkAccess, ms);
}

async function checkAccess() {
  if (accessState.asking) return;
  accessState.asking = true;
  let r;
  try { r = await askAccess(); } finally { accessState.asking = false; }
  const status = r.status || r.error || 'offline';
  if (status === 'local' || status === 'open' || status === 'approved') {
    hideAccessWait();
    const regained = accessState.lost;
    accessState.lost = false;
    if (!accessState.started) {
      accessState.started = true;
      accessState.start();
    } else if (regained) {
      openEventStream();
      refresh(true);
    }
    return;
  }
  showAccessWait(status, r.code);
  const retry = r.retry_in ? Math.min(r.retry_in * 1000, 60000) : ACCESS_POLL_MS;
  askAccessLater(status === 'pending' ? ACCESS_POLL_MS : Math.max(retry, ACCESS_POLL_MS));
}

// Runs `start` once the page may use the computer's routes.
function accessGate(start) {
  accessState.start = start;
  checkAccess();
}

// Every reply passes here: a refusal for want of approval (never approved,
// or removed on the computer) brings the waiting screen back.
function noteAccessReply(j) {
  if (j && j.ok === false && j.error === 'approval_required' && !accessState.lost) {
    accessState.lost = true;
    checkAccess();
  }
  return j;
}

/* ---------- on the computer: requests and approved browsers ---------- */

// A label is the name a device gives itself. The program has cleaned it of
// control and direction characters; inside <bdi> a right-to-left name still
// cannot reorder the address and the code beside it.

function accessTime(sec) {
  if (!sec) return '从未';
  const d = new Date(sec * 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return (d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
}

/* ---------- other host names (on the computer) ---------- */

// Names besides the computer's addresses, localhost and its .local name under
// which a browser may open the page, such as the name the router's DNS gives
// it. As with the relay address, a refresh keeps what the person is typing.
function renderHostNames(s) {
  const input = $('hostNamesInput');
  if (!input || page.hostNamesEdited || document.activeElement === input) return;
  input.value = (s.host_names || []).join(', ');
}

async function saveHostNames() {
  const input = $('hostNamesInput');
  const names = input.value.split(/[\s,，、;；]+/).filter((n) => n);
  const reply = await apiPost('/api/ui/prefs', { host_names: names });
  if (!reply || reply.ok !== true) {
    input.setAttribute('aria-invalid', 'true');
    showBanner((reply && reply.error !== 'local_only' && reply.error) || '主机名保存失败');
    return;
  }
  input.removeAttribute('aria-invalid');
  page.hostNamesEdited = false;
  input.value = (reply.host_names || []).join(', ');
  showBanner(reply.host_names && reply.host_names.length ? '主机名已保存' : '已清除其他主机名');
  await refresh(true);
}

function renderAccess(snap) {
  const a = snap.access || { mode: 'approve', pending: [], browsers: [] };
  const key = JSON.stringify([snap.is_local, a.mode, a.pending.map((p) => p.id), a.browsers]);
  if (key === accessState.shownKey) return;
  accessState.shownKey = key;
  let bar = $('accessBanner');
  if (!bar) {
    bar = document.createElement('div');
    bar.id = 'accessBanner';
    bar.className = 'access-banner';
    bar.setAttribute('role', 'alert');
    bar.addEventListener('click', onAccessClick);
    document.body.appendChild(bar);
  }
  const asks = snap.is_local ? a.pending : [];
  bar.hidden = !asks.length;
  bar.innerHTML = asks.map((p) =>
    '<div class="access-ask"><svg class="i"><use href="#i-info"/></svg>' +
    '<span><b><bdi>' + esc(p.label) + '</bdi></b>（' + esc(p.address) + '）请求使用此网页 · 验证码 <b class="mono">' +
    esc(p.code) + '</b></span><span class="spacer"></span>' +
    '<button class="btn sm primary" type="button" data-access-allow="' + esc(p.id) + '">允许</button>' +
    '<button class="btn sm" type="button" data-access-deny="' + esc(p.id) + '">拒绝</button></div>').join('');
  const row = $('accessRow');
  if (!row) return;
  const modes = [['approve', '需经本机允许'], ['open', '局域网内任何设备'], ['off', '仅本机']];
  row.innerHTML =
    '<div class="set-text"><div class="set-label">局域网浏览器访问</div>' +
    '<div class="set-sub">其他设备在浏览器打开此网页时' + (a.mode === 'approve' ? '需在本机允许' : '') + '</div></div>' +
    '<select id="accessMode" aria-label="局域网浏览器访问">' + modes.map(([v, t]) =>
      '<option value="' + v + '"' + (v === a.mode ? ' selected' : '') + '>' + t + '</option>').join('') + '</select>' +
    (a.mode === 'open' ? '<div class="access-warn">注意：同一网络中的任何人都能查看和删除收到的内容，并与自己的设备配对。</div>' : '') +
    '<div class="bonds access-list">' + (a.browsers.length ? a.browsers.map((b) =>
      '<div class="bond"><span><b><bdi>' + esc(b.label) + '</bdi></b> <span class="mono">' + esc(b.address) + '</span>' +
      '<small>上次使用 ' + accessTime(b.last_used) + '</small></span>' +
      '<button class="btn sm ghost" type="button" data-access-remove="' + esc(b.id) + '">移除</button></div>').join('')
      : '<div class="none">还没有允许的浏览器</div>') + '</div>';
  $('accessMode').addEventListener('change', async (e) => {
    noteNotSaved(await apiPost('/api/ui/access-mode', { mode: e.target.value }));
    refresh(true);
  });
  row.onclick = onAccessClick;
}

async function onAccessClick(e) {
  const b = e.target.closest('[data-access-allow],[data-access-deny],[data-access-remove]');
  if (!b) return;
  b.disabled = true;
  if (b.dataset.accessRemove) await apiPost('/api/ui/access-remove', { id: b.dataset.accessRemove });
  else await apiPost('/api/ui/access-decide', { id: b.dataset.accessAllow || b.dataset.accessDeny, allow: !!b.dataset.accessAllow });
  refresh(true);
}
