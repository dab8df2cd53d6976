/* ---------- "why is nothing found?" ---------- */

// On the computer itself the page asks the program what its discovery paths
// have seen. When the device list has held nothing but this computer for a
// while, or when the program found something wrong, the device area shows
// one line with a link to a small panel: each path's state and every
// finding with what to try. A LAN browser sees none of this (the route names
// interfaces and addresses, and answers loopback only).
const DIAG_POLL_MS = 5000;
const DIAG_ALONE_MS = 10000;
const DIAG_TITLES = {
  no_private_address: '这台电脑没有局域网地址',
  nobody_heard: '附近没有任何设备应答',
  multicast_blocked: '组播被拦截，信标收不到',
  inbound_blocked: '其他设备连不进这台电脑',
  mdns_unavailable: 'mDNS 服务不可用',
  relay_unreachable: '连不上中继服务器',
};
const DIAG_LEFT_OUT = {
  loopback: '回环', down: '未连接', virtual: '虚拟网卡', no_ipv4: '无 IPv4 地址',
  link_local: '仅自动分配地址', public: '非局域网地址', not_preferred: '备用',
};
const diag = { report: null, aloneSince: 0, timer: 0, aloneTimer: 0, fetching: false, shownKey: '' };

function diagAgo(sec) {
  if (sec == null) return '';
  if (sec < 60) return sec + ' 秒前';
  if (sec < 3600) return Math.floor(sec / 60) + ' 分钟前';
  return Math.floor(sec / 3600) + ' 小时前';
}

function diagFor(sec) {
  if (sec < 60) return sec + ' 秒';
  if (sec < 3600) return Math.floor(sec / 60) + ' 分钟';
  return Math.floor(sec / 3600) + ' 小时';
}

function diagHas(r, code) {
  return r.findings.some((f) => f.code === code);
}

// Each path as one row: [label, level, facts], level 'ok', 'warn' or 'bad'.
function diagRows(r) {
  const rows = [];
  const ifaces = Array.isArray(r.interfaces) ? r.interfaces : [];
  const chosen = ifaces.find((i) => i.chosen);
  const others = ifaces.filter((i) => !i.chosen && i.left_out !== 'loopback')
    .map((i) => i.name + (DIAG_LEFT_OUT[i.left_out] ? '（' + DIAG_LEFT_OUT[i.left_out] + '）' : ''));
  rows.push(['网络', chosen ? 'ok' : 'bad',
    (chosen ? chosen.name + ' · ' + chosen.address : '没有局域网地址') +
    (others.length ? ' · 未用：' + others.join('、') : '')]);

  const m = r.mdns || {};
  let mLevel = 'warn';
  let mText = '等待 avahi-daemon';
  if (diagHas(r, 'mdns_unavailable')) {
    mLevel = 'bad';
    mText = m.daemon === 'unreachable' ? '连不上 avahi-daemon' : '注册失败：' + (m.error || '未知错误');
  } else if (m.state === 'registered' || m.state === 'renamed') {
    mLevel = 'ok';
    mText = '已广播为 ' + m.name + (m.state === 'renamed' ? '（名称冲突，已改名）' : '');
  }
  if (m.browse_ago != null) mText += ' · ' + diagAgo(m.browse_ago) + '搜索到 ' + (m.browse_found || 0) + ' 台';
  rows.push(['mDNS', mLevel, mText]);

  const b = r.beacon || {};
  const heard = b.heard_ago != null
    ? diagAgo(b.heard_ago) + '收到 ' + (b.heard_name || b.heard_from) + '（' + b.heard_from + '）'
    : '还没收到其他设备的信标';
  const own = b.own_multicast === 'heard' ? '组播正常' : b.own_multicast === 'missing' ? '收不到自己的组播' : '';
  let bLevel = b.heard_ago != null && b.own_multicast !== 'missing' ? 'ok' : 'warn';
  if (diagHas(r, 'multicast_blocked') || diagHas(r, 'nobody_heard')) bLevel = 'bad';
  rows.push(['信标', bLevel, ['已发 ' + (b.sent || 0) + ' 次', own, heard].filter((x) => x).join(' · ')]);

  const s = r.scan || {};
  let sLevel = s.answered > 0 ? 'ok' : 'warn';
  if (diagHas(r, 'nobody_heard')) sLevel = 'bad';
  rows.push(['扫描', sLevel, s.last_ago == null ? '还没扫描过'
    : diagAgo(s.last_ago) + '探测 ' + s.probed + ' 个地址，' + s.answered + ' 台应答']);

  const c = r.incoming || {};
  let cLevel = c.last_ago != null ? 'ok' : 'warn';
  if (diagHas(r, 'inbound_blocked')) cLevel = 'bad';
  const probe = c.probe_answered_ago != null ? '本机探测 ' + c.probe_answered_by + ' 有应答（' + diagAgo(c.probe_answered_ago) + '）' : '';
  rows.push(['传入连接', cLevel, [c.last_ago != null ? diagAgo(c.last_ago) + '来自 ' + c.from : '还没有设备连进来', probe]
    .filter((x) => x).join(' · ')]);

  const rl = r.relay || {};
  let rLevel = 'ok';
  let rText = '没有公网配对，不使用中继';
  if (rl.called) {
    if (rl.ok) {
      rText = '在线状态正常 · ' + rl.address;
    } else {
      rLevel = diagHas(r, 'relay_unreachable') ? 'bad' : 'warn';
      rText = rl.address + ' 失败：' + rl.error + (rl.failing_for != null ? '（已 ' + diagFor(rl.failing_for) + '）' : '');
    }
  }
  rows.push(['中继', rLevel, rText]);
  return rows;
}

function diagDialog() {
  let el = $('diagDialog');
  if (el) return el;
  el = document.createElement('div');
  el.id = 'diagDialog';
  el.className = 'overlay local-only';
  el.hidden = true;
  el.innerHTML =
    '<div class="dialog diag-dialog" role="dialog" aria-modal="true" aria-labelledby="diagTitle">' +
    '<h2 id="diagTitle">为什么找不到设备？</h2>' +
    '<div class="diag-paths" id="diagPaths"></div>' +
    '<div class="diag-findings" id="diagFindings"></div>' +
    '<div class="dialog-actions"><span class="spacer"></span>' +
    '<button class="btn" id="diagRescanBtn" type="button">' + icon('i-refresh') + '重新扫描</button>' +
    '<button class="btn primary" id="diagCloseBtn" type="button">关闭</button></div></div>';
  document.body.appendChild(el);
  el.addEventListener('click', (e) => { if (e.target === el) closeDiagPanel(); });
  $('diagCloseBtn').addEventListener('click', closeDiagPanel);
  $('diagRescanBtn').addEventListener('click', async () => {
    await rescan();
    fetchDiagnostics();
  });
  return el;
}

function renderDiagPanel() {
  const r = diag.report;
  if (!r || $('diagDialog') === null) return;
  $('diagPaths').innerHTML = diagRows(r).map(([label, level, text]) =>
    '<div class="diag-row" data-level="' + level + '"><span class="diag-dot ' + level + '" aria-hidden="true"></span>' +
    '<b>' + esc(label) + '</b><span class="diag-facts" title="' + esc(text) + '">' + esc(text) + '</span></div>').join('');
  $('diagFindings').innerHTML = r.findings.length
    ? r.findings.map((f) => '<div class="diag-finding" data-code="' + esc(f.code) + '"><b>' +
      esc(DIAG_TITLES[f.code] || f.code) + '</b><p>' + esc(f.text) + '</p></div>').join('')
    : '<div class="diag-none">各条发现途径都正常。请确认手机打开了维托速递，并和这台电脑连着同一个 Wi-Fi。</div>';
}

function openDiagPanel() {
  diagDialog().hidden = false;
  renderDiagPanel();
  fetchDiagnostics();
  $('diagCloseBtn').focus();
}

function closeDiagPanel() {
  const el = $('diagDialog');
  if (el) el.hidden = true;
}

function diagAlone() {
  const devices = page.snap.devices || [];
  return !devices.some((d) => !d.self);
}

// The one line in the device area: the first finding, or (with none) that
// nothing but this computer has shown for a while.
function renderDiagLine() {
  const line = $('diagLine');
  if (!line) return;
  const r = diag.report;
  const first = r && r.findings.length ? r.findings[0] : null;
  const alone = diag.aloneSince > 0 && Date.now() - diag.aloneSince >= DIAG_ALONE_MS;
  const show = page.isLocal && !!r && (!!first || alone);
  const text = first ? (DIAG_TITLES[first.code] || first.text) : '只找到了这台电脑';
  const key = show + '|' + text + '|' + (first ? first.code : '');
  if (key === diag.shownKey) return;
  diag.shownKey = key;
  line.hidden = !show;
  line.dataset.code = first ? first.code : 'alone';
  setText('diagText', text);
}

function noteDiagDevices() {
  if (!page.isLocal) return;
  if (!diagAlone()) {
    diag.aloneSince = 0;
    clearTimeout(diag.aloneTimer);
  } else if (!diag.aloneSince) {
    diag.aloneSince = Date.now();
    clearTimeout(diag.aloneTimer);
    diag.aloneTimer = setTimeout(renderDiagLine, DIAG_ALONE_MS);
  }
  renderDiagLine();
}

async function fetchDiagnostics() {
  if (!page.isLocal || diag.fetching) return;
  diag.fetching = true;
  try {
    const res = await fetch('/api/ui/diagnostics', { cache: 'no-store' });
    const r = res.ok ? await res.json() : null;
    if (r && Array.isArray(r.findings)) {
      diag.report = r;
      if (!$('diagDialog')?.hidden) renderDiagPanel();
    }
  } catch (e) {
    /* the program is away: keep what was shown */
  } finally {
    diag.fetching = false;
  }
  renderDiagLine();
}

// Runs on the poll and whenever the radar is drawn (a new device list).
function diagTick() {
  if (!page.lastSnap || document.hidden) return;  // before the first snapshot it is not known where we are
  if (!page.isLocal) {
    renderDiagLine();
    return;
  }
  noteDiagDevices();
  fetchDiagnostics();
}

function startDiagnostics() {
  $('diagOpen').addEventListener('click', openDiagPanel);
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeDiagPanel(); });
  diag.timer = setInterval(diagTick, DIAG_POLL_MS);
}
