// The tools page: a catalogue of one-shot media and document tools in tabs, and the form of the chosen tool
// (inputs, settings, output) with its result.
import { useMemo, useState } from "react";
import { ArrowDown, ArrowUp, X } from "lucide-react";
import { bridgeInvoke } from "../bridge";
import { dragFromOutside, droppedFiles, storeBlobs, storePaths, wholeDrop } from "../components/composer/intake";
import { carriesFiles } from "../components/composer/rules";
import { useT } from "../lib/i18n";
import { duration, errorText, fileSize } from "../lib/capability";
import type { OverlayProps } from "../overlayTypes";
import {
  TOOLS,
  buildCall,
  dirOf,
  initialSettings,
  madeFolderOf,
  outputOf,
  probeSeconds,
  proposedOutput,
  runCall,
  type Settings,
  type ToolAnswer,
  type ToolSpec,
  type ToolTab,
} from "./tools/catalogue";
import "./capability.css";

const TABS: ("all" | ToolTab)[] = ["all", "image", "video", "doc", "audio", "pdf"];

type Outcome = { ok: true; answered: ToolAnswer } | { ok: false; error: string };

// Shows a result in the file manager; a refusal (the file went meanwhile) is only logged.
function revealPath(path: string): void {
  bridgeInvoke("reveal_path", { path }).catch((e: unknown) => console.warn("[tools] the folder did not open", e));
}

function pickedPaths(chosen: unknown): string[] {
  if (typeof chosen === "string") return chosen ? [chosen] : [];
  return Array.isArray(chosen) ? chosen.filter((p): p is string => typeof p === "string" && p.length > 0) : [];
}

function TextResult({ answered }: { answered: ToolAnswer }) {
  const t = useT();
  switch (answered.command) {
    case "image_info": {
      const info = answered.answer;
      return (
        info && (
          <dl className="cap-info">
            <dt>{t("tools.info.path")}</dt>
            <dd>{info.path}</dd>
            <dt>{t("tools.info.format")}</dt>
            <dd>{info.format}</dd>
            <dt>{t("tools.info.width")}</dt>
            <dd>{info.width}</dd>
            <dt>{t("tools.info.height")}</dt>
            <dd>{info.height}</dd>
            <dt>{t("tools.info.size")}</dt>
            <dd>{(info.size_bytes / 1024).toFixed(1)} KB</dd>
          </dl>
        )
      );
    }
    case "video_info": {
      const info = answered.answer;
      return (
        info && (
          <dl className="cap-info">
            <dt>{t("tools.info.duration")}</dt>
            <dd data-testid="tool-duration">{duration(probeSeconds(info.duration_seconds))}</dd>
            <dt>{t("tools.info.codecs")}</dt>
            <dd>{[info.video_codec, info.audio_codec].filter(Boolean).join(" / ")}</dd>
            <dt>{t("tools.info.resolution")}</dt>
            <dd>
              {info.width ?? 0}×{info.height ?? 0}
            </dd>
            <dt>{t("tools.info.size")}</dt>
            <dd>{fileSize(info.size_bytes)}</dd>
          </dl>
        )
      );
    }
    case "pdf_page_count":
      return answered.answer && <p data-testid="tool-text">Pages: {answered.answer.pages}</p>;
    case "doc_extract_text":
    case "pdf_extract_text":
      return (
        answered.answer && (
          <pre className="cap-pre" data-testid="tool-text">
            {answered.answer.text}
          </pre>
        )
      );
    default:
      return null;
  }
}

function ToolForm({ tool }: { tool: ToolSpec }) {
  const t = useT();
  const [inputs, setInputs] = useState<string[]>([]);
  const [output, setOutput] = useState("");
  const [settings, setSettings] = useState<Settings>(() => initialSettings(tool));
  const [running, setRunning] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  const choose = (paths: string[]) => {
    const next = tool.multi ? [...inputs, ...paths.filter((p) => !inputs.includes(p))] : paths.slice(0, 1);
    setInputs(next);
    if (next.length > 0 && tool.output.kind !== "none") setOutput(proposedOutput(tool, next, settings));
  };

  const browse = async () => {
    const chosen = await bridgeInvoke("dialog_open", {
      multiple: tool.multi,
      title: t(`tools.${tool.id}`),
      filters: [{ name: t(`tools.${tool.id}`), extensions: tool.exts }],
    }).catch(() => null);
    choose(pickedPaths(chosen));
  };

  // A folder for a tool that writes one; else the shell's save chooser, opened on the proposed name (it
  // asks before naming a file that exists).
  const browseOutput = async () => {
    if (tool.output.kind === "dir") {
      const chosen = await bridgeInvoke("dialog_open", { directory: true, multiple: false, title: t("tools.outputDir") }).catch(() => null);
      const [dir] = pickedPaths(chosen);
      if (dir) setOutput(dir);
      return;
    }
    if (tool.output.kind !== "file") return;
    const ext = tool.output.ext(inputs, settings);
    const proposed = output || proposedOutput(tool, inputs, settings) || `out.${ext}`;
    const chosen = await bridgeInvoke("dialog_save", {
      title: t("tools.output"),
      defaultPath: proposed,
      filters: ext ? [{ name: ext.toUpperCase(), extensions: [ext] }] : [],
    }).catch(() => null);
    if (typeof chosen === "string" && chosen !== "") setOutput(chosen);
  };

  const move = (i: number, by: number) =>
    setInputs((old) => {
      const next = [...old];
      const j = i + by;
      if (j < 0 || j >= next.length) return old;
      [next[i], next[j]] = [next[j]!, next[i]!];
      return next;
    });

  const run = async () => {
    const built = buildCall(tool, inputs, output, settings);
    if (!built.ok) {
      setOutcome({ ok: false, error: t(built.error, ...(built.args ?? [])) });
      return;
    }
    setRunning(true);
    setOutcome(null);
    try {
      setOutcome({ ok: true, answered: await runCall(bridgeInvoke, built.call) });
    } catch (e) {
      setOutcome({ ok: false, error: errorText(e) });
    } finally {
      setRunning(false);
    }
  };

  // Files dragged from the desktop are stored by the native side (the page never learns their own path)
  // and taken as inputs by the copy's path; files of another kind are named and left out.
  const [over, setOver] = useState(false);
  const [dropNote, setDropNote] = useState("");
  const takeDrop = async (files: File[], named: string[]) => {
    const accepts = tool.exts.map((e) => e.toLowerCase());
    const taken =
      files.length > 0
        ? await storeBlobs(tool.multi ? files : files.slice(0, 1), bridgeInvoke, accepts)
        : {
            ...(await storePaths(tool.multi ? await wholeDrop(named, bridgeInvoke) : named.slice(0, 1), bridgeInvoke, accepts)),
            tooLarge: [],
            failed: [],
          };
    const notes: string[] = [];
    if (taken.refused.length) notes.push(t("tools.dropRefused", taken.refused.join("、"), tool.exts.join(", ")));
    if (taken.tooLarge.length) notes.push(t("composer.tooLarge", taken.tooLarge.join("、")));
    if (taken.failed.length) notes.push(t("composer.intakeFailed", taken.failed.join("；")));
    setDropNote(notes.join(" "));
    if (taken.paths.length) choose(taken.paths);
  };

  const place = outcome?.ok ? outputOf(outcome.answered) : null;
  const madeFolder = outcome?.ok ? madeFolderOf(outcome.answered) : null;
  return (
    <div className="cap-form" data-tool-form={tool.id}>
      <h3>{t(`tools.${tool.id}`)}</h3>
      <div
        className={`cap-drop${over ? " over" : ""}`}
        data-testid="tool-drop"
        role="button"
        tabIndex={0}
        onClick={() => void browse()}
        onKeyDown={(e) => e.key === "Enter" && void browse()}
        onDragOver={(e) => {
          if (!carriesFiles(Array.from(e.dataTransfer.types), dragFromOutside())) return;
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          setOver(false);
          const { files, paths } = droppedFiles(e.dataTransfer);
          if (files.length === 0 && paths.length === 0) return;
          // Taken here, not by the conversation's input.
          e.preventDefault();
          void takeDrop(files, paths);
        }}
      >
        <strong>{t("tools.drop")}</strong>
        <span>{t("tools.orBrowse")}</span>
        <span className="cap-button">{t("tools.chooseFile")}</span>
      </div>
      {dropNote && (
        <div className="cap-error" role="alert" data-testid="tool-drop-note">
          {dropNote}
        </div>
      )}
      {inputs.length > 0 && (
        <ol className="cap-list" data-testid="tool-inputs">
          {inputs.map((p, i) => (
            <li key={p}>
              <code>{p}</code>
              {tool.multi && (
                <>
                  <button className="plain" aria-label="up" onClick={() => move(i, -1)}>
                    <ArrowUp size={12} />
                  </button>
                  <button className="plain" aria-label="down" onClick={() => move(i, 1)}>
                    <ArrowDown size={12} />
                  </button>
                </>
              )}
              <button className="plain" aria-label={t("common.delete")} onClick={() => setInputs((old) => old.filter((x) => x !== p))}>
                <X size={12} />
              </button>
            </li>
          ))}
        </ol>
      )}
      {tool.settings.map((s) => (
        <label key={s.key} className="cap-field">
          <span>{t(s.label)}</span>
          {s.kind === "choice" ? (
            <select className="cap-input" name={s.key} value={settings[s.key]} onChange={(e) => setSettings({ ...settings, [s.key]: e.target.value })}>
              {s.choices!.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label.startsWith("=") ? c.label.slice(1) : t(c.label)}
                </option>
              ))}
            </select>
          ) : (
            <input
              className="cap-input"
              name={s.key}
              type={s.kind === "number" ? "number" : "text"}
              placeholder={s.key === "pages" ? "1,3,5" : undefined}
              value={settings[s.key]}
              onChange={(e) => setSettings({ ...settings, [s.key]: e.target.value })}
            />
          )}
        </label>
      ))}
      {tool.output.kind !== "none" && (
        <label className="cap-field">
          <span>{tool.output.kind === "dir" ? t("tools.outputDir") : t("tools.output")}</span>
          <div className="cap-row">
            <input className="cap-input" name="output" value={output} onChange={(e) => setOutput(e.target.value)} />
            <button className="cap-button" onClick={() => void browseOutput()}>
              {t("tools.browse")}
            </button>
          </div>
        </label>
      )}
      <div className="cap-row">
        <button className="cap-button primary" data-testid="tool-run" disabled={running} onClick={() => void run()}>
          {running ? t("tools.running") : t("tools.run")}
        </button>
      </div>
      {outcome && !outcome.ok && (
        <div className="cap-error" role="alert" data-testid="tool-error">
          {outcome.error}
        </div>
      )}
      {outcome?.ok && (
        <div className="cap-sub" data-testid="tool-result">
          {madeFolder && (
            <div className="cap-ok" role="status" data-testid="tool-made-folder">
              {t("tools.madeFolder", madeFolder)}
            </div>
          )}
          {place && (
            <div className="cap-row">
              <code data-testid="tool-result-path">{place.path}</code>
              <button className="cap-button" onClick={() => revealPath(place.dir ? place.path : dirOf(place.path))}>
                {t("tools.openFolder")}
              </button>
              <button className="cap-button" onClick={() => revealPath(place.path)}>
                {t("tools.reveal")}
              </button>
            </div>
          )}
          <TextResult answered={outcome.answered} />
          <pre className="cap-pre" data-testid="tool-json">
            {JSON.stringify(outcome.answered.answer, null, 2)}
          </pre>
        </div>
      )}
    </div>
  );
}

export default function ToolsPage({ onClose }: OverlayProps) {
  const t = useT();
  const [tab, setTab] = useState<"all" | ToolTab>("all");
  const [chosen, setChosen] = useState<string | null>(null);
  const shown = useMemo(() => TOOLS.filter((tool) => tab === "all" || tool.tab === tab), [tab]);
  const tool = TOOLS.find((x) => x.id === chosen) ?? null;
  return (
    <div className="cap-page cap-tools" data-page="tools">
      <header className="cap-head">
        <h2>{t("tools.title")}</h2>
        <span className="cap-spacer" />
        <button className="modal-close" aria-label={t("common.close")} onClick={onClose}>
          <X size={16} />
        </button>
      </header>
      <nav className="cap-tabs">
        {TABS.map((x) => (
          <button key={x} className={`cap-tab${x === tab ? " selected" : ""}`} onClick={() => setTab(x)}>
            {t(`tools.tab.${x}`)}
          </button>
        ))}
      </nav>
      <div className="cap-split">
        <ul className="cap-side" data-testid="tool-list">
          {shown.map((x) => (
            <li key={x.id}>
              <button className={`cap-side-item${x.id === chosen ? " selected" : ""}`} data-tool-id={x.id} onClick={() => setChosen(x.id)}>
                {t(`tools.${x.id}`)}
              </button>
            </li>
          ))}
        </ul>
        <section className="cap-main">{tool ? <ToolForm key={tool.id} tool={tool} /> : <p className="cap-muted">{t("tools.pick")}</p>}</section>
      </div>
    </div>
  );
}
