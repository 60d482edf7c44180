// The plugin-app commands, one function each, passing their arguments by the command's names.
import { bridgeInvoke } from "../bridge";
import type { PluginAppSummary } from "../generated/commands.gen";

export interface PluginEntry {
  id: string;
  name: string;
  version: string;
  icon: string;
  permissions: string[];
  enabled?: boolean;
  description?: string;
  /** A sample project of the program's own (the manifest's `sample`): the list marks it. */
  sample?: boolean;
}

export interface ChatTurn {
  role: string;
  content: string;
}

/** The installed plugin apps, each reduced to the fields the pages read; entries without an id are dropped. */
export function pluginEntries(list: readonly PluginAppSummary[] | null): PluginEntry[] {
  return (list ?? [])
    .filter((e) => e.id !== "")
    .map((e) => ({
      id: e.id,
      name: e.name,
      version: e.version,
      icon: e.icon ?? "",
      permissions: e.permissions,
      enabled: e.enabled,
      ...(e.description !== undefined ? { description: e.description } : {}),
      ...(e.sample ? { sample: true } : {}),
    }));
}

export const pluginApps = {
  install: (path: string) => bridgeInvoke("plugin_app_install", { path }),
  list: async () => pluginEntries(await bridgeInvoke("plugin_app_list")),
  uninstall: (id: string) => bridgeInvoke("plugin_app_uninstall", { id }),
  setEnabled: (id: string, enabled: boolean) => bridgeInvoke("plugin_app_set_enabled", { id, enabled }),
  pack: (id: string, destPath: string) => bridgeInvoke("plugin_app_pack", { id, destPath }),
  kvGet: (id: string, key: string) => bridgeInvoke("plugin_kv_get", { id, key }),
  kvSet: (id: string, key: string, value: unknown) => bridgeInvoke("plugin_kv_set", { id, key, value }),
  kvDelete: (id: string, key: string) => bridgeInvoke("plugin_kv_delete", { id, key }),
  kvKeys: (id: string) => bridgeInvoke("plugin_kv_keys", { id }),
  agentChat: (id: string, message: string, history?: ChatTurn[]) =>
    bridgeInvoke("plugin_agent_chat", history === undefined ? { id, message } : { id, message, history }),
  // A plugin sees only the workflows the user let it run.
  workflowList: (pluginId: string) => bridgeInvoke("plugin_workflow_list", { pluginId }),
  workflowRun: (pluginId: string, workflowId: string) => bridgeInvoke("plugin_workflow_run", { pluginId, workflowId }),
  exportSample: (sampleId: string, destDir: string) => bridgeInvoke("plugin_export_sample", { sampleId, destDir }),
  saveThemeSnapshot: (base: string, overrides: Record<string, string>) => bridgeInvoke("theme_snapshot_save", { base, overrides }),
};

export type PluginApps = typeof pluginApps;

/** The phone server's port, starting the server when it is not running; null when it cannot run. */
export async function pluginServerPort(): Promise<number | null> {
  let status = await bridgeInvoke("mobile_server_status").catch(() => null);
  if (status?.running !== true) status = await bridgeInvoke("mobile_server_ensure").catch(() => null);
  return status && status.port > 0 ? status.port : null;
}

export function pluginOrigin(port: number): string {
  return `http://127.0.0.1:${port}`;
}

// A manifest may separate the folders of a path (its icon's) with backslashes, as it may with slashes; the phone
// server refuses a backslash in a file's path, so the file is asked for by its folders.
export function pluginFileUrl(port: number, id: string, file = ""): string {
  const parts = file.replace(/\\/g, "/").split("/");
  return `${pluginOrigin(port)}/plugins/${encodeURIComponent(id)}/${parts.map(encodeURIComponent).join("/")}`;
}
