// @vitest-environment jsdom
// The refine suggestion takes the keyboard when it opens, not again at every redraw of the window: the
// composer stays usable behind it, and each event of a run (or the dialog's own change of selection)
// redrew it and pulled the focus out of whatever the user had moved to.
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { ConversationController, type Invoke } from "../src/conversation/controller";
import { initialState } from "../src/conversation/reducer";
import { ConversationStore } from "../src/conversation/store";
import { RunDialogs } from "../src/window/RunDialogs";

afterEach(cleanup);

const refine = { usagePercent: 62, totalLimit: 200000, tier: "medium", forceThreshold: 0.8, forceMin: 0.5, forceMax: 0.8 };

function setup() {
  const invoke: Invoke = async <T,>() => null as T;
  const store = new ConversationStore();
  const controller = new ConversationController(store, invoke, () => undefined);
  const props = { store, controller, cue: () => undefined, notify: () => undefined, rating: null, onRatingClosed: () => undefined };
  const composer = document.createElement("textarea");
  document.body.appendChild(composer);
  return { props, composer };
}

it("keeps the focus where the user put it when the window redraws", () => {
  const { props, composer } = setup();
  const view = render(<RunDialogs {...props} state={{ ...initialState(), refine }} />);
  const dialog = view.getByTestId("refine-dialog");
  expect(document.activeElement).toBe(dialog);

  const cases: Array<{ what: string; target: HTMLElement }> = [
    { what: "the composer behind the dialog", target: composer },
    { what: "a choice of the dialog", target: dialog.querySelector<HTMLButtonElement>("[data-option=skip]")! },
  ];
  let stage: "running" | "idle" = "running";
  for (const c of cases) {
    c.target.focus();
    expect(document.activeElement, c.what).toBe(c.target);
    // The next event of the run: the same suggestion, the state around it new.
    stage = stage === "running" ? "idle" : "running";
    view.rerender(<RunDialogs {...props} state={{ ...initialState(), refine, stage }} />);
    expect(document.activeElement, c.what).toBe(c.target);
  }

  // The dialog's own redraw, as the arrow keys move the selection.
  const start = dialog.querySelector<HTMLButtonElement>("[data-option=start]")!;
  start.focus();
  fireEvent.keyDown(start, { key: "ArrowDown" });
  expect(dialog.querySelector("[data-option=skip]")?.className).toBe("selected");
  expect(document.activeElement).toBe(start);
  composer.remove();
});

it("takes the keyboard when the suggestion shows after a refine's spinner", () => {
  const { props, composer } = setup();
  const view = render(<RunDialogs {...props} state={{ ...initialState(), refine, refineRunning: true }} />);
  expect(view.getByTestId("refine-dialog").dataset.state).toBe("running");
  composer.focus();
  view.rerender(<RunDialogs {...props} state={{ ...initialState(), refine, refineRunning: false }} />);
  expect(document.activeElement).toBe(view.getByTestId("refine-dialog"));
  composer.remove();
});
