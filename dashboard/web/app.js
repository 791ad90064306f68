// The fleet dashboard's page. Everything a device reports is untrusted: it reaches the page only
// through textContent and attribute values, never as markup.
'use strict';

const state = {
  devices: [],           // as GET /api/devices answers
  selected: new Set(),   // addresses
  sortKey: 'address',
  sortDir: 1,
  filter: '',
  filterColumn: '',      // '' for any column, else a column's key
  filterExact: false,    // the whole value must equal the filter
  anchor: null,          // the address last clicked, where a shift-click's range starts
  jobs: new Map(),       // id -> summary
  importCsv: null,
  firmwareRuns: new Map(),  // firmware job id -> {file, fields}: what a retry sends again
  retryJob: null,        // the firmware job whose failed targets the firmware panel retries
  openedFrom: null,      // the element that opened the panel, focused again when it closes
};

const $ = (id) => document.getElementById(id);

// The access token arrives once in the address's fragment (#token=..., never sent to a server)
// and is kept in this tab's session storage, which is per origin and so per port; it leaves the
// address bar and the history at once. It goes out only as "Authorization: Bearer".
const token = (() => {
  const m = /^#token=([0-9a-f]{64})$/.exec(window.location.hash);
  if (m) {
    sessionStorage.setItem('kvr_token', m[1]);
    history.replaceState(null, '', window.location.pathname + window.location.search);
  }
  return sessionStorage.getItem('kvr_token');
})();
const noTokenText = 'Open the address kvrctl serve printed when it started: it carries the access token.';

function authHeaders(extra) {
  return Object.assign({ Authorization: 'Bearer ' + token }, extra || {});
}

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

function setStatus(text) { $('status').textContent = text; }

async function api(method, path, body) {
  const init = { method, headers: authHeaders(), credentials: 'omit', cache: 'no-store' };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (!res.ok) {
    const err = new Error(res.status === 401 ? noTokenText : ((data && data.error) || ('HTTP ' + res.status)));
    err.status = res.status;
    err.data = data;
    throw err;
  }
  return data;
}

// --- the table ------------------------------------------------------------------------------

function ipKey(text) {
  return text.split('.').reduce((a, o) => a * 256 + Number(o), 0);
}

function staticText(d) {
  return d.static_ip_enabled ? d.static_ip + '/' + d.static_mask + '/' + d.static_gateway : 'off';
}

function sortValue(d, key) {
  switch (key) {
    case 'address': return ipKey(d.address);
    case 'rssi_dbm': return d.rssi_dbm === null ? -1000 : d.rssi_dbm;
    case 'modbus_port': return d.modbus_port;
    case 'static': return staticText(d);
    case 'firmware': return d.firmware.split('.').map((p) => p.padStart(5, '0')).join('.');
    case 'last_seen': return (d.online ? '1' : '0') + (d.last_seen || '');
    case 'tags': return (d.tags || []).join(', ').toLowerCase();
    default: return String(d[key] === undefined || d[key] === null ? '' : d[key]).toLowerCase();
  }
}

function cells(d) {
  return [
    d.address, d.mac, d.model, d.firmware,
    d.rssi_dbm === null ? '-' : d.rssi_dbm + ' dBm',
    d.location, d.wifi_mode, staticText(d), d.modbus_port,
    statusText(d), d.name || '', (d.tags || []).join(', '),
  ];
}

// The status column: a row of the site's own (an expected device this run has not seen) says
// whether the site's last scan missed it, and when the device was last seen.
function statusText(d) {
  const missing = d.missing ? 'missing, ' : '';
  if (d.live === false) {
    return missing + (d.missing ? '' : 'not seen yet, ') + 'last seen ' + (d.last_seen || 'never');
  }
  return missing + (d.busy ? 'busy, ' : '') + pendingText(d) + (d.online ? 'online' : 'offline') +
      ', ' + d.last_seen;
}

// Only devices of the table take actions; the site's own rows are shown, never selected.
function selectable(d) { return d.live !== false; }

// Settings written that the device takes at its next reboot.
function pendingText(d) {
  if (!d.pending || d.pending.length === 0) return '';
  return 'pending reboot (' + d.pending.map((p) => p.secret ? p.field : p.field + ' ' + p.to)
      .join(', ') + '), ';
}

// The fields a settings job changed on one device (a key only as "changed").
function changesText(r) {
  return (r.changes || []).map((c) => c.secret ? c.field + ': changed'
      : c.field + ': ' + c.from + ' -> ' + c.to).join('; ');
}

// The table's columns, by the key of their header, in the order cells() gives them.
const columnKeys = ['address', 'mac', 'model', 'firmware', 'rssi_dbm', 'location', 'wifi_mode',
  'static', 'modbus_port', 'last_seen', 'name', 'tags'];

// Whether a device passes the filter: text in any column or in the column chosen, either
// anywhere in the value or as the whole value ("house" then does not catch "Warehouse").
function matchesFilter(d, f) {
  const values = cells(d).map((c) => String(c).toLowerCase());
  const index = columnKeys.indexOf(state.filterColumn);
  const candidates = index >= 0 ? [values[index]] : values;
  return candidates.some((v) => state.filterExact ? v === f : v.includes(f));
}

function shownDevices() {
  const f = state.filter.trim().toLowerCase();
  let list = state.devices;
  if (f) list = list.filter((d) => matchesFilter(d, f));
  const key = state.sortKey, dir = state.sortDir;
  return list.slice().sort((a, b) => {
    const x = sortValue(a, key), y = sortValue(b, key);
    if (x < y) return -dir;
    if (x > y) return dir;
    return ipKey(a.address) - ipKey(b.address);
  });
}

function renderTable() {
  const tbody = $('devices').tBodies[0];
  const shown = shownDevices();
  const rows = document.createDocumentFragment();
  for (const d of shown) {
    const tr = document.createElement('tr');
    tr.dataset.address = d.address;
    tr.dataset.mac = d.mac;
    if (state.selected.has(d.address) && selectable(d)) tr.className = 'selected';
    if (!selectable(d)) tr.classList.add('stored');
    if (d.missing) tr.classList.add('missing');
    const td = document.createElement('td');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'select';
    box.checked = state.selected.has(d.address) && selectable(d);
    box.disabled = !selectable(d);
    box.setAttribute('aria-label', 'Select ' + (d.address || d.mac));
    td.appendChild(box);
    tr.appendChild(td);
    cells(d).forEach((c, i) => {
      const cell = el('td', c);
      if (i === 9) cell.className = d.busy ? 'busy' : (d.online ? '' : 'offline');
      tr.appendChild(cell);
    });
    if (typeof siteRowTools === 'function') siteRowTools(tr, d);
    rows.appendChild(tr);
  }
  tbody.replaceChildren(rows);
  $('empty-state').hidden = state.devices.length > 0;
  $('no-match').hidden = state.devices.length === 0 || shown.length > 0;
  for (const th of $('devices').tHead.rows[0].cells) {
    if (!th.dataset.key) continue;
    if (th.dataset.key === state.sortKey) {
      th.setAttribute('aria-sort', state.sortDir > 0 ? 'ascending' : 'descending');
    } else {
      th.removeAttribute('aria-sort');
    }
  }
  const pickable = shown.filter(selectable);
  const selectedShown = pickable.filter((d) => state.selected.has(d.address)).length;
  $('select-all').checked = pickable.length > 0 && selectedShown === pickable.length;
  $('counts').textContent = shown.length + ' of ' + state.devices.length + ' devices shown, ' +
      state.selected.size + ' selected';
  if (typeof renderSiteSummary === 'function') renderSiteSummary();
  updateActions();
}

function updateActions() {
  const none = state.selected.size === 0;
  for (const id of ['locate', 'reboot', 'reset', 'open-settings', 'open-firmware']) {
    $(id).disabled = none;
  }
  $('open-restore').disabled = state.selected.size !== 1;  // onto one device
}

async function loadDevices() {
  state.devices = await api('GET', '/api/devices');
  const known = new Set(state.devices.filter(selectable).map((d) => d.address));
  for (const a of [...state.selected]) if (!known.has(a)) state.selected.delete(a);
  renderTable();
}

// --- jobs -----------------------------------------------------------------------------------

function describeProgress(p) {
  if (p.stage !== undefined) return p.stage + ' ' + p.done + '/' + p.total;
  let text = p.address + ': ' + p.step;
  if (p.total > 0) text += ' ' + Math.floor(p.sent * 100 / p.total) + '%';
  return text;
}

function fillProgressItem(item, p) {
  item.textContent = describeProgress(p);
  if (p.stage === undefined && p.total > 0) {
    const bar = el('span', null, 'bar');
    const fill = el('span');
    fill.style.width = Math.floor(p.sent * 100 / p.total) + '%';
    bar.appendChild(fill);
    item.appendChild(document.createTextNode(' '));
    item.appendChild(bar);
  }
}

// Progress of some targets of a job: only their rows change on the page.
function onProgressEvent(delta) {
  const job = state.jobs.get(delta.job);
  if (!job || !Array.isArray(job.progress)) { refreshJob(delta.job); return; }
  const list = document.querySelector('#jobs li[data-job="' + Number(delta.job) + '"] > ul');
  let missing = false;
  for (const row of delta.rows) {
    const p = { address: row.address, step: row.step, sent: row.sent, total: row.total };
    job.progress[row.index] = p;
    const item = list && list.querySelector(':scope > li[data-index="' + Number(row.index) + '"]');
    if (item) fillProgressItem(item, p); else missing = true;
  }
  if (missing) renderJobsSoon();
}

let renderPending = false;
function renderJobsSoon() {
  if (renderPending) return;
  renderPending = true;
  setTimeout(() => { renderPending = false; renderJobs(); }, 100);
}

// A result's state as a badge: failures red, warnings amber ("version unchanged", pending).
function resultBadge(r) {
  const stateText = r.state || (r.ok ? 'ok' : 'failed');
  const kind = !r.ok ? 'failed'
      : stateText === 'version unchanged' ? 'warning'
      : stateText === 'pending reboot' ? 'pending'
      : 'ok';
  return el('span', stateText, 'badge ' + kind);
}

function resultItem(job, r) {
  const kind = !r.ok ? 'result-failed' : (r.warning ? 'result-warning' : 'result-ok');
  const item = el('li', null, kind);
  item.dataset.address = r.address;
  item.appendChild(document.createTextNode(r.address));
  item.appendChild(resultBadge(r));
  let text = '';
  if (!r.ok) text = r.error || '';
  else if (job.operation === 'set') text = changesText(r);
  if (r.ok && r.firmware_before) text += r.firmware_before + ' -> ' + r.firmware;
  if (r.warning) text += (text ? '; ' : '') + r.warning;
  for (const n of r.notes || []) text += ' (' + n + ')';
  if (text) item.appendChild(el('span', text, 'detail'));
  return item;
}

function renderJobs() {
  const list = $('jobs');
  const items = document.createDocumentFragment();
  const jobs = [...state.jobs.values()].sort((a, b) => b.id - a.id).slice(0, 20);
  for (const job of jobs) {
    const li = el('li');
    li.dataset.job = job.id;
    li.appendChild(el('strong', job.operation + ' #' + job.id));
    li.appendChild(el('span', job.state, 'badge job-state ' + job.state));
    if (job.summary) li.appendChild(el('span', job.summary, 'tally'));
    if (job.error) li.appendChild(el('span', ' ' + job.error, 'result-failed'));
    if (job.discovery) li.appendChild(el('span', ' (' + job.discovery + ')', 'discovery'));
    const failed = (job.results || []).filter((r) => !r.ok);
    if (job.operation === 'firmware' && job.state !== 'running' && failed.length > 0) {
      const retry = el('button', 'Retry failed', 'job-actions retry-failed');
      retry.type = 'button';
      retry.addEventListener('click', () => openFirmware(job.id));
      li.appendChild(retry);
    }
    const ul = el('ul');
    const finished = new Set((job.results || []).map((r) => r.address));
    (job.progress || []).forEach((p, index) => {
      // A target with its result shows the result instead of its last step.
      if (job.operation !== 'scan' && finished.has(p.address)) return;
      const item = el('li');
      item.dataset.index = index;
      fillProgressItem(item, p);
      ul.appendChild(item);
    });
    for (const r of job.results || []) {
      if (job.operation === 'scan') continue;
      ul.appendChild(resultItem(job, r));
    }
    li.appendChild(ul);
    items.appendChild(li);
  }
  list.replaceChildren(items);
}

async function refreshJob(id) {
  try {
    const job = await api('GET', '/api/jobs/' + id);
    state.jobs.set(job.id, job);
    renderJobs();
    if (job.state !== 'running') {
      setStatus(job.operation + ' #' + job.id + ' ' + job.state +
          (job.operation === 'scan' ? ': ' + job.results.length + ' devices found' +
              (job.discovery ? ' (' + job.discovery + ')' : '') : ''));
      await loadDevices();
    }
  } catch (e) { setStatus(e.message); }
}

function onJobEvent(summary) {
  const old = state.jobs.get(summary.id) || {};
  state.jobs.set(summary.id, Object.assign({}, old, summary));
  renderJobs();
  if (summary.state !== 'running') refreshJob(summary.id);
}

// One Server-Sent Events block: its event name, data and id.
function parseEventBlock(block) {
  const ev = { name: 'message', data: [], id: null, retry: null };
  for (const line of block.split('\n')) {
    if (line === '' || line.startsWith(':')) continue;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') ev.name = value;
    else if (field === 'data') ev.data.push(value);
    else if (field === 'id') ev.id = value;
    else if (field === 'retry' && /^\d+$/.test(value)) ev.retry = Number(value);
  }
  return ev;
}

function onEvent(name, data) {
  if (name === 'job') onJobEvent(JSON.parse(data));
  else if (name === 'progress') onProgressEvent(JSON.parse(data));
  else if (name === 'reset') loadJobs();
  else if (name === 'devices') loadDevices().catch((err) => setStatus(err.message));
  else if (name === 'site' && typeof loadSites === 'function') {
    loadSites().catch((err) => setStatus(err.message));
  }
  if (name === 'presence' || name === 'devices' || name === 'reset') loadPresence();
}

// The live events, read with fetch: EventSource cannot send the Authorization header. A lost
// stream is opened again after the server's retry time, from the last event seen.
async function listen() {
  let lastId = null;
  let retryMs = 2000;
  for (;;) {
    try {
      const headers = authHeaders({ Accept: 'text/event-stream' });
      if (lastId !== null) headers['Last-Event-ID'] = lastId;
      const res = await fetch('/api/events', { headers, credentials: 'omit', cache: 'no-store' });
      if (res.status === 401) { setStatus(noTokenText); return; }
      if (!res.ok || !res.body) throw new Error('HTTP ' + res.status);
      loadDevices().catch((err) => setStatus(err.message));
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const ev = parseEventBlock(buffer.slice(0, end));
          buffer = buffer.slice(end + 2);
          if (ev.retry !== null) retryMs = ev.retry;
          if (ev.id !== null) lastId = ev.id;
          if (ev.data.length > 0) onEvent(ev.name, ev.data.join('\n'));
        }
      }
    } catch (e) {
      // opened again below
    }
    await new Promise((resolve) => setTimeout(resolve, retryMs));
  }
}

// Every job afresh, and the devices (after a reset of the event stream, or at the start).
function loadJobs() {
  api('GET', '/api/jobs').then((jobs) => {
    for (const j of jobs) state.jobs.set(j.id, j);
    renderJobs();
  }).catch(() => {});
  loadDevices().catch((err) => setStatus(err.message));
}

async function startJob(method, path, body, what) {
  try {
    const { job } = await api(method, path, body);
    // Its first event may have come before this answer.
    if (!state.jobs.has(job)) state.jobs.set(job, { id: job, operation: what, state: 'running', progress: [] });
    renderJobs();
    setStatus(what + ' #' + job + ' started');
    return job;
  } catch (e) {
    setStatus(what + ': ' + e.message);
    return null;
  }
}

// --- actions --------------------------------------------------------------------------------

// The selected devices, in the table's order (a selection hidden by the filter stays selected).
function targets() {
  const shown = shownDevices().map((d) => d.address);
  const visible = new Set(shown);
  return shown.filter((a) => state.selected.has(a))
      .concat([...state.selected].filter((a) => !visible.has(a)));
}

function splitRanges(text) {
  return text.split(/[\s,]+/).filter((s) => s.length > 0);
}

async function scan(e) {
  e.preventDefault();
  const ranges = splitRanges($('ranges').value);
  if (ranges.length === 0) { setStatus('Give at least one range.'); $('ranges').focus(); return; }
  await startJob('POST', '/api/scan', { ranges }, 'scan');
}

async function addDevice(e) {
  e.preventDefault();
  const address = $('add-address').value.trim();
  if (!address) { $('add-address').focus(); return; }
  await startJob('POST', '/api/scan', { ranges: [address] }, 'scan');
}

function confirmAction(what) {
  const t = targets();
  return window.confirm(what + ' ' + t.length + (t.length === 1 ? ' device' : ' devices') +
      ':\n' + t.slice(0, 20).join(', ') + (t.length > 20 ? ', …' : ''));
}

// `data`: a text, or the bytes of a reply as they came (a Blob keeps a byte-order mark that
// reading the reply as text would drop).
function download(name, type, data) {
  const url = URL.createObjectURL(new Blob([data], { type }));
  const a = el('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// The devices shown, in their order, as the server writes CSV for every program (a text that a
// spreadsheet would take for a formula is kept as text, and comes back unchanged on import).
async function exportCsv() {
  const targets = shownDevices().map((d) => d.address);
  try {
    const res = await fetch('/api/devices/csv', {
      method: 'POST', credentials: 'omit', cache: 'no-store',
      headers: authHeaders({ 'Content-Type': 'application/json' }), body: JSON.stringify({ targets }),
    });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    // The bytes as the server wrote them, byte-order mark included, so spreadsheet programs read
    // the table as UTF-8.
    download('kvr-devices.csv', 'text/csv', await res.blob());
  } catch (e) {
    setStatus('Export: ' + e.message);
  }
}

function exportJson() {
  download('kvr-devices.json', 'application/json', JSON.stringify(shownDevices(), null, 2) + '\n');
}

// --- settings form --------------------------------------------------------------------------

const settingKeys = ['location', 'modbus_port', 'web_key', 'mode', 'ap_ssid', 'ap_key_type',
  'ap_key', 'sta_ssid', 'sta_key_type', 'sta_key', 'static'];

function formChanges() {
  const changes = {};
  for (const key of settingKeys) {
    const v = $('set-' + key).value;
    if (v !== '') changes[key] = v;
  }
  return changes;
}

let validateTimer = null;
let validateSeq = 0;

function showList(id, lines) {
  const ul = $(id);
  ul.replaceChildren(...lines.map((l) => el('li', l)));
}

// The field a message is about: the key it names first ("modbus_port: must be 0 to 65535").
function fieldOf(message, keys) {
  let best = null, at = Infinity;
  for (const key of keys) {
    const m = new RegExp('(^|[^a-z_])' + key + '($|[^a-z_])').exec(message);
    if (m && m.index < at) { best = key; at = m.index; }
  }
  return best;
}

// Each message beside the field it names (`prefix` + key is the field's id); the rest in the
// list `listId`. Fields without a message are marked valid again.
function showFieldErrors(messages, keys, prefix, listId) {
  const byField = new Map();
  const rest = [];
  for (const m of messages) {
    const key = fieldOf(m, keys);
    if (key && $('err-' + key)) {
      byField.set(key, (byField.has(key) ? byField.get(key) + '; ' : '') + m);
    } else {
      rest.push(m);
    }
  }
  for (const key of keys) {
    const holder = $('err-' + key);
    const field = $(prefix + key);
    if (!holder) continue;
    const text = byField.get(key) || '';
    holder.textContent = text;
    holder.hidden = text === '';
    if (field) {
      if (text) {
        field.setAttribute('aria-invalid', 'true');
        field.setAttribute('aria-errormessage', 'err-' + key);
      } else {
        field.removeAttribute('aria-invalid');
        field.removeAttribute('aria-errormessage');
      }
    }
  }
  showList(listId, rest);
}

async function validateSettings() {
  const seq = ++validateSeq;
  const changes = formChanges();
  const reboot = $('set-reboot').checked;
  $('apply-settings').disabled = true;
  if (Object.keys(changes).length === 0 && !reboot) {
    showFieldErrors([], settingKeys, 'set-', 'settings-errors');
    showList('settings-summary', []);
    return false;
  }
  try {
    const r = await api('POST', '/api/set', { changes, reboot, validate_only: true });
    if (seq !== validateSeq) return false;
    showFieldErrors([], settingKeys, 'set-', 'settings-errors');
    showList('settings-summary', r.changes);
    $('apply-settings').disabled = state.selected.size === 0;
    return true;
  } catch (e) {
    if (seq !== validateSeq) return false;
    showFieldErrors(e.message.split('; '), settingKeys, 'set-', 'settings-errors');
    showList('settings-summary', []);
    return false;
  }
}

function scheduleValidate() {
  clearTimeout(validateTimer);
  validateTimer = setTimeout(validateSettings, 200);
}

async function applySettings(e) {
  e.preventDefault();
  if (!(await validateSettings())) return;
  const t = targets();
  if (!confirmAction('Write these settings to')) return;
  const job = await startJob('POST', '/api/set',
      { targets: t, changes: formChanges(), reboot: $('set-reboot').checked }, 'set');
  if (job !== null) {
    // Keys leave the page once they are sent.
    for (const key of ['web_key', 'ap_key', 'sta_key']) $('set-' + key).value = '';
  }
}

// One panel at a time, opened over the page where the user is; closing it gives the focus back
// to what opened it.
// The panels that open over the page, one at a time.
const floatingPanels = ['settings-panel', 'firmware-panel', 'import-panel', 'restore-panel',
  'label-panel', 'history-panel'];

function openPanel(id, focusId) {
  const wasOpen = floatingPanels.some((p) => !$(p).hidden);
  for (const p of floatingPanels) $(p).hidden = p !== id;
  if (id) {
    if (!wasOpen) state.openedFrom = document.activeElement;
    $(focusId).focus();
  } else {
    if (state.openedFrom && document.contains(state.openedFrom)) state.openedFrom.focus();
    state.openedFrom = null;
  }
}

// --- firmware -------------------------------------------------------------------------------

const firmwareKeys = ['image', 'for_models', 'any_model', 'version', 'force', 'parallel'];

function firmwareFields() {
  return {
    for_models: $('firmware-for_models').value.trim(),
    any_model: $('firmware-any_model').checked,
    version: $('firmware-version').value.trim(),
    force: $('firmware-force').checked,
    parallel: Number($('firmware-parallel').value) || 1,
  };
}

function openFirmware(retryJob) {
  state.retryJob = retryJob;
  const note = $('firmware-retry');
  showFieldErrors([], firmwareKeys, 'firmware-', 'firmware-errors');
  if (retryJob === null) {
    note.hidden = true;
    $('firmware-title').textContent = 'Firmware for the selected devices';
  } else {
    const job = state.jobs.get(retryJob);
    const failed = (job.results || []).filter((r) => !r.ok).map((r) => r.address);
    $('firmware-title').textContent = 'Retry firmware #' + retryJob;
    note.textContent = 'Sends the image again to the ' + failed.length +
        (failed.length === 1 ? ' device' : ' devices') + ' that failed in firmware #' + retryJob +
        ': ' + failed.join(', ') + '. Change what the image is for if that was the reason.';
    note.hidden = false;
    // What that run sent, as far as this page still has it.
    const run = state.firmwareRuns.get(retryJob);
    if (run) {
      $('firmware-for_models').value = run.fields.for_models;
      $('firmware-any_model').checked = run.fields.any_model;
      $('firmware-version').value = run.fields.version;
      $('firmware-force').checked = run.fields.force;
      $('firmware-parallel').value = run.fields.parallel;
      if (!$('firmware-file').files[0] && run.file) {
        const files = new DataTransfer();
        files.items.add(run.file);
        $('firmware-file').files = files.files;
      }
    }
  }
  openPanel('firmware-panel', 'firmware-file');
}

async function uploadFirmware(e) {
  e.preventDefault();
  const file = $('firmware-file').files[0];
  const fields = firmwareFields();
  if (!file) {
    showFieldErrors(['image: choose an image file'], firmwareKeys, 'firmware-', 'firmware-errors');
    $('firmware-file').focus();
    return;
  }
  if (file.size > 2097152) {
    showFieldErrors(['image: the file has ' + file.size + ' bytes; at most 2,097,152 fit the device'],
        firmwareKeys, 'firmware-', 'firmware-errors');
    return;
  }
  const retry = state.retryJob;
  let ok;
  if (retry === null) {
    ok = confirmAction('Update the firmware of');
  } else {
    const failed = (state.jobs.get(retry).results || []).filter((r) => !r.ok).map((r) => r.address);
    ok = window.confirm('Update the firmware of the ' + failed.length + ' devices that failed in' +
        ' firmware #' + retry + ':\n' + failed.slice(0, 20).join(', '));
  }
  if (!ok) return;
  const form = new FormData();
  form.append('image', file, file.name);
  if (retry === null) {
    form.append('targets', new Blob([JSON.stringify(targets())], { type: 'application/json' }),
        'targets.json');
  } else {
    form.append('retry_failed', String(retry));
  }
  form.append('parallel', String(fields.parallel));
  if (fields.for_models) form.append('for_models', fields.for_models);
  if (fields.version) form.append('version', fields.version);
  if (fields.force) form.append('force', 'true');
  if (fields.any_model) form.append('any_model', 'true');
  try {
    const { job } = await api('POST', '/api/firmware', form);
    if (!state.jobs.has(job)) state.jobs.set(job, { id: job, operation: 'firmware', state: 'running', progress: [] });
    state.firmwareRuns.set(job, { file, fields });
    showFieldErrors([], firmwareKeys, 'firmware-', 'firmware-errors');
    renderJobs();
    setStatus('firmware #' + job + ' started');
    state.retryJob = null;
    openPanel(null);
  } catch (err) {
    // What is wrong with the request, beside the field it is about.
    const message = err.message;
    const keys = /several models|\d+ models/.test(message) ? ['for_models'] : firmwareKeys;
    const key = /\d+ models/.test(message) ? 'for_models' : fieldOf(message, keys);
    showFieldErrors([key === 'for_models' && !message.startsWith('for_models') ?
        'for_models: ' + message : message], firmwareKeys, 'firmware-', 'firmware-errors');
    setStatus('firmware: ' + message);
  }
}

// --- import ---------------------------------------------------------------------------------

async function importTable() {
  const file = $('import-file').files[0];
  if (!file) return;
  const csv = await file.text();
  $('import-file').value = '';
  try {
    const r = await api('POST', '/api/import/preview', { csv });
    state.importCsv = csv;
    const body = $('import-preview').tBodies[0];
    body.replaceChildren(...r.rows.map((row) => {
      const tr = el('tr');
      tr.appendChild(el('td', row.line));
      tr.appendChild(el('td', (row.address || '?') + (row.mac ? ' (' + row.mac + ')' : '')));
      const changes = el('td');
      for (const c of row.changes) {
        changes.appendChild(el('div', c.key + ': ' + (c.from === null ? '?' : c.from) + ' -> ' + c.to));
      }
      if (row.changes.length === 0) changes.textContent = 'nothing changes';
      tr.appendChild(changes);
      tr.appendChild(el('td', row.error || '', row.error ? 'errors' : ''));
      return tr;
    }));
    $('apply-import').disabled = r.rows.length === 0 || r.rows.some((row) => !row.ok);
    openPanel('import-panel', 'close-import');
  } catch (e) {
    setStatus('Import: ' + e.message);
  }
}

async function applyImport() {
  if (state.importCsv === null) return;
  const rows = [...$('import-preview').tBodies[0].rows];
  const devices = rows.map((tr) => tr.cells[1].textContent);
  if (!window.confirm('Write the settings table to ' + devices.length +
      (devices.length === 1 ? ' device' : ' devices') + ':\n' + devices.slice(0, 20).join(', ') +
      (devices.length > 20 ? ', …' : ''))) {
    return;
  }
  const job = await startJob('POST', '/api/import', { csv: state.importCsv }, 'set');
  if (job !== null) {
    state.importCsv = null;
    openPanel(null);
  }
}

// --- restore --------------------------------------------------------------------------------
// A device's recorded settings from the site store onto the selected device: the preview first
// (what differs, what is left as it is, whether it takes another board's place), then the job.
// Keys typed here go with the request only.

let restorePreviewed = null;  // the request the preview shown was made for

function restoreRequest() {
  const from = $('restore-from').value.trim();
  const time = $('restore-time').value.trim();
  const body = { from: time ? from + '@' + time : from, to: $('restore-to').value };
  for (const k of ['ap_key', 'sta_key', 'web_key']) {
    const v = $('restore-' + k).value;
    if (v) body[k] = v;
  }
  if ($('restore-reboot').checked) body.reboot = true;
  return body;
}

function openRestore() {
  const [address] = targets();
  if (!address) return;
  const device = state.devices.find((d) => d.address === address);
  $('restore-to').value = address;
  if (!$('restore-from').value && device && device.mac) $('restore-from').value = device.mac;
  restorePreviewed = null;
  $('restore-preview').replaceChildren();
  $('restore-errors').replaceChildren();
  $('apply-restore').disabled = true;
  openPanel('restore-panel', 'restore-from');
}

async function previewRestore(e) {
  e.preventDefault();
  const body = restoreRequest();
  $('apply-restore').disabled = true;
  restorePreviewed = null;
  $('restore-errors').replaceChildren();
  $('restore-preview').replaceChildren();
  if (!body.from) { $('restore-from').focus(); return; }
  try {
    const r = await api('POST', '/api/restore', Object.assign({ preview: true }, body));
    $('restore-preview').replaceChildren(...r.lines.map((line) => el('li', line)));
    restorePreviewed = JSON.stringify(body);
    $('apply-restore').disabled = false;
  } catch (err) {
    $('restore-errors').replaceChildren(el('li', err.message));
  }
}

async function applyRestore() {
  const body = restoreRequest();
  // What is written is what the preview showed: a field changed since asks for a new preview.
  if (restorePreviewed !== JSON.stringify(body)) {
    $('apply-restore').disabled = true;
    $('restore-errors').replaceChildren(el('li', 'The form changed since the preview: preview again.'));
    return;
  }
  const job = await startJob('POST', '/api/restore', body, 'restore');
  if (job !== null) {
    for (const k of ['ap_key', 'sta_key', 'web_key']) $('restore-' + k).value = '';
    restorePreviewed = null;
    openPanel(null);
  }
}

function wireRestore() {
  $('open-restore').addEventListener('click', openRestore);
  $('restore-form').addEventListener('submit', previewRestore);
  $('restore-form').addEventListener('input', () => {
    $('apply-restore').disabled = restorePreviewed !== JSON.stringify(restoreRequest());
  });
  $('apply-restore').addEventListener('click', applyRestore);
  $('close-restore').addEventListener('click', () => openPanel(null));
}

// --- moving a site between PCs -------------------------------------------------------------

async function exportSite() {
  const name = $('transfer-site').value.trim();
  if (!name) {
    setStatus('Export site: give the site\'s name.');
    $('transfer-site').focus();
    return;
  }
  const history = $('transfer-history').checked;
  try {
    const res = await fetch('/api/sites/' + encodeURIComponent(name) + '/export' +
        (history ? '?history=true' : ''), { headers: authHeaders(), credentials: 'omit', cache: 'no-store' });
    if (!res.ok) {
      let message = 'HTTP ' + res.status;
      try { message = (await res.json()).error || message; } catch (e) { /* keep the status */ }
      throw new Error(res.status === 401 ? noTokenText : message);
    }
    const m = /filename="([^"]+)"/.exec(res.headers.get('Content-Disposition') || '');
    download(m ? m[1] : 'kvr-site.json', 'application/json', await res.blob());
    setStatus('Site ' + name + ' exported' + (history ? ' with its history' : ''));
  } catch (e) {
    setStatus('Export site: ' + e.message);
  }
}

// The file is read here only to ask about it; the server checks it whole before it writes.
async function importSite() {
  const file = $('import-site-file').files[0];
  if (!file) return;
  $('import-site-file').value = '';
  let doc;
  try {
    doc = JSON.parse(await file.text());
  } catch (e) {
    setStatus('Import site: ' + file.name + ' is not a JSON file; nothing was imported');
    return;
  }
  const site = doc && doc.site && typeof doc.site.name === 'string' ? doc.site.name : '?';
  const count = doc && Array.isArray(doc.devices) ? doc.devices.length : 0;
  if (!window.confirm('Import site "' + site + '" with ' + count +
      (count === 1 ? ' device' : ' devices') + (doc && Array.isArray(doc.jobs) ? ' and its history' : '') +
      ' into this computer\'s site store?')) {
    return;
  }
  try {
    let r;
    try {
      r = await api('POST', '/api/sites/import', { document: doc });
    } catch (e) {
      if (e.status !== 409) throw e;
      if (!window.confirm('A site named "' + site + '" exists already. Merge the file into it?\n' +
          'Devices are matched by MAC: new ones are added; for the others the file\'s name is taken ' +
          'when it gives one, its tags are added, and a device expected on either side stays ' +
          'expected. The site\'s ranges and notes are kept.')) {
        setStatus('Import site: nothing was imported');
        return;
      }
      r = await api('POST', '/api/sites/import', { document: doc, merge: true });
    }
    $('transfer-site').value = r.site;
    setStatus(r.merged
      ? 'Merged into site ' + r.site + ': ' + r.devices_added + ' devices added, ' + r.devices_updated + ' updated'
      : 'Site ' + r.site + ' imported: ' + r.devices_added + ' devices');
  } catch (e) {
    setStatus('Import site: ' + e.message);
  }
}

// --- presence -------------------------------------------------------------------------------

// The online and offline counts of the rows the table shows, as the server's presence check
// (ARP and ICMP only, never a connection) left them; renewed after each of its rounds and
// whenever the table changes.
function renderPresence(p) {
  const box = $('presence');
  if (!p) return;
  const offline = el('span', p.offline + ' offline', p.offline > 0 ? 'offline-count' : '');
  let note;
  if (!p.interval_s) note = ' (no presence check: as the last scan or job found them)';
  else if (p.checked) note = ' (checked ' + p.checked + ', every ' + p.interval_s + ' s)';
  else note = ' (not checked yet, every ' + p.interval_s + ' s)';
  box.replaceChildren(el('span', p.online + ' online'), document.createTextNode(', '), offline,
      document.createTextNode(note));
}

function loadPresence() {
  api('GET', '/api/presence').then(renderPresence).catch(() => {});
}

// --- wiring ---------------------------------------------------------------------------------

function init() {
  if (!token) {
    setStatus(noTokenText);
    return;
  }
  $('scan-form').addEventListener('submit', scan);
  $('add-form').addEventListener('submit', addDevice);
  $('filter').addEventListener('input', (e) => { state.filter = e.target.value; renderTable(); });
  $('filter-column').addEventListener('change', (e) => {
    state.filterColumn = e.target.value;
    renderTable();
  });
  $('filter-exact').addEventListener('change', (e) => {
    state.filterExact = e.target.checked;
    renderTable();
  });
  for (const th of $('devices').tHead.rows[0].cells) {
    const key = th.dataset.key;
    if (!key) continue;
    th.querySelector('button').addEventListener('click', () => {
      state.sortDir = state.sortKey === key ? -state.sortDir : 1;
      state.sortKey = key;
      renderTable();
    });
  }
  // A click on a box selects its device; with Shift, every device shown between it and the box
  // clicked before takes the new state too.
  $('devices').tBodies[0].addEventListener('click', (e) => {
    if (!e.target.classList.contains('select')) return;
    const address = e.target.closest('tr').dataset.address;
    const on = e.target.checked;
    let range = [address];
    if (e.shiftKey && state.anchor !== null) {
      const shown = shownDevices().filter(selectable).map((d) => d.address);
      const from = shown.indexOf(state.anchor), to = shown.indexOf(address);
      if (from >= 0 && to >= 0) range = shown.slice(Math.min(from, to), Math.max(from, to) + 1);
    }
    for (const a of range) if (on) state.selected.add(a); else state.selected.delete(a);
    state.anchor = address;
    renderTable();
  });
  // The keyboard's space on a box comes as a click too; a box changed otherwise still counts.
  $('devices').tBodies[0].addEventListener('change', (e) => {
    if (!e.target.classList.contains('select')) return;
    const address = e.target.closest('tr').dataset.address;
    if (e.target.checked === state.selected.has(address)) return;
    if (e.target.checked) state.selected.add(address); else state.selected.delete(address);
    renderTable();
  });
  $('select-all').addEventListener('change', (e) => {
    for (const d of shownDevices().filter(selectable)) {
      if (e.target.checked) state.selected.add(d.address); else state.selected.delete(d.address);
    }
    renderTable();
  });
  $('locate').addEventListener('click', () => startJob('POST', '/api/locate', { targets: targets() }, 'locate'));
  $('reboot').addEventListener('click', () => {
    if (confirmAction('Reboot')) startJob('POST', '/api/reboot', { targets: targets() }, 'reboot');
  });
  $('reset').addEventListener('click', () => {
    if (confirmAction('Reset to defaults (every setting is lost, the device reboots):')) {
      startJob('POST', '/api/reset-defaults', { targets: targets() }, 'reset-defaults');
    }
  });
  $('open-settings').addEventListener('click', () => openPanel('settings-panel', 'set-location'));
  $('close-settings').addEventListener('click', () => openPanel(null));
  $('settings-form').addEventListener('input', scheduleValidate);
  $('settings-form').addEventListener('submit', applySettings);
  $('open-firmware').addEventListener('click', () => openFirmware(null));
  $('close-firmware').addEventListener('click', () => { state.retryJob = null; openPanel(null); });
  $('firmware-form').addEventListener('submit', uploadFirmware);
  $('export-csv').addEventListener('click', exportCsv);
  $('export-json').addEventListener('click', exportJson);
  $('import-file').addEventListener('change', importTable);
  $('apply-import').addEventListener('click', applyImport);
  wireRestore();
  $('close-import').addEventListener('click', () => openPanel(null));
  $('export-site').addEventListener('click', exportSite);
  $('import-site-file').addEventListener('change', importSite);
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (floatingPanels.every((p) => $(p).hidden)) return;
    state.retryJob = null;
    openPanel(null);
  });

  api('GET', '/api/state').then((s) => {
    if (s.ranges.length > 0 && !$('ranges').value) $('ranges').value = s.ranges.join(', ');
  }).catch((e) => setStatus(e.message));
  loadJobs();
  loadPresence();
  listen();
  updateActions();
}

document.addEventListener('DOMContentLoaded', init);
