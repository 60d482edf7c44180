// "权限与安全": the three tool-permission switches, and the platform's system permissions where the
// platform has them (never on Linux, whose report says unsupported).
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import type { PlatformPermissionItem, PlatformPermissionReport } from "../../generated/commands.gen";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import type { OverlayProps } from "../../overlayTypes";
import { DEFAULT_PERMISSIONS, permissionArgs, readPermissions, type ToolPermissions } from "./logic";
import "./settings.css";

const SWITCHES: ReadonlyArray<keyof ToolPermissions> = ["file_access", "web_search", "system_automation"];

export function Switch({
  on,
  onChange,
  testId,
  label,
  disabled,
}: {
  on: boolean;
  onChange(next: boolean): void;
  testId?: string;
  label: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={`switch ${on ? "on" : ""}`}
      data-testid={testId}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span className="knob" />
    </button>
  );
}

type PermissionItem = Pick<PlatformPermissionItem, "id" | "status">;

function readReport(answer: PlatformPermissionReport | null): { supported: boolean; items: PermissionItem[] } {
  return { supported: answer?.platformSupported === true, items: answer?.permissions ?? [] };
}

const STATUS_KEY: Record<string, string> = {
  granted: "macosPermission.granted",
  missing: "macosPermission.missing",
  on_demand: "macosPermission.onDemand",
  unsupported: "macosPermission.unsupported",
};

function SystemPermissions() {
  const t = useT();
  const [report, setReport] = useState<{ supported: boolean; items: PermissionItem[] }>({ supported: false, items: [] });
  const [error, setError] = useState("");
  const check = useCallback(() => {
    bridgeInvoke("get_macos_permission_status")
      .then((a) => setReport(readReport(a)))
      .catch(() => setReport({ supported: false, items: [] }));
  }, []);
  useEffect(() => {
    check();
    const onVisible = () => document.visibilityState === "visible" && check();
    window.addEventListener("focus", check);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", check);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [check]);
  if (!report.supported) return null;
  const act = async (item: PermissionItem) => {
    setError("");
    try {
      if (item.status === "on_demand") await bridgeInvoke("open_macos_permission_settings", { id: item.id });
      else await bridgeInvoke("request_macos_permission", { id: item.id });
    } catch (e) {
      setError(friendlyError(e));
    }
    check();
  };
  return (
    <section className="settings-section" data-testid="macos-permissions">
      <h3>{t("macosPermission.title")}</h3>
      {report.items.map((item) => (
        <div className="settings-row" key={item.id}>
          <span>{t(`macosPermission.${item.id}`)}</span>
          <span className="muted">{t(STATUS_KEY[item.status] ?? "macosPermission.unsupported")}</span>
          {item.status !== "granted" && item.status !== "unsupported" && (
            <button onClick={() => void act(item)}>
              {item.status === "on_demand" ? t("macosPermission.openSettings") : t("macosPermission.request")}
            </button>
          )}
        </div>
      ))}
      <button onClick={check}>{t("macosPermission.recheck")}</button>
      {error && <div className="form-error">{error}</div>}
    </section>
  );
}

export default function SecurityPage({ embedded }: OverlayProps) {
  const t = useT();
  const [flags, setFlags] = useState<ToolPermissions>(DEFAULT_PERMISSIONS);
  // The switches wait for the stored flags. Each save carries all three, so a switch turned before they were
  // read stored the defaults of the other two over what was on disk, and the read, answering after it, put
  // the stored set back on the switches over the change (seen on a loaded machine, where the read is slow).
  const [read, setRead] = useState<"loading" | "ready" | "failed">("loading");
  const [error, setError] = useState("");
  const latest = useRef(flags);
  latest.current = flags;

  useEffect(() => {
    let live = true;
    bridgeInvoke("get_tool_permissions")
      .then((a) => {
        if (!live) return;
        const stored = readPermissions(a);
        latest.current = stored;
        setFlags(stored);
        setRead("ready");
      })
      .catch((e) => {
        if (!live) return;
        setRead("failed");
        setError(friendlyError(e, t("security.readFailed")));
      });
    return () => {
      live = false;
    };
    // Read once, when the page opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Each save is sent once the one before it was answered: the native side answers commands on a pool, where
  // two saves sent at once may be stored in either order and leave the older set of three on disk.
  const saves = useRef<Promise<void>>(Promise.resolve());

  const toggle = (key: keyof ToolPermissions, on: boolean) => {
    const before = latest.current;
    const next = { ...before, [key]: on };
    latest.current = next;
    setFlags(next);
    setError("");
    const save = saves.current.then(async () => {
      try {
        await bridgeInvoke("set_tool_permissions", permissionArgs(next));
        window.dispatchEvent(new CustomEvent("velkor:tool-permissions-changed", { detail: { ...next } }));
      } catch (e) {
        // The switch goes back: the stored flags did not change.
        setFlags((now) => (now[key] === on ? { ...now, [key]: before[key] } : now));
        setError(friendlyError(e, t("security.saveFailed")));
      }
    });
    saves.current = save;
    return save;
  };

  return (
    <div className={`settings-page security-page ${embedded ? "embedded" : ""}`} data-testid="security-page">
      {!embedded && <h2>{t("settings.entry.security")}</h2>}
      <section className="settings-section" data-testid="tool-permissions" data-state={read}>
        <h3>{t("security.toolPermissions")}</h3>
        {SWITCHES.map((key) => (
          <div className="settings-row" key={key}>
            <div>
              <div>{t(`security.${key}`)}</div>
              <small className="muted">{t(`security.${key}.desc`)}</small>
            </div>
            <Switch
              on={flags[key]}
              label={t(`security.${key}`)}
              testId={`perm-${key}`}
              disabled={read !== "ready"}
              onChange={(on) => void toggle(key, on)}
            />
          </div>
        ))}
        {error && <div className="form-error">{error}</div>}
      </section>
      <SystemPermissions />
    </div>
  );
}
