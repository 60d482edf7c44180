// The main page's side of the program's PDF render requests: the program hands a whole PDF (Base64) to
// window.__velkorRenderPdf or window.__velkorRenderPdfText with a request id, and the page answers once,
// through pdf_render_done (one Base64 image or one text per page) or pdf_render_error (a message). When the
// program stops waiting it calls window.__velkorCancelPdf with the id, and the request's work stops.
//
// pdf.js reads each document in a worker of its own (the window's policy admits workers of the app's
// origin): a hostile file (a content stream shared by fifty pages, a 16000² image) then costs that worker,
// which is terminated when the request ends, and never the window's thread. Only the painting of
// operator lists runs here, in slices between frames, within a bound on each page's operators.
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import { bridgeInvoke } from "../bridge";
import { tr } from "./i18n";

// About 144 dpi for OCR, but no side above MAX_SIDE pixels: fifty pages must fit in one answer.
const RENDER_SCALE = 2;
const MAX_SIDE = 1600;
const JPEG_QUALITY = 0.85;
// Drawing operators one page may have, and one document in all: a dense vector map has a few hundred
// thousand; a page past this would keep the window painting for minutes.
export const MAX_PAGE_OPERATORS = 1_000_000;
export const MAX_DOCUMENT_OPERATORS = 4_000_000;
// Pixels of one image (width × height) pdf.js decodes; a larger one is left out of the page. A4 scanned
// at 600 dpi has 35 million.
export const MAX_IMAGE_PIXELS = 40_000_000;
// A worker that has not said it is ready within this never will (its script was refused).
const WORKER_START_MS = 15_000;
// How long a closing document waits for its worker's goodbye before the worker is ended anyway.
const CLOSE_WAIT_MS = 1_000;

type PdfJs = typeof import("pdfjs-dist");
type PdfDocument = Awaited<ReturnType<PdfJs["getDocument"]>["promise"]>;

let pdfjs: Promise<PdfJs> | null = null;

function loadPdfJs(): Promise<PdfJs> {
  pdfjs ??= import("pdfjs-dist");
  return pdfjs;
}

// A message pdf.js's worker posts: a stream's chunk of a page's operator list carries its fnArray.
type WorkerMessage = { action?: string; stream?: number; streamId?: number; chunk?: { fnArray?: unknown[] } };
const STREAM_ENQUEUE = 4;

// A worker running pdf.js's document code, started and checked ready; `stop` ends it with `reason`.
class DocumentWorker {
  readonly worker: Worker;
  private failure: Error | null = null;
  private readonly failed: Array<(error: Error) => void> = [];
  private pageOperators = new Map<number, number>();
  private documentOperators = 0;

  private constructor(worker: Worker) {
    this.worker = worker;
    // Counted as the chunks arrive, before pdf.js queues them for painting: a page over the bound stops
    // the worker that is still building it.
    worker.addEventListener("message", (event: MessageEvent<WorkerMessage>) => {
      const data = event.data;
      if (data?.stream !== STREAM_ENQUEUE || !Array.isArray(data.chunk?.fnArray) || data.streamId === undefined) return;
      const count = data.chunk.fnArray.length;
      const page = (this.pageOperators.get(data.streamId) ?? 0) + count;
      this.pageOperators.set(data.streamId, page);
      this.documentOperators += count;
      if (page > MAX_PAGE_OPERATORS) this.stop(new Error(tr("preview.pdfTooManyOperators", MAX_PAGE_OPERATORS)));
      else if (this.documentOperators > MAX_DOCUMENT_OPERATORS) {
        this.stop(new Error(tr("preview.pdfTooManyOperatorsInAll", MAX_DOCUMENT_OPERATORS)));
      }
    });
  }

  static start(): Promise<DocumentWorker> {
    return new Promise((resolve, reject) => {
      let worker: Worker;
      try {
        worker = new Worker(workerUrl, { type: "module" });
      } catch (error) {
        reject(new Error(tr("preview.pdfWorkerFailed", messageOf(error))));
        return;
      }
      const done = (error: Error | null) => {
        clearTimeout(timer);
        worker.removeEventListener("message", onMessage);
        worker.removeEventListener("error", onError);
        if (error) {
          worker.terminate();
          reject(error);
        } else {
          resolve(new DocumentWorker(worker));
        }
      };
      const onMessage = (event: MessageEvent<WorkerMessage>) => {
        if (event.data?.action === "ready") done(null);
      };
      const onError = (event: ErrorEvent) => done(new Error(tr("preview.pdfWorkerFailed", event.message || "error")));
      const timer = setTimeout(() => done(new Error(tr("preview.pdfWorkerFailed", "timeout"))), WORKER_START_MS);
      worker.addEventListener("message", onMessage);
      worker.addEventListener("error", onError);
    });
  }

  /** Rejects with the reason the worker was stopped, once it is. */
  stopped(): Promise<never> {
    return new Promise((_, reject) => {
      if (this.failure) reject(this.failure);
      else this.failed.push(reject);
    });
  }

  stop(reason: Error): void {
    if (this.failure) return;
    this.failure = reason;
    this.worker.terminate();
    for (const reject of this.failed.splice(0)) reject(reason);
  }
}

function bytesOf(base64: string): Uint8Array {
  const binary = atob(base64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export type PdfHandle = {
  doc: PdfDocument;
  close: () => Promise<void>;
  /** Settles as `work` does, or rejects as soon as the document's worker is stopped. */
  guard: <T>(work: Promise<T>) => Promise<T>;
};

/** A document kept open for paging (the file preview); `close` releases it and ends its worker, as
 * `signal` does at any point. */
export async function openPdf(base64: string, signal?: AbortSignal): Promise<PdfHandle> {
  const [lib, worker] = await Promise.all([loadPdfJs(), DocumentWorker.start()]);
  const stopped = worker.stopped();
  stopped.catch(() => undefined);
  const guard = <T>(work: Promise<T>) => Promise.race([work, stopped]);
  const onAbort = () => worker.stop(signal?.reason instanceof Error ? signal.reason : new Error(tr("preview.pdfCancelled")));
  if (signal?.aborted) onAbort();
  signal?.addEventListener("abort", onAbort, { once: true });
  // pdf.js takes the worker as the port its messages go through.
  const port = new lib.PDFWorker({ port: worker.worker as unknown as null });
  // No eval: the window's policy forbids it, and pdf.js then draws glyphs without compiled paths.
  const task = lib.getDocument({
    data: bytesOf(base64),
    worker: port,
    isEvalSupported: false,
    useSystemFonts: true,
    maxImageSize: MAX_IMAGE_PIXELS,
  });
  const close = async () => {
    signal?.removeEventListener("abort", onAbort);
    // pdf.js waits for the worker to confirm the end, which a stopped worker never sends.
    let timer: ReturnType<typeof setTimeout> | undefined;
    await Promise.race([
      task.destroy().catch(() => undefined),
      new Promise((resolve) => (timer = setTimeout(resolve, CLOSE_WAIT_MS))),
    ]);
    clearTimeout(timer);
    worker.stop(new Error(tr("preview.pdfClosed")));
    port.destroy();
  };
  try {
    const doc = await guard(task.promise);
    return { doc, close, guard };
  } catch (error) {
    await close();
    throw error;
  }
}

/** Paints `page` onto `context`; the painting stops when the document's worker is stopped. */
export async function paintPage(
  pdf: PdfHandle,
  page: Awaited<ReturnType<PdfDocument["getPage"]>>,
  context: CanvasRenderingContext2D,
  viewport: ReturnType<Awaited<ReturnType<PdfDocument["getPage"]>>["getViewport"]>,
): Promise<void> {
  const task = page.render({ canvasContext: context, viewport });
  try {
    await pdf.guard(task.promise);
  } catch (error) {
    task.cancel();
    throw error;
  }
}

// Requests under way, by id: the program's cancel ends one.
const running = new Map<string, AbortController>();

async function withDocument<T>(requestId: string, base64: string, work: (pdf: PdfHandle) => Promise<T>): Promise<T> {
  const abort = new AbortController();
  running.set(requestId, abort);
  try {
    const pdf = await openPdf(base64, abort.signal);
    try {
      return await work(pdf);
    } finally {
      await pdf.close();
    }
  } finally {
    running.delete(requestId);
  }
}

function firstPages(doc: PdfDocument, max: number): number[] {
  return Array.from({ length: Math.min(max, doc.numPages) }, (_, i) => i + 1);
}

async function renderPages(requestId: string, base64: string, max: number, list: number[] | null): Promise<string[]> {
  return withDocument(requestId, base64, async (pdf) => {
    const { doc } = pdf;
    const numbers = list ?? firstPages(doc, max);
    const images: string[] = [];
    for (const n of numbers) {
      if (!Number.isInteger(n) || n < 1 || n > doc.numPages) throw new Error(tr("preview.pdfPageOutOfRange", n, doc.numPages));
      const page = await pdf.guard(doc.getPage(n));
      const unit = page.getViewport({ scale: 1 });
      const scale = Math.min(RENDER_SCALE, MAX_SIDE / Math.max(unit.width, unit.height, 1));
      const viewport = page.getViewport({ scale });
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, Math.ceil(viewport.width));
      canvas.height = Math.max(1, Math.ceil(viewport.height));
      const context = canvas.getContext("2d");
      if (!context) throw new Error(tr("preview.pdfNoCanvas"));
      context.fillStyle = "#ffffff";
      context.fillRect(0, 0, canvas.width, canvas.height);
      try {
        await paintPage(pdf, page, context, viewport);
        const url = canvas.toDataURL("image/jpeg", JPEG_QUALITY);
        images.push(url.slice(url.indexOf(",") + 1));
      } finally {
        page.cleanup();
        canvas.width = 0;
        canvas.height = 0;
      }
    }
    return images;
  });
}

async function pageTexts(requestId: string, base64: string, max: number): Promise<string[]> {
  return withDocument(requestId, base64, async (pdf) => {
    const texts: string[] = [];
    for (const n of firstPages(pdf.doc, max)) {
      const page = await pdf.guard(pdf.doc.getPage(n));
      const content = await pdf.guard(page.getTextContent());
      let text = "";
      for (const item of content.items) {
        if (!("str" in item)) continue;
        text += item.str;
        if (item.hasEOL) text += "\n";
      }
      texts.push(text);
      page.cleanup();
    }
    return texts;
  });
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error ?? tr("preview.pdfRenderFailed"));
}

async function answer(requestId: string, work: () => Promise<string[]>): Promise<void> {
  let pages: string[];
  try {
    pages = await work();
  } catch (error) {
    await bridgeInvoke("pdf_render_error", { requestId, error: messageOf(error) }).catch(() => undefined);
    return;
  }
  // A late answer (the program stopped waiting) is refused; nothing is left to tell.
  await bridgeInvoke("pdf_render_done", { requestId, pages }).catch(() => undefined);
}

export function installPdfRenderer(): void {
  window.__velkorRenderPdf = (requestId, base64, max, pages) => {
    void answer(requestId, () => renderPages(requestId, base64, max, pages));
  };
  window.__velkorRenderPdfText = (requestId, base64, max) => {
    void answer(requestId, () => pageTexts(requestId, base64, max));
  };
  window.__velkorCancelPdf = (requestId) => {
    running.get(requestId)?.abort(new Error(tr("preview.pdfCancelled")));
  };
  window.__velkorPdfRequests = () => running.size;
}
