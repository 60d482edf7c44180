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
  const invoked: string[] = [];
  const invoke: Invoke = async <T,>(command: string, _args?: unknown) => {
    invoked.push(command);
    return null as T;
  };
  const store = new ConversationStore();
  const controller = new ConversationController(store, invoke, () => undefined);
  const props = { store, controller, cue: () => undefined, notify: () => undefined, rating: null, onRatingClosed: () => undefined };
  const composer = document.createElement("textarea");
  document.body.appendChild(composer);
  return { props, composer, invoked };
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

// With the focus left where the user put it, Enter on a choice the user moved to (Tab) is that choice: the
// browser presses the focused button, and the dialog's own Enter (its selected choice) must not answer too.
it("answers Enter with the focused choice alone, and with the selected one on the dialog itself", () => {
  const cases: Array<{ what: string; focus: "dialog" | "start" | "skip"; invoked: string[] }> = [
    { what: "the dialog", focus: "dialog", invoked: ["execute_session_refine"] },
    { what: "the skip choice", focus: "skip", invoked: ["refine_skip"] },
    { what: "the start choice", focus: "start", invoked: ["execute_session_refine"] },
  ];
  for (const c of cases) {
    const { props, composer, invoked } = setup();
    const view = render(<RunDialogs {...props} state={{ ...initialState(), refine }} />);
    const dialog = view.getByTestId("refine-dialog");
    const target = c.focus === "dialog" ? dialog : dialog.querySelector<HTMLButtonElement>(`[data-option=${c.focus}]`)!;
    target.focus();
    fireEvent.keyDown(target, { key: "Enter" });
    // What the browser does next for a focused button: it presses it.
    if (target instanceof HTMLButtonElement) fireEvent.click(target);
    expect(invoked, c.what).toEqual(c.invoked);
    view.unmount();
    composer.remove();
  }
});
