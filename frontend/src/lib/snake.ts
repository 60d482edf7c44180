// The snake game's rules, apart from its drawing: a 20 × 20 grid, one step per tick.

export const GRID = 20;

export type Direction = "up" | "down" | "left" | "right";
export type Cell = readonly [number, number];
export type Phase = "idle" | "running" | "paused" | "over" | "won";

export interface SnakeState {
  snake: Cell[]; // head first
  direction: Direction;
  // The direction the next step takes: a key sets it, the step makes it current.
  next: Direction;
  food: Cell | null;
  score: number;
  phase: Phase;
}

const DELTA: Record<Direction, Cell> = { up: [0, -1], down: [0, 1], left: [-1, 0], right: [1, 0] };
const OPPOSITE: Record<Direction, Direction> = { up: "down", down: "up", left: "right", right: "left" };

export function level(score: number): number {
  return Math.floor(score / 50) + 1;
}

export function tickMs(score: number): number {
  return Math.max(50, 180 - (level(score) - 1) * 12);
}

function same(a: Cell, b: Cell): boolean {
  return a[0] === b[0] && a[1] === b[1];
}

/** A random free cell, or null when the snake fills the grid. `random` gives [0, 1). */
export function placeFood(snake: readonly Cell[], random: () => number): Cell | null {
  const taken = new Set(snake.map(([x, y]) => y * GRID + x));
  const free: number[] = [];
  for (let i = 0; i < GRID * GRID; i++) if (!taken.has(i)) free.push(i);
  if (free.length === 0) return null;
  const index = free[Math.min(free.length - 1, Math.floor(random() * free.length))] ?? 0;
  return [index % GRID, Math.floor(index / GRID)];
}

export function newGame(random: () => number): SnakeState {
  const snake: Cell[] = [
    [10, 10],
    [9, 10],
    [8, 10],
  ];
  return { snake, direction: "right", next: "right", food: placeFood(snake, random), score: 0, phase: "idle" };
}

/** A direction key: a reversal of the current direction is ignored; an idle game starts. */
export function steer(state: SnakeState, d: Direction): SnakeState {
  if (state.phase === "over" || state.phase === "won" || state.phase === "paused") return state;
  if (d === OPPOSITE[state.direction]) return state.phase === "idle" ? { ...state, phase: "running" } : state;
  return { ...state, next: d, phase: state.phase === "idle" ? "running" : state.phase };
}

export function togglePause(state: SnakeState): SnakeState {
  if (state.phase === "running") return { ...state, phase: "paused" };
  if (state.phase === "paused") return { ...state, phase: "running" };
  return state;
}

/** One step of a running game. */
export function step(state: SnakeState, random: () => number): SnakeState {
  if (state.phase !== "running") return state;
  const head = state.snake[0];
  if (!head) return state;
  const [dx, dy] = DELTA[state.next];
  const moved: Cell = [head[0] + dx, head[1] + dy];
  const eats = state.food !== null && same(moved, state.food);
  // The tail moves away in this step unless the snake grows.
  const body = eats ? state.snake : state.snake.slice(0, -1);
  if (moved[0] < 0 || moved[1] < 0 || moved[0] >= GRID || moved[1] >= GRID || body.some((c) => same(c, moved)))
    return { ...state, direction: state.next, phase: "over" };
  const snake = [moved, ...body];
  if (!eats) return { ...state, snake, direction: state.next };
  const score = state.score + level(state.score) * 10;
  const food = placeFood(snake, random);
  return { ...state, snake, direction: state.next, score, food, phase: food === null ? "won" : "running" };
}
