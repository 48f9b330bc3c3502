// Browser test of list maintenance in Debian's chromium (headless, through playwright-core): log
// in, open "Mailing List Maintenance" from the System menu, approve the pending member of the list
// in "Pending Memberships...", then approve the held posting in "Process Messages...". Started by
// run_maint.py, which passes TV_URL, TV_PASSWORD, TV_CFL and TV_PENDING (the pending address)
// and checks afterwards over POP3 that the members received the posting.
'use strict';

const { waitFor, openConsole, logIn, menu } = require('./helpers');
const fs = require('fs');

const env = process.env;

function cflText() {
  return fs.readFileSync(env.TV_CFL, 'latin1');
}

async function main() {
  const { browser, page, dialog, control } = await openConsole();
  const item = (n, text) => dialog(n).locator('.listctl .item', { hasText: text }).first();
  let failed = false;
  try {
    await logIn(page, env.TV_URL, env.TV_PASSWORD);
    await menu(page, 'System', 'Mailing List Maintenance');
    await dialog(1400).waitFor({ state: 'visible' });
    await item(1400, /^crew$/).click();
    await waitFor(async () => (await control(1400, 1402).inputValue()) === '1', 'one pending subscription is not shown');
    await waitFor(async () => (await control(1400, 1404).inputValue()) === '1', 'one held posting is not shown');
    await waitFor(async () => (await control(1400, 1406).inputValue()) === '1', 'one member is not shown');

    // The pending member.
    await control(1400, 1403).click();
    await dialog(1500).waitFor({ state: 'visible' });
    await item(1500, env.TV_PENDING).click();
    await waitFor(async () => (await control(1500, 1502).inputValue()) === env.TV_PENDING, 'the address is not shown');
    await waitFor(async () => await control(1500, 1504).isEnabled(), 'Approve is not enabled');
    await control(1500, 1504).click();
    await waitFor(async () => (await dialog(1500).locator('.listctl .item').count()) === 0, 'the entry stays listed');
    await waitFor(() => cflText().includes(';' + env.TV_PENDING + ';Bob Pending') &&
      /\[AddUsers\][^[]*ActualUsers=0/.test(cflText()), 'the member is not in the .cfl file');
    await control(1500, 2).click();
    await dialog(1500).waitFor({ state: 'detached' });
    await waitFor(async () => (await control(1400, 1406).inputValue()) === '2', 'the count of members is not 2');
    await waitFor(async () => await control(1400, 1403).isDisabled(), 'Process Pending Subscriptions stays enabled');
    console.log('ok   a pending member is approved');

    // The held posting.
    await control(1400, 1405).click();
    await dialog(1800).waitFor({ state: 'visible' });
    await dialog(1800).locator('.listctl .item').first().click();
    await waitFor(async () => (await control(1800, 1802).inputValue()).includes('Subject: held for approval'),
      'the posting is not shown');
    await control(1800, 1803).click();
    await waitFor(async () => (await dialog(1800).locator('.listctl .item').count()) === 0, 'the posting stays listed');
    await control(1800, 2).click();
    await dialog(1800).waitFor({ state: 'detached' });
    await waitFor(async () => (await control(1400, 1404).inputValue()) === '0', 'the count of held postings is not 0');
    console.log('ok   a held posting is approved');
  } catch (e) {
    failed = true;
    console.log('FAIL list maintenance: ' + e.stack);
  }
  await browser.close();
  process.exit(failed ? 1 : 0);
}

main();
