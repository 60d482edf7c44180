// What every page of the main window's overlay registry is given and how it is named: the page ids, the
// argument an opener hands over and the props a page receives. Pages import these from here, never from the
// registry, which loads the pages themselves.

export type OverlayId =
  | "memories"
  | "knowledge"
  | "skills"
  | "models"
  | "update"
  | "contributors"
  | "security"
  | "mobile"
  | "browser"
  | "soul"
  | "customAgents"
  | "externalAgents"
  | "mcp"
  | "github"
  | "help"
  | "snake"
  | "workflows"
  | "canvas"
  | "tools"
  | "settings"
  | "appearance"
  | "ocr"
  | "preview"
  | "pluginApp";

/** What an opener hands to the page: a workflow id for the canvas, a file path for the preview, a plugin id,
 * an initial view, a run to replay. */
export type OverlayArg = Readonly<{ workflowId?: string; path?: string; pluginId?: string; view?: string; runId?: string }>;

export interface OverlayProps {
  /** Closes this overlay. */
  onClose(): void;
  /** Opens another overlay (the shell decides what stays open). */
  open(id: OverlayId, arg?: OverlayArg): void;
  arg?: OverlayArg;
  /** True when the settings centre shows the page inside itself rather than in its own frame. */
  embedded?: boolean;
  /** The main window's notices (a toast, or the HUD while the window lacks the focus). */
  notify?(text: string, level: "info" | "success" | "warning" | "error"): void;
  /** Hides the page without closing it (the plugin app host), and whether it is hidden now. */
  minimize?(): void;
  minimized?: boolean;
}

export type OverlayFrame = "sm" | "md" | "lg" | "xl" | "auto" | "full" | "panel";
