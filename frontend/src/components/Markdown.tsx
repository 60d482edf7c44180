// Model output as elements. The Markdown parser and its grammar tables are more than half of the main
// page's script, and a first start shows no Markdown: the renderer (MarkdownView) is a module of its own,
// fetched and run when a text first needs it or once start-up is over, never on start-up's path. A text
// that shows before it is there shows as it stands and turns into Markdown when it arrives.
import { memo, useEffect, useState, type ComponentType } from "react";

type View = ComponentType<{ text: string }>;

let view: View | null = null;
let loading: Promise<void> | null = null;
const waiting = new Set<() => void>();

// Starts loading the renderer (once) and tells when it is there.
export function loadMarkdown(): Promise<void> {
  loading ??= import("./MarkdownView").then((m) => {
    view = m.MarkdownView;
    for (const wake of waiting) wake();
    waiting.clear();
  });
  return loading;
}

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const [, setLoaded] = useState(view !== null);
  useEffect(() => {
    if (view !== null) return;
    const wake = () => setLoaded(true);
    waiting.add(wake);
    void loadMarkdown();
    return () => {
      waiting.delete(wake);
    };
  }, []);
  const Loaded = view;
  return Loaded ? <Loaded text={text} /> : <div className="markdown markdown-plain">{text}</div>;
});
