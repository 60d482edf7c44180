// Pictures from the desktop's disk, fetched through the phone server's /file route: one object URL per
// path for every message that shows it, fetched once, revoked a little after the last one showing it goes
// (a message the history replaces is unmounted before its new copy mounts, and must not fetch again). A
// failed fetch stays failed (its path and a reload button show) until someone asks again.
import { createContext, useContext, useEffect, useState, useSyncExternalStore } from "react";

export type ImageState = { state: "loading" } | { state: "ready"; url: string } | { state: "failed" } | { state: "retrying" };

interface Entry {
  users: number;
  // Set while nobody shows it: the removal waiting out the grace.
  leaving: ReturnType<typeof setTimeout> | null;
  state: ImageState;
  // Bumped by every fetch, so an answer to an older one is dropped.
  fetch: number;
}

export interface UrlMaker {
  create(blob: Blob): string;
  revoke(url: string): void;
}

const browserUrls: UrlMaker = {
  create: (b) => URL.createObjectURL(b),
  revoke: (u) => URL.revokeObjectURL(u),
};

export class FileImages {
  private readonly entries = new Map<string, Entry>();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly load: (path: string) => Promise<Blob>,
    private readonly urls: UrlMaker = browserUrls,
    // How long a picture nobody shows is kept before its URL goes; 0 lets it go at once.
    private readonly graceMs = RELEASE_GRACE_MS,
  ) {}

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  private changed(): void {
    for (const l of this.listeners) l();
  }

  // What a user of `path` shows; "loading" before it has asked.
  stateOf(path: string): ImageState {
    return this.entries.get(path)?.state ?? LOADING;
  }

  // One more user of `path`; the first one starts the fetch.
  acquire(path: string): void {
    const e = this.entries.get(path);
    if (e) {
      e.users += 1;
      if (e.leaving !== null) {
        clearTimeout(e.leaving);
        e.leaving = null;
      }
      return;
    }
    this.entries.set(path, { users: 1, leaving: null, state: LOADING, fetch: 0 });
    this.start(path, LOADING);
  }

  // One user fewer; the last one revokes the URL once the grace has passed with nobody asking again.
  release(path: string): void {
    const e = this.entries.get(path);
    if (!e) return;
    e.users -= 1;
    if (e.users > 0) return;
    const drop = () => {
      if (this.entries.get(path) !== e || e.users > 0) return;
      this.entries.delete(path);
      if (e.state.state === "ready") this.urls.revoke(e.state.url);
    };
    if (this.graceMs <= 0) drop();
    else e.leaving = setTimeout(drop, this.graceMs);
  }

  retry(path: string): void {
    const e = this.entries.get(path);
    if (e && e.state.state === "failed") this.start(path, RETRYING);
  }

  // For the tests: the paths held and their users.
  held(): Record<string, number> {
    return Object.fromEntries([...this.entries].map(([p, e]) => [p, e.users]));
  }

  private start(path: string, state: ImageState): void {
    const e = this.entries.get(path);
    if (!e) return;
    e.fetch += 1;
    e.state = state;
    const mine = e.fetch;
    this.changed();
    const settle = (next: ImageState) => {
      const now = this.entries.get(path);
      if (now !== e || e.fetch !== mine) {
        // Nobody shows it any more (or a newer fetch runs): the URL is not kept.
        if (next.state === "ready") this.urls.revoke(next.url);
        return;
      }
      e.state = next;
      this.changed();
    };
    this.load(path).then(
      (blob) => settle({ state: "ready", url: this.urls.create(blob) }),
      () => settle(FAILED),
    );
  }
}

const RELEASE_GRACE_MS = 3000;
const LOADING: ImageState = { state: "loading" };
const RETRYING: ImageState = { state: "retrying" };
const FAILED: ImageState = { state: "failed" };

export const FileImagesContext = createContext<FileImages | null>(null);

// How near the viewport a picture starts loading.
export const LOAD_MARGIN = "200px";

// The scrolling list the pictures sit in: the margin is measured from what it shows (none: the viewport).
export const ScrollRootContext = createContext<Element | null>(null);

// True once `el` has come within 200 px of what the list shows (at once where the browser cannot tell).
export function useNearViewport(el: Element | null): boolean {
  const root = useContext(ScrollRootContext);
  const [near, setNear] = useState(() => typeof IntersectionObserver === "undefined");
  useEffect(() => {
    if (near || !el || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((x) => x.isIntersecting)) setNear(true);
      },
      { root, rootMargin: LOAD_MARGIN },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [el, near, root]);
  return near;
}

// The picture of `path` while the caller shows it (and once `active`).
export function useFileImage(path: string, active: boolean): { state: ImageState; retry(): void } {
  const store = useContext(FileImagesContext);
  useEffect(() => {
    if (!store || !active) return;
    store.acquire(path);
    return () => store.release(path);
  }, [store, path, active]);
  const state = useSyncExternalStore(
    store?.subscribe ?? noSubscribe,
    () => (store && active ? store.stateOf(path) : store ? LOADING : FAILED),
  );
  return { state, retry: () => store?.retry(path) };
}

const noSubscribe = () => () => undefined;
