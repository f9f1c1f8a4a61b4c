// The gallery on the media phones and cameras write: a HEIC (with an Exif date and a thumbnail
// item) shown from its thumbnail in the tile and decoded in the viewer, sorted by its date; a Live
// Photo pair as one tile; a JPEG carrying a large preview in its MPF block, shown first in the
// viewer on a slow link, the original fetched only when asked. Called by site.test.mjs with its
// helpers: testMediaFormats({ browser, binary, exampleDir, work, shots, ...helpers }).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

// Slow 4G, as phone profiles have it.
const SLOW_BITS = 1.6e6;
const SLOW_LATENCY_MS = 150;
const PREVIEW_MS = 3000;

// A noisy gradient as a PNG: noise keeps the encoded sizes near a camera's.
function png(width, height, seed, noise = 48) {
  const row = width * 3 + 1;
  const raw = Buffer.alloc(row * height);
  let x = seed;
  for (let y = 0; y < height; y++) {
    for (let i = 0; i < width; i++) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      const n = (x >>> 25) % noise;
      const o = y * row + 1 + i * 3;
      raw[o] = ((i * 200) / width + n) & 255;
      raw[o + 1] = ((y * 200) / height + n) & 255;
      raw[o + 2] = (seed * 40 + n) & 255;
    }
  }
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = table[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(raw, { level: 1 })), chunk('IEND', Buffer.alloc(0))]);
}

// The MPF block (APP2 "MPF\0") cameras write after the Exif one: a TIFF structure whose MP
// entries give the primary image (at 0) and a large preview appended after it, the preview's
// offset counted from the block's TIFF header.
function withMpfPreview(primary, preview) {
  const entries = 2;
  const ifdAt = 8;
  const ifdSize = 2 + 12 * 3 + 4;
  const tiffSize = ifdAt + ifdSize + 16 * entries;
  const segment = Buffer.alloc(4 + 4 + tiffSize);
  segment.writeUInt16BE(0xffe2, 0);
  segment.writeUInt16BE(segment.length - 2, 2);
  segment.write('MPF\0', 4, 'latin1');
  const t = 8;
  segment.write('MM', t, 'latin1');
  segment.writeUInt16BE(42, t + 2);
  segment.writeUInt32BE(ifdAt, t + 4);
  segment.writeUInt16BE(3, t + ifdAt);
  const tag = (i, id, type, count, value) => {
    const e = t + ifdAt + 2 + 12 * i;
    segment.writeUInt16BE(id, e);
    segment.writeUInt16BE(type, e + 2);
    segment.writeUInt32BE(count, e + 4);
    if (typeof value === 'string') segment.write(value, e + 8, 'latin1');
    else segment.writeUInt32BE(value, e + 8);
  };
  tag(0, 0xb000, 7, 4, '0100');
  tag(1, 0xb001, 4, 1, entries);
  tag(2, 0xb002, 7, 16 * entries, ifdAt + ifdSize);
  // Inserted after SOI and the Exif segment: the primary's size grows by the segment's.
  const exifEnd = 4 + primary.readUInt16BE(4);
  const primarySize = primary.length + segment.length;
  const entry = (i, attribute, size, offset) => {
    const e = t + ifdAt + ifdSize + 16 * i;
    segment.writeUInt32BE(attribute, e);
    segment.writeUInt32BE(size, e + 4);
    segment.writeUInt32BE(offset, e + 8);
  };
  entry(0, 0x20030000, primarySize, 0);
  entry(1, 0x00010002, preview.length, primarySize - (exifEnd + t));
  return Buffer.concat([primary.subarray(0, exifEnd), segment, primary.subarray(exifEnd), preview]);
}

// A HEIC turned as a phone held upright stores it: irot (a quarter turn) and imir added to the
// primary image and its thumbnail, the meta box rebuilt and the item offsets after it moved.
function turned(heic) {
  const children = (bytes, start, end) => {
    const list = [];
    for (let at = start; at < end; at += bytes.readUInt32BE(at)) list.push(bytes.subarray(at, at + bytes.readUInt32BE(at)));
    return list;
  };
  const box = (type, ...parts) => {
    const body = Buffer.concat(parts);
    const head = Buffer.alloc(8);
    head.writeUInt32BE(8 + body.length, 0);
    head.write(type, 4, 'latin1');
    return Buffer.concat([head, body]);
  };
  const type = (b) => b.toString('latin1', 4, 8);
  const top = children(heic, 0, heic.length);
  const meta = top.find((b) => type(b) === 'meta');
  const parts = children(meta, 12, meta.length).map((b) => {
    if (type(b) !== 'iprp') return b;
    const [ipco, ipma] = children(b, 8, b.length);
    const count = children(ipco, 8, ipco.length).length;
    const props = box('ipco', ipco.subarray(8), box('irot', Buffer.from([1])), box('imir', Buffer.from([0])));
    // ipma version 0, one-byte associations: items 1 and 2 gain both, as essential.
    const entries = [];
    let at = 16;
    for (let i = 0; i < ipma.readUInt32BE(12); i++) {
      const n = ipma[at + 2];
      const item = ipma.subarray(at, at + 3 + n);
      entries.push(Buffer.concat([item.subarray(0, 2), Buffer.from([n + 2]), item.subarray(3), Buffer.from([0x80 | (count + 1), 0x80 | (count + 2)])]));
      at += 3 + n;
    }
    return box('iprp', props, box('ipma', ipma.subarray(8, 16), ...entries));
  });
  const grown = parts.reduce((n, b) => n + b.length, 12) - meta.length;
  for (const b of parts) {
    if (type(b) !== 'iloc') continue;
    // Version 0 or 1, four-byte offsets and lengths, a four-byte base offset or none, as
    // heif-enc and exiftool write it: the base moves where there is one, else each extent.
    const base = b[13] >> 4;
    let at = 16;
    for (let i = 0; i < b.readUInt16BE(14); i++) {
      at += b[8] === 1 ? 6 : 4;
      if (base) b.writeUInt32BE(b.readUInt32BE(at) + grown, at);
      at += base;
      const extents = b.readUInt16BE(at);
      at += 2;
      for (let e = 0; e < extents; e++, at += 8) if (!base) b.writeUInt32BE(b.readUInt32BE(at) + grown, at);
    }
  }
  return Buffer.concat(top.map((b) => (b === meta ? box('meta', meta.subarray(8, 12), ...parts) : b)));
}

function mp4Box(type, ...parts) {
  const body = Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));
  const head = Buffer.alloc(8);
  head.writeUInt32BE(8 + body.length, 0);
  head.write(type, 4, 'latin1');
  return Buffer.concat([head, body]);
}

function u32(...values) {
  const b = Buffer.alloc(4 * values.length);
  values.forEach((v, i) => b.writeUInt32BE(v, 4 * i));
  return b;
}

// An HEVC video as a phone held upright records it (the index after the data, the frames as the
// sensor sees them and a quarter turn clockwise in the track's matrix): one key frame, taken from
// a HEIC's primary image (its hvcC set-up and coded data), which is what HEVC frames are.
function hevcMov(heic) {
  const children = (start, end) => {
    const list = [];
    for (let at = start; at < end; at += heic.readUInt32BE(at)) list.push({ type: heic.toString('latin1', at + 4, at + 8), at, end: at + heic.readUInt32BE(at) });
    return list;
  };
  const meta = children(0, heic.length).find((b) => b.type === 'meta');
  const inMeta = children(meta.at + 12, meta.end);
  const iprp = inMeta.find((b) => b.type === 'iprp');
  const ipco = children(iprp.at + 8, iprp.end).find((b) => b.type === 'ipco');
  const config = children(ipco.at + 8, ipco.end).find((b) => b.type === 'hvcC');
  const ispe = children(ipco.at + 8, ipco.end).find((b) => b.type === 'ispe');
  const [width, height] = [heic.readUInt32BE(ispe.at + 12), heic.readUInt32BE(ispe.at + 16)];
  // heif-enc's iloc: version 0, four-byte offsets, lengths and base; item 1 first, one extent.
  const iloc = inMeta.find((b) => b.type === 'iloc');
  const base = heic[iloc.at + 13] >> 4;
  const item = iloc.at + 16;
  const offset = (base ? heic.readUInt32BE(item + 4) : 0) + heic.readUInt32BE(item + 6 + base);
  const frame = heic.subarray(offset, offset + heic.readUInt32BE(item + 10 + base));
  const matrix = u32(0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000);
  const turned = u32(0, 0x10000, 0, -0x10000 >>> 0, 0, 0, height << 16, 0, 0x40000000);
  const ftyp = mp4Box('ftyp', 'qt  ', u32(0), 'qt  ');
  const mdat = mp4Box('mdat', frame);
  const entry = mp4Box('hvc1', Buffer.alloc(6), [0, 1], Buffer.alloc(16), [width >> 8, width & 255, height >> 8, height & 255],
    u32(0x480000, 0x480000, 0), [0, 1], Buffer.alloc(32), [0, 24, 255, 255], heic.subarray(config.at, config.end));
  const stbl = mp4Box('stbl',
    mp4Box('stsd', u32(0, 1), entry), mp4Box('stts', u32(0, 1, 1, 600)), mp4Box('stsc', u32(0, 1, 1, 1, 1)),
    mp4Box('stsz', u32(0, 0, 1, frame.length)), mp4Box('stco', u32(0, 1, ftyp.length + 8)));
  const minf = mp4Box('minf', mp4Box('vmhd', u32(1, 0, 0)), mp4Box('dinf', mp4Box('dref', u32(0, 1), mp4Box('url ', u32(1)))), stbl);
  const mdia = mp4Box('mdia', mp4Box('mdhd', u32(0, 0, 0, 600, 600), [0x55, 0xc4, 0, 0]),
    mp4Box('hdlr', u32(0, 0), 'vide', Buffer.alloc(12), [0]), minf);
  const tkhd = mp4Box('tkhd', u32(3, 0, 0, 1, 0, 600, 0, 0, 0, 0), turned, u32(width << 16, height << 16));
  const mvhd = mp4Box('mvhd', u32(0, 0, 0, 600, 600, 0x10000), [1, 0], Buffer.alloc(10), matrix, Buffer.alloc(24), u32(2));
  return Buffer.concat([ftyp, mdat, mp4Box('moov', mvhd, mp4Box('trak', tkhd, mdia))]);
}

function tool(name, ...args) {
  return execFileSync(name, args, { stdio: ['ignore', 'pipe', 'pipe'] });
}

// The fixtures, made fresh: a HEIC (heif-enc, with a thumbnail item; exiftool adds its Exif
// item), JPEGs converted from HEICs by heif-convert and dated by exiftool, a Live Photo pair and
// an MPF JPEG.
export function buildMediaSite(exampleDir, siteDir) {
  fs.cpSync(exampleDir, siteDir, { recursive: true });
  const images = path.join(siteDir, 'static', 'images');
  fs.rmSync(images, { recursive: true });
  fs.mkdirSync(images);
  const made = path.join(siteDir, 'made');
  fs.mkdirSync(made);
  const heic = (name, width, height, seed, options = [], noise = 48) => {
    const source = path.join(made, `${name}.png`);
    fs.writeFileSync(source, png(width, height, seed, noise));
    const out = path.join(made, `${name}.heic`);
    tool('heif-enc', '-q', '50', ...options, '-o', out, source);
    return out;
  };
  const jpeg = (name, from) => {
    const out = path.join(made, `${name}.jpg`);
    tool('heif-convert', '-q', '92', from, out);
    return out;
  };
  const exif = (file, ...args) => tool('exiftool', '-q', '-overwrite_original', ...args, file);

  const phone = heic('phone', 1600, 1200, 3, ['-t', '240']);
  exif(phone, '-DateTimeOriginal=2019:06:01 12:00:00', '-Make=Apple', '-Model=iPhone 12',
    '-GPSLatitude=48.8584', '-GPSLatitudeRef=N', '-GPSLongitude=2.2945', '-GPSLongitudeRef=E');
  fs.copyFileSync(phone, path.join(images, 'b phone.heic'));
  fs.writeFileSync(path.join(images, 'f upright.heic'), turned(fs.readFileSync(phone)));

  // Phones' and cameras' JPEGs carry a thumbnail in their Exif block.
  const thumb = jpeg('thumb', heic('thumb', 160, 106, 7, [], 8));
  const olderHeic = heic('older', 640, 480, 5);
  const older = jpeg('older', olderHeic);
  fs.writeFileSync(path.join(images, 'g clip.mov'), hevcMov(fs.readFileSync(olderHeic)));
  exif(older, '-DateTimeOriginal=2018:01:01 09:00:00', `-ThumbnailImage<=${thumb}`);
  fs.copyFileSync(older, path.join(images, 'c older.jpg'));
  // Its Exif block (thumbnail and date) whole, and no picture after it.
  const olderBytes = fs.readFileSync(older);
  const exifAt = olderBytes.indexOf('Exif\0\0') - 4;
  const exifEnd = exifAt + 2 + olderBytes.readUInt16BE(exifAt + 2);
  fs.writeFileSync(path.join(images, 'h broken.jpg'), Buffer.concat([olderBytes.subarray(0, exifEnd), Buffer.alloc(100 * 1024, 0x55)]));
  const newer = jpeg('newer', heic('newer', 640, 480, 6));
  exif(newer, '-DateTimeOriginal=2021:03:01 09:00:00', `-ThumbnailImage<=${thumb}`);
  fs.copyFileSync(newer, path.join(images, 'a newer.jpg'));

  // A Live Photo: the still and its motion, named alike as the phone names them.
  fs.copyFileSync(newer, path.join(images, 'd live.jpg'));
  fs.copyFileSync(path.join(exampleDir, 'static', 'images', 'tide pool.mp4'), path.join(images, 'd live.MOV'));

  const camera = jpeg('camera', heic('camera', 3000, 2000, 7));
  exif(camera, '-DateTimeOriginal=2020:01:01 09:00:00', '-Make=Vitrine', '-Model=Test camera', `-ThumbnailImage<=${thumb}`);
  const preview = jpeg('preview', heic('preview', 1500, 1000, 7, [], 6));
  fs.writeFileSync(path.join(images, 'e camera.jpg'), withMpfPreview(fs.readFileSync(camera), fs.readFileSync(preview)));
  return {
    heicSize: fs.statSync(phone).size,
    cameraSize: fs.statSync(path.join(images, 'e camera.jpg')).size,
  };
}

// What the page fetched of a file: bytes received and the ranges asked.
function meterFiles(page) {
  const got = new Map();
  page.on('requestfinished', async (r) => {
    const name = decodeURIComponent(new URL(r.url()).pathname).replace(/^.*\//, '');
    const sizes = await r.sizes().catch(() => ({ responseBodySize: 0 }));
    const seen = got.get(name) || { bytes: 0, ranges: [] };
    seen.bytes += sizes.responseBodySize;
    seen.ranges.push(r.headers().range || 'whole');
    got.set(name, seen);
  });
  return got;
}

async function slow4g(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: SLOW_LATENCY_MS,
    downloadThroughput: SLOW_BITS / 8,
    uploadThroughput: SLOW_BITS / 8,
  });
  return { free: () => cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 }) };
}

async function testHeic(t, sizes) {
  const { browser, openPage, visit, check, equal, until, shots } = t;
  const page = await openPage(browser, { width: 1280, height: 800 });
  const got = meterFiles(page);
  await visit(page, '/');
  const tile = await until(page, '#gallery', (grid) => {
    const img = grid.querySelector('.tile[data-path="static/images/b phone.heic"] img');
    return img?.complete && img.naturalWidth > 0 && img.src.startsWith('blob:') && [img.naturalWidth, img.naturalHeight];
  });
  equal(tile, [240, 180], 'the HEIC tile, from its thumbnail item');
  const read = got.get('b phone.heic');
  console.log(`  HEIC tile: ${read?.bytes} bytes read of ${sizes.heicSize}, in ${read?.ranges.length} ranges`);
  check(read && read.bytes < sizes.heicSize / 4 && read.ranges.every((r) => r.startsWith('bytes=')),
    `the HEIC tile read ${read?.bytes} bytes (${read?.ranges}) of ${sizes.heicSize}`);
  await page.screenshot({ path: path.join(shots, 'heic-tiles.png') });
  equal(['libheif.js.gz', 'libheif.wasm.gz', 'libheif.js', 'libheif.wasm'].map((n) => got.has(n)), [true, true, false, false],
    'the decoder\'s files fetched: the compressed copies alone');

  await page.locator('#gallery .tile[data-path="static/images/b phone.heic"]').click();
  const decoded = await until(page, '#viewer-image', (img) => img.complete && !img.classList.contains('preview') && img.naturalWidth);
  equal(decoded, 1600, 'the HEIC viewer, decoded');
  equal(await until(page, '#viewer-exif', (p) => p.textContent), 'Jun 1, 2019, 12:00 PM · Apple iPhone 12 · 48.8584° N, 2.2945° E', 'the HEIC\'s Exif line');
  await page.screenshot({ path: path.join(shots, 'heic-viewer.png') });
  await page.keyboard.press('Escape');

  // An HEVC video, which Chromium does not play: the tile says so over its first frame, decoded
  // like a HEIC's image, and downloads it.
  const clip = await until(page, '#gallery', (grid) => {
    const tile = grid.querySelector('.tile[data-path="static/images/g clip.mov"]');
    const img = tile?.querySelector('img');
    return tile?.dataset.kind === 'file' && img?.complete && img.naturalWidth > 0 &&
      [tile.querySelector('.note').textContent, tile.getAttribute('download'), img.naturalWidth, img.naturalHeight];
  });
  equal(clip, ['An HEVC video (an iPhone’s own video), which this browser cannot play: download it', 'g clip.mov', 360, 480], 'the upright HEVC video\'s tile');

  // A JPEG whose thumbnail shows but whose picture does not decode: the viewer says what the
  // tile would, as a download.
  await page.locator('#gallery .tile[data-path="static/images/h broken.jpg"]').click();
  const failed = await until(page, '#viewer-failed', (p) => !p.hidden && [p.textContent, p.querySelector('a')?.getAttribute('download')]);
  equal(failed, ['This browser cannot show this picture: download it', 'h broken.jpg'], 'the viewer on a picture that does not decode');
  await page.keyboard.press('Escape');

  // Turned a quarter and mirrored: the tile and the viewer show it upright.
  const upright = await until(page, '#gallery', (grid) => {
    const img = grid.querySelector('.tile[data-path="static/images/f upright.heic"] img');
    return img?.complete && img.naturalWidth > 0 && [img.naturalWidth, img.naturalHeight];
  });
  equal(upright, [180, 240], 'the turned HEIC\'s tile');
  await page.locator('#gallery .tile[data-path="static/images/f upright.heic"]').click();
  equal(await until(page, '#viewer-image', (img) => img.complete && !img.classList.contains('preview') && img.naturalWidth && [img.naturalWidth, img.naturalHeight]),
    [1200, 1600], 'the turned HEIC in the viewer');
  await page.keyboard.press('Escape');

  await page.locator('#order').selectOption('date');
  const sorted = await until(page, '#gallery', (grid) => {
    const paths = [...grid.querySelectorAll('.tile')].map((x) => x.dataset.path.replace('static/images/', ''));
    return paths.length === 8 && !document.getElementById('count').textContent.includes('still') && paths;
  });
  equal(sorted, ['c older.jpg', 'h broken.jpg', 'b phone.heic', 'f upright.heic', 'e camera.jpg', 'a newer.jpg', 'd live.jpg', 'g clip.mov'], 'tiles sorted by date taken, the HEIC among them');
  await page.close();
}

// On slow 4G the viewer shows a camera JPEG's MPF preview at once and leaves the original
// alone until 100 % asks for it, which then shows it centred.
async function testPreview(t, sizes) {
  const { browser, openPage, visit, check, equal, until, shots } = t;
  const page = await openPage(browser, { width: 1280, height: 800 });
  const got = meterFiles(page);
  await page.addInitScript(() => document.addEventListener('click', (event) => (window.clickedAt = event.timeStamp), true));
  const link = await slow4g(page);
  await visit(page, '/');
  const camera = page.locator('#gallery .tile[data-path="static/images/e camera.jpg"]');
  const heicAt = await page
    .waitForFunction(() => {
      const img = document.querySelector('.tile[data-path="static/images/b phone.heic"] img');
      return img?.complete && img.naturalWidth > 0 && performance.now();
    }, null, { timeout: 30_000 })
    .then((h) => h.jsonValue())
    .catch(() => null);
  console.log(`  slow 4G: the first HEIC tile ${Math.round(heicAt)} ms after the navigation began, the decoder included`);
  await until(page, '#gallery', (grid) => [...grid.querySelectorAll('.tile')].every((x) => x.querySelector('img')?.complete));
  await camera.click();
  const shown = await page
    .waitForFunction(() => {
      const img = document.getElementById('viewer-image');
      return img.complete && img.naturalWidth === 1500 && performance.now() - window.clickedAt;
    }, null, { timeout: 15_000, polling: 'raf' })
    .then((h) => h.jsonValue())
    .catch(() => null);
  console.log(`  slow 4G: the MPF preview of a ${(sizes.cameraSize / 1e6).toFixed(1)} MB photo in ${Math.round(shown)} ms`);
  check(shown !== null && shown < PREVIEW_MS, `the viewer's preview on slow 4G came after ${shown} ms, want under ${PREVIEW_MS}`);
  check(/^Preview, 1,500 × 1,000 · Show the original \(\d\.\d MB\)$/.test(await page.locator('#viewer-shown').textContent()),
    `the viewer says ${await page.locator('#viewer-shown').textContent()}`);
  await page.screenshot({ path: path.join(shots, 'viewer-slow-preview.png') });
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const asked = got.get('e camera.jpg')?.ranges || [];
  check(asked.length === 2 && asked.every((r) => r.startsWith('bytes=')), `before 100 %, requests for the camera photo: ${asked}`);
  await link.free();
  await page.locator('#viewer-actual').click();
  const actual = await until(page, '#viewer', (v) => {
    const img = document.getElementById('viewer-image');
    const frame = img.parentElement;
    return v.classList.contains('actual') && img.naturalWidth === 3000 &&
      [Math.round(frame.scrollLeft - (3000 - frame.clientWidth) / 2), Math.round(frame.scrollTop - (2000 - frame.clientHeight) / 2)];
  });
  equal(actual, [0, 0], 'the original at 100 %, centred');
  equal(await page.locator('#viewer-shown').textContent(), 'Original, 3,000 × 2,000', 'what the viewer says is shown at 100 %');
  await page.keyboard.press('Escape');
  await page.close();
}

// A still and its .MOV are one tile marked Live, one photo in the count and the viewer, whose
// link to the motion downloads it; hovering the tile plays the motion over it.
async function testLive(t) {
  const { browser, openPage, visit, check, equal, until } = t;
  const page = await openPage(browser, { width: 1280, height: 800 });
  await visit(page, '/');
  equal(await page.locator('#gallery .tile').evaluateAll((all) => all.map((x) => x.dataset.path.replace('static/images/', ''))),
    ['a newer.jpg', 'b phone.heic', 'c older.jpg', 'd live.jpg', 'e camera.jpg', 'f upright.heic', 'g clip.mov', 'h broken.jpg'], 'tiles with a Live Photo pair');
  equal(await page.locator('#count').textContent(), '8 entries', 'the count with a Live Photo pair');
  await until(page, '#gallery', (grid) => grid.querySelector('.tile[data-path="static/images/g clip.mov"]')?.dataset.kind === 'file');
  const live = page.locator('#gallery .tile[data-path="static/images/d live.jpg"]');
  equal(await live.locator('.badge.live').textContent(), 'Live', 'the Live Photo\'s mark');
  await live.hover();
  const moving = await until(page, '#gallery .tile[data-live] video.motion', (v) => v && !v.paused && v.currentTime > 0);
  check(moving !== null, 'hovering the Live Photo plays no motion');
  await live.click();
  equal(await page.locator('#viewer-said').textContent(), 'Photo 4 of 7: d live.jpg', 'the viewer on the Live Photo');
  equal(await page.locator('#viewer-motion').evaluate((a) => [a.hidden, decodeURIComponent(a.pathname), a.download]),
    [false, '/static/images/d live.MOV', 'd live.MOV'], 'the viewer\'s link to the motion');
  await page.keyboard.press('Escape');
  await page.close();
}

export async function testMediaFormats(t) {
  const { exampleDir, work, binary, startServer, runParts } = t;
  if (!fs.existsSync(path.join(exampleDir, 'static', 'lib', 'libheif-js', 'libheif.wasm'))) {
    throw new Error('the HEIC decoder is not in example/static/lib/; run scripts/install-deps.sh site');
  }
  const siteDir = path.join(work, 'media');
  const sizes = buildMediaSite(exampleDir, siteDir);
  const stop = await startServer(binary, siteDir);
  await runParts([
    ['HEIC', () => testHeic(t, sizes)],
    ['Live Photos', () => testLive(t)],
    ['preview on slow 4G', () => testPreview(t, sizes)],
  ]);
  await stop();
}
