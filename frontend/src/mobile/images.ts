// The page's one image worker, started on first use; requests carry a number and answers are matched by
// it. A crash of the worker fails every waiting request. The worker has no page language of its own, so
// each request carries the texts its failures show.
type Pending = { resolve(url: string): void; reject(e: Error): void };

let worker: Worker | null = null;
let next = 1;
const waiting = new Map<number, Pending>();

function start(crashText: string): Worker {
  if (worker) return worker;
  const w = new Worker(new URL("./image-worker.ts", import.meta.url), { type: "module", name: "image-worker" });
  w.onmessage = (e: MessageEvent<{ id: number; url?: string; error?: string }>) => {
    const p = waiting.get(e.data.id);
    if (!p) return;
    waiting.delete(e.data.id);
    if (typeof e.data.url === "string") p.resolve(e.data.url);
    else p.reject(new Error(e.data.error ?? "?"));
  };
  w.onerror = (e) => {
    const reason = crashText + ": " + (e.message || "error");
    for (const p of waiting.values()) p.reject(new Error(reason));
    waiting.clear();
    w.terminate();
    worker = null;
  };
  worker = w;
  return w;
}

export interface ShrinkTexts {
  /** The worker crashed. */
  crash: string;
  /** The picked file is larger than the worker takes. */
  tooLarge: string;
}

export function shrinkImage(file: Blob, texts: ShrinkTexts): Promise<string> {
  const w = start(texts.crash);
  const id = next++;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    w.postMessage({ id, file, tooLarge: texts.tooLarge });
  });
}
