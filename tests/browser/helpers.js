// What the browser tests share: where Debian's chromium is, and waiting for a condition.
'use strict';

const { execFileSync } = require('child_process');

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

module.exports = { chromiumPath, waitFor };
