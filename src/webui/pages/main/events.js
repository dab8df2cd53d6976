/* ---------- event wiring ---------- */

function isTypingTarget(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'TEXTAREA' || el.isContentEditable || (tag === 'INPUT' && !['checkbox', 'radio', 'button', 'submit', 'file'].includes(el.type));
}

function onListClick(e) {
  const card = e.target.closest('[data-side]');
  if (!card) return;
  const side = card.dataset.side;
  const it = { name: card.dataset.name, type: card.dataset.type };
  const act = e.target.closest('[data-act]');
  if (act) {
    const what = act.dataset.act;
    if (what === 'copy-text') copyText(side, it.name);
    else if (what === 'copy-image') copyImage(side, it);
    else if (what === 'zoom') openViewer(side, it);
    else if (what === 'reveal') apiPost('/api/ui/reveal', { side: 'recv', name: it.name, type: it.type });
    else if (what === 'retry') retryFailed(card.dataset.up);
    return;
  }
  if (e.target.closest('a, button, input')) return;
  if (side === 'recv' && !card.classList.contains('tcard')) {
    selectReceived(card);
    if (it.type === 'image') openViewer('recv', it);
  } else if (side === 'topc' && !card.dataset.up && isImageItem(it)) {
    openViewer('topc', it);
  }
}

function onSentChange(e) {
  const box = e.target;
  if (!box.matches('input[type="checkbox"][data-key]')) return;
  if (box.checked) page.checked.add(box.dataset.key);
  else page.checked.delete(box.dataset.key);
  updateBatchBar();
}

function onKeyDown(e) {
  const mod = e.metaKey || e.ctrlKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (mod && e.shiftKey && key === 'd') { e.preventDefault(); toggleTheme(); return; }
  if (mod && key === 'Enter' && page.textOpen) { e.preventDefault(); sendText(); return; }
  if (mod && !e.shiftKey && key === 'n') { e.preventDefault(); openTextDialog(); return; }
  if (mod && !e.shiftKey && key === 'f') { e.preventDefault(); $('searchBox').focus(); $('searchBox').select(); return; }
  if (mod && key === ',') { e.preventDefault(); openSettings(); return; }
  if (key === 'Escape') {
    if (page.textOpen) closeTextDialog();
    $('notifPanel').hidden = true;
    closeViewer();
    uncheckAll();
    return;
  }
  if ((key === 'Delete' || key === 'Backspace') && !isTypingTarget(e.target) && !page.textOpen) {
    const items = checkedRealItems();
    if (items.length) { e.preventDefault(); deleteSent(items); }
  }
}

function onPaste(e) {
  if (isTypingTarget(e.target)) return;
  const files = e.clipboardData && e.clipboardData.files;
  if (!files || !files.length) return;
  e.preventDefault();
  showBanner('正在发送粘贴的 ' + files.length + ' 项内容');
  uploadFiles(files);
}

function onDocumentClick(e) {
  if (!e.target.closest('.bell-wrap')) {
    $('notifPanel').hidden = true;
    $('bellBtn').setAttribute('aria-expanded', 'false');
  }
  if (!e.target.closest('#qrWrap')) $('qrWrap').classList.remove('open');
}

function wireDropZone() {
  const zone = $('dropZone');
  zone.addEventListener('click', () => $('fileInput').click());
  zone.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); $('fileInput').click(); } });
  zone.addEventListener('dragenter', (e) => { e.preventDefault(); zone.classList.add('drag'); });
  zone.addEventListener('dragover', (e) => { e.preventDefault(); zone.classList.add('drag'); });
  zone.addEventListener('dragleave', (e) => { if (!zone.contains(e.relatedTarget)) zone.classList.remove('drag'); });
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('drag');
    if (e.dataTransfer && e.dataTransfer.files.length) uploadFiles(e.dataTransfer.files);
  });
  ['fileInput', 'imageInput'].forEach((id) => {
    $(id).addEventListener('change', (e) => {
      const files = Array.from(e.target.files || []);
      e.target.value = '';
      uploadFiles(files);
    });
  });
}

function wireToolbar() {
  $('filterSeg').addEventListener('click', (e) => {
    const b = e.target.closest('[data-filter]');
    if (!b) return;
    page.filter = b.dataset.filter;
    $('filterSeg').querySelectorAll('button').forEach((x) => x.classList.toggle('on', x === b));
    renderReceived();
  });
  $('viewSeg').addEventListener('click', (e) => {
    const b = e.target.closest('[data-view]');
    if (!b) return;
    page.view = b.dataset.view;
    $('viewSeg').querySelectorAll('button').forEach((x) => x.classList.toggle('on', x === b));
    renderReceived();
  });
  $('searchBox').addEventListener('input', (e) => {
    page.search = e.target.value.trim().toLowerCase();
    renderSentList();
    renderReceived();
    updateBatchBar();
  });
  $('openSelBtn').addEventListener('click', () => apiPost('/api/ui/open', page.selRecv ? { name: page.selRecv.name, type: page.selRecv.type } : {}));
  $('revealSelBtn').addEventListener('click', () => apiPost('/api/ui/reveal', { side: 'recv', name: page.selRecv ? page.selRecv.name : '', type: page.selRecv ? page.selRecv.type : '' }));
}

function wireSent() {
  $('sentList').addEventListener('change', onSentChange);
  $('deleteSentBtn').addEventListener('click', deleteCheckedOrNewest);
  $('batchDeleteBtn').addEventListener('click', batchDelete);
  $('batchCancelBtn').addEventListener('click', uncheckAll);
  $('retryFailedBtn').addEventListener('click', retryCheckedFailed);
  $('revealSentBtn').addEventListener('click', () => {
    const first = checkedRealItems()[0];
    apiPost('/api/ui/reveal', { side: 'topc', name: first ? first.name : '', type: '' });
  });
}

function wireSettings() {
  $('settingsHead').addEventListener('click', toggleSettings);
  $('pickRecvDirBtn').addEventListener('click', async () => { await apiPost('/api/ui/pick-recv-dir', {}); await refresh(true); });
  $('circleBtn').addEventListener('click', changeCircleName);
  $('pairStartBtn').addEventListener('click', startPair);
  $('pairJoinBtn').addEventListener('click', joinPair);
  $('pairInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') joinPair(); });
  $('relaySaveBtn').addEventListener('click', saveRelay);
  $('relayInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') saveRelay(); });
  $('relayInput').addEventListener('input', (e) => { page.relayEdited = true; e.target.removeAttribute('aria-invalid'); });
  $('hostNamesSaveBtn').addEventListener('click', saveHostNames);
  $('hostNamesInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') saveHostNames(); });
  $('hostNamesInput').addEventListener('input', (e) => { page.hostNamesEdited = true; e.target.removeAttribute('aria-invalid'); });
  $('bondList').addEventListener('click', (e) => { const b = e.target.closest('[data-bond]'); if (b) unpair(b.dataset.bond); });
  $('arrivalFailedList').addEventListener('click', (e) => { const b = e.target.closest('[data-arrival]'); if (b) dropArrival(b.dataset.arrival); });
  $('autostartToggle').addEventListener('change', (e) => setAutostart(e.target.checked));
  document.querySelectorAll('[data-pref]').forEach((input) => {
    input.addEventListener('change', (e) => setPref(e.target.dataset.pref, e.target.checked));
  });
  $('retryToggle').addEventListener('change', (e) => localStorage.setItem('velto_auto_retry', e.target.checked ? '1' : '0'));
  $('checkUpdateBtn').addEventListener('click', async () => { await apiPost('/api/ui/check-update', {}); await refresh(true); });
  $('exportBtn').addEventListener('click', () => { window.location.href = '/api/ui/export'; });
}

function wireSidebar() {
  $('bellBtn').addEventListener('click', toggleBell);
  $('themeBtn').addEventListener('click', toggleTheme);
  $('addrPill').addEventListener('click', async () => {
    await apiPost('/api/ui/copy-addr', {});
    showBanner('已复制本机地址');
    await refresh(true);
  });
  $('openRecvBtn').addEventListener('click', () => apiPostRaw('/api/ui/open-folder', 'recv'));
  $('copyLastBtn').addEventListener('click', copyLast);
  document.querySelector('.quicknav').addEventListener('click', (e) => {
    const b = e.target.closest('[data-nav]');
    if (b) goSection(b.dataset.nav, b);
  });
  $('rescanBtn').addEventListener('click', rescan);
  $('bcastCard').addEventListener('click', () => chooseTarget('broadcast', BROADCAST.name, 'broadcast'));
  $('renameBtn').addEventListener('click', renameTarget);
  $('radarNodes').addEventListener('click', (e) => {
    const n = e.target.closest('.node');
    if (n) chooseTarget(n.dataset.ip, n.dataset.name, n.dataset.kind);
  });
  $('radarNodes').addEventListener('contextmenu', (e) => {
    const n = e.target.closest('.node');
    if (!n) return;
    e.preventDefault();
    renameDevice(n.dataset.ip, n.dataset.name);
  });
}

function wireQuickBar() {
  $('sendTextBtn').addEventListener('click', openTextDialog);
  $('pickFilesBtn').addEventListener('click', () => pickFiles(false));
  $('pickImagesBtn').addEventListener('click', () => pickFiles(true));
  $('qrBtn').addEventListener('click', () => $('qrWrap').classList.toggle('open'));
  $('textCancelBtn').addEventListener('click', closeTextDialog);
  $('textSendBtn').addEventListener('click', sendText);
}

function applyKeyLabels() {
  document.querySelectorAll('[data-key]').forEach((el) => {
    if (el.tagName === 'KBD') el.textContent = keyLabel(el.dataset.key);
  });
  const theme = $('themeBtn');
  theme.title = theme.dataset.title.replace('⌘⇧D', keyLabel('⌘⇧D'));
  setText('textSendKey', keyLabel('⌘Enter') + ' 发送');
  setText('dropLine', '拖拽文件到这里，或 ' + keyLabel('⌘V') + ' 发往共享区（广播）');
}

function openEventStream() {
  if (typeof EventSource === 'undefined') return;
  // One stream at a time: it is opened again when access comes back.
  if (page.events) page.events.close();
  const stream = new EventSource('/api/ui/events');
  page.events = stream;
  stream.addEventListener('refresh', () => refresh(false));
  stream.addEventListener('open', () => refresh(false));
  // Refused for good (access withdrawn): the browser stops retrying.
  stream.addEventListener('error', () => { if (stream.readyState === EventSource.CLOSED) noteAccessReply({ ok: false, error: 'approval_required' }); });
}

function installTriggers() {
  document.addEventListener('visibilitychange', () => { if (!document.hidden) refresh(false); });
  window.addEventListener('focus', () => refresh(false));
  setInterval(() => { if (!document.hidden) refresh(false); }, REFRESH_PERIOD_MS);
}

function start() {
  applyKeyLabels();
  wireSidebar();
  wireQuickBar();
  wireDropZone();
  wireToolbar();
  wireSent();
  wireSettings();
  document.querySelector('.workspace').addEventListener('click', onListClick);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('paste', onPaste);
  document.addEventListener('click', onDocumentClick);
  watchListWidth();
  renderLists();
  startDiagnostics();
  renderRadar();
  refresh(true);
  openEventStream();
  installTriggers();
}

takeFirstState();
accessGate(start);
