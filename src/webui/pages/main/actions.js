/* ---------- actions ---------- */

async function chooseTarget(ip, name, kind) {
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
  // This computer's window has it written to the program's file at once as
  // well: the web engine writes the page's storage to disk only later, and a
  // quit right after the switch would lose it.
  if (page.isLocal) apiPost('/api/ui/prefs', { theme: dark ? 'dark' : 'light' }).then(noteNotSaved);
}
