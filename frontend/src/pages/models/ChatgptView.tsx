// The ChatGPT plan: its accounts, sign-in and sign-out, and the plan's models. Only the newest request's
// answer is shown.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import { announceModelsChanged } from "../../lib/models";
import type { PageData } from "./pageData";
import { useNotice } from "./notice";

interface Account {
  provider: string;
  accountId: string;
  label: string;
  loggedIn: boolean;
}

const USAGE_URL = "https://chatgpt.com/codex/settings/usage";

export default function ChatgptView({ data }: { data: PageData }) {
  const t = useT();
  const notify = useNotice();
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [chosen, setChosen] = useState("");
  const [models, setModels] = useState<string[]>([]);
  const request = useRef(0);

  /** `signedIn`: the account a sign-in just stored, which becomes the chosen one. */
  const loadAccounts = useCallback(async (signedIn?: string) => {
    const ask = ++request.current;
    try {
      const a = await bridgeInvoke("chatgpt_accounts");
      if (ask !== request.current) return;
      const list = (a ?? []).map((r) => ({ provider: r.provider, accountId: r.account_id, label: r.label || r.account_id, loggedIn: r.logged_in }));
      setAccounts(list);
      setChosen((c) => signedIn || c || list[0]?.accountId || "");
    } catch (e) {
      if (ask === request.current) notify(friendlyError(e, t("chatgpt.loadFailed")), "error");
    }
  }, [notify, t]);

  useEffect(() => {
    void loadAccounts();
    return () => void bridgeInvoke("chatgpt_cancel_login").catch(() => undefined);
  }, [loadAccounts]);

  // Asking for an account's models also writes them into the model configuration as its provider.
  const loadModels = useCallback((accountId: string) => {
    const ask = ++request.current;
    bridgeInvoke("chatgpt_models", { accountId })
      .then((a) => {
        if (ask !== request.current) return;
        setModels((a ?? []).map((m) => m.slug));
      })
      .catch(() => ask === request.current && setModels([]));
  }, []);

  useEffect(() => {
    if (chosen) loadModels(chosen);
  }, [chosen, loadModels]);

  const login = async () => {
    try {
      const signedIn = (await bridgeInvoke("chatgpt_login", chosen ? { accountId: chosen } : {}))?.account_id || chosen;
      await loadAccounts(signedIn);
      // The sign-in stores the account only: a sign-out removed its provider, which only the models bring back.
      if (signedIn && signedIn === chosen) loadModels(signedIn);
    } catch (e) {
      notify(friendlyError(e, t("chatgpt.loginFailed")), "error");
    }
  };
  const logout = async () => {
    try {
      const confirmed = await bridgeInvoke("chatgpt_logout", { accountId: chosen });
      notify(confirmed === true ? t("chatgpt.loggedOut") : t("chatgpt.revocationUnconfirmed"), confirmed === true ? "success" : "warning");
      await loadAccounts();
      setModels([]); // the sign-out took the account's models out of the configuration
    } catch (e) {
      notify(friendlyError(e, t("chatgpt.loginFailed")), "error");
    }
  };
  const account = accounts.find((a) => a.accountId === chosen);
  const choose = async (slug: string) => {
    if (!account) return;
    try {
      await bridgeInvoke("switch_model", { model: slug, provider: account.provider, mode: "default" });
      announceModelsChanged();
      notify(t("models.switched", slug), "success");
      await data.reload();
    } catch (e) {
      notify(friendlyError(e, t("models.useFailed")), "error");
    }
  };

  return (
    <div className="chatgpt-view" data-testid="chatgpt-view">
      <h2>ChatGPT</h2>
      <div className="field-row">
        <select value={chosen} onChange={(e) => setChosen(e.target.value)}>
          <option value="">{t("chatgpt.newAccount")}</option>
          {accounts.map((a) => (
            <option key={a.accountId} value={a.accountId}>
              {a.label}
              {a.loggedIn ? ` · ${t("models.oauth.signedIn")}` : ""}
            </option>
          ))}
        </select>
        <button className="primary" onClick={() => void login()}>
          Continue with ChatGPT
        </button>
        {account?.loggedIn && <button onClick={() => void logout()}>{t("models.oauth.signOut")}</button>}
        <button className="link-button" onClick={() =>
            void bridgeInvoke("open_external", { url: USAGE_URL }).catch((e: unknown) => console.warn("[chatgpt] the usage page did not open", e))
          }>
          {t("chatgpt.usage")}
        </button>
      </div>
      <div className="model-cards">
        {models.map((slug) => (
          <div key={slug} className="model-card" role="button" tabIndex={0} onClick={() => void choose(slug)}>
            <span className="model-id">{slug}</span>
            {account && (
              <button
                className="cap-chip"
                onClick={(e) => {
                  e.stopPropagation();
                  void bridgeInvoke("set_model_supports_vision", { provider: account.provider, model: slug, supportsVision: true }).then(() => data.reload(), () => undefined);
                }}
              >
                {t("models.chip.vision")}
              </button>
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
