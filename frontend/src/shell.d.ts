// The interface the window shell injects into the top-level pages of its own origin.
export interface VelkorShell {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __VELKOR__?: VelkorShell;
  }
}
