// Browser test of the list dialog in Debian's chromium (headless, through playwright-core): log
// in, open the users dialog, pick the list entry, Configure... opens "Configure Mailing List...",
// two keys change (Moderated on, the footer with its file), OK, and the ".cfl" file holds them.
// Started by run_lists.py, which passes TV_URL, TV_PASSWORD, TV_CFL and TV_FOOTER.
'use strict';

const { waitFor, openConsole, logIn, menu, iniValue } = require('./helpers');

const env = process.env;

function cflValue(key) {
  return iniValue(env.TV_CFL, key);
}

async function main() {
  const { browser, page, dialog, control } = await openConsole();
  let failed = false;
  try {
    await logIn(page, env.TV_URL, env.TV_PASSWORD);
    await menu(page, 'Configuration', 'Users...');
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
