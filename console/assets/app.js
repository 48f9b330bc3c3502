// The console page: polls the server's ui model (/api/state), draws the main window (title, menu,
// node list, divider, log view), every open dialog from its controls and every pending question,
// and sends the person's actions back (/api/event). The server decides everything: a control
// changes when the state that comes back says so.
'use strict';

const S = {
  token: '',
  actionsSeen: -1,
  dialogs: new Map(),   // handle -> { el, controls: Map(id -> element parts) }
  menuJson: '',
  nodesText: null,
  logText: null,
  questionsJson: '',
  queue: Promise.resolve(),
  dragging: false,
  lastMove: 0,
  size: '',
  polling: false,
};

const $ = (id) => document.getElementById(id);

function plain(label) {
  return (label || '').replace(/&&/g, '\u0001').replace(/&/g, '').replace(/\u0001/g, '&');
}

async function request(method, path, body) {
  const opts = { method, headers: {}, credentials: 'same-origin' };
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

// ---- Log-in and set-up -------------------------------------------------------------------------
function showOnly(which) {
  for (const id of ['login', 'setup', 'main']) $(id).hidden = id !== which;
}

function setupToken() {
  return location.pathname === '/setup' ? location.hash.replace(/^#/, '') : '';
}

$('login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const r = await request('POST', '/api/login', { password: $('login-password').value });
  $('login-password').value = '';
  if (r.status === 200 && r.data && r.data.ok) {
    S.token = r.data.token;
    $('login-error').textContent = '';
    poll();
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
    S.token = r.data.token;
    history.replaceState(null, '', '/');
    poll();
  } else {
    $('setup-error').textContent = (r.data && r.data.error) || 'Set-up failed.';
  }
});

// ---- Talking to the model ----------------------------------------------------------------------
function send(ev) {
  S.queue = S.queue.then(async () => {
    const r = await request('POST', '/api/event?since=' + Math.max(S.actionsSeen, 0), ev);
    if (r.status === 200 && r.data) render(r.data);
    else if (r.status === 401) showLogin();
  }).catch(() => {});
  return S.queue;
}

function showLogin() {
  S.token = '';
  showOnly(setupToken() ? 'setup' : 'login');
}

async function poll() {
  if (S.polling) return;
  S.polling = true;
  try {
    const r = await request('GET', '/api/state?since=' + Math.max(S.actionsSeen, 0));
    if (r.status === 200 && r.data) {
      render(r.data);
    } else if (r.status === 401) {
      showOnly(setupToken() && r.data && r.data.setup ? 'setup' : 'login');
    }
  } catch (e) { /* the server may be restarting */ }
  S.polling = false;
}

setInterval(() => { if (!$('main').hidden || S.token) poll(); }, 400);

// ---- Drawing the window ------------------------------------------------------------------------
function render(st) {
  if ($('main').hidden) {
    showOnly('main');
    reportSize();
  }
  S.token = st.token || S.token;
  $('title').textContent = st.title;
  document.title = st.title;
  drawMenu(st.menu);
  drawLists(st);
  layout(st.border);
  drawDialogs(st.dialogs);
  drawQuestions(st.questions);
  runActions(st.actions);
}

function runActions(actions) {
  let top = S.actionsSeen;
  for (const a of actions) {
    if (S.actionsSeen >= 0 && a.seq > S.actionsSeen) {
      if (a.kind === 'open') window.open(a.arg, '_blank');
      else if (a.kind === 'print') window.open(a.arg + '?print=1', '_blank');
    }
    top = Math.max(top, a.seq);
  }
  S.actionsSeen = Math.max(top, 0);
}

function closeMenus() {
  for (const el of document.querySelectorAll('#menu .open')) el.classList.remove('open');
}

function menuItems(items, into) {
  for (const m of items) {
    const el = document.createElement('div');
    if (m.items) {
      el.className = 'menu-sub';
      el.textContent = plain(m.text);
      const pop = document.createElement('div');
      pop.className = 'menu-pop';
      menuItems(m.items, pop);
      el.appendChild(pop);
      el.addEventListener('mouseenter', () => el.classList.add('open'));
      el.addEventListener('mouseleave', () => el.classList.remove('open'));
    } else {
      el.className = 'menu-item';
      el.textContent = plain(m.text);
      el.dataset.command = m.id;
      el.addEventListener('click', (e) => {
        e.stopPropagation();
        closeMenus();
        send({ t: 'menu', id: m.id });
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
    el.textContent = plain(top.text);
    const pop = document.createElement('div');
    pop.className = 'menu-pop';
    menuItems(top.items || [], pop);
    el.appendChild(pop);
    el.addEventListener('click', (e) => {
      const open = el.classList.contains('open');
      closeMenus();
      if (!open) el.classList.add('open');
      e.stopPropagation();
    });
    bar.appendChild(el);
  }
}
document.addEventListener('click', closeMenus);

function fillLines(el, lines, follow) {
  const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
  el.textContent = '';
  for (const line of lines) {
    const d = document.createElement('div');
    d.className = 'line';
    d.textContent = line;
    el.appendChild(d);
  }
  if (follow && atEnd) el.scrollTop = el.scrollHeight;
}

function drawLists(st) {
  const nodes = st.nodes.join('\n');
  if (nodes !== S.nodesText) {
    S.nodesText = nodes;
    fillLines($('nodes'), st.nodes, false);
  }
  const log = st.log.join('\n');
  if (log !== S.logText) {
    S.logText = log;
    fillLines($('log'), st.log, true);
  }
}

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

// ---- Dialogs ---------------------------------------------------------------------------------------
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
      const input = document.createElement(c.kind === 'edit' ? 'input' : 'textarea');
      if (c.kind === 'edit') input.type = c.password ? 'password' : 'text';
      input.name = 'c' + c.id;
      input.autocomplete = 'off';
      if (c.maxLen > 0) input.maxLength = c.maxLen;
      if (c.readOnly) input.readOnly = true;
      input.addEventListener('input', () => send({ t: 'text', dlg: dlg.handle, id: c.id, text: input.value }));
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
  if (part.label) part.label.textContent = plain(c.label);
  const input = part.input;
  switch (c.kind) {
    case 'static':
      part.text.textContent = c.text || plain(c.label);
      break;
    case 'edit':
    case 'multiedit':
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
  for (const c of d.controls) {
    const part = controlElement(d, c);
    controls.set(c.id, part);
    if (c.kind === 'button') {
      buttons.appendChild(part.wrap);
      continue;
    }
    let into = body;
    if (c.group) {
      if (!groups.has(c.group)) {
        const fs = document.createElement('fieldset');
        const lg = document.createElement('legend');
        lg.textContent = plain(c.group);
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
  }
}

poll();
