// Browser test of the list dialog in Debian's chromium (headless, through playwright-core): log
// in, open the users dialog, pick the list entry, Configure... opens "Configure Mailing List...",
// two keys change (Moderated on, the footer with its file), OK, and the ".cfl" file holds them.
// Started by run_lists.py, which passes TV_URL, TV_PASSWORD, TV_CFL and TV_FOOTER.
'use strict';

const { chromium } = require('playwright-core');
const { chromiumPath, waitFor } = require('./helpers');
const fs = require('fs');

const env = process.env;

function cflValue(key) {
  const m = fs.readFileSync(env.TV_CFL, 'latin1').match(new RegExp('^' + key + '=(.*?)\\r?$', 'mi'));
  return m ? m[1].trim() : null;
}

async function main() {
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
  const page = await (await browser.newContext({ viewport: { width: 1100, height: 900 } })).newPage();
  const dialog = (n) => page.locator('#dlg-' + n);
  const control = (n, id) => dialog(n).locator('[name="c' + id + '"]');
  let failed = false;
  try {
    await page.goto(env.TV_URL);
    await page.locator('#login-password').fill(env.TV_PASSWORD);
    await page.locator('#login-button').click();
    await page.locator('#main').waitFor({ state: 'visible', timeout: 10000 });
    await page.locator('#menu .menu-top', { hasText: 'Configuration' }).first().click();
    await page.locator('#menu .menu-top.open .menu-item', { hasText: 'Users...' }).first().click();
    await dialog(300).waitFor({ state: 'visible' });
    await dialog(300).locator('.listctl .item', { hasText: /^staff$/ }).first().click();
    await waitFor(async () => (await control(300, 301).inputValue()) === 'staff', 'the list entry is not shown');
    await control(300, 313).click();
    await dialog(1300).waitFor({ state: 'visible' });
    await waitFor(async () => (await dialog(1300).locator('.caption').textContent()) === 'Configure Mailing List...',
      'caption');
    if (!(await control(1300, 1301).isChecked())) throw new Error('Closed Group is not checked');
    if (await control(1300, 1302).isChecked()) throw new Error('Moderated is checked');
    for (const id of [1302, 1320]) {
      await control(1300, id).click();
      await waitFor(async () => await control(1300, id).isChecked(), 'box ' + id + ' is not checked');
    }
    await waitFor(async () => await control(1300, 1).isDisabled(), 'OK enabled without a footer file');
    await control(1300, 1321).fill(env.TV_FOOTER);
    await waitFor(async () => await control(1300, 1).isEnabled(), 'OK disabled with a footer file');
    await control(1300, 1).click();
    await dialog(1300).waitFor({ state: 'detached' });
    await waitFor(() => cflValue('Moderated') === 'True' && cflValue('SendFooter') === 'True' &&
      cflValue('FooterFile') === env.TV_FOOTER, 'the .cfl file does not hold the two keys');
    if (cflValue('ListId') !== '0001') throw new Error('ListId lost');
    console.log('ok   the list dialog writes its keys into the .cfl file');
  } catch (e) {
    failed = true;
    console.log('FAIL the list dialog: ' + e.stack);
  }
  await browser.close();
  process.exit(failed ? 1 : 0);
}

main();
