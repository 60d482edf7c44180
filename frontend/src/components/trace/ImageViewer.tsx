// A picture of a message enlarged over the whole window; Escape, the close button or a click beside the
// picture closes it.
import { X } from "lucide-react";
import { useEffect } from "react";
import { useT } from "../../lib/i18n";

export function ImageViewer({ src, onClose }: { src: string; onClose: () => void }) {
  const t = useT();
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  }, [onClose]);
  return (
    <div className="image-viewer" data-testid="image-viewer" role="dialog" aria-label={t("imageViewer.title")} onClick={onClose}>
      <img src={src} alt={t("imageViewer.title")} data-testid="image-viewer-img" onClick={(e) => e.stopPropagation()} />
      <button className="image-viewer-close" data-testid="image-viewer-close" title={t("imageViewer.close")} onClick={onClose}>
        <X size={18} />
      </button>
    </div>
  );
}
