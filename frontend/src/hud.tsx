import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { bridgeListen } from "./bridge";

interface HudMessage {
  text: string;
  phase: string;
}

function Hud() {
  const [message, setMessage] = useState<HudMessage>({ text: "", phase: "info" });
  const [hotkeys, setHotkeys] = useState<string[]>([]);

  useEffect(() => {
    const stops = [
      bridgeListen<HudMessage>("hud-update", (m) => setMessage(m)),
      bridgeListen<{ tool?: string }>("desktop-tool-hotkey", (p) => setHotkeys((old) => [...old, p.tool ?? ""])),
    ];
    return () => {
      for (const stop of stops) void stop.then((f) => f());
    };
  }, []);

  return (
    <div className="hud" data-phase={message.phase}>
      <span id="hud-text">{message.text}</span>
      <span id="hud-hotkeys" hidden>{hotkeys.join(",")}</span>
    </div>
  );
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Hud />
    </StrictMode>,
  );
}
