// What a rating of a finished run sends: the goal, the user's stars and comment, and the run's tool
// calls as a summary line and as JSON.
import type { TimelineItem } from "../conversation/types";
import { recordText } from "./i18n";

export const GOAL_DEFAULT = recordText("record.rating.untitledGoal");
const GOAL_FROM_REPLY = 80;
const REPLY_QUOTE = 300;

export interface RatingInput {
  goal: string;
  rating: number;
  comment: string;
  question?: string;
  reply?: string;
  // The tool calls of the rated reply or trace; the live run's timeline when not given.
  steps?: readonly StepSummary[];
}

export interface StepSummary {
  tool: string;
  durationMs: number;
  success: boolean;
}

export function toolSteps(timeline: readonly TimelineItem[]): StepSummary[] {
  return timeline.flatMap((i) =>
    i.kind === "tool_call" ? [{ tool: i.toolName, durationMs: i.durationMs ?? 0, success: i.status === "success" }] : [],
  );
}

export function defaultGoal(reply: string | undefined): string {
  const trimmed = (reply ?? "").trim();
  return trimmed === "" ? GOAL_DEFAULT : Array.from(trimmed).slice(0, GOAL_FROM_REPLY).join("");
}

export function ratingArgs(input: RatingInput, stateGoal: string, timeline: readonly TimelineItem[], sessionId: string) {
  const steps = input.steps ?? toolSteps(timeline);
  const chosenGoal = (input.question ?? "").trim() !== "" ? (input.question as string) : input.goal.trim() !== "" ? input.goal : stateGoal;
  let comment = input.comment;
  if (input.reply !== undefined && input.reply !== "") {
    comment += recordText("record.rating.reply", Array.from(input.reply).slice(0, REPLY_QUOTE).join(""));
  }
  return {
    goal: chosenGoal.trim() !== "" ? chosenGoal : GOAL_DEFAULT,
    rating: input.rating,
    comment,
    toolsSummary: steps.map((s) => s.tool).join(", "),
    stepsJson: JSON.stringify(steps),
    sessionId,
  };
}
