// Short notices, one at a time, first in first out. Hovering holds a notice; a click dismisses it. A notice
// that goes leaves over a short exit before the next one comes.
import { useCallback, useEffect, useRef, useState } from "react";

export type Level = "info" | "success" | "warning" | "error";
export interface Toast {
  id: number;
  text: string;
  level: Level;
}

export const toastDuration = (level: Level) => (level === "warning" || level === "error" ? 5000 : 3200);
export const TOAST_EXIT_MS = 200;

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
  const [exiting, setExiting] = useState(false);
  useEffect(() => {
    if (held || exiting) return;
    started.current = Date.now();
    const timer = window.setTimeout(() => setExiting(true), Math.max(0, remaining.current));
    return () => {
      window.clearTimeout(timer);
      remaining.current = Math.max(0, remaining.current - (Date.now() - started.current));
    };
  }, [held, exiting]);
  useEffect(() => {
    if (!exiting) return;
    const timer = window.setTimeout(() => onDone(toast.id), TOAST_EXIT_MS);
    return () => window.clearTimeout(timer);
  }, [exiting, onDone, toast.id]);
  return (
    <div
      className={`toast toast-${toast.level}${exiting ? " exiting" : ""}`}
      role="status"
      data-testid="toast"
      onMouseEnter={() => !exiting && setHeld(true)}
      onMouseLeave={() => setHeld(false)}
      onClick={() => setExiting(true)}
    >
      {toast.text}
    </div>
  );
}
