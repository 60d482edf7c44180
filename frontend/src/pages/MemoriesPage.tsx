// The memories page: statistics of the memory database, the history of past conversations with their turns,
// and the reusable experience (snapshots, distillations, ratings).
import { useCallback, useEffect, useMemo, useState } from "react";
import { bridgeInvoke } from "../bridge";
import type { MemoryOverview, MemorySessionSummary, SessionTurn, UserMemory } from "../generated/commands.gen";
import { useT } from "../lib/i18n";
import { Markdown } from "../components/Markdown";
import {
  coverage,
  dbSize,
  errorText,
  relativeTime,
  sessionGroup,
  spanDays,
  toMs,
  type SessionGroup,
} from "../lib/capability";
import "./capability.css";

type Tab = "overview" | "sessions" | "experience";
type ExpFilter = "snapshot" | "distill" | "pattern";
type Detail = { state: "loading" } | { state: "error"; text: string } | { state: "done"; turns: SessionTurn[] };

const GROUPS: SessionGroup[] = ["today", "yesterday", "week", "earlier"];

function useRelative() {
  const t = useT();
  return (ms: number) => {
    const r = relativeTime(ms, Date.now());
    if (r.kind === "now") return t("memory.justNow");
    if (r.kind === "minutes") return t("memory.minutesAgo", r.n);
    if (r.kind === "hours") return t("memory.hoursAgo", r.n);
    return t("memory.monthDay", r.month, r.day);
  };
}

function monthDay(ms: number): string {
  const d = new Date(ms);
  return `${d.getMonth() + 1}-${d.getDate()}`;
}

function isPatternReview(r: UserMemory): boolean {
  return r.tags.includes("high_quality") || r.tags.includes("strategy");
}

// What an entry card shows: its summary, else its pattern, else the request it was made for.
function entryText(e: UserMemory): string {
  return e.summary || e.pattern || e.intent;
}

export default function MemoriesPage() {
  const t = useT();
  const rel = useRelative();
  const [tab, setTab] = useState<Tab>("overview");
  const [overview, setOverview] = useState<MemoryOverview | null>(null);
  const [sessions, setSessions] = useState<MemorySessionSummary[]>([]);
  const [entries, setEntries] = useState<UserMemory[]>([]);
  const [error, setError] = useState("");
  const [query, setQuery] = useState("");
  const [openSession, setOpenSession] = useState<string | null>(null);
  const [details, setDetails] = useState<Record<string, Detail>>({});
  const [filter, setFilter] = useState<ExpFilter>("snapshot");
  const [openEntry, setOpenEntry] = useState<UserMemory | null>(null);
  const [notice, setNotice] = useState("");
  const userLabel = localStorage.getItem("velkor_rel_user_label") || t("memory.user");
  const assistantName = localStorage.getItem("velkor_rel_assistant") || t("memory.assistant");

  useEffect(() => {
    const list = (kind: string, limit: number) => bridgeInvoke("list_memories", { filter: { kind, limit } }).then((a) => a?.memories ?? []);
    void Promise.all([
      bridgeInvoke("get_memory_overview").then(setOverview),
      bridgeInvoke("get_session_history").then((a) => setSessions(a ?? [])),
      Promise.all([list("pattern", 200), list("distill", 100), list("snapshot", 100)]).then((parts) =>
        setEntries(parts.flat().sort((a, b) => toMs(b.created_at) - toMs(a.created_at))),
      ),
    ]).catch((e: unknown) => setError(errorText(e)));
  }, []);

  const loadDetail = useCallback(async (id: string) => {
    setDetails((old) => ({ ...old, [id]: { state: "loading" } }));
    try {
      const answer = await bridgeInvoke("get_session_detail", { sessionId: id });
      setDetails((old) => ({ ...old, [id]: { state: "done", turns: answer ?? [] } }));
    } catch (e) {
      setDetails((old) => ({ ...old, [id]: { state: "error", text: errorText(e) } }));
    }
  }, []);

  const openOne = (id: string) => {
    const next = openSession === id ? null : id;
    setOpenSession(next);
    if (next && !details[next]) void loadDetail(next);
  };

  const shownSessions = useMemo(() => {
    const q = query.trim().toLowerCase();
    return q ? sessions.filter((s) => [s.user_message, s.intent].some((f) => f.toLowerCase().includes(q))) : sessions;
  }, [sessions, query]);

  const shownEntries = entries.filter((e) => e.kind === filter && (filter !== "pattern" || isPatternReview(e)));

  const removeEntry = async (id: string) => {
    try {
      await bridgeInvoke("delete_memory", { id });
      setEntries((old) => old.filter((e) => e.id !== id));
      setOpenEntry(null);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const jump = (sessionId: string) => {
    if (!sessions.some((s) => s.session_id === sessionId)) {
      setNotice(t("memory.sessionMissing"));
      return;
    }
    setTab("sessions");
    setOpenSession(sessionId);
    if (!details[sessionId]) void loadDetail(sessionId);
  };

  const total = overview?.total_entries ?? 0;
  const embedded = overview?.embedded_count ?? 0;
  const span = spanDays(overview?.oldest_ms ?? 0, overview?.newest_ms ?? 0);
  const distill = overview?.distill_count ?? 0;
  const pattern = overview?.pattern_count ?? 0;

  return (
    <div className="cap-page" data-page="memories">
      <header className="cap-head">
        <h2>{t("memory.title")}</h2>
      </header>
      <nav className="cap-tabs">
        {(["overview", "sessions", "experience"] as Tab[]).map((x) => (
          <button key={x} className={`cap-tab${x === tab ? " selected" : ""}`} data-tab={x} onClick={() => setTab(x)}>
            {t(`memory.tab.${x}`)}
          </button>
        ))}
      </nav>
      {error && <div className="cap-error">{error}</div>}
      {notice && (
        <div className="cap-ok">
          {notice}
          <button className="link-button" onClick={() => setNotice("")}>
            ×
          </button>
        </div>
      )}
      {tab === "overview" && (
        <div data-testid="memory-overview">
          <div className="cap-stats">
            <div className="cap-stat" data-stat="total">
              <span>{t("memory.entries")}</span>
              <strong>{total}</strong>
            </div>
            <div className="cap-stat" data-stat="size">
              <span>{t("memory.dbSize")}</span>
              <strong>{dbSize(overview?.db_size_bytes ?? 0)}</strong>
            </div>
            <div className="cap-stat" data-stat="success">
              <span>{t("memory.successRate")}</span>
              <strong>{overview?.success_rate ?? 0}%</strong>
            </div>
            <div className="cap-stat" data-stat="coverage">
              <span>{t("memory.coverage")}</span>
              <strong>
                {coverage(embedded, total)}% ({embedded}/{total})
              </strong>
            </div>
          </div>
          <h3>{t("memory.summary")}</h3>
          <dl className="cap-info">
            <dt>{t("memory.span")}</dt>
            <dd data-testid="memory-span">
              {span === null ? t("memory.noData") : `${span} ${t("memory.days")} (${monthDay(overview?.oldest_ms ?? 0)} ~ ${monthDay(overview?.newest_ms ?? 0)})`}
            </dd>
            <dt>{t("memory.reusable")}</dt>
            <dd>
              {distill + pattern} ({t("memory.filter.distill")} {distill} · {t("memory.pattern")} {pattern})
            </dd>
          </dl>
        </div>
      )}
      {tab === "sessions" && (
        <div>
          <input className="cap-input" placeholder={t("memory.searchSessions")} value={query} onChange={(e) => setQuery(e.target.value)} />
          {GROUPS.map((g) => {
            const inGroup = shownSessions.filter((s) => sessionGroup(toMs(s.timestamp), Date.now()) === g);
            if (inGroup.length === 0) return null;
            return (
              <section key={g} data-group={g}>
                <h4 className="cap-muted">{t(`memory.group.${g}`)}</h4>
                <ul className="cap-cards">
                  {inGroup.map((s) => {
                    const id = s.session_id;
                    const detail = details[id];
                    return (
                      <li key={id} className="cap-card" data-session={id}>
                        <button className="cap-card-head plain" onClick={() => openOne(id)}>
                          <strong>{s.user_message || s.intent}</strong>
                          <span className="cap-spacer" />
                          <span className="cap-muted">{rel(toMs(s.timestamp))}</span>
                        </button>
                        <p className="cap-text cap-muted">{s.last_assistant_message}</p>
                        <div className="cap-tags">
                          <span className="cap-tag">{t("memory.rounds", s.entry_count)}</span>
                          <span className="cap-tag">{t("memory.toolCalls", s.tool_call_count)}</span>
                        </div>
                        {openSession === id && detail && (
                          <div className="cap-sub">
                            {detail.state === "loading" && <span className="cap-muted">{t("common.loading")}</span>}
                            {detail.state === "error" && (
                              <div className="cap-error">
                                {detail.text}
                                <button className="cap-button" onClick={() => void loadDetail(id)}>
                                  {t("mcp.retry")}
                                </button>
                              </div>
                            )}
                            {detail.state === "done" && detail.turns.length === 0 && <span className="cap-muted">{t("memory.emptySession")}</span>}
                            {detail.state === "done" &&
                              detail.turns.map((turn, i) => {
                                const kind = turn.kind;
                                if (kind === "distill" || kind === "snapshot" || kind === "pattern")
                                  return (
                                    <div key={i} className="cap-card">
                                      <span className="cap-badge">{t(`memory.card.${kind}`)}</span>
                                      <p className="cap-text">{turn.user_message}</p>
                                    </div>
                                  );
                                return (
                                  <div key={i} className="cap-turn">
                                    <div>
                                      <span className="cap-muted">{userLabel}</span>
                                      <p className="cap-text">{turn.user_message}</p>
                                    </div>
                                    <div>
                                      <span className="cap-muted">{assistantName}</span>
                                      {/* The answer as the chat showed it, its Markdown drawn. */}
                                      {turn.assistant_message ? (
                                        <div className="cap-text">
                                          <Markdown text={turn.assistant_message} />
                                        </div>
                                      ) : (
                                        <p className="cap-text">{t("memory.noReply")}</p>
                                      )}
                                    </div>
                                    <div className="cap-tags">
                                      {turn.goal_type && <span className="cap-tag">{turn.goal_type}</span>}
                                      {turn.steps_summary.map((step) => (
                                        <span key={step} className="cap-tag">
                                          {step}
                                        </span>
                                      ))}
                                    </div>
                                  </div>
                                );
                              })}
                          </div>
                        )}
                      </li>
                    );
                  })}
                </ul>
              </section>
            );
          })}
        </div>
      )}
      {tab === "experience" && (
        <div>
          <div className="cap-row">
            {(["snapshot", "distill", "pattern"] as ExpFilter[]).map((f) => (
              <button key={f} className={`cap-chip${f === filter ? " selected" : ""}`} onClick={() => setFilter(f)}>
                {t(`memory.filter.${f}`)}
              </button>
            ))}
          </div>
          {openEntry ? (
            <div className="cap-card" data-testid="memory-entry">
              <div className="cap-row">
                <button className="cap-button" onClick={() => setOpenEntry(null)}>
                  ←
                </button>
                <span className="cap-spacer" />
                {openEntry.session_id && (
                  <button className="cap-button" onClick={() => jump(openEntry.session_id)}>
                    {t("memory.jump")}
                  </button>
                )}
                <button className="cap-button danger" onClick={() => void removeEntry(openEntry.id)}>
                  {t("common.delete")}
                </button>
              </div>
              <p className="cap-text">{entryText(openEntry)}</p>
              <div className="cap-tags">
                {openEntry.tags.map((tag) => (
                  <span key={tag} className="cap-tag">
                    {tag}
                  </span>
                ))}
              </div>
            </div>
          ) : shownEntries.length === 0 ? (
            <div className="cap-empty">{t("memory.noEntries")}</div>
          ) : (
            <ul className="cap-cards">
              {shownEntries.map((e) => (
                <li key={e.id} className="cap-card">
                  <button className="cap-card-head plain" onClick={() => setOpenEntry(e)}>
                    <span className="cap-text">{entryText(e)}</span>
                    <span className="cap-spacer" />
                    <span className="cap-muted">{rel(toMs(e.created_at))}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
