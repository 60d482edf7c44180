// The appearance panel below the chat header: base themes, the user's themes with their skins, opacity
// sliders, colour tuning, and import and export of a theme as JSON.
import { Check, MoreHorizontal, Pencil, Plus, Trash2, Upload, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../bridge";
import { useConfirm } from "../components/ConfirmDialog";
import { useT } from "../lib/i18n";
import {
  BASE_THEMES,
  EDITABLE_VARS,
  OPACITY_SLIDERS,
  SKIN_KEY,
  activeTheme,
  appliedOverrides,
  exportFileName,
  normalizeHex,
  parseColour,
  parseThemeText,
  percentOf,
  themeStore,
  useThemeState,
  withAccent,
  withOpacity,
  type BaseTheme,
  type Overrides,
  type UserTheme,
} from "../lib/themes";
import { readSetting } from "../lib/storage";
import { skinThumbnail } from "../lib/skins";
import type { OverlayProps } from "../overlayTypes";

const MAX_NAME_CHARS = 40;
const MENU_ROOM_PX = 110;

function currentStyle(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// A bubble without a colour of its own (transparent) takes the layer colour when its opacity is set.
function currentColour(name: string): string {
  const value = currentStyle(name);
  return parseColour(value) ? value : currentStyle("--surface-1");
}

function readText(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === "string" ? reader.result : "");
    reader.onerror = () => reject(reader.error ?? new Error("the file could not be read"));
    reader.readAsText(file);
  });
}

function sliderValue(overrides: Overrides, slider: (typeof OPACITY_SLIDERS)[number]): number {
  const name = slider.vars[0];
  const value = overrides[name] ?? currentStyle(name);
  return value ? (percentOf(value) ?? slider.fallback) : slider.fallback;
}

function ThemeThumb({ theme }: { theme: UserTheme }) {
  const [thumb, setThumb] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setThumb(null);
    if (theme.skin) void skinThumbnail(theme.skin).then((url) => live && setThumb(url));
    return () => {
      live = false;
    };
  }, [theme.skin]);
  const base = BASE_THEMES.find((b) => b.id === theme.base)!;
  if (thumb) return <img className="theme-thumb" src={thumb} alt="" />;
  return (
    <span className="theme-thumb swatch" style={{ background: theme.overrides["--surface-0"] ?? base.background }}>
      <i style={{ background: theme.overrides["--accent"] ?? base.accent }} />
    </span>
  );
}

export default function AppearancePanel({ onClose, notify }: OverlayProps) {
  const t = useT();
  const store = themeStore();
  const state = useThemeState();
  const [confirmView, ask] = useConfirm();
  const active = activeTheme(state);
  const overrides = appliedOverrides(state);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [nameDraft, setNameDraft] = useState("");
  const [menu, setMenu] = useState<{ top: number; left: number } | null>(null);
  const [hexDrafts, setHexDrafts] = useState<Record<string, string>>({});
  const panel = useRef<HTMLDivElement>(null);
  const moreButton = useRef<HTMLButtonElement>(null);
  const menuBox = useRef<HTMLDivElement>(null);
  const importInput = useRef<HTMLInputElement>(null);
  const say = (text: string, level: "info" | "success" | "warning" | "error" = "success") => notify?.(text, level);

  // Escape, or a click outside the panel, its toggle and its menu, closes the panel.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !document.querySelector("[data-testid=confirm-dialog]")) onClose();
    };
    const onDown = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (!target?.closest) return;
      if (panel.current?.contains(target) || target.closest("[data-testid=open-appearance]") || target.closest(".theme-menu")) return;
      if (target.closest("[data-testid=confirm-dialog]")) return;
      onClose();
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onDown);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onDown);
    };
  }, [onClose]);

  // The menu closes on a click elsewhere, on scrolling and on resizing.
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (menuBox.current?.contains(target) || moreButton.current?.contains(target)) return;
      close();
    };
    document.addEventListener("mousedown", onDown);
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
    };
  }, [menu]);

  // The menu sits below its button, above it when the window has too little room left; 8 px inside the window.
  useLayoutEffect(() => {
    if (!menu || !menuBox.current) return;
    const box = menuBox.current.getBoundingClientRect();
    const left = Math.min(Math.max(8, menu.left), window.innerWidth - box.width - 8);
    if (left !== menu.left) setMenu({ ...menu, left });
  }, [menu]);

  const openMenu = () => {
    if (menu) return setMenu(null);
    const r = moreButton.current?.getBoundingClientRect();
    if (!r) return;
    const below = window.innerHeight - r.bottom >= MENU_ROOM_PX;
    setMenu({ top: below ? r.bottom + 4 : Math.max(8, r.top - MENU_ROOM_PX), left: r.left });
  };

  const chooseBase = (id: BaseTheme) => {
    const hadActive = active !== null;
    store.setBase(id);
    if (hadActive) window.dispatchEvent(new CustomEvent("velkor-skin-changed", { detail: { url: readSetting(SKIN_KEY) } }));
  };

  const chooseTheme = async (theme: UserTheme) => {
    if (state.preview !== null && !(await ask(t("themes.discardConfirm")))) return;
    store.activate(theme.id);
  };

  const upload = async (theme: UserTheme) => {
    const chosen = await bridgeInvoke("dialog_open", {
      multiple: false,
      filters: [{ name: t("themes.pictures"), extensions: ["png", "jpg", "jpeg", "gif", "webp", "bmp"] }],
    }).catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path !== "string" || path === "") return;
    const stored = await bridgeInvoke("save_user_image", { sourcePath: path }).catch(() => null);
    if (typeof stored !== "string" || stored === "") {
      say(t("themes.uploadFailed"), "error");
      return;
    }
    store.saveTheme({ ...theme, skin: stored });
  };

  const remove = async (theme: UserTheme) => {
    if (!(await ask(t("themes.deleteConfirm")))) return;
    store.deleteTheme(theme.id);
    say(t("themes.deleted"));
  };

  const startRename = (theme: UserTheme) => {
    setRenaming(theme.id);
    setNameDraft(theme.name);
  };
  const endRename = (theme: UserTheme, keep: boolean) => {
    setRenaming(null);
    const name = nameDraft.trim();
    if (keep && name !== "" && name !== theme.name) store.renameTheme(theme.id, name);
  };

  const createTheme = () => {
    const skin = store.shownSkin();
    const saved = store.saveTheme({ name: t("themes.untitled"), base: state.base, overrides, ...(skin ? { skin } : {}) });
    startRename(saved);
  };

  const preview = (next: Overrides) => store.applyPreview(state.base, next);

  const setColour = (name: string, text: string) => {
    const hex = normalizeHex(text);
    setHexDrafts((d) => {
      const rest = { ...d };
      delete rest[name];
      return rest;
    });
    if (!hex) return;
    preview(name === "--accent" ? withAccent(overrides, hex) : { ...overrides, [name]: hex });
  };

  const save = () => {
    if (active && active.base === state.base) {
      store.saveTheme({ ...active, overrides });
    } else {
      const skin = store.shownSkin();
      store.saveTheme({ name: t("themes.untitled"), base: state.base, overrides, ...(skin ? { skin } : {}) });
    }
    say(t("themes.saved"));
  };

  const exportTheme = () => {
    setMenu(null);
    try {
      const skin = store.shownSkin();
      const theme = active ? { ...active, overrides } : { name: t("themes.untitled"), base: state.base, overrides, ...(skin ? { skin } : {}) };
      const blob = new Blob([JSON.stringify(theme, null, 2)], { type: "application/json" });
      const url = URL.createObjectURL(blob);
      const a = document.createElement("a");
      a.href = url;
      a.download = exportFileName(theme.name);
      a.setAttribute("data-download", "theme");
      document.body.appendChild(a);
      a.click();
      a.remove();
      window.setTimeout(() => URL.revokeObjectURL(url), 60_000);
    } catch (e) {
      console.warn("[Theme] export failed:", e);
      say(t("themes.exportFailed"), "error");
    }
  };

  const importFile = async (file: File | undefined) => {
    if (!file) return;
    let text: string;
    try {
      text = await readText(file);
    } catch {
      say(t("themes.importNotJson"), "error");
      return;
    }
    const checked = parseThemeText(text);
    if (!checked.ok) {
      say(t(checked.error === "json" ? "themes.importNotJson" : "themes.importStructure"), "error");
      return;
    }
    store.saveTheme({ ...checked.theme, name: checked.theme.name || t("themes.unnamedMine") });
    say(t("themes.imported"));
  };

  const disable = () => {
    setMenu(null);
    store.clearUserTheme();
    window.dispatchEvent(new CustomEvent("velkor-skin-changed", { detail: { url: readSetting(SKIN_KEY) } }));
    say(t("themes.disabled"), "info");
  };

  const newestFirst = [...state.themes].reverse();
  return (
    <div className="appearance-panel" ref={panel} data-testid="appearance-panel">
      <div className="appearance-head">
        <strong>{t("themes.title")}</strong>
        <button className="icon-button" aria-label={t("common.close")} data-testid="appearance-close" onClick={onClose}>
          <X size={14} />
        </button>
      </div>
      <div className="appearance-body">
        <section>
          <h4>{t("themes.system")}</h4>
          <div className="theme-cards">
            {BASE_THEMES.map((b) => (
              <button
                key={b.id}
                className={`theme-card base${state.base === b.id && !active ? " current" : ""}`}
                data-base={b.id}
                title={`${t(`themes.${b.id}.name`)} — ${t(`themes.${b.id}.desc`)}`}
                onClick={() => chooseBase(b.id)}
              >
                <span className="theme-thumb swatch" style={{ background: b.background }}>
                  <i style={{ background: b.accent }} />
                </span>
                <span>{t(`themes.${b.id}.name`)}</span>
                {state.base === b.id && !active && <Check size={12} className="tick" />}
              </button>
            ))}
          </div>
        </section>
        <section>
          <h4>
            {t("themes.mine")}
            {(active || state.preview) && <span className="badge custom" data-testid="custom-badge">{t("themes.customBadge")}</span>}
            <button className="small" data-testid="theme-new" onClick={createTheme}>
              <Plus size={12} /> {t("themes.new")}
            </button>
          </h4>
          <div className="theme-cards user">
            {newestFirst.map((theme) => (
              <div key={theme.id} className={`theme-card user${state.activeId === theme.id ? " current" : ""}`} data-theme-id={theme.id}>
                <button className="theme-use" title={t("themes.useTheme")} onClick={() => void chooseTheme(theme)}>
                  <ThemeThumb theme={theme} />
                </button>
                {renaming === theme.id ? (
                  <input
                    autoFocus
                    maxLength={MAX_NAME_CHARS}
                    value={nameDraft}
                    data-testid="theme-rename-input"
                    onChange={(e) => setNameDraft(e.target.value.slice(0, MAX_NAME_CHARS))}
                    onBlur={() => endRename(theme, true)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") endRename(theme, true);
                      else if (e.key === "Escape") {
                        e.stopPropagation();
                        endRename(theme, false);
                      }
                    }}
                  />
                ) : (
                  <span className="theme-name">
                    {theme.name || t("themes.unnamedMine")}
                    <button className="icon-button" title={t("themes.rename")} onClick={() => startRename(theme)}>
                      <Pencil size={11} />
                    </button>
                  </span>
                )}
                <span className="theme-card-actions">
                  <button className="icon-button" title={t("themes.upload")} data-testid="theme-upload" onClick={() => void upload(theme)}>
                    <Upload size={12} />
                  </button>
                  <button className="icon-button" title={t("themes.delete")} data-testid="theme-delete" onClick={() => void remove(theme)}>
                    <Trash2 size={12} />
                  </button>
                </span>
              </div>
            ))}
          </div>
        </section>
        <section>
          <h4>{t("themes.opacity")}</h4>
          <div className="sliders">
            {OPACITY_SLIDERS.map((s) => {
              const value = sliderValue(overrides, s);
              return (
                <label key={s.key} className="slider-row">
                  <span>{t(`themes.opacity.${s.key}`)}</span>
                  <input
                    type="range"
                    min={s.min}
                    max={100}
                    step={5}
                    value={value}
                    data-slider={s.key}
                    onChange={(e) => preview(withOpacity(overrides, s, Number(e.target.value), currentColour))}
                  />
                  <span className="slider-value">{value}%</span>
                </label>
              );
            })}
          </div>
        </section>
        <section>
          <h4>{t("themes.colours")}</h4>
          <div className="colour-rows">
            {EDITABLE_VARS.map((name) => {
              const value = normalizeHex(overrides[name] ?? currentStyle(name)) ?? "#000000";
              return (
                <label key={name} className="colour-row">
                  <span>{t(`themes.var.${name}`)}</span>
                  <input type="color" value={value} data-colour={name} onChange={(e) => setColour(name, e.target.value)} />
                  <input
                    type="text"
                    value={hexDrafts[name] ?? value}
                    data-colour-text={name}
                    onChange={(e) => setHexDrafts((d) => ({ ...d, [name]: e.target.value }))}
                    onBlur={(e) => setColour(name, e.target.value)}
                    onKeyDown={(e) => e.key === "Enter" && setColour(name, (e.target as HTMLInputElement).value)}
                  />
                </label>
              );
            })}
          </div>
        </section>
      </div>
      <footer className="appearance-footer">
        {state.preview !== null && (
          <button
            data-testid="theme-discard"
            onClick={() => {
              store.clearPreview();
              say(t("themes.discarded"), "info");
            }}
          >
            {t("themes.discard")}
          </button>
        )}
        <button ref={moreButton} data-testid="theme-more" onClick={openMenu}>
          <MoreHorizontal size={14} /> {t("themes.more")}
        </button>
        <button className="primary" data-testid="theme-save" onClick={save}>
          {t("themes.save")}
        </button>
      </footer>
      {menu && (
        <div className="theme-menu popover" ref={menuBox} style={{ position: "fixed", top: menu.top, left: menu.left, bottom: "auto" }}>
          <button
            data-testid="theme-import"
            onClick={() => {
              setMenu(null);
              importInput.current?.click();
            }}
          >
            {t("themes.import")}
          </button>
          <button data-testid="theme-export" onClick={exportTheme}>
            {t("themes.export")}
          </button>
          <button data-testid="theme-disable" onClick={disable}>
            {t("themes.disable")}
          </button>
        </div>
      )}
      <input
        ref={importInput}
        type="file"
        accept=".json,application/json"
        hidden
        data-testid="theme-import-file"
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = "";
          void importFile(file);
        }}
      />
      {confirmView}
    </div>
  );
}
