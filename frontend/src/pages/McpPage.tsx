// The MCP page (read-only): the configured servers, and each server's tools listed once when it is opened.
import { useEffect, useState } from "react";
import { bridgeInvoke } from "../bridge";
import type { McpServerEntry } from "../generated/commands.gen";
import { useT } from "../lib/i18n";
import { errorText, isRec, recordsOf, str } from "../lib/capability";
import "./capability.css";

type Tools = { state: "loading" } | { state: "error"; text: string } | { state: "done"; tools: { name: string; description: string }[] };

export default function McpPage() {
  const t = useT();
  const [servers, setServers] = useState<McpServerEntry[] | null>(null);
  const [error, setError] = useState("");
  const [open, setOpen] = useState<string | null>(null);
  const [tools, setTools] = useState<Record<string, Tools>>({});
  // The files to edit, named in full from the folders the program really reads (relative when unknown).
  const [files, setFiles] = useState({ shared: "plugin/mcp/servers.yaml", local: "mcp/servers.local.yaml" });

  useEffect(() => {
    bridgeInvoke("list_mcp_servers")
      .then((answer) =>
        setServers(answer?.servers ?? []),
      )
      .catch((e: unknown) => {
        setServers([]);
        setError(errorText(e));
      });
    bridgeInvoke("list_data_dirs")
      .then((dirs) => {
        const at = (key: string) => (dirs ?? []).find((d) => d.key === key)?.path ?? "";
        // The shared list is read from `mcp` in the plugin root, where the bundled list is seeded.
        const plugin = at("plugin").replace(/\/+$/, "");
        const runtime = at("runtime");
        setFiles((old) => ({
          shared: plugin ? `${plugin}/mcp/servers.yaml` : old.shared,
          local: runtime ? `${runtime}/mcp/servers.local.yaml` : old.local,
        }));
      })
      .catch(() => undefined);
  }, []);

  const loadTools = async (key: string) => {
    setTools((old) => ({ ...old, [key]: { state: "loading" } }));
    try {
      const answer = await bridgeInvoke("list_mcp_tools", { server: key });
      // The server's own reply: its result holds the tools, its error says why there are none.
      if (isRec(answer) && isRec(answer.error)) throw new Error(str(answer.error.message) || JSON.stringify(answer.error));
      const body = isRec(answer) && isRec(answer.result) ? answer.result : answer;
      const list = recordsOf(body, "tools").map((r) => ({ name: str(r.name), description: str(r.description) }));
      setTools((old) => ({ ...old, [key]: { state: "done", tools: list } }));
    } catch (e) {
      setTools((old) => ({ ...old, [key]: { state: "error", text: errorText(e) } }));
    }
  };

  const toggle = (key: string) => {
    const next = open === key ? null : key;
    setOpen(next);
    if (next && !tools[next]) void loadTools(next);
  };

  return (
    <div className="cap-page" data-page="mcp">
      <header className="cap-head">
        <h2>{t("mcp.title")}</h2>
      </header>
      {error && <div className="cap-error">{error}</div>}
      {servers === null ? (
        <div className="cap-empty">{t("common.loading")}</div>
      ) : servers.length === 0 ? (
        <div className="cap-empty">
          <strong>{t("mcp.empty")}</strong>
          <span>{t("mcp.emptyHint")}</span>
          <code data-file="shared">{files.shared}</code>
          <span>{t("mcp.shared")}</span>
          <code data-file="local">{files.local}</code>
          <span>{t("mcp.local")}</span>
        </div>
      ) : (
        <ul className="cap-cards">
          {servers.map((s) => {
            const listed = tools[s.key];
            return (
              <li key={s.key} className="cap-card" data-server={s.key}>
                <button className="cap-card-head plain" onClick={() => toggle(s.key)} aria-expanded={open === s.key}>
                  <strong>{s.key}</strong>
                  <span className="cap-badge">{s.auto_start ? t("mcp.autoStart") : t("mcp.onDemand")}</span>
                  <span className="cap-spacer" />
                  <span className="cap-muted">
                    {t("mcp.timeout")}: {s.timeout_ms}ms
                  </span>
                </button>
                <code className="cap-code">{[s.command, ...s.args].join(" ")}</code>
                {open === s.key && listed && (
                  <div className="cap-sub" data-testid="mcp-tools">
                    {listed.state === "loading" && <span className="cap-muted">{t("common.loading")}</span>}
                    {listed.state === "error" && (
                      <div className="cap-error">
                        <span>{listed.text}</span>
                        <button className="cap-button" onClick={() => void loadTools(s.key)}>
                          {t("mcp.retry")}
                        </button>
                      </div>
                    )}
                    {listed.state === "done" &&
                      (listed.tools.length === 0 ? (
                        <span className="cap-muted">{t("mcp.noTools")}</span>
                      ) : (
                        <ul className="cap-list">
                          {listed.tools.map((tool) => (
                            <li key={tool.name} data-tool={tool.name}>
                              <code>{tool.name}</code> <span className="cap-muted">{tool.description}</span>
                            </li>
                          ))}
                        </ul>
                      ))}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {servers !== null && servers.length > 0 && (
        <div className="cap-files" data-testid="mcp-files">
          <span>{t("mcp.filesHint")}</span>
          <code data-file="shared">{files.shared}</code>
          <span>{t("mcp.shared")}</span>
          <code data-file="local">{files.local}</code>
          <span>{t("mcp.local")}</span>
        </div>
      )}
    </div>
  );
}
