// Browser tests of the torvane console in Debian's chromium (headless, through playwright-core):
// log-in, the title with the node name, a node list line that lives as long as a Python smtplib
// session, the divider dragged to the far right (9 pixels short, saved as Border), System
// Options with its stored values and OK disabled for a size of 999, a timing change that takes
// effect without a restart, and refusals of requests without a session or from another origin.
// Started by run_console.py, which starts torvane and passes its particulars in the environment:
// TV_URL, TV_PASSWORD, TV_CONFIG, TV_INCOMING, TV_MAILBOX, TV_SMTP_PORT, TV_NODE, TV_OUT.
'use strict';

const { chromium } = require('playwright-core');
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');

const env = process.env;
const URL_ = env.TV_URL;
const OUT = env.TV_OUT;
const results = [];

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', 'command -v ' + name]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error('chromium is not on PATH');
}

function assert(cond, text) {
  if (!cond) throw new Error(text);
}

async function waitFor(fn, text, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) { last = e; }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(text + ' (last: ' + last + ')');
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

async function menu(page, top, item) {
  await page.locator('#menu .menu-top', { hasText: top }).first().click();
  await page.locator('#menu .menu-top.open .menu-item', { hasText: item }).first().click();
}

async function main() {
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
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

  await browser.close();
  const failed = results.filter((r) => r.startsWith('FAIL'));
  console.log('\n' + results.join('\n'));
  process.exit(failed.length ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
