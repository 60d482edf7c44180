// The help page: slash commands, shortcuts, where things are, the modes and how the program is built up.
import { useT } from "../lib/i18n";
import type { OverlayProps } from "../overlayTypes";
import { SLASH_COMMANDS } from "../lib/slash";

const MAC = typeof navigator !== "undefined" && /Mac/i.test(navigator.platform ?? "");
const CTRL = MAC ? "Cmd" : "Ctrl";

// Descriptions of their own where the composer's menu text says less than the help should.
const SLASH_HELP: Record<string, string> = { "/new": "help.new", "/reset": "help.reset" };

const KEYS: Array<[string, string]> = [
  ["Enter", "help.key.send"],
  [`Shift+Enter / ${CTRL}+Enter`, "help.key.newline"],
  [`${CTRL}+K`, "help.key.palette"],
  [`${CTRL}+L`, "help.key.focus"],
  [`${CTRL}+N`, "help.key.newChat"],
  [`${CTRL}+Shift+W`, "help.key.steps"],
  ["Esc", "help.key.escape"],
  [`${CTRL}+1 / ${CTRL}+2 / ${CTRL}+3`, "help.key.capture"],
];

export default function HelpPage({ embedded }: Pick<OverlayProps, "embedded">) {
  const t = useT();
  return (
    <div className="help-page" data-testid="help-page">
      {!embedded && <h3>{t("help.title")}</h3>}
      <section>
        <h4>{t("help.slashTitle")}</h4>
        <dl className="help-table">
          {SLASH_COMMANDS.map((c) => (
            <div key={c.label}>
              <dt>
                <code>{c.label}</code>
              </dt>
              <dd>{t(SLASH_HELP[c.label] ?? c.descKey)}</dd>
            </div>
          ))}
        </dl>
      </section>
      <section>
        <h4>{t("help.keysTitle")}</h4>
        <dl className="help-table">
          {KEYS.map(([keys, what]) => (
            <div key={what}>
              <dt>
                <kbd>{keys}</kbd>
              </dt>
              <dd>{t(what)}</dd>
            </div>
          ))}
        </dl>
        <p className="muted">{t("help.imeNote")}</p>
      </section>
      <section>
        <h4>{t("help.entriesTitle")}</h4>
        <ul>
          {["help.entry.settings", "help.entry.appearance", "help.entry.rail", "help.entry.palette"].map((k) => (
            <li key={k}>{t(k)}</li>
          ))}
        </ul>
      </section>
      <section>
        <h4>{t("help.modesTitle")}</h4>
        <ul>
          <li>{t("help.mode.leader")}</li>
          <li>{t("help.mode.workflow")}</li>
        </ul>
      </section>
      <section>
        <h4>{t("help.archTitle")}</h4>
        <p>{t("help.archIntro")}</p>
        <ul>
          {["help.arch.leader", "help.arch.exec", "help.arch.memory", "help.arch.workflow"].map((k) => (
            <li key={k}>{t(k)}</li>
          ))}
        </ul>
      </section>
      <section>
        <h4>{t("help.tipsTitle")}</h4>
        <ul>
          {["help.tip.reset", "help.tip.memories", "help.tip.skills", "help.tip.models", "help.tip.settings"].map((k) => (
            <li key={k}>{t(k)}</li>
          ))}
        </ul>
      </section>
    </div>
  );
}
