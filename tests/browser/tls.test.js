// Browser test of the TLS and Authentication dialog in Debian's chromium (headless, through
// playwright-core): log in, open it from Configuration, the stored values are shown and the
// smart host's password is not (its field is a password field and empty), a port of 70000
// disables OK, then a new port and password are saved, the restart notice is answered, and the
// configuration file holds them. Started by run_tls_dialog.py, which passes TV_URL, TV_PASSWORD
// and TV_CONFIG.
'use strict';

const { waitFor, openConsole, logIn, menu, iniValue } = require('./helpers');

const env = process.env;

async function main() {
  const { browser, page, dialog, control } = await openConsole();
  let failed = false;
  try {
    await logIn(page, env.TV_URL, env.TV_PASSWORD);
    await menu(page, 'Configuration', 'TLS and Authentication...');
    await dialog(2900).waitFor({ state: 'visible' });
    await waitFor(async () => (await control(2900, 2909).inputValue()) === 'relay-user', 'the user is not shown');
    if ((await control(2900, 2907).inputValue()) !== '587') throw new Error('the smart host port is not shown');
    if ((await control(2900, 2910).getAttribute('type')) !== 'password') throw new Error('the password is not masked');
    if ((await control(2900, 2910).inputValue()) !== '') throw new Error('the stored password reached the page');
    if ((await page.content()).includes('Stored-Pw1')) throw new Error('the stored password is in the page');
    await control(2900, 2903).fill('70000');
    await waitFor(async () => await control(2900, 1).isDisabled(), 'OK enabled with port 70000');
    await control(2900, 2903).fill('4650');
    await control(2900, 2910).fill('New-Pw-22');
    await waitFor(async () => await control(2900, 1).isEnabled(), 'OK disabled with port 4650');
    await control(2900, 1).click();
    await waitFor(async () => (await page.locator('.question .qtext').count()) === 1, 'no restart notice');
    await page.locator('.question button', { hasText: 'OK' }).click();
    await dialog(2900).waitFor({ state: 'detached' });
    await waitFor(() => iniValue(env.TV_CONFIG, 'SmtpsPort') === '4650' &&
      iniValue(env.TV_CONFIG, 'SmartHostPassword') === 'New-Pw-22',
      'the configuration does not hold the port and the password');
    console.log('ok   the TLS dialog shows no password and writes its keys');
  } catch (e) {
    failed = true;
    console.log('FAIL the TLS dialog: ' + e.stack);
  }
  await browser.close();
  process.exit(failed ? 1 : 0);
}

main();
