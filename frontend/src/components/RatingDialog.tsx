// "点评本次执行": the user's stars and comment on a finished run; four or five stars keep it as a strategy.
import { Star } from "lucide-react";
import { useState } from "react";
import { formatDuration } from "../lib/format";
import { useT } from "../lib/i18n";
import { defaultGoal, type RatingInput, type StepSummary } from "../lib/rating";

export interface RatingTarget {
  reply?: string;
  question?: string;
  steps: readonly StepSummary[];
  durationMs: number;
  // The goal the dialog starts with, when not taken from the reply.
  goal?: string;
  // Told once the rating is saved.
  onRated?: () => void;
}

export function RatingDialog({
  target,
  onSave,
  onClose,
}: {
  target: RatingTarget;
  onSave: (input: RatingInput) => Promise<boolean>;
  onClose: () => void;
}) {
  const t = useT();
  const [goal, setGoal] = useState(() => (target.goal?.trim() ? target.goal : defaultGoal(target.reply)));
  const [rating, setRating] = useState(0);
  const [hover, setHover] = useState(0);
  const [comment, setComment] = useState("");
  const [busy, setBusy] = useState(false);
  const ok = target.steps.filter((s) => s.success).length;
  const shown = hover || rating;
  const save = async () => {
    if (rating === 0 || busy) return;
    setBusy(true);
    const input: RatingInput = { goal: goal.trim() === "" ? defaultGoal(target.reply) : goal, rating, comment, steps: target.steps };
    if (target.question !== undefined) input.question = target.question;
    if (target.reply !== undefined) input.reply = target.reply;
    const saved = await onSave(input);
    setBusy(false);
    if (saved) {
      target.onRated?.();
      onClose();
    }
  };
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div
        className="modal rating-dialog"
        data-testid="rating-dialog"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.key === "Escape" && onClose()}
      >
        <h3>{t("rating.title")}</h3>
        <input data-testid="rating-goal" value={goal} onChange={(e) => setGoal(e.target.value)} />
        <div className="rating-summary" data-testid="rating-summary">
          {t("rating.summary", target.steps.length, formatDuration(target.durationMs), ok, target.steps.length)}
        </div>
        <div className="stars" onMouseLeave={() => setHover(0)}>
          {[1, 2, 3, 4, 5].map((n) => (
            <button
              key={n}
              className={`star${n <= shown ? " on" : ""}`}
              data-star={n}
              aria-label={t("rating.stars", n)}
              onMouseEnter={() => setHover(n)}
              onClick={() => setRating(n)}
            >
              <Star size={20} />
            </button>
          ))}
        </div>
        <textarea
          data-testid="rating-comment"
          placeholder={t("rating.placeholder")}
          value={comment}
          onChange={(e) => setComment(e.target.value)}
        />
        <div className="modal-buttons">
          <button onClick={onClose}>{t("common.cancel")}</button>
          <button className="primary" data-testid="rating-save" disabled={rating === 0 || busy} onClick={() => void save()}>
            {rating >= 4 ? t("rating.saveStrategy") : t("rating.save")}
          </button>
        </div>
      </div>
    </div>
  );
}
