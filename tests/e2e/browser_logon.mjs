// One sign-on in a real browser: Debian's Chromium, driven by Playwright.
//   node browser_logon.mjs '{"url": ..., "user": ..., "password": ...,
//                            "headers": {...}, "replaceKey": {"path": ..., "text": ...}}'
// Prints one JSON line: the documents the browser loaded, the page it ended
// on and what that page shows.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

const job = JSON.parse(process.argv[2]);

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

const browser = await chromium.launch({
  executablePath: chromiumPath(),
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
const result = { documents: [] };
try {
  const context = await browser.newContext({
    httpCredentials: job.user ? { username: job.user, password: job.password } : undefined,
    extraHTTPHeaders: job.headers || {},
  });
  const page = await context.newPage();
  page.on('response', (response) => {
    if (response.request().resourceType() === 'document') {
      result.documents.push({ method: response.request().method(), url: response.url(), status: response.status() });
    }
  });
  if (job.replaceKey) {
    // The gateway's key file differs from the one the CGI used: change it
    // after the CGI issued the token and before the gateway checks it.
    await page.route('**/scripts/wgate/tarvolinauth/~====', async (route) => {
      fs.writeFileSync(job.replaceKey.path, job.replaceKey.text);
      await route.continue();
    });
  }
  const first = await page.goto(job.url, { waitUntil: 'load', timeout: 60000 });
  result.firstStatus = first ? first.status() : null;
  if (result.firstStatus === 200) {
    await page.waitForURL('**/scripts/wgate/tarvolinauth/~====', { timeout: 60000 });
    await page.waitForSelector('h1', { timeout: 60000 });
  }
  result.finalUrl = page.url();
  result.heading = await page.locator('h1').first().textContent({ timeout: 5000 }).catch(() => null);
  result.user = await page.locator('#user').first().textContent({ timeout: 1000 }).catch(() => null);
  result.cookies = (await context.cookies()).map((c) => c.name);
  // The gateway's account of the logon, where it gives one.
  result.road = {};
  for (const id of ['proxy-user', 'token-version', 'token-user', 'token-age', 'check-value', 'verdict', 'reason',
                    'cgi-lines', 'module-lines']) {
    result.road[id] = await page.locator('#' + id).first().textContent({ timeout: 1000 }).catch(() => null);
  }
  if (job.screenshot) await page.screenshot({ path: job.screenshot, fullPage: true });
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
