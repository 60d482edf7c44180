// "会话": how many of the newest sessions each project folder of the session list shows before the rest
// folds away.
import { useEffect, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import { useT } from "../../lib/i18n";
import type { OverlayProps } from "../../overlayTypes";
import { DEFAULT_GROUP_LIMIT, parseGroupLimit, readGroupLimit, savedGroupLimit } from "./logic";
import "./settings.css";

const SAVED_NOTE_MS = 2000;

export default function SessionsPage({ embedded }: OverlayProps) {
  const t = useT();
  const [typed, setTyped] = useState(String(DEFAULT_GROUP_LIMIT));
  const [error, setError] = useState("");
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    let live = true;
    bridgeInvoke("list_shelf_sessions")
      .then((a) => live && setTyped(String(readGroupLimit(a))))
      .catch(() => live && setError(t("sessions.readFailed")));
    return () => {
      live = false;
    };
  }, [t]);

  useEffect(() => {
    if (!saved) return;
    const timer = window.setTimeout(() => setSaved(false), SAVED_NOTE_MS);
    return () => window.clearTimeout(timer);
  }, [saved]);

  const save = async () => {
    const limit = parseGroupLimit(typed);
    if (limit === null) {
      setError(t("sessions.invalid"));
      return;
    }
    setError("");
    try {
      const answer = await bridgeInvoke("set_session_group_collapsed_limit", { limit });
      const kept = savedGroupLimit(answer, limit);
      setTyped(String(kept));
      // The session rail refolds its folders to the limit it is told (detail {limit}).
      window.dispatchEvent(new CustomEvent("velkor:session-group-limit-changed", { detail: { limit: kept } }));
      setSaved(true);
    } catch {
      setError(t("sessions.saveFailed"));
    }
  };

  return (
    <div className={`settings-page sessions-page ${embedded ? "embedded" : ""}`} data-testid="sessions-page">
      <label className="settings-row">
        <span>{t("sessions.perGroup")}</span>
        <input
          type="number"
          min={1}
          max={99}
          step={1}
          data-field="group-limit"
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void save()}
        />
      </label>
      {error && <div className="form-error">{error}</div>}
      <div className="modal-buttons">
        {saved && <span className="ok-note">{t("common.saved")}</span>}
        <button className="primary" data-testid="sessions-save" onClick={() => void save()}>
          {t("common.save")}
        </button>
      </div>
    </div>
  );
}
