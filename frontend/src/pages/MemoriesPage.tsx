// The memories page: statistics of the memory database, the history of past conversations with their turns,
// and the reusable experience (snapshots, distillations, ratings).
import { useCallback, useEffect, useMemo, useState } from "react";
import { bridgeInvoke } from "../bridge";
import { useT } from "../lib/i18n";
import {
  coverage,
  dbSize,
  errorText,
  isRec,
  num,
  recordsOf,
  relativeTime,
  sessionGroup,
  spanDays,
  str,
  strList,
  toMs,
  type Rec,
  type SessionGroup,
} from "../lib/capability";
import "./capability.css";

type Tab = "overview" | "sessions" | "experience";
type ExpFilter = "snapshot" | "distill" | "pattern";
type Detail = { state: "loading" } | { state: "error"; text: string } | { state: "done"; turns: Rec[] };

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

function isPatternReview(r: Rec): boolean {
  const tags = strList(r.tags);
  return tags.includes("high_quality") || tags.includes("strategy");
}

export default function MemoriesPage() {
  const t = useT();
  const rel = useRelative();
  const [tab, setTab] = useState<Tab>("overview");
  const [overview, setOverview] = useState<Rec | null>(null);
  const [sessions, setSessions] = useState<Rec[]>([]);
  const [entries, setEntries] = useState<Rec[]>([]);
  const [error, setError] = useState("");
  const [query, setQuery] = useState("");
  const [openSession, setOpenSession] = useState<string | null>(null);
  const [details, setDetails] = useState<Record<string, Detail>>({});
  const [filter, setFilter] = useState<ExpFilter>("snapshot");
  const [openEntry, setOpenEntry] = useState<Rec | null>(null);
  const [notice, setNotice] = useState("");
  const userLabel = localStorage.getItem("velkor_rel_user_label") || t("memory.user");
  const assistantName = localStorage.getItem("velkor_rel_assistant") || t("memory.assistant");

  useEffect(() => {
    const list = (kind: string, limit: number) => bridgeInvoke("list_memories", { filter: { kind, limit } }).then((a) => recordsOf(a, "memories"));
    void Promise.all([
      bridgeInvoke("get_memory_overview").then((a) => setOverview(isRec(a) ? a : {})),
      bridgeInvoke("get_session_history").then((a) => setSessions(recordsOf(a, "sessions"))),
      Promise.all([list("pattern", 200), list("distill", 100), list("snapshot", 100)]).then((parts) =>
        setEntries(parts.flat().sort((a, b) => toMs(b.created_at) - toMs(a.created_at))),
      ),
    ]).catch((e: unknown) => setError(errorText(e)));
  }, []);

  const loadDetail = useCallback(async (id: string) => {
    setDetails((old) => ({ ...old, [id]: { state: "loading" } }));
    try {
      const answer = await bridgeInvoke("get_session_detail", { sessionId: id });
      setDetails((old) => ({ ...old, [id]: { state: "done", turns: recordsOf(answer, "turns") } }));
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
    return q ? sessions.filter((s) => [str(s.user_message), str(s.intent)].some((f) => f.toLowerCase().includes(q))) : sessions;
  }, [sessions, query]);

  const shownEntries = entries.filter((e) => str(e.kind) === filter && (filter !== "pattern" || isPatternReview(e)));

  const removeEntry = async (id: string) => {
    try {
      await bridgeInvoke("delete_memory", { id });
      setEntries((old) => old.filter((e) => str(e.id) !== id));
      setOpenEntry(null);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const jump = (sessionId: string) => {
    if (!sessions.some((s) => str(s.session_id) === sessionId)) {
      setNotice(t("memory.sessionMissing"));
      return;
    }
    setTab("sessions");
    setOpenSession(sessionId);
    if (!details[sessionId]) void loadDetail(sessionId);
  };

  const total = num(overview?.total_entries);
  const embedded = num(overview?.embedded_count);
  const span = spanDays(num(overview?.oldest_ms), num(overview?.newest_ms));
  const distill = num(overview?.distill_count);
  const pattern = num(overview?.pattern_count);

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
              <strong>{dbSize(num(overview?.db_size_bytes))}</strong>
            </div>
            <div className="cap-stat" data-stat="success">
              <span>{t("memory.successRate")}</span>
              <strong>{num(overview?.success_rate)}%</strong>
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
              {span === null ? t("memory.noData") : `${span} ${t("memory.days")} (${monthDay(num(overview?.oldest_ms))} ~ ${monthDay(num(overview?.newest_ms))})`}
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
                    const id = str(s.session_id);
                    const detail = details[id];
                    return (
                      <li key={id} className="cap-card" data-session={id}>
                        <button className="cap-card-head plain" onClick={() => openOne(id)}>
                          <strong>{str(s.user_message) || str(s.intent)}</strong>
                          <span className="cap-spacer" />
                          <span className="cap-muted">{rel(toMs(s.timestamp))}</span>
                        </button>
                        <p className="cap-text cap-muted">{str(s.last_assistant_message)}</p>
                        <div className="cap-tags">
                          <span className="cap-tag">{t("memory.rounds", num(s.entry_count))}</span>
                          <span className="cap-tag">{t("memory.toolCalls", num(s.tool_call_count))}</span>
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
                                const kind = str(turn.kind);
                                if (kind === "distill" || kind === "snapshot" || kind === "pattern")
                                  return (
                                    <div key={i} className="cap-card">
                                      <span className="cap-badge">{t(`memory.card.${kind}`)}</span>
                                      <p className="cap-text">{str(turn.user_message)}</p>
                                    </div>
                                  );
                                return (
                                  <div key={i} className="cap-turn">
                                    <div>
                                      <span className="cap-muted">{userLabel}</span>
                                      <p className="cap-text">{str(turn.user_message)}</p>
                                    </div>
                                    <div>
                                      <span className="cap-muted">{assistantName}</span>
                                      <p className="cap-text">{str(turn.assistant_message) || t("memory.noReply")}</p>
                                    </div>
                                    <div className="cap-tags">
                                      {str(turn.goal_type) && <span className="cap-tag">{str(turn.goal_type)}</span>}
                                      {strList(turn.steps_summary).map((step) => (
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
                {str(openEntry.session_id) && (
                  <button className="cap-button" onClick={() => jump(str(openEntry.session_id))}>
                    {t("memory.jump")}
                  </button>
                )}
                <button className="cap-button danger" onClick={() => void removeEntry(str(openEntry.id))}>
                  {t("common.delete")}
                </button>
              </div>
              <p className="cap-text">{str(openEntry.summary) || str(openEntry.pattern) || str(openEntry.user_message)}</p>
              <div className="cap-tags">
                {strList(openEntry.tags).map((tag) => (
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
                <li key={str(e.id)} className="cap-card">
                  <button className="cap-card-head plain" onClick={() => setOpenEntry(e)}>
                    <span className="cap-text">{str(e.summary) || str(e.pattern) || str(e.user_message)}</span>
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
