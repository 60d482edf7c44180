// "灵魂": whether messages show avatars, the user's and the assistant's avatar and name. The names are kept
// in the page and sent to the native side, which uses them in the prompts.
import { useEffect, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import { useT } from "../../lib/i18n";
import { readSetting, writeSetting } from "../../lib/storage";
import type { OverlayProps } from "../../overlayTypes";
import { Switch } from "./SecurityPage";
import "./settings.css";
import { Avatar } from "../../components/Avatar";

const SAVED_NOTE_MS = 2000;
const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "bmp"];


export default function SoulPage({ embedded }: OverlayProps) {
  const t = useT();
  const [showAvatar, setShowAvatar] = useState(() => readSetting("velkor_show_avatar") === "true");
  const [userAvatar, setUserAvatar] = useState(() => readSetting("velkor_user_avatar") ?? "");
  const [assistantAvatar, setAssistantAvatar] = useState(() => readSetting("velkor_velkor_avatar") ?? "");
  const [assistantName, setAssistantName] = useState(() => readSetting("velkor_rel_assistant") ?? "Velkor");
  const [userLabel, setUserLabel] = useState(() => readSetting("velkor_rel_user_label") ?? "");
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    if (!saved) return;
    const timer = window.setTimeout(() => setSaved(false), SAVED_NOTE_MS);
    return () => window.clearTimeout(timer);
  }, [saved]);

  const pick = async (key: "velkor_user_avatar" | "velkor_velkor_avatar", set: (v: string) => void) => {
    let chosen: unknown;
    try {
      chosen = await bridgeInvoke("dialog_open", { multiple: false, filters: [{ name: t("soul.images"), extensions: IMAGE_EXTENSIONS }] });
    } catch {
      return;
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path !== "string" || path === "") return;
    const stored = await bridgeInvoke("save_user_image", { sourcePath: path }).catch(() => null);
    if (typeof stored !== "string" || stored === "") {
      window.alert(t("soul.avatarFailed"));
      return;
    }
    writeSetting(key, stored);
    set(stored);
  };

  const clear = (key: "velkor_user_avatar" | "velkor_velkor_avatar", set: (v: string) => void) => {
    writeSetting(key, "");
    set("");
  };

  const save = async () => {
    writeSetting("velkor_rel_assistant", assistantName);
    writeSetting("velkor_rel_user_label", userLabel);
    // The names are the page's: a native side that cannot take them keeps the prompts as they were.
    await bridgeInvoke("set_relation", { relation: { assistantName, userLabel } }).catch(() => undefined);
    setSaved(true);
  };

  const row = (
    who: "user" | "assistant",
    avatar: string,
    setAvatar: (v: string) => void,
    name: string,
    setName: (v: string) => void,
    key: "velkor_user_avatar" | "velkor_velkor_avatar",
    placeholder: string,
  ) => (
    <div className="soul-row" data-who={who}>
      <button className="avatar-button" title={t("soul.chooseAvatar")} onClick={() => void pick(key, setAvatar)}>
        <Avatar path={avatar} fallback={name || placeholder} />
      </button>
      <label>
        {t("soul.name")}
        <input data-field={`${who}-name`} value={name} placeholder={placeholder} onChange={(e) => setName(e.target.value)} />
      </label>
      {avatar && <button onClick={() => clear(key, setAvatar)}>{t("soul.clear")}</button>}
    </div>
  );

  return (
    <div className={`settings-page soul-page ${embedded ? "embedded" : ""}`} data-testid="soul-page">
      {!embedded && <h2>{t("settings.entry.soul")}</h2>}
      <div className="settings-row">
        <span>{t("soul.showAvatar")}</span>
        <Switch
          on={showAvatar}
          label={t("soul.showAvatar")}
          testId="soul-show-avatar"
          onChange={(on) => {
            setShowAvatar(on);
            writeSetting("velkor_show_avatar", on ? "true" : "false");
          }}
        />
      </div>
      {row("user", userAvatar, setUserAvatar, userLabel, setUserLabel, "velkor_user_avatar", t("soul.userPlaceholder"))}
      {row("assistant", assistantAvatar, setAssistantAvatar, assistantName, setAssistantName, "velkor_velkor_avatar", "Velkor")}
      <div className="modal-buttons">
        {saved && <span className="ok-note">{t("common.saved")}</span>}
        <button className="primary" data-testid="soul-save" onClick={() => void save()}>
          {t("common.save")}
        </button>
      </div>
    </div>
  );
}
