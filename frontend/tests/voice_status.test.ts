import { describe, expect, it } from "vitest";
import type { SttStatus } from "../src/generated/commands.gen";
import { translate } from "../src/lib/i18n";
import { voiceMissingText, voiceNeeds } from "../src/lib/voiceStatus";

// Statuses as the native side answers them on a machine lacking each part.
const status = (reason: string | null, missing: string[]): SttStatus => ({
  available: reason === null,
  reason,
  phase: "idle",
  model_dir: null,
  version: null,
  engine: "local",
  cloud_configured: false,
  missing,
});

describe("what voice input lacks", () => {
  const folder = "/home/u/.local/share/Velkor/models/stt";
  it.each([
    [
      "nothing there",
      status("no_microphone", ["microphone", "library", "models"]),
      false,
      "语音输入暂不可用，缺少：麦克风（连接后即可使用）、离线语音库 libsherpa-onnx-c-api.so（放在程序旁或语音模型目录中）、语音模型",
      "Speech input is not available: missing a microphone (connect one), the offline speech library libsherpa-onnx-c-api.so (put it beside the program or in the speech model folder), the speech model",
    ],
    ["models present, no microphone", status("no_microphone", ["microphone"]), false, "语音输入暂不可用，缺少：麦克风（连接后即可使用）", "Speech input is not available: missing a microphone (connect one)"],
    [
      "only the models",
      status(`model_missing: model.int8.onnx not found in ${folder}`, ["models"]),
      true,
      "语音输入暂不可用，缺少：语音模型",
      "Speech input is not available: missing the speech model",
    ],
    ["everything there", status(null, []), false, "", ""],
  ])("%s: download offered %s, said in both languages", (_name, s, offered, zh, en) => {
    const needs = voiceNeeds(s);
    expect(needs.offerDownload).toBe(offered);
    expect(needs.downloadFolder).toBe(offered ? folder : "");
    expect(voiceMissingText((k, ...a) => translate("zh", k, ...a), needs)).toBe(zh);
    expect(voiceMissingText((k, ...a) => translate("en", k, ...a), needs)).toBe(en);
  });
});
