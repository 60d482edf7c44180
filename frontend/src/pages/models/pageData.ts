// What the models page hands each of its views: the providers and models it read, the configuration and a
// way to read them again. In a module of its own so the views and the page import it without importing
// each other.
import type { CurrentConfig } from "../../generated/commands.gen";
import type { ModelRecord, ProviderRecord } from "./logic";

export interface PageData {
  providers: ProviderRecord[];
  models: ModelRecord[];
  config: CurrentConfig | null;
  loading: boolean;
  reload(): Promise<void>;
  /** The providers whose list was refreshed quietly while the page is open (once each). */
  refreshed: Set<string>;
}
