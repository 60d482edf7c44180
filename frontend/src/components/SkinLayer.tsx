// The fixed backdrop behind the whole page that shows the current skin picture.
import { useEffect, useRef, useState } from "react";
import { skinAddress } from "../lib/skins";
import { SKIN_EVENT, themeStore } from "../lib/themes";

export function SkinLayer() {
  const [url, setUrl] = useState<string | null>(null);
  const owned = useRef<string | null>(null);

  useEffect(() => {
    let live = true;
    let turn = 0;
    const show = async (path: string | null) => {
      const mine = ++turn;
      if (path === null || path === "") {
        release();
        setUrl(null);
        return;
      }
      const address = await skinAddress(path);
      if (!live || mine !== turn) {
        if (address?.owned) URL.revokeObjectURL(address.url);
        return;
      }
      // No address: the current background stays.
      if (!address) {
        console.warn("[Skin] no address for the picture; the current background stays");
        return;
      }
      release();
      if (address.owned) owned.current = address.url;
      setUrl(address.url);
    };
    const release = () => {
      if (owned.current) URL.revokeObjectURL(owned.current);
      owned.current = null;
    };
    const onChange = (e: Event) => {
      const next = (e as CustomEvent<{ url?: string | null }>).detail?.url;
      void show(typeof next === "string" ? next : null);
    };
    window.addEventListener(SKIN_EVENT, onChange);
    void show(themeStore().shownSkin());
    return () => {
      live = false;
      window.removeEventListener(SKIN_EVENT, onChange);
      release();
    };
  }, []);

  if (!url) return null;
  return <div className="skin-layer" data-testid="skin-layer" data-skin={url} style={{ backgroundImage: `url("${url.replace(/"/g, "%22")}")` }} />;
}
