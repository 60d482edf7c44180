import { useEffect, useState } from "react";
import { formatCount, formatDuration } from "../lib/format";
import { useT } from "../lib/i18n";
import type { TurnMeta } from "../conversation/types";

// Duration, context growth and steps of one turn; an open turn counts its time up while shown.
export function TurnFigures({ meta, live }: { meta: TurnMeta | undefined; live?: boolean }) {
  const t = useT();
  const [now, setNow] = useState(() => Date.now());
  // The clock ticks only while it shows a time counting up: not for a turn whose duration is known.
  const counting = live === true && meta?.durationMs === undefined && meta?.startedAtMs !== undefined;
  useEffect(() => {
    if (!counting) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 200);
    return () => window.clearInterval(timer);
  }, [counting]);
  if (!meta) return null;
  const duration = meta.durationMs ?? (live && meta.startedAtMs !== undefined ? now - meta.startedAtMs : undefined);
  const context = meta.contextDeltaTokens ?? 0;
  const steps = meta.toolCalls ?? 0;
  if (duration === undefined && context === 0 && steps === 0) return null;
  return (
    <div className="turn-figures" data-testid="turn-figures">
      {duration !== undefined && (
        <span className="chip" data-figure="duration">
          {t("turn.duration")} {formatDuration(duration)}
        </span>
      )}
      {context > 0 && (
        <span className="chip" data-figure="context">
          {t("turn.context")} +{formatCount(context)}
        </span>
      )}
      <span className="chip" data-figure="steps">
        {t("turn.steps")} {steps}
      </span>
    </div>
  );
}
