// The snake game: the rules of lib/snake on a 480 px canvas, one step per tick.
import { useCallback, useEffect, useRef, useState } from "react";
import { useT } from "../lib/i18n";
import { GRID, newGame, steer, step, tickMs, togglePause, level, type Direction, type SnakeState } from "../lib/snake";

const CELL = 24;

const KEYS: Record<string, Direction> = {
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  w: "up",
  s: "down",
  a: "left",
  d: "right",
};

function draw(canvas: HTMLCanvasElement, state: SnakeState): void {
  const g = canvas.getContext("2d");
  if (!g) return;
  const styles = getComputedStyle(canvas);
  g.fillStyle = styles.getPropertyValue("--panel").trim() || "#1e1e1e";
  g.fillRect(0, 0, canvas.width, canvas.height);
  if (state.food) {
    g.fillStyle = "#e5484d";
    g.fillRect(state.food[0] * CELL + 3, state.food[1] * CELL + 3, CELL - 6, CELL - 6);
  }
  const accent = styles.getPropertyValue("--accent").trim() || "#3b82f6";
  state.snake.forEach(([x, y], i) => {
    g.fillStyle = i === 0 ? accent : "#46a758";
    g.fillRect(x * CELL + 1, y * CELL + 1, CELL - 2, CELL - 2);
  });
}

export default function SnakeGame() {
  const t = useT();
  const [state, setState] = useState<SnakeState>(() => newGame(Math.random));
  const canvas = useRef<HTMLCanvasElement>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => box.current?.focus(), []);
  useEffect(() => {
    if (canvas.current) draw(canvas.current, state);
  }, [state]);
  useEffect(() => {
    if (state.phase !== "running") return;
    const timer = window.setInterval(() => setState((s) => step(s, Math.random)), tickMs(state.score));
    return () => window.clearInterval(timer);
  }, [state.phase, state.score]);

  const onKey = useCallback((e: React.KeyboardEvent) => {
    const d = KEYS[e.key.length === 1 ? e.key.toLowerCase() : e.key];
    if (d) {
      e.preventDefault();
      setState((s) => steer(s, d));
    } else if (e.key === " ") {
      e.preventDefault();
      setState((s) => togglePause(s));
    } else if (e.key === "Enter") {
      e.preventDefault();
      setState((s) => (s.phase === "running" ? s : { ...newGame(Math.random), phase: "running" }));
    }
  }, []);

  return (
    <div className="snake-game" data-testid="snake-game" data-phase={state.phase} tabIndex={0} ref={box} onKeyDown={onKey}>
      <h3>{t("snake.title")}</h3>
      <div className="snake-figures">
        <span data-testid="snake-score">
          {t("snake.score")}
          {state.score}
        </span>
        <span>
          {t("snake.level")}
          {level(state.score)}
        </span>
      </div>
      <div className="snake-board">
        <canvas ref={canvas} width={GRID * CELL} height={GRID * CELL} />
        {state.phase !== "running" && (
          <div className="snake-screen">
            {state.phase === "idle" && (
              <>
                <strong>{t("snake.title")}</strong>
                <span>{t("snake.controls")}</span>
                <span>{t("snake.start")}</span>
              </>
            )}
            {state.phase === "paused" && (
              <>
                <strong>{t("snake.paused")}</strong>
                <span>{t("snake.resume")}</span>
                <span>{t("snake.restart")}</span>
              </>
            )}
            {(state.phase === "over" || state.phase === "won") && (
              <>
                <strong>{t(state.phase === "over" ? "snake.over" : "snake.won")}</strong>
                <span>
                  {t("snake.final")}
                  {state.score}
                </span>
                <span>{t("snake.restart")}</span>
              </>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
