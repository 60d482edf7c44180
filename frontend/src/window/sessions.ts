// The project and the mode the conversation runs in, as the session rail, the workflow runs and the pages
// change them.
import { useCallback, useEffect } from "react";
import { bridgeInvoke } from "../bridge";
import type { ConversationStore } from "../conversation/store";
import type { Mode } from "../conversation/types";
import { translate, type Language } from "../lib/i18n";
import type { Notify } from "./notices";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function useSessionSwitching(
  store: ConversationStore,
  notify: Notify,
  language: Language,
  showModeConversation: (mode: Mode) => Promise<void>,
) {
  const switchProject = useCallback(
    async (path: string, name: string) => {
      try {
        await bridgeInvoke("set_project_dir", { path });
        notify(translate(language, "sessionRail.projectSwitched", name), "success");
        return true;
      } catch (e) {
        notify(errorText(e), "error");
        return false;
      }
    },
    [notify, language],
  );
  // Every switch of mode: the native side files the conversation of the mode left, and the window shows the
  // one the new mode goes on with, as its next run will.
  const enterMode = useCallback(
    async (mode: Mode) => {
      const before = store.get().mode;
      await bridgeInvoke("set_mode", { mode });
      store.set((s) => ({ ...s, mode }));
      if (before !== mode) await showModeConversation(mode);
    },
    [store, showModeConversation],
  );
  const switchMode = useCallback(
    async (mode: Mode) => {
      try {
        await enterMode(mode);
      } catch (e) {
        notify(errorText(e), "error");
        return false;
      }
      return true;
    },
    [notify, enterMode],
  );

  // Activating a custom agent on its page switches the chat to the custom mode.
  useEffect(() => {
    const onActivated = () => {
      enterMode("custom").catch((e: unknown) => notify(errorText(e), "error"));
    };
    window.addEventListener("velkor:custom-agent-activated", onActivated);
    return () => window.removeEventListener("velkor:custom-agent-activated", onActivated);
  }, [enterMode, notify]);

  // A page that puts text into the chat input may name the mode it is meant for (the canvas's intent form:
  // workflow mode); the conversation switches to it.
  useEffect(() => {
    const onAppend = (e: Event) => {
      const mode = (e as CustomEvent<{ mode?: unknown }>).detail?.mode;
      if (mode !== "leader" && mode !== "workflow" && mode !== "custom") return;
      void enterMode(mode).catch(() => undefined);
    };
    window.addEventListener("velkor:append-to-chat", onAppend);
    return () => window.removeEventListener("velkor:append-to-chat", onAppend);
  }, [enterMode]);

  return { switchProject, switchMode };
}
