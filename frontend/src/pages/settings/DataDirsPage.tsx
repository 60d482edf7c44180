// "数据目录": where the program keeps its files, read-only, with a way to open each folder that exists.
import { useEffect, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import type { OverlayProps } from "../../overlayTypes";
import "./settings.css";

interface DirRow {
  key: string;
  path: string;
  exists: boolean;
}

export function readDirs(answer: unknown): DirRow[] {
  if (!Array.isArray(answer)) return [];
  return answer.flatMap((raw) => {
    const r = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : null;
    if (!r || typeof r.key !== "string") return [];
    return [{ key: r.key, path: typeof r.path === "string" ? r.path : "", exists: r.exists === true }];
  });
}

export default function DataDirsPage({ embedded }: OverlayProps) {
  const t = useT();
  const [rows, setRows] = useState<DirRow[]>([]);
  const [error, setError] = useState("");
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});

  useEffect(() => {
    let live = true;
    bridgeInvoke("list_data_dirs")
      .then((a) => live && setRows(readDirs(a)))
      .catch(() => live && setError(t("dataDirs.listFailed")));
    return () => {
      live = false;
    };
  }, [t]);

  const openDir = async (row: DirRow) => {
    setRowErrors((old) => ({ ...old, [row.key]: "" }));
    try {
      await bridgeInvoke("open_path", { path: row.path });
    } catch (e) {
      setRowErrors((old) => ({ ...old, [row.key]: friendlyError(e) }));
    }
  };

  return (
    <div className={`settings-page data-dirs-page ${embedded ? "embedded" : ""}`} data-testid="data-dirs-page">
      {error && <div className="form-error">{error}</div>}
      {rows.map((row) => (
        <div className="settings-row data-dir" key={row.key} data-key={row.key}>
          <div className="data-dir-text">
            <div>
              <strong>{t(`dataDirs.${row.key}`)}</strong>{" "}
              <span className={row.exists ? "ok-note" : "muted"}>{row.exists ? t("dataDirs.exists") : t("dataDirs.missing")}</span>
            </div>
            <small className="muted">{t(`dataDirs.${row.key}.desc`)}</small>
            <code>{row.path || t("dataDirs.unresolved")}</code>
            {rowErrors[row.key] && <div className="form-error">{rowErrors[row.key]}</div>}
          </div>
          {row.exists && <button onClick={() => void openDir(row)}>{t("dataDirs.open")}</button>}
        </div>
      ))}
    </div>
  );
}
