// An in-page yes/no question: `ask(text)` shows it and settles with the user's answer.
import { useCallback, useRef, useState, type ReactNode } from "react";
import { useT } from "../lib/i18n";

export function useConfirm(): [ReactNode, (text: string) => Promise<boolean>] {
  const t = useT();
  const [text, setText] = useState<string | null>(null);
  const settle = useRef<((yes: boolean) => void) | null>(null);
  const ask = useCallback((question: string) => {
    settle.current?.(false);
    setText(question);
    return new Promise<boolean>((resolve) => {
      settle.current = resolve;
    });
  }, []);
  const answer = (yes: boolean) => {
    settle.current?.(yes);
    settle.current = null;
    setText(null);
  };
  const view =
    text === null ? null : (
      <div className="modal-backdrop top" data-testid="confirm-dialog">
        <div className="modal confirm-dialog" role="alertdialog" aria-modal="true">
          <p>{text}</p>
          <div className="modal-buttons">
            <button data-testid="confirm-no" onClick={() => answer(false)}>
              {t("common.cancel")}
            </button>
            <button className="primary" data-testid="confirm-yes" onClick={() => answer(true)}>
              {t("common.confirm")}
            </button>
          </div>
        </div>
      </div>
    );
  return [view, ask];
}
