// The splash page's behaviour, without a framework: start-up texts, the model download panel, and the
// way out that lets a long download continue in the background.

import type { CommandName } from "../generated/commands.gen";
import type { EventName } from "../generated/events.gen";
import { splashText } from "./texts";

export const SKIP_DELAY_MS = 10_000;
export const HINT_FADE_MS = 120;

// The splash page reaches the shell without the main window's bridge; its command names are still the
// declared ones (when splash_bootstrap_status fails, the events alone decide).
export interface SplashShell {
  invoke(command: CommandName, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: EventName, handler: (payload: unknown) => void): Promise<() => void>;
}

export interface SplashElements {
  body: HTMLElement;
  hint: HTMLElement;
  bar: HTMLElement;
  fill: HTMLElement;
  pct: HTMLElement;
  file: HTMLElement;
  skip: HTMLElement;
  skipButton: HTMLButtonElement;
}

const FILE_NAME = /(?:…|\s)([A-Za-z0-9_.-]+\.(?:onnx|txt|bin|json))/;

// The native side's download progress lines ("正在下载模型… <file> <n>%", "正在下载视觉模型… <file> …")
// contain this phrase...
const DOWNLOAD_PHRASE = "正在下载";
// ...and lead with it up to the ellipsis.
const DOWNLOAD_LEAD = /^正在下载[^…]*…\s*/;

// The file a progress text names, else the text without its leading download phrase.
export function fileLine(text: string): string {
  const m = FILE_NAME.exec(text);
  if (m && m[1]) return m[1];
  return text.replace(DOWNLOAD_LEAD, "");
}

export class Splash {
  needsDownload = true;
  lastPct = -1;
  private skipTimer: ReturnType<typeof setTimeout> | null = null;
  private fadeTimer: ReturnType<typeof setTimeout> | null = null;
  private shownHint: string;

  constructor(
    private readonly el: SplashElements,
    private readonly shell: SplashShell,
  ) {
    this.shownHint = el.hint.textContent ?? "";
  }

  async start(): Promise<void> {
    this.el.skipButton.addEventListener("click", () => void this.skip());
    try {
      await this.shell.listen("splash:progress", (p) => this.onProgress(p));
    } catch {
      // the page keeps its static text
    }
    try {
      const status = (await this.shell.invoke("splash_bootstrap_status")) as { needsDownload?: unknown } | null;
      if (status && typeof status === "object") this.needsDownload = Boolean(status.needsDownload);
    } catch {
      // unknown: the events alone decide
    }
  }

  private setSkipVisible(visible: boolean): void {
    this.el.skip.hidden = !visible;
    this.el.skip.style.display = visible ? "" : "none";
  }

  private cancelSkipTimer(): void {
    if (this.skipTimer !== null) clearTimeout(this.skipTimer);
    this.skipTimer = null;
  }

  onProgress(payload: unknown): void {
    const p = payload && typeof payload === "object" ? (payload as { pct?: unknown; text?: unknown }) : {};
    const text = typeof p.text === "string" ? p.text : "";
    if (typeof p.pct === "number" && Number.isFinite(p.pct)) {
      if (text.includes(DOWNLOAD_PHRASE)) this.needsDownload = true;
      if (this.needsDownload) {
        this.el.body.classList.add("downloading");
        this.el.bar.hidden = false;
        if (this.skipTimer === null) this.skipTimer = setTimeout(() => this.offerSkip(), SKIP_DELAY_MS);
      }
      const pct = Math.min(100, Math.max(0, Math.round(p.pct)));
      this.el.fill.style.width = `${pct}%`;
      this.el.pct.textContent = `${pct}%`;
      this.el.bar.classList.remove("sliding");
      this.lastPct = pct;
      if (pct >= 100) {
        this.setSkipVisible(false);
        this.cancelSkipTimer();
      }
    } else {
      this.el.body.classList.remove("downloading");
      this.el.bar.hidden = true;
      this.el.bar.classList.add("sliding");
      this.el.pct.textContent = "";
      this.setSkipVisible(false);
      this.cancelSkipTimer();
      this.lastPct = -1;
    }
    if (text !== "") {
      this.setHint(text);
      this.el.file.textContent = fileLine(text);
    }
  }

  private setHint(text: string): void {
    if (text === this.shownHint) return;
    this.shownHint = text;
    this.el.hint.style.opacity = "0";
    if (this.fadeTimer !== null) clearTimeout(this.fadeTimer);
    this.fadeTimer = setTimeout(() => {
      this.el.hint.textContent = text;
      this.el.hint.style.opacity = "1";
    }, HINT_FADE_MS);
  }

  private offerSkip(): void {
    this.skipTimer = null;
    if (this.needsDownload && !this.el.bar.hidden && this.lastPct >= 0 && this.lastPct < 100) this.setSkipVisible(true);
  }

  async skip(): Promise<void> {
    this.el.skipButton.disabled = true;
    this.setSkipVisible(false);
    this.setHint(splashText("splash.opening"));
    try {
      await this.shell.invoke("splash_skip_download");
    } catch {
      this.el.skipButton.disabled = false;
      this.setSkipVisible(true);
    }
  }
}

// The page's fixed texts (each element names its text's key) in the user's language.
export function fillTexts(doc: Document, text: (key: string) => string): void {
  for (const el of doc.querySelectorAll<HTMLElement>("[data-text]")) {
    const key = el.dataset.text;
    if (key) el.textContent = text(key);
  }
}

export function findElements(doc: Document): SplashElements | null {
  const get = (id: string) => doc.getElementById(id);
  const [hint, bar, fill, pct, file, skip, skipButton] = ["hint", "bar", "fill", "pct", "file", "skip", "skip-button"].map(get);
  if (!hint || !bar || !fill || !pct || !file || !skip || !(skipButton instanceof HTMLButtonElement)) return null;
  return { body: doc.body, hint, bar, fill, pct, file, skip, skipButton };
}
