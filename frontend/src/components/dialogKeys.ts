import type { KeyboardEvent } from "react";

// Whether Enter answers a dialog with its selected choice: only where no button has the focus. A focused
// button is pressed by Enter itself, and that press is the user's answer.
export function entersTheSelection(e: KeyboardEvent): boolean {
  return e.key === "Enter" && !(e.target instanceof HTMLButtonElement);
}
