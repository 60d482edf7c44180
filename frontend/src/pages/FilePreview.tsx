// The file preview: one local file over the whole window, shown by its kind (Markdown, code and text,
// pictures, PDF pages, audio and video in place, HTML pages live in a frame with the page annotator);
// any other kind goes to the desktop's default program.
import { ChevronLeft, ChevronRight, ExternalLink, FolderOpen, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../bridge";
import { Markdown } from "../components/Markdown";
import { NEEDS_CONFIRMATION, codeBlock, extensionOf, fileNameOf, imageDataUrl, previewKind } from "../lib/filePreview";
import { friendlyError } from "../lib/friendlyError";
import { useT } from "../lib/i18n";
import { openPdf, paintPage, type PdfHandle } from "../lib/pdfRender";
import type { OverlayProps } from "../overlayTypes";
import HtmlPreview from "./FilePreviewHtml";

type Read = { state: "loading" } | { state: "failed"; error: string } | { state: "done"; value: string };

function useRead(command: "read_file" | "read_file_base64" | null, path: string): Read {
  const [read, setRead] = useState<Read>({ state: "loading" });
  useEffect(() => {
    if (!command) return;
    let live = true;
    setRead({ state: "loading" });
    bridgeInvoke(command, { path })
      .then((value) => live && setRead({ state: "done", value: value ?? "" }))
      .catch((error: unknown) => live && setRead({ state: "failed", error: friendlyError(error, String(error)) }));
    return () => {
      live = false;
    };
  }, [command, path]);
  return read;
}

// Opens with the default program; a file that runs something is opened only after the user agrees.
// False when the user declined.
export async function openWithSystem(path: string, confirm: () => Promise<boolean>): Promise<boolean> {
  try {
    await bridgeInvoke("open_path", { path });
    return true;
  } catch (error) {
    if (!String(error instanceof Error ? error.message : error).includes(NEEDS_CONFIRMATION)) throw error;
    if (!(await confirm())) return false;
    await bridgeInvoke("open_path", { path, confirmed: true });
    return true;
  }
}

function Failure({ title, error, path, action }: { title: string; error: string; path: string; action: React.ReactNode }) {
  return (
    <div className="preview-failure" data-testid="preview-failure">
      <strong>{title}</strong>
      <div className="preview-error">{error}</div>
      <code>{path}</code>
      {action}
    </div>
  );
}

function PdfView({ base64, path }: { base64: string; path: string }) {
  const t = useT();
  const canvas = useRef<HTMLCanvasElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const [pdf, setPdf] = useState<PdfHandle | null>(null);
  const [page, setPage] = useState(1);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    let opened: PdfHandle | null = null;
    openPdf(base64)
      .then((handle) => {
        opened = handle;
        if (live) setPdf(handle);
        else void handle.close();
      })
      .catch((e: unknown) => live && setError(e instanceof Error ? e.message : String(e)));
    return () => {
      live = false;
      if (opened) void opened.close();
    };
  }, [base64]);
  useEffect(() => {
    if (!pdf || !canvas.current) return;
    let cancelled = false;
    void (async () => {
      try {
        const p = await pdf.guard(pdf.doc.getPage(page));
        const unit = p.getViewport({ scale: 1 });
        const width = body.current?.clientWidth || 800;
        const viewport = p.getViewport({ scale: Math.min(width / unit.width, 2) });
        const c = canvas.current;
        if (cancelled || !c) return;
        c.width = Math.ceil(viewport.width);
        c.height = Math.ceil(viewport.height);
        const context = c.getContext("2d");
        if (!context) throw new Error(t("preview.noCanvas"));
        await paintPage(pdf, p, context, viewport);
      } catch (e) {
        if (!cancelled) setError(e instanceof Error ? e.message : String(e));
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [pdf, page, t]);
  if (error) return <Failure title={t("preview.cannotPdf")} error={error} path={path} action={null} />;
  const count = pdf?.doc.numPages ?? 0;
  return (
    <div className="preview-pdf" ref={body}>
      <div className="preview-pdf-bar">
        <button disabled={page <= 1} onClick={() => setPage((n) => Math.max(1, n - 1))}>
          <ChevronLeft size={14} /> {t("preview.prevPage")}
        </button>
        <span data-testid="pdf-page">{`${page} / ${count}`}</span>
        <button disabled={page >= count} onClick={() => setPage((n) => Math.min(count, n + 1))}>
          {t("preview.nextPage")} <ChevronRight size={14} />
        </button>
      </div>
      <canvas ref={canvas} data-testid="pdf-canvas" />
    </div>
  );
}

function ConfirmRun({ onAnswer }: { onAnswer: (yes: boolean) => void }) {
  const t = useT();
  return (
    <div className="preview-alert" role="alertdialog" data-testid="preview-confirm">
      <span>{t("preview.confirmRun")}</span>
      <button onClick={() => onAnswer(true)}>{t("preview.confirmRunYes")}</button>
      <button onClick={() => onAnswer(false)}>{t("preview.cancel")}</button>
    </div>
  );
}

// Opened with the file's path; `view` "chat" when opened from the conversation, which takes annotations.
export default function FilePreview({ onClose, arg }: OverlayProps) {
  const t = useT();
  const path = arg?.path ?? "";
  const fromChat = arg?.view === "chat";
  const kind = previewKind(path);
  const [alert, setAlert] = useState("");
  const [asking, setAsking] = useState<((yes: boolean) => void) | null>(null);
  const [opened, setOpened] = useState<{ state: "pending" | "done" } | { state: "failed"; error: string }>({ state: "pending" });
  const read = useRead(
    kind === "image" || kind === "pdf" ? "read_file_base64" : kind === "markdown" || kind === "code" ? "read_file" : null,
    path,
  );

  // The shell hands a new closer with every render; opening the file must not run again for that.
  const close = useRef(onClose);
  close.current = onClose;
  const confirm = useCallback(() => new Promise<boolean>((resolve) => setAsking(() => resolve)), []);
  const answer = (yes: boolean) => {
    asking?.(yes);
    setAsking(null);
  };
  const reveal = () => bridgeInvoke("reveal_path", { path }).catch((e: unknown) => setAlert(friendlyError(e, String(e))));
  const openSystem = () => openWithSystem(path, confirm).catch((e: unknown) => setAlert(friendlyError(e, String(e))));

  useEffect(() => {
    if (kind !== "other" || !path) return;
    let live = true;
    openWithSystem(path, confirm)
      .then((done) => {
        // Nothing to show for a file the user chose not to run.
        if (!live) return;
        if (done) setOpened({ state: "done" });
        else close.current();
      })
      .catch((e: unknown) => live && setOpened({ state: "failed", error: friendlyError(e, String(e)) }));
    return () => {
      live = false;
    };
  }, [kind, path, confirm]);

  useEffect(() => {
    // A framed page opened over the preview takes the key first (the shell closes it and marks the key).
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const openButton = (
    <button onClick={() => void openSystem()} title={t("preview.openSystemTitle")}>
      <ExternalLink size={14} />
      {t("preview.openSystem")}
    </button>
  );
  const readFailure = (r: Read) =>
    r.state === "failed" ? <Failure title={t("preview.cannotPreview")} error={r.error} path={path} action={openButton} /> : null;

  let body: React.ReactNode;
  if (kind === "image" || kind === "pdf" || kind === "markdown" || kind === "code") {
    if (read.state === "loading") body = <div className="preview-loading">{t("preview.loading")}</div>;
    else if (read.state === "failed") body = readFailure(read);
    else if (kind === "image") body = <img className="preview-image" src={imageDataUrl(path, read.value)} alt={fileNameOf(path)} />;
    else if (kind === "pdf") body = <PdfView base64={read.value} path={path} />;
    else if (kind === "markdown") body = <div className="preview-markdown"><Markdown text={read.value} /></div>;
    else body = <div className="preview-markdown"><Markdown text={codeBlock(extensionOf(path), read.value)} /></div>;
  } else if (kind === "video" || kind === "audio" || kind === "html") {
    body = <Granted path={path} kind={kind} fromChat={fromChat} />;
  } else if (opened.state === "failed") {
    body = (
      <Failure
        title={t("preview.cannotOpen")}
        error={opened.error}
        path={path}
        action={
          <button onClick={() => void reveal()}>
            <FolderOpen size={14} />
            {t("preview.reveal")}
          </button>
        }
      />
    );
  } else {
    body = (
      <div className="preview-other" data-testid="preview-other">
        <strong>{t("preview.systemOpened")}</strong>
        <code>{path}</code>
        <p>{t("preview.systemOpenedHint")}</p>
      </div>
    );
  }

  return (
    <div className="file-preview" data-testid="file-preview" data-kind={kind}>
      <div className="preview-toolbar">
        <button onClick={onClose} title={t("preview.close")} aria-label={t("preview.close")} data-testid="preview-close">
          <X size={16} />
        </button>
        <span className="preview-name" title={path}>
          {fileNameOf(path)}
        </span>
        <button onClick={() => void reveal()} title={t("preview.revealTitle")}>
          <FolderOpen size={14} />
          {t("preview.reveal")}
        </button>
        {openButton}
      </div>
      {alert && (
        <div className="preview-alert" role="alert">
          <span>{alert}</span>
          <button onClick={() => setAlert("")}>{t("preview.gotIt")}</button>
        </div>
      )}
      {asking && <ConfirmRun onAnswer={answer} />}
      <div className="preview-body">{body}</div>
    </div>
  );
}

// Media and pages load from the preview scheme, once the file's folder is granted to it.
function Granted({ path, kind, fromChat }: { path: string; kind: "video" | "audio" | "html"; fromChat: boolean }) {
  const t = useT();
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    setUrl(null);
    setError("");
    bridgeInvoke("preview_grant", { path })
      .then((u) => live && setUrl(u ?? ""))
      .catch((e: unknown) => live && setError(friendlyError(e, String(e))));
    return () => {
      live = false;
    };
  }, [path]);
  if (error) return <Failure title={t("preview.cannotPreview")} error={error} path={path} action={null} />;
  if (url === null) return <div className="preview-loading">{t("preview.loading")}</div>;
  if (kind === "html") return <HtmlPreview path={path} url={url} fromChat={fromChat} />;
  return <Media url={url} kind={kind} path={path} />;
}

// The web view's media player takes no custom scheme: the file is read from the preview scheme and played
// from memory.
function Media({ url, kind, path }: { url: string; kind: "video" | "audio"; path: string }) {
  const t = useT();
  const [source, setSource] = useState<string | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    let made: string | null = null;
    fetch(url)
      .then(async (response) => {
        if (!response.ok) throw new Error(await response.text());
        const blob = await response.blob();
        if (!live) return;
        made = URL.createObjectURL(blob);
        setSource(made);
      })
      .catch((e: unknown) => live && setError(e instanceof Error ? e.message : String(e)));
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [url]);
  if (error) return <Failure title={t("preview.cannotPreview")} error={error} path={path} action={null} />;
  if (source === null) return <div className="preview-loading">{t("preview.loading")}</div>;
  if (kind === "video") return <video className="preview-media" src={source} controls autoPlay data-testid="preview-video" />;
  return <audio className="preview-media" src={source} controls autoPlay data-testid="preview-audio" />;
}
