// The gallery on slow 4G (1.6 Mbit/s, 150 ms) in a phone's window (390 x 844, touch), on a first
// visit: when the first tile shows a picture and when the whole first screen does, in a folder of
// phone HEICs and in one of camera JPEGs (3000 x 2000, Exif thumbnail, MPF preview), and how long
// the viewer takes to show a picture of at least 1,280 px of each after a tap. Run by bench/gallery-4g.sh.
//   node bench/gallery-4g.mjs VITRINE_BINARY EXAMPLE_DIR WORK_DIR [RUNS]
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';
import { buildMediaSite } from '../tests/browser/media.test.mjs';

const [binary, exampleDir, work, runs = '3'] = process.argv.slice(2);
const PHOTOS = 30;
const ORIGIN = 'http://127.0.0.1:8080';

function site(name, from) {
  const dir = path.join(work, name);
  fs.cpSync(path.join(work, 'media'), dir, { recursive: true });
  const images = path.join(dir, 'static', 'images');
  const source = fs.readFileSync(path.join(images, from));
  fs.rmSync(images, { recursive: true });
  fs.mkdirSync(images);
  const ext = path.extname(from);
  for (let i = 1; i <= PHOTOS; i++) fs.writeFileSync(path.join(images, `photo ${String(i).padStart(2, '0')}${ext}`), source);
  return dir;
}

async function serve(dir) {
  const server = spawn(path.resolve(binary), [], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  await new Promise((resolve, reject) => {
    server.stdout.on('data', (d) => String(d).includes('Now running server!') && resolve());
    server.once('exit', reject);
  });
  return () => new Promise((resolve) => (server.once('exit', resolve), server.kill('SIGTERM')));
}

// A first visit, or with again a second one, the browser's cache holding what the first fetched
// (the decoder's files; the server says nothing of freshness, so they are revalidated).
async function measure(browser, again = false) {
  const page = await browser.newPage({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  if (again) {
    await page.goto(`${ORIGIN}/`);
    await page.waitForFunction(() => [...document.querySelectorAll('#gallery .tile img')].some((img) => img.complete && img.naturalWidth), null, { timeout: 120_000 });
  }
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 1.6e6 / 8 });
  await page.addInitScript(() => {
    document.addEventListener('load', (e) => e.target instanceof HTMLImageElement && (e.target.dataset.shownAt = performance.now()), true);
    document.addEventListener('click', (e) => (window.tappedAt = e.timeStamp), true);
  });
  await page.goto(`${ORIGIN}/`);
  const screen = await page.waitForFunction(() => {
    const tiles = [...document.querySelectorAll('#gallery .tile')].filter((t) => t.getBoundingClientRect().top < innerHeight);
    const times = tiles.map((t) => t.querySelector('img')?.dataset.shownAt).filter(Boolean).map(Number);
    return tiles.length && times.length === tiles.length && { first: Math.min(...times), all: Math.max(...times), tiles: tiles.length };
  }, null, { timeout: 120_000, polling: 100 }).then((h) => h.jsonValue());
  const bytes = await page.evaluate(() => performance.getEntriesByType('resource').reduce((n, r) => n + r.transferSize, 0));
  await page.locator('#gallery .tile').first().click();
  const viewer = await page.waitForFunction(() => {
    const img = document.getElementById('viewer-image');
    return !img.hidden && img.complete && Math.max(img.naturalWidth, img.naturalHeight) >= 1280 && { at: performance.now() - window.tappedAt, width: Math.max(img.naturalWidth, img.naturalHeight) };
  }, null, { timeout: 120_000, polling: 'raf' }).then((h) => h.jsonValue());
  await page.close();
  return { ...screen, kB: Math.round(bytes / 1000), viewer: Math.round(viewer.at), side: viewer.width };
}

fs.mkdirSync(work, { recursive: true });
buildMediaSite(exampleDir, path.join(work, 'media'));
const browser = await chromium.launch({ executablePath: execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim(), args: ['--headless', '--disable-gpu', '--disable-quic', '--disable-background-networking'] });
for (const [name, file] of [['iphone', 'b phone.heic'], ['camera', 'e camera.jpg']]) {
  const stop = await serve(site(name, file));
  for (let r = 0; r < 2 * Number(runs); r++) {
    const again = r >= Number(runs);
    const m = await measure(browser, again);
    console.log(`${name}${again ? ', again' : ''}: first tile ${Math.round(m.first)} ms, first screen (${m.tiles} tiles) ${Math.round(m.all)} ms, ` +
      `${m.kB} kB read by the page; viewer ${m.viewer} ms (${m.side} px)`);
  }
  await stop();
}
await browser.close();
