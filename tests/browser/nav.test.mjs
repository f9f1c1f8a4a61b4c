// Moving about the gallery, run by site.test.mjs with its helpers: Back closes a viewer opened
// from the grid (and a cold link keeps the browser's own Back), a tile's first read is 8 KiB,
// Escape after stepping far returns to the photo's tile, End reaches the real last photo of a
// folder of thousands, a folder downloads as a ZIP that unzips to the same bytes, and the
// viewer's key hint stays in the window.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const MANY = 3000;

// A camera-like photo (big enough that its thumbnail is a small part of it), its thumbnail, and
// a tiny picture, as JPEG bytes.
async function pictures(browser) {
  const page = await browser.newPage();
  const encoded = await page.evaluate(async () => {
    const draw = (width, height, grain) => {
      const canvas = new OffscreenCanvas(width, height);
      const g = canvas.getContext('2d');
      const image = g.createImageData(width, height);
      let x = 7;
      for (let i = 0; i < image.data.length; i += 4) {
        x = (Math.imul(x, 1103515245) + 12345) >>> 0;
        const n = (x >>> 24) % grain;
        image.data.set([(i / 4) % width / width * 255 + n, 120 + n, 200 - n, 255], i);
      }
      g.putImageData(image, 0, 0);
      return canvas;
    };
    const bytes = async (canvas, quality) => {
      const data = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg', quality })).arrayBuffer());
      return Array.from(data);
    };
    return { photo: await bytes(draw(1200, 900, 64), 0.9), thumb: await bytes(draw(160, 120, 8), 0.8), tiny: await bytes(draw(32, 24, 8), 0.8) };
  });
  await page.close();
  return Object.fromEntries(Object.entries(encoded).map(([k, v]) => [k, Buffer.from(v)]));
}

// The site: three camera photos, a folder of three files of different kinds, and a folder of
// MANY copies of one tiny JPEG.
async function buildSite(browser, exampleDir, siteDir) {
  fs.cpSync(exampleDir, siteDir, { recursive: true });
  const images = path.join(siteDir, 'static', 'images');
  fs.rmSync(images, { recursive: true });
  fs.mkdirSync(images);
  const made = await pictures(browser);
  const photo = path.join(images, 'camera 1.jpg');
  const thumb = path.join(siteDir, 'thumb.jpg');
  fs.writeFileSync(photo, made.photo);
  fs.writeFileSync(thumb, made.thumb);
  execFileSync('exiftool', ['-q', '-overwrite_original', `-ThumbnailImage<=${thumb}`, '-DateTimeOriginal=2024:05:01 10:00:00', photo]);
  for (const n of [2, 3]) fs.copyFileSync(photo, path.join(images, `camera ${n}.jpg`));
  const trio = path.join(images, 'trio');
  fs.mkdirSync(trio);
  fs.copyFileSync(photo, path.join(trio, 'a photo.jpg'));
  fs.copyFileSync(path.join(exampleDir, 'static', 'images', 'aurora.png'), path.join(trio, 'b aurora.png'));
  fs.writeFileSync(path.join(trio, 'c notes.txt'), 'Notes on the trip.\n');
  const many = path.join(images, 'many');
  fs.mkdirSync(many);
  fs.writeFileSync(path.join(many, 'p 0001.jpg'), made.tiny);
  for (let i = 2; i <= MANY; i++) fs.linkSync(path.join(many, 'p 0001.jpg'), path.join(many, `p ${String(i).padStart(4, '0')}.jpg`));
  return { trio: ['a photo.jpg', 'b aurora.png', 'c notes.txt'].map((n) => path.join(trio, n)) };
}

// The path of the focused tile, once it is in view and the viewer closed.
function focusedInView(page, t) {
  return t.until(page, 'body', () => {
    const tile = document.activeElement;
    if (!tile?.classList.contains('tile') || document.getElementById('viewer').open) return false;
    const r = tile.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight && tile.dataset.path;
  });
}

async function testBack(browser, t) {
  const page = await t.openPage(browser, { width: 1280, height: 800 });
  await t.visit(page, '/');
  const tiles = page.locator('#gallery .tile[data-kind="image"]');
  const viewerOpen = () => page.locator('#viewer').evaluate((d) => d.open);
  // Plainly, after a step, and reopened while the Back of the last close is on its way.
  for (const [round, how] of ['plain', 'step', 'reopen', 'plain', 'reopen', 'step', 'plain'].entries()) {
    await tiles.nth(round % 3).click();
    if (how === 'step') await page.keyboard.press('ArrowRight');
    if (how === 'reopen') {
      await page.keyboard.press('Escape');
      await tiles.nth((round + 1) % 3).click();
    }
    await page.goBack();
    const left = await t.until(page, '#viewer', (d) => !d.open && location.hash === '' && document.body.dataset.ready === 'true');
    t.check(left, `Back from the viewer (${how}, round ${round + 1}): at ${page.url()}, viewer ${await viewerOpen().catch(() => 'gone')}`);
    if (!page.url().startsWith(t.origin)) break;
  }
  await page.close();

  // A folder opened from its link: after Back has closed a photo, the page's Back goes up to
  // the gallery rather than out of the site.
  const folder = await t.openPage(browser, { width: 1280, height: 800 });
  await t.visit(folder, '/#/static/images/trio/');
  await folder.locator('#gallery .tile[data-kind="image"]').first().click();
  await folder.goBack();
  await t.until(folder, '#viewer', (d) => !d.open && location.hash === '#/static/images/trio/');
  await folder.locator('#back').click();
  const up = await t.until(folder, '#crumbs', (c) => c.hidden && document.body.dataset.ready === 'true' && location.href);
  t.equal(up, `${t.origin}/#`, "the page's Back in a folder opened from its link, after a photo");
  await folder.close();

  // A link shared to someone: Back is the browser's own, to where they came from.
  const cold = await t.openPage(browser, { width: 1280, height: 800 });
  await t.visit(cold, '/#/static/images/camera%202.jpg');
  t.check(await t.until(cold, '#viewer', (d) => d.open), 'the shared link did not open the viewer');
  await cold.goBack();
  t.equal(cold.url(), 'about:blank', 'Back from a shared link');
  await cold.close();
}

// Each tile reads the first 8 KiB of its photo and shows the thumbnail found there; a folder's
// tile shows its first photo's.
async function testTileReads(browser, t) {
  const asked = new Map();
  const page = await t.openPage(browser, { width: 1280, height: 800 });
  page.on('request', (r) => {
    const name = decodeURIComponent(new URL(r.url()).pathname);
    if (/^\/static\/images\/camera \d\.jpg$/.test(name)) asked.set(name, [...(asked.get(name) || []), r.headers().range]);
  });
  await t.visit(page, '/');
  const shown = await t.until(page, '#gallery', (grid) => {
    const pictures = [...grid.querySelectorAll('.tile[data-path^="static/images/camera"] img')];
    return pictures.length === 3 && pictures.every((img) => img.complete && img.src.startsWith('blob:')) && pictures.map((img) => img.naturalWidth);
  });
  t.equal(shown, [160, 160, 160], 'the camera photos\' tiles, from their thumbnails');
  for (const n of [1, 2, 3]) t.equal(asked.get(`/static/images/camera ${n}.jpg`), ['bytes=0-8191'], `requests for camera ${n}.jpg`);
  // A folder's tile has the thumbnail of its first photo as its cover.
  const cover = await t.until(page, '#gallery', (grid) => {
    const img = grid.querySelector('.tile[data-path="static/images/trio"] img');
    return img?.complete && img.src.startsWith('blob:') && img.naturalWidth;
  });
  t.equal(cover, 160, 'the cover of the folder trio');
  await page.close();
}

// Stepping far in a folder of thousands, then Escape: the grid is at the photo shown, its tile
// focused. End and Home on the grid reach the real last and first photo.
async function testMany(browser, t) {
  const page = await t.openPage(browser, { width: 1280, height: 800 });
  await t.visit(page, '/#/static/images/many/');
  const name = (i) => `static/images/many/p ${String(i).padStart(4, '0')}.jpg`;
  await page.locator(`#gallery .tile[data-path="${name(1)}"]`).click();
  const steps = 200;
  for (let i = 0; i < steps; i++) await page.keyboard.press('ArrowRight');
  t.equal(await page.locator('#viewer-position').textContent(), `${steps + 1} / ${MANY}`, 'the viewer after stepping');
  await page.keyboard.press('Escape');
  t.equal(await focusedInView(page, t), name(steps + 1), 'the tile in view and focused after Escape');

  await page.keyboard.press('End');
  t.equal(await focusedInView(page, t), name(MANY), 'the tile End reached');
  await page.keyboard.press('Home');
  t.equal(await focusedInView(page, t), name(1), 'the tile Home reached');
  await page.close();
}

// "Download folder" makes a ZIP of the folder shown, loading the writer only then, and saves it
// both ways: into a file picked through File System Access (here a stand-in that keeps what is
// written), and as a download fed by the service worker where there is no such picker.
async function testZip(browser, t, site) {
  const ways = {
    'File System Access': () => {
      window.savedZip = [];
      window.showSaveFilePicker = async ({ suggestedName }) => ({
        createWritable: async () => new WritableStream({
          write: (chunk) => window.savedZip.push(Array.from(chunk)),
          close: () => (window.savedName = suggestedName),
        }),
      });
    },
    'service worker': () => delete window.showSaveFilePicker,
  };
  for (const [way, prepare] of Object.entries(ways)) {
    const page = await t.openPage(browser, { width: 1280, height: 800 });
    await page.addInitScript(prepare);
    await t.visit(page, '/#/static/images/trio/');
    const early = await page.evaluate(() => performance.getEntriesByType('resource').some((r) => r.name.includes('/static/lib/')));
    t.check(!early, `${way}: the ZIP writer was loaded before a download began`);
    const downloaded = way === 'service worker' ? page.waitForEvent('download') : null;
    await page.locator('#zip-folder').click();
    const said = await t.until(page, '#zip-said', (s) => /^(Saved|Could not)/.test(s.textContent) && s.textContent);
    t.check(said?.startsWith('Saved trio.zip: 3 files'), `${way}: the folder's ZIP: ${said}`);
    const file = path.join(t.work, `trio ${way}.zip`);
    if (downloaded) {
      const download = await downloaded;
      t.equal(download.suggestedFilename(), 'trio.zip', `${way}: the download's name`);
      await download.saveAs(file);
    } else {
      const [name, bytes] = await page.evaluate(() => [window.savedName, window.savedZip]);
      t.equal(name, 'trio.zip', `${way}: the file's name`);
      fs.writeFileSync(file, Buffer.concat(bytes.map((b) => Buffer.from(b))));
    }
    const out = path.join(t.work, `unzipped ${way}`);
    try {
      execFileSync('unzip', ['-q', '-d', out, file], { stdio: 'pipe' });
      const got = fs.readdirSync(out).sort();
      t.equal(got, site.trio.map((f) => path.basename(f)), `${way}: the files in the ZIP`);
      for (const f of site.trio) {
        const name = path.basename(f);
        t.check(got.includes(name) && fs.readFileSync(path.join(out, name)).equals(fs.readFileSync(f)), `${way}: ${name} unzipped differs from the file`);
      }
    } catch (error) {
      t.check(false, `${way}: unzip failed: ${String(error.message).split('\n')[0]}`);
    }
    await page.close();
  }
}

// What is written under the photo, the key hint last, stays inside the window at any size.
async function testHint(browser, t) {
  for (const [width, height] of [[1440, 900], [1024, 600], [700, 500]]) {
    const page = await t.openPage(browser, { width, height });
    await t.visit(page, '/#/static/images/camera%201.jpg');
    const hint = await t.until(page, '#viewer', (d) => {
      const img = document.getElementById('viewer-image');
      const r = d.querySelector('.hint').getBoundingClientRect();
      return d.open && img.complete && !img.classList.contains('preview') && r.height > 0 && r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
    });
    const where = await page.locator('#viewer .hint').evaluate((h) => JSON.stringify(h.getBoundingClientRect()));
    t.check(hint, `the key hint is not inside a ${width}x${height} window: ${where}`);
    await page.close();
  }
}

// Reads of tiles scrolled past are cancelled: with the server slow to answer, End takes the grid
// away from the first tiles, whose reads are then aborted, and the tiles at the end are read.
async function testCancel(browser, t) {
  const page = await t.openPage(browser, { width: 1280, height: 800 });
  const aborted = new Set();
  page.on('requestfailed', (r) => r.failure()?.errorText === 'net::ERR_ABORTED' && aborted.add(decodeURIComponent(new URL(r.url()).pathname)));
  const asked = new Set();
  await page.route(/\/static\/images\/many\/.+\.jpg$/, async (route) => {
    asked.add(decodeURIComponent(new URL(route.request().url()).pathname));
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await route.continue().catch(() => {});
  });
  await t.visit(page, '/#/static/images/many/');
  await t.until(page, 'body', () => document.querySelectorAll('#gallery .tile').length > 0);
  while (asked.size < 4) await new Promise((resolve) => setTimeout(resolve, 50));
  const first = [...asked];
  await page.locator('#gallery .tile').first().focus();
  await page.keyboard.press('End');
  const lastShown = await t.until(page, '#gallery', (grid) => grid.lastElementChild?.querySelector('img')?.naturalWidth);
  t.check(lastShown > 0, 'the last tile shows no picture after End');
  t.equal(first.filter((f) => aborted.has(f)), first, 'reads aborted once their tiles were left behind');
  await page.close();
}

export async function testNav(t) {
  const siteDir = path.join(t.work, 'nav');
  const site = await buildSite(t.browser, t.exampleDir, siteDir);
  const stop = await t.startServer(t.binary, siteDir);
  for (const [name, run] of [
    ['Back', () => testBack(t.browser, t)],
    ['tile reads', () => testTileReads(t.browser, t)],
    ['thousands of photos', () => testMany(t.browser, t)],
    ['reads let go', () => testCancel(t.browser, t)],
    ['folder as a ZIP', () => testZip(t.browser, t, site)],
    ['key hint', () => testHint(t.browser, t)],
  ]) {
    try {
      await run();
    } catch (error) {
      t.check(false, `${name} stopped: ${String(error.message).split('\n')[0]}`);
    }
  }
  await stop();
  return site;
}
