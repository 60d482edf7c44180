// Model output on the phone, as elements only: raw HTML shows as its text, links open in a new tab without
// opener or referrer for web and mail addresses and are plain text otherwise, tables get column widths
// for a narrow screen, task items their marks, code blocks a copy button and colours, and pictures named
// by a local path show through the desktop.
import { memo, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { htmlAsText, urlTransform } from "../components/markdownSafety";
import { PHONE_LINKS } from "../components/markdownLinks";
import { useT } from "../lib/i18n";
import { copyText } from "./clipboard";
import { highlight } from "./highlight";
import { trimBlankLines } from "../lib/codeBlocks";
import { wholeImagePath } from "./imagePaths";
import { LocalImage } from "./LocalImage";
import { imagePathNodes, tableShares, taskMarks, textOf, type HNode } from "./markdownRules";

// Leading and trailing empty lines of a block are not shown.
export { trimBlankLines };

function CodeBlock({ code, lang }: { code: string; lang: string | undefined }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  const shown = trimBlankLines(code);
  return (
    <div className="m-code" data-lang={lang ?? ""}>
      <div className="m-code-head">
        <span className="m-code-lang">{lang ?? ""}</span>
        <button
          type="button"
          aria-label={t("mobile.copyContent")}
          onClick={() =>
            void copyText(shown).then(() => {
              setCopied(true);
              window.setTimeout(() => setCopied(false), 1500);
            })
          }
        >
          {copied ? t("mobile.copied") : t("mobile.copy")}
        </button>
      </div>
      <pre>
        <code>{highlight(shown, lang)}</code>
      </pre>
    </div>
  );
}

function ImageAlt({ alt }: { alt: string | undefined }) {
  const t = useT();
  return <span className="md-image-alt">{alt ? `[${alt}]` : t("markdown.image")}</span>;
}

const components: Components = {
  a({ href, children }) {
    return PHONE_LINKS.allowed(href) ? (
      <a href={href} target="_blank" rel="noopener noreferrer">
        {children}
      </a>
    ) : (
      <span className="md-link-text">{children}</span>
    );
  },
  img({ alt }) {
    return <ImageAlt alt={alt} />;
  },
  pre({ node }) {
    const code = (node?.children ?? []).find((c) => c.type === "element" && c.tagName === "code");
    if (!code || code.type !== "element") return null;
    const cls = Array.isArray(code.properties?.className) ? code.properties.className.map(String) : [];
    const lang = cls.find((c) => c.startsWith("language-"))?.slice("language-".length);
    return <CodeBlock code={textOf(code as HNode)} lang={lang} />;
  },
  // Only inline code gets here: fenced blocks are drawn whole by `pre`.
  code({ children }) {
    const text = typeof children === "string" ? children : Array.isArray(children) && children.every((c) => typeof c === "string") ? children.join("") : null;
    const path = text === null ? null : wholeImagePath(text);
    return path ? <LocalImage path={path} /> : <code>{children as ReactNode}</code>;
  },
  span({ node, ...props }) {
    const path = node?.properties?.dataImagePath;
    return typeof path === "string" ? <LocalImage path={path} /> : <span {...props} />;
  },
};

const remarkPlugins = [remarkGfm, htmlAsText, imagePathNodes];
const rehypePlugins = [tableShares, taskMarks];

export const PhoneMarkdown = memo(function PhoneMarkdown({ text }: { text: string }) {
  return (
    <div className="markdown m-markdown">
      <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={components} urlTransform={urlTransform}>
        {text.replace(/\r\n?/g, "\n")}
      </ReactMarkdown>
    </div>
  );
});
