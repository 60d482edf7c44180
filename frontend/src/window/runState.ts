// The conversation's run as the main window follows it: the controller every control goes through, the
// native side's events and stage announcements into the store, and the effects the store asks for.
import { useEffect, useMemo } from "react";
import { bridgeInvoke, bridgeListen } from "../bridge";
import { ConversationController } from "../conversation/controller";
import { REFINE_STALL_MS } from "../conversation/refine";
import { answeredOnPhone, clearPulse } from "../conversation/reducer";
import { logSilence, watchEventSilence } from "../conversation/silence";
import { useConversation, type ConversationStore } from "../conversation/store";
import type { Effect } from "../conversation/types";
import type { Level } from "../components/Toasts";
import { playCue } from "../lib/sound";
import type { Notify } from "./notices";

const REFINE_CHECK_MS = 5000;

// What the store's effects need of the window: its notices, and a way to drop a stale one.
export interface RunView {
  notify: Notify;
  drop(level: Level): void;
}

export function useConversationRun(store: ConversationStore, { notify, drop }: RunView): ConversationController {
  const controller = useMemo(() => new ConversationController(store, bridgeInvoke, notify), [store, notify]);
  const runCounter = useConversation(store, (s) => s.runCounter);
  // A new run makes the last one's completion notice stale: it would stand over the new run's first steps.
  useEffect(() => {
    if (runCounter > 0) drop("success");
  }, [runCounter, drop]);

  useEffect(() => {
    store.setEffectRunner((effect) => runEffect(effect, store, controller, notify));
  }, [store, notify, controller]);

  useEffect(() => {
    const stops = [
      bridgeListen("velkor-event", (payload) => store.agentEvent(payload)),
      bridgeListen("mobile-security-resolved", (p) =>
        store.set((s) => (typeof p?.action_id === "string" ? answeredOnPhone(s, p.action_id) : s)),
      ),
      bridgeListen("mobile-user-input-resolved", (p) =>
        store.set((s) => (s.userInput?.actionId === p?.action_id ? { ...s, userInput: null } : s)),
      ),
    ];
    return () => {
      for (const stop of stops) void stop.then((f) => f());
    };
  }, [store]);

  // The native side announces every change of its run's stage, wherever the run started (this window, a
  // phone, a schedule, a hand-off), and the page follows the announcements: nothing asks while a run is on
  // or while nothing runs. The page reads the stage once, when the announcements are heard, so no change
  // falls between; a reconnected window reloads the page and reads it again.
  useEffect(() => {
    const heard = bridgeListen("execution-stage", (payload) => store.nativeStage(payload));
    void heard.then(() => controller.readStage());
    return () => void heard.then((f) => f());
  }, [controller, store]);

  // A run that goes quiet is noted in the log.
  useEffect(() => watchEventSilence(store, logSilence), [store]);

  // Only a running refine can stall: the check ticks while one runs.
  const refineRunning = useConversation(store, (s) => s.refineRunning);
  useEffect(() => {
    if (!refineRunning) return;
    const timer = window.setInterval(() => void controller.resetStalledRefine(Date.now(), REFINE_STALL_MS), REFINE_CHECK_MS);
    return () => window.clearInterval(timer);
  }, [controller, refineRunning]);

  return controller;
}

function runEffect(effect: Effect, store: ConversationStore, controller: ConversationController, notify: Notify): void {
  switch (effect.kind) {
    case "notice":
      notify(effect.text, effect.level);
      break;
    case "cue":
      playCue(effect.name);
      break;
    case "focus-main":
      window.focus();
      break;
    case "reload-page":
      window.setTimeout(() => window.location.reload(), 1200);
      break;
    case "reload-history":
      void controller.reloadFromBackend();
      break;
    case "mode-conversation":
      void controller.showModeConversation(effect.mode);
      break;
    case "page-event":
      window.dispatchEvent(new CustomEvent(effect.name));
      break;
    case "open-tenet-approval":
      void (async () => {
        try {
          const [details, tenets] = await Promise.all([
            bridgeInvoke("get_pending_details", { actionId: effect.actionId }),
            bridgeInvoke("get_tenets"),
          ]);
          store.set((s) => ({
            ...s,
            approval: {
              kind: details?.kind === "desktop_action" ? "desktop_action" : "tenet",
              title: details?.title ?? "",
              content: details?.content ?? "",
              actionId: effect.actionId,
              tenetCount: typeof tenets?.count === "number" ? tenets.count : 0,
            },
          }));
        } catch (e) {
          console.warn("[Approval] details of the proposal unavailable:", e);
        }
      })();
      break;
    case "seq-gap":
      console.warn(`[Events] sequence gap: expected ${effect.expected}, got ${effect.got}`);
      break;
    case "execute-refine":
      void controller.executeRefine();
      break;
    case "set-refine-threshold":
      void controller.setRefineThreshold(effect.value, false);
      break;
    case "phase-reset":
      // The recording phase of an ended run goes; a run that started meanwhile keeps its phase.
      window.setTimeout(
        () => store.set((s) => (!s.executionActive && s.phase === "recording" ? { ...s, phase: "" } : s)),
        effect.after,
      );
      break;
    case "pulse-clear":
      window.setTimeout(() => store.set((s) => clearPulse(s, effect.at)), effect.after);
      break;
    case "mood-reset":
      // Only the refine's own mood fades; a run that started meanwhile keeps its mood.
      window.setTimeout(
        () => store.set((s) => (!s.executionActive && (s.mood === "success" || s.mood === "error") ? { ...s, mood: "idle" } : s)),
        effect.after,
      );
      break;
  }
}
