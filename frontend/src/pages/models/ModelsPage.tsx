// The models page ("模型"): the providers in a rail (built-in, custom instances, the local server, the
// decision services) and the selected one's keys, address and models; the toolbar opens the capability
// bindings, the execution sub-agent's model and the web-search source.
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ArrowLeft, Bot, Cpu, Globe, Image as ImageIcon, Plus, Trash2 } from "lucide-react";
import { bridgeInvoke } from "../../bridge";
import type { CurrentConfig } from "../../generated/commands.gen";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import { Loading } from "../../overlayFrame";
import type { OverlayProps } from "../../overlayTypes";
import { isChatgptId, isCustomId, railProviders, readModels, readProviders, type ModelRecord, type ProviderRecord } from "./logic";
import { NoticeContext, type Notice } from "./notice";
import type { PageData } from "./pageData";
import { ProviderView } from "./ProviderView";
import "./models.css";

const CustomProviderForm = lazy(() => import("./CustomProviderForm"));
const ChatgptView = lazy(() => import("./ChatgptView"));
const CapabilitiesView = lazy(() => import("./CapabilitiesView"));
const AgentsView = lazy(() => import("./AgentsView"));
const WebSearchView = lazy(() => import("./WebSearchView"));
const DecisionView = lazy(() => import("./DecisionView"));

const SUCCESS_MS = 2500;

export type View =
  | { kind: "provider"; id: string }
  | { kind: "create" }
  | { kind: "edit"; id: string }
  | { kind: "chatgpt" }
  | { kind: "capabilities" }
  | { kind: "agents" }
  | { kind: "search" }
  | { kind: "decision" };

export default function ModelsPage({ onClose, arg }: OverlayProps) {
  const t = useT();
  const [providers, setProviders] = useState<ProviderRecord[]>([]);
  const [models, setModels] = useState<ModelRecord[]>([]);
  const [config, setConfig] = useState<CurrentConfig | null>(null);
  const [loading, setLoading] = useState(true);
  const [view, setView] = useState<View | null>(arg?.view === "dravik" ? { kind: "decision" } : null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const refreshed = useRef(new Set<string>());

  const notify = useCallback((text: string, level: Notice["level"] = "info") => setNotice({ text, level, at: Date.now() }), []);
  useEffect(() => {
    if (!notice || notice.level !== "success") return;
    const timer = window.setTimeout(() => setNotice((n) => (n === notice ? null : n)), SUCCESS_MS);
    return () => window.clearTimeout(timer);
  }, [notice]);

  const reload = useCallback(async () => {
    try {
      const [p, c, m] = await Promise.all([bridgeInvoke("get_supported_providers"), bridgeInvoke("get_current_config"), bridgeInvoke("list_models")]);
      setProviders(readProviders(p));
      setConfig(c);
      setModels(readModels(m));
    } catch (e) {
      notify(friendlyError(e, t("models.pageLoadFailed")), "error");
    } finally {
      setLoading(false);
    }
  }, [notify, t]);

  useEffect(() => void reload(), [reload]);

  const configured = useMemo(
    () => new Set(config?.configured_providers ?? []),
    [config],
  );
  const rail = useMemo(() => railProviders(providers, configured), [providers, configured]);

  // The first built-in provider, or the current one, when nothing is chosen yet.
  useEffect(() => {
    if (view || loading) return;
    const current = config?.provider ?? "";
    const first = providers.find((p) => p.id === current) ?? rail.builtin[0];
    if (first) setView(isChatgptId(first.id) ? { kind: "chatgpt" } : { kind: "provider", id: first.id });
  }, [view, loading, config, providers, rail]);

  const remove = async (p: ProviderRecord) => {
    if (!window.confirm(t("models.removeConfirm", p.name))) return;
    try {
      await bridgeInvoke("remove_custom_provider", { name: p.id });
      notify(t("models.removed"), "success");
      setView(null);
      await reload();
    } catch (e) {
      notify(friendlyError(e, t("models.removeFailed")), "error");
    }
  };

  const data: PageData = { providers, models, config, loading, reload, refreshed: refreshed.current };
  const selectedId = view && (view.kind === "provider" || view.kind === "edit") ? view.id : "";
  const railButton = (p: ProviderRecord, extra?: React.ReactNode) => (
    <div key={p.id} className={`rail-item ${selectedId === p.id ? "active" : ""}`}>
      <button data-provider={p.id} onClick={() => setView({ kind: "provider", id: p.id })}>
        {isCustomId(p.id) && <span className={`key-dot ${configured.has(p.id) ? "lit" : ""}`} />}
        <span>{p.name}</span>
      </button>
      {extra}
    </div>
  );

  let body;
  if (!view) body = <Loading />;
  else if (view.kind === "provider") {
    const p = providers.find((x) => x.id === view.id);
    body = p ? (
      <ProviderView
        key={p.id}
        provider={p}
        data={data}
        hasKey={configured.has(p.id)}
        onEdit={() => setView({ kind: "edit", id: p.id })}
      />
    ) : (
      <Loading />
    );
  } else if (view.kind === "create" || view.kind === "edit") {
    const editing = view.kind === "edit" ? providers.find((x) => x.id === view.id) ?? null : null;
    body = (
      <CustomProviderForm
        key={view.kind === "edit" ? view.id : "create"}
        editing={editing}
        taken={new Set(providers.map((p) => p.id))}
        onDone={async (id) => {
          await reload();
          setView({ kind: "provider", id });
        }}
      />
    );
  } else if (view.kind === "chatgpt") body = <ChatgptView data={data} />;
  else if (view.kind === "capabilities") body = <CapabilitiesView data={data} />;
  else if (view.kind === "agents") body = <AgentsView data={data} />;
  else if (view.kind === "search") body = <WebSearchView data={data} />;
  else body = <DecisionView />;

  return (
    <NoticeContext.Provider value={notify}>
      <div className="models-page" data-testid="models-page">
        <div className="models-bar">
          <button className="models-back" data-testid="models-close" onClick={onClose}>
            <ArrowLeft size={14} /> {t("models.back")}
          </button>
          <strong>{t("models.pageTitle")}</strong>
          <div className="models-toolbar">
            <button data-view="capabilities" className={view?.kind === "capabilities" ? "active" : ""} onClick={() => setView({ kind: "capabilities" })}>
              <ImageIcon size={14} /> {t("models.view.capabilities")}
            </button>
            <button data-view="agents" className={view?.kind === "agents" ? "active" : ""} onClick={() => setView({ kind: "agents" })}>
              <Bot size={14} /> {t("models.view.agents")}
            </button>
            <button data-view="search" className={view?.kind === "search" ? "active" : ""} onClick={() => setView({ kind: "search" })}>
              <Globe size={14} /> {t("models.view.search")}
            </button>
          </div>
        </div>
        <div className="models-main">
          <nav className="models-rail">
            <div className="rail-title">{t("models.rail.providers")}</div>
            {/* The ChatGPT plan takes its place among the built-in providers by name. */}
            {[...rail.builtin, null]
              .sort((a, b) => (a ? a.name : "ChatGPT").localeCompare(b ? b.name : "ChatGPT"))
              .map((p) =>
                p ? (
                  railButton(p)
                ) : (
                  <div key="chatgpt" className={`rail-item ${view?.kind === "chatgpt" ? "active" : ""}`}>
                    <button data-provider="chatgpt" onClick={() => setView({ kind: "chatgpt" })}>
                      ChatGPT
                    </button>
                  </div>
                ),
              )}
            <div className="rail-title">{t("models.rail.custom")}</div>
            <div className={`rail-item ${view?.kind === "create" ? "active" : ""}`}>
              <button data-testid="custom-create" onClick={() => setView({ kind: "create" })}>
                <Plus size={12} /> {t("models.rail.create")}
              </button>
            </div>
            {rail.custom.map((p) =>
              railButton(
                p,
                <button className="rail-delete" aria-label={t("common.delete")} onClick={() => void remove(p)}>
                  <Trash2 size={12} />
                </button>,
              ),
            )}
            <div className="rail-title">{t("models.rail.local")}</div>
            {rail.local && railButton(rail.local)}
            <small className="muted rail-hint">{t("models.rail.localHint")}</small>
            <div className="rail-title">{t("models.rail.automation")}</div>
            <div className={`rail-item ${view?.kind === "decision" ? "active" : ""}`}>
              <button data-view="decision" onClick={() => setView({ kind: "decision" })}>
                <Cpu size={12} /> {t("models.rail.decision")}
              </button>
            </div>
          </nav>
          <section className="models-content">
            <Suspense fallback={<Loading />}>{body}</Suspense>
          </section>
        </div>
        {notice && (
          <div className={`models-toast toast-${notice.level}`} data-testid="models-toast" data-level={notice.level} onClick={() => setNotice(null)}>
            {notice.text}
          </div>
        )}
      </div>
    </NoticeContext.Provider>
  );
}
