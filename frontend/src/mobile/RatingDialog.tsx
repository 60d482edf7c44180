// The rating of a finished answer: one to five stars, a comment, saved as a strategy for 4 or 5 stars.
import { useState } from "react";
import { useT } from "../lib/i18n";
import type { MobileController } from "./controller";
import type { PhoneMessage } from "./state";

const LABELS = ["mobile.rating1", "mobile.rating2", "mobile.rating3", "mobile.rating4", "mobile.rating5"];

export function taskNameOf(m: PhoneMessage, unnamed: string): string {
  const name = m.content.slice(0, 80).trim();
  return name || unnamed;
}

export function RatingDialog({ c, message, onClose }: { c: MobileController; message: PhoneMessage; onClose(): void }) {
  const t = useT();
  const [rating, setRating] = useState(0);
  const [hover, setHover] = useState(0);
  const [comment, setComment] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const name = taskNameOf(message, t("mobile.unnamedTask"));
  const tools = (message.traceItems ?? []).flatMap((i) => (i.kind === "tool_call" ? [i.toolName] : []));
  const shown = hover || rating;
  const submit = async () => {
    setBusy(true);
    const failed = await c.rate({ goal: name.trim() || t("mobile.unnamedTask"), rating, comment, tools_summary: tools.join(", ") });
    setBusy(false);
    if (failed) setError(failed);
    else onClose();
  };
  return (
    <div className="m-sheet-backdrop" onClick={onClose}>
      <div className="m-dialog" role="dialog" aria-label={t("mobile.ratingTitle")} onClick={(e) => e.stopPropagation()}>
        <h2>{t("mobile.ratingTitle")}</h2>
        <p className="m-muted">{name}</p>
        <div className="m-stars" onMouseLeave={() => setHover(0)}>
          {[1, 2, 3, 4, 5].map((n) => (
            <button
              key={n}
              type="button"
              className={n <= shown ? "m-star m-star-on" : "m-star"}
              aria-label={t(LABELS[n - 1] ?? "")}
              onMouseEnter={() => setHover(n)}
              onClick={() => setRating(n)}
            >
              {t("mobile.stars")}
            </button>
          ))}
          {shown > 0 && <span className="m-muted">{t(LABELS[shown - 1] ?? "")}</span>}
        </div>
        <textarea rows={3} value={comment} placeholder={t("mobile.ratingCommentPlaceholder")} onChange={(e) => setComment(e.target.value)} />
        {error && <p className="m-error">{error}</p>}
        <div className="m-actions">
          <button type="button" onClick={onClose}>
            {t("mobile.cancel")}
          </button>
          <button type="button" className="m-primary" disabled={rating === 0 || busy} onClick={() => void submit()}>
            {rating >= 4 ? t("mobile.saveAsStrategy") : t("mobile.submitRating")}
          </button>
        </div>
      </div>
    </div>
  );
}
