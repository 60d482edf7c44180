// Skin pictures: a stored path turned into an address the page can show, and the small thumbnail a theme
// card shows of it.
import { bridgeInvoke } from "../bridge";
import { isDirectAddress, mimeOfPath } from "./themes";

const THUMB_SIDE = 320;
const THUMB_QUALITY = 0.75;

/** An address for the picture at `path`: web, data, blob and asset addresses as they are; a local file read
 * through the bridge into an in-memory picture (`owned` then says the caller releases it). Null when none
 * can be made. */
export async function skinAddress(path: string): Promise<{ url: string; owned: boolean } | null> {
  if (isDirectAddress(path)) return { url: path, owned: false };
  try {
    const read = await bridgeInvoke("read_image_base64", { imagePath: path });
    if (!read?.base64) return null;
    const bytes = Uint8Array.from(atob(read.base64), (c) => c.charCodeAt(0));
    return { url: URL.createObjectURL(new Blob([bytes], { type: mimeOfPath(path) })), owned: true };
  } catch (e) {
    console.warn("[Skin] the picture could not be read:", e);
    return null;
  }
}

/** The picture scaled so its longer side is at most 320 px (never enlarged), as a JPEG data address; null
 * when that fails (the card then shows the theme's swatch colours). */
export async function skinThumbnail(path: string): Promise<string | null> {
  const address = await skinAddress(path);
  if (!address) return null;
  try {
    const image = new Image();
    await new Promise<void>((resolve, reject) => {
      image.onload = () => resolve();
      image.onerror = () => reject(new Error("the picture did not load"));
      image.src = address.url;
    });
    const scale = Math.min(1, THUMB_SIDE / Math.max(image.naturalWidth, image.naturalHeight, 1));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
    canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
    const context = canvas.getContext("2d");
    if (!context) return null;
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    const data = canvas.toDataURL("image/jpeg", THUMB_QUALITY);
    return data.startsWith("data:image/jpeg") ? data : null;
  } catch (e) {
    console.warn("[Skin] no thumbnail:", e);
    return null;
  } finally {
    if (address.owned) URL.revokeObjectURL(address.url);
  }
}
