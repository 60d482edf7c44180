// Model output as Markdown elements (loaded on its own: see Markdown.tsx). Raw HTML in the text shows as the
// text it is (it is never parsed into elements: no rehype-raw), images from the text are not
// fetched, and a link leaves the window only through the link gate, so nothing a model writes can run
// script in a page that may call commands.
import { memo, useContext, type MouseEvent, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { splitFilePaths } from "../lib/filePreview";
import { useT } from "../lib/i18n";
import { isWebAddress, openExternal, openFilePreview } from "../lib/links";
import { LinkPolicyContext } from "./markdownLinks";
import { CodeBlock } from "./CodeBlock";
import { htmlAsText, urlTransform } from "./markdownSafety";

function ImageAlt({ alt }: { alt: string | undefined }) {
  const t = useT();
  return <span className="md-image-alt">{alt ? `[${alt}]` : t("markdown.image")}</span>;
}

function onLinkClick(event: MouseEvent<HTMLAnchorElement>, href: string | undefined): void {
  event.preventDefault();
  if (href && isWebAddress(href)) void openExternal(href);
}

// A link as the page's link policy allows it: through the window's gate, as a new-tab link, or as text. A
// file path opens the window's file preview; a page without one (the phone) shows it as text.
function Link({ href, path, children }: { href: string | undefined; path: string | undefined; children?: ReactNode }) {
  const policy = useContext(LinkPolicyContext);
  if (path !== undefined) {
    if (policy.newTab) return <span className="md-link-text">{children}</span>;
    return (
      <a className="file-path" title={path} data-path={path} onClick={(e) => {
          e.preventDefault();
          // Only the main button opens it: the other buttons belong to the context menu.
          if (e.button === 0) openFilePreview(path);
        }}
      >
        {children}
      </a>
    );
  }
  if (policy.newTab) {
    return policy.allowed(href) ? (
      <a href={href} target="_blank" rel="noopener noreferrer">
        {children}
      </a>
    ) : (
      <span className="md-link-text">{children}</span>
    );
  }
  const safe = isWebAddress(href) ? href : undefined;
  return (
    <a href={safe} title={safe} rel="noreferrer noopener" onClick={(e) => onLinkClick(e, safe)}>
      {children}
    </a>
  );
}

const components: Components = {
  a({ href, children, node }) {
    const path = node?.properties?.dataPath;
    return (
      <Link href={href} path={typeof path === "string" ? path : undefined}>
        {children}
      </Link>
    );
  },
  img({ alt }) {
    return <ImageAlt alt={alt} />;
  },
  // A task item is marked "✓" (done, struck through) or "○", not with a box to tick.
  input({ type, checked }) {
    if (type !== "checkbox") return null;
    return <span className="md-task-mark" data-done={checked ? "true" : "false"}>{checked ? "✓" : "○"}</span>;
  },
  li({ node, className, children }) {
    const box = node?.children?.find((c) => c.type === "element" && c.tagName === "input") ??
      node?.children?.flatMap((c) => (c.type === "element" && c.tagName === "p" ? c.children : [])).find((c) => c.type === "element" && c.tagName === "input");
    const done = box?.type === "element" ? box.properties?.checked === true : undefined;
    return (
      <li className={className} data-done={done === undefined ? undefined : done ? "true" : "false"}>
        {children}
      </li>
    );
  },
  pre({ node, children }) {
    const code = node?.children?.[0];
    if (code && code.type === "element" && code.tagName === "code") {
      const classes = Array.isArray(code.properties?.className) ? code.properties.className : [];
      const lang = classes.map(String).find((c) => c.startsWith("language-"))?.slice("language-".length);
      const text = code.children.map((c) => (c.type === "text" ? c.value : "")).join("");
      return <CodeBlock code={text} lang={lang} />;
    }
    return <pre>{children}</pre>;
  },
  code({ className, children }) {
    const lang = /language-([\w-]+)/.exec(className ?? "")?.[1];
    return (
      <code className={className} data-lang={lang}>
        {children as ReactNode}
      </code>
    );
  },
};

interface MdNode {
  type: string;
  value?: string;
  url?: string;
  data?: { hProperties?: Record<string, string> };
  children?: MdNode[];
}

// File paths in the text become links that open the file preview (not inside links or code).
function filePathLinks() {
  const walk = (node: MdNode) => {
    if (!node.children || node.type === "link" || node.type === "linkReference") return;
    node.children = node.children.flatMap((child): MdNode[] => {
      if (child.type !== "text" || !child.value) {
        walk(child);
        return [child];
      }
      const pieces = splitFilePaths(child.value);
      if (pieces.length === 1 && "text" in pieces[0]!) return [child];
      return pieces.map((p) =>
        "text" in p
          ? { type: "text", value: p.text }
          : { type: "link", url: "", data: { hProperties: { dataPath: p.path } }, children: [{ type: "text", value: p.path }] },
      );
    });
  };
  return (tree: MdNode) => walk(tree);
}

const plugins = [remarkGfm, htmlAsText, filePathLinks];

// Parsing is the costly part of showing an answer: the same text is never parsed twice in a row.
export const MarkdownView = memo(function MarkdownView({ text }: { text: string }) {
  return (
    <div className="markdown">
      <ReactMarkdown remarkPlugins={plugins} components={components} urlTransform={urlTransform}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
