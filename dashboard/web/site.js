// The page's site side: the site chooser, a device's name and tags, and its history. Loaded
// after app.js, whose state, api() and el() it uses. Names, tags and history are the user's and
// the devices' texts: they reach the page only through textContent, never as markup.
'use strict';

const site = {
  sites: [],        // as GET /api/sites answers
  current: null,    // the site's name, or null
  labelMac: null,   // the device the name panel is open for
};

function siteByName(name) {
  return site.sites.find((s) => s.name === name) || null;
}

function renderSites() {
  const select = $('site');
  const options = [el('option', 'no site')];
  options[0].value = '';
  for (const s of site.sites) {
    const o = el('option', s.name);
    o.value = s.name;
    options.push(o);
  }
  select.replaceChildren(...options);
  select.value = site.current === null ? '' : site.current;
  renderSiteSummary();
}

// "40 expected, 1 missing" for the site chosen.
function renderSiteSummary() {
  if (site.current === null) {
    $('site-summary').textContent = '';
    return;
  }
  const expected = state.devices.filter((d) => d.expected).length;
  const missing = state.devices.filter((d) => d.missing).length;
  $('site-summary').textContent = expected + ' expected, ' + missing + ' missing';
}

async function loadSites() {
  const answer = await api('GET', '/api/sites');
  site.sites = answer.sites;
  site.current = answer.current;
  renderSites();
}

// The site's ranges go into the scan box, so that a scan of the site covers what it holds.
function useSiteRanges() {
  const chosen = siteByName(site.current);
  if (chosen && chosen.ranges.length > 0) $('ranges').value = chosen.ranges.join(', ');
}

async function chooseSite(e) {
  const name = e.target.value === '' ? null : e.target.value;
  try {
    const answer = await api('PUT', '/api/site', { name });
    site.sites = answer.sites;
    site.current = answer.current;
    renderSites();
    useSiteRanges();
    setStatus(site.current === null ? 'No site chosen' : 'Working in site ' + site.current);
    await loadDevices();
  } catch (err) {
    setStatus(err.message);
    renderSites();
  }
}

// The name and history buttons, in the row's name cell (a column of their own would not fit a
// 1280-pixel screen).
function siteRowTools(tr, d) {
  const td = el('span', null, 'site-tools');
  if (site.current !== null) {
    const edit = el('button', 'Name…', 'label-edit');
    edit.type = 'button';
    edit.setAttribute('aria-label', 'Name and tags of ' + d.mac);
    edit.addEventListener('click', () => openLabel(d));
    td.appendChild(edit);
  }
  const history = el('button', 'History', 'history-open');
  history.type = 'button';
  history.setAttribute('aria-label', 'History of ' + d.mac);
  history.addEventListener('click', () => openHistory(d));
  td.appendChild(history);
  tr.cells[11].appendChild(td);
}

function deviceText(d) {
  return d.mac + (d.address ? ' at ' + d.address : '') + (d.location ? ', "' + d.location + '"' : '');
}

function openLabel(d) {
  site.labelMac = d.mac;
  $('label-device').textContent = deviceText(d);
  $('label-name').value = d.name || '';
  $('label-tags').value = (d.tags || []).join(', ');
  $('label-errors').replaceChildren();
  openPanel('label-panel', 'label-name');
}

async function saveLabel(e) {
  e.preventDefault();
  const tags = $('label-tags').value.split(',').map((t) => t.trim()).filter((t) => t !== '');
  try {
    await api('PUT', '/api/devices/' + encodeURIComponent(site.labelMac) + '/label',
      { name: $('label-name').value.trim(), tags });
    openPanel(null);
    setStatus('Saved the name of ' + site.labelMac);
    await loadDevices();
  } catch (err) {
    $('label-errors').replaceChildren(el('li', err.message));
  }
}

function historyChange(e) {
  if (e.what === 'first seen') return 'at ' + (e.to || '');
  const what = e.what === 'setting' ? e.field + ': ' : '';
  return what + (e.from === null ? '-' : e.from) + ' -> ' + (e.to === null ? '-' : e.to);
}

async function openHistory(d) {
  $('history-device').textContent = deviceText(d);
  $('history').tBodies[0].replaceChildren();
  $('history-empty').hidden = true;
  openPanel('history-panel', 'close-history');
  try {
    const entries = await api('GET', '/api/devices/' + encodeURIComponent(d.mac) + '/history');
    const rows = document.createDocumentFragment();
    for (const e of entries) {
      const tr = el('tr');
      const job = e.job !== null ? e.job_kind + ' #' + e.job
          : e.seen_by_job !== null ? 'seen by #' + e.seen_by_job : '';
      for (const text of [e.time, e.site, e.what === 'setting' ? 'setting' : e.what,
        historyChange(e), job]) {
        tr.appendChild(el('td', text));
      }
      rows.appendChild(tr);
    }
    $('history').tBodies[0].replaceChildren(rows);
    $('history-empty').hidden = entries.length > 0;
  } catch (err) {
    $('history-empty').hidden = false;
    $('history-empty').textContent = err.message;
  }
}

function initSite() {
  if (!token) return;
  $('site').addEventListener('change', chooseSite);
  $('label-form').addEventListener('submit', saveLabel);
  $('close-label').addEventListener('click', () => openPanel(null));
  $('close-history').addEventListener('click', () => openPanel(null));
  loadSites().then(() => {
    if (!$('ranges').value) useSiteRanges();
  }).catch((err) => setStatus(err.message));
}

document.addEventListener('DOMContentLoaded', initSite);
