// "图像音频模型": the models bound to image understanding, image and video generation, speech input,
// speech output and voice cloning, the vision test, and the local vision and speech models' downloads.
import { useCallback, useEffect, useState } from "react";
import { bridgeInvoke, bridgeListen } from "../../bridge";
import type { CapabilityBindings, SttStatus, VisionResolution } from "../../generated/commands.gen";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import { voiceMissingText, voiceNeeds } from "../../lib/voiceStatus";
import type { ModelRecord } from "./logic";
import type { PageData } from "./pageData";
import { useNotice } from "./notice";

type Kind = "vision" | "image_generation" | "video_generation" | "stt" | "tts" | "voice";
type Fields = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : "");

const SECTIONS: Array<{ kind: Kind; title: string; offers: (m: ModelRecord) => boolean }> = [
  { kind: "vision", title: "caps.vision", offers: (m) => m.vision },
  { kind: "image_generation", title: "caps.image", offers: (m) => m.imageGeneration },
  { kind: "video_generation", title: "caps.video", offers: (m) => m.imageGeneration },
  { kind: "stt", title: "caps.stt", offers: (m) => m.audio },
  { kind: "tts", title: "caps.tts", offers: (m) => m.audio },
  { kind: "voice", title: "caps.voice", offers: (m) => m.audio },
];

/** The percentage and the file position while a total is known, else the megabytes received and the position. */
export function downloadProgress(p: Fields, t: (key: string, ...a: Array<string | number>) => string): string {
  const downloaded = typeof p.downloaded === "number" ? p.downloaded : 0;
  const total = typeof p.total === "number" ? p.total : 0;
  const where = `（${typeof p.index === "number" ? p.index : 0}/${typeof p.count === "number" ? p.count : 0}）`;
  if (total > 0) return `${Math.round((downloaded / total) * 100)}%${where}`;
  return `${t("caps.downloaded")}${(downloaded / 1048576).toFixed(1)} MB${where}`;
}

function useDownload(event: "models:download" | "stt:download") {
  const [state, setState] = useState<{ text: string; error: string; done: boolean } | null>(null);
  const t = useT();
  useEffect(() => {
    const stop = bridgeListen(event, (p) => {
      const r = p && typeof p === "object" ? (p as Fields) : {};
      if (r.kind === "progress") setState({ text: downloadProgress(r, t), error: "", done: false });
      else if (r.kind === "done") setState({ text: "", error: "", done: true });
      else if (r.kind === "error") setState({ text: "", error: str(r.message), done: false });
    });
    return () => void stop.then((f) => f());
  }, [event, t]);
  return state;
}

interface VisionFiles {
  ocrReady: boolean;
  yoloReady: boolean;
  missing: string[];
  dir: string | null;
  downloading: boolean;
}

/** The native scan's answer, read defensively: an older or damaged answer counts as "not known". */
export function visionFiles(answer: unknown): VisionFiles | null {
  if (!answer || typeof answer !== "object") return null;
  const r = answer as Fields;
  if (typeof r.ocrReady !== "boolean" || typeof r.yoloReady !== "boolean") return null;
  return {
    ocrReady: r.ocrReady,
    yoloReady: r.yoloReady,
    missing: Array.isArray(r.missing) ? r.missing.filter((m): m is string => typeof m === "string") : [],
    dir: typeof r.dir === "string" ? r.dir : null,
    downloading: r.downloading === true,
  };
}

// What is on disk comes from the scan (read at mount and after each finished download); the events only
// add the progress of a download under way, so a page opened after the download still says the truth.
function LocalVisionModels() {
  const t = useT();
  const download = useDownload("models:download");
  const [files, setFiles] = useState<VisionFiles | null>(null);
  const [failed, setFailed] = useState("");
  useEffect(() => {
    let live = true;
    bridgeInvoke("vision_models_status")
      .then((a) => live && (setFiles(visionFiles(a)), setFailed("")))
      .catch((e: unknown) => live && setFailed(friendlyError(e)));
    return () => {
      live = false;
    };
  }, [download?.done]);
  const retry = () => void bridgeInvoke("preload_ocr").catch((e: unknown) => setFailed(friendlyError(e)));
  const mark = (ready: boolean) => (ready ? `✓ ${t("caps.ready")}` : `✗ ${t("caps.visionMissingMark")}`);
  return (
    <div className="local-models" data-testid="local-vision">
      <h3>{t("caps.localVision")}</h3>
      {files && (
        <>
          <div data-testid="local-vision-ocr">
            OCR：{mark(files.ocrReady)} · {t("caps.visionDetector")}：{mark(files.yoloReady)}
          </div>
          {files.missing.length > 0 && (
            <div className="muted" data-testid="local-vision-missing">
              {t("caps.visionMissing", files.missing.join("、"))}
            </div>
          )}
          {files.dir && <div className="muted">{t("caps.visionDir", files.dir)}</div>}
          {files.downloading && !download?.text && <div>{t("caps.visionDownloading")}</div>}
        </>
      )}
      {download?.text && <div data-testid="local-vision-progress">{download.text}</div>}
      {(download?.error || failed) && (
        <div className="form-error">
          {download?.error || failed} <button onClick={retry}>{t("caps.retry")}</button>
        </div>
      )}
      {files && files.missing.length > 0 && !files.downloading && !download?.text && !download?.error && !failed && (
        <button data-testid="local-vision-fetch" onClick={retry}>
          {t("caps.visionFetch")}
        </button>
      )}
    </div>
  );
}

export default function CapabilitiesView({ data }: { data: PageData }) {
  const t = useT();
  const notify = useNotice();
  const [caps, setCaps] = useState<Partial<CapabilityBindings>>({});
  const [resolution, setResolution] = useState<VisionResolution | null>(null);
  const [test, setTest] = useState<string>("");
  const [testing, setTesting] = useState(false);
  const [stt, setStt] = useState<SttStatus | null>(null);
  const sttDownload = useDownload("stt:download");

  const load = useCallback(async () => {
    try {
      const c = await bridgeInvoke("get_capabilities");
      setCaps(c ?? {});
    } catch {
      setCaps({});
    }
    bridgeInvoke("get_vision_resolution")
      .then((r) => setResolution(r))
      .catch(() => setResolution(null));
  }, []);
  useEffect(() => void load(), [load]);
  useEffect(() => {
    bridgeInvoke("stt_status")
      .then((s) => setStt(s))
      .catch(() => setStt(null));
  }, [sttDownload?.done]);

  const bind = async (kind: Kind, value: string) => {
    const [provider, ...rest] = value.split("\u0000");
    try {
      await bridgeInvoke("set_capability_binding", { kind, model: rest.join("\u0000"), provider: value ? provider ?? "" : "" });
      notify(t("caps.saved"), "success");
      await load();
    } catch (e) {
      notify(friendlyError(e, t("models.saveFailed")), "error");
    }
  };

  const runTest = async () => {
    setTesting(true);
    setTest("");
    try {
      const r = await bridgeInvoke("test_vision_model");
      const latency = r?.latency_ms ?? 0;
      const head = r?.ok === true ? `✓ ${t("caps.testOk")}（${latency} ms）` : `✗ ${t("caps.testFailed")}（${latency} ms${r?.kind ? ` · ${r.kind}` : ""}）`;
      setTest(`${head} ${r?.message ?? ""}`.trim());
    } catch (e) {
      setTest(`✗ ${t("caps.testFailed")} ${friendlyError(e)}`);
    } finally {
      setTesting(false);
    }
  };

  const sttNeeds = voiceNeeds(stt);
  const leader = data.config?.model ?? "";
  const leaderProvider = data.config?.provider ?? "";
  const leaderVision = data.models.some((m) => m.id === leader && m.provider === leaderProvider && m.vision);
  const visionLine = () => {
    const bound = str(caps.vision);
    if (bound) return t("caps.visionExplicit", bound);
    if (resolution) {
      const strategy = resolution.strategy;
      if (strategy === "main") return t("caps.visionMain", resolution.model, resolution.provider);
      if (strategy === "none") return t("caps.visionNone", leader);
      return t("caps.visionResolved", resolution.model);
    }
    return leaderVision ? t("caps.visionFollow", leader) : t("caps.visionLeaderBlind", leader);
  };

  return (
    <div className="capabilities-view" data-testid="capabilities-view">
      {SECTIONS.map((s) => {
        const offered = data.models.filter(s.offers);
        const value = str(caps[s.kind]) ? `${str(caps[`${s.kind}_provider` as const])}\u0000${str(caps[s.kind])}` : "";
        return (
          <section className="settings-section" key={s.kind} data-capability={s.kind}>
            <h3>{t(s.title)}</h3>
            <select data-field={`bind-${s.kind}`} value={value} onChange={(e) => void bind(s.kind, e.target.value)}>
              <option value="">{s.kind === "vision" ? t("caps.followLeader") : t("caps.none")}</option>
              {value && !offered.some((m) => `${m.provider}\u0000${m.id}` === value) && <option value={value}>{str(caps[s.kind])}</option>}
              {offered.map((m) => (
                <option key={`${m.provider}/${m.id}`} value={`${m.provider}\u0000${m.id}`}>
                  {m.id} · {m.provider}
                </option>
              ))}
            </select>
            {s.kind === "vision" && (
              <>
                <div className="muted" data-testid="vision-line">
                  {visionLine()}
                </div>
                <button data-testid="vision-test" disabled={testing} onClick={() => void runTest()}>
                  {t("caps.test")}
                </button>
                {test && <div data-testid="vision-test-result">{test}</div>}
              </>
            )}
            {s.kind === "video_generation" && (
              <LocalVisionModels />
            )}
            {s.kind === "stt" && (
              <div className="muted stt-status" data-testid="stt-status">
                {sttNeeds.missing.length > 0 && <div data-testid="stt-missing">{voiceMissingText(t, sttNeeds)}</div>}
                {/* The download is offered only when the models are all that voice input lacks. */}
                {sttNeeds.offerDownload && (
                  <>
                    <button
                      data-testid="stt-download"
                      onClick={() => void bridgeInvoke("stt_download_model").catch((e: unknown) => notify(friendlyError(e), "error"))}
                    >
                      {t("caps.sttDownload")}
                    </button>
                    {sttNeeds.downloadFolder && <div>{t("caps.sttDownloadTo", sttNeeds.downloadFolder)}</div>}
                  </>
                )}
                {sttDownload?.text && <div>{sttDownload.text}</div>}
                {sttDownload?.error && <div className="form-error">{sttDownload.error}</div>}
              </div>
            )}
          </section>
        );
      })}
    </div>
  );
}
