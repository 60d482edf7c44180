// Model output as Markdown elements (loaded on its own: see Markdown.tsx). Raw HTML in the text shows as the
// text it is (it is never parsed into elements: no rehype-raw), images from the text are not
// fetched, and a link leaves the window only through the link gate, so nothing a model writes can run
// script in a page that may call commands.
import { memo, useContext, type MouseEvent, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { useT } from "../lib/i18n";
import { isWebAddress, openExternal } from "../lib/links";
import { isMailAddress, LinkPolicyContext } from "./markdownLinks";

function ImageAlt({ alt }: { alt: string | undefined }) {
  const t = useT();
  return <span className="md-image-alt">{alt ? `[${alt}]` : t("markdown.image")}</span>;
}

function onLinkClick(event: MouseEvent<HTMLAnchorElement>, href: string | undefined): void {
  event.preventDefault();
  if (href && isWebAddress(href)) void openExternal(href);
}

// A link as the page's link policy allows it: through the window's gate, as a new-tab link, or as text.
function Link({ href, children }: { href: string | undefined; children?: ReactNode }) {
  const policy = useContext(LinkPolicyContext);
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
  a({ href, children }) {
    return <Link href={href}>{children}</Link>;
  },
  img({ alt }) {
    return <ImageAlt alt={alt} />;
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

// Only web and mail addresses survive as link targets (the link policy decides which of them may be
// followed); everything else becomes an inert link.
function urlTransform(url: string): string {
  return isWebAddress(url) || isMailAddress(url) ? url : "";
}

interface MdNode {
  type: string;
  children?: MdNode[];
}

// Turns every raw HTML node into a text node of the same characters: a model that writes "<div>" about
// HTML means those characters, and dropping them would change what it said.
function htmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === "html") node.type = "text";
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

const plugins = [remarkGfm, htmlAsText];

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
