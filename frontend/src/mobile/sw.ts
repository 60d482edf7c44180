// The phone page's service worker (served as sw.js): it keeps the page shell for a start from the home
// screen. Only the shell is cached: the pre-cached page, manifest and icons and the content-hashed files
// under /assets/. Every route of the phone server goes to the network, so no stale state and no token
// ever lands in the cache.

export const CACHE = "velkor-mobile-v3";
export const PRECACHE = [
  "./mobile.html",
  "./manifest.json",
  "./icons/icon-192.png",
  "./icons/icon-512.png",
  "./icons/icon-maskable-192.png",
  "./icons/icon-maskable-512.png",
  "./icons/apple-touch-icon-180.png",
];

// What the worker does with a GET of `path` (the URL's path, relay prefix included).
export type Handling = "network" | "page" | "shell";

const SHELL_FILES = new Set(PRECACHE.map((p) => p.slice(1)));

export function handlingFor(path: string): Handling {
  // A relay serves a desktop's page under /d/<device>/: what follows is what counts.
  const rel = path.replace(/^\/d\/[^/]+(?=\/)/, "");
  if (rel === "" || rel === "/" || rel.endsWith("/mobile.html")) return "page";
  if (rel.startsWith("/assets/") || SHELL_FILES.has(rel)) return "shell";
  return "network";
}

// Whether an answer for the entry page is the application page (the relay's status pages are not).
export async function isAppPage(res: Response): Promise<boolean> {
  if (res.status < 200 || res.status >= 300) return false;
  if (!(res.headers.get("content-type") ?? "").includes("text/html")) return false;
  return (await res.clone().text()).includes('<div id="root">');
}

interface FetchEventLike extends Event {
  request: Request;
  respondWith(r: Promise<Response> | Response): void;
}
interface ExtendableEventLike extends Event {
  waitUntil(p: Promise<unknown>): void;
}
interface WorkerScope {
  addEventListener(type: string, listener: (e: Event) => void): void;
  skipWaiting(): Promise<void>;
  clients: { claim(): Promise<void> };
  caches: CacheStorage;
  fetch: typeof fetch;
  location: { origin: string };
}

export function installWorker(self: WorkerScope): void {
  self.addEventListener("install", (e) => {
    (e as ExtendableEventLike).waitUntil(
      self.caches
        .open(CACHE)
        .then((c) => c.addAll(PRECACHE))
        .then(() => self.skipWaiting()),
    );
  });
  self.addEventListener("activate", (e) => {
    (e as ExtendableEventLike).waitUntil(
      self.caches
        .keys()
        .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => self.caches.delete(n))))
        .then(() => self.clients.claim()),
    );
  });
  self.addEventListener("fetch", (event) => {
    const e = event as FetchEventLike;
    const req = e.request;
    if (req.method !== "GET") return;
    const url = new URL(req.url);
    if (url.origin !== self.location.origin) return;
    const how = handlingFor(url.pathname);
    if (how === "network") return;
    if (how === "page") {
      e.respondWith(
        self
          .fetch(req)
          .then(async (res) => {
            if (await isAppPage(res)) {
              const copy = res.clone();
              void self.caches.open(CACHE).then((c) => c.put(req, copy));
            }
            return res;
          })
          .catch(async () => (await self.caches.match(req)) ?? (await self.caches.match("./mobile.html")) ?? Response.error()),
      );
      return;
    }
    e.respondWith(
      self.caches.match(req).then(
        (hit) =>
          hit ??
          self
            .fetch(req)
            .then((res) => {
              if (res.ok) {
                const copy = res.clone();
                void self.caches.open(CACHE).then((c) => c.put(req, copy));
              }
              return res;
            })
            .catch(async () => (await self.caches.match(req)) ?? Response.error()),
      ),
    );
  });
}
