// The page type check of tests/frontend/type_check_test.cpp, kept running across its checks: one
// TypeScript program per project folder, built again after each change of its files from the program before
// it. Source files whose text did not change are not parsed again.
//
//   node type_check_server.mjs <path of the typescript package>
//
// Reads one JSON object per line, {"project": "<folder with a tsconfig.json>", "files": ["<path in the
// project>", ..]}, and answers each with one line, {"passed": <no errors>, "output": "<the errors as tsc
// --pretty false prints them>"}. Only the files named are type-checked, by a program whose checker starts
// empty and checks lazily what they reach (every file of the program is still parsed and its syntax
// checked): after a change of the declarations every page imports, far less than the whole program.
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

const ts = createRequire(import.meta.url)(process.argv[2]);

// Parsed source files by name and parse options, kept while their text stays the same.
const parsed = new Map();
// The last program of each project folder, whose unchanged structure the next one reuses.
const last = new Map();

function check(project, files) {
  const configPath = path.join(project, 'tsconfig.json');
  const configErrors = [];
  const config = ts.getParsedCommandLineOfConfigFile(configPath, {}, {
    ...ts.sys,
    getCurrentDirectory: () => project,
    onUnRecoverableConfigFileDiagnostic: (d) => configErrors.push(d),
  });
  const formatHost = { getCanonicalFileName: (f) => f, getCurrentDirectory: () => project, getNewLine: () => '\n' };
  if (!config) return { passed: false, output: ts.formatDiagnostics(configErrors, formatHost) };

  const host = ts.createCompilerHost(config.options);
  host.getCurrentDirectory = () => project;
  const parse = host.getSourceFile;
  host.getSourceFile = (fileName, languageVersion, onError, fresh) => {
    const key = fileName + '\0' + JSON.stringify(languageVersion);
    const text = host.readFile(fileName);
    const kept = parsed.get(key);
    if (!fresh && kept && text !== undefined && kept.text === text) return kept.file;
    const file = parse(fileName, languageVersion, onError, fresh);
    if (file) parsed.set(key, { text: file.text, file });
    else parsed.delete(key);
    return file;
  };

  if (!Array.isArray(files) || files.length === 0) return { passed: false, output: 'no files to check' };
  const program = ts.createProgram({
    rootNames: config.fileNames,
    options: config.options,
    host,
    oldProgram: last.get(project),
    configFileParsingDiagnostics: ts.getConfigFileParsingDiagnostics(config),
  });
  last.set(project, program);
  const sources = files.map((f) => program.getSourceFile(path.resolve(project, f)));
  const missing = files.filter((_f, i) => !sources[i]);
  if (missing.length) return { passed: false, output: 'not in the program: ' + missing.join(', ') };

  // tsc's order and short cuts: the options and the semantics are checked only once every file parses,
  // and the semantics only without option or global errors.
  const diagnostics = [...program.getConfigFileParsingDiagnostics()];
  const before = diagnostics.length;
  diagnostics.push(...program.getSyntacticDiagnostics());
  if (diagnostics.length === before) {
    diagnostics.push(...program.getOptionsDiagnostics(), ...program.getGlobalDiagnostics());
    if (diagnostics.length === before) diagnostics.push(...sources.flatMap((f) => program.getSemanticDiagnostics(f)));
  }
  const errors = diagnostics.filter((d) => d.category === ts.DiagnosticCategory.Error);
  return { passed: errors.length === 0, output: ts.formatDiagnostics(diagnostics, formatHost) };
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer;
  try {
    const request = JSON.parse(line);
    answer = check(request.project, request.files);
  } catch (e) {
    answer = { passed: false, output: 'the type check failed: ' + String(e && e.stack ? e.stack : e) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
