// What the browser tests share: where Debian's chromium is, a page on the console with its dialog
// and control locators, logging in, choosing a menu item, reading a key of an INI file, and
// waiting for a condition.
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', 'command -v ' + name]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error('chromium is not on PATH');
}

// Calls fn until it returns something true (or the time is up: an error with `text`).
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

// A headless chromium with one page (contextOptions go to its context, e.g. acceptDownloads), and
// the locators of a dialog of the ui model and of a control in it.
async function openConsole(contextOptions = {}) {
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, ...contextOptions });
  const page = await context.newPage();
  const dialog = (n) => page.locator('#dlg-' + n);
  const control = (n, id) => dialog(n).locator('[name="c' + id + '"]');
  return { browser, context, page, dialog, control };
}

// Opens the console at `url` and logs in; the main window is shown afterwards.
async function logIn(page, url, password) {
  await page.goto(url);
  await page.locator('#login-password').fill(password);
  await page.locator('#login-button').click();
  await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
}

// Chooses `item` of the main menu's `top` menu.
async function menu(page, top, item) {
  await page.locator('#menu .menu-top', { hasText: top }).first().click();
  await page.locator('#menu .menu-top.open .menu-item', { hasText: item }).first().click();
}

// The value of `key` in an INI file as it stands now (the first match, trimmed), or null.
function iniValue(path, key) {
  const m = fs.readFileSync(path, 'latin1').match(new RegExp('^' + key + '=(.*?)\\r?$', 'mi'));
  return m ? m[1].trim() : null;
}

module.exports = { chromiumPath, waitFor, openConsole, logIn, menu, iniValue };
