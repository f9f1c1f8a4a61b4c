// axe-core in the grid, the viewer and the ASCII page of the site served on :8080, in a phone's
// window and a desktop's; prints every violation, serious and critical ones first. Run by
// bench/lighthouse.sh.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';

const require = createRequire(import.meta.url);
const axe = fs.readFileSync(require.resolve('./lighthouse/node_modules/axe-core/axe.min.js'), 'utf8');
const browser = await chromium.launch({ executablePath: process.env.CHROME_PATH, args: ['--headless', '--disable-gpu', '--disable-background-networking'] });
const places = [
  ['grid', '/', null],
  ['viewer', '/', (page) => page.locator('#gallery .tile[data-kind="image"], #gallery .tile').first().click()],
  ['ascii', '/ascii', null],
];
let serious = 0;
for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  for (const [name, route, act] of places) {
    const page = await browser.newPage({ viewport });
    await page.goto(`http://127.0.0.1:8080${route}`);
    await page.waitForSelector('body[data-ready="true"]', { state: 'attached' }).catch(() => {});
    await page.waitForTimeout(1500);
    if (act) {
      await act(page);
      await page.waitForTimeout(1500);
    }
    await page.addScriptTag({ content: axe });
    const result = await page.evaluate(() => axe.run(document, { resultTypes: ['violations'] }));
    const found = result.violations.map((v) => `${v.impact} ${v.id} (${v.nodes.length}): ${v.nodes[0]?.target.join(' ')}`);
    serious += result.violations.filter((v) => ['serious', 'critical'].includes(v.impact)).length;
    console.log(`axe ${name} ${viewport.width}x${viewport.height}: ${found.length ? found.join('; ') : 'no violations'}`);
    await page.close();
  }
}
console.log(`axe: ${serious} serious or critical`);
await browser.close();
