// The dictionary OCR dialog ("字库文字识别"): builds glyph dictionaries from text captured on the screen (split
// into single-glyph bitmaps under a foreground colour, each named by the user) and recognises screen text
// against one dictionary or all of them. Areas and colours are picked with the capture overlay.
import { X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke, bridgeListen } from "../bridge";
import type { DictEntry, DictSegment, DictSummary, DictWordHit } from "../generated/commands.gen";
import { runCapture } from "../lib/capture";
import { useT } from "../lib/i18n";
import type { OverlayProps } from "../overlayTypes";
import "./DictOcrDialog.css";

type Segment = DictSegment;
// A text colour and its tolerances, as the commands take it.
interface Foreground {
  r: number;
  g: number;
  b: number;
  dr: number;
  dg: number;
  db: number;
}

interface OcrResult {
  text: string;
  figure: number;
  dict: string;
  ok: boolean;
  word?: string;
  wordMatches?: DictWordHit[];
}

const HEX = /^#[0-9a-fA-F]{6}$/;

/** The font size of the glyph renderer: 6 to 200 px, 14 for anything unreadable. */
export function fontSize(text: string): number {
  const n = Number(text);
  if (!Number.isFinite(n) || text.trim() === "") return 14;
  return Math.max(6, Math.min(200, Math.round(n)));
}
const ALL = "";

export function parseHex(hex: string): [number, number, number] | null {
  if (!HEX.test(hex)) return null;
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
}

export function hexOfRgb(r: number, g: number, b: number): string {
  return "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("");
}

/** The glyph bitmap rows: ceil(width / 8) bytes each, the leftmost pixel in the high bit. */
export function glyphBits(hex: string, width: number, height: number): boolean[][] {
  const stride = Math.ceil(width / 8);
  const rows: boolean[][] = [];
  for (let y = 0; y < height; y++) {
    const row: boolean[] = [];
    for (let x = 0; x < width; x++) {
      const at = (y * stride + (x >> 3)) * 2;
      const byte = parseInt(hex.slice(at, at + 2) || "0", 16) || 0;
      row.push((byte & (0x80 >> (x & 7))) !== 0);
    }
    rows.push(row);
  }
  return rows;
}

function Glyph({ hex, width, height }: { hex: string; width: number; height: number }) {
  const cell = Math.min(14, Math.max(3, Math.floor(200 / Math.max(width, height, 1))));
  const bits = glyphBits(hex, width, height);
  return (
    <div className="glyph" style={{ gridTemplateColumns: `repeat(${width}, ${cell}px)`, gap: 1 }}>
      {bits.flatMap((row, y) => row.map((on, x) => <i key={`${x}-${y}`} style={{ width: cell, height: cell, background: on ? "#e0e0ff" : "#1a1a2e" }} />))}
    </div>
  );
}

const clampTol = (v: number) => Math.max(0, Math.min(127, Math.round(v) || 0));
const clampGap = (v: number) => Math.max(1, Math.min(50, Math.round(v) || 1));

// Its frame (backdrop and close button) is the shell's.
export default function DictOcrDialog(props: OverlayProps) {
  void props;
  const t = useT();
  const [tab, setTab] = useState<string>("auto");
  const [dicts, setDicts] = useState<DictSummary[]>([]);
  const [names, setNames] = useState<string[]>([]);
  const [colour, setColour] = useState("#FFFFFF");
  const [tol, setTol] = useState<[number, number, number]>([30, 30, 30]);
  const [gaps, setGaps] = useState({ row: 2, col: 2, word: 4 });
  const [dictName, setDictName] = useState(() => t("dictOcr.defaultName"));
  const [useDict, setUseDict] = useState(ALL);
  const [word, setWord] = useState("");
  const [image, setImage] = useState<string | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [binary, setBinary] = useState<string | null>(null);
  const [segments, setSegments] = useState<Segment[]>([]);
  const [segNames, setSegNames] = useState<string[]>([]);
  const [selected, setSelected] = useState(0);
  const [entries, setEntries] = useState<DictEntry[]>([]);
  const [result, setResult] = useState<OcrResult | null>(null);
  const [fontPanel, setFontPanel] = useState(false);
  const [font, setFont] = useState({ family: "system-ui", text: "", size: "14" });
  const [rendering, setRendering] = useState(false);
  const [working, setWorking] = useState("");
  const [saving, setSaving] = useState(false);
  const [picking, setPicking] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const loadLists = useCallback(async () => {
    try {
      setDicts((await bridgeInvoke("dict_ocr_list_dicts")) ?? []);
      setNames((await bridgeInvoke("dict_list")) ?? []);
    } catch (e) {
      console.warn("[DictOcr] listing failed:", e);
    }
  }, []);
  useEffect(() => void loadLists(), [loadLists]);

  const loadEntries = useCallback(async (name: string) => {
    if (!name.trim()) {
      setEntries([]);
      return;
    }
    try {
      const r = await bridgeInvoke("dict_load", { dictName: name.trim() });
      setEntries(r?.entries ?? []);
    } catch {
      setEntries([]);
    }
  }, []);
  useEffect(() => {
    if (tab === "add") void loadEntries(dictName);
    else if (tab !== "auto") void loadEntries(tab);
  }, [tab, dictName, loadEntries]);

  const rgb = parseHex(colour);
  const fg = (): Foreground | null => (rgb ? { r: rgb[0], g: rgb[1], b: rgb[2], dr: tol[0], dg: tol[1], db: tol[2] } : null);

  // A capture of the given mode; the image's path, or null when cancelled.
  const capture = async (mode: string) => {
    const r = await runCapture(mode, { alive: () => alive.current });
    if (!r || r.cancelled) return null;
    return r;
  };

  const showPreview = async (path: string) => {
    try {
      const r = await bridgeInvoke("read_image_base64", { imagePath: path });
      setPreview(r?.base64 ? `data:${r.mime || "image/png"};base64,${r.base64}` : null);
    } catch {
      setPreview(null);
    }
  };

  const redrawBinary = useCallback(async (path: string, f: Foreground) => {
    try {
      const r = await bridgeInvoke("dict_ocr_binarize_preview", { imagePath: path, ...f });
      setBinary(r?.data ? `data:image/png;base64,${r.data}` : null);
    } catch {
      setBinary(null);
    }
  }, []);
  useEffect(() => {
    const f = rgb ? { r: rgb[0], g: rgb[1], b: rgb[2], dr: tol[0], dg: tol[1], db: tol[2] } : null;
    if (tab === "add" && image && f) void redrawBinary(image, f);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [colour, tol, image, tab]);

  const pickColour = async () => {
    setPicking(true);
    try {
      const r = await capture("color_picker");
      if (r?.hex && HEX.test(r.hex)) setColour(r.hex);
    } catch (e) {
      console.warn("[DictOcr] colour pick failed:", e);
    } finally {
      setPicking(false);
    }
  };

  const recognise = async (path: string) => {
    setWorking(useDict === ALL ? t("dictOcr.matchingAll") : t("dictOcr.matchingOne", useDict));
    setResult(null);
    try {
      const analysed = await bridgeInvoke("dict_ocr_analyze", { imagePath: path });
      const f = analysed?.foreground ?? { r: 255, g: 255, b: 255, dr: 30, dg: 30, db: 30 };
      if (useDict === ALL) {
        // The comparison says which dictionary it is at, while the recognition goes on.
        const heard = bridgeListen("auto-match-progress", (p) => {
          if (p?.type === "progress") setWorking(t("dictOcr.progress", p.current, p.total, p.dict_name));
        });
        let m;
        try {
          await heard;
          m = await bridgeInvoke("dict_ocr_auto_match", { imagePath: path, ...f });
        } finally {
          void heard.then((stop) => stop());
        }
        if (m?.matched && m.text) setResult({ text: m.text, figure: m.avg_sim ?? 0, dict: m.dict_name ?? "", ok: true });
        else setResult({ text: t("dictOcr.noMatch"), figure: 0, dict: "", ok: false });
      } else {
        const r = await bridgeInvoke("dict_ocr_recognize", {
          imagePath: path,
          dictName: useDict,
          ...f,
          minColGap: 2,
          minRowGap: 2,
          wordGap: 4,
          sim: 1,
          word: word.trim() || null,
        });
        const words = r?.is_word_match ? (r.word_matches ?? []) : [];
        const sims = r?.is_word_match ? words.map((m) => m.sim) : (r?.matches ?? []).map((m) => m.sim);
        const figure = r?.is_word_match ? Math.max(0, ...sims) : sims.length ? sims.reduce((a, b) => a + b, 0) / sims.length : 0;
        setResult({
          text: r?.text || t("dictOcr.nothing"),
          figure,
          dict: useDict,
          ok: Boolean(r?.text),
          ...(r?.is_word_match ? { word: word.trim(), wordMatches: words } : {}),
        });
      }
    } catch (e) {
      // With nothing saved to compare with (the native side refuses the comparison) nothing matches.
      const none = useDict === ALL && (await bridgeInvoke("dict_ocr_list_dicts").then((l) => (l ?? []).length === 0, () => false));
      setResult(
        none
          ? { text: t("dictOcr.noMatch"), figure: 0, dict: "", ok: false }
          : { text: t("dictOcr.failed", e instanceof Error ? e.message : String(e)), figure: 0, dict: "", ok: false },
      );
    } finally {
      setWorking("");
    }
  };

  const selectArea = async () => {
    try {
      const r = await capture("ocr");
      if (!r?.path) return;
      setImage(r.path);
      setResult(null);
      await showPreview(r.path);
      await recognise(r.path);
    } catch (e) {
      console.warn("[DictOcr] capture failed:", e);
    }
  };

  const captureText = async () => {
    try {
      const r = await capture("ocr");
      if (!r?.path) return;
      const path = r.path;
      setImage(path);
      setSegments([]);
      setSegNames([]);
      await showPreview(path);
      try {
        const a = await bridgeInvoke("dict_ocr_analyze", { imagePath: path });
        const f = a?.foreground;
        if (f) {
          setColour(hexOfRgb(f.r, f.g, f.b));
          setTol([clampTol(f.dr), clampTol(f.dg), clampTol(f.db)]);
          try {
            const g = await bridgeInvoke("dict_ocr_auto_gaps", { imagePath: path, ...f });
            if (g) setGaps({ col: clampGap(g.col_gap), row: clampGap(g.row_gap), word: clampGap(g.word_gap) });
          } catch {
            // the gaps stay as they were
          }
        }
      } catch (e) {
        console.warn("[DictOcr] analysis failed:", e);
      }
    } catch (e) {
      console.warn("[DictOcr] capture failed:", e);
    }
  };

  // The names of the segments the current dictionary already knows at this similarity; a failed
  // identification leaves them empty.
  const prefill = async (segs: Segment[], least: number): Promise<string[]> => {
    const filled = segs.map(() => "");
    if (!segs.length || !dictName.trim()) return filled;
    try {
      const m = await bridgeInvoke("dict_ocr_identify_segments", {
        dictName: dictName.trim(),
        segments: segs.map((s, index) => ({ index, ...s })),
      });
      for (const match of m?.matches ?? []) if (match.sim >= least && match.index < filled.length) filled[match.index] = match.char;
    } catch {
      // names stay empty
    }
    return filled;
  };

  const extract = async () => {
    const f = fg();
    if (!image || !f) return;
    try {
      const r = await bridgeInvoke("dict_ocr_extract", {
        imagePath: image,
        ...f,
        minColGap: gaps.col,
        minRowGap: gaps.row,
        wordGap: gaps.word,
      });
      const segs = r?.segments ?? [];
      setSegments(segs);
      setSelected(0);
      setSegNames(await prefill(segs, 1));
    } catch (e) {
      console.warn("[DictOcr] extraction failed:", e);
    }
  };

  // One character drawn black on white with the chosen font, split as a capture would be.
  const renderFont = async () => {
    const char = Array.from(font.text)[0];
    if (!char) return;
    setRendering(true);
    try {
      const size = fontSize(font.size);
      const probe = document.createElement("canvas").getContext("2d");
      if (!probe) return;
      const css = `${size}px ${font.family || "system-ui"}`;
      probe.font = css;
      const canvas = document.createElement("canvas");
      canvas.width = Math.ceil(probe.measureText(char).width) + 8;
      canvas.height = Math.ceil(size * 1.4);
      const ctx = canvas.getContext("2d");
      if (!ctx) return;
      ctx.fillStyle = "#ffffff";
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      ctx.font = css;
      ctx.textBaseline = "top";
      ctx.fillStyle = "#000000";
      ctx.fillText(char, 4, 4);
      const b64 = canvas.toDataURL("image/png").split(",")[1] ?? "";
      const stored = await bridgeInvoke("save_temp_image", { imageB64: b64 });
      const path = stored?.temp_path;
      if (!path) return;
      const black = { r: 0, g: 0, b: 0, dr: 0, dg: 0, db: 0 };
      const r = await bridgeInvoke("dict_ocr_extract", { imagePath: path, ...black, minColGap: gaps.col, minRowGap: gaps.row, wordGap: gaps.word });
      const segs = r?.segments ?? [];
      setImage(path);
      setColour("#000000");
      setTol([0, 0, 0]);
      setSegments(segs);
      setSelected(0);
      setSegNames(await prefill(segs, 0.95));
      await showPreview(path);
    } catch (e) {
      console.warn("[DictOcr] font rendering failed:", e);
    } finally {
      setRendering(false);
    }
  };

  const known = new Map<string, number>();
  for (const e of entries) known.set(e.char, (known.get(e.char) ?? 0) + 1);
  const named = segNames.map((n) => n.trim()).filter((n) => n !== "");
  const existing = named.filter((n) => known.has(n)).length;

  const save = async () => {
    const f = fg();
    if (!image || !f || !dictName.trim() || named.length === 0) return;
    setSaving(true);
    try {
      for (let i = 0; i < segments.length; i++) {
        const char = (segNames[i] ?? "").trim();
        const s = segments[i];
        if (!char || !s) continue;
        await bridgeInvoke("dict_ocr_save_char", {
          imagePath: image,
          dictName: dictName.trim(),
          char,
          x: s.x,
          y: s.y,
          width: s.width,
          height: s.height,
          ...f,
        });
      }
      setSegments([]);
      setSegNames([]);
      await loadLists();
      await loadEntries(dictName);
    } catch (e) {
      console.warn("[DictOcr] saving failed:", e);
    } finally {
      setSaving(false);
    }
  };

  const removeDict = async (name: string) => {
    if (!window.confirm(t("dictOcr.confirmDelete", name))) return;
    try {
      await bridgeInvoke("dict_delete", { dictName: name });
      setTab("auto");
      await loadLists();
    } catch (e) {
      console.warn("[DictOcr] delete failed:", e);
    }
  };
  const removeChar = async (name: string, char: string) => {
    if (!window.confirm(t("dictOcr.confirmRemoveChar", name, char))) return;
    try {
      await bridgeInvoke("dict_remove_char", { dictName: name, char });
      await loadEntries(name);
      await loadLists();
    } catch (e) {
      console.warn("[DictOcr] remove failed:", e);
    }
  };

  const grouped = [...known.entries()];
  const seg = segments[selected];

  return (
      <div className="dict-ocr" data-testid="dict-ocr">
        <div className="head">
          <strong>{t("dictOcr.title")}</strong>
        </div>
        <div className="tabs">
          <button className={tab === "auto" ? "on" : ""} data-testid="ocr-tab-auto" onClick={() => setTab("auto")}>
            {t("dictOcr.tabAuto")}
          </button>
          <button className={tab === "add" ? "on" : ""} data-testid="ocr-tab-add" onClick={() => setTab("add")}>
            {t("dictOcr.tabAdd")}
          </button>
          {names.slice(0, 2).map((n) => (
            <button key={n} className={tab === n ? "on" : ""} onClick={() => setTab(n)}>
              {n}
            </button>
          ))}
        </div>
        {tab === "auto" && (
          <div className="body">
            <div className="label">{t("dictOcr.saved")}</div>
            <div className="choices">
              <label>
                <input type="radio" checked={useDict === ALL} onChange={() => setUseDict(ALL)} /> {t("dictOcr.tabAuto")} · {t("dictOcr.allDicts")}
              </label>
              {dicts.map((d) => (
                <label key={d.name}>
                  <input type="radio" checked={useDict === d.name} onChange={() => setUseDict(d.name)} /> {d.name} ({(d.size / 1024).toFixed(1)} KB)
                </label>
              ))}
              {dicts.length === 0 && <div className="hint">{t("dictOcr.noDicts")}</div>}
            </div>
            <div className="hint">{t("dictOcr.footnote")}</div>
            {useDict !== ALL && (
              <input className="word" placeholder={t("dictOcr.wordPlaceholder")} value={word} onChange={(e) => setWord(e.target.value)} />
            )}
            <div className="actions">
              <button data-testid="ocr-select-area" onClick={() => void selectArea()}>
                {t("dictOcr.selectArea")}
              </button>
              <button disabled={!image} onClick={() => image && void recognise(image)}>
                {t("dictOcr.again")}
              </button>
              <button
                onClick={() => {
                  setImage(null);
                  setPreview(null);
                  setResult(null);
                }}
              >
                {t("dictOcr.clear")}
              </button>
            </div>
            {!image && <div className="hint">{t("dictOcr.autoHint")}</div>}
            {preview && <img className="preview" src={preview} alt={t("dictOcr.previewArea")} />}
            {(working || result) && (
              <div className="result" data-testid="ocr-result">
                <div className="title">
                  {working
                    ? t("dictOcr.recognising")
                    : result?.wordMatches
                      ? t("dictOcr.found", result.wordMatches.length, result.word ?? "")
                      : t("dictOcr.resultTitle")}
                </div>
                {result && result.figure > 0 && (
                  <div>
                    {t(result.wordMatches ? "dictOcr.similarity" : "dictOcr.confidence")} {Math.round(result.figure * 100)}%
                  </div>
                )}
                {result?.wordMatches?.map((m, i) => (
                  <div key={i} className="word-match">
                    {m.word} {t("dictOcr.similarity")} {Math.round(m.sim * 100)}% ({m.x}, {m.y}) {m.width}×{m.height} ·{" "}
                    {t("dictOcr.chars2", m.char_count)}
                  </div>
                ))}
                {working && (
                  <div className="hint" data-testid="ocr-progress">
                    {working}
                  </div>
                )}
                <pre data-testid="ocr-text">{working ? t("dictOcr.pleaseWait") : result?.text}</pre>
                {result?.ok && (
                  <div className="hint">
                    {useDict === ALL ? t("dictOcr.matchedDict", result.dict) : t("dictOcr.dictOf", result.dict)} ·{" "}
                    {t("dictOcr.matchedCount", result.text.replace(/\s/g, "").length)}
                    {result.wordMatches ? t("dictOcr.foundTail", result.wordMatches.length, result.word ?? "") : ""}
                  </div>
                )}
              </div>
            )}
          </div>
        )}
        {tab === "add" && (
          <div className="body">
            <div className="settings">
              <label>
                {t("dictOcr.colour")}
                <input type="color" value={rgb ? colour.toLowerCase() : "#ffffff"} onChange={(e) => setColour(e.target.value)} />
                <input data-testid="ocr-colour" value={colour} onChange={(e) => setColour(e.target.value)} />
                <button title={picking ? t("dictOcr.pickingHint") : t("dictOcr.pickHint")} onClick={() => void pickColour()}>
                  {picking ? t("dictOcr.picking") : t("dictOcr.pick")}
                </button>
              </label>
              {(["R", "G", "B"] as const).map((c, i) => (
                <label key={c}>
                  {c}±
                  <input
                    type="number"
                    min={0}
                    max={127}
                    value={tol[i]}
                    onChange={(e) => setTol((v) => v.map((x, j) => (j === i ? clampTol(Number(e.target.value)) : x)) as [number, number, number])}
                  />
                </label>
              ))}
              {(
                [
                  ["row", "dictOcr.rowGap"],
                  ["col", "dictOcr.colGap"],
                  ["word", "dictOcr.wordGap"],
                ] as const
              ).map(([k, key]) => (
                <label key={k}>
                  {t(key)}
                  <input type="number" min={1} max={50} value={gaps[k]} onChange={(e) => setGaps((g) => ({ ...g, [k]: clampGap(Number(e.target.value)) }))} />
                </label>
              ))}
              <label>
                {t("dictOcr.currentDict")}
                <input data-testid="ocr-dict-name" value={dictName} onChange={(e) => setDictName(e.target.value)} />
              </label>
            </div>
            {!image && <div className="hint">{t("dictOcr.addHint")}</div>}
            <div className="actions">
              <button data-testid="ocr-capture-text" onClick={() => void captureText()}>
                {t("dictOcr.captureText")}
              </button>
              <button data-testid="ocr-extract" disabled={!image || !rgb} onClick={() => void extract()}>
                {t("dictOcr.extract")}
              </button>
              <button
                onClick={() => {
                  setImage(null);
                  setPreview(null);
                  setBinary(null);
                  setSegments([]);
                  setSegNames([]);
                }}
              >
                {t("dictOcr.clear")}
              </button>
            </div>
            <button className="font-toggle" title={t("dictOcr.fontHint")} onClick={() => setFontPanel((v) => !v)}>
              {t("dictOcr.font")}
            </button>
            {fontPanel && (
              <div className="font-panel" data-testid="ocr-font-panel">
                <div className="label">{t("dictOcr.fontTitle")}</div>
                <label>
                  {t("dictOcr.fontFamily")}
                  <input placeholder={t("dictOcr.fontFamilyPlaceholder")} value={font.family} onChange={(e) => setFont((f) => ({ ...f, family: e.target.value }))} />
                </label>
                <div className="hint">{t("dictOcr.fontFamilyHint")}</div>
                <label>
                  {t("dictOcr.fontText")}
                  <input maxLength={2} placeholder={t("dictOcr.fontTextPlaceholder")} value={font.text} onChange={(e) => setFont((f) => ({ ...f, text: e.target.value }))} />
                </label>
                <label>
                  {t("dictOcr.fontSize")}
                  <input value={font.size} onChange={(e) => setFont((f) => ({ ...f, size: e.target.value }))} onBlur={() => setFont((f) => ({ ...f, size: String(fontSize(f.size)) }))} />
                </label>
                <button disabled={rendering || !font.text} onClick={() => void renderFont()}>
                  {rendering ? t("dictOcr.processing") : t("dictOcr.extract")}
                </button>
              </div>
            )}
            <div className="previews">
              {preview && <img className="preview" src={preview} alt={t("dictOcr.previewArea")} />}
              {binary && <img className="preview" src={binary} alt={t("dictOcr.binary")} />}
            </div>
            {segments.length > 0 && (
              <>
                <div className="hint">{t("dictOcr.segmentsHint")}</div>
                <div className="segments">
                  {segments.map((s, i) => {
                    const name = (segNames[i] ?? "").trim();
                    return (
                      <button
                        key={i}
                        data-testid={`ocr-segment-${i}`}
                        className={`segment${i === selected ? " on" : ""}${name && known.has(name) ? " known" : ""}`}
                        onClick={() => setSelected(i)}
                      >
                        <Glyph hex={s.data_hex} width={s.width} height={s.height} />
                        <span>{name || "?"}</span>
                        {name && known.has(name) && <em>{t("dictOcr.has")}</em>}
                      </button>
                    );
                  })}
                </div>
                {seg && (
                  <div className="define">
                    <div className="label">{t("dictOcr.define")}</div>
                    <input
                      data-testid="ocr-segment-name"
                      placeholder={t("dictOcr.inputChar")}
                      value={segNames[selected] ?? ""}
                      onChange={(e) => setSegNames((all) => all.map((n, i) => (i === selected ? e.target.value : n)))}
                    />
                    <span>
                      {seg.width}x{seg.height}
                    </span>
                    {known.has((segNames[selected] ?? "").trim()) && (
                      <div className="hint">
                        {t("dictOcr.hasCount", known.get((segNames[selected] ?? "").trim()) ?? 0)} ·{" "}
                        {t("dictOcr.hasTemplates", (segNames[selected] ?? "").trim(), known.get((segNames[selected] ?? "").trim()) ?? 0)}
                        <div className="segments">
                          {entries
                            .filter((e) => e.char === (segNames[selected] ?? "").trim())
                            .map((e, i) => (
                              <Glyph key={i} hex={e.data_hex} width={e.width} height={e.height} />
                            ))}
                        </div>
                        {t("dictOcr.variantHint")}
                      </div>
                    )}
                  </div>
                )}
                <button
                  className="primary"
                  data-testid="ocr-save"
                  disabled={saving || !image || !rgb || !dictName.trim() || named.length === 0}
                  onClick={() => void save()}
                >
                  {saving
                    ? t("dictOcr.saving")
                    : existing > 0
                      ? t("dictOcr.saveSplit", named.length - existing, existing)
                      : t("dictOcr.save")}
                </button>
              </>
            )}
          </div>
        )}
        {tab !== "auto" && tab !== "add" && (
          <div className="body">
            <div className="label">{t("dictOcr.dictOf", tab)}</div>
            <div className="actions">
              <button
                onClick={() => {
                  setDictName(tab);
                  setTab("add");
                }}
              >
                {t("dictOcr.addChars")}
              </button>
              <button onClick={() => void loadEntries(tab)}>{t("dictOcr.refresh")}</button>
              <button onClick={() => void removeDict(tab)}>{t("dictOcr.clearDict")}</button>
            </div>
            {grouped.length === 0 ? (
              <div className="hint">{t("dictOcr.emptyDict")}</div>
            ) : (
              <>
                <div className="label">{t("dictOcr.chars", grouped.length)}</div>
                <div className="chars">
                  {grouped.map(([char, count]) => (
                    <span key={char} className="char">
                      {char} <small>{t("dictOcr.variants", count)}</small>
                      <button title={t("dictOcr.removeChar", char)} onClick={() => void removeChar(tab, char)}>
                        <X size={10} />
                      </button>
                    </span>
                  ))}
                </div>
              </>
            )}
          </div>
        )}
      </div>
  );
}
