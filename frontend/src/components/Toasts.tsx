// Short notices, one at a time, first in first out. Hovering holds a notice; a click dismisses it.
import { useCallback, useEffect, useRef, useState } from "react";

export type Level = "info" | "success" | "warning" | "error";
export interface Toast {
  id: number;
  text: string;
  level: Level;
}

export const toastDuration = (level: Level) => (level === "warning" || level === "error" ? 5000 : 3200);

export function useToasts() {
  const [queue, setQueue] = useState<Toast[]>([]);
  const next = useRef(1);
  const push = useCallback((text: string, level: Level) => {
    if (text.trim() === "") return;
    setQueue((q) => [...q, { id: next.current++, text, level }]);
  }, []);
  const dismiss = useCallback((id: number) => setQueue((q) => q.filter((t) => t.id !== id)), []);
  // Notices of one level that no longer hold (an earlier run's completion once the next run starts).
  const drop = useCallback((level: Level) => setQueue((q) => (q.some((t) => t.level === level) ? q.filter((t) => t.level !== level) : q)), []);
  return { current: queue[0] ?? null, push, dismiss, drop };
}

export function ToastView({ toast, onDone }: { toast: Toast; onDone: (id: number) => void }) {
  const remaining = useRef(toastDuration(toast.level));
  const started = useRef(Date.now());
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (held) return;
    started.current = Date.now();
    const timer = window.setTimeout(() => onDone(toast.id), remaining.current);
    return () => {
      window.clearTimeout(timer);
      remaining.current -= Date.now() - started.current;
    };
  }, [held, onDone, toast.id]);
  return (
    <div
      className={`toast toast-${toast.level}`}
      role="status"
      data-testid="toast"
      onMouseEnter={() => setHeld(true)}
      onMouseLeave={() => setHeld(false)}
      onClick={() => onDone(toast.id)}
    >
      {toast.text}
    </div>
  );
}
