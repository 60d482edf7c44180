// What a run asks of the user and what follows a reply: the security and approval requests, a question
// for the user, the planner, the rating of a reply and the refine suggestion.
import { useEffect, useState } from "react";
import { ApprovalDialog, SecurityDialog, UserInputDialog } from "../components/Dialogs";
import { PlannerModal } from "../components/PlannerModal";
import { RatingDialog, type RatingTarget } from "../components/RatingDialog";
import { RefineSuggestion } from "../components/RefineDialog";
import { bridgeInvoke } from "../bridge";
import type { ConversationController } from "../conversation/controller";
import type { ConversationStore } from "../conversation/store";
import type { ConversationState } from "../conversation/types";
import type { Notify } from "./notices";

interface RunDialogsProps {
  state: ConversationState;
  store: ConversationStore;
  controller: ConversationController;
  cue(name: string): void;
  notify: Notify;
  rating: RatingTarget | null;
  onRatingClosed(): void;
}

export function RunDialogs({ state, store, controller, cue, notify, rating, onRatingClosed }: RunDialogsProps) {
  // A dismissed suggestion stays away until the next one.
  const [refineHidden, setRefineHidden] = useState(false);
  useEffect(() => setRefineHidden(false), [state.refine]);
  return (
    <>
      {/* Keyed by the prompt: a prompt that follows the one just answered is a dialog of its own, never the
          answered one still waiting on its answer. */}
      {state.security && (
        <SecurityDialog key={state.security.actionId} request={state.security} controller={controller} cue={cue} />
      )}
      {state.approval && (
        <ApprovalDialog
          key={state.approval.actionId}
          request={state.approval}
          invoke={bridgeInvoke}
          cue={cue}
          notify={notify}
          onClose={() => store.set((s) => ({ ...s, approval: null }))}
        />
      )}
      {state.userInput && (
        <UserInputDialog key={state.userInput.actionId} request={state.userInput} controller={controller} cue={cue} />
      )}
      {state.plan && <PlannerModal plan={state.plan} onClose={() => store.set((s) => ({ ...s, plan: null }))} />}
      {rating && <RatingDialog target={rating} onSave={(input) => controller.rate(input)} onClose={onRatingClosed} />}
      {state.refine && !refineHidden && (
        <RefineSuggestion
          info={state.refine}
          running={state.refineRunning}
          controller={controller}
          notify={notify}
          onDismiss={() => setRefineHidden(true)}
        />
      )}
    </>
  );
}
