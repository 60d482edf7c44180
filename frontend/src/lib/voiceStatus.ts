// What voice input lacks on this machine, as the native speech status answers it, in words for the window.
// Only the model download is something the window can do itself; it is offered only when the models are
// the last thing lacking, so a download never leaves the user where they were.
import type { SttStatus } from "../generated/commands.gen";
import type { Translate } from "./i18n";

export type VoicePart = "microphone" | "library" | "models";

const PARTS: readonly VoicePart[] = ["microphone", "library", "models"];

export interface VoiceNeeds {
  missing: VoicePart[];
  offerDownload: boolean;
  // The folder the download fills, when the status names it.
  downloadFolder: string;
}

export function voiceNeeds(status: SttStatus | null): VoiceNeeds {
  if (!status || status.available) return { missing: [], offerDownload: false, downloadFolder: "" };
  const missing = PARTS.filter((p) => (status.missing ?? []).includes(p));
  const reason = status.reason ?? "";
  const offerDownload = reason.startsWith("model_missing") && missing.every((p) => p === "models");
  const at = reason.indexOf(" not found in ");
  return { missing, offerDownload, downloadFolder: offerDownload && at >= 0 ? reason.slice(at + " not found in ".length) : "" };
}

/** One line naming every missing part, in the window's language; empty when nothing is missing. */
export function voiceMissingText(t: Translate, needs: VoiceNeeds): string {
  if (needs.missing.length === 0) return "";
  return t("caps.sttMissing", needs.missing.map((p) => t(`caps.sttNeed.${p}`)).join(t("caps.sttNeedJoin")));
}
