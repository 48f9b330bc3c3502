// The console page: draws the server's ui model (title, menu, node list, divider, log view,
// every open dialog from its controls and every pending question) and sends the person's actions
// back (/api/event). The model comes by a long poll (/api/state?wait=1): the server answers when
// something changed, with only the log lines after the page's last, so an idle page fetches next
// to nothing. A lost connection shows at once and is retried every second; a server that comes
// back without the session asks for a new log-in. The server decides everything: a control
// changes when the state that comes back says so.
'use strict';

const S = {
  token: '',
  actionsSeen: -1,
  version: -1,          // the model's version last drawn
  logSerial: 0,         // the serial of the last log line drawn
  dialogs: new Map(),   // handle -> { el, controls: Map(id -> element parts) }
  menuJson: '',
  nodesText: null,
  questionsJson: '',
  queue: Promise.resolve(),
  dragging: false,
  lastMove: 0,
  size: '',
  live: false,          // the long poll is running
  liveGen: 0,           // which run of the long poll is the current one
  offline: false,
  busy: false,          // a dialog or question is open: the menu is out of reach
  selectedLog: -1,      // serial of the log line the person selected
};

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function plain(label) {
  return (label || '').replace(/&&/g, '\u0001').replace(/&/g, '').replace(/\u0001/g, '&');
}

// The "&" letter of a label, lower case ('' when none).
function accel(label) {
  const m = (label || '').replace(/&&/g, '').match(/&([^&])/);
  return m ? m[1].toLowerCase() : '';
}

// Shows a label with its "&" letter underlined.
function setLabel(el, label) {
  const text = (label || '').replace(/&&/g, '\u0001');
  const at = text.indexOf('&');
  el.textContent = '';
  if (at < 0 || at === text.length - 1) {
    el.textContent = text.replace(/&/g, '').replace(/\u0001/g, '&');
    return;
  }
  const fix = (t) => t.replace(/&/g, '').replace(/\u0001/g, '&');
  const u = document.createElement('u');
  u.textContent = fix(text[at + 1]);
  el.append(fix(text.slice(0, at)), u, fix(text.slice(at + 2)));
}

async function request(method, path, body, signal) {
  const opts = { method, headers: {}, credentials: 'same-origin', signal };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    if (S.token) opts.headers['X-Torvane-Token'] = S.token;
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  return { status: res.status, data };
}

// ---- Log-in, set-up and log-out -------------------------------------------------------------------
function showOnly(which) {
  for (const id of ['login', 'setup', 'main']) $(id).hidden = id !== which;
}

function setupToken() {
  return location.pathname === '/setup' ? location.hash.replace(/^#/, '') : '';
}

// A fresh session: nothing of the last one is kept on the page.
function forget() {
  S.token = '';
  S.actionsSeen = -1;
  S.version = -1;
  S.logSerial = 0;
  S.selectedLog = -1;
  S.menuJson = '';
  S.nodesText = null;
  S.questionsJson = '';
  for (const view of S.dialogs.values()) view.el.remove();
  S.dialogs.clear();
  $('log').textContent = '';
  $('questions').textContent = '';
}

$('login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  $('login-button').disabled = true;
  $('login-error').textContent = 'Checking...';
  let r;
  try {
    r = await request('POST', '/api/login', { password: $('login-password').value });
  } catch (err) {
    r = { status: 0, data: { error: 'The server cannot be reached.' } };
  }
  $('login-button').disabled = false;
  $('login-password').value = '';
  if (r.status === 200 && r.data && r.data.ok) {
    forget();
    S.token = r.data.token;
    $('login-error').textContent = '';
    startLive();
  } else {
    $('login-error').textContent = (r.data && r.data.error) || 'Log-in failed.';
  }
});

$('setup-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const pw = $('setup-password').value;
  if (pw !== $('setup-again').value) {
    $('setup-error').textContent = 'The two passwords differ.';
    return;
  }
  const r = await request('POST', '/api/setup', { token: setupToken(), password: pw });
  $('setup-password').value = '';
  $('setup-again').value = '';
  if (r.status === 200 && r.data && r.data.ok) {
    forget();
    S.token = r.data.token;
    history.replaceState(null, '', '/');
    startLive();
  } else {
    $('setup-error').textContent = (r.data && r.data.error) || 'Set-up failed.';
  }
});

$('logout').addEventListener('click', async () => {
  try { await request('POST', '/api/logout', {}); } catch (e) { /* gone already */ }
  forget();
  S.live = false;
  showLogin('Logged out.');
});

function showLogin(why) {
  S.token = '';
  S.live = false;
  setOffline(false);
  showOnly(setupToken() ? 'setup' : 'login');
  if (why) $('login-error').textContent = why;
}

function setOffline(offline) {
  if (S.offline === offline) return;
  S.offline = offline;
  $('offline').hidden = !offline;
  document.body.classList.toggle('offline', offline);
}

// ---- Talking to the model ---------------------------------------------------------------------------
function stateQuery() {
  return 'since=' + Math.max(S.actionsSeen, 0) + '&l=' + S.logSerial;
}

function send(ev) {
  S.queue = S.queue.then(async () => {
    const r = await request('POST', '/api/event?' + stateQuery(), ev);
    if (r.status === 200 && r.data) render(r.data);
    else if (r.status === 401) showLogin('Your session has ended: log in again.');
  }).catch(() => setOffline(true));
  return S.queue;
}

// The long poll: one request at a time, answered by the server when the model changes (or after
// 25 seconds); a failure means the server is gone, and the page says so until it is back.
async function startLive() {
  if (S.live) return;
  S.live = true;
  const gen = ++S.liveGen;  // a run left over from an earlier session ends at its next answer
  let first = true;
  while (S.live && gen === S.liveGen) {
    const wait = first || S.offline ? '' : '&wait=1&v=' + S.version;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), 40000);
    let r = null;
    try {
      r = await request('GET', '/api/state?' + stateQuery() + wait, undefined, abort.signal);
    } catch (e) {
      r = null;
    }
    clearTimeout(timer);
    if (gen !== S.liveGen) return;
    if (r === null) {
      setOffline(true);
      await sleep(1000);
      continue;
    }
    setOffline(false);
    first = false;
    if (r.status === 200 && r.data) {
      render(r.data);
    } else if (r.status === 401) {
      const setup = setupToken() && r.data && r.data.setup;
      S.live = false;
      if (setup) showOnly('setup');
      else showLogin($('main').hidden ? '' : 'The server was restarted or your session ended: log in again.');
      return;
    } else {
      await sleep(1000);
    }
  }
}

// ---- Drawing the window -----------------------------------------------------------------------------
function render(st) {
  if ($('main').hidden) {
    showOnly('main');
    reportSize();
  }
  // Answers on different connections may arrive out of order: an older model is not drawn over
  // a newer one (its log lines, if any, are all drawn already).
  if (st.version < S.version) return;
  S.token = st.token || S.token;
  S.version = st.version;
  $('title').textContent = st.title;
  document.title = st.title;
  drawMenu(st.menu);
  setBusy(st.busy, st.elsewhere);
  drawNodes(st.nodes);
  drawLog(st);
  layout(st.border);
  drawDialogs(st.dialogs);
  drawQuestions(st.questions);
  runActions(st.actions);
}

function setBusy(busy, elsewhere) {
  S.busy = !!busy;
  $('menu').classList.toggle('disabled', S.busy);
  $('menu').setAttribute('aria-disabled', S.busy ? 'true' : 'false');
  if (S.busy) closeMenus();
  $('elsewhere').hidden = !elsewhere;
}

function runActions(actions) {
  let top = S.actionsSeen;
  for (const a of actions) {
    if (S.actionsSeen >= 0 && a.seq > S.actionsSeen) {
      if (a.kind === 'open') window.open(a.arg, '_blank');
      else if (a.kind === 'download') {
        const link = document.createElement('a');
        link.href = a.arg;
        link.download = '';
        document.body.appendChild(link);
        link.click();
        link.remove();
      }
      else if (a.kind === 'print') window.open(a.arg + '?print=1', '_blank');
    }
    top = Math.max(top, a.seq);
  }
  S.actionsSeen = Math.max(top, 0);
}

function closeMenus() {
  for (const el of document.querySelectorAll('#menu .open')) el.classList.remove('open');
}

function openMenu(el) {
  if (S.busy) return;
  closeMenus();
  el.classList.add('open');
}

function menuItems(items, into) {
  for (const m of items) {
    const el = document.createElement('div');
    el.dataset.accel = accel(m.text);
    if (m.items) {
      el.className = 'menu-sub';
      setLabel(el, m.text);
      const pop = document.createElement('div');
      pop.className = 'menu-pop';
      menuItems(m.items, pop);
      el.appendChild(pop);
      el.addEventListener('mouseenter', () => el.classList.add('open'));
      el.addEventListener('mouseleave', () => el.classList.remove('open'));
    } else {
      el.className = 'menu-item';
      setLabel(el, m.text);
      el.dataset.command = m.id;
      el.addEventListener('click', (e) => {
        e.stopPropagation();
        closeMenus();
        if (!S.busy) send({ t: 'menu', id: m.id });
      });
    }
    into.appendChild(el);
  }
}

function drawMenu(menu) {
  const json = JSON.stringify(menu);
  if (json === S.menuJson) return;
  S.menuJson = json;
  const bar = $('menu');
  bar.textContent = '';
  for (const top of menu) {
    const el = document.createElement('div');
    el.className = 'menu-top';
    el.dataset.accel = accel(top.text);
    const label = document.createElement('span');
    setLabel(label, top.text);
    el.appendChild(label);
    const pop = document.createElement('div');
    pop.className = 'menu-pop';
    menuItems(top.items || [], pop);
    el.appendChild(pop);
    el.addEventListener('click', (e) => {
      e.stopPropagation();
      if (S.busy) return;
      const open = el.classList.contains('open');
      closeMenus();
      if (!open) el.classList.add('open');
    });
    bar.appendChild(el);
  }
}
document.addEventListener('click', closeMenus);

function drawNodes(lines) {
  const text = lines.join('\n');
  if (text === S.nodesText) return;
  S.nodesText = text;
  const el = $('nodes');
  el.textContent = '';
  for (const line of lines) {
    const d = document.createElement('div');
    d.className = 'line';
    d.textContent = line;
    el.appendChild(d);
  }
}

function logLine(text, serial) {
  const d = document.createElement('div');
  d.className = 'line' + (serial === S.selectedLog ? ' sel' : '');
  d.dataset.serial = serial;
  d.textContent = text;
  return d;
}

// The log view grows by the new lines only: the person's selection (a clicked line, or text
// marked with the mouse) and scroll position stay. As in the window's list, a selected last line
// passes its selection on to the new last line and the view follows; a line selected above it
// keeps the selection and the view where they are. With no selection the view follows while it
// is scrolled to the end.
function drawLog(st) {
  const el = $('log');
  const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
  const lastSelected = S.selectedLog >= 0 && S.selectedLog === S.logSerial;
  const follow = lastSelected || (S.selectedLog < 0 && atEnd);
  const first = st.logSerial - st.log.length + 1;
  if (st.logReset) el.textContent = '';
  st.log.forEach((text, i) => {
    const serial = first + i;
    if (!st.logReset && serial <= S.logSerial) return;  // already drawn from another answer
    el.appendChild(logLine(text, serial));
  });
  S.logSerial = st.logSerial;
  if (lastSelected && el.lastElementChild && Number(el.lastElementChild.dataset.serial) !== S.selectedLog) {
    for (const old of el.querySelectorAll('.line.sel')) old.classList.remove('sel');
    el.lastElementChild.classList.add('sel');
    S.selectedLog = Number(el.lastElementChild.dataset.serial);
  }
  let removed = 0;
  while (el.childElementCount > 300) {
    removed += el.firstElementChild.offsetHeight;
    if (Number(el.firstElementChild.dataset.serial) === S.selectedLog) S.selectedLog = -1;
    el.firstElementChild.remove();
  }
  if (follow) el.scrollTop = el.scrollHeight;
  else if (removed) el.scrollTop = Math.max(0, el.scrollTop - removed);
}

$('log').addEventListener('click', (e) => {
  const line = e.target.closest('.line');
  if (!line || window.getSelection().toString()) return;
  for (const old of $('log').querySelectorAll('.line.sel')) old.classList.remove('sel');
  line.classList.add('sel');
  S.selectedLog = Number(line.dataset.serial);
});

function layout(border) {
  $('nodes').style.width = border + 'px';
  $('divider').style.left = border + 'px';
  $('log').style.left = (border + 4) + 'px';
  $('log').style.right = '0';
}

function reportSize() {
  const c = $('client');
  const size = c.clientWidth + 'x' + c.clientHeight;
  if (size === S.size || c.clientWidth === 0) return;
  S.size = size;
  send({ t: 'size', w: c.clientWidth, h: c.clientHeight });
}
window.addEventListener('resize', reportSize);

// ---- The divider ---------------------------------------------------------------------------------
function clientPoint(e) {
  const r = $('client').getBoundingClientRect();
  return { x: Math.round(e.clientX - r.left), y: Math.round(e.clientY - r.top), w: r.width, h: r.height };
}

$('divider').addEventListener('mousedown', (e) => {
  e.preventDefault();
  reportSize();
  S.dragging = true;
  const p = clientPoint(e);
  const bar = $('bar');
  bar.style.left = $('divider').style.left;
  bar.hidden = false;
  send({ t: 'mouse', what: 'down', x: p.x, y: p.y });
});

document.addEventListener('mousemove', (e) => {
  if (!S.dragging) return;
  const p = clientPoint(e);
  if (p.x < 0 || p.y < 0 || p.x >= p.w || p.y >= p.h) return;
  const x = Math.max(5, Math.min(p.x, Math.floor(p.w) - 9));
  $('bar').style.left = x + 'px';
  const now = Date.now();
  if (now - S.lastMove > 100) {
    S.lastMove = now;
    send({ t: 'mouse', what: 'move', x: p.x, y: p.y });
  }
});

document.addEventListener('mouseup', (e) => {
  if (!S.dragging) return;
  S.dragging = false;
  $('bar').hidden = true;
  const p = clientPoint(e);
  send({ t: 'mouse', what: 'up', x: p.x, y: p.y });
});

// ---- Keys: Alt shortcuts, menus by their letters ------------------------------------------------------
function topDialogView() {
  let top = null;
  for (const view of S.dialogs.values()) if (!view.el.classList.contains('under')) top = view;
  return top;
}

// Acts on the control of the top dialog whose "&" letter was pressed: a button, check box or
// radio is clicked, a field takes the focus (a label's letter reaches the field it names).
function dialogShortcut(view, letter) {
  for (const part of view.controls.values()) {
    const c = part.c;
    if (!c.visible || !c.enabled || accel(c.label) !== letter) continue;
    if (c.kind === 'button' || c.kind === 'check' || c.kind === 'radio') part.input.click();
    else if (part.input) part.input.focus();
    else if (part.list) part.list.focus();
    return true;
  }
  return false;
}

document.addEventListener('keydown', (e) => {
  if ($('main').hidden) return;
  const letter = e.key && e.key.length === 1 ? e.key.toLowerCase() : '';
  const openTop = document.querySelector('#menu .menu-top.open');
  if (e.key === 'Escape' && openTop) {
    closeMenus();
    return;
  }
  // An open menu takes its items' letters with or without Alt.
  if (openTop && letter) {
    const pop = document.querySelector('#menu .menu-sub.open > .menu-pop') || openTop.querySelector('.menu-pop');
    const item = [...pop.children].find((el) => el.dataset.accel === letter);
    if (item) {
      e.preventDefault();
      if (item.classList.contains('menu-sub')) item.classList.add('open');
      else item.click();
    }
    return;
  }
  if (!e.altKey || !letter || e.ctrlKey || e.metaKey) return;
  const view = topDialogView();
  if (view) {
    if (dialogShortcut(view, letter)) e.preventDefault();
    return;
  }
  if (S.busy) return;
  const top = [...document.querySelectorAll('#menu .menu-top')].find((el) => el.dataset.accel === letter);
  if (top) {
    e.preventDefault();
    openMenu(top);
  }
});

// ---- Dialogs ---------------------------------------------------------------------------------------
// Keys of a scroll bar, as the window's scroll bar takes them: Page Up/Down move by the page
// step towards the top (left) or the bottom (right), the arrows by a line, Home and End to the
// ends. The codes are the old platform's (SB_LINEUP ... SB_BOTTOM).
const SCROLL_KEYS = {
  ArrowLeft: 0, ArrowUp: 0, ArrowRight: 1, ArrowDown: 1, PageUp: 2, PageDown: 3, Home: 6, End: 7,
};

function controlElement(dlg, c) {
  const wrap = document.createElement('div');
  wrap.dataset.id = c.id;
  wrap.dataset.kind = c.kind;
  const part = { wrap, c };
  const label = document.createElement('span');
  label.className = 'label';
  part.label = label;
  switch (c.kind) {
    case 'static': {
      wrap.className = 'static';
      part.text = wrap;
      break;
    }
    case 'edit':
    case 'multiedit': {
      wrap.className = 'row';
      if (c.upload) {
        // A file from this machine: its name, a line end and its bytes in base64.
        const input = document.createElement('input');
        input.type = 'file';
        input.name = 'c' + c.id;
        input.addEventListener('change', () => {
          const file = input.files[0];
          if (!file) return;
          const reader = new FileReader();
          reader.onload = () => {
            const url = String(reader.result);
            send({ t: 'text', dlg: dlg.handle, id: c.id, text: file.name + '\n' + url.slice(url.indexOf(',') + 1) });
          };
          reader.readAsDataURL(file);
        });
        label.addEventListener('click', () => input.click());
        wrap.append(label, input);
        part.input = input;
        break;
      }
      const input = document.createElement(c.kind === 'edit' ? 'input' : 'textarea');
      if (c.kind === 'edit') input.type = c.password ? 'password' : 'text';
      input.name = 'c' + c.id;
      input.autocomplete = c.password ? 'new-password' : 'off';
      if (c.maxLen > 0) input.maxLength = c.maxLen;
      if (c.readOnly) input.readOnly = true;
      input.addEventListener('input', () => send({ t: 'text', dlg: dlg.handle, id: c.id, text: input.value }));
      label.addEventListener('click', () => input.focus());
      wrap.append(label, input);
      part.input = input;
      break;
    }
    case 'check':
    case 'radio': {
      wrap.className = 'row check';
      const l = document.createElement('label');
      const input = document.createElement('input');
      input.type = c.kind === 'check' ? 'checkbox' : 'radio';
      input.name = 'c' + c.id;
      input.addEventListener('click', (e) => {
        e.preventDefault();
        send({ t: 'click', dlg: dlg.handle, id: c.id });
      });
      l.append(input, label);
      wrap.append(l);
      part.input = input;
      break;
    }
    case 'button': {
      const b = document.createElement('button');
      b.type = 'button';
      b.name = 'c' + c.id;
      b.addEventListener('click', () => send({ t: 'click', dlg: dlg.handle, id: c.id }));
      wrap.append(b);
      part.input = b;
      part.label = b;
      break;
    }
    case 'list': {
      wrap.className = 'row';
      const box = document.createElement('div');
      box.className = 'listctl';
      box.tabIndex = 0;
      box.dataset.name = 'c' + c.id;
      wrap.append(label, box);
      part.list = box;
      break;
    }
    case 'combo': {
      wrap.className = 'row';
      const sel = document.createElement('select');
      sel.name = 'c' + c.id;
      sel.addEventListener('change', () => send({ t: 'select', dlg: dlg.handle, id: c.id, index: sel.selectedIndex }));
      wrap.append(label, sel);
      part.input = sel;
      break;
    }
    case 'scroll': {
      wrap.className = 'row';
      const r = document.createElement('input');
      r.type = 'range';
      r.name = 'c' + c.id;
      r.addEventListener('input', () => send({ t: 'scroll', dlg: dlg.handle, id: c.id, code: 5, pos: Number(r.value) }));
      r.addEventListener('change', () => send({ t: 'scroll', dlg: dlg.handle, id: c.id, code: 4, pos: Number(r.value) }));
      r.addEventListener('keydown', (e) => {
        if (!(e.key in SCROLL_KEYS) || e.altKey) return;
        e.preventDefault();
        send({ t: 'scroll', dlg: dlg.handle, id: c.id, code: SCROLL_KEYS[e.key], pos: 0 });
      });
      wrap.append(label, r);
      part.input = r;
      break;
    }
    default:
      wrap.hidden = true;
  }
  return part;
}

function updateControl(dlg, part, c) {
  part.c = c;
  part.wrap.hidden = !c.visible;
  if (part.label) setLabel(part.label, c.label);
  const input = part.input;
  switch (c.kind) {
    case 'static':
      part.text.textContent = c.text || plain(c.label);
      break;
    case 'edit':
    case 'multiedit':
      if (c.upload) {
        input.disabled = !c.enabled;
        break;
      }
      if (document.activeElement !== input && input.value !== c.text) input.value = c.text;
      if (c.maxLen > 0) input.maxLength = c.maxLen;
      input.disabled = !c.enabled;
      break;
    case 'check':
    case 'radio':
      input.checked = !!c.checked;
      input.disabled = !c.enabled;
      break;
    case 'button':
      input.disabled = !c.enabled;
      break;
    case 'combo': {
      const json = JSON.stringify(c.items);
      if (part.items !== json) {
        part.items = json;
        input.textContent = '';
        for (const text of c.items) {
          const o = document.createElement('option');
          o.textContent = text;
          input.appendChild(o);
        }
      }
      input.selectedIndex = c.sel;
      input.disabled = !c.enabled;
      break;
    }
    case 'list': {
      const json = JSON.stringify(c.items) + ':' + c.sel;
      if (part.items !== json) {
        part.items = json;
        part.list.textContent = '';
        c.items.forEach((text, i) => {
          const it = document.createElement('div');
          it.className = 'item' + (i === c.sel ? ' sel' : '');
          it.textContent = text;
          it.addEventListener('click', () => send({ t: 'select', dlg: dlg.handle, id: c.id, index: i }));
          it.addEventListener('dblclick', () => send({ t: 'dblclk', dlg: dlg.handle, id: c.id, index: i }));
          part.list.appendChild(it);
        });
      }
      part.list.classList.toggle('disabled', !c.enabled);
      break;
    }
    case 'scroll':
      input.min = c.min;
      input.max = c.max;
      if (document.activeElement !== input || !S.dragging) input.value = c.pos;
      input.disabled = !c.enabled;
      break;
    default:
      break;
  }
}

function buildDialog(d) {
  const el = document.createElement('div');
  el.className = 'dialog';
  el.id = 'dlg-' + d.number;
  el.dataset.handle = d.handle;
  const cap = document.createElement('div');
  cap.className = 'caption';
  const body = document.createElement('div');
  body.className = 'body';
  const buttons = document.createElement('div');
  buttons.className = 'buttons';
  el.append(cap, body, buttons);
  const controls = new Map();
  const groups = new Map();
  let checks = null;
  let last = null;  // the last field drawn, for what sits beside it
  for (const c of d.controls) {
    const part = controlElement(d, c);
    controls.set(c.id, part);
    // A button that acts on the field before it ("Browse", "Set To Default Port"), and the text
    // that shows a scroll bar's value, sit beside that field.
    const besideField = c.kind === 'button' && c.beside && last;
    const besideBar = c.kind === 'static' && !c.label && last && last.c.kind === 'scroll';
    if (besideField || besideBar) {
      part.wrap.classList.add('beside');
      last.wrap.appendChild(part.wrap);
      continue;
    }
    if (c.kind === 'button') {
      buttons.appendChild(part.wrap);
      continue;
    }
    let into = body;
    if (c.group) {
      if (!groups.has(c.group)) {
        const fs = document.createElement('fieldset');
        const lg = document.createElement('legend');
        setLabel(lg, c.group);
        fs.appendChild(lg);
        body.appendChild(fs);
        groups.set(c.group, fs);
      }
      into = groups.get(c.group);
    }
    if (c.kind === 'check' && !c.group) {
      if (!checks || checks.parentNode !== into || into.lastChild !== checks) {
        checks = document.createElement('div');
        checks.className = 'checks';
        into.appendChild(checks);
      }
      checks.appendChild(part.wrap);
    } else {
      into.appendChild(part.wrap);
    }
    last = part;
  }
  return { el, cap, controls };
}

function drawDialogs(dialogs) {
  const seen = new Set();
  dialogs.forEach((d, i) => {
    seen.add(d.handle);
    let view = S.dialogs.get(d.handle);
    if (!view) {
      view = buildDialog(d);
      S.dialogs.set(d.handle, view);
      $('dialogs').appendChild(view.el);
      view.fresh = true;
    }
    view.cap.textContent = d.caption;
    view.el.classList.toggle('under', i !== dialogs.length - 1);
    for (const c of d.controls) {
      const part = view.controls.get(c.id);
      if (part) updateControl(d, part, c);
    }
    if (view.fresh) {
      view.fresh = false;
      const f = view.controls.get(d.focus);
      if (f && f.input && f.input.focus) f.input.focus();
    }
  });
  for (const [handle, view] of S.dialogs) {
    if (!seen.has(handle)) {
      view.el.remove();
      S.dialogs.delete(handle);
    }
  }
}

function drawQuestions(questions) {
  const json = JSON.stringify(questions);
  if (json === S.questionsJson) return;
  S.questionsJson = json;
  const box = $('questions');
  box.textContent = '';
  for (const q of questions) {
    const el = document.createElement('div');
    el.className = 'question';
    el.dataset.question = q.id;
    const cap = document.createElement('div');
    cap.className = 'caption';
    cap.textContent = q.caption;
    const text = document.createElement('div');
    text.className = 'qtext';
    text.textContent = q.text;
    const buttons = document.createElement('div');
    buttons.className = 'buttons body';
    for (const b of q.buttons) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.textContent = b.text;
      btn.addEventListener('click', () => send({ t: 'answer', q: q.id, button: b.id }));
      buttons.appendChild(btn);
    }
    el.append(cap, text, buttons);
    box.appendChild(el);
    const first = buttons.querySelector('button');
    if (first) first.focus();
  }
}

startLive();
