/* ---------- actions ---------- */

// A LAN desktop with a key the user has not confirmed: its fingerprint is
// shown once, to compare with the other computer's settings, before it is
// chosen. Only this computer may confirm (a browser elsewhere just chooses;
// the program refuses the push until someone here confirms).
async function confirmDesktopKey(ip, name) {
  const d = (page.snap.devices || []).find((x) => x.ip === ip);
  if (!d || !d.fingerprint || d.verified || !page.snap.is_local) return true;
  const who = deviceLabel(name || d.name || ip);
  // The same key as a device paired through the relay: its safety code was compared then.
  const bonds = (page.snap.pair && Array.isArray(page.snap.pair.bonds)) ? page.snap.pair.bonds : [];
  const paired = bonds.find((b) => b.fingerprint && b.fingerprint === d.fingerprint);
  const question = (d.key_changed
    ? '「' + who + '」的设备密钥已改变\n新的设备指纹：' + d.fingerprint + '\n确认是对方本人后再确定，否则请取消。'
    : '首次向「' + who + '」发送\n对方设备指纹：' + d.fingerprint + '\n请在对方电脑「设置 → 本机设备指纹」核对，一致再确定。') +
    (paired ? '\n这是与本机公网配对的「' + (paired.peer_name || '') + '」的密钥（配对时已核对安全码）。' : '');
  if (!window.confirm(question)) return false;
  const reply = await apiPost('/api/ui/trust-key', { ip, fingerprint: d.fingerprint });
  if (!reply || reply.ok !== true) {
    window.alert((reply && reply.error) || '设备指纹确认失败');
    await refresh(true);
    return false;
  }
  return true;
}

async function chooseTarget(ip, name, kind) {
  if (ip && ip !== 'broadcast' && !(await confirmDesktopKey(ip, name))) return;
  const reply = await apiPost('/api/ui/send-target', { ip: ip || 'broadcast', name: name || '', kind: kind || 'broadcast' });
  if (reply && reply.ok === true) {
    page.target = targetFrom(reply);
    renderRadar();
  }
  await refresh(true);
}

async function rescan() {
  const btn = $('rescanBtn');
  btn.disabled = true;
  await apiPost('/api/ui/rescan', {});
  setTimeout(() => { btn.disabled = false; refresh(true); }, 1200);
}

async function renameTarget() {
  if (isBroadcastTarget()) return;
  const dev = page.snap.devices.find((d) => d.ip === page.target.ip) || page.target;
  renameDevice(dev.ip, dev.name);
}

async function renameDevice(ip, current) {
  if (!ip) return;
  const answer = window.prompt('设备备注名（留空恢复原名）', deviceLabel(current));
  if (answer === null) return;
  noteNotSaved(await apiPost('/api/ui/alias', { ip: ip, name: answer.trim() }));
  await refresh(true);
}

function selectReceived(card) {
  page.selRecv = { name: card.dataset.name, type: card.dataset.type };
  document.querySelectorAll('#recvList .sel').forEach((el) => el.classList.remove('sel'));
  card.classList.add('sel');
}

async function pickFiles(imagesOnly) {
  if (page.isLocal) {
    await apiPost(imagesOnly ? '/api/ui/pick-images' : '/api/ui/pick-share', {});
    await refresh(true);
  } else {
    $(imagesOnly ? 'imageInput' : 'fileInput').click();
  }
}

async function toggleSettings() {
  const open = $('settingsBody').hidden;
  setSettingsOpen(open);
  noteNotSaved(await apiPost('/api/ui/settings-open', { open: open }));
}

function goSection(name, btn) {
  document.querySelectorAll('.nav-btn').forEach((b) => b.classList.toggle('active', b === btn));
  if (name === 'settings' && $('settingsBody').hidden) toggleSettings();
  const el = $(name);
  if (el) el.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

function openSettings() {
  if ($('settingsBody').hidden) toggleSettings();
  $('settings').scrollIntoView({ behavior: 'smooth', block: 'start' });
}

async function changeCircleName() {
  const current = page.snap.circle_name || '局域网设备';
  const answer = window.prompt('共享圈名称', current);
  if (answer === null || !answer.trim()) return;
  noteNotSaved(await apiPost('/api/ui/prefs', { circle_name: answer.trim() }));
  await refresh(true);
}

async function setPref(key, value) {
  const body = {};
  body[key] = value;
  noteNotSaved(await apiPost('/api/ui/prefs', body));
  await refresh(true);
}

async function setAutostart(on) {
  await apiPost('/api/ui/autostart', { on: on });
  await refresh(true);
}

function toggleTheme() {
  const dark = document.documentElement.getAttribute('data-theme') !== 'dark';
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  try { localStorage.setItem('velto_theme', dark ? 'dark' : 'light'); } catch (e) { /* not stored */ }
  reportPageShown();
  // This computer's window has it written to the program's file at once as
  // well: the web engine writes the page's storage to disk only later, and a
  // quit right after the switch would lose it.
  if (page.isLocal) apiPost('/api/ui/prefs', { theme: dark ? 'dark' : 'light' }).then(noteNotSaved);
}
