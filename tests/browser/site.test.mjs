// Headless-Chromium test of the bundled example site: the built server publishes a copy of
// example/, and a real browser checks the gallery (pictures, videos, sounds, a sub-folder, files it
// cannot play), the spicy switch, the viewer, the ASCII art, and a folder of thousands of entries.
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
const WHOLE_MS = 120_000;
// Entries of the big folder: enough that building every tile at once would stall the page.
const MANY = 3000;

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
  const gone = new Promise((resolve) => server.once('exit', resolve));
  server.once('exit', (code, signal) => (exited = signal || `exit status ${code}`));
  server.once('error', (e) => (exited = e.message));
  const stop = async () => {
    if (exited === null) {
      server.kill('SIGTERM');
      await gone;
    }
  };
  cleanups.push(stop);

  const until = Date.now() + STEP_MS;
  while (Date.now() < until) {
    if (exited !== null) throw new Error(`the server stopped (${exited}) before it answered: ${output.trim()}`);
    if (output.includes('Now running server!') && (await canConnect())) return stop;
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
  // ERR_ABORTED is the page itself letting go: a media element released once it has read a
  // video's first frame, or the body of a HEAD request.
  page.on('requestfailed', (r) => {
    if (r.failure()?.errorText !== 'net::ERR_ABORTED') failures.push(`${r.url()} failed: ${r.failure()?.errorText}`);
  });
  return page;
}

async function visit(page, route) {
  const response = await page.goto(ORIGIN + route);
  equal(response?.status(), 200, `status of ${route}`);
  await page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
}

// What the gallery should make of each entry of the images folder, by name; every other entry is
// a picture. The last two are added to the test's copy of the site.
const KINDS = {
  'chime.mp3': 'audio',
  'evening glow.webm': 'video',
  'tide pool.mp4': 'video', // H.264 with its index at the end, as ffmpeg writes it by default
  sketches: 'folder',
  'notes.avi': 'file', // not a video at all, so the browser cannot play it: a link to the file
  scan: 'image', // no extension: the server sniffs its bytes as PNG
};

function expectedKind(catalogPath) {
  return KINDS[baseName(catalogPath)] || 'image';
}

function addTestEntries(siteDir) {
  const images = path.join(siteDir, 'static', 'images');
  fs.writeFileSync(path.join(images, 'notes.avi'), 'These are notes, not a video.\n');
  fs.copyFileSync(path.join(images, 'aurora.png'), path.join(images, 'scan'));
}

// Waits until every tile of a grid is what its entry should become (files whose kind the name
// does not tell are asked of the server; media are opened to read their length and first
// frame), then returns, per tile, what the page made of it. Pictures load lazily, so each is
// scrolled into view and waited for.
async function settledTiles(page, gridSelector, kinds) {
  await page
    .waitForFunction(
      ([grid, want]) => {
        const tiles = [...document.querySelectorAll(`${grid} .tile`)];
        return tiles.every((t) => {
          if (t.dataset.kind !== want[t.dataset.path]) return false;
          if (t.dataset.kind === 'video') return t.querySelector('img')?.hasAttribute('src');
          if (t.dataset.kind === 'audio') return /\d:\d\d/.test(t.querySelector('.badge')?.textContent);
          return true;
        });
      },
      [gridSelector, kinds],
    )
    .catch(() => {}); // what did not settle shows up in the comparison below

  const tiles = await page.evaluate(
    async ([grid, ms]) => {
      const decoded = (url) => {
        try {
          return decodeURIComponent(new URL(url, location.href).pathname);
        } catch {
          return url; // a malformed escape: compared as it stands, it will not match
        }
      };
      const result = [];
      for (const t of document.querySelectorAll(`${grid} .tile`)) {
        const img = t.querySelector('img');
        if (img) {
          img.scrollIntoView({ block: 'nearest' });
          // Settles either way: a picture that fails shows up with naturalWidth 0.
          await new Promise((resolve) => {
            if (img.complete) return resolve();
            img.addEventListener('load', resolve, { once: true });
            img.addEventListener('error', resolve, { once: true });
            setTimeout(resolve, ms);
          });
        }
        const src = img?.currentSrc || img?.src || null;
        result.push({
          path: t.dataset.path,
          kind: t.dataset.kind,
          href: t.hasAttribute('href') ? decoded(t.getAttribute('href')) : null,
          badge: t.querySelector('.badge')?.textContent ?? null,
          src,
          urlPath: src && !src.startsWith('blob:') ? decoded(src) : null,
          naturalWidth: img?.naturalWidth ?? 0,
          blurred: img ? getComputedStyle(img).filter.includes('blur') : false,
        });
      }
      return result;
    },
    [gridSelector, STEP_MS],
  );
  return tiles;
}

// The whole page from the top (a sticky header would otherwise be drawn mid-page), unfocused.
async function snapshot(page, file) {
  await page.evaluate(() => {
    document.activeElement?.blur();
    window.scrollTo(0, 0);
  });
  await page.screenshot({ path: file, fullPage: true });
}

function checkTiles(tiles, paths, what) {
  equal(
    tiles.map((t) => t.path),
    paths,
    `${what}: tiles against the catalogue`,
  );
  for (const t of tiles) {
    equal(t.kind, expectedKind(t.path), `${what}: kind of ${t.path}`);
    if (t.kind === 'image' || t.kind === 'video') {
      check(t.naturalWidth > 0, `${what}: ${t.path} shows no picture (naturalWidth ${t.naturalWidth})`);
    }
    // A '#', '?' or '%' left unescaped cuts the URL short or changes it.
    if (t.kind === 'image') equal(t.urlPath, `/${t.path}`, `${what}: URL of ${t.path}`);
    if (t.kind === 'video') check(t.src?.startsWith('blob:'), `${what}: ${t.path} has no first-frame poster`);
    if (t.kind === 'folder') equal(t.href, `/${t.path}/`, `${what}: link of the folder ${t.path}`);
    if (t.kind === 'file') equal(t.href, `/${t.path}`, `${what}: link of ${t.path}`);
    if (t.kind === 'video' || t.kind === 'audio') check(/^\d+:\d\d$/.test(t.badge), `${what}: no length on ${t.path}: ${t.badge}`);
  }
}

function kindsOf(paths) {
  return Object.fromEntries(paths.map((p) => [p, expectedKind(p)]));
}

async function testGallery(browser, catalogue, shots) {
  const page = await openPage(browser, { width: 1280, height: 800 });
  await visit(page, '/');

  const tricky = catalogue.ImageNames.filter((p) => baseName(p).includes('#') && baseName(p).includes(' '));
  check(tricky.length > 0, 'the example catalogue has no image whose name holds both "#" and a space');
  const kinds = kindsOf(catalogue.ImageNames);
  for (const name of Object.keys(KINDS)) {
    check(catalogue.ImageNames.includes(`static/images/${name}`), `the catalogue does not list static/images/${name}`);
  }
  checkTiles(await settledTiles(page, '#gallery', kinds), catalogue.ImageNames, 'gallery');

  check(await page.locator('#spicy').isHidden(), 'spicy images are visible before the switch is turned on');
  check(
    (await page.locator('a[href="/ascii"]').count()) > 0,
    'the gallery has no link to the ASCII-art page',
  );

  // The full-size view steps through what can be looked at or played, in catalogue order:
  // opens on the tile clicked, arrows step (and wrap), Escape closes.
  const names = catalogue.ImageNames.filter((p) => ['image', 'video', 'audio'].includes(kinds[p])).map(baseName);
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
    return !img.hidden && img.complete && img.naturalWidth > 0;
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
  const spicy = await settledTiles(page, '#spicy-grid', kindsOf(catalogue.SpicyImageNames));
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
  await settledTiles(phone, '#gallery', kinds);
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `the gallery is ${overflow} px wider than a 390 px screen`);
  await snapshot(phone, path.join(shots, 'images-phone.png'));
  await phone.close();
}

// Resolves with what test(element) returns once it is truthy, polled on every frame; null
// when it stays falsy for STEP_MS.
function until(page, selector, test, arg) {
  const call = `(${test})(document.querySelector(${JSON.stringify(selector)}), ${JSON.stringify(arg)})`;
  return page
    .waitForFunction(call)
    .then((handle) => handle.jsonValue())
    .catch(() => null);
}

// The viewer plays videos and sounds from their tiles, and a video seeks. The browser asks for
// media in byte ranges; each must be answered as one.
async function testMedia(browser, shots) {
  const page = await openPage(browser, { width: 1280, height: 800 });
  const ranges = new Map();
  page.on('response', (r) => {
    if (/\.(webm|mp4|mp3)$/.test(new URL(r.url()).pathname)) ranges.set(r.url(), [...(ranges.get(r.url()) || []), r.status()]);
  });
  await visit(page, '/');
  const cases = [
    { name: 'evening glow.webm', element: '#viewer-video', length: 4, seekTo: 3, shot: 'video.png' },
    { name: 'tide pool.mp4', element: '#viewer-video', length: 4, seekTo: 2.5 },
    { name: 'chime.mp3', element: '#viewer-audio', length: 2.56, shot: 'sound.png' },
  ];
  for (const c of cases) {
    const what = `playing ${c.name}`;
    await page.locator(`#gallery .tile[data-path="static/images/${c.name}"]`).click();
    const playing = await until(page, c.element, (el) => !el.paused && el.currentTime > 0.2 && el.duration);
    if (!check(playing !== null, `${what}: it did not start`)) {
      await page.keyboard.press('Escape');
      continue;
    }
    check(Math.abs(playing - c.length) < 0.15, `${what}: length ${playing} s, want ${c.length} s`);
    check(await page.locator(c.element).isVisible(), `${what}: the player is not visible`);
    if (c.element === '#viewer-video') {
      const width = await page.locator(c.element).evaluate((v) => v.videoWidth);
      check(width > 0, `${what}: no picture (videoWidth ${width})`);
    }
    if (c.seekTo !== undefined) {
      const landed = await page.locator(c.element).evaluate(
        (v, [to, ms]) =>
          new Promise((resolve) => {
            v.addEventListener('seeked', () => resolve(v.currentTime), { once: true });
            setTimeout(() => resolve(null), ms);
            v.currentTime = to;
          }),
        [c.seekTo, STEP_MS],
      );
      check(landed !== null && Math.abs(landed - c.seekTo) < 0.1, `${what}: seeking to ${c.seekTo} s landed at ${landed}`);
      const goesOn = await until(page, c.element, (el, to) => el.ended || el.currentTime > to + 0.2, c.seekTo);
      check(goesOn !== null, `${what}: it did not play on after seeking`);
    }
    if (c.shot) {
      await page.locator(c.element).evaluate((el) => el.pause());
      await page.screenshot({ path: path.join(shots, c.shot) });
    }
    await page.keyboard.press('Escape');
    const stopped = await until(page, c.element, (el) => el.paused);
    check(stopped !== null, `${what}: it goes on playing after the viewer closed`);
  }
  for (const [url, statuses] of ranges) {
    check(statuses.every((s) => s === 206), `${url} was answered ${statuses.join(', ')}, not as byte ranges`);
  }
  check(ranges.size >= cases.length, `only ${ranges.size} media files were fetched`);

  // A sub-folder's tile opens its listing.
  await page.locator('#gallery .tile[data-kind="folder"]').first().click();
  await page.waitForURL(`${ORIGIN}/static/images/sketches/`);
  check((await page.locator('a[href="rings.svg"]').count()) === 1, 'the listing of sketches/ has no link to rings.svg');
  await page.close();
}

// A folder of thousands of entries: the first tiles are there at once, more come batch by batch
// as the page is scrolled to the end (each picture is a request, so not all of them), and the
// viewer reaches the last entry before its tile exists. The site's name, changed in base.html
// alone, heads both pages.
async function testMany(browser, catalogue, siteName, shots) {
  const page = await openPage(browser, { width: 1280, height: 800 });
  await visit(page, '/');
  const last = catalogue.ImageNames[catalogue.ImageNames.length - 1];
  const tiles = page.locator('#gallery .tile');
  const first = await tiles.count();
  check(first > 0 && first <= MANY / 10, `${first} of ${MANY} tiles were built at once`);
  await page.screenshot({ path: path.join(shots, 'many.png') });

  await tiles.first().click();
  await page.keyboard.press('End');
  equal(await page.locator('#viewer-name').textContent(), baseName(last), 'viewer after End');
  equal(await page.locator('#viewer-position').textContent(), `${MANY} / ${MANY}`, 'viewer position after End');
  await page.keyboard.press('Escape');

  let count = first;
  for (let round = 1; round <= 4; round++) {
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const more = await until(page, '#gallery', (grid, n) => grid.children.length > n && grid.children.length, count);
    if (!check(more !== null, `scrolling to the end built no more tiles after ${count} (round ${round})`)) break;
    count = more;
  }
  const built = await page.locator('#gallery .tile').evaluateAll((all) => all.map((t) => t.dataset.path));
  equal(built, catalogue.ImageNames.slice(0, built.length), 'tiles after scrolling, against the catalogue');

  for (const [route, title] of [['/', 'Gallery'], ['/ascii', 'ASCII art']]) {
    if (route !== '/') await visit(page, route);
    equal(await page.locator('#site-name').textContent(), siteName, `site name in the header of ${route}`);
    equal(await page.title(), `${title} · ${siteName}`, `title of ${route}`);
  }
  await page.close();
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


// A copy of the site whose images folder holds MANY links to one picture, and whose name is
// changed where base.html gives it.
function buildManySite(exampleDir, siteDir, siteName) {
  fs.cpSync(exampleDir, siteDir, { recursive: true });
  const images = path.join(siteDir, 'static', 'images');
  const picture = path.join(siteDir, 'static', 'spicy', 'flame.png');
  fs.rmSync(images, { recursive: true });
  fs.mkdirSync(images);
  for (let i = 1; i <= MANY; i++) fs.symlinkSync(picture, path.join(images, `photo ${String(i).padStart(5, '0')}.png`));
  const base = path.join(siteDir, 'templates', 'base.html');
  const text = fs.readFileSync(base, 'utf8');
  const named = text.replace(/\{% block site_name %\}.*?\{% endblock %\}/s, `{% block site_name %}${siteName}{% endblock %}`);
  check(named !== text, 'base.html has no site_name block');
  fs.writeFileSync(base, named);
}

async function catalogueOf() {
  const response = await fetch(`${ORIGIN}/files`, { signal: AbortSignal.timeout(STEP_MS) });
  equal(response.status, 200, 'status of /files');
  return response.json();
}

// Each part is tested on its own, so that one broken part does not hide the state of another.
async function runParts(parts) {
  for (const [name, run] of parts) {
    try {
      await run();
    } catch (error) {
      failures.push(`${name} stopped: ${String(error.message).split('\n')[0]}`);
    }
  }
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
  addTestEntries(siteDir);

  const browser = await launchBrowser();
  let stop = await startServer(path.resolve(binary), siteDir);
  const catalogue = await catalogueOf();
  for (const list of ['ImageNames', 'SpicyImageNames', 'AsciiFiles']) {
    check(catalogue[list]?.length > 0, `the example catalogue has no ${list}`);
  }
  await runParts([
    ['gallery', () => testGallery(browser, catalogue, shots)],
    ['media', () => testMedia(browser, shots)],
    ['ASCII-art page', () => testAscii(browser, catalogue, siteDir, shots)],
  ]);
  await stop();

  const manyDir = path.join(work, 'many');
  const siteName = 'Holiday Pictures';
  buildManySite(exampleDir, manyDir, siteName);
  stop = await startServer(path.resolve(binary), manyDir);
  const many = await catalogueOf();
  equal(many.ImageNames.length, MANY, 'entries of the big folder in the catalogue');
  await runParts([['big folder', () => testMany(browser, many, siteName, shots)]]);
}

main().then(() => finish(), finish);
