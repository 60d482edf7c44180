// The project and the mode the conversation runs in, as the session rail, the workflow runs and the pages
// change them.
import { useCallback, useEffect } from "react";
import { bridgeInvoke } from "../bridge";
import type { ConversationStore } from "../conversation/store";
import type { Mode } from "../conversation/types";
import { translate, type Language } from "../lib/i18n";
import type { Notify } from "./notices";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function useSessionSwitching(store: ConversationStore, notify: Notify, language: Language) {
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
  const switchMode = useCallback(
    async (mode: Mode) => {
      try {
        await bridgeInvoke("set_mode", { mode });
      } catch (e) {
        notify(errorText(e), "error");
        return false;
      }
      store.set((s) => ({ ...s, mode }));
      return true;
    },
    [notify, store],
  );

  // Activating a custom agent on its page switches the chat to the custom mode.
  useEffect(() => {
    const onActivated = () => {
      store.set((s) => ({ ...s, mode: "custom" as Mode }));
      bridgeInvoke("set_mode", { mode: "custom" }).catch((e: unknown) => notify(errorText(e), "error"));
    };
    window.addEventListener("velkor:custom-agent-activated", onActivated);
    return () => window.removeEventListener("velkor:custom-agent-activated", onActivated);
  }, [store, notify]);

  // A page that puts text into the chat input may name the mode it is meant for (the canvas's intent form:
  // workflow mode); the conversation switches to it.
  useEffect(() => {
    const onAppend = (e: Event) => {
      const mode = (e as CustomEvent<{ mode?: unknown }>).detail?.mode;
      if (mode !== "leader" && mode !== "workflow" && mode !== "custom") return;
      store.set((s) => ({ ...s, mode }));
      void bridgeInvoke("set_mode", { mode }).catch(() => undefined);
    };
    window.addEventListener("velkor:append-to-chat", onAppend);
    return () => window.removeEventListener("velkor:append-to-chat", onAppend);
  }, [store]);

  return { switchProject, switchMode };
}
