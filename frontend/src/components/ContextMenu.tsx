// The window's right-click menu: for a file path, copy it, show it in its folder or ask about it; for text in
// the conversation (or a selection), copy it, quote it or ask about it. Text inputs keep their own menu.
import { useEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../bridge";
import { cut } from "../lib/format";
import { friendlyError } from "../lib/friendlyError";
import { useT } from "../lib/i18n";
import { copyText } from "../mobile/clipboard";
import "./composer/composer.css";

const COPIED_MS = 900;
const TEXT_PLACES = ".msg, pre, code, blockquote, td, th, li, p";

export type MenuTarget = { kind: "path"; path: string } | { kind: "text"; text: string; selected: boolean };

/** What a right click on `target` offers, with `selection` the selected text (empty when none). */
export function menuTarget(target: Element | null, selection: string): MenuTarget | null {
  if (!target || target.closest("input, textarea, [contenteditable=true]")) return null;
  const pathEl = target.closest("[data-path]");
  const path = pathEl?.getAttribute("data-path") ?? "";
  if (path !== "") return { kind: "path", path };
  if (selection.trim() !== "") return { kind: "text", text: selection, selected: true };
  const place = target.closest(TEXT_PLACES);
  const text = place?.textContent?.trim() ?? "";
  if (place && text !== "") return { kind: "text", text, selected: false };
  return null;
}

export function ContextMenu({ notify }: { notify: (text: string, level: "error") => void }) {
  const t = useT();
  const [menu, setMenu] = useState<{ target: MenuTarget; x: number; y: number } | null>(null);
  const [copied, setCopied] = useState(false);
  const panel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const open = (e: MouseEvent) => {
      const target = menuTarget(e.target instanceof Element ? e.target : null, window.getSelection()?.toString() ?? "");
      if (!target) {
        setMenu(null);
        return;
      }
      e.preventDefault();
      setCopied(false);
      setMenu({ target, x: e.clientX, y: e.clientY });
    };
    window.addEventListener("contextmenu", open);
    return () => window.removeEventListener("contextmenu", open);
  }, []);

  useEffect(() => {
    if (!menu) return;
    const close = (e: Event) => {
      if (e.type === "keydown" && (e as KeyboardEvent).key !== "Escape") return;
      if (e.type === "mousedown" && panel.current?.contains(e.target as Node)) return;
      setMenu(null);
    };
    window.addEventListener("mousedown", close);
    window.addEventListener("keydown", close);
    window.addEventListener("scroll", close, true);
    return () => {
      window.removeEventListener("mousedown", close);
      window.removeEventListener("keydown", close);
      window.removeEventListener("scroll", close, true);
    };
  }, [menu]);

  // The menu stays inside the window.
  useEffect(() => {
    const el = panel.current;
    if (!el || !menu) return;
    const r = el.getBoundingClientRect();
    const x = Math.max(0, Math.min(menu.x, window.innerWidth - r.width - 4));
    const y = Math.max(0, Math.min(menu.y, window.innerHeight - r.height - 4));
    if (x !== menu.x || y !== menu.y) setMenu({ ...menu, x, y });
  }, [menu]);

  if (!menu) return null;
  const { target } = menu;
  const text = target.kind === "path" ? target.path : target.text;
  const copy = async () => {
    try {
      await copyText(text);
      setCopied(true);
      window.setTimeout(() => setMenu(null), COPIED_MS);
    } catch (e) {
      notify(friendlyError(e), "error");
      setMenu(null);
    }
  };
  const ask = () => {
    window.dispatchEvent(new CustomEvent("velkor:append-to-chat", { detail: { text } }));
    setMenu(null);
  };
  return (
    <div ref={panel} className="popover context-menu" data-testid="context-menu" style={{ position: "fixed", left: menu.x, top: menu.y }}>
      <div className="context-menu-text muted">{cut(text, 60)}</div>
      {copied ? (
        <div className="ok-note">{t("ctxMenu.copied")}</div>
      ) : target.kind === "path" ? (
        <>
          <button data-item="copy-path" onClick={() => void copy()}>
            {t("ctxMenu.copyPath")}
          </button>
          <button
            data-item="reveal"
            onClick={() => {
              setMenu(null);
              bridgeInvoke("reveal_path", { path: target.path }).catch((e: unknown) =>
                notify(t("ctxMenu.revealFailed", friendlyError(e)), "error"),
              );
            }}
          >
            {t("ctxMenu.reveal")}
          </button>
          <button data-item="ask" onClick={ask}>
            {t("ctxMenu.ask")}
          </button>
        </>
      ) : (
        <>
          <button data-item="copy" onClick={() => void copy()}>
            {t("ctxMenu.copy")}
          </button>
          {target.selected && (
            <button
              data-item="quote"
              onClick={() => {
                window.dispatchEvent(new CustomEvent("velkor:add-quote-reference", { detail: { text } }));
                setMenu(null);
              }}
            >
              {t("ctxMenu.quote")}
            </button>
          )}
          <button data-item="ask" onClick={ask}>
            {t("ctxMenu.ask")}
          </button>
        </>
      )}
    </div>
  );
}
