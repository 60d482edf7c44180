// The contributors page: the release rounds, newest first, with who contributed what.
import { useState } from "react";
import { useT } from "../lib/i18n";
import type { OverlayProps } from "../overlayTypes";
import { ROUNDS, avatarOrder } from "../lib/contributors";

const AVATAR = 32;

function Avatar({ user, index }: { user: string; index: number }) {
  const [failed, setFailed] = useState(false);
  const style = { width: AVATAR, height: AVATAR, marginLeft: index === 0 ? 0 : -AVATAR * 0.3 };
  return failed ? (
    <span className="avatar avatar-letter" style={style} title={user}>
      {user.charAt(0).toUpperCase()}
    </span>
  ) : (
    <img className="avatar" style={style} title={user} alt={user} src={`https://github.com/${user}.png?size=96`} onError={() => setFailed(true)} />
  );
}

export default function ContributorsPage({ embedded }: Pick<OverlayProps, "embedded">) {
  const t = useT();
  return (
    <div className="contributors-page" data-testid="contributors-page">
      {!embedded && <h3>{t("contributors.title")}</h3>}
      <div className="avatar-row">
        {avatarOrder(ROUNDS).map((user, i) => (
          <Avatar key={user} user={user} index={i} />
        ))}
      </div>
      {ROUNDS.map((round) => {
        const count = round.contributors.reduce((n, c) => n + c.contributions.length, 0);
        return (
          <section key={round.version} className="contributors-round">
            <h4>
              v{round.version} <span className="muted">{round.date ?? t("contributors.inProgress")}</span>{" "}
              <span className="muted">{t("contributors.count", count)}</span>
            </h4>
            {round.contributors.map((c) => (
              <div key={c.user}>
                <strong>{c.user}</strong>
                <ul>
                  {c.contributions.map((x, i) => (
                    <li key={i}>
                      <code>{x.pr !== undefined ? `#${x.pr}` : x.commit}</code> {t(x.summary)}
                    </li>
                  ))}
                </ul>
              </div>
            ))}
          </section>
        );
      })}
      <p className="muted">{t("contributors.note")}</p>
      <p className="muted">{t("contributors.contact")}</p>
    </div>
  );
}
