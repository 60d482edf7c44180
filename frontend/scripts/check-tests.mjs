// The type check of the tests (tests/tsconfig.json): the whole program is built and every file of it parsed,
// and the tests' own files are type-checked, with what they reach of the pages checked as far as the tests
// need it. The pages themselves are checked whole by their own program (tsconfig.json), under settings that
// accept no more than these, so checking every page again here would find nothing new.
//
//   node scripts/check-tests.mjs
//
// Prints the errors as `tsc --pretty false` does and fails when there is one.
import { join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const root = fileURLToPath(new URL("..", import.meta.url));
const tests = join(root, "tests");
const configErrors = [];
const config = ts.getParsedCommandLineOfConfigFile(join(tests, "tsconfig.json"), {}, {
  ...ts.sys,
  onUnRecoverableConfigFileDiagnostic: (d) => configErrors.push(d),
});
const formatHost = { getCanonicalFileName: (f) => f, getCurrentDirectory: () => root, getNewLine: () => "\n" };

function report(diagnostics) {
  if (diagnostics.length > 0) process.stdout.write(ts.formatDiagnostics(diagnostics, formatHost));
  if (diagnostics.some((d) => d.category === ts.DiagnosticCategory.Error)) process.exit(1);
}

if (!config) report(configErrors);
const program = ts.createProgram({
  rootNames: config.fileNames,
  options: config.options,
  configFileParsingDiagnostics: ts.getConfigFileParsingDiagnostics(config),
});
const own = program.getSourceFiles().filter((f) => !relative(tests, f.fileName).startsWith(".." + sep) && !f.fileName.includes(`${sep}node_modules${sep}`));
if (own.length === 0) report([{ category: ts.DiagnosticCategory.Error, code: 0, file: undefined, start: undefined, length: undefined, messageText: `no test files in ${tests}` }]);

// tsc's order and short cuts: the options and the semantics are checked only once every file parses, and
// the semantics only without option or global errors.
const diagnostics = [...program.getConfigFileParsingDiagnostics(), ...program.getSyntacticDiagnostics()];
if (diagnostics.length === 0) diagnostics.push(...program.getOptionsDiagnostics(), ...program.getGlobalDiagnostics());
if (diagnostics.length === 0) diagnostics.push(...own.flatMap((f) => program.getSemanticDiagnostics(f)));
report(diagnostics);
