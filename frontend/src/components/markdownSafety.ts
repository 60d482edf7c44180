// What every Markdown renderer of model output shares: raw HTML stays the text it is, and only web and
// mail addresses survive as link targets (each page's link policy decides which of them may be followed).
import { isWebAddress } from "../lib/links";
import { isMailAddress } from "./markdownLinks";

export function urlTransform(url: string): string {
  return isWebAddress(url) || isMailAddress(url) ? url : "";
}

interface MdNode {
  type: string;
  children?: MdNode[];
}

// Turns every raw HTML node into a text node of the same characters: a model that writes "<div>" about
// HTML means those characters, and dropping them would change what it said.
export function htmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === "html") node.type = "text";
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}
