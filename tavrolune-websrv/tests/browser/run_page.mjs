// Opens a page in headless Chromium and goes through steps on it, each a JSON object:
//   {"until": EXPR, "timeout": MS}  waits until EXPR holds on the page (15 s unless given)
//   {"do": EXPR}                    evaluates EXPR on the page
//   {"shot": PATH}                  saves a screenshot of the whole page
//   {"print": EXPR}                 adds what EXPR gives to the output
//   {"goto": PATH}                  opens PATH (relative to URL) and waits for it to load
//   {"viewport": [W, H]}            sets the page's size in CSS pixels
//   {"scheme": "light" | "dark"}    sets the colour scheme the page is shown in
//   {"dialogs": "accept" | "dismiss"}  how the page's dialogs are answered from now on (accepted
//                                   unless told); their texts are kept in window.dialogs
//   {"tab": N}                      walks the page with the Tab key from its top, at most N
//                                   presses, until the focus comes round again; every element
//                                   that took the focus is marked data-tab-reached
//   {"axe": TAGS}                   runs axe-core with the rule sets TAGS on the page and adds
//                                   its violations to the output, each as {id, impact, nodes}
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
  // Loads and screenshots wait as long as a step's condition may: on a loaded machine they take
  // tens of seconds.
  page.setDefaultTimeout(90000);
  page.on('console', (message) => console.error(`console: ${message.text()}`));
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  let answer = 'accept';
  page.on('dialog', async (dialog) => {
    await (answer === 'accept' ? dialog.accept() : dialog.dismiss());
    await page.evaluate((text) => (window.dialogs ??= []).push(text), dialog.message()).catch(() => {});
  });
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
    } else if ('goto' in step) {
      if (status === 0) await page.goto(new URL(step.goto, url).href);
    } else if ('dialogs' in step) {
      answer = step.dialogs;
    } else if ('viewport' in step) {
      await page.setViewportSize({ width: step.viewport[0], height: step.viewport[1] });
    } else if ('scheme' in step) {
      await page.emulateMedia({ colorScheme: step.scheme });
    } else if ('tab' in step) {
      // The walk starts from an element put at the page's top for it, outside the Tab order.
      await page.evaluate(() => {
        document.querySelectorAll('[data-tab-reached]').forEach((e) => delete e.dataset.tabReached);
        const start = Object.assign(document.createElement('span'), { tabIndex: -1, id: 'tab-walk-start' });
        document.body.prepend(start);
        start.focus();
      });
      for (let i = 0; i < step.tab; i += 1) {
        await page.keyboard.press('Tab');
        const round = await page.evaluate(() => {
          const e = document.activeElement;
          if (!e || e === document.body || e.dataset.tabReached) return true;
          e.dataset.tabReached = '1';
          return false;
        });
        if (round) break;
      }
      await page.evaluate(() => document.getElementById('tab-walk-start')?.remove());
    } else if ('axe' in step) {
      await page.addScriptTag({ path: require.resolve('axe-core/axe.min.js') });
      const found = await page.evaluate(async (tags) => {
        const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags } });
        return result.violations.map((v) => ({
          id: v.id, impact: v.impact, nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`),
        }));
      }, step.axe);
      printed.push(found);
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
