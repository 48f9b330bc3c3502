// Browser tests of the torvane console in Debian's chromium (headless, through playwright-core):
// log-in, the title with the node name, a node list line that lives as long as a Python smtplib
// session, the divider dragged to the far right (9 pixels short, saved as Border), System
// Options with its stored values and OK disabled for a size of 999, a timing change that takes
// effect without a restart, and refusals of requests without a session or from another origin;
// a name of another site pointed at the console (DNS rebinding) refused, failed log-ins logged
// and answered later, Edit Log refusing a file outside the log's directory, an emptied password
// field leaving alice's password working over POP3 (poplib), a selected log line staying
// selected while mail arrives, Alt shortcuts, the bytes an idle page fetches in 10 seconds, and
// (last) the page noticing that the server has stopped, and asking for a log-in once it is back.
// Started by run_console.py, which starts torvane and passes its particulars in the environment:
// TV_URL, TV_PASSWORD, TV_CONFIG, TV_INCOMING, TV_MAILBOX, TV_SMTP_PORT, TV_NODE, TV_OUT,
// TV_POP_PORT, TV_PID, TV_DIR, TV_LOG, TV_BINARY.
'use strict';

const { chromium } = require('playwright-core');
const { chromiumPath, waitFor, menu } = require('./helpers');
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');

const env = process.env;
const URL_ = env.TV_URL;
const OUT = env.TV_OUT;
const results = [];

function assert(cond, text) {
  if (!cond) throw new Error(text);
}

function python(code) {
  return execFileSync('/usr/bin/python3', ['-c', code], { timeout: 60000 }).toString();
}

function sendMail(subject) {
  python([
    'import smtplib',
    's = smtplib.SMTP("127.0.0.1", ' + Number(env.TV_SMTP_PORT) + ', timeout=30)',
    's.sendmail("sender@example.org", ["alice@' + env.TV_NODE + '"], "Subject: ' + subject + '\\r\\n\\r\\nbody\\r\\n")',
    's.quit()'].join('\n'));
}

function logText() {
  return fs.readFileSync(env.TV_LOG, 'latin1');
}

function iniValue(key) {
  const text = fs.readFileSync(env.TV_CONFIG, 'latin1');
  const m = text.match(new RegExp('^' + key + '=(.*?)\\r?$', 'mi'));
  return m ? m[1].trim() : null;
}

function raw(method, pathName, headers, body) {
  return new Promise((resolve, reject) => {
    const u = new URL(URL_);
    const req = http.request({ host: u.hostname, port: u.port, method, path: pathName, headers }, (res) => {
      let data = '';
      res.on('data', (c) => { data += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

async function step(name, fn) {
  const t = Date.now();
  try {
    await fn();
    results.push('ok   ' + name);
    console.log('ok   ' + name + ' (' + (Date.now() - t) + ' ms)');
  } catch (e) {
    results.push('FAIL ' + name + ': ' + e.message);
    console.log('FAIL ' + name + ': ' + e.stack);
  }
}

async function main() {
  // rebind.test resolves to the console's address, as a name of an attacker's site would after
  // a DNS rebinding.
  const browser = await chromium.launch({
    executablePath: chromiumPath(), headless: true,
    args: ['--host-resolver-rules=MAP rebind.test 127.0.0.1'],
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
  const page = await context.newPage();
  const dialog = (n) => page.locator('#dlg-' + n);
  const control = (n, id) => dialog(n).locator('[name="c' + id + '"]');

  await step('a wrong password is refused', async () => {
    await page.goto(URL_);
    await page.locator('#login-password').fill('not-the-password');
    await page.locator('#login-button').click();
    await waitFor(async () => (await page.locator('#login-error').textContent()).includes('Wrong password'),
      'no refusal shown');
    assert(await page.locator('#main').isHidden(), 'the window is shown without a log-in');
  });

  await step('log in as root', async () => {
    await page.locator('#login-password').fill(env.TV_PASSWORD);
    await page.locator('#login-button').click();
    await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
  });

  await step('the title shows the node name', async () => {
    await waitFor(async () => (await page.locator('#title').textContent()) ===
      'Torvane -Win16- V1.07beta1.6.s (' + env.TV_NODE + ')', 'title');
    assert((await page.title()).includes(env.TV_NODE), 'document title');
    await waitFor(async () => (await page.locator('#log .line').count()) > 0, 'the log view is empty');
  });

  await step('a node list line lives as long as an smtplib session', async () => {
    const py = spawn('/usr/bin/python3', ['-c', [
      'import smtplib, sys',
      's = smtplib.SMTP("127.0.0.1", ' + Number(env.TV_SMTP_PORT) + ', timeout=30)',
      's.ehlo("browser-test.example")',
      'print("open", flush=True)',
      'sys.stdin.readline()',
      's.quit()',
      'print("closed", flush=True)'].join('\n')], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    py.stdout.on('data', (d) => { out += d; });
    await waitFor(() => out.includes('open'), 'smtplib did not connect');
    const line = await waitFor(async () => {
      const lines = await page.locator('#nodes .line').allTextContents();
      return lines.find((l) => /^[0-9a-f]{4}I browser-test\.example Connected$/.test(l));
    }, 'no node list line for the session');
    const number = line.slice(0, 4);
    assert(await page.locator('#nodes').evaluate((el) => el.scrollWidth <= el.clientWidth),
      'the node list at the default Border is too narrow for its line');
    await waitFor(async () => (await page.locator('#log .line').allTextContents())
      .some((l) => l.endsWith(number + ': Connection from browser-test.example established. (127.0.0.1)')),
    'the line\'s number is not the session number of the log');
    await waitFor(async () => (await page.locator('#title').textContent()).endsWith(' - In:1 Out:0'),
      'the title does not count the connection');
    await page.screenshot({ path: path.join(OUT, 'console-main.png') });
    py.stdin.write('\n');
    await waitFor(() => out.includes('closed'), 'smtplib did not quit');
    await waitFor(async () => !(await page.locator('#nodes .line').allTextContents()).includes(line),
      'the line stayed after the session ended');
    await waitFor(async () => !(await page.locator('#title').textContent()).includes('In:'),
      'the counter stayed in the title');
  });

  await step('the divider stops 9 pixels short of the right edge and Border is saved', async () => {
    const client = await page.locator('#client').boundingBox();
    const div = await page.locator('#divider').boundingBox();
    await page.mouse.move(div.x + 2, div.y + 50);
    await page.mouse.down();
    await page.mouse.move(client.x + client.width / 2, client.y + 50, { steps: 5 });
    await page.mouse.move(client.x + client.width - 1, client.y + 50, { steps: 5 });
    await page.mouse.up();
    const expect = Math.round(client.width) - 9;
    await waitFor(async () => Math.round((await page.locator('#nodes').boundingBox()).width) === expect,
      'the node list is not ' + expect + ' pixels wide');
    await waitFor(() => iniValue('Border') === String(expect), 'Border is not saved as ' + expect);
  });

  await step('System Options opens with the stored values; a size of 999 disables OK', async () => {
    await menu(page, 'Configuration', 'System...');
    await dialog(200).waitFor({ state: 'visible' });
    assert((await dialog(200).locator('.caption').textContent()) === 'System Options', 'caption');
    const stored = {
      201: env.TV_NODE, 202: '127.0.0.1', 203: 'smart.example.test', 216: '5000000',
      205: env.TV_INCOMING,
    };
    for (const [id, value] of Object.entries(stored)) {
      await waitFor(async () => (await control(200, id).inputValue()) === value, 'field ' + id + ' is not ' + value);
    }
    assert(await control(200, 213).isChecked(), 'Use ESMTP protocol');
    assert(await control(200, 3030).isChecked(), 'Use Torvane Router');
    assert(await control(200, 223).isDisabled(), 'Forward Local Users is always disabled');
    assert(await control(200, 1).isEnabled(), 'OK disabled with the stored values');
    await control(200, 216).fill('999');
    await waitFor(async () => await control(200, 1).isDisabled(), 'OK stays enabled with a size of 999');
    await control(200, 216).fill('100000000');
    await waitFor(async () => await control(200, 1).isEnabled(), 'OK stays disabled with a valid size');
    await control(200, 216).fill('999');
    await waitFor(async () => await control(200, 1).isDisabled(), 'OK enabled again');
    await page.screenshot({ path: path.join(OUT, 'console-system-options.png') });
    await control(200, 2).click();
    await dialog(200).waitFor({ state: 'detached' });
    assert(iniValue('MaxEsmtpSize') === '5000000', 'Cancel wrote the size');
  });

  await step('a changed timing takes effect without a restart', async () => {
    await menu(page, 'Configuration', 'Timing...');
    await dialog(800).waitFor({ state: 'visible' });
    const text = dialog(800).locator('[data-id="801"]');
    await waitFor(async () => (await text.textContent()) === '5:00', 'the incoming period is not 5:00');
    await control(800, 802).focus();
    await page.keyboard.press('Home');
    await waitFor(async () => (await text.textContent()) === '0:05', 'the bar did not move to 0:05');
    await control(800, 1).click();
    await dialog(800).waitFor({ state: 'detached' });
    await waitFor(() => iniValue('InQueueTime') === '5', 'InQueueTime not written');
    // A queue file dropped into the incoming directory is routed within the new period, long
    // before the old one (5 minutes) would have come round.
    const tmp = path.join(env.TV_INCOMING, 'browser01.wrm');
    fs.writeFileSync(tmp, 'From: sender@example.org\r\nTo: alice\r\n\r\nSubject: timing\r\n\r\nrouted at once\r\n');
    fs.renameSync(tmp, path.join(env.TV_INCOMING, 'browser01.in'));
    await waitFor(() => fs.existsSync(env.TV_MAILBOX) && fs.readFileSync(env.TV_MAILBOX, 'latin1').includes('routed at once'),
      'the message was not routed within a minute', 60000);
  });

  await step('requests without a session or from another origin are refused', async () => {
    const noSession = await raw('GET', '/api/state', {});
    assert(noSession.status === 401, 'state without a session: ' + noSession.status);
    const cookies = await context.cookies();
    const session = cookies.find((c) => c.name.startsWith('tvsession'));
    assert(session && session.httpOnly && session.sameSite === 'Strict', 'cookie flags: ' + JSON.stringify(session));
    const cookie = session.name + '=' + session.value;
    const state = JSON.parse((await raw('GET', '/api/state', { Cookie: cookie })).body);
    const host = new URL(URL_).host;
    const body = JSON.stringify({ t: 'menu', id: 101 });
    const evil = await raw('POST', '/api/event', {
      Cookie: cookie, 'X-Torvane-Token': state.token, Origin: 'http://evil.example', Host: host,
      'Content-Type': 'application/json' }, body);
    assert(evil.status === 403, 'cross-site event: ' + evil.status);
    const noToken = await raw('POST', '/api/event', {
      Cookie: cookie, Origin: 'http://' + host, 'Content-Type': 'application/json' }, body);
    assert(noToken.status === 403, 'event without the token: ' + noToken.status);
    const noCookie = await raw('POST', '/api/event', {
      'X-Torvane-Token': state.token, Origin: 'http://' + host, 'Content-Type': 'application/json' }, body);
    assert(noCookie.status === 401, 'event without a session: ' + noCookie.status);
    const after = JSON.parse((await raw('GET', '/api/state', { Cookie: cookie })).body);
    assert(after.dialogs.length === 0, 'a refused request opened a dialog');
  });

  await step('a help topic opens as a page', async () => {
    const [popup] = await Promise.all([
      context.waitForEvent('page', { timeout: 10000 }),
      menu(page, 'Help', 'Getting Started...'),
    ]);
    await popup.waitForLoadState();
    assert((await popup.locator('h1').textContent()) === 'Getting Started', 'help page');
    await popup.close();
    const missing = await page.evaluate(async () => (await fetch('/help/4242')).text());
    assert(missing.includes('Unable to invoke help topic.'), 'missing topic');
  });

  await step('a name of another site pointed at the console gets no session', async () => {
    const other = await browser.newContext();
    const evil = await other.newPage();
    const port = new URL(URL_).port;
    const res = await evil.goto('http://rebind.test:' + port + '/');
    assert(res.status() === 421, 'the page under a foreign Host: ' + res.status());
    const login = await evil.evaluate(async (pw) => {
      const r = await fetch('/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ password: pw }) });
      return { status: r.status, cookie: document.cookie };
    }, env.TV_PASSWORD);
    assert(login.status === 421, 'log-in under a foreign Host: ' + login.status);
    assert((await other.cookies()).length === 0, 'a cookie was set');
    await other.close();
  });

  await step('failed log-ins are logged without the password and answered later', async () => {
    const other = await browser.newContext();
    const p = await other.newPage();
    await p.goto(URL_);
    const times = [];
    for (let n = 1; n <= 2; n++) {
      await p.locator('#login-password').fill('guess-number-' + n);
      const t = Date.now();
      await p.locator('#login-button').click();
      await waitFor(async () => (await p.locator('#login-error').textContent()).includes('Wrong password'),
        'no refusal shown', 20000);
      times.push(Date.now() - t);
      await p.locator('#login-error').evaluate((el) => { el.textContent = ''; });
    }
    console.log('     answers of the failures after ' + times.join(' and ') + ' ms');
    // The server holds the n-th failure's answer n seconds: a lower bound it guarantees.
    assert(times[0] >= 950 && times[1] >= 1950, 'the answers were not held: ' + times);
    await waitFor(() => /log-in failed from 127\.0\.0\.1 \(2 in a row\)/.test(logText()), 'the failures are not logged');
    assert(!logText().includes('guess-number'), 'a password offered reached the log');
    await p.locator('#login-password').fill(env.TV_PASSWORD);
    await p.locator('#login-button').click();
    await p.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
    await other.close();
  });

  await step('Edit Log refuses a file outside the log directory', async () => {
    await menu(page, 'Logs', 'Edit Log...');
    await dialog(9100).waitFor({ state: 'visible' });
    const items = await dialog(9100).locator('.listctl .item').allTextContents();
    assert(items.includes('maillog.txt'), 'the log file is not offered: ' + items);
    assert(!items.includes('torvane.ini'), 'the configuration is offered');
    await control(9100, 9101).fill(env.TV_CONFIG);
    await control(9100, 1).click();
    await waitFor(async () => (await page.locator('.question .qtext').allTextContents())
      .some((t) => t.startsWith('Only the log file')), 'no refusal');
    await page.locator('.question button', { hasText: 'OK' }).click();
    await control(9100, 9101).fill('/etc/passwd');
    await control(9100, 1).click();
    await waitFor(async () => (await page.locator('.question .qtext').count()) === 1, 'no refusal for /etc/passwd');
    await page.locator('.question button', { hasText: 'OK' }).click();
    assert(context.pages().length === 1, 'a view was opened');
    const state = await page.evaluate(async () => (await fetch('/api/state')).json());
    assert(state.actions.every((a) => !a.arg.startsWith('/view/')), 'a view was handed to the page');
    await control(9100, 2).click();
    await dialog(9100).waitFor({ state: 'detached' });
  });

  await step('a large log file is streamed while SMTP greets at once', async () => {
    const big = path.join(env.TV_DIR, 'maillog.000');
    fs.writeFileSync(big, ('26/12/25 07:00:00 ' + 'x'.repeat(100) + '\r\n').repeat(70000));
    const size = fs.statSync(big).size;
    const [popup] = await Promise.all([
      context.waitForEvent('page', { timeout: 15000 }),
      (async () => {
        await menu(page, 'Logs', 'Edit Log...');
        await dialog(9100).waitFor({ state: 'visible' });
        await control(9100, 9101).fill(big);
        await control(9100, 1).click();
      })(),
    ]);
    await popup.close();
    const state = await page.evaluate(async () => (await fetch('/api/state')).json());
    const view = state.actions.filter((a) => a.arg.startsWith('/view/')).pop().arg;
    const session = (await context.cookies()).find((c) => c.name.startsWith('tvsession'));
    const u = new URL(URL_);
    let got = 0;
    const done = new Promise((resolve, reject) => {
      const req = http.request({ host: u.hostname, port: u.port, path: view,
        headers: { Cookie: session.name + '=' + session.value } }, (res) => {
        res.on('data', (c) => { got += c.length; });
        res.on('end', () => resolve(res.statusCode));
        res.pause();  // a reader that takes its time: the view waits on the socket
        setTimeout(() => {
          // While the view is under way, a new SMTP client is greeted.
          const greeting = python([
            'import smtplib',
            's = smtplib.SMTP("127.0.0.1", ' + Number(env.TV_SMTP_PORT) + ', timeout=30)',
            'print(s.noop()[0])',
            's.quit()'].join('\n'));
          if (!greeting.startsWith('250')) reject(new Error('SMTP: ' + greeting));
          if (got >= size) reject(new Error('the view was not under way'));
          res.resume();
        }, 500);
      });
      req.on('error', reject);
      req.end();
    });
    const status = await done;
    assert(status === 200 && got === size, 'the view: ' + status + ', ' + got + ' of ' + size + ' bytes');
  });

  await step('an emptied password field leaves alice\'s password working over POP3', async () => {
    await menu(page, 'Configuration', 'Users...');
    await dialog(300).waitFor({ state: 'visible' });
    await dialog(300).locator('.listctl .item', { hasText: /^alice$/ }).click();
    await waitFor(async () => (await control(300, 301).inputValue()) === 'alice', 'alice is not shown');
    await control(300, 304).fill('typed-then-gone');
    await control(300, 304).fill('');
    await control(300, 303).fill('Alice Example');
    await waitFor(async () => await control(300, 311).isEnabled(), 'Modify is disabled');
    await control(300, 311).click();
    await waitFor(() => /^alice=u;Alice Example;/m.test(fs.readFileSync(env.TV_CONFIG, 'latin1')), 'Modify did not write');
    assert(await control(300, 315).isEnabled(), 'Clear Password is not offered for alice');
    await dialog(300).locator('.listctl .item', { hasText: /^root$/ }).click();
    await waitFor(async () => (await control(300, 301).inputValue()) === 'root', 'root is not shown');
    assert(await control(300, 315).isDisabled(), 'root\'s password could be cleared');
    await control(300, 2).click();
    await dialog(300).waitFor({ state: 'detached' });
    const out = python([
      'import poplib',
      'p = poplib.POP3("127.0.0.1", ' + Number(env.TV_POP_PORT) + ', timeout=30)',
      'p.user("alice")',
      'print(p.pass_("alice-pw").decode())',
      'p.quit()'].join('\n'));
    assert(out.startsWith('+OK'), 'POP3 log-in: ' + out);
  });

  await step('mailbox files are created with mode 0600', async () => {
    assert((fs.statSync(env.TV_MAILBOX).mode & 0o777) === 0o600, 'the router\'s mailbox for alice');
    await menu(page, 'Configuration', 'Users...');
    await dialog(300).waitFor({ state: 'visible' });
    await control(300, 301).fill('dave');
    await control(300, 302).selectOption('Mailing List');
    await control(300, 302).selectOption('User');
    await control(300, 303).fill('Dave');
    await waitFor(async () => await control(300, 310).isEnabled(), 'Add is disabled');
    await control(300, 310).click();
    await waitFor(async () => (await dialog(300).locator('.listctl .item.sel').allTextContents()).includes('dave'),
      'dave was not added');
    await control(300, 2).click();
    await dialog(300).waitFor({ state: 'detached' });
    // The dialog proves it can create the mailbox and removes it again; Modify keeps it.
    const mbx = path.join(env.TV_DIR, 'users', 'dave.mbx');
    const text = fs.readFileSync(env.TV_CONFIG, 'latin1');
    assert(text.includes('dave=u;Dave;' + mbx), 'the record: ' + text.match(/^dave=.*$/m));
    await menu(page, 'Configuration', 'Users...');
    await dialog(300).locator('.listctl .item', { hasText: /^dave$/ }).click();
    await waitFor(async () => (await control(300, 301).inputValue()) === 'dave', 'dave is not shown');
    await control(300, 311).click();
    await waitFor(() => fs.existsSync(mbx), 'Modify did not create the mailbox');
    assert((fs.statSync(mbx).mode & 0o777) === 0o600, 'the dialog\'s mailbox is ' + (fs.statSync(mbx).mode & 0o777).toString(8));
    await control(300, 2).click();
    await dialog(300).waitFor({ state: 'detached' });
  });

  await step('a selected log line stays selected while mail arrives', async () => {
    await page.setViewportSize({ width: 1100, height: 320 });  // more lines than the view shows
    const lines = page.locator('#log .line');
    const count = await lines.count();
    const pick = lines.nth(Math.max(0, count - 5));
    const text = await pick.textContent();
    await pick.click();
    await page.locator('#log').evaluate((el) => { el.scrollTop = 0; });
    const top = await page.locator('#log').evaluate((el) => el.scrollTop);
    sendMail('while selected');
    await waitFor(async () => (await lines.count()) > count + 1, 'no new log lines');
    const selected = await page.locator('#log .line.sel').allTextContents();
    assert(selected.length === 1 && selected[0] === text, 'the selection moved: ' + JSON.stringify(selected));
    const after = await page.locator('#log').evaluate((el) => el.scrollTop);
    assert(after === top, 'the scroll position moved from ' + top + ' to ' + after);
    assert(await page.locator('#log').evaluate((el) => el.scrollHeight > el.clientHeight), 'the view never overflowed');
    await page.setViewportSize({ width: 1100, height: 700 });
  });

  await step('Alt shortcuts open a menu and press a dialog\'s buttons', async () => {
    await page.locator('#log').click();
    await page.keyboard.press('Alt+L');
    await waitFor(async () => (await page.locator('#menu .menu-top.open').allTextContents())
      .some((t) => t.startsWith('Logs')), 'Alt+L did not open the Logs menu');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Alt+C');
    await page.keyboard.press('t');  // &Timing...
    await dialog(800).waitFor({ state: 'visible' });
    assert(await page.locator('#menu').evaluate((el) => el.classList.contains('disabled')),
      'the menu does not look disabled while a dialog is open');
    await page.keyboard.press('Alt+D');  // &Defaults
    const text = dialog(800).locator('[data-id="801"]');
    await waitFor(async () => (await text.textContent()) === '1:00', 'Alt+D did not press Defaults');
    // Page Down moves the bar by the page step (4 steps of 5 seconds) towards its end.
    await control(800, 802).focus();
    await page.keyboard.press('PageDown');
    await waitFor(async () => (await text.textContent()) === '1:20', 'Page Down did not move 4 steps');
    await page.keyboard.press('PageUp');
    await waitFor(async () => (await text.textContent()) === '1:00', 'Page Up did not move back');
    const row = await dialog(800).locator('[data-id="802"]').boundingBox();
    const box = await text.boundingBox();
    assert(Math.abs((box.y + box.height / 2) - (row.y + row.height / 2)) < row.height, 'the timing text is not beside its bar');
    await control(800, 2).click();
    await dialog(800).waitFor({ state: 'detached' });
  });

  await step('an idle page fetches little in 10 seconds', async () => {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    let bytes = 0;
    let requests = 0;
    let answers = 0;
    // Everything received (headers and bodies) of the answers that completed in the window.
    cdp.on('Network.requestWillBeSent', () => { requests++; });
    cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength || 0; answers++; });
    await new Promise((r) => setTimeout(r, 10000));
    await cdp.detach();
    console.log('     idle for 10 s: ' + bytes + ' bytes in ' + answers + ' answers (' + requests + ' requests sent)');
    assert(requests < 25, 'the idle page made ' + requests + ' requests, as many as polling every 400 ms');
  });

  await step('the page notices at once that the server has stopped', async () => {
    process.kill(Number(env.TV_PID), 'SIGTERM');
    await page.locator('#offline').waitFor({ state: 'visible', timeout: 15000 });
    await page.screenshot({ path: path.join(OUT, 'console-offline.png') });
  });

  let again = null;
  await step('the page reconnects when the server is back and asks for a new log-in', async () => {
    // The first server has gone (its port is free again) before the second takes it.
    await waitFor(async () => (await raw('GET', '/', {}).then(() => false, () => true)), 'the server did not stop');
    again = spawn(env.TV_BINARY, ['--config', env.TV_CONFIG, '/h'], { stdio: 'ignore' });
    await page.locator('#login').waitFor({ state: 'visible', timeout: 30000 });
    assert(await page.locator('#offline').isHidden(), 'still shown as lost');
    assert((await page.locator('#login-error').textContent()).includes('restarted'), 'no word of the restart');
    await page.locator('#login-password').fill(env.TV_PASSWORD);
    await page.locator('#login-button').click();
    await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
  });
  if (again) {
    again.kill('SIGTERM');
    await new Promise((r) => again.on('exit', r));
  }

  await browser.close();
  const failed = results.filter((r) => r.startsWith('FAIL'));
  console.log('\n' + results.join('\n'));
  process.exit(failed.length ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
