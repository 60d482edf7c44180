// The inspector of the selected step: its common fields, the fields of its kind, variable candidates from
// the analysis and the rename of its captured variable. Text fields commit when they lose focus; a field
// whose draft does not parse stays a draft and stops a save until it is fixed.
import { useEffect, useMemo, useRef, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import { useT } from "../../lib/i18n";
import { parseLossless, stringifyLossless } from "../../lib/losslessJson";
import { visibleBefore, applyRename, previewRename, rootOf, type Analysis, type InputDecl, type VisibleVar } from "./analysis";
import { CONDITION_OPS, readCondition } from "./checks";
import { isContainer, isObject, kindOf, stepId, STEP_KINDS, type Located, type RawStep, type StepKind } from "./model";
import { actionForKind, type EditOp, type Msg } from "./ops";

export interface FieldDraftError {
  stepId: string;
  field: string;
  error: string;
}

interface Props {
  steps: RawStep[];
  inputs: InputDecl[];
  /** The variable analysis of the workflow, which follows the edits in a deferred render. */
  analysis: Analysis;
  located: Located;
  readOnly: boolean;
  edit(op: EditOp): Promise<boolean>;
  commitSteps(next: RawStep[]): void;
  confirm(msg: Msg): Promise<boolean>;
  setDraftError(d: FieldDraftError | null): void;
  openDebug(): void;
  enter(): void;
}

function VarLabel({ v }: { v: VisibleVar }) {
  const t = useT();
  const text =
    v.source.kind === "input"
      ? t("workflowCanvas.var.input", v.name)
      : v.source.kind === "loop_item"
        ? t("workflowCanvas.var.item", v.name)
        : v.source.kind === "loop_index"
          ? t("workflowCanvas.var.index", v.name)
          : t("workflowCanvas.var.step", v.name);
  return (
    <span>
      {text}
      {v.maybeUnset && <em className="wfc-warn"> {t("workflowCanvas.var.maybeUnset")}</em>}
    </span>
  );
}

const VAR_NAME = /^(inputs\.)?[A-Za-z_][A-Za-z0-9_]*$/;

/** Whether the text is one JSON array, the form a loop's literal list is written in. */
function isArrayText(text: string): boolean {
  try {
    return Array.isArray(parseLossless(text));
  } catch {
    return false;
  }
}

/** How a variable is written in a field: inputs as "inputs." and the name. */
export function varRef(v: VisibleVar): string {
  return v.source.kind === "input" ? `inputs.${v.name}` : v.name;
}

/** The candidates a variable field offers for the typed text: the visible variables that contain it, and a
 * new variable of that name when it is a valid name no visible variable has. */
export function varChoices(visible: readonly VisibleVar[], typed: string): { existing: VisibleVar[]; create: string | null } {
  const text = typed.trim();
  const needle = text.toLowerCase();
  const existing = visible.filter((v) => varRef(v).toLowerCase().includes(needle));
  const create = VAR_NAME.test(text) && !visible.some((v) => varRef(v) === text) ? text : null;
  return { existing, create };
}

// A variable field: the text input with the candidates from the analysis under it while it has the focus.
// Picking one writes it into the field, which then commits as when it loses the focus.
function VarInput({
  name,
  value,
  visible,
  readOnly,
  onCommit,
}: {
  name: string;
  value: string;
  visible: readonly VisibleVar[];
  readOnly: boolean;
  onCommit(text: string): void;
}) {
  const t = useT();
  const input = useRef<HTMLInputElement>(null);
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState(value);
  const choices = open ? varChoices(visible, typed) : null;
  const pick = (text: string) => {
    const el = input.current;
    if (!el) return;
    el.value = text;
    setTyped(text);
    // Losing the focus commits the field.
    if (document.activeElement === el) el.blur();
    else {
      setOpen(false);
      onCommit(text);
    }
  };
  return (
    <span className="wfc-var-input">
      <input
        ref={input}
        data-field={name}
        defaultValue={value}
        readOnly={readOnly}
        autoComplete="off"
        onFocus={() => !readOnly && setOpen(true)}
        onChange={(e) => setTyped(e.target.value)}
        onBlur={(e) => {
          setOpen(false);
          onCommit(e.target.value);
        }}
      />
      {choices && (choices.existing.length > 0 || choices.create) && (
        <div className="wfc-var-menu" data-testid={`var-menu-${name}`}>
          <div className="wfc-var-menu-head">{t("workflowCanvas.vars")}</div>
          {choices.existing.length > 0 && <div className="wfc-var-menu-group">{t("workflowCanvas.varsRef")}</div>}
          {choices.existing.map((v) => (
            <button key={varRef(v)} type="button" data-var={varRef(v)} onMouseDown={(e) => { e.preventDefault(); pick(varRef(v)); }}>
              <VarLabel v={v} />
            </button>
          ))}
          {choices.create && (
            <button type="button" data-testid="var-new" onMouseDown={(e) => { e.preventDefault(); pick(choices.create!); }}>
              {t("workflowCanvas.varsNew", choices.create)}
            </button>
          )}
        </div>
      )}
    </span>
  );
}

export function Inspector({ steps, analysis, located, readOnly, edit, commitSteps, setDraftError, openDebug, enter }: Props) {
  const t = useT();
  const step = located.step;
  const id = stepId(step);
  const kind = kindOf(step);
  const action = (isObject(step.do) ? step.do : {}) as Record<string, unknown>;
  const computed = useMemo(() => visibleBefore(analysis, id), [analysis, id]);
  // The candidate lists change only when the visible variables do, not with every edit.
  const visibleKey = computed.map((v) => `${v.name}:${v.source.kind}:${v.maybeUnset}`).join("|");
  const stable = useRef<{ key: string; list: VisibleVar[] } | null>(null);
  if (stable.current?.key !== visibleKey) stable.current = { key: visibleKey, list: computed };
  const visible = stable.current.list;
  const candidateList = useMemo(() => (
      <div className="wfc-vars" data-testid="inspector-vars">
        <strong>{t("workflowCanvas.vars")}</strong>
        <ul>
          {visible.map((v) => (
            <li key={v.name}>
              <VarLabel v={v} />
            </li>
          ))}
        </ul>
      </div>
  ), [visible, t]);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [tools, setTools] = useState<string[]>([]);
  const [models, setModels] = useState<string[]>([]);
  const [rename, setRename] = useState<{ to: string; chosen: Set<string> } | null>(null);

  useEffect(() => {
    const first = Object.entries(errors)[0];
    setDraftError(first ? { stepId: id, field: first[0], error: first[1] } : null);
  }, [errors, id, setDraftError]);
  useEffect(() => () => setDraftError(null), [setDraftError]);

  useEffect(() => {
    if (kind === "tool") {
      void bridgeInvoke("wf_tools")
        .then((list) => Array.isArray(list) && setTools(list.map((x) => (isObject(x) ? String(x.name ?? "") : String(x))).filter(Boolean)))
        .catch(() => undefined);
    }
    if (kind === "chat") {
      void bridgeInvoke("list_models")
        .then((list) => Array.isArray(list) && setModels(list.map((x) => (isObject(x) ? String(x.id ?? x.name ?? "") : String(x))).filter(Boolean)))
        .catch(() => undefined);
    }
  }, [kind]);

  const patch = (p: Record<string, unknown>) => void edit({ type: "update", id, patch: p });
  const patchDo = (next: Record<string, unknown>) => patch({ do: { ...action, ...next } });
  const setError = (field: string, error: string | null) =>
    setErrors((old) => {
      const next = { ...old };
      if (error) next[field] = error;
      else delete next[field];
      return next;
    });

  // A text field committed on blur; `parse` turns the text into the value or names the error.
  const field = (
    name: string,
    label: string,
    value: string,
    commit: (v: string) => void,
    opts: { multiline?: boolean; parse?: (v: string) => string | null; list?: string; vars?: boolean } = {},
  ) => (
    <label className="wfc-field" key={`${id}:${name}`}>
      <span>{label}</span>
      {opts.multiline ? (
        <textarea
          data-field={name}
          defaultValue={value}
          rows={4}
          readOnly={readOnly}
          onBlur={(e) => {
            const err = opts.parse?.(e.target.value) ?? null;
            setError(name, err);
            if (!err && e.target.value !== value) commit(e.target.value);
          }}
        />
      ) : opts.vars ? (
        <VarInput
          name={name}
          value={value}
          visible={visible}
          readOnly={readOnly}
          onCommit={(text) => {
            const err = opts.parse?.(text) ?? null;
            setError(name, err);
            if (!err && text !== value) commit(text);
          }}
        />
      ) : (
        <input
          data-field={name}
          defaultValue={value}
          readOnly={readOnly}
          list={opts.list}
          onBlur={(e) => {
            const err = opts.parse?.(e.target.value) ?? null;
            setError(name, err);
            if (!err && e.target.value !== value) commit(e.target.value);
          }}
        />
      )}
      {errors[name] && <em className="wfc-error">{errors[name]}</em>}
    </label>
  );
  const jsonObject = (v: string) => {
    try {
      return isObject(parseLossless(v || "{}")) ? null : t("workflowCanvas.invalidJsonObject");
    } catch {
      return t("workflowCanvas.invalidJson");
    }
  };
  const str = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : stringifyLossless(v));

  const onError = step.on_error;
  const policy = onError === "skip" ? "skip" : isObject(onError) && "retry" in onError ? "retry" : isObject(onError) && "allow_codes" in onError ? "allow" : "abort";
  const retry = isObject(onError) && isObject(onError.retry) ? onError.retry : { max: 3, backoff_ms: 1000 };
  const codes = isObject(onError) && isObject(onError.allow_codes) && Array.isArray(onError.allow_codes.codes) ? onError.allow_codes.codes : [];

  const capture = typeof step.capture === "string" ? step.capture : "";
  const renameHits = rename && capture ? previewRename(steps, id, rootOf(capture), rename.to) : [];

  const condition = (holder: string, c: unknown, set: (next: unknown) => void) => {
    const read = readCondition(c) ?? { op: "always", operands: [] };
    const operand = (i: number) => {
      const o = read.operands[i];
      const isVar = isObject(o) && typeof o.var === "string";
      const text = isVar ? String((o as { var: string }).var) : str(o);
      const update = (value: string, asVar: boolean) => {
        const ops = [...read.operands];
        ops[i] = asVar ? { var: value } : value;
        set(read.op === "not_empty" || read.op === "empty" ? { [read.op]: ops[0] } : { [read.op]: ops });
      };
      return (
        <div className="wfc-operand" key={i}>
          {isVar ? (
            <VarInput name={`${holder}.${i}`} value={text} visible={visible} readOnly={readOnly} onCommit={(v) => v !== text && update(v, true)} />
          ) : (
            <input data-field={`${holder}.${i}`} defaultValue={text} readOnly={readOnly} onBlur={(e) => e.target.value !== text && update(e.target.value, false)} />
          )}
          <label>
            <input type="checkbox" checked={isVar} disabled={readOnly} onChange={(e) => update(text, e.target.checked)} />
            {t("workflowCanvas.varsRef")}
          </label>
        </div>
      );
    };
    return (
      <div className="wfc-condition">
        <select
          data-field={holder}
          value={read.op}
          disabled={readOnly}
          onChange={(e) => {
            const op = e.target.value;
            if (op === "always") set({ always: true });
            else if (op === "not_empty" || op === "empty") set({ [op]: read.operands[0] ?? { var: "" } });
            else set({ [op]: [read.operands[0] ?? { var: "" }, read.operands[1] ?? ""] });
          }}
        >
          {CONDITION_OPS.map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
        {read.op !== "always" && operand(0)}
        {read.op !== "always" && read.op !== "not_empty" && read.op !== "empty" && operand(1)}
      </div>
    );
  };

  const kindFields = () => {
    switch (kind) {
      case "tool":
        return (
          <>
            {field("do.tool", t("workflowCanvas.field.tool"), str(action.tool), (v) => patchDo({ tool: v }), { list: "wfc-tools" })}
            <datalist id="wfc-tools">{tools.map((x) => <option key={x} value={x} />)}</datalist>
            {field("do.with", t("workflowCanvas.field.params"), stringifyLossless(action.with ?? {}, 2), (v) => patchDo({ with: parseLossless(v || "{}") }), { multiline: true, parse: jsonObject })}
          </>
        );
      case "chat": {
        const opts = (isObject(action.with) ? action.with : {}) as Record<string, unknown>;
        const { model, max_tokens, temperature, ...rest } = opts;
        return (
          <>
            {field("do.chat", t("workflowCanvas.field.chat"), str(action.chat), (v) => patchDo({ chat: v }), { multiline: true })}
            {field("do.with.model", t("workflowCanvas.field.model"), str(model), (v) => patchDo({ with: { ...opts, model: v || undefined } }), { list: "wfc-models" })}
            <datalist id="wfc-models">{models.map((x) => <option key={x} value={x} />)}</datalist>
            {field("do.with.max_tokens", "max_tokens", str(max_tokens), (v) => patchDo({ with: { ...opts, max_tokens: v === "" ? undefined : Number(v) } }), { parse: (v) => (v === "" || /^\d+$/.test(v) ? null : t("workflowCanvas.invalidJson")) })}
            {field("do.with.temperature", "temperature", str(temperature), (v) => patchDo({ with: { ...opts, temperature: v === "" ? undefined : Number(v) } }), { parse: (v) => (v === "" || Number.isFinite(Number(v)) ? null : t("workflowCanvas.invalidJson")) })}
            {field("do.with.other", t("workflowCanvas.field.params"), stringifyLossless(rest, 2), (v) => patchDo({ with: { ...(parseLossless(v || "{}") as Record<string, unknown>), model, max_tokens, temperature } }), { multiline: true, parse: jsonObject })}
          </>
        );
      }
      case "script": {
        const script = (isObject(action.script) ? action.script : {}) as Record<string, unknown>;
        return (
          <>
            <label className="wfc-field">
              <span>{t("workflowCanvas.field.runtime")}</span>
              <select data-field="do.script.runtime" value={str(script.runtime) || "python"} disabled={readOnly} onChange={(e) => patchDo({ script: { ...script, runtime: e.target.value } })}>
                {["python", "node", "ahk", "pwsh"].map((r) => <option key={r} value={r}>{r}</option>)}
              </select>
            </label>
            {field("do.script.code", t("workflowCanvas.field.code"), str(script.code), (v) => patchDo({ script: { ...script, code: v } }), { multiline: true })}
          </>
        );
      }
      case "if": {
        const def = action.if as Record<string, unknown>;
        return condition("do.if.condition", def.condition, (c) => patchDo({ if: { ...def, condition: c } }));
      }
      case "assert": {
        const def = (isObject(action.assert) ? action.assert : {}) as Record<string, unknown>;
        return (
          <>
            {condition("do.assert.condition", def.condition, (c) => patchDo({ assert: { ...def, condition: c } }))}
            {field("do.assert.message", t("workflowCanvas.field.message"), str(def.message), (v) => patchDo({ assert: { ...def, message: v || undefined } }))}
          </>
        );
      }
      case "loop": {
        const def = action.loop as Record<string, unknown>;
        const fe = isObject(def.for_each) ? def.for_each : null;
        const items = fe ? (isObject(fe.items) ? String(fe.items.var ?? "") : str(fe.items)) : "";
        return (
          <>
            {field("do.loop.repeat", "repeat", str(def.repeat), (v) => patchDo({ loop: { ...def, repeat: v === "" ? undefined : Number(v) } }), { parse: (v) => (v === "" || /^\d+$/.test(v) ? null : t("workflowCanvas.invalidJson")) })}
            {field(
              "do.loop.for_each.items",
              "for_each",
              items,
              // The text of a JSON array is a literal list, written as that text; as a variable name it would
              // name nothing and the loop would go over nothing.
              (v) => patchDo({ loop: { ...def, for_each: v === "" ? undefined : { items: isArrayText(v) ? v : { var: v }, as: fe && typeof fe.as === "string" ? fe.as : "item" } } }),
              { vars: true },
            )}
            {fe && field("do.loop.for_each.as", "as", str(fe.as), (v) => patchDo({ loop: { ...def, for_each: { ...fe, as: v || "item" } } }))}
            {field("do.loop.max", "max", str(def.max ?? 100), (v) => patchDo({ loop: { ...def, max: v === "" ? 100 : Number(v) } }), { parse: (v) => (v === "" || /^\d+$/.test(v) ? null : t("workflowCanvas.invalidJson")) })}
            {def.until !== undefined && def.until !== null
              ? condition("do.loop.until", def.until, (c) => patchDo({ loop: { ...def, until: c } }))
              : null}
          </>
        );
      }
      case "call":
        return (
          <>
            {field("do.call", t("workflowCanvas.field.call"), str(action.call), (v) => patchDo({ call: v }))}
            {field("do.with", t("workflowCanvas.field.params"), stringifyLossless(action.with ?? {}, 2), (v) => patchDo({ with: parseLossless(v || "{}") }), { multiline: true, parse: jsonObject })}
          </>
        );
      case "wait":
        return field("do.wait", t("workflowCanvas.field.prompt"), str(action.wait), (v) => patchDo({ wait: v }), { multiline: true });
      case "sleep":
        return field("do.sleep", t("workflowCanvas.field.sleep"), str(action.sleep), (v) => patchDo({ sleep: Number(v) }), { parse: (v) => (Number(v) > 0 ? null : t("workflowCanvas.invalidSleep")) });
      case "mcp": {
        const def = (isObject(action.mcp) ? action.mcp : {}) as Record<string, unknown>;
        return (
          <>
            {field("do.mcp.server", t("workflowCanvas.field.server"), str(def.server), (v) => patchDo({ mcp: { ...def, server: v } }))}
            {field("do.mcp.tool", t("workflowCanvas.field.mcpTool"), str(def.tool), (v) => patchDo({ mcp: { ...def, tool: v } }))}
            {field("do.mcp.with", t("workflowCanvas.field.params"), stringifyLossless(def.with ?? {}, 2), (v) => patchDo({ mcp: { ...def, with: parseLossless(v || "{}") } }), { multiline: true, parse: jsonObject })}
          </>
        );
      }
      default:
        return <pre className="wfc-raw">{stringifyLossless(step.do, 2)}</pre>;
    }
  };

  return (
    <div className="wfc-inspector" data-testid="canvas-inspector">
      <div className="wfc-inspector-head">
        <strong>{t(`workflowCanvas.kind.${kind}`)}</strong>
        {isContainer(step) && <button onClick={enter}>{t("workflowCanvas.enter")}</button>}
        <button data-testid="inspector-debug" onClick={openDebug}>{t("workflowCanvas.debug")}</button>
      </div>
      <label className="wfc-field">
        <span>{t("workflowCanvas.field.kind")}</span>
        <select
          data-field="kind"
          value={kind}
          disabled={readOnly || kind === "custom"}
          onChange={(e) => void edit({ type: "changeKind", id, action: actionForKind(e.target.value as Exclude<StepKind, "custom">) })}
        >
          {STEP_KINDS.map((k) => (
            <option key={k} value={k}>
              {t(`workflowCanvas.kind.${k}`)}
            </option>
          ))}
          {kind === "custom" && <option value="custom">{t("workflowCanvas.kind.custom")}</option>}
        </select>
      </label>
      {field("name", t("workflowCanvas.field.name"), str(step.name), (v) => patch({ name: v }))}
      {field("description", t("workflowCanvas.field.description"), str(step.description), (v) => patch({ description: v }), { multiline: true })}
      {field("id", t("workflowCanvas.field.id"), id, (v) => patch({ id: v }))}
      {field("capture", t("workflowCanvas.field.capture"), capture, (v) => patch({ capture: v === "" ? undefined : v }), { vars: true })}
      {capture && !readOnly && (
        <div className="wfc-rename">
          {rename === null ? (
            <button data-testid="inspector-rename" onClick={() => setRename({ to: rootOf(capture), chosen: new Set() })}>{t("workflowCanvas.rename")}</button>
          ) : (
            <>
              <input
                data-testid="inspector-rename-to"
                value={rename.to}
                onChange={(e) => {
                  const to = e.target.value;
                  const hits = previewRename(steps, id, rootOf(capture), to);
                  setRename({ to, chosen: new Set(hits.filter((h) => !h.ambiguous).map((h) => h.key)) });
                }}
              />
              <div>{t("workflowCanvas.renamePreview", renameHits.length)}</div>
              <ul className="wfc-rename-hits">
                {renameHits.map((h) => (
                  <li key={h.key}>
                    <label>
                      <input
                        type="checkbox"
                        checked={rename.chosen.has(h.key)}
                        onChange={(e) => {
                          const chosen = new Set(rename.chosen);
                          if (e.target.checked) chosen.add(h.key);
                          else chosen.delete(h.key);
                          setRename({ ...rename, chosen });
                        }}
                      />
                      <code>{h.stepId}</code> {h.path}: {h.before} → {h.after}
                      {h.ambiguous && <em className="wfc-warn"> {t("workflowCanvas.renameAmbiguous")}</em>}
                    </label>
                  </li>
                ))}
              </ul>
              <button
                disabled={!/^[A-Za-z_][A-Za-z0-9_]*$/.test(rename.to)}
                onClick={() => {
                  commitSteps(applyRename(steps, id, rootOf(capture), rename.to, rename.chosen));
                  setRename(null);
                }}
              >
                {t("workflowCanvas.apply")}
              </button>
              <button onClick={() => setRename(null)}>{t("workflowCanvas.cancel")}</button>
            </>
          )}
        </div>
      )}
      {field("timeout_secs", t("workflowCanvas.field.timeout"), str(step.timeout_secs), (v) => patch({ timeout_secs: v === "" ? undefined : Number(v) }), {
        parse: (v) => (v === "" || /^\d+$/.test(v) ? null : t("workflowCanvas.invalidJson")),
      })}
      <label className="wfc-field">
        <span>{t("workflowCanvas.field.onError")}</span>
        <select
          data-field="on_error"
          value={policy}
          disabled={readOnly}
          onChange={(e) => {
            const v = e.target.value;
            patch({ on_error: v === "retry" ? { retry: { max: 3, backoff_ms: 1000 } } : v === "allow" ? { allow_codes: { codes: [0] } } : v });
          }}
        >
          <option value="abort">{t("workflowCanvas.onError.abort")}</option>
          <option value="skip">{t("workflowCanvas.onError.skip")}</option>
          <option value="retry">{t("workflowCanvas.onError.retry")}</option>
          <option value="allow">{t("workflowCanvas.onError.allow")}</option>
        </select>
      </label>
      {policy === "retry" &&
        field("on_error.retry", "max / backoff_ms", `${str(retry.max)} / ${str(retry.backoff_ms)}`, (v) => {
          const [max, delay] = v.split("/").map((x) => Number(x.trim()));
          patch({ on_error: { retry: { ...retry, max, backoff_ms: delay } } });
        }, { parse: (v) => (/^\s*\d+\s*\/\s*\d+\s*$/.test(v) ? null : t("workflowCanvas.invalidJson")) })}
      {policy === "allow" &&
        field("on_error.allow_codes", t("workflowCanvas.onError.allow"), codes.join(", "), (v) => patch({ on_error: { allow_codes: { codes: v.split(",").map((x) => Number(x.trim())) } } }), {
          parse: (v) => (/^\s*-?\d+(\s*,\s*-?\d+)*\s*$/.test(v) ? null : t("workflowCanvas.invalidJson")),
        })}
      {kindFields()}
      {candidateList}
      <div className="wfc-inspector-actions">
        <button
          data-testid="inspector-delete"
          disabled={readOnly}
          onClick={() => void edit({ type: "remove", id })}
        >
          {t("workflowCanvas.delete")}
        </button>
      </div>
    </div>
  );
}

