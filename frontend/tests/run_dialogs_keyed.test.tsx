// @vitest-environment jsdom
// A security prompt that arrives while the answer to the one before it is still on its way is a dialog of
// its own: its choice is sent, not swallowed as a second click on the answered dialog.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { ConversationController, type Invoke } from "../src/conversation/controller";
import { initialState } from "../src/conversation/reducer";
import { ConversationStore } from "../src/conversation/store";
import { RunDialogs } from "../src/window/RunDialogs";

afterEach(cleanup);

it("a prompt that follows an answered one takes its own answer", async () => {
  const calls: string[] = [];
  // The first answer stays on its way; the run has already gone on to ask the next question.
  const invoke: Invoke = async <T,>(command: string, args?: unknown) => {
    calls.push(`${command}:${(args as { actionId?: string } | undefined)?.actionId ?? ""}`);
    if (calls.length === 1) return new Promise<T>(() => undefined);
    return null as T;
  };
  const store = new ConversationStore();
  const controller = new ConversationController(store, invoke, () => undefined);
  const prompt = (actionId: string) => ({ actionId, tool: "desktop_semantic_observe", params: "{}", risk: "medium", reason: "why" });
  const props = { store, controller, cue: () => undefined, notify: () => undefined, rating: null, onRatingClosed: () => undefined };
  const view = render(<RunDialogs {...props} state={{ ...initialState(), security: prompt("first") }} />);
  await act(async () => {
    fireEvent.keyDown(view.getByTestId("security-dialog"), { key: "Enter" });
  });
  view.rerender(<RunDialogs {...props} state={{ ...initialState(), security: prompt("second") }} />);
  await act(async () => {
    fireEvent.keyDown(view.getByTestId("security-dialog"), { key: "Enter" });
  });
  expect(calls).toEqual(["approve_once_security:first", "approve_once_security:second"]);
});
