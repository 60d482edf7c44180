// The knowledge page: the markdown documents of the plugin workspace, searched by text and one tag, and
// deleted one at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../bridge";
import { useT } from "../lib/i18n";
import type { KnowledgeItem } from "../generated/commands.gen";
import { errorText, relativeTime, SELF_DOCS, snippetCut, strList, toMs } from "../lib/capability";
import "./capability.css";

const SEARCH_DELAY_MS = 300;
// A search shows every match: without a count the command answers only its first ten.
const SEARCH_ALL = Number.MAX_SAFE_INTEGER;

// The user's documents: the program's own (its help pages) are neither listed, found nor deletable here.
const usersOwn = (list: KnowledgeItem[] | null | undefined) => (list ?? []).filter((d) => !d.rel_path.startsWith(SELF_DOCS));

export default function KnowledgePage() {
  const t = useT();
  const [docs, setDocs] = useState<KnowledgeItem[]>([]);
  // The user's documents as the full list has them (the search shows fewer) and the tags they carry: the
  // tag list names the program's own documents' tags too, which lead to nothing the page shows.
  const [own, setOwn] = useState<KnowledgeItem[]>([]);
  const [tagList, setTagList] = useState<string[]>([]);
  const [query, setQuery] = useState("");
  const [tag, setTag] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [confirming, setConfirming] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);

  const loadAll = useCallback(async () => {
    try {
      const [listed, listedTags] = await Promise.all([bridgeInvoke("list_knowledge"), bridgeInvoke("list_knowledge_tags")]);
      const mine = usersOwn(listed);
      setDocs(mine);
      setOwn(mine);
      setTagList(strList(listedTags));
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  useEffect(() => void loadAll(), [loadAll]);

  const search = useCallback(
    async (text: string, withTag: string | null) => {
      if (!text.trim() && !withTag) return loadAll();
      try {
        const answer = await bridgeInvoke("search_knowledge", { query: text, tags: withTag ? [withTag] : null, maxResults: SEARCH_ALL });
        setDocs(usersOwn(answer));
      } catch (e) {
        setError(errorText(e));
      }
    },
    [loadAll],
  );

  useEffect(() => () => window.clearTimeout(timer.current), []);
  const type = (text: string) => {
    setQuery(text);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => void search(text, tag), SEARCH_DELAY_MS);
  };
  const chooseTag = (next: string | null) => {
    setTag(next);
    window.clearTimeout(timer.current);
    void search(query, next);
  };

  const remove = async (relPath: string) => {
    setConfirming(null);
    try {
      await bridgeInvoke("delete_knowledge", { relPath });
      setDocs((old) => old.filter((d) => d.rel_path !== relPath));
      setOwn((old) => old.filter((d) => d.rel_path !== relPath));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const carried = new Set(own.flatMap((d) => d.tags));
  const tags = tagList.filter((x) => carried.has(x) || x === tag);

  const ago = (ms: number) => {
    const r = relativeTime(ms, Date.now());
    if (r.kind === "now") return t("memory.justNow");
    if (r.kind === "minutes") return t("memory.minutesAgo", r.n);
    if (r.kind === "hours") return t("memory.hoursAgo", r.n);
    return t("memory.monthDay", r.month, r.day);
  };

  return (
    <div className="cap-page" data-page="knowledge">
      <header className="cap-head">
        <h2>{t("knowledge.title")}</h2>
      </header>
      <input className="cap-input" data-testid="knowledge-search" placeholder={t("knowledge.search")} value={query} onChange={(e) => type(e.target.value)} />
      <div className="cap-tags">
        {tags.map((x) => (
          <button key={x} className={`cap-chip${x === tag ? " selected" : ""}`} data-tag={x} onClick={() => chooseTag(x === tag ? null : x)}>
            #{x}
          </button>
        ))}
        {tag && (
          <button className="cap-chip" aria-label={t("common.close")} onClick={() => chooseTag(null)}>
            ×
          </button>
        )}
      </div>
      {error && (
        <div className="cap-error" role="alert">
          {error}
          <button className="link-button" onClick={() => setError("")}>
            ×
          </button>
        </div>
      )}
      {docs.length === 0 ? (
        own.length > 0 || tag !== null ? (
          <div className="cap-empty" data-testid="knowledge-no-match">
            <strong>{t("knowledge.noMatch")}</strong>
            <span>{t("knowledge.noMatchHint")}</span>
          </div>
        ) : (
          <div className="cap-empty" data-testid="knowledge-empty">
            <strong>{t("knowledge.empty")}</strong>
            <span>{t("knowledge.emptyHint")}</span>
          </div>
        )
      ) : (
        <ul className="cap-cards">
          {docs.map((d) => {
            const path = d.rel_path;
            return (
              <li key={path} className="cap-card" data-doc={path}>
                <div className="cap-card-head">
                  <strong>{d.title || path}</strong>
                  <code className="cap-muted">{path}</code>
                  <span className="cap-spacer" />
                  <span className="cap-muted">{ago(toMs(d.file_mtime))}</span>
                  {confirming === path ? (
                    <>
                      <button className="cap-button danger" onClick={() => void remove(path)}>
                        {t("common.delete")}
                      </button>
                      <button className="cap-button" onClick={() => setConfirming(null)}>
                        {t("common.cancel")}
                      </button>
                    </>
                  ) : (
                    <button className="cap-button" onClick={() => setConfirming(path)}>
                      {t("common.delete")}
                    </button>
                  )}
                </div>
                <div className="cap-tags">
                  {d.tags.map((x) => (
                    <span key={x} className="cap-tag">
                      #{x}
                    </span>
                  ))}
                </div>
                {d.snippet && <p className="cap-text">{snippetCut(d.snippet)}</p>}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
