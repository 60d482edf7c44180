// The phone's image worker: a picked photo shrunk to at most 1920 px on its longer side and encoded as
// JPEG, lowering the quality (0.8, 0.65, 0.5, 0.35) while it is larger than 512,000 bytes.
import { MAX_INPUT_BYTES, MAX_OUTPUT_BYTES, MAX_SIDE, nextQuality, scaledSize } from "./imageRules";

interface Request {
  id: number;
  file: Blob;
  /** The error text of a file over MAX_INPUT_BYTES, in the page's language. */
  tooLarge: string;
}

async function dataUrl(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return "data:image/jpeg;base64," + btoa(bin);
}

async function shrink(file: Blob, tooLarge: string): Promise<string> {
  if (file.size > MAX_INPUT_BYTES) throw new Error(tooLarge);
  const bitmap = await createImageBitmap(file);
  const { width, height } = scaledSize(bitmap.width, bitmap.height, MAX_SIDE);
  const canvas = new OffscreenCanvas(width, height);
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no 2d context");
  ctx.drawImage(bitmap, 0, 0, width, height);
  bitmap.close();
  let quality: number | null = 0.8;
  let out = await canvas.convertToBlob({ type: "image/jpeg", quality });
  while (out.size > MAX_OUTPUT_BYTES && (quality = nextQuality(quality)) !== null) {
    out = await canvas.convertToBlob({ type: "image/jpeg", quality });
  }
  return dataUrl(out);
}

const scope = self as unknown as { onmessage: ((e: MessageEvent<Request>) => void) | null; postMessage(m: unknown): void };
scope.onmessage = (e) => {
  const { id, file, tooLarge } = e.data;
  shrink(file, tooLarge).then(
    (url) => scope.postMessage({ id, url }),
    (err: unknown) => scope.postMessage({ id, error: err instanceof Error ? err.message : String(err) }),
  );
};
