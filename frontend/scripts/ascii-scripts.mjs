// The pages' scripts as the bundles ship them: ASCII only. A script with a single character beyond Latin-1
// is held by the web view as two bytes a character, beside the bytes it was loaded from; an ASCII script is
// held once, in the bytes it was loaded from. esbuild writes strings, templates and names with escapes
// (its `charset: "ascii"`); regular expressions it leaves as written, so they are rewritten here, each
// character past ASCII as the escape that stands for it.
import { parseAst } from "rollup/parseAst";

/** The first character past ASCII in a text and where it is, or null when there is none. */
export function firstWide(text) {
  for (let at = 0; at < text.length; at++) {
    if (text.charCodeAt(at) > 0x7f) return { at, char: String.fromCodePoint(text.codePointAt(at) ?? 0) };
  }
  return null;
}

function hex4(unit) {
  return "\\u" + unit.toString(16).toUpperCase().padStart(4, "0");
}

/** A regular expression literal's text with every character past ASCII written as an escape. A character
 * that was itself escaped ("\，", an identity escape) becomes the one escape. */
export function escapeRegexLiteral(raw) {
  const unicode = /[uv][a-z]*$/.test(raw.slice(raw.lastIndexOf("/") + 1));
  let out = "";
  for (let i = 0; i < raw.length; ) {
    const point = raw.codePointAt(i);
    const size = point > 0xffff ? 2 : 1;
    if (point > 0x7f) {
      // An odd run of backslashes before it escapes it: that backslash goes, the escape stands for both.
      let slashes = 0;
      while (out.length - slashes > 0 && out[out.length - 1 - slashes] === "\\") slashes++;
      if (slashes % 2 === 1) out = out.slice(0, -1);
      if (size === 1) out += hex4(point);
      else if (unicode) out += "\\u{" + point.toString(16).toUpperCase() + "}";
      else out += hex4(raw.charCodeAt(i)) + hex4(raw.charCodeAt(i + 1));
    } else {
      out += raw[i];
    }
    i += size;
  }
  return out;
}

function regexLiterals(node, found) {
  if (Array.isArray(node)) {
    for (const child of node) regexLiterals(child, found);
  } else if (node && typeof node === "object") {
    if (node.type === "Literal" && node.regex) found.push(node);
    for (const [key, child] of Object.entries(node)) if (key !== "regex" && typeof child === "object") regexLiterals(child, found);
  }
  return found;
}

/** A bundle's script with its regular expression literals in ASCII. */
export function asciiRegexes(code) {
  if (firstWide(code) === null) return code;
  const literals = regexLiterals(parseAst(code), []).filter((n) => firstWide(code.slice(n.start, n.end)) !== null);
  let out = "";
  let from = 0;
  for (const n of literals.sort((a, b) => a.start - b.start)) {
    out += code.slice(from, n.start) + escapeRegexLiteral(code.slice(n.start, n.end));
    from = n.end;
  }
  return out + code.slice(from);
}
