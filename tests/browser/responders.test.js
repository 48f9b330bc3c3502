// Browser test of the responder dialogs in Debian's chromium (headless, through playwright-core):
// log in, open the users dialog, pick the responder entry, Configure... opens "Configure
// Autoresponder...", "Edit Responder Items..." opens "Configure Auto Responder...", a file
// identifier is added, OK in both, and the ".cfr" file holds the identifier and the switch changed.
// Started by run_responders.py, which passes TV_URL, TV_PASSWORD, TV_CFR and TV_FILE.
'use strict';

const { waitFor, openConsole, logIn, menu } = require('./helpers');
const fs = require('fs');

const env = process.env;

// The value of `key` in `section` of the ".cfr" file (null when missing).
function cfrValue(section, key) {
  let current = '';
  for (const raw of fs.readFileSync(env.TV_CFR, 'latin1').split(/\r?\n/)) {
    const line = raw.trim();
    const head = line.match(/^\[(.*)\]$/);
    if (head) { current = head[1].toLowerCase(); continue; }
    const eq = line.indexOf('=');
    if (current === section.toLowerCase() && eq > 0 && line.slice(0, eq).trim().toLowerCase() === key.toLowerCase())
      return line.slice(eq + 1).trim();
  }
  return null;
}

async function main() {
  const { browser, page, dialog, control } = await openConsole();
  let failed = false;
  try {
    await logIn(page, env.TV_URL, env.TV_PASSWORD);
    await menu(page, 'Configuration', 'Users...');
    await dialog(300).waitFor({ state: 'visible' });
    await dialog(300).locator('.listctl .item', { hasText: /^files$/ }).first().click();
    await waitFor(async () => (await control(300, 301).inputValue()) === 'files', 'the responder entry is not shown');
    await control(300, 313).click();
    await dialog(1900).waitFor({ state: 'visible' });
    await waitFor(async () => (await dialog(1900).locator('.caption').textContent()) === 'Configure Autoresponder...',
      'caption of 1900');
    if (await control(1900, 1907).isChecked()) throw new Error('listing shown as on without its key');
    await control(1900, 1907).click();
    await waitFor(async () => await control(1900, 1907).isChecked(), 'the listing box is not checked');

    await control(1900, 1911).click();
    await dialog(1200).waitFor({ state: 'visible' });
    await waitFor(async () => (await dialog(1200).locator('.caption').textContent()) === 'Configure Auto Responder...',
      'caption of 1200');
    await waitFor(async () => await control(1200, 1206).isDisabled(), 'Add enabled with empty fields');
    await control(1200, 1203).fill('Docs');
    await control(1200, 1204).fill(env.TV_FILE);
    await waitFor(async () => await control(1200, 1206).isEnabled(), 'Add disabled with both fields filled');
    await control(1200, 1206).click();
    await waitFor(async () => (await dialog(1200).locator('.listctl .item', { hasText: /^docs$/ }).count()) === 1,
      'the new identifier is not listed');
    await control(1200, 1).click();
    await dialog(1200).waitFor({ state: 'detached' });
    await control(1900, 1).click();
    await dialog(1900).waitFor({ state: 'detached' });
    await waitFor(() => cfrValue('Files', 'docs') === env.TV_FILE, 'the .cfr file does not hold the identifier');
    if (cfrValue('Files', 'manual') === null) throw new Error('the other identifier was lost');
    if (cfrValue('Configuration', 'AllowArListing') !== 'True') throw new Error('AllowArListing not written');
    console.log('ok   the responder dialogs write the new file identifier into the .cfr file');
  } catch (e) {
    failed = true;
    console.log('FAIL the responder dialogs: ' + e.stack);
  }
  await browser.close();
  process.exit(failed ? 1 : 0);
}

main();
