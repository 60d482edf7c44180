// The English texts load on their own in the page, before it shows anything in English; the tests run with
// them already there (the texts' own test loads them afresh).
import { beforeAll } from "vitest";
import { loadLanguage } from "../src/lib/i18n";

beforeAll(() => loadLanguage("en"));
