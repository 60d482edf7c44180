// A picture named by its path on the desktop: a placeholder until it comes near the viewport and has
// arrived, then the picture (a tap shows it full screen); a failed one shows its path and a reload button.
import { useState } from "react";
import { useT } from "../lib/i18n";
import { useFileImage, useNearViewport } from "./fileImages";
import { ImagePreview } from "./ImagePreview";

export function LocalImage({ path }: { path: string }) {
  const t = useT();
  const [el, setEl] = useState<HTMLSpanElement | null>(null);
  const near = useNearViewport(el);
  const { state, retry } = useFileImage(path, near);
  const [preview, setPreview] = useState(false);
  if (state.state === "ready") {
    return (
      <span className="m-local-image" data-path={path} ref={setEl}>
        <img src={state.url} alt={path} title={path} onClick={() => setPreview(true)} />
        {preview && <ImagePreview src={state.url} onClose={() => setPreview(false)} />}
      </span>
    );
  }
  if (state.state === "failed" || state.state === "retrying") {
    return (
      <span className="m-local-image m-local-image-failed" data-path={path} ref={setEl}>
        <span className="m-local-image-path">{path}</span>
        <button type="button" disabled={state.state === "retrying"} onClick={retry}>
          {state.state === "retrying" ? t("mobile.imageReloading") : t("mobile.imageReload")}
        </button>
      </span>
    );
  }
  return <span className="m-local-image m-local-image-loading" data-path={path} ref={setEl} aria-busy="true" />;
}
