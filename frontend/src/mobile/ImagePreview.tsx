// A picture full screen, above everything, with its close button; a tap anywhere closes it.
import { createPortal } from "react-dom";
import { useT } from "../lib/i18n";

export function ImagePreview({ src, onClose }: { src: string; onClose(): void }) {
  const t = useT();
  return createPortal(
    <div className="m-preview" role="dialog" aria-label={t("mobile.imagePreview")} onClick={onClose}>
      <img src={src} alt="" />
      <button type="button" className="m-preview-close" aria-label={t("mobile.closePreview")} onClick={onClose}>
        ×
      </button>
    </div>,
    document.body,
  );
}
