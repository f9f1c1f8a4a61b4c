// The gallery's "Download folder" on browsers without File System Access: the page makes the
// ZIP and hands it over chunk by chunk; this worker answers the download's URL
// (/static/download/ID/NAME) with those chunks as the download asks for them, so that neither
// side holds the whole file.
const jobs = new Map();

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const job = event.data;
  if (typeof job?.id !== 'string' || !job.port) return;
  jobs.set(job.id, job);
  job.port.postMessage('ready');
});

self.addEventListener('fetch', (event) => {
  const id = /^\/static\/download\/([^/]+)\//.exec(new URL(event.request.url).pathname)?.[1];
  const job = id && jobs.get(id);
  if (!job) return;
  jobs.delete(id);
  const { port } = job;
  // The page's answer to the last pull; an error (cancelled there) may come at any time.
  let answer = null;
  let failed = null;
  port.onmessage = ({ data }) => {
    if (data?.error) failed = data.error;
    const waiting = answer;
    answer = null;
    waiting?.(data);
  };
  const stream = new ReadableStream({
    pull(controller) {
      if (failed) return controller.error(new Error(failed));
      return new Promise((resolve) => {
        answer = (data) => {
          if (data.chunk) controller.enqueue(data.chunk);
          else if (data.done) controller.close();
          else controller.error(new Error(data.error || 'stopped'));
          resolve();
        };
        port.postMessage('pull');
      });
    },
    cancel() {
      port.postMessage('cancelled');
    },
  });
  event.respondWith(new Response(stream, {
    headers: {
      'Content-Type': 'application/zip',
      'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(job.name)}`,
    },
  }));
});
