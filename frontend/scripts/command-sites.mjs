// Lists every place a page names a native command, and every event channel it listens on, with the
// declared state (from the types the build generated out of the native declarations), so calls to
// commands that are declared but not built yet, and listeners of events nothing sends yet, are seen at
// build time. A command name that is not declared fails the check (the type check says the same at the
// call itself).
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const root = fileURLToPath(new URL("..", import.meta.url));
const src = join(root, "src");
const declared = JSON.parse(readFileSync(join(src, "generated", "commands.gen.json"), "utf8"));
const states = declared.commands;
const channels = declared.events;

// Callees whose first string argument is a command name, and object keys whose value is one.
const CALLEES = new Set(["bridgeInvoke", "bridgeInvokeNotBuilt", "invoke", "answer", "call", "change"]);
const KEYS = new Set(["command", "skill", "knowledge", "workflow"]);

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "generated" ? [] : files(path);
    return /\.tsx?$/.test(name) && !name.endsWith(".d.ts") ? [path] : [];
  });
}

function calleeName(node) {
  if (ts.isIdentifier(node)) return node.text;
  if (ts.isPropertyAccessExpression(node)) return node.name.text;
  return "";
}

const sites = [];
const listeners = [];
const undeclared = [];
for (const path of files(src)) {
  const text = readFileSync(path, "utf8");
  const file = ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true);
  const note = (literal, how) => {
    const name = literal.text;
    const { line } = file.getLineAndCharacterOfPosition(literal.getStart(file));
    const where = `${relative(root, path)}:${line + 1}`;
    if (name in states) sites.push({ where, name, state: states[name], how });
    else if (how === "call") undeclared.push(`${where}: ${name}`);
  };
  const visit = (node) => {
    if (ts.isCallExpression(node) && ["bridgeListen", "listen"].includes(calleeName(node.expression))) {
      const first = node.arguments[0];
      if (first && ts.isStringLiteralLike(first)) {
        const { line } = file.getLineAndCharacterOfPosition(first.getStart(file));
        const where = `${relative(root, path)}:${line + 1}`;
        if (first.text in channels) listeners.push({ where, name: first.text, state: channels[first.text] });
        else undeclared.push(`${where}: event ${first.text}`);
      }
    }
    if (ts.isCallExpression(node) && CALLEES.has(calleeName(node.expression))) {
      const first = node.arguments[0];
      if (first && ts.isStringLiteralLike(first)) note(first, "call");
    } else if (ts.isPropertyAssignment(node) && ts.isIdentifier(node.name) && KEYS.has(node.name.text)) {
      if (ts.isStringLiteralLike(node.initializer) && node.initializer.text in states) note(node.initializer, "chosen");
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
}

const width = Math.max(...sites.map((s) => s.where.length));
const notBuilt = sites.filter((s) => s.state === "not_built");
console.log(`Native command call sites: ${sites.length}, of ${new Set(sites.map((s) => s.name)).size} commands; ${notBuilt.length} to commands not built yet`);
for (const s of sites) console.log(`  ${s.where.padEnd(width)}  ${s.name}  ${s.state === "built" ? "built" : s.state === "window" ? "window" : "NOT BUILT"}`);
console.log(`Native event listeners: ${listeners.length}; ${listeners.filter((l) => l.state !== "built").length} on channels nothing sends yet`);
for (const l of listeners) console.log(`  ${l.where.padEnd(width)}  ${l.name}  ${l.state === "built" ? "sent" : "NOT SENT YET"}`);
if (undeclared.length > 0) {
  console.error(`Calls and listeners the native side does not declare:\n  ${undeclared.join("\n  ")}`);
  process.exit(1);
}
