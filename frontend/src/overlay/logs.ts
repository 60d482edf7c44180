// The console lines of the overlay's failed commands, as the program's logs have always named them.
import { recordText } from "../lib/i18n";

export const OVERLAY_LOG = {
  cancel: recordText("record.overlay.cancel"),
  done: recordText("record.overlay.done"),
  saveOnly: recordText("record.overlay.saveOnly"),
  pick: recordText("record.overlay.pick"),
  point: recordText("record.overlay.point"),
  confirm: recordText("record.overlay.confirm"),
} as const;
