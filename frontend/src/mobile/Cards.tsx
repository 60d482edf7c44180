// What waits for the user above the composer: a risky action to allow, a question, a refine prompt.
import { useState } from "react";
import { PhoneMarkdown } from "./PhoneMarkdown";
import { sessionScopeText } from "../conversation/sessionScope";
import { useT } from "../lib/i18n";
import type { MobileController, View } from "./controller";

const RISK: Record<string, string> = { low: "mobile.riskLow", medium: "mobile.riskMedium", high: "mobile.riskHigh", critical: "mobile.riskCritical" };

function Approval({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const p = view.conv.pendingConfirm;
  if (!p) return null;
  const respond = async (choice: "once" | "session" | "deny") => {
    setBusy(true);
    setError(await c.confirm(choice));
    setBusy(false);
  };
  const risk = RISK[p.risk.toLowerCase()];
  return (
    <section className="m-card m-approval" aria-label="approval">
      <div className="m-risk" data-risk={p.risk}>
        {risk ? t(risk) : p.risk}
      </div>
      <div className="m-tool">{p.tool}</div>
      <p>{p.reason}</p>
      {p.params !== "{}" && <pre className="m-params">{p.params}</pre>}
      {error && <p className="m-error">{error}</p>}
      <div className="m-actions">
        <button type="button" className="m-primary" disabled={busy} onClick={() => void respond("once")}>
          {t("mobile.allowOnce")}
        </button>
        <button type="button" disabled={busy} aria-describedby={p.sessionScope ? "m-session-scope" : undefined} onClick={() => void respond("session")}>
          {t("mobile.allowSession")}
        </button>
        <button type="button" className="m-danger" disabled={busy} onClick={() => void respond("deny")}>
          {t("mobile.deny")}
        </button>
      </div>
      {p.sessionScope && (
        <p id="m-session-scope" className="m-scope">
          {t(...sessionScopeText(p.sessionScope))}
        </p>
      )}
    </section>
  );
}

function Question({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const q = view.conv.pendingUserInput;
  if (!q) return null;
  const respond = async (v: string | null) => {
    setBusy(true);
    setError(await c.answerInput(v));
    setBusy(false);
  };
  const text = q.inputType === "text";
  return (
    <section className="m-card m-question" aria-label="question">
      <h3>{q.title}</h3>
      <PhoneMarkdown text={q.prompt} />
      {text ? (
        <input
          type={q.sensitive ? "password" : "text"}
          value={value}
          placeholder={q.sensitive ? t("mobile.inputPlaceholderSensitive") : t("mobile.inputPlaceholder")}
          onChange={(e) => setValue(e.target.value)}
        />
      ) : (
        <p>{t("mobile.inputTypeDesktopHint") + "（" + q.inputType + "）"}</p>
      )}
      {error && <p className="m-error">{error}</p>}
      <div className="m-actions">
        {text && (
          <button type="button" className="m-primary" disabled={busy || value.trim() === ""} onClick={() => void respond(value)}>
            {t("mobile.submit")}
          </button>
        )}
        <button type="button" disabled={busy} onClick={() => void respond(null)}>
          {t("mobile.cancel")}
        </button>
      </div>
    </section>
  );
}

function shortK(n: number): string {
  return n > 0 ? String(Math.round(n / 1000)) : "--";
}

function RefinePrompt({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  const p = view.conv.pendingRefine;
  if (view.conv.refining) return <div className="m-status-line">{t("mobile.refiningStatus")}</div>;
  if (!p) return null;
  const pct = p.currentTokens > 0 && p.contextWindow > 0 ? Math.round((p.currentTokens / p.contextWindow) * 100) : 0;
  return (
    <section className="m-card m-refine" aria-label="refine">
      <h3>{t("mobile.refineTitle")}</h3>
      <p>{t("mobile.refineUsage", pct, shortK(p.currentTokens), p.contextWindow > 0 ? shortK(p.contextWindow) + "K" : "--")}</p>
      <div className="m-actions">
        <button type="button" className="m-primary" onClick={() => void c.refine()}>
          {t("mobile.refine")}
        </button>
        <button type="button" onClick={() => c.skipRefine()}>
          {t("mobile.skip")}
        </button>
      </div>
    </section>
  );
}

export function Cards({ c, view }: { c: MobileController; view: View }) {
  return (
    <div className="m-cards">
      <Approval c={c} view={view} />
      <Question c={c} view={view} />
      <RefinePrompt c={c} view={view} />
    </div>
  );
}
