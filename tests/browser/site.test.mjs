// Headless-Chromium test of the bundled example site: the built server publishes a copy of
// example/, and a real browser checks the gallery, the spicy switch, the viewer and the ASCII art.
//
//   node site.test.mjs VITRINE_BINARY EXAMPLE_DIR SCREENSHOT_DIR
//
// The server's port is fixed at 8080; run.sh gives the test a private network namespace when it
// can, so that nothing else on the machine is in the way.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const PORT = 8080;
const ORIGIN = `http://127.0.0.1:${PORT}`;
const STEP_MS = 15_000;
const WHOLE_MS = 90_000;

const started = Date.now();
const failures = [];
const cleanups = [];

function check(ok, message) {
  if (!ok) failures.push(message);
  return ok;
}

function equal(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  return check(a === e, `${message}: got ${a}, want ${e}`);
}

function baseName(p) {
  return p.slice(p.lastIndexOf('/') + 1);
}

async function cleanUp() {
  for (const undo of cleanups.reverse()) {
    try {
      await undo();
    } catch {
      // Cleaning up after a failure must not hide the failure itself.
    }
  }
}

async function finish(error) {
  await cleanUp();
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (error) failures.push(error instanceof Error ? error.stack || error.message : String(error));
  if (failures.length === 0) {
    console.log(`PASS browser.example_site (${seconds} s)`);
    process.exit(0);
  }
  for (const f of failures) console.log(`  - ${f}`);
  console.log(`FAIL browser.example_site: ${failures.length} problem(s) (${seconds} s)`);
  process.exit(1);
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here; keep looking
      }
    }
  }
  return null;
}

function canConnect() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: PORT });
    socket.setTimeout(1000);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
    socket.once('timeout', () => {
      socket.destroy();
      resolve(false);
    });
  });
}

// Starts the server in a copy of the site, so that nothing the test or the server does can touch
// the checked-in files, and resolves once it accepts connections.
async function startServer(binary, siteDir) {
  const server = spawn(binary, [], { cwd: siteDir, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  server.stdout.on('data', (d) => (output += d));
  server.stderr.on('data', (d) => (output += d));
  let exited = null;
  server.once('exit', (code, signal) => (exited = signal || `exit status ${code}`));
  server.once('error', (e) => (exited = e.message));
  cleanups.push(async () => {
    if (exited === null) {
      server.kill('SIGTERM');
      await new Promise((resolve) => server.once('exit', resolve));
    }
  });

  const until = Date.now() + STEP_MS;
  while (Date.now() < until) {
    if (exited !== null) throw new Error(`the server stopped (${exited}) before it answered: ${output.trim()}`);
    if (output.includes('Now running server!') && (await canConnect())) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`the server did not accept connections on :${PORT} within ${STEP_MS} ms: ${output.trim()}`);
}

async function launchBrowser() {
  const executablePath = findOnPath(['chromium', 'chromium-browser']);
  if (!executablePath) throw new Error('no chromium or chromium-browser on PATH');
  const root = process.getuid?.() === 0;
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // Chromium refuses to start as root with its sandbox on. Playwright gives every launch a new,
  // temporary --user-data-dir of its own.
  if (root) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath, args, chromiumSandbox: !root, timeout: STEP_MS });
  cleanups.push(() => browser.close());
  return browser;
}

// A page that records what would go unnoticed on screen: script errors and failed requests.
async function openPage(browser, viewport) {
  const page = await browser.newPage({ viewport });
  page.setDefaultTimeout(STEP_MS);
  page.setDefaultNavigationTimeout(STEP_MS);
  page.on('pageerror', (e) => failures.push(`script error on ${page.url()}: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') failures.push(`console error on ${page.url()}: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) failures.push(`${r.url()} answered ${r.status()}`);
  });
  page.on('requestfailed', (r) => failures.push(`${r.url()} failed: ${r.failure()?.errorText}`));
  return page;
}

async function visit(page, route) {
  const response = await page.goto(ORIGIN + route);
  equal(response?.status(), 200, `status of ${route}`);
  await page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
}

// Scrolls every picture of a grid into view (they load lazily) and waits for each to decode.
// Returns, per tile, the catalogue path it stands for and what the browser made of it.
async function loadedTiles(page, gridSelector) {
  const tiles = page.locator(`${gridSelector} .tile`);
  const count = await tiles.count();
  const result = [];
  for (let i = 0; i < count; i++) {
    const image = tiles.nth(i).locator('img');
    await image.scrollIntoViewIfNeeded();
    // Settles either way: a picture that fails shows up in the result with naturalWidth 0.
    await image.evaluate(
      (img, ms) =>
        new Promise((resolve) => {
          if (img.complete) return resolve();
          img.addEventListener('load', resolve, { once: true });
          img.addEventListener('error', resolve, { once: true });
          setTimeout(resolve, ms);
        }),
      STEP_MS,
    );
    result.push(
      await tiles.nth(i).evaluate((tile) => {
        const img = tile.querySelector('img');
        const { pathname } = new URL(img.currentSrc || img.src);
        let urlPath = pathname;
        try {
          urlPath = decodeURIComponent(pathname);
        } catch {
          // a malformed escape: compared as it stands, it will not match
        }
        return {
          path: tile.dataset.path,
          urlPath,
          naturalWidth: img.naturalWidth,
          blurred: getComputedStyle(img).filter.includes('blur'),
        };
      }),
    );
  }
  return result;
}

// The whole page from the top (a sticky header would otherwise be drawn mid-page), unfocused.
async function snapshot(page, file) {
  await page.evaluate(() => {
    document.activeElement?.blur();
    window.scrollTo(0, 0);
  });
  await page.screenshot({ path: file, fullPage: true });
}

function checkTiles(tiles, expected, what) {
  equal(
    tiles.map((t) => t.path),
    expected,
    `${what}: tiles against the catalogue`,
  );
  for (const t of tiles) {
    check(t.naturalWidth > 0, `${what}: ${t.path} did not load (naturalWidth ${t.naturalWidth})`);
    // A '#', '?' or '%' left unescaped cuts the URL short or changes it.
    equal(t.urlPath, `/${t.path}`, `${what}: URL of ${t.path}`);
  }
}

async function testGallery(browser, catalogue, shots) {
  const page = await openPage(browser, { width: 1280, height: 800 });
  await visit(page, '/');

  const tricky = catalogue.ImageNames.filter((p) => baseName(p).includes('#') && baseName(p).includes(' '));
  check(tricky.length > 0, 'the example catalogue has no image whose name holds both "#" and a space');
  checkTiles(await loadedTiles(page, '#gallery'), catalogue.ImageNames, 'gallery');

  check(await page.locator('#spicy').isHidden(), 'spicy images are visible before the switch is turned on');
  equal(await page.locator('#spicy-grid img').count(), catalogue.SpicyImageNames.length, 'spicy tiles');
  check(
    (await page.locator('a[href="/ascii"]').count()) > 0,
    'the gallery has no link to the ASCII-art page',
  );

  // The full-size view: opens on the tile clicked, arrows step (and wrap), Escape closes.
  const names = catalogue.ImageNames.map(baseName);
  const shown = () => page.locator('#viewer-name').textContent();
  await page.locator('#gallery .tile').first().click();
  check(await page.locator('#viewer').evaluate((d) => d.open), 'clicking a tile did not open the viewer');
  equal(await shown(), names[0], 'viewer after the first tile was clicked');
  await page.keyboard.press('ArrowRight');
  equal(await shown(), names[1 % names.length], 'viewer after ArrowRight');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  equal(await shown(), names[names.length - 1], 'viewer after ArrowLeft twice from the second');
  await page.waitForFunction(() => {
    const img = document.getElementById('viewer-image');
    return img.complete && img.naturalWidth > 0;
  });
  await page.keyboard.press('Escape');
  check(!(await page.locator('#viewer').evaluate((d) => d.open)), 'Escape did not close the viewer');

  await snapshot(page, path.join(shots, 'images.png'));

  // The spicy switch reveals its section; each picture stays blurred until it is clicked.
  const toggle = page.locator('#spicy-toggle');
  check(await toggle.isVisible(), 'no visible spicy switch');
  await toggle.click();
  equal(await toggle.getAttribute('aria-checked'), 'true', 'spicy switch state after a click');
  if (!check(await page.locator('#spicy').isVisible(), 'the spicy switch did not reveal the spicy images')) return;
  const spicy = await loadedTiles(page, '#spicy-grid');
  checkTiles(spicy, catalogue.SpicyImageNames, 'spicy');
  for (const t of spicy) check(t.blurred, `spicy: ${t.path} is not blurred before it is clicked`);
  const first = page.locator('#spicy-grid .tile').first();
  await first.click();
  check(!(await first.evaluate((tile) => tile.classList.contains('blurred'))), 'a click did not unblur a spicy image');
  await page.waitForFunction(() => getComputedStyle(document.querySelector('#spicy-grid img')).filter === 'none');
  await snapshot(page, path.join(shots, 'spicy.png'));
  await page.close();

  // A phone-sized window: nothing may be wider than the screen.
  const phone = await openPage(browser, { width: 390, height: 844 });
  await visit(phone, '/');
  await loadedTiles(phone, '#gallery');
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `the gallery is ${overflow} px wider than a 390 px screen`);
  await snapshot(phone, path.join(shots, 'images-phone.png'));
  await phone.close();
}

async function testAscii(browser, catalogue, siteDir, shots) {
  const page = await openPage(browser, { width: 1280, height: 800 });
  await visit(page, '/ascii');
  const cards = page.locator('#art figure');
  equal(await cards.count(), catalogue.AsciiFiles.length, 'ASCII-art cards');
  for (const [i, entry] of catalogue.AsciiFiles.entries()) {
    const card = cards.nth(i);
    const want = fs.readFileSync(path.join(siteDir, entry.Name), 'utf8');
    equal(await card.locator('figcaption a').textContent(), baseName(entry.Name), `caption of ${entry.Name}`);
    const pre = card.locator('pre');
    await page.waitForFunction((el) => el.textContent !== '…', await pre.elementHandle());
    equal(await pre.textContent(), want, `text of ${entry.Name}`);
    equal(await pre.evaluate((el) => getComputedStyle(el).fontSize), `${entry.FontSize}px`, `font size of ${entry.Name}`);
    equal(entry.FontSize, 12, `FontSize of ${entry.Name} in the catalogue`);
  }
  const all = catalogue.AsciiFiles.map((e) => fs.readFileSync(path.join(siteDir, e.Name), 'utf8')).join('');
  for (const c of ['<', '&', '\\']) {
    check(all.includes(c), `no ASCII-art file holds ${JSON.stringify(c)}, so the exact-text check proves little`);
  }
  await snapshot(page, path.join(shots, 'ascii.png'));
  await page.close();
}

async function main() {
  const [binary, exampleDir, shots] = process.argv.slice(2);
  if (!binary || !exampleDir || !shots) {
    console.error('usage: node site.test.mjs VITRINE_BINARY EXAMPLE_DIR SCREENSHOT_DIR');
    process.exit(2);
  }
  const watchdog = setTimeout(() => finish(new Error(`gave up after ${WHOLE_MS / 1000} s`)), WHOLE_MS);
  cleanups.push(() => clearTimeout(watchdog));

  fs.mkdirSync(shots, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vitrine-site-'));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
  const siteDir = path.join(work, 'example');
  fs.cpSync(exampleDir, siteDir, { recursive: true });

  await startServer(path.resolve(binary), siteDir);
  const response = await fetch(`${ORIGIN}/files`, { signal: AbortSignal.timeout(STEP_MS) });
  equal(response.status, 200, 'status of /files');
  const catalogue = await response.json();
  for (const list of ['ImageNames', 'SpicyImageNames', 'AsciiFiles']) {
    check(catalogue[list]?.length > 0, `the example catalogue has no ${list}`);
  }

  const browser = await launchBrowser();
  // Each page is tested on its own, so that one broken page does not hide the state of the other.
  const parts = [
    ['gallery', () => testGallery(browser, catalogue, shots)],
    ['ASCII-art page', () => testAscii(browser, catalogue, siteDir, shots)],
  ];
  for (const [name, run] of parts) {
    try {
      await run();
    } catch (error) {
      failures.push(`${name} stopped: ${String(error.message).split('\n')[0]}`);
    }
  }
}

main().then(() => finish(), finish);
