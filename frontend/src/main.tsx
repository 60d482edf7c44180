import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { bridgeInvoke, bridgeListen } from "./bridge";
import "./main.css";

interface ReceivedEvent {
  name: string;
  payload: unknown;
}

// Events the main window shows while the conversation view is being built.
const WATCHED_EVENTS = ["velkor-event", "workflow-event", "desktop-tool-hotkey", "background_tasks_changed"];

function App() {
  const [version, setVersion] = useState<string>("");
  const [events, setEvents] = useState<ReceivedEvent[]>([]);

  useEffect(() => {
    const stops: Array<Promise<() => void>> = WATCHED_EVENTS.map((name) =>
      bridgeListen(name, (payload) => setEvents((old) => [...old.slice(-49), { name, payload }])),
    );
    void (async () => {
      try {
        const info = await bridgeInvoke<{ version?: string } | null>("get_app_version");
        setVersion(info?.version ?? "");
        await bridgeInvoke("splash_status_update", { text: "准备就绪", pct: 100 });
        await bridgeInvoke("finish_startup");
      } catch (error) {
        console.warn("[Startup]", error);
      }
    })();
    return () => {
      for (const stop of stops) void stop.then((f) => f());
    };
  }, []);

  return (
    <div className="app">
      <header
        className="titlebar"
        onMouseDown={(e) => {
          // The window has no system title bar: dragging the page's own moves it.
          if (e.button === 0 && !(e.target as HTMLElement).closest("button")) void bridgeInvoke("window_start_dragging");
        }}
        onDoubleClick={(e) => {
          if (!(e.target as HTMLElement).closest("button")) void bridgeInvoke("window_toggle_maximize");
        }}
      >
        <span className="title">Velkor</span>
        <span className="version" id="app-version">{version}</span>
        <div className="buttons">
          <button onClick={() => void bridgeInvoke("window_minimize")}>–</button>
          <button onClick={() => void bridgeInvoke("window_toggle_maximize")}>□</button>
          <button onClick={() => void bridgeInvoke("window_close")}>×</button>
        </div>
      </header>
      <main className="content">
        <h1>智慧协作伙伴</h1>
        <ul id="events">
          {events.map((e, i) => (
            <li key={i} data-event={e.name}>
              {e.name}: {JSON.stringify(e.payload)}
            </li>
          ))}
        </ul>
      </main>
    </div>
  );
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
