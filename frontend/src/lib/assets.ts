// A local file as the window shell serves it (only from its asset folders).
export function assetUrl(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}
