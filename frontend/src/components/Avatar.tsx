// A person's picture beside their messages and on the relation page: the stored picture (an address, or a
// local file through the asset scheme or read through the bridge), else the first letter of a name.
import { useEffect, useState } from "react";
import { bridgeInvoke } from "../bridge";
import { assetUrl } from "../lib/assets";

/** A value that a picture element loads as it is: web, data, blob, asset or the shell's own addresses. */
export function directAvatarUrl(value: string): boolean {
  return /^(https?:|data:|blob:|asset:|velkor:)/i.test(value);
}

export function Avatar({ path, fallback }: { path: string; fallback: string }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    if (!path) {
      setSrc(null);
      return;
    }
    if (directAvatarUrl(path)) {
      setSrc(path);
      return;
    }
    // The asset address first; a picture it cannot load is read through the bridge.
    const asset = assetUrl(path);
    const probe = new Image();
    probe.onload = () => live && setSrc(asset);
    probe.onerror = () => {
      bridgeInvoke("read_image_base64", { imagePath: path })
        .then((r) => {
          if (live && r) setSrc(`data:${r.mime || "image/png"};base64,${r.base64}`);
        })
        .catch(() => live && setSrc(null));
    };
    probe.src = asset;
    return () => {
      live = false;
    };
  }, [path]);
  return src ? <img className="avatar-img" src={src} alt="" /> : <span className="avatar-fallback">{fallback.slice(0, 1)}</span>;
}
