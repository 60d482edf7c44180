// The command palette (Ctrl+K): every page of the window by category, filtered by what is typed, run with
// Enter or a click.
import { useEffect, useMemo, useRef, useState } from "react";
import { Search } from "lucide-react";
import { useT } from "../lib/i18n";
import type { OverlayId } from "../overlayTypes";

export type PaletteAction = { overlay: OverlayId } | { run: "force-reset" };

export interface PaletteItem {
  id: string;
  category: string;
  action: PaletteAction;
}

export const PALETTE_ITEMS: readonly PaletteItem[] = [
  { id: "models", category: "quick", action: { overlay: "models" } },
  { id: "canvas", category: "quick", action: { overlay: "canvas" } },
  { id: "tools", category: "quick", action: { overlay: "tools" } },
  { id: "soul", category: "ai", action: { overlay: "soul" } },
  { id: "memories", category: "ai", action: { overlay: "memories" } },
  { id: "skills", category: "ai", action: { overlay: "skills" } },
  { id: "knowledge", category: "ai", action: { overlay: "knowledge" } },
  { id: "mobile", category: "connect", action: { overlay: "mobile" } },
  { id: "browser", category: "connect", action: { overlay: "browser" } },
  { id: "mcp", category: "connect", action: { overlay: "mcp" } },
  { id: "workflows", category: "bench", action: { overlay: "workflows" } },
  { id: "external-agents", category: "bench", action: { overlay: "externalAgents" } },
  { id: "security", category: "bench", action: { overlay: "security" } },
  { id: "plugins", category: "system", action: { overlay: "github" } },
  { id: "themes", category: "system", action: { overlay: "appearance" } },
  { id: "check-update", category: "system", action: { overlay: "update" } },
  { id: "force-reset", category: "system", action: { run: "force-reset" } },
  { id: "snake-game", category: "fun", action: { overlay: "snake" } },
];

/** The items whose label or description contains the filter, case-insensitive, in their fixed order. */
export function paletteMatches(items: readonly PaletteItem[], filter: string, text: (key: string) => string): PaletteItem[] {
  const f = filter.trim().toLowerCase();
  if (f === "") return [...items];
  return items.filter(
    (item) => text(`cmd.${item.id}`).toLowerCase().includes(f) || text(`cmd.${item.id}.desc`).toLowerCase().includes(f),
  );
}

export function CommandPalette({
  onRun,
  onClose,
  cue,
}: {
  onRun: (action: PaletteAction) => void;
  onClose: () => void;
  cue: (name: string) => void;
}) {
  const t = useT();
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const shown = useMemo(() => paletteMatches(PALETTE_ITEMS, filter, t), [filter, t]);
  useEffect(() => input.current?.focus(), []);
  useEffect(() => setSelected(0), [filter]);

  const move = (by: number) => {
    if (shown.length === 0) return;
    setSelected((s) => (s + by + shown.length) % shown.length);
    cue("session");
  };
  const run = (item: PaletteItem | undefined) => {
    if (!item) return;
    cue("send");
    onClose();
    onRun(item.action);
  };

  const grouped = filter.trim() === "";
  let lastCategory = "";
  return (
    <div className="modal-backdrop top" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        className="modal palette"
        role="dialog"
        aria-modal="true"
        data-testid="command-palette"
        onWheel={(e) => move(e.deltaY > 0 ? 1 : -1)}
      >
        <div className="palette-search">
          <Search size={14} />
          <input
            ref={input}
            value={filter}
            placeholder={t("cmd.placeholder")}
            onChange={(e) => setFilter(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown") {
                e.preventDefault();
                move(1);
              } else if (e.key === "ArrowUp") {
                e.preventDefault();
                move(-1);
              } else if (e.key === "Enter") {
                e.preventDefault();
                run(shown[selected]);
              } else if (e.key === "Escape") {
                e.preventDefault();
                onClose();
              }
            }}
          />
        </div>
        <ul className="palette-items">
          {shown.length === 0 && <li className="palette-empty">{t("cmd.empty")}</li>}
          {shown.map((item, i) => {
            const heading = grouped && item.category !== lastCategory ? t(`cmd.category.${item.category}`) : null;
            lastCategory = item.category;
            return (
              <li key={item.id}>
                {heading && <div className="palette-category">{heading}</div>}
                <button
                  className={i === selected ? "palette-item selected" : "palette-item"}
                  data-palette={item.id}
                  onMouseEnter={() => setSelected(i)}
                  onClick={() => run(item)}
                >
                  <span>{t(`cmd.${item.id}`)}</span>
                  <small>{t(`cmd.${item.id}.desc`)}</small>
                </button>
              </li>
            );
          })}
        </ul>
      </div>
    </div>
  );
}
