// The run dialog: the workflow's steps, the note about a paused or failed last run, and the declared inputs
// with their validation and presets. "启动" hands the inputs to the shell, which starts the run.
import { useEffect, useMemo, useRef, useState } from "react";
import { X } from "lucide-react";
import type { Invoke } from "../../bridge";
import { useT } from "../../lib/i18n";
import { countSteps } from "../canvas/model";
import { readSetting, writeSetting } from "../../lib/storage";
import {
  KIND_LABEL,
  PRESET_PREFIX,
  applyPreset,
  checkField,
  childSteps,
  defaultValue,
  loopSummary,
  parsePresets,
  presetOf,
  resumesFailedRun,
  runPayload,
  stepKind,
  type FieldValue,
  type InputDecl,
  type JsonObject,
  type Preset,
  type WorkflowEntry,
} from "./model";
import "./workflow.css";

const POSITION_KEY = "workflow_run_pos";

function StepList({ steps, depth }: { steps: JsonObject[]; depth: number }) {
  const t = useT();
  return (
    <ol className="run-steps" style={{ paddingLeft: depth ? 16 : 0 }}>
      {steps.map((s, i) => {
        const kind = stepKind(s);
        const children = childSteps(s);
        const summary = loopSummary(t, s);
        return (
          <li key={typeof s.id === "string" ? s.id : i}>
            <span className="kind-badge">{kind === "unknown" ? "?" : KIND_LABEL[kind]}</span>
            <span>{typeof s.name === "string" && s.name ? s.name : typeof s.id === "string" ? s.id : ""}</span>
            {typeof s.description === "string" && s.description && <small className="hint"> {s.description}</small>}
            {summary && <small className="loop-summary"> {summary}</small>}
            {children.length > 0 && <StepList steps={children} depth={depth + 1} />}
          </li>
        );
      })}
    </ol>
  );
}

function InputField({
  decl,
  value,
  error,
  onChange,
  invoke,
}: {
  decl: InputDecl;
  value: FieldValue;
  error: string | null;
  onChange(v: FieldValue): void;
  invoke: Invoke;
}) {
  const t = useT();
  const text = typeof value === "string" ? value : "";
  let control;
  if (decl.type === "boolean") {
    control = <input type="checkbox" checked={value === true} onChange={(e) => onChange(e.target.checked)} />;
  } else if (decl.type === "enum") {
    control =
      decl.options.length === 0 ? (
        <span className="field-error">{t("workflow.input.enumNoOptions")}</span>
      ) : (
        <select value={text} onChange={(e) => onChange(e.target.value)}>
          {!decl.required && <option value="">{t("workflow.input.unset")}</option>}
          {decl.required && text === "" && <option value="" disabled />}
          {decl.options.map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
      );
  } else if (decl.type === "json") {
    control = <textarea placeholder={t("workflow.input.phJson")} value={text} onChange={(e) => onChange(e.target.value)} />;
  } else if (decl.type === "path") {
    control = (
      <span className="path-field">
        <input placeholder={t("workflow.input.phPath")} value={text} onChange={(e) => onChange(e.target.value)} />
        <button
          type="button"
          onClick={async () => {
            try {
              const picked = await invoke("dialog_open", { multiple: false });
              const path = typeof picked === "string" ? picked : Array.isArray(picked) && typeof picked[0] === "string" ? picked[0] : null;
              if (path) onChange(path);
            } catch {
              // the picker closing without a choice leaves the field as it was
            }
          }}
        >
          {t("workflow.input.browse")}
        </button>
      </span>
    );
  } else {
    const type = decl.sensitive ? "password" : decl.type === "number" ? "text" : "text";
    const placeholder = decl.sensitive
      ? t("workflow.input.phSensitive")
      : decl.type === "number"
        ? t("workflow.input.phNumber")
        : t("workflow.input.phText");
    control = <input type={type} inputMode={decl.type === "number" ? "decimal" : undefined} placeholder={placeholder} value={text} onChange={(e) => onChange(e.target.value)} />;
  }
  return (
    <div className="input-row" data-testid="run-input" data-input={decl.name}>
      <div className="input-head">
        <b>{decl.name}</b>
        {decl.required && <span className="tag required">{t("workflow.input.required")}</span>}
        <span className="tag">{decl.type}</span>
        {decl.sensitive && <span className="tag sensitive">{t("workflow.input.sensitive")}</span>}
      </div>
      {decl.description && <small className="hint">{decl.description}</small>}
      {control}
      {error && (
        <small className="field-error" data-testid="input-error">
          {error}
        </small>
      )}
    </div>
  );
}

function readPresets(id: string): { presets: Preset[]; failed: boolean } {
  try {
    return { presets: parsePresets(readSetting(PRESET_PREFIX + id)), failed: false };
  } catch {
    return { presets: [], failed: true };
  }
}

export function RunDialog({
  entry,
  invoke,
  onStart,
  onClose,
}: {
  entry: WorkflowEntry;
  invoke: Invoke;
  onStart(inputs: Record<string, unknown> | null): void;
  onClose(): void;
}) {
  const t = useT();
  const stepTotal = useMemo(() => countSteps(entry.steps), [entry.steps]);
  const decls = entry.inputs;
  const defaults = useMemo(() => Object.fromEntries(decls.map((d) => [d.name, defaultValue(d)])) as Record<string, FieldValue>, [decls]);
  const [values, setValues] = useState<Record<string, FieldValue>>(defaults);
  const [{ presets, failed }, setPresets] = useState(() => readPresets(entry.id));
  const [presetError, setPresetError] = useState<string | null>(failed ? t("workflow.presets.readError") : null);
  const [presetName, setPresetName] = useState("");
  const [chosen, setChosen] = useState("");
  const [pos, setPos] = useState<{ x: number; y: number } | null>(() => {
    try {
      const p = JSON.parse(readSetting(POSITION_KEY) ?? "null") as unknown;
      return p && typeof p === "object" && typeof (p as { x: unknown }).x === "number" ? (p as { x: number; y: number }) : null;
    } catch {
      return null;
    }
  });
  const drag = useRef<{ dx: number; dy: number } | null>(null);

  useEffect(() => {
    const move = (e: MouseEvent) => {
      if (!drag.current) return;
      setPos({ x: e.clientX - drag.current.dx, y: e.clientY - drag.current.dy });
    };
    const up = () => {
      if (!drag.current) return;
      drag.current = null;
      setPos((p) => {
        if (p) writeSetting(POSITION_KEY, JSON.stringify(p));
        return p;
      });
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
  }, []);

  const errors = Object.fromEntries(
    decls.map((d) => {
      const c = checkField(t, d, values[d.name] ?? defaultValue(d));
      const enumBroken = d.type === "enum" && d.options.length === 0;
      return [d.name, c.ok ? (enumBroken ? t("workflow.input.enumNoOptions") : null) : c.error];
    }),
  ) as Record<string, string | null>;
  const hasError = Object.values(errors).some((e) => e !== null);
  const last = entry.run_history[0];
  const lastStatus = last ? last.status : undefined;
  const lastFailed = resumesFailedRun(entry);
  const nonSensitive = decls.filter((d) => !d.sensitive);
  const presetsValid = nonSensitive.every((d) => errors[d.name] === null);

  const storePresets = (next: Preset[]) => {
    try {
      window.localStorage.setItem(PRESET_PREFIX + entry.id, JSON.stringify(next));
      setPresets({ presets: next, failed: false });
      setPresetError(null);
    } catch {
      setPresetError(t("workflow.presets.writeError"));
    }
  };

  const start = () => {
    if (hasError) return;
    onStart(decls.length ? runPayload(t, decls, values) : null);
  };

  const style = pos ? { position: "fixed" as const, left: pos.x, top: pos.y, margin: 0 } : undefined;
  return (
    <div className="modal-backdrop top" data-testid="run-dialog-backdrop">
      <div className="modal run-dialog" role="dialog" data-testid="run-dialog" style={style}>
        <h3
          className="drag-handle"
          onMouseDown={(e) => {
            const box = (e.currentTarget.parentElement as HTMLElement).getBoundingClientRect();
            drag.current = { dx: e.clientX - box.left, dy: e.clientY - box.top };
          }}
        >
          {entry.title} — {t("workflow.runTitle", stepTotal)}
        </h3>
        <button className="modal-close" onClick={onClose} aria-label={t("workflow.cancel")}>
          <X size={16} />
        </button>
        <div className="run-body">
          <StepList steps={entry.steps} depth={0} />
          {lastStatus === "Paused" && <p className="note">{t("workflow.resumePaused")}</p>}
          {lastFailed && <p className="note">{t("workflow.resumeFailed")}</p>}
          {decls.length > 0 && (
            <section>
              <h4>{t("workflow.inputsTitle")}</h4>
              {nonSensitive.length > 0 && (
                <div className="presets" data-testid="presets">
                  <select
                    value={chosen}
                    data-testid="preset-select"
                    onChange={(e) => {
                      setChosen(e.target.value);
                      const p = presets.find((x) => x.name === e.target.value);
                      if (p) setValues(applyPreset(decls, p));
                    }}
                  >
                    <option value="">{t("workflow.presets.choose")}</option>
                    {presets.map((p) => (
                      <option key={p.name} value={p.name}>
                        {p.name}
                      </option>
                    ))}
                  </select>
                  {chosen && (
                    <button
                      onClick={() => {
                        storePresets(presets.filter((p) => p.name !== chosen));
                        setChosen("");
                      }}
                    >
                      {t("workflow.presets.delete")}
                    </button>
                  )}
                  <input
                    placeholder={t("workflow.presets.name")}
                    data-testid="preset-name"
                    value={presetName}
                    onChange={(e) => setPresetName(e.target.value)}
                  />
                  <button
                    data-testid="preset-save"
                    disabled={!presetName.trim() || !presetsValid || presets.some((p) => p.name === presetName.trim())}
                    title={presets.some((p) => p.name === presetName.trim()) ? t("workflow.presets.duplicate") : undefined}
                    onClick={() => {
                      const name = presetName.trim();
                      if (!name || presets.some((p) => p.name === name)) return;
                      storePresets([...presets, presetOf(name, decls, values)]);
                      setPresetName("");
                      setChosen(name);
                    }}
                  >
                    {t("workflow.presets.save")}
                  </button>
                  {presetError && <small className="field-error">{presetError}</small>}
                </div>
              )}
              {decls.map((d) => (
                <InputField
                  key={d.name}
                  decl={d}
                  invoke={invoke}
                  value={values[d.name] ?? defaultValue(d)}
                  error={errors[d.name] ?? null}
                  onChange={(v) => setValues((old) => ({ ...old, [d.name]: v }))}
                />
              ))}
            </section>
          )}
        </div>
        <div className="modal-buttons">
          <button onClick={onClose}>{t("workflow.cancel")}</button>
          <button className="primary" data-testid="run-start" disabled={hasError} onClick={start}>
            {t("workflow.start")}
          </button>
        </div>
      </div>
    </div>
  );
}
