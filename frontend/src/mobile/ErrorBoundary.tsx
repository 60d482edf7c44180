// A rendering error anywhere on the page: a card with a retry (a reload), the error kept for later.
import { Component, type ReactNode } from "react";
import { safeSet } from "./hosts";

export const LAST_ERROR_KEY = "velkor_mobile_last_error";

interface Props {
  title: string;
  description: string;
  retry: string;
  children: ReactNode;
}

export class ErrorBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    let store: Storage | null = null;
    try {
      store = window.localStorage;
    } catch {
      store = null;
    }
    safeSet(store, LAST_ERROR_KEY, error instanceof Error ? String(error.stack ?? error.message) : String(error));
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="m-boot">
        <div className="m-card" role="alert">
          <h2>{this.props.title}</h2>
          <p>{this.props.description}</p>
          <button type="button" className="m-primary" onClick={() => window.location.reload()}>
            {this.props.retry}
          </button>
        </div>
      </main>
    );
  }
}
