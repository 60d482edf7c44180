// The Markdown renderer loads on its own in the page; tests render with it already there.
import { configure } from "@testing-library/react";
import { beforeAll } from "vitest";
import { loadMarkdown } from "../src/components/Markdown";

// What a test waits for (findBy..., waitFor) comes within Testing Library's one second on an idle machine,
// but not always on a loaded one: beside another suite on the same two cores, a canvas test's menu was not
// there after its second (the file's worker waiting its turn behind a dozen processes). The waits stay waits
// for a state; their bound is ten seconds, and a test's own thirty (vite.config.ts).
configure({ asyncUtilTimeout: 10_000 });

beforeAll(async () => {
  await loadMarkdown();
});
