// Opens a page in headless Chromium and goes through steps on it, each a JSON object:
//   {"until": EXPR, "timeout": MS}  waits until EXPR holds on the page (15 s unless given)
//   {"do": EXPR}                    evaluates EXPR on the page
//   {"shot": PATH}                  saves a screenshot of the whole page
//   {"print": EXPR}                 adds what EXPR gives to the output
//   node run_page.mjs URL STEP...
// Prints the JSON array of the printed values. A wait that runs out ends the steps there with
// status 1, after the remaining prints and screenshots (the page's console and errors go to
// standard error); any other failure gives status 2.
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

const require = createRequire(join(process.env.TAVROLUNE_NPM_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const [url, ...texts] = process.argv.slice(2);
const steps = texts.map((text) => JSON.parse(text));
const waited = steps.reduce((sum, step) => sum + ('until' in step ? (step.timeout ?? 15000) : 0), 0);
const profile = mkdtempSync(join(tmpdir(), 'tavrolune-chromium-'));
const watchdog = setTimeout(() => {
  console.error('the browser did not finish in time');
  process.exit(2);
}, waited + 30000);

let context;
let status = 0;
const printed = [];
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    ignoreHTTPSErrors: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--ignore-certificate-errors'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (message) => console.error(`console: ${message.text()}`));
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(url);
  for (const step of steps) {
    if ('until' in step) {
      if (status !== 0) continue;
      try {
        await page.waitForFunction(step.until, null, { timeout: step.timeout ?? 15000, polling: 100 });
      } catch (error) {
        console.error(`condition not met: ${step.until}: ${error.message}`);
        status = 1;
      }
    } else if ('do' in step) {
      if (status === 0) await page.evaluate(step.do);
    } else if ('shot' in step) {
      mkdirSync(dirname(step.shot), { recursive: true });
      await page.screenshot({ path: step.shot, fullPage: true });
    } else if ('print' in step) {
      printed.push(await page.evaluate(step.print));
    }
  }
  console.log(JSON.stringify(printed));
} catch (error) {
  console.error(error.stack ?? String(error));
  status = 2;
} finally {
  await context?.close();
  rmSync(profile, { recursive: true, force: true });
  clearTimeout(watchdog);
}
process.exit(status);
