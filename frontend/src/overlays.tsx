// The overlay registry of the main window: every page the window opens besides the conversation, the frame it
// is shown in and the module that draws it. Modules load on first open; an entry without a module yet opens a
// "not available yet" notice instead of a page.
import { Suspense, lazy, type ComponentType, type LazyExoticComponent } from "react";
import { X } from "lucide-react";
import { useT } from "./lib/i18n";
import { Loading, setPageSource } from "./overlayFrame";
import type { OverlayFrame, OverlayId, OverlayProps } from "./overlayTypes";

type PageModule = { default: ComponentType<OverlayProps> };

export interface OverlayEntry {
  frame: OverlayFrame;
  // A full-window page without an Escape of its own, which Escape closes as it closes a framed page.
  escapeCloses?: boolean;
  load: null | (() => Promise<PageModule>);
}

export const OVERLAYS: Record<OverlayId, OverlayEntry> = {
  memories: { frame: "lg", load: () => import("./pages/MemoriesPage") },
  knowledge: { frame: "lg", load: () => import("./pages/KnowledgePage") },
  skills: { frame: "lg", load: () => import("./pages/SkillsPage") },
  models: { frame: "full", load: () => import("./pages/models/ModelsPage") },
  update: { frame: "sm", load: () => import("./pages/UpdatePage") },
  contributors: { frame: "md", load: () => import("./pages/ContributorsPage") },
  security: { frame: "sm", load: () => import("./pages/settings/SecurityPage") },
  mobile: { frame: "sm", load: () => import("./pages/MobilePage") },
  browser: { frame: "sm", load: () => import("./pages/BrowserPage") },
  soul: { frame: "auto", load: () => import("./pages/settings/SoulPage") },
  customAgents: { frame: "xl", load: () => import("./pages/CustomAgentsPage") },
  externalAgents: { frame: "lg", load: () => import("./pages/ExternalAgentsPage") },
  mcp: { frame: "lg", load: () => import("./pages/McpPage") },
  github: { frame: "md", load: () => import("./pages/PluginsPage") },
  help: { frame: "md", load: () => import("./pages/HelpPage") },
  snake: { frame: "lg", load: () => import("./pages/SnakeGame") },
  workflows: { frame: "lg", load: () => import("./pages/WorkflowPage") },
  canvas: { frame: "full", load: () => import("./pages/canvas/CanvasWorkbenchPage") },
  tools: { frame: "full", escapeCloses: true, load: () => import("./pages/ToolsPage") },
  settings: { frame: "full", load: () => import("./pages/settings/SettingsCenter") },
  appearance: { frame: "panel", load: () => import("./pages/AppearancePanel") },
  ocr: { frame: "auto", load: () => import("./pages/DictOcrDialog") },
  preview: { frame: "full", load: () => import("./pages/FilePreview") },
  pluginApp: { frame: "full", load: () => import("./pages/AppShellPage") },
};

export function isBuilt(id: OverlayId): boolean {
  return OVERLAYS[id].load !== null;
}

// One lazy component per module, made once, so reopening a page does not load it again.
const pages = new Map<OverlayId, LazyExoticComponent<ComponentType<OverlayProps>>>();

function pageOf(id: OverlayId): LazyExoticComponent<ComponentType<OverlayProps>> | null {
  const load = OVERLAYS[id].load;
  if (!load) return null;
  let page = pages.get(id);
  if (!page) {
    page = lazy(load);
    pages.set(id, page);
  }
  return page;
}

setPageSource(pageOf);

/** Starts loading a page's module ahead of its first open (the canvas is fetched when the page is idle). */
export function prefetch(id: OverlayId): void {
  void OVERLAYS[id].load?.().catch(() => undefined);
}

/** One open overlay in its frame. */
export function OverlayView({ id, props }: { id: OverlayId; props: Omit<OverlayProps, "embedded"> }) {
  const t = useT();
  const Page = pageOf(id);
  const frame = OVERLAYS[id].frame;
  if (!Page) return null;
  const body = (
    <Suspense fallback={<Loading />}>
      <Page {...props} />
    </Suspense>
  );
  if (frame === "full")
    return (
      <div className={`overlay-full overlay-${id}`} data-overlay={id}>
        {body}
      </div>
    );
  if (frame === "panel")
    return (
      <div className={`overlay-panel overlay-${id}`} data-overlay={id}>
        {body}
      </div>
    );
  return (
    <div className="modal-backdrop overlay-backdrop" data-overlay={id} onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className={`modal overlay-frame frame-${frame}`} role="dialog" aria-modal="true">
        <button className="modal-close" aria-label={t("common.close")} onClick={props.onClose}>
          <X size={16} />
        </button>
        <div className="overlay-body">{body}</div>
      </div>
    </div>
  );
}
