// The composer: a growing text area, send, and stop while a run is shown running.
import { useRef, useState } from "react";
import { fitHeight } from "../lib/fitHeight";
import { useT } from "../lib/i18n";
import type { MobileController, View } from "./controller";
import { shrinkImage } from "./images";
import { fitting, MAX_IMAGES } from "./imageRules";

export const SEND_LOCK_MS = 800;

export function Composer({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  const [text, setText] = useState("");
  const [locked, setLocked] = useState(false);
  const [stopChoice, setStopChoice] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const [images, setImages] = useState<string[]>([]);
  const [sheet, setSheet] = useState(false);
  const [progress, setProgress] = useState<string | null>(null);
  const camera = useRef<HTMLInputElement>(null);
  const album = useRef<HTMLInputElement>(null);
  const pick = async (list: FileList | null) => {
    setSheet(false);
    const files = list ? [...list] : [];
    if (files.length === 0) {
      c.toast(t("mobile.noImagePicked"));
      return;
    }
    const room = fitting(images.length, files.length);
    if (room === 0) {
      c.toast(t("mobile.maxImages") + " " + MAX_IMAGES);
      return;
    }
    const taken = files.slice(0, room);
    for (const [i, file] of taken.entries()) {
      setProgress(i + 1 + "/" + taken.length + " " + t("mobile.processingImages"));
      try {
        const url = await shrinkImage(file, { crash: t("mobile.imageWorkerError"), tooLarge: t("mobile.imageTooLarge") });
        setImages((now) => (now.length < MAX_IMAGES ? [...now, url] : now));
      } catch (e) {
        c.toast(t("mobile.imageProcessFailed") + ": " + (e instanceof Error ? e.message : String(e)));
      }
    }
    setProgress(null);
  };
  const offline = view.socket === "offline";
  const running = view.conv.activity.running;
  const name = typeof view.conv.identity?.assistantName === "string" && view.conv.identity.assistantName ? view.conv.identity.assistantName : "Velkor";
  const canSend = text.trim() !== "" && !offline && !locked;
  const send = () => {
    if (!canSend) return;
    const message = text;
    let attached = images;
    if (running && attached.length > 0) {
      c.toast(t("mobile.imagesRemovedWhileBusy"));
      attached = [];
    }
    setText("");
    setImages([]);
    setLocked(true);
    const unlock = window.setTimeout(() => setLocked(false), SEND_LOCK_MS);
    void c.send(message, attached).finally(() => {
      window.clearTimeout(unlock);
      setLocked(false);
    });
  };
  return (
    <footer className="m-composer">
      {(images.length > 0 || progress) && (
        <div className="m-thumbs">
          {images.map((url, i) => (
            <span key={url.slice(-32) + i} className="m-thumb">
              <img src={url} alt="" />
              <button type="button" aria-label={t("mobile.removeImage")} onClick={() => setImages((now) => now.filter((_, k) => k !== i))}>
                ×
              </button>
            </span>
          ))}
          {progress && <span className="m-muted">{progress}</span>}
        </div>
      )}
      <button type="button" className="m-icon" aria-label={t("mobile.attach")} onClick={() => setSheet((v) => !v)}>
        +
      </button>
      <input ref={camera} type="file" accept="image/*" capture="environment" hidden onChange={(e) => void pick(e.target.files).finally(() => (e.target.value = ""))} />
      <input ref={album} type="file" accept="image/*" multiple hidden data-testid="album" onChange={(e) => void pick(e.target.files).finally(() => (e.target.value = ""))} />
      {sheet && (
        <div className="m-sheet-backdrop" onClick={() => setSheet(false)}>
          <div className="m-dialog" role="dialog" aria-label={t("mobile.attach")} onClick={(e) => e.stopPropagation()}>
            <button type="button" onClick={() => camera.current?.click()}>
              {t("mobile.takePhoto")} <span className="m-muted">{t("mobile.takePhotoHint")}</span>
            </button>
            <button type="button" onClick={() => album.current?.click()}>
              {t("mobile.pickAlbum")} <span className="m-muted">{t("mobile.pickAlbumHint")}</span>
            </button>
          </div>
        </div>
      )}
      <textarea
        ref={area}
        rows={1}
        aria-label={t("mobile.messageInput")}
        value={text}
        placeholder={offline ? t("mobile.placeholderOffline") : t("mobile.placeholderSendTo", name)}
        onChange={(e) => {
          setText(e.target.value);
          fitHeight(e.target, 120);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing && e.keyCode !== 229) {
            e.preventDefault();
            send();
          }
        }}
      />
      {running && text.trim() === "" ? (
        <button type="button" className="m-send m-stop" aria-label={t("mobile.stop")} onClick={() => setStopChoice(true)}>
          ■
        </button>
      ) : (
        <button type="button" className="m-send" aria-label={t("mobile.send")} disabled={!canSend} onClick={send}>
          ➤
        </button>
      )}
      {stopChoice && (
        <div className="m-sheet-backdrop" onClick={() => setStopChoice(false)}>
          <div className="m-dialog" role="dialog" onClick={(e) => e.stopPropagation()}>
            <button type="button" onClick={() => setStopChoice(false)}>
              {t("input.keepRunning")}
            </button>
            <button
              type="button"
              onClick={() => {
                setStopChoice(false);
                void c.stop(false);
              }}
            >
              {t("input.gracefulStop")}
            </button>
            <button
              type="button"
              className="m-danger"
              onClick={() => {
                setStopChoice(false);
                void c.stop(true);
              }}
            >
              {t("input.forceStop")}
            </button>
          </div>
        </div>
      )}
    </footer>
  );
}
