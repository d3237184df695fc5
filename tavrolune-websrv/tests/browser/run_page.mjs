// Opens a page in headless Chromium and prints what an expression on it gives, as JSON, once a
// condition on the page holds:
//   node run_page.mjs URL CONDITION RESULT
// Exits 1 when the condition does not hold within 15 s (the page's console and errors go to
// standard error), 2 on any other failure.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(join(process.env.TAVROLUNE_NPM_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const [url, condition, result] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'tavrolune-chromium-'));
const watchdog = setTimeout(() => {
  console.error('the browser did not finish in time');
  process.exit(2);
}, 40000);

let context;
let status = 0;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    ignoreHTTPSErrors: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--ignore-certificate-errors'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (message) => console.error(`console: ${message.text()}`));
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.goto(url);
  try {
    await page.waitForFunction(condition, null, { timeout: 15000 });
  } catch (error) {
    console.error(`condition not met: ${error.message}`);
    status = 1;
  }
  console.log(JSON.stringify(await page.evaluate(result)));
} catch (error) {
  console.error(error.stack ?? String(error));
  status = 2;
} finally {
  await context?.close();
  rmSync(profile, { recursive: true, force: true });
  clearTimeout(watchdog);
}
process.exit(status);
