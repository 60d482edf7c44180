// The schedule dialog: a workflow's timed runs as a form (to and from cron), its time zone, label and
// switch, a preview of the next run times, and the inputs a triggered run uses (sensitive ones kept).
import { useEffect, useMemo, useRef, useState } from "react";
import { X } from "lucide-react";
import type { Invoke } from "../../bridge";
import type { WfScheduleState } from "../../generated/commands.gen";
import { pageTime, useT } from "../../lib/i18n";
import { commandError } from "../../lib/friendlyError";
import { stringifyLossless } from "../../lib/losslessJson";
import { gateText, useGate } from "./gate";
import {
  checkField,
  configOf,
  formOf,
  intervalError,
  isObject,
  systemTimezone,
  type FieldValue,
  type InputDecl,
  type ScheduleForm,
  type ScheduleMode,
  type WorkflowEntry,
} from "./model";
import "./workflow.css";

const PREVIEW_DELAY_MS = 250;
const MODES: readonly ScheduleMode[] = ["minutes", "hourly", "daily", "weekdays", "weekly", "monthly", "custom"];
const WEEKDAYS = [1, 2, 3, 4, 5, 6, 0];

interface InputState {
  fixed: boolean;
  value: FieldValue;
  /** A stored sensitive value that is kept while the field stays empty. */
  preserve: boolean;
  /** Typed as a password: the input is sensitive, or the schedule keeps its value sealed. */
  secret?: boolean;
}

function storedText(d: InputDecl, v: unknown): FieldValue {
  if (d.type === "boolean") return v === true;
  if (v === null || v === undefined) return "";
  if (d.type === "json") return stringifyLossless(v, 2);
  return typeof v === "string" ? v : stringifyLossless(v);
}

export function ScheduleDialog({ invoke, entry, onClose }: { invoke: Invoke; entry: WorkflowEntry; onClose(): void }) {
  const t = useT();
  const zone = useMemo(systemTimezone, []);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [hasConfig, setHasConfig] = useState(false);
  const [eligible, setEligible] = useState(true);
  const [ineligible, setIneligible] = useState<string | null>(null);
  const [form, setForm] = useState<ScheduleForm>(() => formOf({ cron: "0 9 * * *" }));
  const [timezone, setTimezone] = useState(zone);
  const [label, setLabel] = useState("");
  const [enabled, setEnabled] = useState(true);
  const [inputs, setInputs] = useState<Record<string, InputState>>({});
  const [preview, setPreview] = useState<string[]>([]);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const { gate } = useGate(invoke);
  const readOnly = gate.locked && gate.reason === "workflow";
  const decls = entry.inputs;

  useEffect(() => {
    let live = true;
    (async () => {
      let answer: WfScheduleState | null;
      try {
        answer = await invoke("wf_schedule_get", { id: entry.id });
      } catch (e) {
        if (!live) return;
        // A stored schedule whose inputs no longer fit the workflow (an input removed, made required or
        // given another type) cannot be read for the form; it can still be removed here.
        setLoadError(commandError(e));
        setHasConfig(true);
        return;
      }
      if (!live) return;
      if (answer === null || answer === undefined || !isObject(answer)) {
        setLoadError(t("schedule.readNoAnswer"));
        setLoading(false);
        return;
      }
      const a: WfScheduleState = answer;
      const config = isObject(a.config) ? a.config : null;
      setHasConfig(config !== null);
      setEligible(a.eligible !== false);
      setIneligible(typeof a.ineligible_reason === "string" ? a.ineligible_reason : null);
      if (config) {
        setForm(formOf(config));
        setTimezone(typeof config.timezone === "string" && config.timezone ? config.timezone : zone);
        setLabel(typeof config.label === "string" ? config.label : "");
        setEnabled(config.enabled !== false);
      }
      const stored = isObject(a.inputs) ? a.inputs : {};
      const sensitive = Array.isArray(a.sensitive_inputs) ? a.sensitive_inputs.filter((s): s is string => typeof s === "string") : [];
      const next: Record<string, InputState> = {};
      for (const d of decls) {
        // Named there also when the workflow does not mark it sensitive: the user's sensitive answer that the
        // schedule keeps sealed. Its value never comes here either.
        const storedSensitive = sensitive.includes(d.name);
        const noDefault = d.default === null || d.default === undefined;
        next[d.name] = {
          fixed: d.name in stored || storedSensitive || (d.required && noDefault),
          value: d.name in stored ? storedText(d, stored[d.name]) : d.type === "boolean" ? false : "",
          preserve: storedSensitive,
          secret: d.sensitive || storedSensitive,
        };
      }
      setInputs(next);
      setLoading(false);
    })();
    return () => {
      live = false;
    };
  }, [invoke, entry.id, decls, zone, t]);

  const config = configOf(form, timezone, enabled, label);
  const configKey = JSON.stringify(config);
  const rangeError = intervalError(t, form);

  // The next run times, asked 250 ms after the last change.
  const previewSeq = useRef(0);
  useEffect(() => {
    if (loading || rangeError) return;
    const seq = ++previewSeq.current;
    const timer = window.setTimeout(async () => {
      try {
        // The workflow's id: an interval schedule saved again on its grid previews that grid.
        const answer = await invoke("wf_schedule_preview", { config: JSON.parse(configKey) as typeof config, id: entry.id });
        if (seq !== previewSeq.current) return;
        if (answer === null || answer === undefined) {
          setPreview([]);
          setPreviewError(t("schedule.previewNoAnswer"));
          return;
        }
        setPreview(Array.isArray(answer) ? answer.filter((x) => typeof x === "string") : []);
        setPreviewError(null);
      } catch (e) {
        if (seq === previewSeq.current) {
          setPreview([]);
          setPreviewError(commandError(e));
        }
      }
    }, PREVIEW_DELAY_MS);
    return () => window.clearTimeout(timer);
    // configKey carries the config; the object itself is new on every render
  }, [invoke, entry.id, configKey, loading, rangeError, t]);

  // Per input: its error, and what the schedule stores.
  const inputErrors: Record<string, string | null> = {};
  const payload: Record<string, unknown> = {};
  const preserveSensitive: string[] = [];
  for (const d of decls) {
    const s = inputs[d.name];
    if (!s) continue;
    const noDefault = d.default === null || d.default === undefined;
    if (!s.fixed) {
      inputErrors[d.name] = d.required && noDefault ? t("schedule.requiredFixed") : null;
      continue;
    }
    if (s.preserve && (s.value === "" || s.value === false)) {
      preserveSensitive.push(d.name);
      inputErrors[d.name] = null;
      continue;
    }
    const c = checkField(t, d, s.value);
    inputErrors[d.name] = c.ok ? null : c.error;
    if (c.ok && c.set) payload[d.name] = c.value;
  }
  const hasError = rangeError !== null || previewError !== null || Object.values(inputErrors).some((e) => e !== null) || !config.cron;
  const canSave = eligible && !hasError && !readOnly && !loading && !saving;

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    try {
      await invoke("wf_schedule_set", { id: entry.id, config, inputs: payload, preserveSensitive });
      onClose();
    } catch (e) {
      setSaveError(commandError(e));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    try {
      await invoke("wf_schedule_remove", { id: entry.id });
      onClose();
    } catch (e) {
      setSaveError(commandError(e));
    }
  };

  const setNum = (key: keyof ScheduleForm) => (e: React.ChangeEvent<HTMLInputElement | HTMLSelectElement>) =>
    setForm((f) => ({ ...f, [key]: e.target.value === "" ? Number.NaN : Number(e.target.value) }));
  const time = `${String(Math.min(23, Math.max(0, form.hour || 0))).padStart(2, "0")}:${String(Math.min(59, Math.max(0, form.minute || 0))).padStart(2, "0")}`;
  const suggestions = Array.from(new Set([zone, "Asia/Shanghai", "UTC", "Asia/Tokyo", "Europe/London", "America/New_York"]));

  return (
    <div className="modal-backdrop top">
      <div className="modal schedule-dialog" role="dialog" data-testid="schedule-dialog">
        <h3>{t("schedule.title", entry.title)}</h3>
        <button className="modal-close" onClick={onClose} aria-label={t("workflow.cancel")}>
          <X size={16} />
        </button>
        {loading ? (
          <p className="hint">{loadError ?? t("schedule.loading")}</p>
        ) : (
          <fieldset disabled={readOnly} className="schedule-body">
            {!eligible && ineligible && <div className="banner warning">{ineligible}</div>}
            {readOnly && <div className="banner warning">{t("schedule.readOnly")}</div>}
            {gate.locked && !readOnly && <div className="banner warning">{gateText(t, gate)}</div>}
            <section>
              <h4>{t("schedule.rules")}</h4>
              <label>
                {t("schedule.frequency")}
                <select data-testid="schedule-mode" value={form.mode} onChange={(e) => setForm((f) => ({ ...f, mode: e.target.value as ScheduleMode }))}>
                  {MODES.map((m) => (
                    <option key={m} value={m}>
                      {t(`schedule.mode.${m}`)}
                    </option>
                  ))}
                </select>
              </label>
              {form.mode === "minutes" && (
                <label>
                  {t("schedule.interval")}
                  <input data-testid="schedule-interval" type="number" min={1} max={1440} value={Number.isNaN(form.interval) ? "" : form.interval} onChange={setNum("interval")} />
                  {rangeError && <small className="field-error">{rangeError}</small>}
                </label>
              )}
              {form.mode === "hourly" && (
                <label>
                  {t("schedule.time")}
                  <input type="number" min={0} max={59} value={form.minute} onChange={setNum("minute")} />
                </label>
              )}
              {(form.mode === "daily" || form.mode === "weekdays" || form.mode === "weekly" || form.mode === "monthly") && (
                <label>
                  {t("schedule.time")}
                  <input
                    type="time"
                    data-testid="schedule-time"
                    value={time}
                    onChange={(e) => {
                      const [h, m] = e.target.value.split(":").map(Number);
                      setForm((f) => ({ ...f, hour: h ?? 0, minute: m ?? 0 }));
                    }}
                  />
                </label>
              )}
              {form.mode === "weekly" && (
                <label>
                  {t("schedule.weekday")}
                  <select data-testid="schedule-weekday" value={form.weekday} onChange={setNum("weekday")}>
                    {WEEKDAYS.map((d) => (
                      <option key={d} value={d}>
                        {t(`schedule.day.${d}`)}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              {form.mode === "monthly" && (
                <label>
                  {t("schedule.monthDay")}
                  <select value={form.monthDay} onChange={setNum("monthDay")}>
                    {Array.from({ length: 28 }, (_, i) => i + 1).map((d) => (
                      <option key={d} value={d}>
                        {d}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              {form.mode === "custom" && (
                <label>
                  {t("schedule.cron")}
                  <input data-testid="schedule-cron" value={form.custom} onChange={(e) => setForm((f) => ({ ...f, custom: e.target.value }))} />
                </label>
              )}
              <label>
                {t("schedule.timezone")}
                <input list="schedule-zones" data-testid="schedule-timezone" value={timezone} onChange={(e) => setTimezone(e.target.value)} />
                <datalist id="schedule-zones">
                  {suggestions.map((z) => (
                    <option key={z} value={z} />
                  ))}
                </datalist>
              </label>
              <label>
                {t("schedule.label")}
                <input placeholder={t("schedule.labelPlaceholder")} value={label} onChange={(e) => setLabel(e.target.value)} />
              </label>
              <label className="check">
                <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
                {t("schedule.enabled")}
              </label>
              <div className="schedule-next" data-testid="schedule-next">
                <b>{t("schedule.next")}</b>
                {previewError ? (
                  <small className="field-error">{previewError}</small>
                ) : (
                  <ul>
                    {preview.map((p) => (
                      <li key={p} data-testid="schedule-next-time">
                        {Number.isNaN(Date.parse(p)) ? p : pageTime(new Date(p))}
                      </li>
                    ))}
                  </ul>
                )}
              </div>
            </section>
            {decls.length > 0 && (
              <section>
                <h4>{t("schedule.inputs")}</h4>
                {decls.map((d) => {
                  const s = inputs[d.name] ?? { fixed: false, value: "", preserve: false };
                  const set = (change: Partial<InputState>) => setInputs((all) => ({ ...all, [d.name]: { ...s, ...change } }));
                  return (
                    <div key={d.name} className="input-row" data-testid="schedule-input" data-input={d.name}>
                      <div className="input-head">
                        <b>{d.name}</b>
                        {d.required && <span className="tag required">{t("workflow.input.required")}</span>}
                        <span className="tag">{d.type}</span>
                        {d.sensitive && <span className="tag sensitive">{t("workflow.input.sensitive")}</span>}
                        <label className="check">
                          <input type="checkbox" checked={s.fixed} onChange={(e) => set({ fixed: e.target.checked })} />
                          {t("schedule.fix")}
                        </label>
                      </div>
                      {!s.fixed ? (
                        <small className="hint">{t("schedule.followDefault")}</small>
                      ) : d.type === "boolean" ? (
                        <input type="checkbox" checked={s.value === true} onChange={(e) => set({ value: e.target.checked })} />
                      ) : d.type === "json" ? (
                        <textarea value={typeof s.value === "string" ? s.value : ""} onChange={(e) => set({ value: e.target.value })} />
                      ) : (
                        <input
                          type={d.sensitive || s.secret ? "password" : "text"}
                          placeholder={s.preserve ? t("schedule.sensitivePlaceholder") : ""}
                          value={typeof s.value === "string" ? s.value : ""}
                          onChange={(e) => set({ value: e.target.value, preserve: false })}
                        />
                      )}
                      {s.fixed && s.preserve && <small className="hint">{t("schedule.sensitiveKept")}</small>}
                      {inputErrors[d.name] && <small className="field-error">{inputErrors[d.name]}</small>}
                    </div>
                  );
                })}
              </section>
            )}
            {saveError && <div className="banner error">{saveError}</div>}
          </fieldset>
        )}
        <div className="modal-buttons">
          {hasConfig && (
            <button className="danger" data-testid="schedule-remove" disabled={readOnly} onClick={() => void remove()}>
              {t("schedule.remove")}
            </button>
          )}
          <button onClick={onClose}>{t("workflow.cancel")}</button>
          <button className="primary" data-testid="schedule-save" disabled={!canSave} onClick={() => void save()}>
            {t("schedule.save")}
          </button>
        </div>
      </div>
    </div>
  );
}
