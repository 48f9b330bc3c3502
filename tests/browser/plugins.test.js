// Browser test of the plug-in and domain dialogs in Debian's chromium (headless, through
// playwright-core): "Custom User Mailboxes..." adds a sample plug-in under its title and the
// configuration file names it; "Secondary Virtual Domains..." adds a domain and says that it
// counts from the next start; "Users..." first asks for the directory (the domain loaded at
// start is offered), and the primary directory's users dialog offers the plug-in under "Defined
// Process:". Started by run_plugins.py, which passes TV_URL, TV_PASSWORD, TV_PLUGIN, TV_CONFIG.
'use strict';

const { waitFor, openConsole, logIn, menu, iniValue } = require('./helpers');

const env = process.env;

async function main() {
  const { browser, page, dialog, control } = await openConsole();
  const configure = (text) => menu(page, 'Configuration', text);
  let failed = false;
  try {
    await logIn(page, env.TV_URL, env.TV_PASSWORD);

    await configure('Custom User Mailboxes...');
    await dialog(136).waitFor({ state: 'visible' });
    await control(136, 1363).fill(env.TV_PLUGIN);
    await waitFor(async () => await control(136, 1365).isEnabled(), 'Add stays disabled');
    await control(136, 1365).click();
    await dialog(136).locator('.listctl .item', { hasText: 'Sample Message Store' }).first().waitFor();
    await waitFor(() => iniValue(env.TV_CONFIG, 'CustomDll1') === env.TV_PLUGIN && iniValue(env.TV_CONFIG, 'NumActualLoadDlls') === '1',
      'the configuration does not name the plug-in');
    await control(136, 2).click();
    await dialog(136).waitFor({ state: 'detached' });
    console.log('ok   a plug-in is added under its title');

    await configure('Secondary Virtual Domains...');
    await dialog(134).waitFor({ state: 'visible' });
    await control(134, 1342).fill('Shop');
    await control(134, 1343).fill('shop.test');
    await waitFor(async () => await control(134, 1344).isEnabled(), 'Add Virtual Domain stays disabled');
    await control(134, 1344).click();
    await dialog(134).locator('.listctl .item', { hasText: 'Shop' }).first().waitFor();
    await control(134, 1).click();
    await waitFor(async () => (await page.locator('.question .qtext').allTextContents())
      .some((t) => t.includes('will not be changed until the program is restart')), 'no restart notice');
    await page.locator('.question button', { hasText: 'OK' }).click();
    await dialog(134).waitFor({ state: 'detached' });
    await waitFor(() => iniValue(env.TV_CONFIG, 'Domain2') === 'Shop;shop.test', 'the domain is not written');
    console.log('ok   a secondary domain is added for the next start');

    await configure('Users...');
    await dialog(2500).waitFor({ state: 'visible' });
    const names = await dialog(2500).locator('.listctl .item').allTextContents();
    if (names.join('|') !== 'Primary Domain|Sales') throw new Error('directories offered: ' + names.join('|'));
    await control(2500, 1).click();
    await dialog(300).waitFor({ state: 'visible' });
    await control(300, 302).selectOption('User Defined');
    await waitFor(async () => (await control(300, 307).locator('option').allTextContents())
      .includes('Sample Message Store'), 'Defined Process: does not offer the plug-in');
    console.log('ok   the users dialog follows the directory choice and offers the plug-in');
  } catch (e) {
    failed = true;
    console.log('FAIL the plug-in and domain dialogs: ' + e.stack);
  }
  await browser.close();
  process.exit(failed ? 1 : 0);
}

main();
