// The main page's side of the program's PDF render requests: the program hands a whole PDF (Base64) to
// window.__velkorRenderPdf or window.__velkorRenderPdfText with a request id, and the page answers once,
// through pdf_render_done (one Base64 image or one text per page) or pdf_render_error (a message).
//
// pdf.js runs its document code on this thread: the window's policy admits no worker script, and having
// the worker's handler in the page (globalThis.pdfjsWorker) makes pdf.js use it in place of a worker.
import { bridgeInvoke } from "../bridge";
import { tr } from "./i18n";

// About 144 dpi for OCR, but no side above MAX_SIDE pixels: fifty pages must fit in one answer.
const RENDER_SCALE = 2;
const MAX_SIDE = 1600;
const JPEG_QUALITY = 0.85;

type PdfJs = typeof import("pdfjs-dist");
type PdfDocument = Awaited<ReturnType<PdfJs["getDocument"]>["promise"]>;

let pdfjs: Promise<PdfJs> | null = null;

function loadPdfJs(): Promise<PdfJs> {
  pdfjs ??= import("pdfjs-dist/build/pdf.worker.min.mjs").then(() => import("pdfjs-dist"));
  return pdfjs;
}

function bytesOf(base64: string): Uint8Array {
  const binary = atob(base64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export type PdfHandle = { doc: PdfDocument; close: () => Promise<void> };

/** A document kept open for paging (the file preview); `close` releases it. */
export async function openPdf(base64: string): Promise<PdfHandle> {
  const lib = await loadPdfJs();
  // No eval: the window's policy forbids it, and pdf.js then draws glyphs without compiled paths.
  const task = lib.getDocument({ data: bytesOf(base64), isEvalSupported: false, useSystemFonts: true });
  const doc = await task.promise;
  return { doc, close: () => task.destroy() };
}

async function withDocument<T>(base64: string, work: (doc: PdfDocument) => Promise<T>): Promise<T> {
  const pdf = await openPdf(base64);
  try {
    return await work(pdf.doc);
  } finally {
    await pdf.close();
  }
}

function firstPages(doc: PdfDocument, max: number): number[] {
  return Array.from({ length: Math.min(max, doc.numPages) }, (_, i) => i + 1);
}

async function renderPages(base64: string, max: number, list: number[] | null): Promise<string[]> {
  return withDocument(base64, async (doc) => {
    const numbers = list ?? firstPages(doc, max);
    const images: string[] = [];
    for (const n of numbers) {
      if (!Number.isInteger(n) || n < 1 || n > doc.numPages) throw new Error(tr("preview.pdfPageOutOfRange", n, doc.numPages));
      const page = await doc.getPage(n);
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
      await page.render({ canvasContext: context, viewport }).promise;
      const url = canvas.toDataURL("image/jpeg", JPEG_QUALITY);
      images.push(url.slice(url.indexOf(",") + 1));
      page.cleanup();
      canvas.width = 0;
      canvas.height = 0;
    }
    return images;
  });
}

async function pageTexts(base64: string, max: number): Promise<string[]> {
  return withDocument(base64, async (doc) => {
    const texts: string[] = [];
    for (const n of firstPages(doc, max)) {
      const page = await doc.getPage(n);
      const content = await page.getTextContent();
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
    void answer(requestId, () => renderPages(base64, max, pages));
  };
  window.__velkorRenderPdfText = (requestId, base64, max) => {
    void answer(requestId, () => pageTexts(base64, max));
  };
}
