// The Markdown renderer loads on its own in the page; tests render with it already there.
import { beforeAll } from "vitest";
import { loadMarkdown } from "../src/components/Markdown";

beforeAll(async () => {
  await loadMarkdown();
});
