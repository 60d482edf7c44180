// @vitest-environment jsdom
// The approval dialog takes the keyboard when it opens, not again at every redraw of the window: a run's
// events redraw it many times, and each time the focus left the button the user was on (or the composer
// the user typed in) for the dialog itself.
import { cleanup, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { ConversationController, type Invoke } from "../src/conversation/controller";
import { initialState } from "../src/conversation/reducer";
import { ConversationStore } from "../src/conversation/store";
import { RunDialogs } from "../src/window/RunDialogs";

afterEach(cleanup);

it("keeps the focus where the user put it when the window redraws", () => {
  const invoke: Invoke = async <T,>() => null as T;
  const store = new ConversationStore();
  const controller = new ConversationController(store, invoke, () => undefined);
  const approval = { kind: "desktop_action" as const, title: "Notes", content: "Discard draft", actionId: "a1", tenetCount: 0 };
  const props = { store, controller, cue: () => undefined, notify: () => undefined, rating: null, onRatingClosed: () => undefined };
  const view = render(<RunDialogs {...props} state={{ ...initialState(), approval }} />);
  expect(document.activeElement).toBe(view.getByTestId("approval-dialog"));
  const reject = view.getByTestId("approval-dialog").querySelector<HTMLButtonElement>("[data-option=reject]");
  reject?.focus();
  expect(document.activeElement).toBe(reject);
  // The next event of the run: the same question, the state around it new.
  view.rerender(<RunDialogs {...props} state={{ ...initialState(), approval, stage: "running" }} />);
  expect(document.activeElement).toBe(reject);
});
