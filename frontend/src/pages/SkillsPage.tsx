// The skills page: the community skills installed, a search over them, installation from a folder (the head's
// button) or a git address (the address field's own button), and removal.
import { useCallback, useEffect, useRef, useState } from "react";
import { FolderOpen } from "lucide-react";
import { bridgeInvoke } from "../bridge";
import { useT } from "../lib/i18n";
import { errorText, filterSkills, type Skill } from "../lib/capability";
import "./capability.css";

export default function SkillsPage() {
  const t = useT();
  const [skills, setSkills] = useState<Skill[]>([]);
  const [query, setQuery] = useState("");
  const [gitUrl, setGitUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [error, setError] = useState("");
  // One install at a time: a second press while the folder chooser is open would open a second chooser.
  const installing = useRef(false);

  const load = useCallback(async () => {
    try {
      setSkills((await bridgeInvoke("skill_list")) ?? []);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  useEffect(() => void load(), [load]);

  const install = async (how: "git" | "folder") => {
    if (installing.current) return;
    const url = gitUrl.trim();
    if (how === "git" && !url) return;
    installing.current = true;
    setBusy(true);
    setError("");
    try {
      if (how === "git") {
        await bridgeInvoke("skill_install_git", { url });
        setGitUrl("");
      } else {
        const chosen = await bridgeInvoke("dialog_open", { directory: true, multiple: false, title: t("skill.pickFolder") }).catch(() => null);
        const path = Array.isArray(chosen) ? chosen[0] : chosen;
        if (typeof path !== "string" || !path) return;
        await bridgeInvoke("skill_install", { path });
      }
    } catch (e) {
      setError(t(how === "git" ? "skill.gitFailed" : "skill.installFailed") + errorText(e));
    } finally {
      installing.current = false;
      setBusy(false);
      await load();
    }
  };

  const remove = async (name: string) => {
    setConfirming(null);
    try {
      await bridgeInvoke("skill_remove", { name });
      setSkills((old) => old.filter((s) => s.name !== name));
    } catch (e) {
      setError(t("skill.removeFailed") + errorText(e));
    }
  };

  const community = skills.filter((s) => !s.builtin);
  const shown = filterSkills(skills, query);
  return (
    <div className="cap-page" data-page="skills">
      <header className="cap-head">
        <h2>{t("skill.title")}</h2>
        <span className="cap-counter" data-testid="skill-counter">
          {community.filter((s) => s.active).length}/{community.length}
        </span>
        <span className="cap-spacer" />
        <button
          className="cap-button primary"
          data-testid="skill-install-folder"
          title={t("skill.installFolderTitle")}
          disabled={busy}
          onClick={() => void install("folder")}
        >
          <FolderOpen size={14} /> {busy ? t("skill.installing") : t("skill.install")}
        </button>
      </header>
      <div className="cap-row">
        <input className="cap-input" placeholder={t("skill.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
      </div>
      <div className="cap-row">
        <input
          className="cap-input"
          data-testid="skill-git-url"
          placeholder="GitHub URL..."
          value={gitUrl}
          onChange={(e) => setGitUrl(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && !busy && void install("git")}
        />
        <button className="cap-button" data-testid="skill-install-git" disabled={busy || !gitUrl.trim()} onClick={() => void install("git")}>
          {busy ? t("skill.installing") : t("skill.installGit")}
        </button>
      </div>
      {error && (
        <div className="cap-error" role="alert">
          {error}
          <button className="link-button" onClick={() => setError("")}>
            ×
          </button>
        </div>
      )}
      {shown.length === 0 ? (
        query.trim() ? (
          <div className="cap-empty">
            <strong>{t("skill.noMatch")}</strong>
            <span>{t("skill.noMatchHint")}</span>
          </div>
        ) : (
          <div className="cap-empty">
            <strong>{t("skill.empty")}</strong>
            <span>{t("skill.emptyHint")}</span>
            <button className="cap-button primary" disabled={busy} onClick={() => void install("folder")}>
              {t("skill.installFirst")}
            </button>
          </div>
        )
      ) : (
        <ul className="cap-cards">
          {shown.map((s) => (
            <li key={s.name} className="cap-card" data-skill={s.name}>
              <div className="cap-card-head">
                <strong>{s.display_name || s.name}</strong>
                {s.version && <span className="cap-muted">v{s.version}</span>}
                <span className="cap-spacer" />
                {confirming === s.name ? (
                  <>
                    <span>{t("skill.confirm")}</span>
                    <button className="cap-button danger" onClick={() => void remove(s.name)}>
                      {t("skill.uninstall")}
                    </button>
                    <button className="cap-button" onClick={() => setConfirming(null)}>
                      {t("common.cancel")}
                    </button>
                  </>
                ) : (
                  <button className="cap-button" onClick={() => setConfirming(s.name)}>
                    {t("skill.uninstall")}
                  </button>
                )}
              </div>
              {s.description && <p className="cap-text">{s.description}</p>}
              <div className="cap-tags">
                {s.keywords.slice(0, 4).map((k) => (
                  <span key={k} className="cap-tag">
                    {k}
                  </span>
                ))}
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
