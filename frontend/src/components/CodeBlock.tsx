// A fenced block of an answer: its language word, and its body as a diff or coloured by its language.
import { refractor } from "refractor/core";
import yaml from "refractor/yaml";
import { diffLineClass, isDiff, trimBlankLines } from "../lib/codeBlocks";
import { grammarOf, highlightAs } from "../mobile/highlight";
import "./codeBlock.css";

// YAML has a grammar of its own here; the phone colours it with TOML's.
refractor.register(yaml);

function grammar(lang: string | undefined): string | null {
  const word = lang?.toLowerCase();
  return word === "yaml" || word === "yml" ? "yaml" : grammarOf(word);
}

export function CodeBlock({ code, lang }: { code: string; lang: string | undefined }) {
  const body = trimBlankLines(code);
  const diff = isDiff(lang, body);
  return (
    <div className="code-block" data-lang={lang ?? ""} data-diff={diff ? "true" : undefined}>
      {lang && <div className="code-lang">{lang}</div>}
      <pre>
        <code className={lang ? `language-${lang}` : undefined} data-lang={lang}>
          {diff
            ? body.split("\n").map((line, i) => (
                <span key={i} className={`diff-line diff-${diffLineClass(line)}`} data-diff-line={diffLineClass(line)}>
                  {line}
                  {"\n"}
                </span>
              ))
            : highlightAs(body, grammar(lang))}
        </code>
      </pre>
    </div>
  );
}
