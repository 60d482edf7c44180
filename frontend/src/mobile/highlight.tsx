// Code in the phone's messages, coloured by language with the Prism grammars (through refractor, which
// answers a tree instead of markup): the tree becomes elements, so code is never parsed as HTML.
import { Fragment, type ReactNode } from "react";
import { refractor } from "refractor/core";
import bash from "refractor/bash";
import css from "refractor/css";
import diff from "refractor/diff";
import javascript from "refractor/javascript";
import json from "refractor/json";
import markup from "refractor/markup";
import python from "refractor/python";
import rust from "refractor/rust";
import sql from "refractor/sql";
import toml from "refractor/toml";
import typescript from "refractor/typescript";

for (const syntax of [bash, css, diff, javascript, json, markup, python, rust, sql, toml, typescript]) refractor.register(syntax);

// The fence's word → the grammar. Only these are coloured; YAML is close enough to TOML for its comments,
// keys, strings and numbers.
const GRAMMAR: Record<string, string> = {
  rust: "rust",
  rs: "rust",
  typescript: "typescript",
  ts: "typescript",
  tsx: "typescript",
  javascript: "javascript",
  js: "javascript",
  jsx: "javascript",
  python: "python",
  py: "python",
  json: "json",
  bash: "bash",
  sh: "bash",
  shell: "bash",
  zsh: "bash",
  css: "css",
  toml: "toml",
  yaml: "toml",
  yml: "toml",
  html: "markup",
  htm: "markup",
  xhtml: "markup",
  vue: "markup",
  svelte: "markup",
  sql: "sql",
  diff: "diff",
};

export function grammarOf(lang: string | undefined): string | null {
  return lang ? (GRAMMAR[lang.toLowerCase()] ?? null) : null;
}

interface HastText {
  type: "text";
  value: string;
}
interface HastElement {
  type: "element";
  tagName: string;
  properties?: { className?: unknown };
  children: HastNode[];
}
type HastNode = HastText | HastElement | { type: string };

function elements(nodes: readonly HastNode[]): ReactNode[] {
  return nodes.map((n, i) => {
    if (n.type === "text") return (n as HastText).value;
    if (n.type !== "element") return null;
    const el = n as HastElement;
    const classes = Array.isArray(el.properties?.className) ? el.properties.className.filter((c): c is string => typeof c === "string") : [];
    return (
      <span key={i} className={classes.join(" ")}>
        {elements(el.children)}
      </span>
    );
  });
}

// `code` as coloured spans (classes "token" and the token's kind), or as it stands for another language.
export function highlight(code: string, lang: string | undefined): ReactNode {
  return highlightAs(code, grammarOf(lang));
}

// `code` coloured by a registered grammar, or as it stands without one.
export function highlightAs(code: string, grammar: string | null): ReactNode {
  if (!grammar || !refractor.registered(grammar)) return code;
  try {
    return <Fragment>{elements(refractor.highlight(code, grammar).children as HastNode[])}</Fragment>;
  } catch {
    return code;
  }
}
