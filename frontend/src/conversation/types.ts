// The conversation as the main window holds it: messages, the native run's stage, the live timeline of
// the current turn, its figures and the requests waiting for the user.

import type { TurnMeta as SentTurnMeta } from "../generated/commands.gen";

export type Role = "user" | "assistant" | "system" | "refine";
export type Stage = "idle" | "running" | "finalizing";
export type Phase = "understanding" | "executing" | "recording" | "retrying" | "workflow" | "";
export type Mode = "leader" | "workflow" | "custom";

// The figures of one turn as the program writes them, with a rate that was not finite (null) left out.
export type TurnMeta = { [K in keyof SentTurnMeta]?: number };

export interface Reference {
  type: string;
  id: string;
  label: string;
  meta?: unknown;
}

export interface ToolCallItem {
  id: string;
  // The call's own id, when another step of the turn already had it as its id.
  callId?: string;
  kind: "tool_call";
  toolName: string;
  params: unknown;
  status: "running" | "success" | "error";
  durationMs?: number;
  // When the page heard the call start (ms), for how long it has been running.
  startedAt?: number;
  output: string;
  outputFullSize?: number;
  isTruncated?: boolean;
  fromTask?: boolean;
}

export interface TextItem {
  id: string;
  kind: "text" | "thinking";
  text: string;
  // Words of a sub-task's agent, not the leader's.
  fromTask?: boolean;
}

export interface ReminderItem {
  id: string;
  kind: "reminder";
  text: string;
  count: number;
  maxCount: number;
}

// A dispatched sub-task as a step of the turn that dispatched it.
export interface TaskItem {
  id: string;
  kind: "task";
  runId: string;
  text: string;
  status: "running" | "success" | "error";
  summary: string;
}

export type TimelineItem = ToolCallItem | TextItem | ReminderItem | TaskItem;

// One sub-task run as the native run's ledger lists it (the `task_runs` event).
export interface TaskRun {
  runId: string;
  title: string;
  task: string;
  goalType: string;
  attempt: number;
  state: "running" | "completed" | "failed" | "interrupted";
  startedAt: number;
  durationMs?: number;
  ok?: boolean;
  summary?: string;
  // The plan task it executes, when it came from a plan.
  planTaskNo?: number;
}

export interface GoalType {
  type: string;
  label: string;
  confidence: number | null;
}

export interface Message {
  id: string;
  role: Role;
  content: string;
  images?: string[];
  references?: Reference[];
  audio?: string[];
  timestamp: number;
  runtime?: "live" | "done";
  failed?: boolean;
  // An answer that is a failed turn's record, read back as its error bubble showed.
  failedTurn?: boolean;
  meta?: TurnMeta;
  traceItems?: TimelineItem[];
  sourceLabel?: string;
  // Where a user's message was sent from when not this window ("mobile", "plugin:<name>"), as stored.
  source?: string;
  message_id?: string;
  reply_id?: string;
  refineStatus?: "streaming" | "completed";
  messageCount?: number;
  sessionId?: string;
  // An instruction appended to a running task: waiting in the run's queue, taken into the task, or never
  // run (taken back by the user, or the task ended first).
  append?: "queued" | "taken" | "dropped";
  // An answer the provider ended before it was whole (its length limit, its filter) or a refusal: the mark
  // shown under it, and whether the model can be asked to go on.
  stop?: { note: string; canContinue: boolean };
  // A turn that did not finish: stopped by the user, or ended by a failure.
  endedBy?: "interrupt" | "error";
}

export interface TokenUsage {
  inputTokens: number;
  outputTokens: number;
  cacheHitTokens: number;
  genTps?: number;
  ttftMs?: number;
}

export interface SecurityRequest {
  actionId: string;
  tool: string;
  params: string;
  risk: string;
  reason: string;
  // What approving for the conversation covers when less than the whole tool (e.g. "private-page").
  sessionScope?: string;
}

export interface ApprovalDialog {
  kind: "tenet" | "desktop_action";
  title: string;
  content: string;
  actionId: string;
  tenetCount: number;
}

export interface UserInputRequest {
  actionId: string;
  title: string;
  prompt: string;
  sensitive: boolean;
  inputType: string;
  iconPath?: string;
  defaultName?: string;
  defaultShortcut?: string;
  relX?: number;
  relY?: number;
  defaultNote?: string;
  defaultStage?: string;
}

export type HealthStatus = "unknown" | "connecting" | "stable" | "degraded" | "offline";

// What happened to the connection: a retry, a time-out, a break, a cut response, the provider's failure,
// or its recovery. Each has its label in the dictionary (`health.kind.<kind>`).
export type IncidentKind = "retry" | "timeout" | "disconnect" | "truncated" | "provider" | "recovered";

export interface Incident {
  kind: IncidentKind;
  count: number;
  firstAt: number;
  lastAt: number;
  lastSummary: string;
  // The status the connection was left in by the latest one of its kind.
  impact: HealthStatus;
}

export interface ConnectionHealth {
  status: HealthStatus;
  stableSince: number | null;
  // When the status last changed (ms), null before it first did.
  lastTransitionAt: number | null;
  // The number of the run whose connection this is (one more for each run started).
  currentTurnId: number;
  consecutiveFailures: number;
  retry: { attempt: number; max: number; at: number } | null;
  incidents: Incident[];
  unreadCount: number;
  // A passing mark of an incident that leaves the status as it is; it clears itself.
  pulse: { kind: IncidentKind; at: number } | null;
  retryWarnings: number;
}

export type Mood = string;

export interface PlanTask {
  id: string;
  name: string;
  understanding: string;
  status: string;
  priority: string;
}

export interface PlanData {
  project: string;
  topic: string;
  goalType: string;
  requirement: string;
  status: string;
  context: string;
  tasks: PlanTask[];
  planPath: string;
}

// A context-compaction suggestion: how full the session is and where the forced refine starts.
export interface RefineInfo {
  usagePercent: number;
  totalLimit: number;
  tier: string;
  forceThreshold: number;
  forceMin: number;
  forceMax: number;
}

export interface PendingRefine extends RefineInfo {
  skippedTurns: number;
}

export interface ConversationState {
  messages: Message[];
  stage: Stage;
  phase: Phase;
  goal: string;
  progress: { iteration: number; max: number; calls: number } | null;
  timeline: TimelineItem[];
  liveMeta: TurnMeta;
  usage: { main: TokenUsage | null; exec: TokenUsage | null };
  mood: Mood;
  pause: { actionId: string } | null;
  // A pause this window asked for that no loop has announced yet: pause_execution announces its id at
  // once, and the loop announces the same id again when it reaches its checkpoint and waits.
  pauseRequest: { announced: string | null } | null;
  appendQueue: string[];
  // Messages this window sent into a running task whose send has not been answered yet. The run's word that
  // it accepted one (`message_accepted` with its send id) places it in the conversation in the order of the
  // run's events, so the run's word that it took the queue can never come first.
  appendsInFlight: { sendId: string; message: Message }[];
  security: SecurityRequest | null;
  approval: ApprovalDialog | null;
  userInput: UserInputRequest | null;
  sessionId: string;
  mode: Mode;
  modeFromEvent: boolean;
  model: string;
  streamingId: string | null;
  lastStreamingId: string | null;
  executionActive: boolean;
  // The stage the native side last announced or answered, null before it said any. The page's own `stage`
  // runs ahead of it on the run's events; this is what brings it back to idle.
  nativeStage: Stage | null;
  // The number of the native stage change behind `nativeStage` (the highest applied; null before any word
  // that carried one). Two changes made at once can be announced reversed, and an answer of
  // `get_execution_state` can be older than an announcement heard meanwhile: a lower number is ignored.
  nativeStageSeq: number | null;
  interrupted: boolean;
  completed: boolean;
  // How the last run ended when it gave no whole answer: stopped by the user, or failed.
  endedBy: "interrupt" | "error" | null;
  health: ConnectionHealth;
  lastSeq: number | null;
  // When the last agent event came (ms), null before any: a run that goes quiet is noticed by it.
  lastEventAt: number | null;
  runCounter: number;
  plan: PlanData | null;
  // The sub-task runs of the current turn, and the goal type the run recognised in the request.
  taskRuns: TaskRun[];
  goalType: GoalType | null;
  // Raised each time the native side says its background tasks changed: their indicator reads them again.
  backgroundTasksVersion: number;
  refine: RefineInfo | null;
  pendingRefine: PendingRefine | null;
  refineRunning: boolean;
  refineStartedAt: number | null;
  refineMessageId: string | null;
}

// Things the reducer asks the page to do: it stays pure, the page carries them out.
export type Effect =
  | { kind: "notice"; text: string; level: "info" | "success" | "warning" | "error" }
  | { kind: "cue"; name: string }
  | { kind: "focus-main" }
  | { kind: "reload-page" }
  | { kind: "reload-history" }
  | { kind: "mode-conversation"; mode: Mode }
  | { kind: "page-event"; name: string }
  | { kind: "open-tenet-approval"; actionId: string }
  | { kind: "seq-gap"; expected: number; got: number }
  | { kind: "execute-refine" }
  | { kind: "mood-reset"; after: number }
  | { kind: "pulse-clear"; at: number; after: number }
  | { kind: "phase-reset"; after: number }
  | { kind: "set-refine-threshold"; value: number };
