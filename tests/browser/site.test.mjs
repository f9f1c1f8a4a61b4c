// Headless-Chromium test of the bundled example site: the built server publishes a copy of
// example/, and a real browser checks the gallery (pictures, videos, sounds, sub-folders opened in
// place, files it cannot play), the spicy switch, the viewer (by mouse, keyboard and touch, its
// download, 100 % and slideshow, the address of each photo), the ASCII art, camera photos shown
// by their Exif thumbnails on a throttled link and opened fast in the viewer, their dates and
// what the camera knew, a RAW file's previews, tiles while they load or when the server refuses
// a file, and a folder of 20,000 entries with its filter, jump and links far down.
//
//   node site.test.mjs VITRINE_BINARY EXAMPLE_DIR SCREENSHOT_DIR
//
// The server's port is fixed at 8080; run.sh gives the test a private network namespace when it
// can, so that nothing else on the machine is in the way.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { testMediaFormats } from './media.test.mjs';
import { testNav } from './nav.test.mjs';

const PORT = 8080;
const ORIGIN = `http://127.0.0.1:${PORT}`;
const STEP_MS = 15_000;
const WHOLE_MS = 300_000;
// Entries of the big folder: enough that building every tile at once would stall the page.
const MANY = 20_000;
// Tiles the big folder may build at first: a few batches, nowhere near all.
const FIRST_AT_MOST = 300;
// However it is scrolled, filtered or jumped in, the big folder keeps no more tiles than this.
const BUILT_AT_MOST = 1000;
// The camera photos' link, and what opening the gallery on it may cost.
const THROTTLE_BITS = 50e6;
const PHOTOS = 30;
const FIRST_TILES = 12;
const FIRST_TILES_BYTES = 2e6;
const FIRST_TILES_MS = 1500;
// The viewer's link: the first picture of a photo opened, and the next one stepped to, within
// VIEWER_FIRST_MS.
const VIEWER_BITS = 20e6;
const VIEWER_FIRST_MS = 300;
const ROOT = process.getuid?.() === 0;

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
async function startServer(binary, siteDir, as = {}) {
  const server = spawn(binary, [], { cwd: siteDir, stdio: ['ignore', 'pipe', 'pipe'], ...as });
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
  if (ROOT) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath, args, chromiumSandbox: !ROOT, timeout: STEP_MS });
  cleanups.push(() => browser.close());
  return browser;
}

// A page that records what would go unnoticed on screen: script errors and failed requests.
// refused lists the URL paths the server is meant to refuse (and the browser to say so).
async function openPage(browser, viewport, refused = []) {
  const { touch, ...size } = viewport;
  const page = await browser.newPage({ viewport: size, ...(touch ? { hasTouch: true, isMobile: true } : {}) });
  page.setDefaultTimeout(STEP_MS);
  page.setDefaultNavigationTimeout(STEP_MS);
  const expected = (url) => url && refused.includes(new URL(url).pathname);
  page.on('pageerror', (e) => failures.push(`script error on ${page.url()}: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !expected(m.location()?.url)) failures.push(`console error on ${page.url()}: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !expected(r.url())) failures.push(`${r.url()} answered ${r.status()}`);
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
  'hot stuff': 'folder', // a folder among the spicy ones
  'zz phone.heic': 'file', // an iPhone's photo, which Chromium cannot show: a download
};

function expectedKind(catalogPath) {
  return KINDS[baseName(catalogPath)] || 'image';
}

function addTestEntries(siteDir) {
  const images = path.join(siteDir, 'static', 'images');
  fs.writeFileSync(path.join(images, 'notes.avi'), 'These are notes, not a video.\n');
  fs.writeFileSync(path.join(images, 'zz phone.heic'), Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypheic\0\0\0\0mif1heic'), Buffer.alloc(64)]));
  fs.copyFileSync(path.join(images, 'aurora.png'), path.join(images, 'scan'));
  // A folder in a folder, named so that its URL needs escaping; and a spicy folder.
  fs.mkdirSync(path.join(images, 'sketches', 'old #1'));
  fs.copyFileSync(path.join(images, 'orbits.png'), path.join(images, 'sketches', 'old #1', 'dot.png'));
  const spicy = path.join(siteDir, 'static', 'spicy');
  fs.mkdirSync(path.join(spicy, 'hot stuff'));
  fs.copyFileSync(path.join(spicy, 'flame.png'), path.join(spicy, 'hot stuff', 'ember.png'));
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
        const href = t.hasAttribute('href') ? new URL(t.getAttribute('href'), location.href) : null;
        result.push({
          path: t.dataset.path,
          kind: t.dataset.kind,
          href: href && decoded(href.href),
          hash: href && decodeURIComponent(href.hash),
          badge: t.querySelector('.badge')?.textContent ?? null,
          src,
          urlPath: src && !src.startsWith('blob:') ? decoded(src) : null,
          naturalWidth: img?.naturalWidth ?? 0,
          blurred: img ? getComputedStyle(img).filter.includes('blur') : t.classList.contains('blurred'),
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
    // A folder opens in the gallery, named by the URL's hash.
    if (t.kind === 'folder') equal(t.hash, `#/${t.path}/`, `${what}: link of the folder ${t.path}`);
    if (t.kind === 'file') equal(t.href, `/${t.path}`, `${what}: link of ${t.path}`);
    if (t.kind === 'video' || t.kind === 'audio') check(/^\d+:\d\d$/.test(t.badge), `${what}: no length on ${t.path}: ${t.badge}`);
  }
}

function kindsOf(paths) {
  return Object.fromEntries(paths.map((p) => [p, expectedKind(p)]));
}

async function testGallery(browser, catalogue, siteDir, shots) {
  const page = await openPage(browser, { width: 1280, height: 800 });
  await visit(page, '/');

  const tricky = catalogue.ImageNames.filter((p) => baseName(p).includes('#') && baseName(p).includes(' '));
  check(tricky.length > 0, 'the example catalogue has no image whose name holds both "#" and a space');
  const kinds = kindsOf(catalogue.ImageNames);
  for (const name of Object.keys(KINDS)) {
    const listed = [...catalogue.ImageNames, ...catalogue.SpicyImageNames].some((p) => baseName(p) === name);
    check(listed, `the catalogue does not list ${name}`);
  }
  checkTiles(await settledTiles(page, '#gallery', kinds), catalogue.ImageNames, 'gallery');

  const heic = await page.locator('#gallery .tile[data-path="static/images/zz phone.heic"]').evaluate((t) => [t.getAttribute('download'), t.querySelector('.note').textContent]);
  check(heic[0] === 'zz phone.heic' && heic[1].includes('HEIC'), `the HEIC tile: download ${heic[0]}, note ${heic[1]}`);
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
  // The viewer's download saves the original under its name.
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#viewer-download').click()]);
  equal(download.suggestedFilename(), names[names.length - 1], 'name of the download');
  const saved = await download.path();
  equal(saved && fs.statSync(saved).size, fs.statSync(path.join(siteDir, catalogue.ImageNames.find((p) => baseName(p) === names[names.length - 1]))).size,
    'size of the download');
  await page.keyboard.press('Escape');
  check(!(await page.locator('#viewer').evaluate((d) => d.open)), 'Escape did not close the viewer');

  // By keyboard: a tile is a link, Enter opens it, the viewer says where it is, and closing
  // gives the focus to the tile of the photo shown last, its ring visible.
  const focusedTile = () => page.evaluate(() => {
    const t = document.activeElement;
    return t?.classList.contains('tile') && { path: t.dataset.path, tag: t.tagName, ring: getComputedStyle(t).outlineStyle !== 'none' };
  });
  await until(page, 'body', () => document.activeElement?.classList.contains('tile'));
  await page.locator('#gallery .tile').first().focus();
  await page.keyboard.press('Enter');
  const said = await until(page, '#viewer-said', (el) => document.getElementById('viewer').open && el.textContent);
  equal(said, `Photo 1 of ${names.length}: ${names[0]}`, 'what the viewer says of the first tile');
  equal(await page.locator('#viewer-said').getAttribute('aria-live'), 'polite', 'the viewer\'s words are in a live region');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Escape');
  const back = await until(page, 'body', () => {
    const t = document.activeElement;
    return t?.classList.contains('tile') && !document.getElementById('viewer').open && t.dataset.path;
  });
  equal(back, catalogue.ImageNames.find((p) => baseName(p) === names[1]), 'the tile focused once the viewer closed');
  const ring = await focusedTile();
  equal(ring && [ring.tag, ring.ring], ['A', true], 'the focused tile is a link with a visible ring');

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

  // A phone-sized window: nothing may be wider than the screen; the introduction speaks of
  // touch, not keys; a swipe steps the viewer.
  const phone = await openPage(browser, { width: 390, height: 844, touch: true });
  await visit(phone, '/');
  await settledTiles(phone, '#gallery', kinds);
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `the gallery is ${overflow} px wider than a 390 px screen`);
  const intro = await phone.locator('#lede').innerText();
  check(intro.includes('swipe') && !intro.includes('Esc'), `the introduction on a phone: ${intro}`);
  await snapshot(phone, path.join(shots, 'images-phone.png'));
  await phone.locator('#gallery .tile').first().tap();
  const cdp = await phone.context().newCDPSession(phone);
  const touch = async (type, x) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y: 400 }] });
  await touch('touchStart', 300);
  for (const x of [260, 200, 140, 90]) await touch('touchMove', x);
  await touch('touchEnd');
  equal(await until(phone, '#viewer-name', (n, want) => n.textContent === want && want, names[1]), names[1], 'the viewer after a swipe to the left');
  check(await phone.locator('#viewer').evaluate((d) => d.open), 'a swipe closed the viewer');
  await phone.screenshot({ path: path.join(shots, 'viewer-phone.png') });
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
  check(first > 0 && first <= FIRST_AT_MOST, `${first} of ${MANY} tiles were built at once`);
  await page.screenshot({ path: path.join(shots, 'many.png') });

  await tiles.first().click();
  await page.keyboard.press('End');
  equal(await page.locator('#viewer-name').textContent(), baseName(last), 'viewer after End');
  equal(await page.locator('#viewer-position').textContent(), `${MANY} / ${MANY}`, 'viewer position after End');
  await page.keyboard.press('Escape');
  // The grid is at the last photo now; Home takes it back to the first.
  await page.keyboard.press('Home');
  await until(page, '#gallery', (grid) => grid.firstElementChild?.querySelector('.tile') === document.activeElement);

  // A link to a photo far below what the grid draws at first opens it, and its tile is there
  // behind the viewer when it closes.
  const far = catalogue.ImageNames[14999];
  const linked = await openPage(browser, { width: 1280, height: 800 });
  await visit(linked, `/#${far.split('/').map((s) => encodeURIComponent(s)).join('/').replace(/^/, '/')}`);
  equal(await until(linked, '#viewer', (d) => d.open && document.getElementById('viewer-position').textContent), `15000 / ${MANY}`,
    'viewer position opened from the link to 15,000');
  equal(await linked.locator('#viewer-name').textContent(), baseName(far), 'viewer opened from the link to 15,000');
  await linked.keyboard.press('Escape');
  const behind = await linked.locator(`#gallery .tile[data-path="${far}"]`).evaluate((t) => {
    const r = t.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight;
  }).catch(() => false);
  check(behind, 'the tile of the photo opened from its link is not in view once the viewer closed');
  await linked.close();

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

function tilePaths(page, grid = '#gallery') {
  return page.locator(`${grid} .tile`).evaluateAll((all) => all.map((t) => t.dataset.path));
}

// Waits until the gallery, done loading, shows exactly these entries; says what it showed when
// it does not.
async function showsTiles(page, want, what) {
  const shown = await page
    .waitForFunction((w) => {
      if (document.body.dataset.ready !== 'true') return false;
      const paths = [...document.querySelectorAll('#gallery .tile')].map((t) => t.dataset.path);
      return JSON.stringify(paths) === JSON.stringify(w);
    }, want)
    .then(() => true)
    .catch(() => false);
  if (!shown) equal(await tilePaths(page), want, what);
  return shown;
}

// A sub-folder opens inside the gallery: its entries as tiles, a breadcrumb, a way back (the
// page's own and the browser's), an address of its own, and spicy still blurred.
async function testFolders(browser, catalogue, shots) {
  const page = await openPage(browser, { width: 1280, height: 800 });
  await visit(page, '/');
  const crumbs = () =>
    page.locator('#crumb-list li').evaluateAll((all) => all.map((li) => [li.textContent, li.querySelector('a') !== null]));
  const sketches = ['static/images/sketches/old #1', 'static/images/sketches/rings.svg'];
  const older = ['static/images/sketches/old #1/dot.png'];

  await page.locator('#gallery .tile[data-path="static/images/sketches"]').click();
  await showsTiles(page, sketches, 'tiles of sketches/');
  equal(new URL(page.url()).hash, '#/static/images/sketches/', 'address of sketches/');
  equal(await page.locator('#heading').textContent(), 'sketches', 'heading of sketches/');
  equal(await crumbs(), [['Gallery', true], ['sketches', false]], 'breadcrumb of sketches/');
  check((await page.title()).startsWith('sketches · '), `title of sketches/: ${await page.title()}`);
  equal(await page.locator('#folder-listing').getAttribute('href'), '/static/images/sketches/', 'link to the plain listing');
  const tiles = await settledTiles(page, '#gallery', { [sketches[0]]: 'folder', [sketches[1]]: 'image' });
  equal(tiles.map((t) => t.kind), ['folder', 'image'], 'kinds in sketches/');
  equal(tiles[0].hash, '#/static/images/sketches/old #1/', 'link of the folder old #1/');
  equal(tiles[1].urlPath, '/static/images/sketches/rings.svg', 'URL of rings.svg');
  check(tiles[1].naturalWidth > 0, 'rings.svg shows no picture in its folder');
  await page.locator(`#gallery .tile[data-path="${sketches[1]}"]`).click();
  equal(await page.locator('#viewer-name').textContent(), 'rings.svg', 'viewer in sketches/');
  equal(await page.locator('#viewer-position').textContent(), '1 / 1', 'viewer position in sketches/');
  await page.keyboard.press('Escape');

  // A photo has an address of its own: opening it names it, stepping renames it, Back closes
  // the viewer and Forward opens it again.
  await page.locator(`#gallery .tile[data-path="${sketches[1]}"]`).click();
  equal(new URL(page.url()).hash, '#/static/images/sketches/rings.svg', 'address of rings.svg in the viewer');
  await page.goBack();
  check(!(await page.locator('#viewer').evaluate((d) => d.open)), 'Back did not close the viewer');
  equal(new URL(page.url()).hash, '#/static/images/sketches/', 'address after Back from the viewer');
  await page.goForward();
  equal(await until(page, '#viewer', (d) => d.open && document.getElementById('viewer-name').textContent), 'rings.svg', 'Forward to the viewer');
  await page.keyboard.press('Escape');
  await until(page, 'body', () => location.hash === '#/static/images/sketches/');
  equal(new URL(page.url()).hash, '#/static/images/sketches/', 'address after Escape');

  await page.locator(`#gallery .tile[data-path="${sketches[0]}"]`).click();
  await showsTiles(page, older, 'tiles of old #1/');
  equal(await crumbs(), [['Gallery', true], ['sketches', true], ['old #1', false]], 'breadcrumb of old #1/');
  await snapshot(page, path.join(shots, 'folder.png'));

  await page.goBack();
  await showsTiles(page, sketches, 'Back from old #1/');
  await page.goBack();
  await showsTiles(page, catalogue.ImageNames, 'Back twice, to the gallery');
  check(await page.locator('#crumbs').isHidden(), 'a breadcrumb at the top of the gallery');
  equal(await page.locator('#heading').textContent(), 'Gallery', 'heading after Back');
  await page.goForward();
  await showsTiles(page, sketches, 'Forward to sketches/');
  await page.locator('#back').click();
  await showsTiles(page, catalogue.ImageNames, "the page's Back, to the gallery");
  equal(new URL(page.url()).hash, '', "address after the page's Back");
  await page.close();

  // Opened from its address, with no history behind it: Back goes up, the breadcrumb home.
  const deep = await openPage(browser, { width: 1280, height: 800 }, ['/static/images/nothing/']);
  await visit(deep, '/#/static/images/sketches/old%20%231/');
  await showsTiles(deep, older, 'old #1/ opened from its address');
  await deep.locator('#back').click();
  await showsTiles(deep, sketches, 'Back from old #1/ opened from its address');
  await deep.locator('#crumb-list a', { hasText: 'Gallery' }).click();
  await showsTiles(deep, catalogue.ImageNames, 'the breadcrumb to the gallery');

  // A photo's address opened afresh: its folder, the viewer on it; one whose name needs
  // escaping, in the catalogue; closing leaves the place's address.
  const tricky = catalogue.ImageNames.find((p) => baseName(p).includes('#'));
  for (const [route, name, place] of [
    ['/#/static/images/sketches/rings.svg', 'rings.svg', '#/static/images/sketches/'],
    [`/#/${tricky.split('/').map(encodeURIComponent).join('/')}`, baseName(tricky), ''],
  ]) {
    const named = await openPage(browser, { width: 1280, height: 800 });
    await visit(named, route);
    equal(await until(named, '#viewer', (d) => d.open && document.getElementById('viewer-name').textContent), name, `the viewer opened from ${route}`);
    await named.keyboard.press('Escape');
    await until(named, 'body', (b, want) => location.hash === want, place);
    equal(new URL(named.url()).hash, place, `address after closing the viewer opened from ${route}`);
    await named.close();
  }

  // A link to a spicy picture turns the switch on and brings its tile, still blurred, into
  // view and focus; the viewer stays shut.
  const spicyLinked = await openPage(browser, { width: 1280, height: 800 });
  const hotOne = catalogue.SpicyImageNames.find((p) => expectedKind(p) === 'image');
  await visit(spicyLinked, `/#/${hotOne.split('/').map(encodeURIComponent).join('/')}`);
  const hotState = await until(spicyLinked, 'body', () => {
    const t = document.activeElement;
    return t?.classList.contains('tile') && [t.dataset.path, t.classList.contains('blurred'), document.getElementById('viewer').open,
      document.getElementById('spicy-toggle').getAttribute('aria-checked')];
  });
  equal(hotState, [hotOne, true, false, 'true'], 'a link to a spicy picture');
  await spicyLinked.close();

  // What is in a spicy folder is spicy too.
  await deep.locator('#spicy-toggle').click();
  const hot = deep.locator('#spicy-grid .tile[data-path="static/spicy/hot stuff"]');
  await hot.click();
  await hot.click();
  await showsTiles(deep, ['static/spicy/hot stuff/ember.png'], 'tiles of the spicy folder');
  check(await deep.locator('#gallery .tile').first().evaluate((t) => t.classList.contains('blurred')),
    'a picture in a spicy folder is not blurred');

  await deep.evaluate(() => (location.hash = '#/static/images/nothing/'));
  const said = await until(deep, '#status', (el) => el.classList.contains('error') && el.textContent);
  check(said?.startsWith('Could not open the folder'), `a missing folder says: ${said}`);
  check(await deep.locator('#crumbs').isVisible(), 'no breadcrumb on a missing folder');
  await deep.close();
}

// Pictures made by the browser's own JPEG encoder: two camera-size photos (4000 × 3000, some
// 5 MB with their grain) with a 160 × 120 copy each for the Exif thumbnail, and a little one.
async function encodePictures(browser) {
  const page = await browser.newPage();
  const encoded = await page.evaluate(async () => {
    const base64 = async (blob) => {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    };
    const picture = (width, height, from, to, grain) => {
      const canvas = new OffscreenCanvas(width, height);
      const g = canvas.getContext('2d');
      const gradient = g.createLinearGradient(0, 0, width, height);
      gradient.addColorStop(0, from);
      gradient.addColorStop(1, to);
      g.fillStyle = gradient;
      g.fillRect(0, 0, width, height);
      g.fillStyle = 'rgb(255 255 255 / 70%)';
      g.beginPath();
      g.arc(width * 0.7, height * 0.35, height * 0.18, 0, 2 * Math.PI);
      g.fill();
      if (grain) {
        const image = g.getImageData(0, 0, width, height);
        const d = image.data;
        let x = 1;
        for (let i = 0; i < d.length; i += 4) {
          x = (Math.imul(x, 1103515245) + 12345) >>> 0;
          const n = ((x >>> 24) % grain) - grain / 2;
          d[i] += n;
          d[i + 1] += n;
          d[i + 2] -= n;
        }
        g.putImageData(image, 0, 0);
      }
      return canvas;
    };
    const jpeg = (canvas, quality) => canvas.convertToBlob({ type: 'image/jpeg', quality }).then(base64);
    const out = {};
    for (const [name, from, to] of [['green', '#1f7a5a', '#e8913a'], ['blue', '#2356b8', '#f2d45c']]) {
      const photo = picture(4000, 3000, from, to, 56);
      out[name] = await jpeg(photo, 0.9);
      const thumb = new OffscreenCanvas(160, 120);
      thumb.getContext('2d').drawImage(photo, 0, 0, 160, 120);
      out[`${name} thumb`] = await jpeg(thumb, 0.85);
    }
    out.little = await jpeg(picture(400, 300, '#b04fe0', '#4fc8f0', 0), 0.8);
    return out;
  });
  await page.close();
  return Object.fromEntries(Object.entries(encoded).map(([name, text]) => [name, Buffer.from(text, 'base64')]));
}

// A copy of the site whose images folder holds PHOTOS camera photos (links to two files, one with
// a big-endian Exif block and one little-endian, as cameras differ), and a folder of the cases a
// tile must also get right.
async function buildPhotoSite(browser, exampleDir, siteDir) {
  if (!findOnPath(['exiftool'])) throw new Error('exiftool is missing; run scripts/install-deps.sh browser');
  fs.cpSync(exampleDir, siteDir, { recursive: true });
  const images = path.join(siteDir, 'static', 'images');
  fs.rmSync(images, { recursive: true });
  fs.mkdirSync(images);
  const originals = path.join(siteDir, 'originals');
  fs.mkdirSync(originals);
  const pictures = await encodePictures(browser);
  const write = (name, bytes) => {
    const file = path.join(originals, name);
    fs.writeFileSync(file, bytes);
    return file;
  };
  const exif = (file, ...args) => execFileSync('exiftool', ['-q', '-overwrite_original', ...args, file]);
  const photos = [];
  for (const [name, order, taken] of [['green', 'MM', '2024:05:01 10:00:00'], ['blue', 'II', '2023:07:14 18:30:00']]) {
    const photo = write(`${name}.jpg`, pictures[name]);
    const thumb = write(`${name} thumb.jpg`, pictures[`${name} thumb`]);
    exif(photo, `-ExifByteOrder=${order}`, `-ThumbnailImage<=${thumb}`, '-Make=Vitrine', '-Model=Test camera',
      `-DateTimeOriginal=${taken}`, '-LensModel=Test lens 50mm', '-ExposureTime=1/250', '-FNumber=8', '-ISO=100', '-FocalLength=50');
    photos.push(photo);
  }
  for (let i = 1; i <= PHOTOS; i++) {
    fs.symlinkSync(photos[(i - 1) % 2], path.join(images, `photo ${String(i).padStart(2, '0')}.jpg`));
  }

  // A name that is not UTF-8, which the catalogue can only carry with U+FFFD in place.
  fs.writeFileSync(Buffer.concat([Buffer.from(`${images}/zz caf`), Buffer.from([0xe9]), Buffer.from('.jpg')]), pictures.little);

  const checks = path.join(images, 'zz checks');
  fs.mkdirSync(checks);
  // Taken with the camera turned: the thumbnail is stored as the sensor saw it.
  const portrait = path.join(checks, 'a portrait.jpg');
  fs.copyFileSync(photos[0], portrait);
  exif(portrait, '-n', '-Orientation=6');
  fs.writeFileSync(path.join(checks, 'b little.jpg'), pictures.little);
  fs.writeFileSync(path.join(checks, 'c no thumbnail.jpg'), pictures.green);
  // A comment segment before the Exif block puts the thumbnail across the first 64 KiB.
  const withExif = fs.readFileSync(photos[0]);
  const thumb = pictures['green thumb'];
  const at = withExif.indexOf(thumb);
  if (at < 0) throw new Error('exiftool did not keep the thumbnail as it was given');
  const pad = 65536 - at - Math.floor(thumb.length / 2);
  const comment = Buffer.alloc(pad, 0x20);
  comment.writeUInt16BE(0xfffe, 0);
  comment.writeUInt16BE(pad - 2, 2);
  fs.writeFileSync(path.join(checks, 'd across 64 KiB.jpg'), Buffer.concat([withExif.subarray(0, 2), comment, withExif.subarray(2)]));
  fs.copyFileSync(path.join(exampleDir, 'static', 'images', 'aurora.png'), path.join(checks, 'e picture.png'));
  fs.writeFileSync(path.join(checks, 'f raw.dng'), rawFile(pictures['green thumb'], pictures.little));
  return fs.statSync(photos[0]).size;
}

// A camera RAW file as DNG lays one out: a TIFF structure whose IFD0 holds a small JPEG and
// points to two SubIFDs, one a larger JPEG preview as a strip, one the sensor's data (here
// junk), which lies before the preview so that the preview starts past the first 64 KiB.
function rawFile(thumb, preview) {
  const ifd = (entries, at) => {
    const b = Buffer.alloc(2 + 12 * entries.length + 4);
    b.writeUInt16LE(entries.length, 0);
    entries.forEach(([tag, type, count, value], i) => {
      const e = 2 + 12 * i;
      b.writeUInt16LE(tag, e);
      b.writeUInt16LE(type, e + 2);
      b.writeUInt32LE(count, e + 4);
      if (type === 3) b.writeUInt16LE(value, e + 8);
      else b.writeUInt32LE(value, e + 8);
    });
    return { at, bytes: b };
  };
  const sensor = Buffer.alloc(80 * 1024, 0x5a);
  const ifd0At = 8;
  const ifd0Size = 2 + 12 * 9 + 4;
  const subAt = ifd0At + ifd0Size;
  const subSize = 2 + 12 * 7 + 4;
  const arrayAt = subAt + 2 * subSize;
  const thumbAt = arrayAt + 8;
  const sensorAt = thumbAt + thumb.length;
  const previewAt = sensorAt + sensor.length;
  const header = Buffer.from([0x49, 0x49, 42, 0, ifd0At, 0, 0, 0]);
  const parts = [
    ifd([[0xfe, 4, 1, 1], [0x100, 3, 1, 160], [0x101, 3, 1, 120], [0x103, 3, 1, 6], [0x106, 3, 1, 6], [0x112, 3, 1, 1],
      [0x14a, 4, 2, arrayAt], [0x201, 4, 1, thumbAt], [0x202, 4, 1, thumb.length]], ifd0At),
    ifd([[0xfe, 4, 1, 1], [0x100, 3, 1, 400], [0x101, 3, 1, 300], [0x103, 3, 1, 7], [0x106, 3, 1, 6], [0x111, 4, 1, previewAt], [0x117, 4, 1, preview.length]], subAt),
    ifd([[0xfe, 4, 1, 0], [0x100, 3, 1, 6000], [0x101, 3, 1, 4000], [0x103, 3, 1, 7], [0x106, 3, 1, 32803], [0x111, 4, 1, sensorAt], [0x117, 4, 1, sensor.length]], subAt + subSize),
  ];
  const array = Buffer.alloc(8);
  array.writeUInt32LE(subAt, 0);
  array.writeUInt32LE(subAt + subSize, 4);
  if (previewAt < 65536) throw new Error('the RAW fixture\'s preview starts inside the first 64 KiB');
  return Buffer.concat([header, ...parts.map((p) => p.bytes), array, thumb, sensor, preview]);
}

// Counts the bytes the page receives, on a link of THROTTLE_BITS per second.
async function throttle(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 0,
    downloadThroughput: THROTTLE_BITS / 8,
    uploadThroughput: THROTTLE_BITS / 8,
  });
  const meter = { bytes: 0 };
  cdp.on('Network.dataReceived', (e) => (meter.bytes += e.encodedDataLength));
  meter.free = () => cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  meter.set = (bits) => cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: bits / 8, uploadThroughput: bits / 8 });
  return meter;
}

// Resolves with when (ms after the navigation began) the first n tiles all showed a picture,
// and what each shows; null when they did not within ms.
async function firstTilesShown(page, n, ms) {
  return page
    .waitForFunction((count) => {
      const tiles = [...document.querySelectorAll('#gallery .tile')].slice(0, count);
      const shown = tiles.map((t) => t.querySelector('img')).filter((img) => img?.complete && img.naturalWidth > 0 && img.dataset.shownAt);
      return shown.length === count && {
        at: Math.max(...shown.map((img) => Number(img.dataset.shownAt))),
        pictures: shown.map((img) => ({ blob: img.src.startsWith('blob:'), width: img.naturalWidth })),
      };
    }, n, { timeout: ms })
    .then((handle) => handle.jsonValue())
    .catch(() => null);
}

// When (ms after the last click or key press, seen on a frame) the viewer drew a picture at
// least minWidth wide; null when it did not within ms.
function viewerShows(page, minWidth, ms = STEP_MS) {
  return page
    .waitForFunction((w) => {
      const img = document.getElementById('viewer-image');
      return !img.hidden && img.complete && img.naturalWidth >= w && { at: performance.now() - window.actedAt, width: img.naturalWidth, drawn: img.getBoundingClientRect().width };
    }, minWidth, { timeout: ms, polling: 'raf' })
    .then((handle) => handle.jsonValue())
    .catch(() => null);
}

// Whether the page has the whole of a photo (not only its first bytes), fetched or prefetched.
function fetchedWhole(page, name, ms = STEP_MS) {
  return page
    .waitForFunction((n) => performance.getEntriesByType('resource').some((r) => r.name.endsWith(n) && r.responseEnd > 0 && r.encodedBodySize > 1e6),
      encodeURIComponent(name), { timeout: ms })
    .then(() => true)
    .catch(() => false);
}

// On a link of VIEWER_BITS per second the viewer draws a photo at once from its thumbnail,
// scaled to the frame, then swaps in the original; the next one is fetched ahead, so stepping
// to it shows the original at once; stepping fast aborts what is passed over.
async function testViewerSpeed(page, meter, shots) {
  await meter.set(VIEWER_BITS);
  await page.evaluate(() => {
    for (const type of ['click', 'keydown']) document.addEventListener(type, (event) => (window.actedAt = event.timeStamp), true);
  });
  const aborted = [];
  page.on('requestfailed', (r) => r.failure()?.errorText === 'net::ERR_ABORTED' && !r.headers().range && aborted.push(baseName(new URL(r.url()).pathname)));
  await page.locator('#gallery .tile').first().click();
  const first = await viewerShows(page, 1);
  check(first !== null && first.at < VIEWER_FIRST_MS, `the viewer's first picture came after ${first?.at} ms, want under ${VIEWER_FIRST_MS}`);
  check(first?.drawn > 600, `the viewer's first picture is drawn ${first?.drawn} px wide, not scaled to the frame`);
  await page.screenshot({ path: path.join(shots, 'viewer-preview.png') });
  const full = await viewerShows(page, 4000);
  check(full !== null, 'the viewer did not swap in the original of the first photo');
  await page.screenshot({ path: path.join(shots, 'viewer-photo.png') });
  // 100 %: one pixel of the photo to one CSS pixel, panned; again, fitted.
  await page.locator('#viewer-actual').click();
  const actual = await page.locator('#viewer-image').evaluate((img) => [Math.round(img.getBoundingClientRect().width), img.parentElement.scrollWidth > innerWidth]);
  equal(actual, [4000, true], 'the photo at 100 %');
  await page.locator('#viewer-actual').click();
  check(await page.locator('#viewer-image').evaluate((img) => img.getBoundingClientRect().width < innerWidth), 'the photo is not fitted again after 100 %');
  equal(await page.locator('#viewer-link').getAttribute('href'), '/static/images/photo%2001.jpg', 'the viewer\'s link on the first photo');
  check(await fetchedWhole(page, 'photo 02.jpg'), 'the next photo was not fetched ahead');
  await page.keyboard.press('ArrowRight');
  const next = await viewerShows(page, 4000, 2000);
  check(next !== null && next.at < VIEWER_FIRST_MS, `the next photo's original came ${next?.at} ms after the step, want under ${VIEWER_FIRST_MS}`);
  console.log(`  viewer (${VIEWER_BITS / 1e6} Mbit/s): first picture in ${Math.round(first?.at)} ms, the original in ` +
    `${Math.round(full?.at)} ms, the next photo's original ${Math.round(next?.at)} ms after the step`);

  // Four steps in a row: the photos passed over are dropped, the fourth shown at once.
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  const fast = await viewerShows(page, 1);
  equal(await page.locator('#viewer-name').textContent(), 'photo 06.jpg', 'the viewer after stepping fast');
  check(fast !== null && fast.at < VIEWER_FIRST_MS, `after stepping fast the first picture came after ${fast?.at} ms`);
  check(await viewerShows(page, 4000) !== null, 'after stepping fast the original did not come');
  check(aborted.length > 0, 'stepping fast aborted no fetch of a photo passed over');
  await page.keyboard.press('Escape');
  await meter.free();
}

// What the camera knew shows in the viewer as a line; the grid sorts by the date taken, read
// with small ranges, the photos without one after in name order.
async function testDates(page) {
  await page.locator('#gallery .tile').first().click();
  const line = await until(page, '#viewer-exif', (p) => p.textContent);
  equal(line, 'May 1, 2024, 10:00 AM · Vitrine Test camera · Test lens 50mm · 1/250 s f/8 ISO 100 · 50 mm', 'the Exif line of the first photo');
  await page.keyboard.press('Escape');

  const ranges = [];
  const asked = (r) => /\.jpg$/.test(r.url()) && ranges.push(r.headers().range);
  page.on('request', asked);
  await page.locator('#order').selectOption('date');
  const odd = (i) => `static/images/photo ${String(i).padStart(2, '0')}.jpg`;
  const want = [
    ...Array.from({ length: PHOTOS / 2 }, (_, i) => odd(2 * i + 2)),
    ...Array.from({ length: PHOTOS / 2 }, (_, i) => odd(2 * i + 1)),
    'static/images/zz caf\uFFFD.jpg',
    'static/images/zz checks',
  ];
  await showsTiles(page, want, 'tiles sorted by date taken');
  const count = await until(page, '#count', (c, want) => c.textContent === want && want, `${PHOTOS + 2} entries`);
  equal(count ?? await page.locator('#count').textContent(), `${PHOTOS + 2} entries`, 'the count once every date is read');
  page.off('request', asked);
  check(ranges.length > 0 && ranges.every((r) => r === 'bytes=0-2047'), `requests for dates: ${[...new Set(ranges)].join(', ')}`);
  await page.locator('#order').selectOption('name');
  await showsTiles(page, [...Array.from({ length: PHOTOS }, (_, i) => odd(i + 1)), ...want.slice(-2)], 'tiles sorted by name again');

  // The slideshow steps on by itself once each original is in, and stops when paused.
  await page.locator('#gallery .tile').first().click();
  await page.locator('#viewer-play').evaluate((b) => (b.dataset.seconds = '0.3'));
  await page.locator('#viewer-play').click();
  const third = await until(page, '#viewer-name', (n) => n.textContent === 'photo 03.jpg' && document.getElementById('viewer-image').naturalWidth);
  equal(third, 4000, 'the slideshow on its third photo');
  await page.locator('#viewer-play').click();
  const paused = await page.locator('#viewer-name').textContent();
  await new Promise((resolve) => setTimeout(resolve, 1000));
  equal(await page.locator('#viewer-name').textContent(), paused, 'the slideshow after Pause');
  await page.keyboard.press('Escape');
}

async function openPhotos(browser, onRequest) {
  const page = await openPage(browser, { width: 1280, height: 800 });
  await page.addInitScript(() =>
    document.addEventListener('load', (event) => {
      if (event.target instanceof HTMLImageElement) event.target.dataset.shownAt = performance.now();
    }, true));
  page.on('request', onRequest);
  return page;
}

// Camera photos of some 5 MB each on a 50 Mbit/s link: the first tiles show the thumbnails from
// the photos' Exif blocks, read from their first 64 KiB, and the viewer the photo itself.
async function testPhotos(browser, photoBytes, shots) {
  const photoUrl = /\/static\/images\/photo%20\d+\.jpg$/;
  const ranges = new Map();
  const page = await openPhotos(browser, (r) => {
    if (photoUrl.test(r.url())) ranges.set(r.url(), [...(ranges.get(r.url()) || []), r.headers().range]);
  });
  const meter = await throttle(page);
  await visit(page, '/');
  const first = await firstTilesShown(page, FIRST_TILES, 60_000);
  const bytes = meter.bytes;
  if (!check(first !== null, `the first ${FIRST_TILES} camera photos did not show within 60 s`)) return;
  console.log(`  camera photos (${PHOTOS} of ${(photoBytes / 1e6).toFixed(1)} MB, ${THROTTLE_BITS / 1e6} Mbit/s): ` +
    `the first ${FIRST_TILES} tiles in ${Math.round(first.at)} ms, ${(bytes / 1e6).toFixed(2)} MB received`);
  check(first.at < FIRST_TILES_MS, `the first ${FIRST_TILES} tiles took ${Math.round(first.at)} ms, want under ${FIRST_TILES_MS}`);
  check(bytes < FIRST_TILES_BYTES, `the first ${FIRST_TILES} tiles cost ${bytes} bytes, want under ${FIRST_TILES_BYTES}`);
  for (const [i, p] of first.pictures.entries()) {
    check(p.blob && p.width === 160, `photo ${i + 1} shows ${p.blob ? 'a blob' : 'its file'} ${p.width} wide, not its thumbnail`);
  }

  // Only the tiles near the window read their file, each its first 8 KiB and, for a thumbnail
  // ending past them, the rest of it alone; the others when scrolled to.
  await new Promise((resolve) => setTimeout(resolve, 500));
  check(ranges.size < PHOTOS, `all ${ranges.size} photos were read before they were scrolled to`);
  for (const [url, asked] of ranges) {
    const rest = /^bytes=8192-(\d+)$/.exec(asked[1] || '');
    check(asked[0] === 'bytes=0-8191' && (asked.length === 1 || (asked.length === 2 && rest && Number(rest[1]) < 16383)), `requests for ${url}: ${asked}`);
  }
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  const all = await firstTilesShown(page, PHOTOS, STEP_MS);
  check(all?.pictures.every((p) => p.blob && p.width === 160), 'the photos further down show no thumbnails once scrolled to');
  // The name that is not UTF-8 is found through the folder's listing.
  const cafe = await until(page, '#gallery', (grid) => {
    const img = grid.querySelector('.tile[data-path="static/images/zz caf\uFFFD.jpg"] img');
    return img?.complete && img.naturalWidth;
  });
  equal(cafe, 400, 'the picture named with a byte that is not UTF-8');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shots, 'photos.png') });

  await testViewerSpeed(page, meter, shots);
  await testDates(page);
  await page.close();

  // A server that ignores Range: the tile reads the start of the whole answer and lets go.
  const statuses = [];
  const whole = await openPhotos(browser, () => {});
  whole.on('response', (r) => photoUrl.test(r.url()) && statuses.push(r.status()));
  await whole.route(photoUrl, (route) => {
    const headers = { ...route.request().headers() };
    delete headers.range;
    return route.continue({ headers });
  });
  const wholeMeter = await throttle(whole);
  await visit(whole, '/');
  const fromWhole = await firstTilesShown(whole, FIRST_TILES, STEP_MS);
  console.log(`  the same, the server ignoring Range: ${fromWhole ? Math.round(fromWhole.at) : '-'} ms, ` +
    `${(wholeMeter.bytes / 1e6).toFixed(2)} MB received`);
  check(fromWhole?.pictures.every((p) => p.blob && p.width === 160), 'with whole answers, the tiles show no thumbnails');
  check(statuses.length > 0 && statuses.every((s) => s === 200), `answers with Range ignored: ${statuses.join(', ')}`);
  check(wholeMeter.bytes < (statuses.length * photoBytes) / 2, `with whole answers, ${wholeMeter.bytes} bytes came for ${statuses.length} photos`);
  await whole.close();

  // The cases around: a turned photo, a JPEG small enough to be its own thumbnail, one without
  // a thumbnail, one whose thumbnail ends past the first 64 KiB, and a PNG.
  const asked = new Map();
  const checks = await openPhotos(browser, (r) => {
    const url = decodeURIComponent(new URL(r.url()).pathname);
    if (url.startsWith('/static/images/zz checks/')) asked.set(baseName(url), [...(asked.get(baseName(url)) || []), r.headers().range || '']);
  });
  await visit(checks, '/#/static/images/zz%20checks/');
  const shown = await firstTilesShown(checks, 6, STEP_MS);
  const got = await checks.locator('#gallery .tile img').evaluateAll((all) =>
    all.map((img) => [img.src.startsWith('blob:') ? 'blob' : decodeURIComponent(new URL(img.src).pathname), img.naturalWidth, img.naturalHeight]));
  // The RAW file: its small JPEG in the tile, its large preview in the viewer, read over Range.
  equal(got.pop(), ['blob', 160, 120], 'the picture of the RAW file');
  await checks.locator('#gallery .tile[data-path$="f raw.dng"]').click();
  const rawShown = await until(checks, '#viewer-image', (img) => img.complete && !img.classList.contains('preview') && img.naturalWidth);
  equal(rawShown, 400, 'the viewer on the RAW file');
  const rawAsked = asked.get('f raw.dng') || [];
  check(rawAsked.length >= 2 && rawAsked.every((r) => r.startsWith('bytes=')), `requests for the RAW file: ${rawAsked}`);
  await checks.keyboard.press('Escape');
  const png = got.pop();
  check(png?.[1] > 0, 'the PNG among the JPEG cases shows no picture');
  check(shown !== null, 'the folder of JPEG cases did not show its pictures');
  equal(got, [
    ['blob', 120, 160],
    ['blob', 400, 300],
    ['/static/images/zz checks/c no thumbnail.jpg', 4000, 3000],
    ['blob', 160, 120],
  ], 'pictures of the JPEG cases');
  equal(png?.[0], '/static/images/zz checks/e picture.png', 'the PNG among the JPEG cases shows its own file');
  equal(asked.get('b little.jpg'), ['bytes=0-8191'], 'requests for the little JPEG');
  // Each further read starts where the one before ended.
  const across = asked.get('d across 64 KiB.jpg') || [];
  const follows = across.slice(1).every((r, i) => r.startsWith(`bytes=${Number(/-(\d+)$/.exec(across[i])?.[1]) + 1}-`));
  check(across[0] === 'bytes=0-8191' && across.length > 1 && follows, `requests for the thumbnail across 64 KiB: ${across}`);
  await checks.close();
}

// A copy of the site whose images are a video, a picture, two files the server may not read
// and a link to nothing.
function buildLoadingSite(exampleDir, siteDir) {
  fs.cpSync(exampleDir, siteDir, { recursive: true });
  const images = path.join(siteDir, 'static', 'images');
  const from = path.join(exampleDir, 'static', 'images');
  fs.rmSync(images, { recursive: true });
  fs.mkdirSync(images);
  fs.copyFileSync(path.join(from, 'evening glow.webm'), path.join(images, 'evening glow.webm'));
  fs.copyFileSync(path.join(from, 'aurora.png'), path.join(images, 'open.png'));
  for (const name of ['locked.jpg', 'locked.png']) {
    fs.copyFileSync(path.join(from, 'aurora.png'), path.join(images, name));
    fs.chmodSync(path.join(images, name), 0);
  }
  fs.symlinkSync(path.join(siteDir, 'nowhere'), path.join(images, 'gone.png'));
}

// Tiles while their file is on its way show a placeholder, never a broken image; a file the
// server refuses says so.
async function testLoading(browser, shots) {
  const refused = ['/static/images/gone.png', '/static/images/locked.jpg', '/static/images/locked.png'];
  const page = await openPage(browser, { width: 1280, height: 800 }, refused);
  let letGo;
  const held = new Promise((resolve) => (letGo = resolve));
  await page.route((url) => url.pathname === '/static/images/evening%20glow.webm', async (route) => {
    await held;
    await route.continue().catch(() => {});
  });
  await visit(page, '/');
  const video = page.locator('#gallery .tile[data-kind="video"]');
  await video.waitFor();
  const before = await video.evaluate((t) => ({
    pictures: t.querySelectorAll('img').length,
    placeholder: t.querySelector('.placeholder') !== null,
    badge: t.querySelector('.badge')?.textContent,
  }));
  equal(before, { pictures: 0, placeholder: true, badge: 'Video' }, 'a video tile before its first frame');

  const paths = refused.map((p) => p.slice(1));
  const notes = await until(page, '#gallery', (grid, want) => {
    const tiles = want.map((p) => grid.querySelector(`.tile[data-path="${p}"]`));
    return tiles.every((t) => t?.dataset.kind === 'file') && tiles.map((t) => t.querySelector('.note').textContent);
  }, paths);
  equal(notes, ['The file is no longer there', 'The server may not read this file', 'The server may not read this file'],
    'notes of the files the server refused');
  const unfilled = await page.locator('#gallery img:not([src])').count();
  equal(unfilled, 0, 'pictures without a source in the gallery');
  await page.screenshot({ path: path.join(shots, 'loading.png') });

  // The tile focused while its file is on the way keeps the focus when its picture comes.
  await video.evaluate((t) => {
    t.focus();
    window.focusedTile = t;
  });
  letGo();
  const poster = await until(page, '#gallery .tile[data-kind="video"] img', (img) => img?.complete && img.naturalWidth > 0 && img.src.startsWith('blob:'));
  check(poster !== null, 'the video tile shows no first frame once its file came');
  check(await page.evaluate(() => document.activeElement === window.focusedTile && window.focusedTile.isConnected),
    'the focused video tile lost the focus when its first frame came');
  await page.close();
}

// Resolves once the page has not scrolled for a few frames: a key's glide is over.
function scrollSettled(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        let last = -1;
        let still = 0;
        const look = () => {
          still = window.scrollY === last ? still + 1 : 0;
          last = window.scrollY;
          if (still >= 5) resolve();
          else requestAnimationFrame(look);
        };
        look();
      }),
  );
}

// The big folder's filter and jump work on all its names, with no more than a window of tiles
// built; holding End moves the window on rather than growing it, and building above the window
// leaves the page still.
async function testFilterAndJump(browser, catalogue, shots) {
  const names = catalogue.ImageNames;
  const page = await openPage(browser, { width: 1280, height: 800 });
  await visit(page, '/');
  const builtAtMost = async (what) => {
    const count = await page.locator('.tile').count();
    check(count <= BUILT_AT_MOST, `${count} tiles built ${what}`);
  };

  // End reaches the real last entry at once, however little of the grid is built, and
  // focuses its tile.
  await page.keyboard.press('End');
  const last = await until(page, '#gallery', (grid) => {
    const p = grid.lastElementChild?.querySelector('.tile')?.dataset.path;
    return p && document.activeElement?.dataset.path === p && p;
  });
  equal(last, names[names.length - 1], 'the tile End reached');
  const run = await tilePaths(page);
  const from = names.indexOf(run[0]);
  equal(run, names.slice(from, from + run.length), 'tiles after End, against the catalogue');
  await builtAtMost('after End');

  await scrollSettled(page);
  const anchor = await page.evaluate(() => {
    const first = document.querySelector('#gallery .tile');
    first.scrollIntoView({ block: 'start' });
    return { path: first.dataset.path, top: first.getBoundingClientRect().top };
  });
  const moved = await until(page, '#gallery', (grid, a) => {
    if (grid.querySelector('.tile').dataset.path === a.path) return false;
    return grid.querySelector(`.tile[data-path="${a.path}"]`)?.getBoundingClientRect().top ?? 'gone';
  }, anchor);
  check(moved !== null, 'scrolling up built no tiles above');
  check(moved === null || Math.abs(moved - anchor.top) < 2, `tiles built above moved ${anchor.path} from ${anchor.top} to ${moved}`);

  await page.fill('#filter', '1234');
  const few = names.filter((n) => baseName(n).includes('1234'));
  await showsTiles(page, few, 'tiles of the filter "1234"');
  equal(await page.locator('.tile').count(), few.length, 'tiles in the page with the filter "1234"');
  equal(await page.locator('#count').textContent(), `${few.length} of ${MANY.toLocaleString('en')} match`, 'count with the filter "1234"');
  await page.locator('#gallery .tile').first().click();
  await page.keyboard.press('End');
  equal(await page.locator('#viewer-name').textContent(), baseName(few[few.length - 1]), 'viewer after End, filtered');
  equal(await page.locator('#viewer-position').textContent(), `${few.length} / ${few.length}`, 'viewer position after End, filtered');
  await page.keyboard.press('Escape');

  const landing = async (position, list, what) => {
    await page.fill('#jump-to', String(position));
    await page.press('#jump-to', 'Enter');
    const landed = await until(page, 'body', () => {
      const t = document.activeElement?.closest?.('.tile');
      if (!t) return false;
      const r = t.getBoundingClientRect();
      return { path: t.dataset.path, inView: r.top >= 0 && r.bottom <= innerHeight, centred: Math.abs((r.top + r.bottom) / 2 - innerHeight / 2) < r.height / 2 };
    });
    equal(landed, { path: list[position - 1], inView: true, centred: position > 8 }, what);
    await builtAtMost(what);
  };
  await page.fill('#filter', 'photo 1');
  const many = names.filter((n) => baseName(n).includes('photo 1'));
  await until(page, '#gallery', (grid, p) => grid.querySelector('.tile')?.dataset.path === p, many[0]);
  await landing(5000, many, 'jump to 5,000 of the filter "photo 1"');
  await page.fill('#filter', '');
  await until(page, '#gallery', (grid, p) => grid.querySelector('.tile')?.dataset.path === p, names[0]);
  await landing(15000, names, 'jump to 15,000');
  // Near the top of the page, the tiles built above the one jumped to must not push it away.
  await landing(61, names, 'jump to 61');
  await new Promise((resolve) => setTimeout(resolve, 300));
  const after = await page.evaluate(() => {
    const r = document.activeElement.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight;
  });
  check(after, 'the tile jumped to, 61, left the window as tiles were built above it');
  await landing(15000, names, 'jump to 15,000 again');
  await page.screenshot({ path: path.join(shots, 'jump.png') });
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
    ['gallery', () => testGallery(browser, catalogue, siteDir, shots)],
    ['media', () => testMedia(browser, shots)],
    ['folders', () => testFolders(browser, catalogue, shots)],
    ['ASCII-art page', () => testAscii(browser, catalogue, siteDir, shots)],
  ]);
  await stop();

  await runParts([['camera photos', async () => {
    const photosDir = path.join(work, 'photos');
    const photoBytes = await buildPhotoSite(browser, exampleDir, photosDir);
    stop = await startServer(path.resolve(binary), photosDir);
    await testPhotos(browser, photoBytes, shots);
  }]]);
  await stop();

  await runParts([['media formats', () => testMediaFormats({ browser, binary: path.resolve(binary), exampleDir, work, shots, startServer, openPage, visit, check, equal, until, runParts })]]);

  // Root reads any file, so there the server runs as nobody, from a copy it may run, for the
  // locked files to be refused.
  const loadingDir = path.join(work, 'loading');
  buildLoadingSite(exampleDir, loadingDir);
  let server = path.resolve(binary);
  if (ROOT) {
    fs.chmodSync(work, 0o755);
    server = path.join(work, 'vitrine');
    fs.copyFileSync(binary, server);
    fs.chmodSync(server, 0o755);
  }
  stop = await startServer(server, loadingDir, ROOT ? { uid: 65534, gid: 65534 } : {});
  await runParts([['tiles while loading', () => testLoading(browser, shots)]]);
  await stop();

  const manyDir = path.join(work, 'many');
  const siteName = 'Holiday Pictures';
  buildManySite(exampleDir, manyDir, siteName);
  stop = await startServer(path.resolve(binary), manyDir);
  const many = await catalogueOf();
  equal(many.ImageNames.length, MANY, 'entries of the big folder in the catalogue');
  await runParts([
    ['big folder', () => testMany(browser, many, siteName, shots)],
    ['filter and jump', () => testFilterAndJump(browser, many, shots)],
  ]);
  await stop();
  await runParts([['navigation', () => testNav({ browser, binary: path.resolve(binary), exampleDir, work, shots, origin: ORIGIN, startServer, openPage, visit, until, check, equal })]]);
}

main().then(() => finish(), finish);
