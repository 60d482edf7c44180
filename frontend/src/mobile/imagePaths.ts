// Local image paths named in a message ("C:\shots\a.png", "\\host\share\a.jpg", "/home/me/a.webp"),
// which the phone shows as the pictures themselves, fetched from the desktop. A path is taken only where
// it stands on its own: not glued to a word or to another path, not part of a web address.

// A character of one path segment; a single blank or tab may stand between two of them.
const SEG = String.raw`[^\s<>:"|?*\\/]`;
const PATH = new RegExp(
  String.raw`(?<![A-Za-z0-9_:/\\])` + // not glued to a word, a drive colon or another path
    String.raw`(?:[A-Za-z]:[\\/]|\\\\|/)` + // drive, UNC or Unix root
    String.raw`(?:${SEG}|[\\/]|(?<=${SEG})[ \t](?=${SEG}))*?` +
    String.raw`${SEG}\.(?:png|jpe?g|gif|webp|bmp)(?![A-Za-z0-9_.\-])`,
  "gi",
);

// "example.com/…", "10.0.0.1:8080/…": a host name or an address, not a folder.
const HOST_FIRST = /^(?:\d{1,3}(?:\.\d{1,3}){3}|(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,})(?::\d+)?[\\/]/;

function afterScheme(text: string, start: number): boolean {
  if (text.slice(Math.max(0, start - 40), start).includes("://")) return true;
  // The word the path begins in, up to the path: "file:" and the like.
  const word = /\S*$/.exec(text.slice(0, start))?.[0] ?? "";
  return /[A-Za-z][A-Za-z0-9+.-]*:$/.test(word);
}

function taken(text: string, start: number, path: string): boolean {
  if (afterScheme(text, start)) return false;
  return !HOST_FIRST.test(path.replace(/^[\\/]+/, ""));
}

export type Piece = { text: string } | { path: string };

// The text cut into plain pieces and image paths, in order.
export function splitImagePaths(text: string): Piece[] {
  const out: Piece[] = [];
  let plain = 0;
  PATH.lastIndex = 0;
  for (let m = PATH.exec(text); m !== null; m = PATH.exec(text)) {
    if (!taken(text, m.index, m[0])) {
      PATH.lastIndex = m.index + 1;
      continue;
    }
    if (m.index > plain) out.push({ text: text.slice(plain, m.index) });
    out.push({ path: m[0] });
    plain = m.index + m[0].length;
  }
  if (plain < text.length || out.length === 0) out.push({ text: text.slice(plain) });
  return out;
}

// A whole text that is exactly one image path (an inline code span shown as its picture).
export function wholeImagePath(text: string): string | null {
  const t = text.trim();
  const pieces = splitImagePaths(t);
  const only = pieces.length === 1 ? pieces[0] : undefined;
  return only && "path" in only ? only.path : null;
}
