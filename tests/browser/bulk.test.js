// Browser test of the bulk additions and reports in Debian's chromium (headless, through
// playwright-core): log in; System > Bulk Additions > Add Users..., the bulk file uploaded in
// "Select bulk input file...", and the message box shows the stop at the duplicate; a second file
// stops at its 100-character line; Add List Members... picks the list and adds two members; the
// users report and the members report are downloaded and hold the entries. Started by
// run_bulk.py, which passes TV_URL, TV_PASSWORD, TV_FIRST, TV_SECOND and TV_MEMBERS.
'use strict';

const { chromium } = require('playwright-core');
const { chromiumPath, waitFor } = require('./helpers');
const fs = require('fs');

const env = process.env;

async function main() {
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  const dialog = (n) => page.locator('#dlg-' + n);
  const control = (n, id) => dialog(n).locator('[name="c' + id + '"]');
  let failed = false;
  const check = (ok, text) => {
    if (!ok) throw new Error(text);
  };
  async function command(popup, item) {
    await page.locator('#menu .menu-top', { hasText: 'System' }).first().click();
    const sub = page.locator('#menu .menu-top.open .menu-sub', { hasText: popup }).first();
    await sub.hover();
    await sub.locator('.menu-item', { hasText: item }).first().click();
  }
  async function question() {
    await waitFor(async () => (await page.locator('.question .qtext').count()) === 1, 'no message box');
    const text = (await page.locator('.question .qtext').first().textContent()).trim();
    await page.locator('.question button', { hasText: 'OK' }).click();
    await waitFor(async () => (await page.locator('.question').count()) === 0, 'the box stays');
    return text;
  }
  async function upload(path) {
    await dialog(9110).waitFor({ state: 'visible' });
    await waitFor(async () => await control(9110, 1).isDisabled(), 'OK enabled without a file');
    await control(9110, 9111).setInputFiles(path);
    await waitFor(async () => await control(9110, 1).isEnabled(), 'OK disabled with a file');
    await control(9110, 1).click();
    await dialog(9110).waitFor({ state: 'detached' });
  }
  async function download(popup, item, pick) {
    const wait = page.waitForEvent('download', { timeout: 15000 });
    await command(popup, item);
    if (pick) {
      await dialog(2500).waitFor({ state: 'visible' });
      await dialog(2500).locator('.listctl .item', { hasText: pick }).first().dblclick();
    }
    const d = await wait;
    return { name: d.suggestedFilename(), text: fs.readFileSync(await d.path(), 'latin1') };
  }
  try {
    await page.goto(env.TV_URL);
    await page.locator('#login-password').fill(env.TV_PASSWORD);
    await page.locator('#login-button').click();
    await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });

    await command('Bulk Additions', 'Add Users...');
    await upload(env.TV_FIRST);
    let text = await question();
    check(text === "Line 7: User named 'ann' already exists.", 'first file: ' + text);
    console.log('ok   a bulk file stops at its duplicate: ' + text);

    await command('Bulk Additions', 'Add Users...');
    await upload(env.TV_SECOND);
    text = await question();
    check(text === 'Line 7: Line cannot be more than 100 characters.', 'second file: ' + text);
    console.log('ok   a 100-character line stops the file: ' + text);

    await command('Bulk Additions', 'Add List Members...');
    await dialog(2500).waitFor({ state: 'visible' });
    await dialog(2500).locator('.listctl .item', { hasText: /^staff$/ }).first().dblclick();
    await upload(env.TV_MEMBERS);
    text = await question();
    check(text === 'Number of items added: 2', 'members file: ' + text);
    console.log('ok   list members added: ' + text);

    let report = await download('Report', 'Users...');
    check(report.name === 'users.txt', 'report name ' + report.name);
    for (const line of ['0,ann,Ann Example\r\n', '0,bob,bob\r\n', '0,longname,Long Name\r\n', '3,staff,Staff\r\n'])
      check(report.text.includes(line), 'users report lacks ' + JSON.stringify(line) + ': ' + report.text);
    console.log('ok   the users report downloads');
    report = await download('Report', 'List Members...', /^staff$/);
    check(report.text === 'joe@h.example,Joe Bloggs\r\nann@far.example,Ann\r\n', 'members report: ' + JSON.stringify(report.text));
    console.log('ok   the members report downloads');
  } catch (e) {
    failed = true;
    console.log('FAIL the bulk additions and reports: ' + e.stack);
  }
  await browser.close();
  process.exit(failed ? 1 : 0);
}

main();
