// What a page shows while its module loads, and a page as the settings centre embeds it. The registry hands
// its page source here when it loads (`setPageSource`), so a page that embeds others needs no import of the
// registry, which in turn loads that page.
import { Suspense, type ComponentType, type LazyExoticComponent } from "react";
import { useT } from "./lib/i18n";
import type { OverlayId, OverlayProps } from "./overlayTypes";

type PageSource = (id: OverlayId) => LazyExoticComponent<ComponentType<OverlayProps>> | null;

let pageSource: PageSource = () => null;

export function setPageSource(source: PageSource): void {
  pageSource = source;
}

export function Loading() {
  const t = useT();
  return (
    <div className="overlay-loading" data-testid="overlay-loading">
      {t("common.loading")}
    </div>
  );
}

/** A page as the settings centre embeds it: no frame of its own, the loading text while its module loads or when it
 * has none yet. */
export function EmbeddedPage({ id, props }: { id: OverlayId; props: Omit<OverlayProps, "embedded"> }) {
  const Page = pageSource(id);
  if (!Page) return <Loading />;
  return (
    <Suspense fallback={<Loading />}>
      <Page {...props} embedded />
    </Suspense>
  );
}
