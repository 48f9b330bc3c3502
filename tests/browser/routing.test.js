// Browser test of the Connection Modes dialog in Debian's chromium (headless, through
// playwright-core): log in, open it from Configuration > Routing..., check the global setting
// line and the listed exceptions, add one and give it "Check All Records" with the smart host as
// fallback and a gateway in Other Options..., delete another, OK, and the configuration file holds
// the new record in its ten-field form, has lost the deleted one and kept the third.
// Started by run_routing.py, which passes TV_URL, TV_PASSWORD and TV_CONFIG.
'use strict';

const { waitFor, openConsole, logIn, menu } = require('./helpers');
const fs = require('fs');

const env = process.env;

function exception(name) {
  const text = fs.readFileSync(env.TV_CONFIG, 'latin1');
  const section = text.split(/^\[Exceptions\]\r?$/m)[1] || '';
  const m = section.split(/^\[/m)[0].match(new RegExp('^' + name.replace('.', '\\.') + '=(.*?)\\r?$', 'mi'));
  return m ? m[1].trim() : null;
}

async function main() {
  const { browser, page, dialog, control } = await openConsole();
  const items = async (n, id) => dialog(n).locator('[data-name="c' + id + '"] .item').allTextContents();
  let failed = false;
  try {
    await logIn(page, env.TV_URL, env.TV_PASSWORD);
    await menu(page, 'Configuration', 'Routing...');
    await dialog(600).waitFor({ state: 'visible' });
    await waitFor(async () => (await dialog(600).locator('[data-id="601"]').textContent()) ===
      'Routing: All, Retry: every 15 minutes', 'the setting line');
    await waitFor(async () => JSON.stringify(await items(600, 603)) === '["b.test","keep.test"]',
      'the listed exceptions');

    await control(600, 604).fill('new.test');
    await control(600, 605).click();
    await waitFor(async () => (await items(600, 603)).includes('new.test'), 'new.test is not listed');
    await waitFor(async () => await control(600, 607).isEnabled(), 'Options... stays disabled');
    await control(600, 607).click();
    await dialog(700).waitFor({ state: 'visible' });
    await waitFor(async () => await control(700, 704).isChecked(), 'a new entry does not use the default');
    await waitFor(async () => await control(700, 705).isDisabled(), 'the fallback is offered for Use Default');
    await control(700, 703).click();
    await waitFor(async () => await control(700, 705).isEnabled(), 'the fallback is not offered');
    await control(700, 705).click();
    await control(700, 741).click();
    await control(700, 742).fill('gw.test');
    await waitFor(async () => await control(700, 741).isChecked(), 'Use Gateway is not checked');
    await control(700, 1).click();
    await dialog(700).waitFor({ state: 'detached' });

    await dialog(600).locator('[data-name="c603"] .item', { hasText: /^b\.test$/ }).first().click();
    await waitFor(async () => (await control(600, 604).inputValue()) === 'b.test', 'the name is not shown');
    await control(600, 606).click();
    await waitFor(async () => (await items(600, 603)).includes('(d)b.test'), 'b.test is not marked deleted');
    if (exception('b.test') === null) throw new Error('written before OK');
    await control(600, 1).click();
    await dialog(600).waitFor({ state: 'detached' });
    await waitFor(() => exception('new.test') === '4,-1,0,1,gw.test,1,60,0,0,10',
      'new.test is not written (' + exception('new.test') + ')');
    if (exception('b.test') !== null) throw new Error('b.test is still there');
    if (exception('keep.test') !== '5,-1,0,0,,1,60,1,0,10') throw new Error('keep.test changed');
    console.log('ok   the Connection Modes dialog writes its exceptions');
  } catch (e) {
    failed = true;
    console.log('FAIL the Connection Modes dialog: ' + e.stack);
  }
  await browser.close();
  process.exit(failed ? 1 : 0);
}

main();
